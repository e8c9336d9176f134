/*
 * Loads hand-built metrics blocks into DSPOS objects and checks result codes, getters and printed
 * reports. The fixtures build a byte vector, View passes its pointer and length on, and SetMetrics
 * or SetKernelMetrics reads it. Print then writes to a RecordingNotifier, whose collected text is
 * compared. An object can be never loaded, loaded but not present, or present, and the tests tell
 * these states apart.
 */
#include "hardware/dsp_os.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fixtures/metrics_fixtures.h"
#include "support/recording_notifier.h"

namespace VTX_PXK {
namespace {

using fixtures::BuildDspMetrics;
using fixtures::BuildKernelMetrics;
using fixtures::DspMetricsFields;

ByteView View(const std::vector<uint8_t>& v) { return ByteView(v.data(), v.size()); }

TEST(DSPOS, LoadRulesAndRefusals) {
  DSPOS dsp;
  EXPECT_FALSE(dsp.IsParsed());
  EXPECT_EQ(dsp.GetStatus(), 5);
  EXPECT_EQ(dsp.GetHardwareID(), 0u);
  std::vector<uint8_t> block = BuildDspMetrics(DspMetricsFields());
  ASSERT_EQ(dsp.SetMetrics(View(block), -1), 0);
  EXPECT_TRUE(dsp.IsParsed());
  EXPECT_TRUE(dsp.IsPresent());
  EXPECT_EQ(dsp.GetOverflowSize(), 0x10000u);
  DspMetricsFields old;
  // The high half holds the major version, so this is 0.65535: a large minor number does not make
  // up for major 0.
  old.version = 0x0000FFFF;
  EXPECT_EQ(dsp.SetMetrics(View(BuildDspMetrics(old)), -1), 16);
  EXPECT_EQ(dsp.SetMetrics(ByteView(), -1), 4);
  // An explicit length of 0 is refused like an empty view, although -1 accepted the same bytes
  // above.
  EXPECT_EQ(dsp.SetMetrics(View(block), 0), 4);
  EXPECT_EQ(dsp.GetVersion(), 0x02038005u) << "refusals keep the record";
  // Lengths: capped by the record size and by the bytes there.
  std::vector<uint8_t> cut(block.begin(), block.begin() + 16);  // its length field says 44
  ASSERT_EQ(dsp.SetMetrics(View(cut), -1), 0);
  EXPECT_EQ(dsp.GetVersion(), 0x02038005u);
  // The start address lies past the 16 bytes given, so it reads 0 and keeps nothing from the full
  // block loaded earlier.
  EXPECT_EQ(dsp.GetStartAddress(), 0u);
  EXPECT_EQ(dsp.GetRadioCode(), 0u);
  std::vector<uint8_t> zero(4, 0);
  ASSERT_EQ(dsp.SetMetrics(View(zero), 4), 0);
  EXPECT_TRUE(dsp.IsParsed());
  // An all-zero block loads without error, so parsed and present are separate answers.
  EXPECT_FALSE(dsp.IsPresent());
  std::vector<uint8_t> kernel = BuildKernelMetrics(0x00010000, 0x01000001, 0x4101);
  EXPECT_EQ(dsp.SetKernelMetrics(ByteView(), -1), 4);
  ASSERT_EQ(dsp.SetKernelMetrics(View(kernel), -1), 0);
  EXPECT_EQ(dsp.GetHardwareID(), 0x4101u);
  DSPOS constructed(View(block), -1);
  EXPECT_TRUE(constructed.IsPresent());
  EXPECT_EQ(ByteView(constructed.GetKernelBlock(), 124).U32(0), 0u);
}

TEST(DSPOS, ReportLinesFollowTheMetricsVersion) {
  // Minor versions 1 to 5 add one line each, and absent lists what later versions would add. The
  // 1.3 text spans a line break to pin the overflow line directly above the overlay line.
  struct Case {
    uint32_t version;
    std::vector<std::string> present, absent;
  } cases[] = {
      {0x00010000, {}, {"DSP OS Address", "Overlay", "Overflow", "LDR", "Radio"}},
      {0x00010001, {"DSP OS Address"}, {"Overlay", "Overflow", "LDR", "Radio"}},
      {0x00010002, {"DSP OS Address", "Overlay Table:     0x02100000"}, {"Overflow", "LDR", "Radio"}},
      {0x00010003, {"Overflow code:     0x02200000-0x02210000\n    Overlay Table:"}, {"LDR", "Radio"}},
      {0x00010004, {"LDR Blocks:        0x02300000"}, {"Radio"}},
      {0x00010005, {"Radio Code:        Pavex radio code linked"}, {}},
  };
  for (const Case& c : cases) {
    DspMetricsFields f;
    f.version = c.version;
    DSPOS dsp;
    // The built vector dies with this statement, so Print below has to work from what the object
    // kept.
    ASSERT_EQ(dsp.SetMetrics(View(BuildDspMetrics(f)), -1), 0);
    RecordingNotifier rec;
    dsp.Print(&rec, 2);
    for (const auto& s : c.present) EXPECT_NE(rec.printed.find(s), std::string::npos) << c.version << " " << s;
    for (const auto& s : c.absent) EXPECT_EQ(rec.printed.find(s), std::string::npos) << c.version << " " << s;
  }
}

TEST(DSPOS, FullAndShortReports) {
  DspMetricsFields f;
  f.kernelAddress = 0x02000100;
  f.radioCode = 40;
  DSPOS dsp;
  ASSERT_EQ(dsp.SetMetrics(View(BuildDspMetrics(f)), -1), 0);
  ASSERT_EQ(dsp.SetKernelMetrics(View(BuildKernelMetrics(0x00010002, 0x03040005, 0x4101)), -1), 0);
  RecordingNotifier rec;
  dsp.Print(&rec, 2);
  EXPECT_EQ(rec.printed,
            "DSPOS Version:         2.3.1.5\n"
            "    Metrics Version:   1.5\n"
            "    DSP OS Address:    0x02000000-0x020FFFFF\n"
            "    Overflow code:     0x02200000-0x02210000\n"
            "    Overlay Table:     0x02100000\n"
            "    LDR Blocks:        0x02300000\n"
            "    Radio Code:        Unknown radio code linked\n"
            "\n"
            "    Kernel Version:        3.4.0.5\n"
            "        Hardware ID:       0x00004101 Kernel Board\n"
            "        Metrics Version:   1.2\n"
            "        Build Date:        Mar 04 2025\n"
            "        Build Time:        04:05:06\n"
            "        Build User:        kuser\n"
            "\n");
  RecordingNotifier level1;
  dsp.Print(&level1, 1);
  EXPECT_EQ(level1.printed, "DSPOS Version:         2.3.1.5\n\n");
  (void)dsp.Clear();  // setup; the checks below read the outcome
  RecordingNotifier cleared;
  // A cleared object still reports that nothing is present, while one that was never loaded prints
  // nothing.
  dsp.Print(&cleared, 2);
  EXPECT_EQ(cleared.printed, "DSPOS * Not present *\n\n");
  DSPOS never;
  RecordingNotifier none;
  never.Print(&none, 2);
  EXPECT_EQ(none.printed, "");
}

}  // namespace
}  // namespace VTX_PXK
