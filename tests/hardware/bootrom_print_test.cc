/*
 * Checks the text that Bootrom::Print hands to a notifier, for records of several versions and for
 * levels 0, 1 and 2. Each test describes a record with BootromFields, turns it into bytes and
 * loads them, adding device records through the setters where needed; Printed then returns the
 * output as one string. Loading and setting have to come before printing, because the text is
 * built from what the Bootrom holds at that moment. Whole-string comparisons pin spacing and line
 * order, while searches for a fragment pin whether a line appears at all.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fixtures/bootrom_fixtures.h"
#include "fixtures/metrics_fixtures.h"
#include "hardware/bootrom.h"
#include "support/recording_notifier.h"

namespace VTX_PXK {
namespace {

using fixtures::BootromFields;
using fixtures::BootromMetrics;

// Puts the major number in the upper 16 bits, so versions can be compared as plain integers: V(6,
// 43) is 0x0006002B.
constexpr uint32_t V(uint32_t major, uint32_t minor) { return major << 16 | minor; }

// Passed to Print as the callback that names the class of a pair. Both names are padded to 20
// characters, which lines up the value columns in the expected text; any other class gets null.
const char* TestClassName(uint32_t classId) {
  if (classId == 1) return "Board Revision      ";
  if (classId == 2) return "CPU Version         ";
  return nullptr;
}

// A new notifier for each call keeps the output of one Print apart from the next, so results can
// be compared whole.
std::string Printed(const Bootrom& b, int32_t level, bool fromFile = false) {
  RecordingNotifier n;
  b.Print(&n, level, 0, 0, fromFile, &TestClassName);
  return n.printed;
}

// A version-6.43 record with every field, the three device records and two
// HWV pairs.
Bootrom FullBootrom() {
  // The last word field starts at 208, so the pair table can sit at 212: two pairs of two bytes
  // end at 216, inside the 224 bytes.
  BootromFields s;
  s.version = V(6, 43);
  s.length = 224;
  s.hardwareId = 0x80000400;
  s.bandHeader = 0x0100;
  s.bands = 0x0005;
  // The word at 140 is the offset of the pair table and the one at 144 counts pairs, not bytes.
  // The words at 204 and 208 pack a date from the low byte up: 0x07E40201 gives 1, 2 and 0x07E4 =
  // 2020, printed as 1/2/2020.
  s.words = {{132, 0x33A0},  {140, 212},        {144, 2},       {156, 3},          {160, 0x10},
             {164, 0x40000}, {172, 7},          {176, 0x2C},    {184, 0x500},      {188, 0x01000000},
             {192, 0x8000},  {196, 0x01020304}, {200, 0x21451}, {204, 0x07E40201}, {208, 0x07E50403}};
  s.blobs = {{212, fixtures::HwvPairs({{1, 0x11}, {2, 0x22}})}};
  Bootrom b;
  // The ASSERT macros return void and do not compile in a function with a result, hence EXPECT.
  // The byte vector dies at the end of this statement, so later reads depend on the Bootrom having
  // its own copy.
  EXPECT_EQ(0, b.LoadMetrics(BootromMetrics(s).data(), 224));
  (void)b.SetReportedHardwareID(0x80000401);    // setup; cannot fail
  (void)b.SetHardwareIDOverride(0x1234, 0x10);  // setup; the checks below read the outcome
  fixtures::Bytes mode;
  mode.U32(1).U32(5);
  (void)b.SetBootMode(mode.Data(), mode.Size());  // setup; the checks below read the outcome
  fixtures::Bytes count(24, 0);
  // Region 0 has the count 4, region 1 the count 2, and the maximum is 4. Region 0 has reached the
  // maximum, which is what brings out the "Reset Loop Detected" line.
  count.PutU32(0, 3).PutU8(4, 1).PutU8(5, 0).PutU16(6, 4).PutU16(8, 2).PutU16(10, 4);
  (void)b.SetBootCountInfo(count.Data(), count.Size());  // setup; the checks below read the outcome
  fixtures::Bytes secure(76, 0);
  secure.PutU32(0, 0xA).PutU32(4, 0xB).PutU32(8, 0xC);
  (void)b.SetSecureBootInfo(secure.Data(), secure.Size());  // setup; the checks below read the outcome
  return b;
}

TEST(BootromPrintTest, FullRecordAtLevelTwo) {
  Bootrom b = FullBootrom();
  // The hardware ID line shows the reported 0x80000401, not the 0x80000400 stored in the record.
  // External MCT/HWV is disabled because bit 0 of the options word 0x33A0 is clear.
  EXPECT_EQ(
      "Bootrom Version:       1.2.3.4\n"
      "    Hardware ID:       0x80000401 Test board\n"
      "    HW ID Override:    0x00001234 (OSTypes: 0x00000010)\n"
      "    Hardware OS ID:    0x00000500\n"
      "    BR ID:             0x01000000 \n"
      "    Supported Bands:   0x0005\n"
      "    Metrics Version:   6.43\n"
      "    Build Date:        Jan  1 2026\n"
      "    Build Time:        12:34:56\n"
      "    Build User:        builder\n"
      "    Security:          Enabled\n"
      "    Supported Options: 0x000033A0\n"
      "    Drivers:           0x00000003\n"
      "    Processor:         0x00000007\n"
      "    FlashID:           0x0000002c\n"
      "    LDR Blocks:        0x00000010\n"
      "    Bootrom Size:      0x00040000\n"
      "    Persist Data Addr: 0x00008000\n"
      "    External MCT/HWV:  Disabled\n"
      "    Boot Mode:         Factory (Remaining boot count: 5)\n"
      "\n    Trustzone Info:\n"
      "\tVersion: \t1.2.3.4\n"
      "\tBuildtime: \t\n"
      "\tSupported: \t4460 - 0x5\n"
      "\tDebug type: \tRestricted - 0x1\n"
      "\tTraces: \tEnabled - 0x0\n"
      "\tKey Size: \t1024 - 0x0\n"
      "\tEmif Obf: \tOff - 0x1\n"
      "\tEfuse Lib: \tBUILD_CP_PPA - 0x2\n"
      "\tExtra Flags: \t0x1\n\n"
      "    Boot OS Count:     4,2,4 (Region0,Region1,Max)\n"
      "                       3,1,0 (Version,Requested Region,Actual Region)\n"
      "    Boot Count Info:   Reset Loop Detected\n"
      "    JTAG SW Support:   Enabled\n"
      "    RPMB Support:      Enabled\n"
      "    WP Mode:           Temporary\n"
      "    Slack Mode:        Enabled\n"
      "    OS Blocking by Date:        Enabled\n"
      "        Oldest Allowed MFI:     1/2/2020\n"
      "        Oldest Allowed SFI:     3/4/2021\n"
      "    Sec BR Flags:      0x0000000A\n"
      "    Sec Boot Count:    0x0000000B\n"
      "    Sec Retry Count:   0x0000000C\n"
      "\n"
      "    HWV:\n"
      "        Board Revision       0x01 - 0x11\n"
      "        CPU Version          0x02 - 0x22\n"
      "\n",
      Printed(b, 2));
}

TEST(BootromPrintTest, LevelOneOfTheSameRecord) {
  Bootrom b = FullBootrom();
  // Secure info is switched off as well as the level lowered, so the missing "Sec BR Flags" line
  // below is the result of both together.
  b.SetShowSecureInfo(false);
  const std::string text = Printed(b, 1);
  EXPECT_EQ(std::string::npos, text.find("Supported Bands"));
  EXPECT_EQ(std::string::npos, text.find("Metrics Version"));
  EXPECT_EQ(std::string::npos, text.find("Supported Options"));
  EXPECT_EQ(std::string::npos, text.find("JTAG"));
  EXPECT_EQ(std::string::npos, text.find("Sec BR Flags"));
  EXPECT_EQ(std::string::npos, text.find("(Version,Requested Region,Actual Region)"));
  // The newline directly after "Factory" is part of the check: the remaining boot count seen at
  // level 2 must not follow at level 1.
  EXPECT_NE(std::string::npos, text.find("    Boot Mode:         Factory\n"));
  EXPECT_NE(std::string::npos, text.find("    Boot Count Info:   Reset Loop Detected\n"));
  EXPECT_NE(std::string::npos, text.find("\tExtra Flags: \t0x1\n\n"));
  EXPECT_NE(std::string::npos, text.find("    HWV:\n"));
}

// A version 1.0 record with no boot mode or boot count set. Fields the record is too old to hold
// show up as "None", as a default such as 0xFF000000, as "Unknown", or as no line at all,
// depending on the field and the level.
TEST(BootromPrintTest, OldRecordWithoutDeviceRecords) {
  BootromFields s;
  s.version = V(1, 0);
  Bootrom b;
  ASSERT_EQ(0, b.LoadMetrics(BootromMetrics(s).data(), 128));
  (void)b.SetReportedHardwareID(0x400);  // setup; cannot fail
  // Security reads "Enabled" although IsSecurityEnabled answers false below version 2.1, so the
  // line agrees with the ungated answer.
  const std::string head =
      "Bootrom Version:       1.2.3.4\n"
      "    Hardware ID:       0x00000400 Test board\n"
      "    HW ID Override:    None\n"
      "    Hardware OS ID:    None\n"
      "    BR ID:             0xFF000000 \n"
      "    Build Date:        Jan  1 2026\n"
      "    Build Time:        12:34:56\n"
      "    Build User:        builder\n"
      "    Security:          Enabled\n";
  EXPECT_EQ(head + "    Boot Mode:         N/A\n    Boot OS Count:     N/A\n\n", Printed(b, 1));
  // With fromFile set, the two device records that were not supplied print as empty values instead
  // of "N/A".
  EXPECT_EQ(head + "    Boot Mode:         \n    Boot OS Count:     \n\n", Printed(b, 1, true));
  // Level 0 leaves just the bootrom version and the closing blank line.
  EXPECT_EQ("Bootrom Version:       1.2.3.4\n\n", Printed(b, 0));
  const std::string full = Printed(b, 2);
  EXPECT_NE(std::string::npos, full.find("    Metrics Version:   1.0\n"));
  EXPECT_NE(std::string::npos, full.find("    External MCT/HWV:  Disabled\n"));
  EXPECT_NE(std::string::npos, full.find("    JTAG SW Support:   Unknown\n    RPMB Support:      Unknown\n"
                                         "    WP Mode:           Unknown\n    Slack Mode:        Unknown\n"
                                         "    OS Blocking by Date:        Not supported\n"));
  // GetDrivers still answers a default of 1 for so old a record, but Print leaves the line out
  // rather than show a value the record does not hold.
  EXPECT_EQ(std::string::npos, full.find("Drivers"));
  EXPECT_EQ(std::string::npos, full.find("    HWV:\n"));
}

TEST(BootromPrintTest, BandWarningAndBootModes) {
  struct Case {
    uint32_t hardwareId;
    uint16_t bands;
    const char* line;  // null: no bands line
  };
  // The band map counts only for the IDs here with bit 31 set. There 0x0000 and 0xFFFF draw the
  // warning and 3 does not; ID 0x400 has no bands line even though its map is 0 too.
  const Case cases[] = {
      {0x80000000, 0, "    Supported Bands:   0x0000                    ***** WARNING *****\n"},
      {0x80000000, 0xFFFF, "    Supported Bands:   0xFFFF                    ***** WARNING *****\n"},
      {0x80000000, 3, "    Supported Bands:   0x0003\n"},
      {0x00000400, 0, nullptr},
  };
  for (const Case& c : cases) {
    BootromFields s;
    s.version = V(3, 0);
    s.length = 160;
    s.hardwareId = c.hardwareId;
    s.bands = c.bands;
    Bootrom b;
    ASSERT_EQ(0, b.LoadMetrics(BootromMetrics(s).data(), 160));
    const std::string text = Printed(b, 2);
    if (c.line != nullptr) {
      EXPECT_NE(std::string::npos, text.find(c.line)) << text;
    } else {
      EXPECT_EQ(std::string::npos, text.find("Supported Bands")) << text;
    }
  }

  // Indexed by the mode value. Mode 3 is past the known ones and must fall back to "Unknown"; the
  // remaining count 9 appears for factory mode alone.
  const char* const modes[] = {"Product\n", "Factory (Remaining boot count: 9)\n", "Expired factory mode\n",
                               "Unknown\n"};
  for (uint32_t mode = 0; mode < 4; ++mode) {
    BootromFields s;
    s.version = V(6, 32);  // boot mode shown from here only with option bit 7
    s.length = 200;
    s.words = {{132, 1u << 7}};
    Bootrom b;
    ASSERT_EQ(0, b.LoadMetrics(BootromMetrics(s).data(), 200));
    fixtures::Bytes record;
    record.U32(mode).U32(9);
    (void)b.SetBootMode(record.Data(), record.Size());  // setup; the checks below read the outcome
    EXPECT_NE(std::string::npos, Printed(b, 2).find(std::string("    Boot Mode:         ") + modes[mode]));
    // Dropping the words clears option bit 7. The version, length and boot mode stay the same, so
    // the missing line can only come from that bit.
    s.words.clear();
    Bootrom hidden;
    ASSERT_EQ(0, hidden.LoadMetrics(BootromMetrics(s).data(), 200));
    (void)hidden.SetBootMode(record.Data(), record.Size());  // setup; the checks below read the outcome
    EXPECT_EQ(std::string::npos, Printed(hidden, 2).find("Boot Mode"));
  }
}

TEST(BootromPrintTest, BootCountReasons) {
  struct Case {
    uint16_t r0, r1, max;
    const char* info;  // null: no info line
  };
  // A line appears once either region's count reaches the maximum. Going past it counts too: 9
  // against 8 prints "Unknown", a number without a reason of its own. 3 against 4 has not reached
  // it, and all zeros print nothing although 0 equals 0.
  const Case cases[] = {{4, 0, 4, "Reset Loop Detected\n"},
                        {0, 5, 5, "NVRAM Signature Invalid\n"},
                        {6, 6, 6, "DYR RFS Signature Invalid\n"},
                        {7, 0, 7, "DYR Sanity Check Failed\n"},
                        {9, 0, 8, "Unknown\n"},
                        {3, 3, 4, nullptr},
                        {0, 0, 0, nullptr}};
  for (const Case& c : cases) {
    BootromFields s;
    Bootrom b;
    ASSERT_EQ(0, b.LoadMetrics(BootromMetrics(s).data(), 128));
    fixtures::Bytes count(24, 0);
    count.PutU16(6, c.r0).PutU16(8, c.r1).PutU16(10, c.max);
    (void)b.SetBootCountInfo(count.Data(), count.Size());  // setup; the checks below read the outcome
    const std::string text = Printed(b, 1);
    if (c.info != nullptr) {
      EXPECT_NE(std::string::npos, text.find(std::string("    Boot Count Info:   ") + c.info));
    } else {
      EXPECT_EQ(std::string::npos, text.find("Boot Count Info"));
    }
  }
}

TEST(BootromPrintTest, HwvListEndsAtClassFFAndMctPrintsAtLevelTwo) {
  // Pairs from the MCT are listed before those of the record's own table, so this class 0xFF pair
  // is met first. It ends the list before pair {1, 1} is reached, which is why "*none*" is
  // expected.
  const std::vector<uint8_t> mct = fixtures::BuildMct({fixtures::MctEntry{11, {0xFF, 0}}});
  BootromFields s;
  s.version = V(4, 1);
  s.length = 256 + static_cast<uint32_t>(mct.size());
  // The MCT size at 152 is given in 32-bit words, hence the division by 4.
  s.words = {{140, 224}, {144, 1}, {148, 256}, {152, static_cast<uint32_t>(mct.size() / 4)}};
  s.blobs = {{224, fixtures::HwvPairs({{1, 1}})}, {256, mct}};
  Bootrom b;
  ASSERT_EQ(0, b.LoadMetrics(BootromMetrics(s).data(), s.length));
  const std::string text = Printed(b, 2);
  EXPECT_NE(std::string::npos, text.find("\n    HWV:\n        *none*\n\n"));
  EXPECT_EQ(std::string::npos, text.find("Board Revision"));
  EXPECT_NE(std::string::npos, text.find("Mem Config Table"));
  EXPECT_EQ(std::string::npos, Printed(b, 1).find("Mem Config Table"));
}

}  // namespace
}  // namespace VTX_PXK
