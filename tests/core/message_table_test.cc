/*
 * Checks the single flat MessageTable and the three lookups into it. Phase names start at slot 0,
 * result messages at slot 14 and parser messages at slot 184, and a null closes the table at slot
 * 249. GetPhaseName, GetResultMessage and GetParserMessage each take a code counted from the start
 * of their own range and give null outside it. The tests read the table both directly and through
 * the lookups, so a slot inserted or dropped shows up as shifted texts.
 */
#include "core/message_table.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace VTX_PXK {
namespace {

// The index is the absolute slot; the samples below write it as the start of the range plus the
// code.
struct Slot {
  int index;
  const char* text;
};

// Sampled slots across the three parts of the table, with their exact texts.
const Slot kSampledSlots[] = {
    {0, "Connecting to Bootrom: "},
    {1, "\nResetting Device: "},
    {3, "Connected\n\n"},
    {7, "Writing "},
    {9, "Verifing Load"},
    {10, "Requesting DALK permission"},
    {13, "Reading File"},
    {14 + 0, "Success!"},
    {14 + 1, "ABORTED"},
    {14 + 3, "Out of Windows memory"},
    {14 + 30, "Not connected to BootImage. Call  ConnectToBootImage before making this call!"},
    {14 + 35,
     "USB loader channel busy -- if you aren't running another instance of PXK, reset your "
     "device (unplug and replug)"},
    {14 + 67,
     "Support for this version of hardware has been dropped in the OS.  Either get newer "
     "hardware, or get an older build of the OS software.  This is not a change in PXK, this is "
     "a change in the OS."},
    {14 + 92, "RAMIMAGE_LIB_VERSION mismatch"},
    {14 + 93, "DALK error.  See SKToolAuth log for details."},
    {14 + 108, "Unexpected frame returned by the device."},
    {14 + 144, "Error reading/parsing HWV file"},
    {14 + 145, "Command requires a file"},
    {14 + 156, "Password cannot be empty"},
    {14 + 157, "Unable to create log file"},
    {14 + 162, "This OS version is blocked from device."},
    {14 + 164, "The Secondary Bootrom partition was not found on this device."},
    {14 + 168, "The bootrom version found on this device is too old. It doesn't support debugflags."},
    {14 + 169, "The flash range specified failed verification against verification value."},
    {184 + 0, "success"},
    {184 + 1, "internal: end of file"},
    {184 + 4, "Unknown HWV format version"},
    {184 + 30, "line too long"},
    {184 + 45, "Warning: the format version is old (possible mistake?)"},
    {184 + 59, "no PRG_NAME"},
    {184 + 61, "Flash size too large for PXK"},
    {184 + 64, "only one of POP_NUMBER and ODM_NUMBER can be defined"},
};

// A null slot ends the test at once, while a differing text is only recorded, so one run can
// report several wrong slots.
TEST(MessageTableTest, SampledSlotsHoldExactTexts) {
  for (const Slot& s : kSampledSlots) {
    ASSERT_NE(MessageTable[s.index], nullptr) << "slot " << s.index;
    EXPECT_STREQ(MessageTable[s.index], s.text) << "slot " << s.index;
  }
}

// The 249 texts are 14 phase names, 170 results and 65 parser messages. The scan stops at the
// first null, so a gap inside the table would also make the count too low.
TEST(MessageTableTest, HasTwoHundredFortyNineTextsThenNull) {
  EXPECT_EQ(sizeof(MessageTable) / sizeof(MessageTable[0]), 250u);
  int texts = 0;
  while (MessageTable[texts] != nullptr) ++texts;
  EXPECT_EQ(texts, 249);
  EXPECT_EQ(MessageTable[249], nullptr);
}

// The web addresses are build settings: each message is its fixed text with
// a non-empty address directly after "See ".
TEST(MessageTableTest, WebAddressesFollowSee) {
  struct Case {
    int code;
    const char* before;
    const char* after;
  } cases[] = {
      {94, "SKToolAuth is not installed.  See ", ""},
      {97, "This OS Build suffers from SDR178315.  See ", " for help."},
      {107, "DALK permissions failure.  See ", ""},
  };
  for (const Case& c : cases) {
    std::string text = GetResultMessage(c.code);
    std::string before = c.before, after = c.after;
    // The strict comparison leaves at least one character for the address. It must end the test on
    // failure, because the subtractions below would wrap around on a shorter text.
    ASSERT_GT(text.size(), before.size() + after.size()) << c.code;
    EXPECT_EQ(text.compare(0, before.size(), before), 0) << text;
    EXPECT_EQ(text.compare(text.size() - after.size(), after.size(), after), 0) << text;
    std::string address = text.substr(before.size(), text.size() - before.size() - after.size());
    EXPECT_EQ(address.find(' '), std::string::npos) << address;
    EXPECT_NE(address.find("://"), std::string::npos) << address;
  }
}

// These compare pointers, not characters: slots 244 and 106 must hold the very same string, so a
// second copy with equal text would fail.
TEST(MessageTableTest, ParserCode60SharesTheTextOfResult92) {
  EXPECT_EQ(GetParserMessage(60), GetResultMessage(92));
  EXPECT_EQ(MessageTable[184 + 60], MessageTable[14 + 92]);
}

// Callers get the line breaks and trailing blanks as part of the text. Adding the length and
// stepping back one or two characters looks at just the ending, such as the single blank of
// "Writing ".
TEST(MessageTableTest, PhaseNamesKeepTheirWhitespace) {
  EXPECT_EQ(GetPhaseName(1)[0], '\n');
  EXPECT_STREQ(GetPhaseName(3) + std::strlen(GetPhaseName(3)) - 2, "\n\n");
  EXPECT_STREQ(GetPhaseName(7) + std::strlen(GetPhaseName(7)) - 1, " ");
  EXPECT_STREQ(GetPhaseName(0) + std::strlen(GetPhaseName(0)) - 2, ": ");
  EXPECT_STREQ(GetPhaseName(2), "Connecting to Corvel Bootrom: ");
  EXPECT_STREQ(GetPhaseName(9), "Verifing Load");
}

// Without its own upper bound a lookup would run into the next range: result 170 would land on
// slot 184, the parser's "success", and phase 14 on "Success!". Below zero, parser code -1 would
// give the last result message.
TEST(MessageTableTest, LookupsAreBoundedByTheirRanges) {
  EXPECT_STREQ(GetResultMessage(0), "Success!");
  EXPECT_EQ(GetResultMessage(-1), nullptr);
  EXPECT_EQ(GetResultMessage(170), nullptr);  // marks a started operation, has no message
  EXPECT_STREQ(GetPhaseName(13), "Reading File");
  EXPECT_EQ(GetPhaseName(14), nullptr);
  EXPECT_EQ(GetPhaseName(-1), nullptr);
  EXPECT_STREQ(GetParserMessage(64), "only one of POP_NUMBER and ODM_NUMBER can be defined");
  EXPECT_EQ(GetParserMessage(65), nullptr);
  EXPECT_EQ(GetParserMessage(-1), nullptr);
}

}  // namespace
}  // namespace VTX_PXK
