/*
 * Exercises App by building metrics blocks from AppMetricsFields, loading them and comparing
 * getters, result codes and printed reports. A plain load takes the fields as stored, while a load
 * with an address shift and an image treats some of them as addresses and reads the real words out
 * of the image. Later steps in a test reuse the same App, so what an earlier load left behind is
 * part of what is checked. The report tests capture the text in a RecordingNotifier and depend on
 * the metrics version and the print level.
 */
#include "hardware/app_metrics.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fixtures/metrics_fixtures.h"
#include "support/recording_notifier.h"

namespace VTX_PXK {
namespace {

using fixtures::AppMetricsFields;
using fixtures::BuildAppMetrics;
using fixtures::Bytes;

// Callers often pass a temporary vector. It lives until the end of the full expression, so its
// bytes are there for the whole Load call, while the getters called afterwards need values that
// App holds itself.
ByteView View(const std::vector<uint8_t>& v) { return ByteView(v.data(), v.size()); }

TEST(AppMetrics, LoadCopiesUpToTheRecordAndClearsOnVersionZero) {
  App app;
  EXPECT_FALSE(app.IsValid());
  std::vector<uint8_t> block = BuildAppMetrics(AppMetricsFields());
  // An empty view and a byte count of 0 are both refused, whereas -1 sets no limit of its own and
  // leaves the size to the block.
  EXPECT_FALSE(app.Load(ByteView(), -1));
  EXPECT_FALSE(app.Load(View(block), 0));
  ASSERT_TRUE(app.Load(View(block), -1));
  EXPECT_TRUE(app.IsValid());
  EXPECT_EQ(app.GetVersion(), 0x01020304u);
  EXPECT_EQ(app.GetAppFSSize(), 0x20000u);
  // Only 40 bytes taken: the rest reads as zero.
  ASSERT_TRUE(app.Load(View(block), 40));
  // The checksum lies past byte 40 and so was not copied, while the map end lies before it and
  // keeps its value.
  EXPECT_EQ(app.GetAPIChecksum(), 0u);
  EXPECT_EQ(app.GetMemoryMapEnd(), 0x01500000u);
  // A length field beyond what the block holds copies only what is there.
  std::vector<uint8_t> cut(block.begin(), block.begin() + 28);
  // The load still succeeds with 28 bytes; the version field lies beyond them and reads zero, not
  // the value left by the load before.
  ASSERT_TRUE(app.Load(View(cut), -1));
  EXPECT_EQ(app.GetVersion(), 0u);
  std::vector<uint8_t> zero(8, 0);
  // Eight zero bytes carry metrics version 0: the load reports success but leaves the App invalid,
  // so a true result alone does not prove that there is a record.
  ASSERT_TRUE(app.Load(View(zero), -1));
  EXPECT_FALSE(app.IsValid());
  EXPECT_FALSE(app.LoadBlock(ByteView()));
  EXPECT_TRUE(app.LoadBlock(View(block)));
  EXPECT_EQ(app.CheckMetricsVersion(), 0);
  AppMetricsFields v2;
  v2.version = 0x00020000;
  ASSERT_TRUE(app.LoadBlock(View(BuildAppMetrics(v2))));
  // Loading and the version check are separate steps: version 2.0 loads without complaint and is
  // turned down with code 11 only here.
  EXPECT_EQ(app.CheckMetricsVersion(), 11);
}

TEST(AppMetrics, MappingFollowsAddressesInsideTheImage) {
  // Image linked at 0x01400000 holding the real words.
  Bytes image(0x80);
  // Each word sits at its linked address minus 0x01400000; mapStart 0x01400010, for example, leads
  // to offset 0x10 and yields 0x01400000.
  image.PutU32(0x10, 0x01400000).PutU32(0x14, 0x01480000).PutU32(0x18, 0xC0FFEE00);
  image.PutU32(0x1C, 0x80200000).PutU32(0x20, 0x40000000);
  AppMetricsFields f;
  f.mapStart = 0x01400010;
  f.mapEnd = 0x01400014;
  f.apiChecksum = 0x01400018;
  f.ramStart = 0x0140001C;
  f.iramStart = 0x01400020;
  SimpleShift shift(0x01400000);
  App app;
  ASSERT_TRUE(app.Load(View(BuildAppMetrics(f)), -1, &shift, ByteView(image.Data(), image.Size())));
  EXPECT_EQ(app.GetMemoryMapStart(), 0x01400000u);
  EXPECT_EQ(app.GetMemoryMapEnd(), 0x01480000u);
  EXPECT_EQ(app.GetAPIChecksum(), 0xC0FFEE00u);
  EXPECT_EQ(app.GetRAMMapStart(), 0x80200000u);
  EXPECT_EQ(app.GetIRAMMapStart(), 0x40000000u);
  // Length field 76: both starts become 0 even though the block holds values.
  AppMetricsFields short76 = f;
  short76.length = 76;
  // The explicit 112 makes enough bytes available, so it is the record's own length field that
  // decides which starts count.
  ASSERT_TRUE(app.Load(View(BuildAppMetrics(short76)), 112, &shift, ByteView(image.Data(), image.Size())));
  EXPECT_EQ(app.GetRAMMapStart(), 0u);
  EXPECT_EQ(app.GetIRAMMapStart(), 0u);
  AppMetricsFields short80 = f;
  short80.length = 80;
  ASSERT_TRUE(app.Load(View(BuildAppMetrics(short80)), 112, &shift, ByteView(image.Data(), image.Size())));
  // Four more bytes of record length bring the RAM start in but still leave the IRAM start out.
  EXPECT_EQ(app.GetRAMMapStart(), 0x80200000u);
  EXPECT_EQ(app.GetIRAMMapStart(), 0u);
  // A checksum of 0 is not followed.
  AppMetricsFields noSum = f;
  noSum.apiChecksum = 0;
  ASSERT_TRUE(app.Load(View(BuildAppMetrics(noSum)), -1, &shift, ByteView(image.Data(), image.Size())));
  EXPECT_EQ(app.GetAPIChecksum(), 0u);
  // An address leading outside the image refuses the record; the held one stays.
  ASSERT_TRUE(app.Load(View(BuildAppMetrics(f)), -1, &shift, ByteView(image.Data(), image.Size())));
  // One field at a time is made bad and then restored, so each refusal can be traced to that
  // field. Address 0x0140007E maps to offset 0x7E, which leaves two bytes of the 0x80-byte image
  // for a four-byte word.
  for (uint32_t* field : {&f.mapStart, &f.mapEnd, &f.apiChecksum, &f.ramStart, &f.iramStart}) {
    uint32_t saved = *field;
    *field = 0x0140007E;  // the word would run past the image's end
    EXPECT_FALSE(app.Load(View(BuildAppMetrics(f)), -1, &shift, ByteView(image.Data(), image.Size())));
    *field = saved;
    EXPECT_TRUE(app.IsValid());
    EXPECT_EQ(app.GetMemoryMapEnd(), 0x01480000u);
  }
}

TEST(AppMetrics, ReportAtLevelTwo) {
  AppMetricsFields f;
  f.ramStart = 0x80000000;
  App app;
  ASSERT_TRUE(app.Load(View(BuildAppMetrics(f)), -1));
  RecordingNotifier rec;
  app.Print(&rec, 2);
  // The memory map prints its last address, 0x01500000 - 1 = 0x014FFFFF, but the RAM map prints
  // its end value unchanged.
  EXPECT_EQ(rec.printed,
            "App:\n"
            "    Version:           1.2.3.4 (0x01020304)\n"
            "    Metrics Version:   1.7\n"
            "    Build Date:        Feb 03 2025\n"
            "    Build Time:        01:02:03\n"
            "    Build User:        appuser\n"
            "    Memory Map:        0x01400000-0x014FFFFF\n"
            "    App c_main:        0x01400100\n"
            "    API Checksum:      0xAABBCCDD\n"
            "    JumpTable (<3):    0x01400200\n"
            "    JumpTable (>2):    0x01400300\n"
            "    AppFSVersion:      10.1.2.3\n"
            "    AppFSSize:         0x20000\n"
            "    OS API Version:    2.1\n"
            "    RAM Map:           0x80000000-0x81000000\n"
            "    IRAM Map:          Unused\n"
            "    App Type:          JVM\n"
            "\n");
}

TEST(AppMetrics, ReportVariantsByVersionAndLevel) {
  AppMetricsFields f;
  f.version = 0x00010001;
  f.iramEnd = 0x40008000;
  f.layout = 1;  // not read below 1.7
  App app;
  ASSERT_TRUE(app.Load(View(BuildAppMetrics(f)), -1));
  uint8_t layout = 7;
  // Metrics 1.1 carries no version layout, so the call returns 109 and the report falls back to
  // the four-part form 1.2.3.4.
  EXPECT_EQ(app.GetVersionLayout(&layout), 109);
  RecordingNotifier rec;
  app.Print(&rec, 2);
  EXPECT_EQ(rec.printed.find("JumpTable"), std::string::npos);
  EXPECT_EQ(rec.printed.find("App Type"), std::string::npos);
  EXPECT_NE(rec.printed.find("    Version:           1.2.3.4 (0x01020304)\n"), std::string::npos);
  // A start left at the fixture's default prints as a question mark when the end is known.
  EXPECT_NE(rec.printed.find("    RAM Map:           ?-0x81000000\n    IRAM Map:          ?-0x40008000\n"),
            std::string::npos);
  RecordingNotifier level1;
  app.Print(&level1, 1);
  EXPECT_EQ(level1.printed, "App:\n    Version:           1.2.3.4 (0x01020304)\n");
  RecordingNotifier level0;
  app.Print(&level0, 0);
  EXPECT_EQ(level0.printed, "");
  f.version = 0x00010007;
  f.layout = 1;
  f.appType = 9;
  f.iramStart = 0x40000000;
  f.buildUser = "sixteen-chars-xx";  // fills the field: no terminator
  ASSERT_TRUE(app.Load(View(BuildAppMetrics(f)), -1));
  ASSERT_EQ(app.GetVersionLayout(&layout), 0);
  EXPECT_EQ(layout, 1);
  RecordingNotifier v7;
  app.Print(&v7, 2);
  // Layout 1 splits the version into two 16-bit halves: 0x0102 is 258 and 0x0304 is 772.
  EXPECT_NE(v7.printed.find("    Version:           258.772 (0x01020304)\n"), std::string::npos);
  EXPECT_NE(v7.printed.find("    App Type:          unknown (9)\n"), std::string::npos);
  EXPECT_NE(v7.printed.find("    IRAM Map:          0x40000000-0x40008000\n"), std::string::npos);
  EXPECT_NE(v7.printed.find("    Build User:        sixteen-chars-xx\n"), std::string::npos);
  const char* types[] = {"OS Test App\n", "Remote Control App\n", "Dongle Application\n"};
  // Application types 2 to 4 map to entries 0 to 2 of the table, hence t - 2.
  for (uint32_t t = 2; t <= 4; ++t) {
    f.appType = t;
    ASSERT_TRUE(app.Load(View(BuildAppMetrics(f)), -1));
    RecordingNotifier r;
    app.Print(&r, 2);
    EXPECT_NE(r.printed.find(std::string("    App Type:          ") + types[t - 2]), std::string::npos);
  }
}

}  // namespace
}  // namespace VTX_PXK
