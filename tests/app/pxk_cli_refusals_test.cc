// Black-box runs of the built pxk over its command line: the exact texts and
// exit codes of the global options, of every command's argument rules and of
// the range and number forms; the help pages at their fragile spots; and the
// command line as the device's action log records it (password left out,
// files as placeholders).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "program_run.h"
#include "sim_action_log.h"
#include "support/temp_dir.h"

namespace VTX_PXK {
namespace {

using test_support::ProgramOutput;
using test_support::TempDir;

/// pxk without a banner and without simulated devices, in `dir`.
ProgramOutput Pxk(const TempDir& dir, std::vector<std::string> args) {
  args.insert(args.begin(), "-nologo");
  return test_support::RunProgramIn(dir, PXK_EXE, args, {});
}

std::string Line(const std::vector<std::string>& args) {
  std::string line = "pxk -nologo";
  for (const std::string& a : args) line += " '" + a + "'";
  return line;
}

struct ExactCase {
  std::vector<std::string> args;
  std::string out;
  int exitCode;
};

void ExpectExact(const std::vector<ExactCase>& cases) {
  for (const ExactCase& c : cases) {
    SCOPED_TRACE(Line(c.args));
    TempDir dir;
    const ProgramOutput run = Pxk(dir, c.args);
    EXPECT_EQ(run.out, c.out);
    EXPECT_EQ(run.exitCode, c.exitCode);
  }
}

// What a device command ends with when no device-manager service exists: the
// command line was accepted.
const char kAccepted[] = "ERROR:Could not connect to Skerrow Device Manager\n\n";
constexpr int kAcceptedCode = 36;

TEST(PxkCliRefusalsTest, GlobalOptionRefusalsAndTheirCodes) {
  ExpectExact({
      // Verbosity: -1 to 6 (0 still shows printed lines); a log file that cannot be created.
      {{"-v-2", "INFO"}, "ERROR: Bad Parameters!\n", 4},
      {{"-v0", "INFO"}, kAccepted, kAcceptedCode},
      {{"-v3,no-such-dir/run.log", "INFO"}, "ERROR: Unable to create log file\n", 4},
      // -vd silences everything, its own refusal included.
      {{"-vd", "-v2", "INFO"}, "", 4},
      // -verbose is -v with the text "erbose": level 0 still shows printed lines.
      {{"-verbose", "LOADX"}, "ERROR: Unknown command 'LOADX'.\n", 4},
      // Device selection conflicts: each order has its own text and code.
      {{"-g1", "-u1", "INFO"}, "ERROR: Cannot use -u and -g together\nERROR: Option Conflict\n", 4},
      {{"-ig", "-u1", "INFO"}, "ERROR: Cannot use -u and -ig together\nERROR: Option Conflict\n", 4},
      {{"-ig", "-g1", "INFO"}, "ERROR: Cannot specify both -g and -ig\nERROR: Option Conflict\n", 4},
      {{"-g1", "-ig", "INFO"}, "Cannot specify both -ig and -g\n", 4},
      {{"-u1", "/IG", "INFO"}, "Cannot specify both -ig and -u\n", 4},
      // Options given twice.
      {{"-u1", "-U2", "INFO"}, "ERROR: Duplicate Option\n", 4},
      {{"-g1", "/G2", "INFO"}, "ERROR: Duplicate Option\n", 4},
      {{"-C1", "-c2", "INFO"}, "ERROR: Duplicate Option\n", 4},
      {{"-mt0", "-mt1", "INFO"}, "ERROR: Duplicate Option\n", 4},
      {{"-sla.csv", "-slb.csv", "INFO"}, "ERROR: Duplicate Option\n", 4},
      {{"-wa", "-wb", "INFO"}, "ERROR: Duplicate Option\n", 4},
      // An empty password is refused before a second -w is noticed.
      {{"-wa", "-w", "INFO"}, "ERROR: Password cannot be empty\n", 4},
      // Time-outs and the RAM-test mode.
      {{"-c", "INFO"}, "ERROR: no timeout specified after '-c'.\nERROR: Bad Parameters!\n", 4},
      {{"/T", "INFO"}, "ERROR: no timeout specified after '/T'.\nERROR: Bad Parameters!\n", 4},
      {{"-mt", "INFO"}, "ERROR: Bad Parameters!\n", 4},
      {{"-mtx", "INFO"}, "ERROR: Bad Parameters!\n", 4},
      // Every option of the table is taken by prefix, in either spelling.
      {{"-np", "-FS", "/sp", "-t100", "-c100", "-mt0", "-mt", "INFO"}, "ERROR: Duplicate Option\n", 4},
      {{"-np", "-FS", "/sp", "-t100", "-c100", "-mt5", "-sl", "-u", "INFO"}, kAccepted, kAcceptedCode},
      // A word that no row of the table begins.
      {{"-INFO"}, "ERROR: Invalid option\n", 4},
  });
}

TEST(PxkCliRefusalsTest, UsageOptionEndsWithFourAndAnUpperCaseNologoHidesTheBanner) {
  TempDir dir;
  const ProgramOutput question = test_support::RunProgramIn(dir, PXK_EXE, {"-NOLOGO", "/?"}, {});
  EXPECT_EQ(question.exitCode, 4);
  EXPECT_EQ(question.out.rfind("Usage: PXK [-u<port>] [-g<GUID>|-ig]  [-w<password>|-np] \n", 0), 0u) << question.out;
  const std::string tail = "   is required. Please see 'Porthaven.exe HELP' for more information.\n\n";
  ASSERT_GE(question.out.size(), tail.size());
  EXPECT_EQ(question.out.substr(question.out.size() - tail.size()), tail);
}

TEST(PxkCliRefusalsTest, CommandArgumentRefusalsAndTheirCodes) {
  const std::string file = "ERROR: Command requires a file.\n";
  const std::string range = "ERROR: Missing Range.\n";
  ExpectExact({
      {{"Corvel", "-o"}, "ERROR: Missing Corvel Command.\n", 4},
      {{"CORVEL", "-O", "-x", "INFO"}, "ERROR: Invalid Corvel option '-x'.\n", 4},
      {{"corvel", "foo"}, "ERROR: Unknown Corvel command 'foo'.\n", 4},
      {{"RESETLOG"}, "ERROR: Unknown command 'RESETLOG'.\n", 4},
      // LOAD: leading options, then only the last word may be an option.
      {{"LOAD", "-v"}, "ERROR: Invalid option '-v'.\n", 4},
      {{"LOAD", "-pp", "a.bin"}, "ERROR: Invalid option '-pp'.\n", 4},
      {{"LOAD", "-q", "-NC", "-f"}, file, 4},
      {{"LOAD", "a.bin", "b.bin", "-x"}, "ERROR: Invalid option '-x'.\n", 4},
      {{"LOAD", "a.bin", "-V", "-p"}, "ERROR: Invalid option '-p'.\n", 4},
      // SAVEFS, CSAVEFS, WIPE, NUKE
      {{"SAVEFS", "-y", "f"}, "ERROR: Invalid option '-y'.\n", 4},
      {{"SAVEFS", "-x"}, file, 4},
      {{"CSAVEFS"}, file, 4},
      {{"WIPE", "/x"}, "ERROR: Invalid option '/x'.\n", 4},
      {{"WIPE", "/I", "-F"}, "ERROR: Cannot specify both -f and -i\nERROR: Option Conflict.\n", 4},
      {{"NUKE", "-f"}, "ERROR: Invalid option '-f'.\n", 4},
      {{"NUKE", "-a", "extra"}, "ERROR: Extra Parameters found: extra\n", 4},
      // READVERIFY: a range, then a value of at most 255.
      {{"READVERIFY"}, range, 4},
      {{"READVERIFY", "0-0xFFF", "0x100"}, "ERROR: Invalid option '0x100'.\n", 4},
      {{"READVERIFY", "0-0xFFF", "256"}, "ERROR: Invalid option '256'.\n", 4},
      {{"READVERIFY", "0-0xFFF", "0x1G"}, "ERROR: '0x1G' is not a valid hex number\n", 4},
      {{"READVERIFY", "0x10", "0"}, "ERROR: missing punctuation after start address\n", 4},
      // WRITE: range or start address, -b, the file, an offset, -v.
      {{"WRITE"}, range, 4},
      {{"WRITE", "0x1000"}, file, 4},
      {{"WRITE", "0x1000", "-x", "f"}, "ERROR: Invalid option '-x'.\n", 4},
      {{"WRITE", "0x1000", "f", "0x40", "-x"}, "ERROR: Invalid option '-x'.\n", 4},
      {{"WRITE", "0x1000", "f", "08"}, "ERROR: '08' is not a valid hex number\n", 4},
      {{"WRITE", "0x1000", "f", "0x40", "-v", "extra"}, "ERROR: Extra Parameters found: extra\n", 4},
      {{"WRITE", "0x1000", "f", "-v", "0x40"}, "ERROR: Extra Parameters found: 0x40\n", 4},
      {{"WRITE", "0x10:0x20", "f"}, "ERROR: '0x10:0x20' is not a valid hex number\n", 4},
      // READ and CREAD: a range only, -a and -b, the file.
      {{"READ"}, range, 4},
      {{"READ", "0-1"}, file, 4},
      {{"READ", "0-1", "-x", "f"}, "ERROR: Invalid option '-x'.\n", 4},
      {{"CREAD", "0-1", "-a", "-B"}, file, 4},
      {{"CREAD", "0x1000", "f"}, "ERROR: Invalid option '0x1000'.\n", 4},
      // SETHISMODE, USBMS, GETLOG, HASHBOOTROM, FILEINFO
      {{"SETHISMODE"}, "ERROR: Missing HIS/HOS Mode.\n", 4},
      {{"SETHISMODE", "His", "extra"}, "ERROR: Extra Parameters found: extra\n", 4},
      {{"USBMS", "-x"}, "ERROR: Invalid option '-x'.\n", 4},
      {{"USBMS", "-i", "-s"}, "ERROR: Extra Parameters found: -s\n", 4},
      {{"GETLOG", "a", "b"}, "ERROR: Extra Parameters found: b\n", 4},
      {{"HASHBOOTROM", "a", "b", "c"}, "ERROR: Extra Parameters found: c\n", 4},
      {{"FILEINFO"}, file, 4},
      {{"FRESH", "now", "please"}, "ERROR: Extra Parameters found: now please\n", 4},
      // The CORVEL sub-commands.
      {{"CORVEL", "LOAD"}, file, 4},
      {{"CORVEL", "LOAD", "-x", "f"}, "ERROR: Invalid option '-x'.\n", 4},
      {{"CORVEL", "WRITE"}, range, 4},
      {{"CORVEL", "WRITE", "0x10"}, file, 4},
      {{"CORVEL", "READ"}, range, 4},
      {{"CORVEL", "READ", "0-1"}, file, 4},
      {{"CORVEL", "READ", "0x10", "f"}, "ERROR: missing punctuation after start address\n", 4},
      {{"CORVEL", "DOBBET"}, file, 4},
      {{"CORVEL", "ERASE"}, range, 4},
      {{"CORVEL", "INFO", "x"}, "ERROR: Extra Parameters found: x\n", 4},
      // HOS, like HIS, becomes SETHISMODE after its two lines.
      {{"hos"},
       std::string("\nHIS and HOS commands are deprecated and will soon be removed from PXK."
                   "\nPlease use GETHISMODE and SETHISMODE instead.") +
           kAccepted,
       kAcceptedCode},
  });
}

TEST(PxkCliRefusalsTest, RangeAndNumberFormsThroughErase) {
  ExpectExact({
      {{"ERASE", "0x10:0x20"}, "ERROR: expected '-' or ',' after start address\n", 4},
      {{"ERASE", "0x10-0x2G"}, "ERROR: unexpected data after address/length 'G'\n", 4},
      {{"ERASE", "0x10,5,6"}, "ERROR: unexpected data after address/length ',6'\n", 4},
      {{"ERASE", "0x10-0x10"}, kAccepted, kAcceptedCode},                  // one byte
      {{"ERASE", "10-0x10"}, kAccepted, kAcceptedCode},                    // decimal start, hexadecimal end
      {{"ERASE", "020-0x0F"}, "ERROR: start address > end address\n", 4},  // octal 020 is 16
      {{"ERASE", "020-0x10"}, kAccepted, kAcceptedCode},
      {{"ERASE", "0x10,"}, "ERROR: 0 length -- nothing to do\n", 4},
      {{"ERASE", ""}, "ERROR: missing punctuation after start address\n", 4},
  });
}

TEST(PxkCliRefusalsTest, EmptyFileNamesEndWithSeventeen) {
  const std::string refused = "ERROR: ' ' is not a valid file name.\n\n";
  const std::vector<std::vector<std::string>> lines = {
      {"WRITE", "0x10", ""},
      {"READ", "0-1", ""},
      {"CREAD", "0-1", ""},
      {"HASHBOOTROM", ""},
      {"GETLOG", ""},
      {"CORVEL", "DOBBET", ""},
      {"CORVEL", "LOAD", ""},
      {"CORVEL", "READ", "0-1", ""},
      {"CORVEL", "WRITE", "0", ""},
      {"CSAVEFS", "-x", ""},
  };
  std::vector<ExactCase> cases;
  for (const std::vector<std::string>& args : lines) cases.push_back({args, refused, 17});
  ExpectExact(cases);
}

// Help pages through pxk: each key reaches its page, titled and underlined,
// whatever the spelling and whatever follows.
TEST(PxkCliRefusalsTest, EveryHelpKeyReachesItsTitledPage) {
  struct Key {
    std::vector<std::string> args;
    std::string title;
  };
  const std::vector<Key> keys = {
      {{"INFO"}, "INFO"},
      {{"flashinfo"}, "FLASHINFO"},
      {{"FileInfo"}, "FILEINFO"},
      {{"LOAD"}, "LOAD"},
      {{"WIPE"}, "WIPE"},
      {{"HELP"}, "HELP"},
      {{"SAVEFS"}, "SAVEFS"},
      {{"ERASE"}, "ERASE"},
      {{"WRITE"}, "WRITE"},
      {{"READ"}, "READ"},
      {{"READVERIFY"}, "READVERIFY"},
      {{"CREAD"}, "CREAD"},
      {{"CSAVEFS"}, "CSAVEFS"},
      {{"NUKE"}, "NUKE"},
      {{"FRESH"}, "FRESH"},
      {{"HIS"}, "HIS"},
      {{"HOS"}, "HOS"},
      {{"GETHISMODE"}, "GETHISMODE"},
      {{"SETHISMODE"}, "SETHISMODE"},
      {{"USBMS"}, "USBMS"},
      {{"HASHBOOTROM"}, "HASHBOOTROM"},
      {{"GETLOG", "x", "y"}, "GETLOG"},
      {{"CORVEL"}, "CORVEL"},
      {{"CORVEL", "LOAD"}, "CORVEL LOAD"},
      {{"corvel", "dobbet"}, "CORVEL DOBBET"},
      {{"CORVEL", "INFO"}, "CORVEL INFO"},
      {{"CORVEL", "ERASE"}, "CORVEL ERASE"},
      {{"CORVEL", "WRITE"}, "CORVEL WRITE"},
      {{"CORVEL", "READ"}, "CORVEL READ"},
      {{"CORVEL", "LOCKSTATUS"}, "CORVEL LOCKSTATUS"},
      {{"CORVEL", "RESETLOG"}, "CORVEL RESETLOG"},
      {{"CORVEL", "MEMTEST"}, "CORVEL MEMTEST"},
      {{"CORVEL", "WIPE"}, "CORVEL WIPE"},
  };
  for (const Key& key : keys) {
    std::vector<std::string> args = {"-vd", "HELP"};
    args.insert(args.end(), key.args.begin(), key.args.end());
    SCOPED_TRACE(Line(args));
    TempDir dir;
    const ProgramOutput run = Pxk(dir, args);
    EXPECT_EQ(run.exitCode, 0);
    const std::string title = key.title + " Usage";
    EXPECT_EQ(run.out.rfind(title + "\n" + std::string(title.size(), '=') + "\n   ", 0), 0u) << run.out;
    EXPECT_EQ(run.out.find(" not found.  Try PXK HELP HELP"), std::string::npos);
    // CORVEL HELP reaches the same pages as HELP CORVEL.
    if (key.args[0] == "CORVEL" && key.args.size() == 2) {
      TempDir other;
      EXPECT_EQ(Pxk(other, {"CORVEL", "-o", "HELP", key.args[1]}).out, run.out);
    }
  }
}

TEST(PxkCliRefusalsTest, HelpPagesKeepTheirExactSpacing) {
  struct Fragment {
    std::vector<std::string> args;
    std::string text;
  };
  const std::vector<Fragment> fragments = {
      {{"HELP"}, "[-T <max connect timeout>] [-C <max command timeout>]        <command>\n\n-U<port>     specifies"},
      {{"HELP"}, "-V<verbosity> specifies the level of information chatter. If ,<filename> is\n"},
      {{"HELP", "LOAD"},
       "LOAD Usage\n==========\n    LOAD [-P] [-F] [-Q] [-NC] <file1> [file2] [-v] \n\n\n\nWhere:\n------\n"},
      {{"HELP", "LOAD"}, "   loading additional UMP files. However, if a file being loaded has the same \n   name as"},
      {{"HELP", "READ"}, "    READ <range> [-A] [-B]<filename>\n\n\n\nWhere:\n"},
      {{"HELP", "WRITE"},
       "    WRITE <range> [-B] <filename> [<offset>] [-V]\n    WRITE <start address> [-B] <filename>"},
      {{"HELP", "WRITE"}, "    PXK WRITE 0x01010000-0x0x01010090 data.bin\n\nThe following command will load 1024"},
      {{"HELP", "ERASE"}, "(depends on flash size:\n    PXK ERASE 0x01010000-0x13FFFFF\nSo will:\n"},
      {{"HELP", "GETLOG"}, " If not specified then c:\\log.bug is assumed.\n\n\n\n\nDescription:\n------------\n"},
      {{"HELP", "GETHISMODE"},
       "developer mode if a MFI \n is loaded.\n\n\n\nExamples:\n---------\n    PXK GETHISMODE\n\n"},
      {{"HELP", "SETHISMODE"},
       "developer mode if a MFI \n is loaded.\n\n\n\nExamples:\n---------\n    PXK SETHISMODE HIS\n"},
      {{"HELP", "NUKE"}, "expense of lost data.\n    PXK NUKE\n\n"},
      {{"HELP", "CSAVEFS"},
       "CSAVEFS Usage\n=============\n   Save an encrypted filesystem dump.  See SAVEFS for usage details\n\n"},
      {{"HELP", "HELP"}, "uses a \nbuilt-in paging system.  Press any key at the <MORE> prompts.\n"},
      {{"HELP", "READVERIFY"}, "match the specified \n<verifyValue>; returning an error if verification fails \n\n"},
      {{"HELP", "USBMS"}, "    USBMS [-i | -s | -c]\n\n"},
      {{"HELP", "HASHBOOTROM"}, "    HASHBOOTROM [<filename1> [<filename2>]]\n\n\n\nDescription:\n"},
      {{"HELP", "CORVEL", "DOBBET"}, "    CORVEL DOBBET [-f <filename>] [-q]\n"},
      {{"HELP", "CORVEL", "DOBBET"}, "    PXK CORVEL DOBBET test.scr \n\n"},
      {{"HELP", "CORVEL", "LOAD"}, "-f will force a load even is PXK can determine if <filename> is the same as the\n"},
      {{"HELP", "CORVEL", "WIPE"}, "erasable sections of the Corvel flash. \n\n\n\nExamples:\n"},
  };
  for (const Fragment& f : fragments) {
    SCOPED_TRACE(Line(f.args) + " -> " + f.text);
    TempDir dir;
    const ProgramOutput run = Pxk(dir, f.args);
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_NE(run.out.find(f.text), std::string::npos) << run.out;
  }
  // NUKE's example stands in its description; the page has no Examples part.
  TempDir dir;
  const std::string nuke = Pxk(dir, {"HELP", "NUKE"}).out;
  EXPECT_EQ(nuke.find("Examples:"), std::string::npos);
}

// The command line as the device's action log keeps it: the program word,
// the accepted global options as typed with the password as "-w", the
// keyword as typed, and what the command records (files as "file").
class PxkCliActionLogTest : public test_support::SimRunTest {
 protected:
  void SetUp() override {
    SimRunTest::SetUp();
    if (IsSkipped()) return;
    device = dir.File("pw.pxksim");
    ASSERT_TRUE(MakeSimDevice(device, "nor-password", {"--password", kPassword, "--serial", "41"}));
  }
  ProgramOutput Run(const std::vector<std::string>& args) { return RunPxk(args, device); }
  static constexpr const char* kPassword = "Zq7pass";
  std::string device;
};

TEST_F(PxkCliActionLogTest, ActionLogRecordsTheEchoWithoutPasswordOrFileNames) {
  test_support::WriteWholeFile(dir.File("data.bin"), std::string(32, '\x5A'));
  const std::string w = std::string("-w") + kPassword;
  const std::vector<std::vector<std::string>> runs = {
      {"-nologo", w, "-sp", "-T5000", "WRITE", "0x1010000,0x10", "-B", "data.bin", "0x4", "-v"},
      {"-NOLOGO", w, "-sp", "his"},
      {"-nologo", "/SP", w, "SETHISMODE", "Hos"},
      {"-nologo", w, "-sp", "USBMS", "/S"},
      {"-nologo", w, "-sp", "WIPE", "-F"},
  };
  for (const std::vector<std::string>& args : runs) {
    const ProgramOutput run = Run(args);
    ASSERT_EQ(run.exitCode, 0) << Line(args) << "\n" << run.out;
    EXPECT_NE(run.out.find("\nDone.\n\n"), std::string::npos) << run.out;
  }
  std::string error;
  std::vector<std::string> entries = test_support::ActionLogEntries(device, &error);
  ASSERT_EQ(error, "");
  for (std::string& entry : entries) entry = test_support::EntryFromTag(entry);
  const std::vector<std::string> expected = {
      "WFBF:PXK -w -sp -T5000 WRITE 0x1010000,0x10 file",
      "DONE:WFBF:PXK -w -sp -T5000 WRITE 0x1010000,0x10 file--0",
      "HIS:PXK -w -sp his",
      "DONE:HIS:PXK -w -sp his--0",
      "HIS:PXK /SP -w SETHISMODE Hos",
      "DONE:HIS:PXK /SP -w SETHISMODE Hos--0",
      "MS:PXK -w -sp USBMS /S",
      "DONE:MS:PXK -w -sp USBMS /S--0",
      "E:PXK -w -sp WIPE -F",
      "DONE:E:PXK -w -sp WIPE -F--0",
  };
  EXPECT_EQ(entries, expected);
  EXPECT_EQ(test_support::ReadWholeFile(device).find(kPassword), std::string::npos);
}

}  // namespace
}  // namespace VTX_PXK
