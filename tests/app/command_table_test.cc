// Command table, command arguments, ranges and numbers.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "app/cmd_line_options.h"
#include "app/command_table.h"
#include "app/number_parsing.h"
#include "core/memory_region.h"
#include "core/notifier.h"
#include "support/recording_notifier.h"

namespace VTX_PXK {
namespace {

// ---------------------------------------------------------------------------
// ParseNumber

struct NumberCase {
  const char* text;
  uint32_t value;
};

// The prefix picks the base, as in strtoul with base 0: 0x or 0X means hex, any other leading 0
// means octal, and the rest is decimal. So 010 is 8, and 037777777777 is 3 * 2^30 + (2^30 - 1),
// which is 0xFFFFFFFF, the largest value that fits.
TEST(ParseNumberTest, ReadsBaseZeroNumbers) {
  const NumberCase cases[] = {
      {"0", 0},
      {"10", 10},
      {"0x10", 16},
      {"0X1f", 31},
      {"010", 8},
      {"0xFFFFFFFF", 0xFFFFFFFFu},
      {"4294967295", 0xFFFFFFFFu},
      {"037777777777", 0xFFFFFFFFu},
      {"+7", 7},
      {"0x0000000000000001", 1},  // leading zeros do not overflow
      {"", 0},                    // nothing converted, nothing left over
  };
  for (const NumberCase& c : cases) {
    RecordingNotifier notifier;
    EXPECT_EQ(ParseNumber(notifier, c.text), c.value) << c.text;
    EXPECT_EQ(notifier.printed, "") << c.text;
  }
}

// A refused number ends in a CmdLineExit rather than a return value. 08 fails because 8 is no
// octal digit, and 0x because no hex digit follows it. 0x100000000, 4294967296 and 040000000000
// are each 2^32, one more than 32 bits hold. A minus sign is refused even for -0, whose value
// would fit.
TEST(ParseNumberTest, RefusesLeftOversOverflowAndNegatives) {
  const char* const cases[] = {
      "0x1G",
      "12a",
      "08",
      "0x",
      "x10",
      " ",
      "1 ",
      "0x100000000",
      "4294967296",
      "040000000000",
      "99999999999999999999999",
      "-1",
      "-0x10",
      "-0",
      "1-2",
  };
  for (const char* text : cases) {
    RecordingNotifier notifier;
    try {
      ParseNumber(notifier, text);
      ADD_FAILURE() << "accepted " << text;
    } catch (const CmdLineExit& exit) {
      EXPECT_EQ(exit.exitCode, 4) << text;
    }
    // The message quotes the whole text, including the part that did convert, and says hex for
    // decimal and octal input too.
    EXPECT_EQ(notifier.printed, std::string("ERROR: '") + text + "' is not a valid hex number\n");
  }
}

// ---------------------------------------------------------------------------
// ParseRange

struct RangeCase {
  const char* text;
  uint32_t start;
  uint32_t end;
  // Equals end - start + 1, because the end is inclusive; equal start and end give a length of 1.
  uint32_t length;
};

// A dash is followed by the last address, a comma by a length. 0x1000,0x200 ends at 0x1000 + 0x200
// - 1 = 0x11FF, and 10-0x10 has length 16 - 10 + 1 = 7. 1-0xFFFFFFFF has the longest length that
// 32 bits can hold, and 0xFFFFFF00,0x100 ends exactly on the last address.
TEST(ParseRangeTest, ReadsEndAndLengthForms) {
  const RangeCase cases[] = {
      {"0x10-0x1F", 0x10, 0x1F, 0x10},
      {"10-0x10", 10, 16, 7},  // base-0 numbers: decimal start
      {"0x10-0x10", 0x10, 0x10, 1},
      {"0x1000,0x200", 0x1000, 0x11FF, 0x200},
      {"0,1", 0, 0, 1},
      {"1-0xFFFFFFFF", 1, 0xFFFFFFFFu, 0xFFFFFFFFu},
      {"0xFFFFFFFF,1", 0xFFFFFFFFu, 0xFFFFFFFFu, 1},
      {"0xFFFFFF00,0x100", 0xFFFFFF00u, 0xFFFFFFFFu, 0x100},
      {"010,010", 8, 15, 8},
      {"0-", 0, 0, 1},  // an empty end reads as 0
  };
  for (const RangeCase& c : cases) {
    RecordingNotifier notifier;
    MemoryRegion region;
    ParseRange(notifier, c.text, region);
    EXPECT_TRUE(region.IsValid()) << c.text;
    EXPECT_EQ(region.GetStart(), c.start) << c.text;
    EXPECT_EQ(region.GetEnd(), c.end) << c.text;
    EXPECT_EQ(region.GetLength(), c.length) << c.text;
    EXPECT_EQ(notifier.printed, "") << c.text;
  }
}

struct BadRangeCase {
  const char* text;
  const char* message;
};

// A number stops at the first character it cannot use, so in 0x1G-0x20 the G stands where the dash
// or comma belongs, and in 0x10-b the b is left over for want of a 0x prefix. An empty length
// reads as 0 and is refused, unlike an empty end. 0xFFFFFFFF,2 would end at 2^32, and 0-0xFFFFFFFF
// would need a length of 2^32.
TEST(ParseRangeTest, RefusesBadRangesWithTheirMessages) {
  const BadRangeCase cases[] = {
      {"0x10-0x0F", "ERROR: start address > end address\n"},
      {"0x10,0", "ERROR: 0 length -- nothing to do\n"},
      {"0x10,", "ERROR: 0 length -- nothing to do\n"},
      {"0x10", "ERROR: missing punctuation after start address\n"},
      {"", "ERROR: missing punctuation after start address\n"},
      {"0x10:0x20", "ERROR: expected '-' or ',' after start address\n"},
      {"0x1G-0x20", "ERROR: expected '-' or ',' after start address\n"},
      {"0x10-0x2G", "ERROR: unexpected data after address/length 'G'\n"},
      {"0x10,5,6", "ERROR: unexpected data after address/length ',6'\n"},
      {"0x10-b", "ERROR: unexpected data after address/length 'b'\n"},
      {"0x100000000-0x100000001", "ERROR: '0x100000000-0x100000001' is not a valid hex number\n"},
      {"0x10-0x100000000", "ERROR: '0x10-0x100000000' is not a valid hex number\n"},
      {"0x10,-1", "ERROR: '0x10,-1' is not a valid hex number\n"},
      {"-5-10", "ERROR: '-5-10' is not a valid hex number\n"},
      {"0xFFFFFFFF,2", "ERROR: range '0xFFFFFFFF,2' runs past address 0xFFFFFFFF\n"},
      {"0-0xFFFFFFFF", "ERROR: range '0-0xFFFFFFFF' is too long\n"},
      {"0x10,0xFFFFFFFF", "ERROR: range '0x10,0xFFFFFFFF' runs past address 0xFFFFFFFF\n"},
  };
  for (const BadRangeCase& c : cases) {
    RecordingNotifier notifier;
    MemoryRegion region;
    try {
      ParseRange(notifier, c.text, region);
      ADD_FAILURE() << "accepted " << c.text;
    } catch (const CmdLineExit& exit) {
      EXPECT_EQ(exit.exitCode, 4) << c.text;
    }
    EXPECT_EQ(notifier.printed, c.message) << c.text;
  }
}

// ---------------------------------------------------------------------------
// ParseCommand

/// Runs ParseCommand over `words` as main would after the global options.
struct ParsedCommand {
  // The vector is taken by value, so the null added below goes into this copy and the case table
  // keeps its words unchanged.
  explicit ParsedCommand(std::vector<const char*> w) : words(std::move(w)) {
    words.push_back(nullptr);  // like argv
    // The null must be in place before data() is taken, since push_back may move the array. The
    // count leaves the null out: for INFO the vector holds two entries and the count is 1.
    options.reset(new CmdLineOptions(static_cast<int32_t>(words.size() - 1), words.data()));
    options->AppendEcho("PXK");
    result = options->ParseCommand(notifier);
  }
  // Declared before options so that it is destroyed after it: options was given a pointer into
  // this array.
  std::vector<const char*> words;
  std::unique_ptr<CmdLineOptions> options;
  RecordingNotifier notifier;
  ResultCode result = -1;
};

struct CommandCase {
  std::vector<const char*> words;
  // 0 when the line is accepted. The rows use 145 for a missing file name, 147 for an unknown
  // command, 148 for an option or value that does not fit, 149 to 151 for a CORVEL sub-command or
  // option that is missing or unknown, 152 for a missing range, 153 for a missing or unknown mode
  // and 154 for -f together with -i.
  ResultCode result;
  // Index into CommandTable, or -1 when no keyword matched. It is set even when the arguments are
  // refused. After CORVEL it moves on to the sub-command's row once that is recognised; CORVEL FOO
  // stays on kCmdCorvel.
  int32_t row;
  // Words keep the case they were typed in. File names are left out, or replaced by the word file
  // after WRITE, and a refused word is not echoed. Some accepted words are missing too, such as -X
  // after CSAVEFS and the range after CORVEL ERASE.
  const char* echo;
  const char* underCursor;  // the word left under the cursor ("" when none)
  // Looks at the parsed options; an empty function, written nullptr in the rows, skips that check.
  std::function<bool(const CmdLineOptions&)> check;
};

// Holds when parsing has changed none of the options listed here. Two of them do not start at
// false, zero or null: altRegionFlag starts true and is cleared by -nc, and usbmsMode starts at 3.
// A field added to CmdLineOptions is not covered until it is added to this list.
bool Defaults(const CmdLineOptions& o) {
  return !o.preserveUmps && !o.useAltOsRegion && o.altRegionFlag && !o.hasFileList && !o.forceBlockedOs &&
         !o.wipeFsOnly && !o.wipeInstallerOnly && !o.nukeAll && !o.startAddressOnly && o.fileOffset == 0 &&
         !o.appendOutput && !o.compressedSave && !o.corvelThroughOs && !o.corvelLoadFile && !o.corvelForce &&
         !o.hisMode && o.usbmsMode == 3 && !o.hashBootromFile && !o.hashHwvFile && !o.readsFile && !o.verify &&
         !o.usesImage && !o.encrypted && !o.bigFile && o.verifyValue == 0 && o.fileName == nullptr &&
         o.secondFileName == nullptr && o.files == nullptr && o.fileCount == 0 && o.memtestText == nullptr &&
         !o.range.IsValid();
}

// The null test comes first because building a std::string from a null pointer is undefined. The
// comparison keeps case.
bool Named(const char* actual, const char* expected) { return actual != nullptr && std::string(actual) == expected; }

// IsValid is part of the test, so a region that holds a start address alone, as after WRITE
// 0x1000, does not match.
bool Range(const CmdLineOptions& o, uint32_t start, uint32_t end) {
  return o.range.IsValid() && o.range.GetStart() == start && o.range.GetEnd() == end;
}

// Options match without regard to case, as keywords do, and a slash works like a dash, as in /F,
// /i and /c. A malformed number or range throws instead of giving a result code, so it has no row
// here.
TEST(ParseCommandTest, EveryCommandAndItsOptions) {
  const CommandCase cases[] = {
      // Keywords, case-insensitive and whole-word.
      {{"info"}, 0, kCmdInfo, "PXK info", "", Defaults},
      {{"Load", "a.bin"}, 0, kCmdLoad, "PXK Load", "", nullptr},
      {{"LOADX"}, 147, -1, "PXK", "LOADX", Defaults},
      {{"INF"}, 147, -1, "PXK", "INF", Defaults},
      {{"RESETLOG"}, 147, -1, "PXK", "RESETLOG", Defaults},  // sub-commands only after CORVEL
      {{"FRESH"}, 0, kCmdFresh, "PXK FRESH", "", Defaults},
      {{"SETNFC_LOCK_FLAG"}, 0, kCmdSetNfcLockFlag, "PXK SETNFC_LOCK_FLAG", "", Defaults},
      {{"GETHISMODE"}, 0, kCmdGetHisMode, "PXK GETHISMODE", "", Defaults},
      {{"FLASHINFO"}, 0, kCmdFlashInfo, "PXK FLASHINFO", "", Defaults},
      {{"DDRINFO"}, 0, kCmdDdrInfo, "PXK DDRINFO", "", Defaults},
      {{"RESETDYROSREGION"}, 0, kCmdResetDyrosRegion, "PXK RESETDYROSREGION", "", Defaults},
      {{"INFO", "extra"}, 0, kCmdInfo, "PXK INFO", "extra", Defaults},

      // LOAD
      {{"LOAD", "a.bin", "b.bin"},
       0,
       kCmdLoad,
       "PXK LOAD",
       "",
       [](const CmdLineOptions& o) {
         return o.hasFileList && o.readsFile && o.fileCount == 2 && Named(o.files[0], "a.bin") &&
                Named(o.files[1], "b.bin") && !o.verify;
       }},
      {{"LOAD", "-p", "-Q", "-nc", "/F", "a.bin", "-V"},
       0,
       kCmdLoad,
       "PXK LOAD -p -Q -nc /F -V",
       "",
       [](const CmdLineOptions& o) {
         // -V is recognised as the last word and does not count as a file, which leaves fileCount
         // at 1. Options are read one by one up to the first file name and not after it, so in
         // a.bin -p b.bin the -p counts as a file and fileCount is 3. A -v ahead of the files is
         // refused with 148.
         return o.preserveUmps && o.useAltOsRegion && !o.altRegionFlag && o.forceBlockedOs && o.verify &&
                o.fileCount == 1 && Named(o.files[0], "a.bin");
       }},
      {{"LOAD", "-i", "a.bin"},
       0,
       kCmdLoad,
       "PXK LOAD -i",
       "",
       [](const CmdLineOptions& o) { return o.fileCount == 1 && !o.preserveUmps; }},
      {{"LOAD", "a.bin", "-verify"},
       0,
       kCmdLoad,
       "PXK LOAD -verify",
       "",
       [](const CmdLineOptions& o) { return o.verify && o.fileCount == 1; }},
      {{"LOAD", "a.bin", "-x"}, 148, kCmdLoad, "PXK LOAD", "-x", nullptr},
      {{"LOAD", "a.bin", "-p", "b.bin", "-x"}, 148, kCmdLoad, "PXK LOAD", "-x", nullptr},
      {{"LOAD", "a.bin", "-p", "b.bin"},
       0,
       kCmdLoad,
       "PXK LOAD",
       "",
       [](const CmdLineOptions& o) { return o.fileCount == 3 && Named(o.files[1], "-p") && !o.preserveUmps; }},
      {{"LOAD", "-v"}, 148, kCmdLoad, "PXK LOAD", "-v", nullptr},
      {{"LOAD", "-v", "a.bin"}, 148, kCmdLoad, "PXK LOAD", "-v", nullptr},
      {{"LOAD", "-pp", "a.bin"}, 148, kCmdLoad, "PXK LOAD", "-pp", nullptr},
      {{"LOAD", "-p"}, 145, kCmdLoad, "PXK LOAD -p", "", nullptr},
      {{"LOAD"}, 145, kCmdLoad, "PXK LOAD", "", nullptr},

      // SAVEFS and CSAVEFS
      {{"SAVEFS", "fs.dmp"},
       0,
       kCmdSaveFs,
       "PXK SAVEFS",
       "",
       [](const CmdLineOptions& o) { return Named(o.fileName, "fs.dmp") && !o.compressedSave && !o.encrypted; }},
      {{"CSAVEFS", "-X", "fs.dmp"},
       0,
       kCmdCSaveFs,
       "PXK CSAVEFS",
       "",
       [](const CmdLineOptions& o) { return Named(o.fileName, "fs.dmp") && o.compressedSave && o.encrypted; }},
      {{"SAVEFS", "-y", "fs.dmp"}, 148, kCmdSaveFs, "PXK SAVEFS", "-y", nullptr},
      {{"SAVEFS", "-x"}, 145, kCmdSaveFs, "PXK SAVEFS", "", nullptr},

      // WIPE and NUKE
      {{"WIPE"}, 0, kCmdWipe, "PXK WIPE", "", Defaults},
      {{"WIPE", "-F"},
       0,
       kCmdWipe,
       "PXK WIPE -F",
       "",
       [](const CmdLineOptions& o) { return o.wipeFsOnly && !o.wipeInstallerOnly; }},
      {{"WIPE", "/i"},
       0,
       kCmdWipe,
       "PXK WIPE /i",
       "",
       [](const CmdLineOptions& o) { return !o.wipeFsOnly && o.wipeInstallerOnly; }},
      {{"WIPE", "-f", "-i"}, 154, kCmdWipe, "PXK WIPE -f -i", "", nullptr},
      {{"WIPE", "-a"}, 148, kCmdWipe, "PXK WIPE", "-a", nullptr},
      {{"NUKE", "-A"}, 0, kCmdNuke, "PXK NUKE -A", "", [](const CmdLineOptions& o) { return o.nukeAll; }},
      {{"NUKE", "-f"}, 148, kCmdNuke, "PXK NUKE", "-f", nullptr},

      // ERASE and READVERIFY
      {{"ERASE", "0x1000-0x1FFF"},
       0,
       kCmdErase,
       "PXK ERASE 0x1000-0x1FFF",
       "",
       [](const CmdLineOptions& o) { return Range(o, 0x1000, 0x1FFF); }},
      {{"ERASE"}, 152, kCmdErase, "PXK ERASE", "", nullptr},
      {{"READVERIFY", "2137,1", "0x00"},
       0,
       kCmdReadVerify,
       "PXK READVERIFY 2137,1 0x00",
       "",
       [](const CmdLineOptions& o) { return Range(o, 2137, 2137) && o.verifyValue == 0; }},
      {{"READVERIFY", "0-0xFFF", "0xFF"},
       0,
       kCmdReadVerify,
       "PXK READVERIFY 0-0xFFF 0xFF",
       "",
       [](const CmdLineOptions& o) { return o.verifyValue == 0xFF; }},
      {{"READVERIFY", "0-0xFFF", "0x100"}, 148, kCmdReadVerify, "PXK READVERIFY 0-0xFFF", "0x100", nullptr},
      {{"READVERIFY", "0-0xFFF"}, 148, kCmdReadVerify, "PXK READVERIFY 0-0xFFF", "", nullptr},
      {{"READVERIFY"}, 152, kCmdReadVerify, "PXK READVERIFY", "", nullptr},

      // WRITE
      {{"WRITE", "0x1000", "data.bin"},
       0,
       kCmdWrite,
       "PXK WRITE 0x1000 file",
       "",
       [](const CmdLineOptions& o) {
         // A lone start address leaves the region invalid, as it has no length yet, but GetStart
         // already returns it. startAddressOnly tells this form from a full range.
         return o.startAddressOnly && !o.range.IsValid() && o.range.GetStart() == 0x1000 &&
                Named(o.fileName, "data.bin") && o.usesImage && o.readsFile && o.fileOffset == 0 && !o.verify;
       }},
      {{"WRITE", "0x1000,0x200", "-b", "data.bin", "0x40", "-v"},
       0,
       kCmdWrite,
       "PXK WRITE 0x1000,0x200 file",
       "",
       [](const CmdLineOptions& o) {
         // The length form ends at 0x1000 + 0x200 - 1 = 0x11FF. The optional number after the file
         // name is the file offset, and -v may follow it; the next row has -V directly after the
         // name and the offset stays 0.
         return Range(o, 0x1000, 0x11FF) && !o.startAddressOnly && o.bigFile && o.fileOffset == 0x40 && o.verify &&
                Named(o.fileName, "data.bin");
       }},
      {{"WRITE", "0x1000", "data.bin", "-V"},
       0,
       kCmdWrite,
       "PXK WRITE 0x1000 file",
       "",
       [](const CmdLineOptions& o) { return o.verify && o.fileOffset == 0; }},
      {{"WRITE", "0x1000", "data.bin", "8", "extra"},
       0,
       kCmdWrite,
       "PXK WRITE 0x1000 file",
       "extra",
       [](const CmdLineOptions& o) { return o.fileOffset == 8; }},
      {{"WRITE", "0x1000", "data.bin", "-x"}, 148, kCmdWrite, "PXK WRITE 0x1000 file", "-x", nullptr},
      {{"WRITE", "0x1000", "-a", "data.bin"}, 148, kCmdWrite, "PXK WRITE 0x1000", "-a", nullptr},
      {{"WRITE", "0x1000"}, 145, kCmdWrite, "PXK WRITE 0x1000", "", nullptr},
      {{"WRITE"}, 152, kCmdWrite, "PXK WRITE", "", nullptr},

      // READ and CREAD
      {{"READ", "0x0-0xFFF", "-A", "-b", "out.bin"},
       0,
       kCmdRead,
       "PXK READ 0x0-0xFFF",
       "",
       [](const CmdLineOptions& o) {
         // READ sets usesImage as WRITE does but leaves readsFile clear, since the named file is
         // the destination. encrypted comes from the CREAD keyword; READ refuses a -c option.
         return Range(o, 0, 0xFFF) && o.appendOutput && o.bigFile && o.usesImage && !o.readsFile && !o.encrypted &&
                Named(o.fileName, "out.bin");
       }},
      {{"CREAD", "0,16", "out.bin"},
       0,
       kCmdCRead,
       "PXK CREAD 0,16",
       "",
       [](const CmdLineOptions& o) { return Range(o, 0, 15) && o.encrypted && Named(o.fileName, "out.bin"); }},
      {{"READ", "0x1000", "out.bin"}, 148, kCmdRead, "PXK READ", "0x1000", nullptr},
      {{"READ", "0-1", "-c", "out.bin"}, 148, kCmdRead, "PXK READ 0-1", "-c", nullptr},
      {{"READ", "0-1"}, 145, kCmdRead, "PXK READ 0-1", "", nullptr},
      {{"READ"}, 152, kCmdRead, "PXK READ", "", nullptr},

      // HIS, HOS, SETHISMODE
      {{"HIS"}, 0, kCmdSetHisMode, "PXK HIS", "", [](const CmdLineOptions& o) { return o.hisMode; }},
      {{"hos"}, 0, kCmdSetHisMode, "PXK hos", "", [](const CmdLineOptions& o) { return !o.hisMode; }},
      {{"SETHISMODE", "his"},
       0,
       kCmdSetHisMode,
       "PXK SETHISMODE his",
       "",
       [](const CmdLineOptions& o) { return o.hisMode; }},
      {{"SETHISMODE", "HOS"},
       0,
       kCmdSetHisMode,
       "PXK SETHISMODE HOS",
       "",
       [](const CmdLineOptions& o) { return !o.hisMode; }},
      {{"SETHISMODE", "on"}, 153, kCmdSetHisMode, "PXK SETHISMODE", "on", nullptr},
      {{"SETHISMODE"}, 153, kCmdSetHisMode, "PXK SETHISMODE", "", nullptr},

      // HASHBOOTROM
      {{"HASHBOOTROM"}, 0, kCmdHashBootrom, "PXK HASHBOOTROM", "", Defaults},
      {{"HASHBOOTROM", "br.bin"},
       0,
       kCmdHashBootrom,
       "PXK HASHBOOTROM",
       "",
       [](const CmdLineOptions& o) {
         return o.hashBootromFile && o.readsFile && !o.hashHwvFile && Named(o.fileName, "br.bin");
       }},
      {{"HASHBOOTROM", "br.bin", "hw.hwv"},
       0,
       kCmdHashBootrom,
       "PXK HASHBOOTROM",
       "",
       [](const CmdLineOptions& o) { return o.hashHwvFile && Named(o.secondFileName, "hw.hwv"); }},

      // USBMS and GETLOG
      {{"USBMS"}, 0, kCmdUsbms, "PXK USBMS", "", [](const CmdLineOptions& o) { return o.usbmsMode == 3; }},
      {{"USBMS", "-i"}, 0, kCmdUsbms, "PXK USBMS -i", "", [](const CmdLineOptions& o) { return o.usbmsMode == 0; }},
      {{"USBMS", "-S"}, 0, kCmdUsbms, "PXK USBMS -S", "", [](const CmdLineOptions& o) { return o.usbmsMode == 1; }},
      {{"USBMS", "/c"}, 0, kCmdUsbms, "PXK USBMS /c", "", [](const CmdLineOptions& o) { return o.usbmsMode == 2; }},
      {{"USBMS", "-x"}, 148, kCmdUsbms, "PXK USBMS", "-x", nullptr},
      {{"GETLOG"}, 0, kCmdGetLog, "PXK GETLOG", "", Defaults},
      {{"GETLOG", "bug.log"},
       0,
       kCmdGetLog,
       "PXK GETLOG",
       "",
       [](const CmdLineOptions& o) { return Named(o.fileName, "bug.log"); }},

      // CORVEL and its sub-commands
      {{"CORVEL"}, 149, kCmdCorvel, "PXK CORVEL", "", nullptr},
      {{"CORVEL", "-x"}, 151, kCmdCorvel, "PXK CORVEL", "-x", nullptr},
      {{"CORVEL", "FOO"}, 150, kCmdCorvel, "PXK CORVEL", "FOO", nullptr},
      {{"CORVEL", "-o"}, 149, kCmdCorvel, "PXK CORVEL -o", "", nullptr},
      {{"CORVEL", "-o", "INFO"},
       0,
       kCmdCorvelInfo,
       "PXK CORVEL -o INFO",
       "",
       [](const CmdLineOptions& o) { return o.corvelThroughOs; }},
      {{"corvel", "resetlog"}, 0, kCmdCorvelResetLog, "PXK corvel resetlog", "", Defaults},
      {{"CORVEL", "LOCKSTATUS"}, 0, kCmdCorvelLockStatus, "PXK CORVEL LOCKSTATUS", "", Defaults},
      {{"CORVEL", "WIPE"}, 0, kCmdCorvelWipe, "PXK CORVEL WIPE", "", Defaults},
      {{"CORVEL", "LOAD", "-f", "c.bin"},
       0,
       kCmdCorvelLoad,
       "PXK CORVEL LOAD -f",
       "",
       [](const CmdLineOptions& o) {
         // The same letter differs by command: -f sets corvelForce here, while /F after LOAD sets
         // forceBlockedOs. readsFile stays clear, although LOAD sets it.
         return o.corvelForce && o.corvelLoadFile && Named(o.fileName, "c.bin") && !o.readsFile;
       }},
      {{"CORVEL", "LOAD", "-q", "c.bin"}, 148, kCmdCorvelLoad, "PXK CORVEL LOAD", "-q", nullptr},
      {{"CORVEL", "LOAD"}, 145, kCmdCorvelLoad, "PXK CORVEL LOAD", "", nullptr},
      {{"CORVEL", "ERASE", "0-0x3FFFFF"},
       0,
       kCmdCorvelErase,
       "PXK CORVEL ERASE",
       "",
       [](const CmdLineOptions& o) { return Range(o, 0, 0x3FFFFF); }},
      {{"CORVEL", "ERASE"}, 152, kCmdCorvelErase, "PXK CORVEL ERASE", "", nullptr},
      {{"CORVEL", "WRITE", "0", "d.bin"},
       0,
       kCmdCorvelWrite,
       "PXK CORVEL WRITE",
       "",
       [](const CmdLineOptions& o) {
         // 0 is a proper start address, so its value cannot show whether one was given;
         // startAddressOnly carries that.
         return o.startAddressOnly && o.usesImage && o.readsFile && Named(o.fileName, "d.bin");
       }},
      {{"CORVEL", "WRITE", "0,0x91", "d.bin"},
       0,
       kCmdCorvelWrite,
       "PXK CORVEL WRITE",
       "",
       [](const CmdLineOptions& o) { return Range(o, 0, 0x90) && !o.startAddressOnly; }},
      {{"CORVEL", "WRITE", "0"}, 145, kCmdCorvelWrite, "PXK CORVEL WRITE", "", nullptr},
      {{"CORVEL", "WRITE"}, 152, kCmdCorvelWrite, "PXK CORVEL WRITE", "", nullptr},
      {{"CORVEL", "READ", "0-0x3fffff", "dump.bin"},
       0,
       kCmdCorvelRead,
       "PXK CORVEL READ",
       "",
       [](const CmdLineOptions& o) {
         return Range(o, 0, 0x3FFFFF) && o.usesImage && !o.readsFile && Named(o.fileName, "dump.bin");
       }},
      {{"CORVEL", "READ", "0-1"}, 145, kCmdCorvelRead, "PXK CORVEL READ", "", nullptr},
      {{"CORVEL", "READ"}, 152, kCmdCorvelRead, "PXK CORVEL READ", "", nullptr},
      {{"CORVEL", "DOBBET", "t.scr"},
       0,
       kCmdCorvelDobbet,
       "PXK CORVEL DOBBET",
       "",
       [](const CmdLineOptions& o) { return Named(o.fileName, "t.scr"); }},
      {{"CORVEL", "DOBBET"}, 145, kCmdCorvelDobbet, "PXK CORVEL DOBBET", "", nullptr},
      {{"CORVEL", "MEMTEST"}, 0, kCmdCorvelMemTest, "PXK CORVEL MEMTEST", "", Defaults},
      {{"CORVEL", "MEMTEST", "1"},
       0,
       kCmdCorvelMemTest,
       "PXK CORVEL MEMTEST",
       "",
       [](const CmdLineOptions& o) { return Named(o.memtestText, "1"); }},
  };
  for (const CommandCase& c : cases) {
    std::string line;
    for (const char* w : c.words) line += std::string(w) + " ";
    // Names the command line in the report of a failure below, since the rows share the same
    // assertions. c.words has no closing null, so the loop above can turn each entry into a
    // string.
    SCOPED_TRACE(line);
    ParsedCommand parsed(c.words);
    EXPECT_EQ(parsed.result, c.result);
    EXPECT_EQ(parsed.options->commandRow, c.row);
    EXPECT_EQ(parsed.options->echo, c.echo);
    EXPECT_STREQ(parsed.options->CurrentWord(), c.underCursor);
    if (c.check) {
      EXPECT_TRUE(c.check(*parsed.options));
    }
  }
}

// The table does not look at printed text, so the messages are pinned here. -i -f reverses the
// order used in the table and is still a conflict. HIS and -I print a notice although the command
// is accepted.
TEST(ParseCommandTest, PrintsTheDeprecationAndConflictTexts) {
  ParsedCommand his({"HIS"});
  EXPECT_EQ(his.notifier.printed,
            "\nHIS and HOS commands are deprecated and will soon be removed from PXK."
            "\nPlease use GETHISMODE and SETHISMODE instead.");
  ParsedCommand wipe({"WIPE", "-i", "-f"});
  EXPECT_EQ(wipe.notifier.printed, "ERROR: Cannot specify both -f and -i\n");
  ParsedCommand load({"LOAD", "-I", "a.bin"});
  EXPECT_EQ(load.notifier.printed, "**** -I is deprecated.  It is always on! ****\n\n");
  ParsedCommand info({"INFO"});
  EXPECT_EQ(info.notifier.printed, "");
}

// The bad part may be the range, the start address, the file offset or the verify value.
// READVERIFY 0-1 x throws because x is no number, whereas 0x100 in the table above reads well and
// is refused with 148 for being larger than 0xFF.
TEST(ParseCommandTest, BadRangesAndNumbersEndTheRun) {
  const std::vector<std::vector<const char*>> cases = {
      {"ERASE", "0x10-0x0F"},    {"ERASE", "0x10"},          {"WRITE", "0x1G", "f.bin"},
      {"WRITE", "0", "f", "0x"}, {"READVERIFY", "0-1", "x"}, {"CORVEL", "READ", "0x10", "f"},
  };
  for (const auto& words : cases) {
    SCOPED_TRACE(words[0]);
    EXPECT_THROW(ParsedCommand parsed(words), CmdLineExit);
  }
}

// PXK and a space take 4 characters, so 123 of the 200 letters fit. The rest is dropped without an
// error, and a word appended at the limit adds nothing, not even a space.
TEST(ParseCommandTest, EchoIsCutAt127Characters) {
  std::string longWord(200, 'a');
  std::vector<const char*> words = {"SETHISMODE", "his"};
  CmdLineOptions options(0, nullptr);
  options.AppendEcho("PXK");
  options.AppendEcho(longWord.c_str());
  EXPECT_EQ(options.echo.size(), CmdLineOptions::kMaxEchoLength);
  EXPECT_EQ(options.echo, ("PXK " + longWord).substr(0, 127));
  options.AppendEcho("more");
  EXPECT_EQ(options.echo.size(), CmdLineOptions::kMaxEchoLength);
}

// The number in a row counts from 1 and the index from 0, so a row inserted without renumbering
// fails here. Sub-commands fill the end of the table from kCmdCorvelHelp on, with no command among
// them.
TEST(CommandTableTest, RowsAreNumberedAndSplitIntoCommandsAndSubCommands) {
  for (int row = 0; row < kCommandTableRows; ++row) {
    EXPECT_EQ(CommandTable[row].number, row + 1);
    EXPECT_EQ(CommandTable[row].isSubCommand != 0, row >= kCmdCorvelHelp) << row;
  }
  EXPECT_STREQ(CommandTable[kCmdSetNfcLockFlag].keyword, "SETNFC_LOCK_FLAG");
  EXPECT_STREQ(CommandTable[kCmdCorvel].keyword, "CORVEL");
  // WIPE is the keyword of kCmdWipe as well. A keyword can thus stand among the commands and again
  // among the sub-commands, and the split decides which row is meant.
  EXPECT_STREQ(CommandTable[kCmdCorvelWipe].keyword, "WIPE");
}

}  // namespace
}  // namespace VTX_PXK
