/*
 * Builds small hardware-version text files, loads them through HWVersioning and checks the
 * returned code, the getters, and the bytes and text derived from the file. LoadText writes the
 * text to a temporary file and passes its path to LoadFile; LoadCode does the same with a new
 * object and keeps just the code. The table from CodeCases pairs variants of a valid NOR file with
 * the codes they must give, where 0 is a load and 45 a load with a warning. The later tests keep
 * the loaded object and compare its entry bytes, flash slots, framed table and printout with
 * values written out by hand.
 */
#include "hardware/hw_versioning.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "core/message_table.h"
#include "fixtures/hwv_fixtures.h"
#include "fixtures/metrics_fixtures.h"
#include "hardware/hwv_class_table.h"
#include "hardware/memory_config_table.h"
#include "support/recording_notifier.h"
#include "support/temp_dir.h"

namespace VTX_PXK {
namespace {

using fixtures::HwvText;

// The text goes to disk as raw bytes, so CR LF pairs and lone carriage returns reach the parser as
// the test wrote them. dir must stay in scope until LoadFile has returned, because path lies
// inside it. The object belongs to the caller, who can read the loaded values afterwards or load a
// second file into it.
int32_t LoadText(HWVersioning* hwv, const std::string& text) {
  test_support::TempDir dir;
  std::string path = dir.File("variant.hwv");
  test_support::WriteFileBytes(path, std::vector<uint8_t>(text.begin(), text.end()));
  return hwv->LoadFile(path.c_str());
}

// A new object for each call keeps one case from seeing what an earlier one loaded. The object is
// gone on return, so this suits tests that need the code and no values.
int32_t LoadCode(const HwvText& t, const std::string& lineEnd = "\n") {
  HWVersioning hwv;
  return LoadText(&hwv, t.Text(lineEnd));
}

// The getters below mean something after a successful load, so the first load is an ASSERT that
// ends the test when it fails.
TEST(HWVersioningTest, BaseFilesLoad) {
  HWVersioning hwv;
  ASSERT_EQ(0, LoadText(&hwv, HwvText::NorBase().Text()));
  EXPECT_TRUE(hwv.IsLoaded());
  EXPECT_EQ(0x84000F03u, hwv.GetHardwareID());
  EXPECT_EQ(1u, hwv.GetBootromID());
  EXPECT_EQ(0x7E200001u, hwv.GetBootFlashID());
  ASSERT_NE(nullptr, hwv.GetPRGName(0));
  // The name is 13 characters long (4 + 5 + 1 + 3), and memcmp checks just these, so the test says
  // nothing about what follows them in memory.
  EXPECT_EQ(0, memcmp("STK-12345-001", hwv.GetPRGName(0), 13));
  // The base file names one program, at index 0; an index without a name gives null, which callers
  // must check before reading.
  EXPECT_EQ(nullptr, hwv.GetPRGName(1));
  uint32_t v = 0;
  EXPECT_TRUE(hwv.GetHWVClassValue(2, &v));
  EXPECT_EQ(5u, v);
  // A class the file has no ENTRY for is reported by the return value, so a caller must test that
  // and not the number left in v.
  EXPECT_FALSE(hwv.GetHWVClassValue(7, &v));

  HWVersioning nand;
  EXPECT_EQ(0, LoadText(&nand, HwvText::NandBase().Text()));
  EXPECT_EQ(0x000040ECu, nand.GetBootFlashID());
}

// Every line-level refusal and consistency rule, each by one change to a
// valid file.
struct CodeCase {
  // Printed when a case fails. The name also has a function: the test that runs the table picks CR
  // LF line ends by comparing it with "crlf line ends", so renaming that row would turn it into a
  // second plain base case.
  const char* name;
  HwvText text;
  // The code LoadFile must return. Where an old format breaks a rule as well, the rule's code is
  // expected and not the warning: QCNV_VERSION in a 0.11 file gives 44, while 0.11 alone gives 45.
  int32_t code;
};

// Limits are tested from both sides where possible. A POP number of 16 characters loads and one of
// 17 gives 47; 0xFFFFFFFE loads as a hardware id and 0xFFFFFFFF gives 19. The hexadecimal
// 0x84000F03, the decimal 2214596355 and the octal 020400007403 are the same number in three
// notations, and all three load. Some codes cover two faults: 13 stands both for an ENTRY beyond
// NUM_ENTRIES and for fewer entries than it announces.
std::vector<CodeCase> CodeCases() {
  // Calling base() gives a new HwvText for each row, so the chained changes of one row do not
  // reach the next.
  auto base = HwvText::NorBase;
  // The numbers in the names count the '#' that the rows put in front: 252 letters and the '#'
  // make a line of 253 characters, which loads, and one letter more gives 30.
  std::string s253(252, 'x'), s254(253, 'x');
  return {
      {"base", base(), 0},
      {"crlf line ends", base(), 0},
      {"format 0.11 warns", base().Set("FORMAT_VERSION", "FORMAT_VERSION 0.11.0.0"), 45},
      {"format twice", base().Add("FORMAT_VERSION 0.12.0.0"), 23},
      {"file version twice", base().Add("FILE_VERSION 1.2.0.3"), 21},
      {"qcnv twice", base().Add("QCNV_VERSION 1.0.0.0").Add("QCNV_VERSION 1.0.0.0"), 22},
      {"header twice", base().Add("HARDWARE_VERSION_INFORMATION"), 20},
      {"hardware id twice", base().Add("HARDWAREID 1"), 25},
      {"bootrom id twice", base().Add("BOOTROMID 1"), 26},
      {"frequency map twice", base().Add("FREQUENCY_MAP 0xFFFF").Add("FREQUENCY_MAP 1"), 34},
      {"num entries twice", base().Add("NUM_ENTRIES 2"), 27},
      {"num mct entries twice", base().Add("NUM_MCT_ENTRIES 6"), 27},
      {"num prg names twice", base().Add("NUM_PRG_NAMES 1"), 56},
      {"format 0.13", base().Set("FORMAT_VERSION", "FORMAT_VERSION 0.13.0.0"), 4},
      {"version of three parts", base().Set("FILE_VERSION", "FILE_VERSION 1.2.3"), 18},
      {"version part 256", base().Set("FILE_VERSION", "FILE_VERSION 1.256.0.0"), 18},
      {"version with junk", base().Set("FILE_VERSION", "FILE_VERSION 1.2.0.3a"), 18},
      {"entry before num entries", base().Prepend("ENTRY 1 1"), 13},
      {"entry beyond count", base().Add("ENTRY 3 1"), 13},
      {"entry class 300", base().Set("NUM_ENTRIES", "NUM_ENTRIES 3").Add("ENTRY 300 1"), 16},
      {"entry value 256", base().Set("NUM_ENTRIES", "NUM_ENTRIES 3").Add("ENTRY 7 256"), 16},
      {"entry class twice", base().Set("NUM_ENTRIES", "NUM_ENTRIES 3").Add("ENTRY 2 6"), 17},
      {"too few entries", base().Set("NUM_ENTRIES", "NUM_ENTRIES 3"), 13},
      {"no num entries", base().Drop("NUM_ENTRIES").Drop("ENTRY"), 10},
      {"num entries 0", base().Set("NUM_ENTRIES", "NUM_ENTRIES 0").Drop("ENTRY"), 10},
      {"prg name ABC", base().Set("PRG_NAME", "PRG_NAME 0 ABC-12345-001"), 58},
      {"prg name 14 chars", base().Set("PRG_NAME", "PRG_NAME 0 STK-12345-0012"), 58},
      {"prg name DIG", base().Set("PRG_NAME", "PRG_NAME 0 DIG-12345-001"), 0},
      {"prg index beyond", base().Set("NUM_PRG_NAMES", "NUM_PRG_NAMES 2").Set("PRG_NAME", "PRG_NAME 2 STK-12345-001"),
       58},
      {"prg index twice", base().Set("NUM_PRG_NAMES", "NUM_PRG_NAMES 2").Add("PRG_NAME 0 STK-12345-002"), 56},
      {"prg name without count", base().Drop("NUM_PRG_NAMES"), 57},
      {"prg names missing", base().Set("NUM_PRG_NAMES", "NUM_PRG_NAMES 2"), 57},
      {"no prg names", base().Drop("NUM_PRG_NAMES").Drop("PRG_NAME"), 59},
      {"corvel name", base().Add("CVL_PRG_NAME STK-99999-001"), 0},
      {"bad corvel name", base().Add("CVL_PRG_NAME STK_99999-001"), 58},
      {"pop 16 chars", base().Set("POP_NUMBER", "POP_NUMBER POP-12345-001-12"), 0},
      {"pop 17 chars", base().Set("POP_NUMBER", "POP_NUMBER POP-12345-001-123"), 47},
      {"pop dash missing", base().Set("POP_NUMBER", "POP_NUMBER POP-12345-00101"), 47},
      {"pcb prefix", base().Set("PCB_NUMBER", "PCB_NUMBER POP-12345-001-1"), 48},
      {"odm prefix", base().Add("ODM_NUMBER PCB-12345-001-1"), 63},
      {"pop and odm", base().Add("ODM_NUMBER ODM-12345-001-1"), 64},
      {"odm alone", base().Drop("POP_NUMBER").Add("ODM_NUMBER ODM-12345-001-1"), 0},
      {"neither pop nor odm", base().Drop("POP_NUMBER"), 6},
      {"no pcb or odm", base().Drop("PCB_NUMBER"), 46},
      {"no file version", base().Drop("FILE_VERSION"), 7},
      {"no format version", base().Drop("FORMAT_VERSION"), 8},
      {"no hardware id", base().Drop("HARDWAREID"), 9},
      {"hex number all ones", base().Set("HARDWAREID", "HARDWAREID 0xFFFFFFFF"), 19},
      {"hex number 0xFFFFFFFE", base().Set("HARDWAREID", "HARDWAREID 0xFFFFFFFE"), 0},
      {"number above 32 bits", base().Set("HARDWAREID", "HARDWAREID 0x100000003"), 19},
      {"decimal above 32 bits", base().Set("HARDWAREID", "HARDWAREID 4294967296"), 19},
      {"negative number", base().Set("HARDWAREID", "HARDWAREID -5"), 19},
      {"trailing junk", base().Set("HARDWAREID", "HARDWAREID 0x84000F03z"), 19},
      {"bad octal digit", base().Set("HARDWAREID", "HARDWAREID 08"), 19},
      {"bare 0x", base().Set("HARDWAREID", "HARDWAREID 0x"), 19},
      {"missing number", base().Set("HARDWAREID", "HARDWAREID"), 19},
      {"octal number", base().Set("HARDWAREID", "HARDWAREID 020400007403"), 0},
      {"decimal number", base().Set("HARDWAREID", "HARDWAREID 2214596355"), 0},
      {"value after comment", base().Set("HARDWAREID", "HARDWAREID 0x84000F03 # the id"), 0},
      {"comment glued to name", base().Set("POP_NUMBER", "POP_NUMBER POP-12345-001-1#x"), 0},
      {"extra token", base().Set("HARDWAREID", "HARDWAREID 0x84000F03 7"), 29},
      {"extra token after flag", base().Add("HW_WP_DISABLED yes"), 29},
      {"unknown key", base().Add("HARDWARE_ID 1"), 29},
      {"unknown mct keyword", base().Add("MCT_OS_FIXED_NOR 1 2"), 29},
      {"checksum ignored", base().Add("CHECKSUM 0x1234"), 0},
      {"checksum not a number", base().Add("CHECKSUM xyz"), 19},
      {"bootrom id 0xFF000000", base().Set("BOOTROMID", "BOOTROMID 0xFF000000"), 62},
      {"no bootrom id", base().Drop("BOOTROMID"), 62},
      {"qcnv without cal backup", base().Add("QCNV_VERSION 1.0.0.0"), 35},
      {"cal backup without qcnv", base().Add("MCT_CAL_BACKUP 0x01FF6000 0x01FF7FFF"), 36},
      {"mct count short", base().Set("NUM_MCT_ENTRIES", "NUM_MCT_ENTRIES 7"), 31},
      {"mct line beyond count", base().Add("MCT_CRC 0").Set("NUM_MCT_ENTRIES", "NUM_MCT_ENTRIES 6"), 13},
      {"mct line without count", base().Drop("NUM_MCT_ENTRIES"), 13},
      {"mct count above the cap", base().Set("NUM_MCT_ENTRIES", "NUM_MCT_ENTRIES 0xFFFFFFFE"), 40},
      {"prg count above the cap", base().Set("NUM_PRG_NAMES", "NUM_PRG_NAMES 4000000000"), 40},
      {"entry count above the cap", base().Set("NUM_ENTRIES", "NUM_ENTRIES 257"), 40},
      {"mct u16 above 0xFFFF", base().Set("MCT_HWV_ENTRY", "MCT_HWV_ENTRY 0x10000"), 32},
      {"mct byte above 255", base().Set("MCT_FLASH_CHIP", "MCT_FLASH_CHIP 256 0 0x01000000 0x01FFFFFF 0x7E200001"), 32},
      {"flash id missing at 0.6", base().Set("MCT_FLASH_CHIP", "MCT_FLASH_CHIP 0 0 0x01000000 0x01FFFFFF"), 19},
      {"nine flash slots",
       [] {
         // The flash chip of the base file already takes one slot. Eight mappings take one each,
         // so the last of them asks for a ninth slot and is refused with 29; a table of eight
         // slots is the limit.
         HwvText t = HwvText::NorBase();
         for (int i = 0; i < 8; ++i) t.Add("MCT_MAPPING 0 0xFFF 0x10000000 0x7E200001");
         return t;
       }(),
       29},
      {"nand id unknown", base().Add("MCT_FLASH_CHIP_NAND 0 0 0 10 0x9900"), 41},
      {"nand config without emmc slot", base().Add("MCT_NAND_CFG 0 0x800 0x20000"), 29},
      {"nand config of another type", base().Add("MCT_NAND_CFG 1 0x800 0x20000"), 0},
      {"boot flash id at 0.12", base().Add("BOOT_FLASHID 0x7E200001"), 50},
      {"ocam at 0.7",
       base()
           .Set("FORMAT_VERSION", "FORMAT_VERSION 0.7.0.0")
           .Add("OCAM_BITS 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0"),
       55},
      {"ocam at 0.6",
       base()
           .Set("FORMAT_VERSION", "FORMAT_VERSION 0.6.0.0")
           .Add("OCAM_BITS 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0"),
       52},
      {"ocam too few", base().Add("OCAM_BITS 0 0 0"), 29},
      {"ocam on ordinary cpu", base().Add("OCAM_BITS 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0"),
       52},
      {"ocam twice",
       base()
           .Add("OCAM_BITS 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0")
           .Add("OCAM_BITS 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0"),
       53},
      {"ocam required", base().Set("ENTRY", "ENTRY 2 0xC3"), 51},
      {"ocam given where required",
       base()
           .Set("ENTRY", "ENTRY 2 0xC3")
           .Add("OCAM_BITS 1 0 x 1 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 z"),
       0},
      {"ocam on special cpu",
       base()
           .Set("ENTRY", "ENTRY 2 0xC9")
           .Add("OCAM_BITS 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0"),
       52},
      {"special cpu without ocam", base().Set("ENTRY", "ENTRY 2 0xC9"), 0},
      {"ocam with cpu family", base().Set("ENTRY", "ENTRY 2 0xC3").Set("NUM_ENTRIES", "NUM_ENTRIES 3").Add("ENTRY 5 1"),
       0},
      {"bootrom id at 0.9", base().Set("FORMAT_VERSION", "FORMAT_VERSION 0.9.0.0"), 44},
      {"prg names at 0.8", base().Set("FORMAT_VERSION", "FORMAT_VERSION 0.8.0.0").Drop("BOOTROMID"), 44},
      {"qcnv at 0.11", base().Set("FORMAT_VERSION", "FORMAT_VERSION 0.11.0.0").Add("QCNV_VERSION 1.0.0.0"), 44},
      {"config header at 0.10",
       base().Set("FORMAT_VERSION", "FORMAT_VERSION 0.10.0.0").Add("CONFIG_HEADER_INFO OMAP4 0"), 44},
      {"config header",
       base().Add("CONFIG_HEADER_INFO OMAP4 1").Add("CONFIG_HEADER_ENTRY CHSETTINGS::CM_CLKSEL_CORE 0x110"), 0},
      {"config header of unknown kind", base().Add("CONFIG_HEADER_INFO OMAP9 1"), 29},
      {"config header twice", base().Add("CONFIG_HEADER_INFO OMAP4 1").Add("CONFIG_HEADER_INFO OMAP5 1"), 27},
      {"config entry without header", base().Add("CONFIG_HEADER_ENTRY CHSETTINGS::CM_CLKSEL_CORE 0x110"), 16},
      {"config entry beyond count",
       base().Add("CONFIG_HEADER_INFO OMAP4 0").Add("CONFIG_HEADER_ENTRY CHSETTINGS::CM_CLKSEL_CORE 0x110"), 13},
      {"config entry refused", base().Add("CONFIG_HEADER_INFO OMAP4 1").Add("CONFIG_HEADER_ENTRY NO_SUCH_REG 1"), 29},
      {"line of 253 characters", base().Add("#" + s253), 0},
      {"line of 254 characters", base().Add("#" + s254), 30},
  };
}

// Runs the whole table even when a row fails, since EXPECT does not end the loop; the row's name
// in the message tells which text was at fault.
TEST(HWVersioningTest, LinesAndFilesAgainstTheirCodes) {
  for (const CodeCase& c : CodeCases()) {
    // The text of this row equals the base text, so the line end chosen here is all that sets the
    // two apart.
    std::string end = std::string(c.name) == "crlf line ends" ? "\r\n" : "\n";
    EXPECT_EQ(c.code, LoadCode(c.text, end)) << c.name;
  }
}

// The length limit includes the line end, and CR LF adds one to it just as a lone LF does. With
// that one added, 254 is the longest length accepted.
TEST(HWVersioningTest, LineLengthCountsCrLfAsOneCharacter) {
  std::string s253(252, 'x'), s254(253, 'x');
  // The '#' and 252 letters make 253, and the line end brings it to 254, which is still accepted.
  EXPECT_EQ(0, LoadCode(HwvText::NorBase().Add("#" + s253), "\r\n"));
  // One letter more makes 255 with the line end, so the line is refused with 30. Were CR and LF
  // counted separately, the line before this one would fail too.
  EXPECT_EQ(30, LoadCode(HwvText::NorBase().Add("#" + s254), "\r\n"));
  // A last line without a line end is one character shorter.
  HWVersioning hwv;
  // The base text ends with a line end, so the comment starts a line of its own. Nothing follows
  // it, which leaves room for 254 characters of text.
  EXPECT_EQ(0, LoadText(&hwv, HwvText::NorBase().Text() + "#" + s254));
  // The added letter makes 255 characters, over the limit even without a line end.
  EXPECT_EQ(30, LoadText(&hwv, HwvText::NorBase().Text() + "#" + s254 + "x"));
  // A carriage return inside a line is white space.
  EXPECT_EQ(0, LoadCode(HwvText::NorBase().Set("HARDWAREID", "HARDWAREID\r0x84000F03\r")));
}

// A good file is loaded first, so the checks show that a failed load discards earlier values; on a
// new object they would pass even if the old values were kept.
TEST(HWVersioningTest, FailedLoadLeavesNothingLoaded) {
  HWVersioning hwv;
  ASSERT_EQ(0, LoadText(&hwv, HwvText::NorBase().Text()));
  // The second file lacks its HARDWAREID and gives 9. The object then holds neither the first file
  // nor the readable part of the second.
  EXPECT_EQ(9, LoadText(&hwv, HwvText::NorBase().Drop("HARDWAREID").Text()));
  EXPECT_FALSE(hwv.IsLoaded());
  // All ones means that no id is loaded. No file can supply this value as its hardware id, because
  // the parser refuses 0xFFFFFFFF with 19, so the two cases cannot be confused.
  EXPECT_EQ(0xFFFFFFFFu, hwv.GetHardwareID());
  EXPECT_EQ(nullptr, hwv.GetBootFlashInfo());
  uint32_t words = 0;
  // Without a loaded file the blob is empty, with no header or checksum around an empty table.
  EXPECT_TRUE(hwv.BuildMCTBlob(&words).empty());
  // A path that cannot be opened gives 2, a code apart from those for the contents of a file.
  EXPECT_EQ(2, hwv.LoadFile("/nonexistent/dir/file.hwv"));
}

TEST(HWVersioningTest, ParserCodesHaveTheirMessages) {
  EXPECT_STREQ("success", GetParserMessage(0));
  EXPECT_STREQ("line too long", GetParserMessage(HWV_LINE_TOO_LONG));
  EXPECT_STREQ("invalid hex number", GetParserMessage(HWV_INVALID_NUMBER));
  EXPECT_STREQ("Warning: the format version is old (possible mistake?)", GetParserMessage(45));
  EXPECT_STREQ("only one of POP_NUMBER and ODM_NUMBER can be defined", GetParserMessage(64));
  // Codes that no test here produces must have a text as well, so that a caller can print the
  // message of a code from 0 to 64 without a null check.
  for (int code = 0; code <= 64; ++code) EXPECT_NE(nullptr, GetParserMessage(code)) << code;
}

// Copies the entries out, because hwv is destroyed when the function returns. The load is checked
// with EXPECT since the ASSERT macros work just in functions that return void. A file that loads
// with warning 45 would count as a failure here.
std::vector<uint8_t> MctEntriesOf(const HwvText& t) {
  HWVersioning hwv;
  EXPECT_EQ(0, LoadText(&hwv, t.Text()));
  return std::vector<uint8_t>(hwv.GetMCTEntries(), hwv.GetMCTEntries() + hwv.GetMCTEntriesLength());
}

// An entry starts with its type and its whole length in bytes. Two data bytes follow, and then,
// for the larger entries, 32-bit values with the lowest byte first: the OS start 0x01010000 is
// stored as 00 00 01 01. Entries follow one another without gaps in the order of the lines.
TEST(HWVersioningTest, MctLinesBecomeEntryBytes) {
  HWVersioning hwv;
  ASSERT_EQ(0, LoadText(&hwv, HwvText::NorBase().Text()));
  const uint8_t* e = hwv.GetMCTEntries();
  // The comparisons below read the first two entries of 12 bytes directly through the pointer, so
  // a shorter table has to stop the test here.
  ASSERT_GE(hwv.GetMCTEntriesLength(), 24u);
  // MCT_OS_FIXED 0x01010000 0x017FFFFF follows the 12-byte flash chip entry.
  const std::vector<uint8_t> osFixed = {0x01, 0x0C, 0x00, 0x00, 0x00, 0x00, 0x01, 0x01, 0xFF, 0xFF, 0x7F, 0x01};
  EXPECT_EQ(osFixed, std::vector<uint8_t>(e + 12, e + 24));
  // Type 3, 12 bytes, then the chip's start and end. The flash id from the same line is not part
  // of the entry; it goes into the flash slot.
  const std::vector<uint8_t> chip = {0x03, 0x0C, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0xFF, 0xFF, 0xFF, 0x01};
  EXPECT_EQ(chip, std::vector<uint8_t>(e, e + 12));

  // MCT_DYR keeps the first 11 characters of a 13-character word and a zero.
  std::vector<uint8_t> dyr = MctEntriesOf(HwvText::NorBase().Add("MCT_DYR 3 0x81 ABCDEFGHIJKLM 0x10 0x20"));
  // The new line comes last in the file, so its entry forms the last 24 bytes: 2 for type and
  // length, 2 for the numbers 3 and 0x81, 12 for the text and 8 for two 32-bit values.
  std::vector<uint8_t> tail(dyr.end() - 24, dyr.end());
  std::vector<uint8_t> want = {57,  24,  3,   0x81, 'A',  'B', 'C', 'D', 'E',  'F', 'G', 'H',
                               'I', 'J', 'K', 0,    0x10, 0,   0,   0,   0x20, 0,   0,   0};
  EXPECT_EQ(want, tail);
  // A quoted text ends at its closing quote.
  std::vector<uint8_t> quoted = MctEntriesOf(HwvText::NorBase().Add("MCT_DYR 1 2 \"root\" 5 6"));
  // The text starts 4 bytes into the 24-byte entry, which is 20 from the end. Of its 12 bytes
  // "root" fills 4 and zeros the other 8; the quotes themselves are not stored.
  EXPECT_EQ(0, memcmp("root\0\0\0\0\0\0\0\0", &quoted[quoted.size() - 20], 12));

  // MCT_HWV_ENTRY 0x0111: class 0x11, value 0x01.
  const uint8_t hwvEntry[4] = {11, 4, 0x11, 0x01};
  // The base file has this line as its last table entry, so the entry is found by counting 4 bytes
  // back from the end. The 16-bit number is stored low byte first, which puts the class before the
  // value.
  EXPECT_EQ(0, memcmp(hwvEntry, e + hwv.GetMCTEntriesLength() - 4, 4));
}

// One text is changed step by step through three refusals to a load, so each step relies on the
// lines set before it.
TEST(HWVersioningTest, FormatBelow06ReadsNoFlashId) {
  // 0.5: the flash chip line has no flash id, and BOOT_FLASHID gives the slot.
  HwvText t = HwvText::NorBase();
  // A boot ROM id and program names are refused with 44 in formats this old. They have to go, or
  // that code would hide the ones checked here.
  t.Set("FORMAT_VERSION", "FORMAT_VERSION 0.5.0.0").Drop("BOOTROMID").Drop("NUM_PRG_NAMES").Drop("PRG_NAME");
  // The fifth value is the flash id that newer formats require. Here it is one token too many and
  // gives 29.
  t.Set("MCT_FLASH_CHIP", "MCT_FLASH_CHIP 0 0 0x00000000 0x00FFFFFF 0x7E200001");
  EXPECT_EQ(29, LoadCode(t));
  // Now the line is right, but nothing in the file tells which flash is fitted, and the load stops
  // with 43 until BOOT_FLASHID is added.
  t.Set("MCT_FLASH_CHIP", "MCT_FLASH_CHIP 0 0 0x01000000 0x01FFFFFF");
  EXPECT_EQ(43, LoadCode(t));
  t.Add("BOOT_FLASHID 0x7E200001");
  HWVersioning hwv;
  // 45 is expected for a format this old. The file counts as loaded in spite of it, so a caller
  // must not take a nonzero code for a failure without looking at it.
  EXPECT_EQ(45, LoadText(&hwv, t.Text()));
  ASSERT_NE(nullptr, hwv.GetBootFlashInfo());
  fixtures::Bytes slot;
  // A NOR slot with the flash id, start 0 and an open end of all ones: the chip region starts at
  // 0x01000000, not at 0, and does not limit the slot.
  slot.U32(0).U32(0x7E200001).U32(0).U32(0xFFFFFFFF);
  EXPECT_EQ(0, memcmp(slot.Data(), hwv.GetBootFlashInfo(), 16));

  // With the chip at 0 the slot ends where that flash region ends.
  HwvText low = t;
  // The chip moves down by 0x01000000, and the other regions move with it to stay inside: the OS
  // start 0x01010000 becomes 0x10000.
  low.Set("MCT_FLASH_CHIP", "MCT_FLASH_CHIP 0 0 0 0x00FFFFFF").Set("MCT_OS_FIXED", "MCT_OS_FIXED 0x10000 0x7FFFFF");
  low.Set("MCT_FS_FIXED", "MCT_FS_FIXED 0x10000 0x800000 0xFDFFFF 0x10000");
  low.Set("MCT_OS_NV", "MCT_OS_NV 0x2000 0xFF0000 0xFF3FFF 0x2000").Set("MCT_PASSWORD", "MCT_PASSWORD 0xFF4000");
  HWVersioning atZero;
  EXPECT_EQ(45, LoadText(&atZero, low.Text()));
  fixtures::Bytes fitted;
  fitted.U32(0).U32(0x7E200001).U32(0).U32(0x00FFFFFF);
  EXPECT_EQ(0, memcmp(fitted.Data(), atZero.GetBootFlashInfo(), 16));

  // low is a copy taken earlier, so this second BOOT_FLASHID affects t alone, which now gives 28.
  t.Add("BOOT_FLASHID 0x7E200001");
  EXPECT_EQ(28, LoadCode(t));
}

// The first word of a slot tells its kind: 0 for NOR, 1 for NAND, 2 for eMMC. It decides how the
// words after the id are read, as an address range for NOR and as block size and last block for
// the others.
TEST(HWVersioningTest, FlashSlotsOfEveryKind) {
  HWVersioning hwv;
  ASSERT_EQ(0, LoadText(&hwv, HwvText::NandBase().Text()));
  ASSERT_EQ(1u, hwv.GetFlashSlotCount());
  fixtures::Bytes nand;
  // NAND with id 0x40EC, blocks of 0x20000 bytes and 2047 as the last block, so the fourth word is
  // an index and not a count.
  nand.U32(1).U32(0x40EC).U32(0x20000).U32(2047);
  EXPECT_EQ(0, memcmp(nand.Data(), hwv.GetFlashConfig(), 16));

  // A mapping slot covers the target window.
  HWVersioning nor;
  // The file system ends at 0x01EFFFFF here to leave the mapped range from 0x01F00000 free, since
  // an overlap would be refused before the slot could be checked.
  ASSERT_EQ(0, LoadText(&nor, HwvText::NorBase()
                                  .Add("MCT_MAPPING 0x01F00000 0x01F0FFFF 0x10000000 0x7E200001")
                                  .Set("MCT_FS_FIXED", "MCT_FS_FIXED 0x10000 0x01800000 0x01EFFFFF 0x10000")
                                  .Text()));
  ASSERT_EQ(2u, nor.GetFlashSlotCount());
  fixtures::Bytes map;
  // The slot takes the target address as its start and the length of the source range: 0x10000000
  // + 0xFFFF gives the end 0x1000FFFF. It is slot 1, because the chip itself has slot 0.
  map.U32(0).U32(0x7E200001).U32(0x10000000).U32(0x1000FFFF);
  EXPECT_EQ(0, memcmp(map.Data(), nor.GetFlashConfig() + kFlashConfigSlotSize, 16));

  // eMMC: id 0, then the NAND configuration gives page and block size.
  HwvText emmc = HwvText::NandBase();
  emmc.Set("MCT_FLASH_CHIP_NAND", "MCT_FLASH_CHIP_NAND 0 0 0 0x3FFFFF 0");
  // This line completes the eMMC slot made by the chip line. In a file without such a slot it
  // gives 29.
  emmc.Add("MCT_NAND_CFG 0 0x200 0x80000");
  HWVersioning e;
  ASSERT_EQ(0, LoadText(&e, emmc.Text()));
  fixtures::Bytes slot;
  // Kind 2, id 0, the block size, the last block and then the page size, which is why 20 bytes are
  // compared where 16 do for the other kinds.
  slot.U32(2).U32(0).U32(0x80000).U32(0x3FFFFF).U32(0x200);
  EXPECT_EQ(0, memcmp(slot.Data(), e.GetFlashConfig(), 20));
}

// The frame adds 20 bytes to the entries: 8 in front, 8 for the checksum entry and 4 for the
// closing word. The size comes back in 32-bit words, so the entries must fill whole words.
TEST(HWVersioningTest, BuildMCTBlobFramesTheEntries) {
  HwvText t = HwvText::NandBase();
  HWVersioning hwv;
  ASSERT_EQ(0, LoadText(&hwv, t.Text()));
  uint32_t words = 0;
  std::vector<uint8_t> blob = hwv.BuildMCTBlob(&words);
  const uint32_t b = hwv.GetMCTEntriesLength();
  ASSERT_EQ(b + 20, blob.size());
  EXPECT_EQ((b + 8) / 4 + 3, words);
  EXPECT_EQ(blob.size(), words * 4u);

  fixtures::Bytes expect;
  // The second word holds the table version in two halves: 0x0001 and 0x001C give the 1.28 that
  // Print shows.
  expect.U32(0x92BE564A).U32(0x0001001C);
  expect.Raw(std::vector<uint8_t>(hwv.GetMCTEntries(), hwv.GetMCTEntries() + b));
  // Taken before the rest is appended, because the checksum covers the two leading words and the
  // entries but not its own entry or the closing word.
  const uint32_t crc = fixtures::ZlibCrc32(expect.Data(), expect.Size());
  // In memory the first word reads 09 08 00 00, the same form as the other entries: type 9, 8
  // bytes long, with the checksum as its data.
  expect.U32(0x00000809).U32(crc);
  expect.U32(0xFFFFFFFF);
  EXPECT_EQ(expect.Vec(), blob);

  MemoryConfigTable table;
  // The frame is also read back by the class that parses such tables, so writer and reader are
  // held to the same layout.
  EXPECT_EQ(0, table.Load(blob.data(), static_cast<uint32_t>(blob.size()), 0));
}

TEST(HWVersioningTest, BuildMCTBlobOfSingleEntryFile) {
  // A 0.2 file: MCT lines required, no flash slots yet.
  HwvText t;
  // The chip line has no flash id, and the file needs neither a PCB number nor a boot ROM id nor
  // program names in this format. It still loads, with the warning.
  t.lines = {"FILE_VERSION 1.0.0.0", "FORMAT_VERSION 0.2.0.0",
             "HARDWAREID 0x1234",    "POP_NUMBER POP-12345-001-1",
             "NUM_ENTRIES 1",        "ENTRY 1 1",
             "NUM_MCT_ENTRIES 1",    "MCT_FLASH_CHIP 0 0 0x01000000 0x017FFFFF"};
  HWVersioning hwv;
  ASSERT_EQ(45, LoadText(&hwv, t.Text()));
  uint32_t words = 0;
  std::vector<uint8_t> blob = hwv.BuildMCTBlob(&words);
  fixtures::Bytes expect;
  expect.U32(0x92BE564A).U32(0x0001001C).U8(3).U8(12).U16(0).U32(0x01000000).U32(0x017FFFFF);
  // The length 20 covers 8 bytes of header and the 12-byte entry. It is given as a number because
  // the checksum entry's first word is appended in the same chain and must not be counted.
  expect.U32(0x00000809).U32(fixtures::ZlibCrc32(expect.Data(), 20));
  expect.U32(0xFFFFFFFF);
  EXPECT_EQ(expect.Vec(), blob);
  // 12 bytes of entry and 20 of frame make 32 bytes, or 8 words.
  EXPECT_EQ(8u, words);
}

TEST(HWVersioningTest, PrintShowsTheFile) {
  HWVersioning hwv;
  HwvText t = HwvText::NorBase();
  // These two lines depend on each other: QCNV_VERSION without MCT_CAL_BACKUP gives 35, and the
  // reverse gives 36.
  t.Add("QCNV_VERSION 1.2.3.4").Add("MCT_CAL_BACKUP 0x01FF6000 0x01FF7FFF");
  t.Add("CVL_PRG_NAME DIG-99999-001");
  // Class 2 with value 0xC3 requires the OCAM_BITS line that follows; without it the load would
  // stop with 51.
  t.Set("ENTRY", "ENTRY 2 0xC3");
  // Bits print in file order in groups of four. A token other than 0 or 1 shows as x, as the final
  // q does.
  t.Add("OCAM_BITS 1 0 x 1 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 1 q");
  ASSERT_EQ(0, LoadText(&hwv, t.Text()));
  RecordingNotifier rec;
  hwv.Print(&rec, 1);
  EXPECT_EQ(
      "Hardware Version Information\n"
      "    Hardware ID:       0x84000F03\n"
      "    Boot ROM ID:       0x00000001\n"
      "    File Version:      258.3\n"
      "    Format Version:    0.12.0.0\n"
      "    QCNV Version:      1.2.3.4\n"
      "    POP Number:        POP-12345-001-1\n"
      "    PCB Number:        PCB-12345-001-1\n"
      "    PRG Name:          STK-12345-001 Chip 0\n"
      "    Corvel PRG Name:  DIG-99999-001\n"
      "    FlashID:           0x7E200001 (0x01000000-0x01FFFFFF)\n"
      "    OCAM bits:         10x1 0000 0000 0000 0000 0000 0000 001x \n"
      "\n    HWV:\n"
      "        CPU Version          0x02 - 0xC3\n"
      "        Board Revision       0x01 - 0x03\n",
      rec.printed);

  RecordingNotifier full;
  // Level 2 adds the memory table to the output, and the searches look for its heading and one
  // entry.
  hwv.Print(&full, 2);
  EXPECT_NE(std::string::npos, full.printed.find("Mem Config Table (ver 1.28):\n"));
  EXPECT_NE(std::string::npos, full.printed.find("Cal Backup:"));
}

TEST(HWVersioningTest, ConfigurationHeaderComesFromTheFile) {
  HWVersioning hwv;
  // The header line has to come before its entries and announce their number: an entry without it
  // gives 16, and one beyond the count gives 13.
  ASSERT_EQ(0, LoadText(&hwv, HwvText::NorBase()
                                  .Add("CONFIG_HEADER_INFO OMAP5 1")
                                  .Add("CONFIG_HEADER_ENTRY CHSETTINGS::CM_CLKSEL_CORE 0x110")
                                  .Text()));
  ASSERT_NE(nullptr, hwv.GetConfigurationHeader());
  RecordingNotifier rec;
  hwv.Print(&rec, 1);
  EXPECT_NE(std::string::npos, rec.printed.find("CM_CLKSEL_CORE"));
}

// Names are padded to 20 characters so that the values printed after them line up. A class without
// a name gets 20 spaces and not null, so the result can be printed directly.
TEST(HWVersioningTest, ClassTableNamesAndSpecialCpus) {
  EXPECT_STREQ("Board Revision      ", GetHWVClassName(1));
  EXPECT_STREQ("RAMImage Compat     ", GetHWVClassName(14));
  EXPECT_STREQ("RF Sense IC Rev     ", GetHWVClassName(86));
  EXPECT_STREQ("                    ", GetHWVClassName(6));
  EXPECT_STREQ("                    ", GetHWVClassName(0xFF));
  // Checks the table itself, so a new row with a name of another length fails here with its class
  // id.
  for (const HWVClassEntry& row : HWVClassTable) EXPECT_EQ(20u, strlen(row.name)) << row.classId;
  EXPECT_TRUE(IsSpecialCPUVersion(0xC7));
  // 0xC8 is a gap in the special values: 0xC7 and the tested ends 0xC9 and 0xCF are special, while
  // 0xC8 and 0xD0 are not. The loader refuses OCAM_BITS with 52 for the special value 0xC9.
  EXPECT_FALSE(IsSpecialCPUVersion(0xC8));
  EXPECT_TRUE(IsSpecialCPUVersion(0xC9));
  EXPECT_TRUE(IsSpecialCPUVersion(0xCF));
  EXPECT_FALSE(IsSpecialCPUVersion(0xD0));
}

}  // namespace
}  // namespace VTX_PXK
