/*
 * Checks the functions that turn packed version words, OS types and radio codes into text. The
 * version tests go through Format, which folds the result code and the buffer into one string, so
 * a failure and the text it leaves behind are compared together. The name tests call the lookups
 * directly.
 */
#include "hardware/version_format.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace VTX_PXK {
namespace {

std::string Format(uint32_t value, uint32_t layout, size_t size = kVersionTextSize) {
  char buffer[64];
  // The filler makes a missing terminator visible as trailing x characters. The buffer has 64
  // bytes, so size must not exceed that.
  std::memset(buffer, 'x', sizeof(buffer));
  ResultCode r = FormatVersion(value, layout, buffer, size);
  return r == 0 ? std::string(buffer) : "error " + std::to_string(r) + ":" + std::string(buffer);
}

TEST(FormatVersion, OneWordInEveryLayout) {
  // Only the low byte of the layout counts, so 0x108 acts as 8, and layouts without a format of
  // their own fall back to hex with a newline. Layout 5 prints the two low bytes in hex, 0x56 and
  // 0x78.
  struct Case {
    uint32_t layout;
    const char* text;
  } cases[] = {
      {0, "18.52.86.120"},         {1, "4660.22136"},   {2, "18.52.0.22136"},  {3, "18.13398.120"},
      {4, "18.52.1.5752"},         {5, "56.78"},        {6, "18.52.22136"},    {7, "2.4.26.1.5752"},
      {8, "18.6.18.5752 DEV"},     {9, "0x12345678\n"}, {255, "0x12345678\n"}, {0x100, "18.52.86.120"},
      {0x108, "18.6.18.5752 DEV"},
  };
  for (const Case& c : cases) EXPECT_EQ(Format(0x12345678, c.layout), c.text) << c.layout;
}

TEST(FormatVersion, Layout8FieldsAndMarker) {
  // Bit 15 is the marker and splits the third field, which joins bits 16-18 with bits 13-14. For
  // 0x0102A003 these are 2 and 1, so 2 * 4 + 1 = 9; the low 13 bits give 3.
  EXPECT_EQ(Format(0x0102A003, 8), "1.0.9.3 PROD");
  EXPECT_EQ(Format(0x0102A003 & ~0x8000u, 8), "1.0.9.3 DEV");
  EXPECT_EQ(Format(0x0102A003, 2), "1.2.1.8195");
}

TEST(FormatVersion, WidestTextsFitTheStandardBuffer) {
  EXPECT_EQ(Format(0xFFFFFFFF, 8), "255.31.31.8191 PROD");
  EXPECT_EQ(std::string("255.31.31.8191 PROD").size() + 1, kVersionTextSize);
  for (uint32_t layout = 0; layout < 10; ++layout) {
    EXPECT_EQ(Format(0xFFFFFFFF, layout).rfind("error", 0), std::string::npos) << layout;
  }
}

TEST(FormatVersion, TooSmallBufferGivesAnEmptyText) {
  // The text has 19 characters and needs a twentieth byte for the terminator.
  EXPECT_EQ(Format(0xFFFFFFFF, 8, 19), "error 2:");
  EXPECT_EQ(Format(0x01020304, 0, 8), "1.2.3.4");
  EXPECT_EQ(Format(0x01020304, 0, 7), "error 2:");
  EXPECT_EQ(FormatVersion(1, 0, nullptr, 10), 2);
  char one = 'x';
  EXPECT_EQ(FormatVersion(1, 0, &one, 0), 2);
  EXPECT_EQ(one, 'x');
}

TEST(OSTypeNames, NamesAndFlags) {
  const char* names[] = {"legacy OS",  "factory OS",     "STP ramimage", "RMA OS",
                         "release OS", "RAM factory OS", "untrusted OS", "type unknown"};
  for (uint32_t t = 0; t < 8; ++t) EXPECT_STREQ(GetOSTypeName(t), names[t]);
  EXPECT_STREQ(GetOSTypeName(0x01000204), "release OS") << "only the low byte counts";
  struct Case {
    // A name needs exactly one known flag: none, two together (3) or an unlisted bit (128) all
    // give "PXK".
    uint32_t flags;
    const char* name;
  } cases[] = {{1, "NONE"},          {2, "FACTORY_OS"},   {4, "STP_RAMIMAGE"},
               {8, "RMA_OS"},        {16, "SHIPPING_OS"}, {32, "RAM_FACTORY_OS"},
               {64, "UNTRUSTED_OS"}, {0, "PXK"},          {3, "PXK"},
               {128, "PXK"}};
  for (const Case& c : cases) {
    char buffer[20];
    ASSERT_EQ(FormatOSTypeFlags(c.flags, buffer, sizeof(buffer)), 0);
    EXPECT_STREQ(buffer, c.name);
  }
  char small[6];
  EXPECT_EQ(FormatOSTypeFlags(2, small, sizeof(small)), 2);
  EXPECT_STREQ(small, "");
}

TEST(RadioCodeNames, ListAndUnknown) {
  EXPECT_STREQ(GetRadioCodeName(0), "No");
  EXPECT_STREQ(GetRadioCodeName(10), "Qualcomm UMTS");
  EXPECT_STREQ(GetRadioCodeName(15), "Pavex6");
  EXPECT_STREQ(GetRadioCodeName(16), "Unknown");
  EXPECT_STREQ(GetRadioCodeName(0xFFFFFFFF), "Unknown");
}

}  // namespace
}  // namespace VTX_PXK
