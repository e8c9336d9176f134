/*
 * Checks the conversion of version words to and from text, the conversion of old decimal versions,
 * and the lookup tables for radio platforms. A version word holds its kind in the top byte and
 * three version parts in the lower bytes. Platform lookups go from platform to hardware id and
 * back, with defaults for an unknown platform.
 */
#include "radio/corvel_version.h"

#include <gtest/gtest.h>

#include "radio/corvel_platform.h"

namespace VTX_PXK {
namespace {

TEST(CorvelVersionTest, FormatsByKindLetter) {
  const struct {
    uint32_t word;
    const char* text;
  } cases[] = {{0x03010203, "I01.02.03"},      {0x04FFFFFF, "LFF.FF.FF"},     {0x05000000, "D00.00.00"},
               {0x0A123456, "R12.34.56"},      {0x0B000001, "T00.00.01"},     {0x0C010203, "A01.02.03"},
               {0x0D0A0B0C, "B0A.0B.0C"},      {0x00010203, "old D01.02.03"}, {0x01010203, "ERROR 01.02.03"},
               {0x0E000000, "ERROR 00.00.00"}, {0xFF000000, "ERROR 00.00.00"}};
  char buffer[32];
  for (auto& c : cases) EXPECT_STREQ(c.text, FormatCorvelVersion(c.word, buffer, sizeof(buffer)));
  // The buffer size counts the terminating zero: with 4 bytes, "A01.02.03" is cut to three
  // characters and stays terminated.
  EXPECT_STREQ("A01", FormatCorvelVersion(0x0C010203, buffer, 4));
}

TEST(CorvelVersionTest, ParsesNineCharacterTexts) {
  uint32_t word = 0;
  ASSERT_EQ(0, ParseCorvelVersion("A01.02.03", &word));
  EXPECT_EQ(0x0C010203u, word);
  char buffer[32];
  EXPECT_STREQ("A01.02.03", FormatCorvelVersion(word, buffer, sizeof(buffer)));
  // Lower case is accepted in both the kind letter and the hex digits: r gives 0x0A, then fe, 0a
  // and B0 fill the lower bytes. Formatting would return it in upper case.
  ASSERT_EQ(0, ParseCorvelVersion("rfe.0a.B0", &word));
  EXPECT_EQ(0x0AFE0AB0u, word);
  // In turn: unknown kind letter, one digit short, one digit too many, wrong separator, non-hex
  // digit, empty text, missing last part.
  for (const char* bad : {"X01.02.03", "A01.02.0", "A01.02.033", "A01-02.03", "A0G.02.03", "", "A01.02"})
    EXPECT_EQ(-1, ParseCorvelVersion(bad, &word)) << bad;
}

TEST(CorvelVersionTest, OldDecimalConversion) {
  // Each lower byte's nibbles are two decimal digits: 0x12 becomes 12 = 0x0C.
  EXPECT_EQ(0x0C0C0C0Cu, ConvertOldDecimalVersion(0x0C121212));
  // 0x09 stays 9 and 0x99 becomes 99 = 0x63. The top byte is the kind, not a number, and is kept
  // as it is.
  EXPECT_EQ(0x05000963u, ConvertOldDecimalVersion(0x05000999));
  EXPECT_EQ(0xFF050505u, ConvertOldDecimalVersion(0xFFAFAFAF));  // (10*10) mod 100 + 15 mod 10
}

TEST(CorvelPlatformTest, PlatformsByHardwareId) {
  const struct {
    CorvelPlatform platform;
    const char* name;
    CorvelProtocolVariant variant;
    uint32_t flash;
  } rows[] = {{kCorvelPlatformOstrel, "ostrel", kCorvelVariantBrasko, 0x400000},
              {kCorvelPlatformOstrel2Plus, "ostrel2plus", kCorvelVariantBrasko, 0x400000},
              {kCorvelPlatformOstrel2PlusAgps, "ostrel2plusagps", kCorvelVariantBrasko, 0x400000},
              {kCorvelPlatformPellam, "pellam", kCorvelVariantDulmar, 0x800000},
              {kCorvelPlatformFennet, "fennet", kCorvelVariantFennet, 0x800000}};
  for (auto& r : rows) {
    const uint32_t id = CorvelPlatformHardwareId(r.platform);
    // An id of 0 is looked up as the unknown platform, so a known platform with that id could not
    // be found again.
    EXPECT_NE(0u, id);
    EXPECT_EQ(r.platform, CorvelPlatformOfHardwareId(id));
    EXPECT_STREQ(r.name, CorvelPlatformName(id));
    EXPECT_EQ(r.variant, CorvelPlatformVariant(r.platform));
    EXPECT_EQ(r.flash, CorvelPlatformFlashSize(r.platform));
  }
  EXPECT_EQ(kCorvelPlatformOther, CorvelPlatformOfHardwareId(0));
  // An unknown id has no name at all, so callers must expect null, while variant and flash size
  // fall back to usable defaults, here 4 MiB.
  EXPECT_EQ(nullptr, CorvelPlatformName(0x12345678));
  EXPECT_EQ(kCorvelVariantBrasko, CorvelPlatformVariant(kCorvelPlatformOther));
  EXPECT_EQ(0x400000u, CorvelPlatformFlashSize(kCorvelPlatformOther));
}

}  // namespace
}  // namespace VTX_PXK
