/*
 * Exercises the two ways a TrustzoneInfo gets its 32-byte record: Decode unpacks a code word and
 * takes the version separately, while Set takes a whole device block. Print then turns the record
 * into text, which RecordingNotifier gathers in its printed string for comparison. Input that is
 * refused must leave the record as it was.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "fixtures/metrics_fixtures.h"
#include "hardware/trustzone_info.h"
#include "support/recording_notifier.h"

namespace VTX_PXK {
namespace {

// Packs format 1 into bits 0-3, the platform into bits 4-7 and the other codes into two bits each
// from bit 8 up. Nothing is masked, so a platform above 15 or another code above 3 would spill
// into its neighbour. Pack(7, 1, 1, 2, 3, 3) gives 0x3E571.
uint32_t Pack(uint32_t platform, uint32_t key, uint32_t emif, uint32_t debug, uint32_t traces, uint32_t efuse) {
  return 1u | platform << 4 | key << 8 | emif << 10 | debug << 12 | traces << 14 | efuse << 16;
}

TEST(TrustzoneInfoTest, DecodeTakesEveryFieldFromItsBits) {
  TrustzoneInfo tz;
  // Bits 18-31 are all set as noise; the efuse code must still read 3, which shows that it is cut
  // to its two bits.
  tz.Decode(Pack(7, 1, 1, 2, 3, 3) | 0xFFFC0000u, 0x04030201);
  EXPECT_EQ(1, tz.GetFormat());
  EXPECT_EQ(0x04030201u, tz.GetVersion());
  EXPECT_EQ(7, tz.GetPlatform());
  EXPECT_EQ(1, tz.GetKeySize());
  EXPECT_EQ(1, tz.GetEmifObfuscation());
  EXPECT_EQ(2, tz.GetDebugType());
  EXPECT_EQ(3, tz.GetTraces());
  EXPECT_EQ(3, tz.GetEfuseLibrary());
}

TEST(TrustzoneInfoTest, WordWithoutFormatOneLeavesRecordAlone) {
  // The low four bits of these words are 2, 0, 0 and 2. The version passed along must not be
  // stored either, or the 32 bytes would not stay zero.
  for (uint32_t word : {0x2u, 0x0u, 0x11u & ~1u, 0xFFFFFFF2u}) {
    TrustzoneInfo tz;
    tz.Decode(word, 0x01020304);
    const std::vector<uint8_t> zero(32, 0);
    EXPECT_EQ(zero, std::vector<uint8_t>(tz.GetBytes(), tz.GetBytes() + 32)) << word;
    RecordingNotifier n;
    tz.Print(&n, 1);
    EXPECT_EQ("\tNo information available\n\n", n.printed);
  }
}

TEST(TrustzoneInfoTest, PrintOfADecodedRecord) {
  TrustzoneInfo tz;
  tz.Decode(Pack(5, 0, 1, 1, 0, 2), 0x01020304);
  RecordingNotifier n;
  tz.Print(&n, 2);
  EXPECT_EQ(
      "\tVersion: \t1.2.3.4\n"
      "\tBuildtime: \t\n"
      "\tSupported: \t4460 - 0x5\n"
      "\tDebug type: \tRestricted - 0x1\n"
      "\tTraces: \tEnabled - 0x0\n"
      "\tKey Size: \t1024 - 0x0\n"
      "\tEmif Obf: \tOff - 0x1\n"
      "\tEfuse Lib: \tBUILD_CP_PPA - 0x2\n"
      "\tExtra Flags: \t0x1\n\n",
      n.printed);
  n.printed.clear();
  tz.Print(&n, 0);
  EXPECT_EQ("", n.printed);
}

TEST(TrustzoneInfoTest, NamesOfEveryCode) {
  struct Case {
    uint32_t platform, debug, traces, key, emif, efuse;
    const char* names[6];
  };
  const Case cases[] = {
      {0, 0, 0, 0, 0, 0, {"All", "Full/Insecure", "Enabled", "1024", "On", "NO_BUILD_CP"}},
      {1, 2, 1, 1, 1, 1, {"4430", "Off/Secure", "Disabled", "2048", "Off", "CP_PPA_SWRV_ONLY"}},
      {4, 3, 3, 2, 2, 3, {"4430", "Unknown", "Disabled", "Unknown", "Unknown", "BUILD_CP_PA"}},
      {6, 0, 2, 3, 3, 0, {"4470", "Full/Insecure", "Disabled", "Unknown", "Unknown", "NO_BUILD_CP"}},
      {8, 0, 0, 0, 0, 0, {"Unknown", "Full/Insecure", "Enabled", "1024", "On", "NO_BUILD_CP"}},
      {7, 0, 0, 0, 0, 0, {"4460/4470", "Full/Insecure", "Enabled", "1024", "On", "NO_BUILD_CP"}},
  };
  const char* labels[6] = {"\tSupported: \t", "\tDebug type: \t", "\tTraces: \t",
                           "\tKey Size: \t",  "\tEmif Obf: \t",   "\tEfuse Lib: \t"};
  for (const Case& c : cases) {
    TrustzoneInfo tz;
    // Case lists the codes in printed order, but Pack takes key and emif before debug and traces,
    // so the arguments are reordered here.
    tz.Decode(Pack(c.platform, c.key, c.emif, c.debug, c.traces, c.efuse), 0);
    RecordingNotifier n;
    tz.Print(&n, 1);
    const uint32_t codes[6] = {c.platform, c.debug, c.traces, c.key, c.emif, c.efuse};
    for (int i = 0; i < 6; ++i) {
      char line[96];
      // The label is part of the searched text because names such as "Unknown" and "Disabled" can
      // appear for more than one field.
      std::snprintf(line, sizeof line, "%s%s - 0x%X\n", labels[i], c.names[i], codes[i]);
      EXPECT_NE(std::string::npos, n.printed.find(line)) << line;
    }
  }
}

TEST(TrustzoneInfoTest, DeviceBlockWithVersionOnlyAndUnterminatedBuildTime) {
  fixtures::Bytes b(32, 0);
  // With byte 1 set to 1, Print stops after the version; the second half of the test sets it back
  // to 0 to get the full listing.
  b.PutU8(0, 1).PutU8(1, 1).PutU32(4, 0x0A0B0C0D);
  TrustzoneInfo tz;
  ASSERT_EQ(0, tz.Set(b.Data(), b.Size()));
  RecordingNotifier n;
  tz.Print(&n, 1);
  EXPECT_EQ("\tVersion: \t10.11.12.13\n\n\n", n.printed);

  // An 18-character build time runs straight into the code bytes.
  b.PutU8(1, 0).PutText(8, std::string(18, 'T'), 18).PutU8(26, 'X').PutU8(27, 'Y');
  ASSERT_EQ(0, tz.Set(b.Data(), b.Size()));
  n.printed.clear();
  tz.Print(&n, 1);
  EXPECT_NE(std::string::npos, n.printed.find("\tBuildtime: \t" + std::string(18, 'T') + "\n"));

  // A short reply is refused and changes nothing.
  EXPECT_EQ(2, tz.Set(b.Data(), 31));
  EXPECT_EQ(4, tz.Set(nullptr, 32));
  // Byte 26 holds the platform code, so the 'X' written there proves that both refused calls left
  // the record alone.
  EXPECT_EQ('X', tz.GetPlatform());
}

}  // namespace
}  // namespace VTX_PXK
