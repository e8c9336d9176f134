// Black-box runs of the built pxk executable: standard output and exit code.
#include <gtest/gtest.h>

#include "app/expected_usage.h"

#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/usb_port_map.h"
#include "platform/version.h"
#include "program_run.h"
#include "support/captured_file.h"
#include "support/temp_dir.h"

namespace VTX_PXK {
namespace {

using test_support::ReadWholeFile;
using test_support::TempDir;

using RunResult = test_support::ProgramOutput;

/// Runs pxk with `args` in `dir`, standard input from /dev/null, standard
/// error apart, with the registry in `dir` and no simulated devices.
RunResult RunPxk(const TempDir& dir, const std::vector<std::string>& args) {
  test_support::ProgramOptions options;
  // Keeping standard error out of run.out lets the tests compare standard output exactly and check
  // separately that standard error stays empty.
  options.errApart = true;
  return test_support::RunProgramIn(dir, PXK_EXE, args, {}, options);
}

// Builds the banner expected from the program, with the build date and time taken from BuildDate
// and BuildTime. The result is empty when PXK_EXE cannot be resolved or its resolved path has 138
// characters or more; the banner rows then expect the output to begin directly with their own
// text. A path of 137 characters still gives the banner.
std::string Banner() {
  char resolved[PATH_MAX];
  if (realpath(PXK_EXE, resolved) == nullptr || std::string(resolved).size() >= 138) return "";
  // The version is spelled out here and again in the statistics file expectations, so a version
  // change has to touch both.
  return std::string("PXK Device Flash Programmer Version 3.10.0.15 (Win32) [") + BuildDate() + " " + BuildTime() +
         "]\nCopyright (C) Vantrex. All rights reserved.\n\n";
}

const char* const kUsage = kExpectedUsage;

// Expected for "cread" as well as "CREAD extra words": the topic is matched without regard to
// case, and further words after this one are ignored. CORVEL differs, as its second word becomes
// part of the topic, giving CORVEL_FOO.
const char kCreadPage[] =
    "CREAD Usage\n"
    "===========\n"
    "   Save an encrypted image of memory.  See READ for usage details\n"
    "\n";

// Printed on standard output together with exit code 36. Tests also use it as the sign that a run
// got past option parsing and port selection.
const char kNoDeviceManager[] = "ERROR:Could not connect to Skerrow Device Manager\n\n";

struct CliCase {
  std::vector<std::string> args;
  bool banner;  // the output starts with the banner
  // The full text after the banner, or the full output when banner is false. The comparison is
  // exact, so trailing newlines count.
  std::string out;
  int exitCode;
};

// Runs each row in its own directory and compares the whole output, the exit code and standard
// error. Rejected command lines give 4, help pages 0, file errors 17 and a missing device manager
// 36. Usage text alone does not settle the code: no arguments give 0, while "-?" gives 4. With -vd
// the error text disappears, but the banner and the exit code stay.
TEST(PxkCliTest, OutputAndExitCodes) {
  // In the ERASE rows a dash separates start and end, and a comma separates start and length. So
  // 0x10-0x0F runs backwards, 0x10,0 covers nothing, and 0xFFFFFFFF,2 would need a second byte at
  // 0x100000000, beyond the last 32-bit address.
  const std::vector<CliCase> cases = {
      {{}, true, kUsage, 0},
      {{"-nologo"}, false, kUsage, 0},
      {{"-sp"}, true, std::string("ERROR: no command specified.\n") + kUsage, 4},
      {{"-?"}, true, kUsage, 4},
      {{"-x", "INFO"}, true, "ERROR: Invalid option\n", 4},
      {{"-v7", "INFO"}, true, "ERROR: Bad Parameters!\n", 4},
      {{"-u1", "-g12", "INFO"}, true, "ERROR: Cannot specify both -u and -g\nERROR: Option Conflict\n", 4},
      {{"-ig", "-ig", "INFO"}, true, "Duplicate option -ig\n", 4},
      {{"-w", "INFO"}, true, "ERROR: Password cannot be empty\n", 4},
      {{"-v1", "-v2", "INFO"}, true, "ERROR: Duplicate Option\n", 4},
      {{"-t", "INFO"}, true, "ERROR: no timeout specified after '-t'.\nERROR: Bad Parameters!\n", 4},
      {{"-uz", "INFO"}, true, "ERROR: 'z' is not a valid hex number\n", 4},
      {{"-nologo", "-nologo", "INFO"}, false, "ERROR: Invalid option\n", 4},
      {{"LOADX"}, true, "ERROR: Unknown command 'LOADX'.\n", 4},
      {{"-nologo", "LOAD"}, false, "ERROR: Command requires a file.\n", 4},
      {{"-nologo", "LOAD", "a.bin", "-x"}, false, "ERROR: Invalid option '-x'.\n", 4},
      {{"-nologo", "CORVEL"}, false, "ERROR: Missing Corvel Command.\n", 4},
      {{"CORVEL", "FOO"}, true, "ERROR: Unknown Corvel command 'FOO'.\n", 4},
      {{"-nologo", "CORVEL", "-x"}, false, "ERROR: Invalid Corvel option '-x'.\n", 4},
      {{"-nologo", "ERASE"}, false, "ERROR: Missing Range.\n", 4},
      {{"ERASE", "0x10-0x0F"}, true, "ERROR: start address > end address\n", 4},
      {{"ERASE", "0x10,0"}, true, "ERROR: 0 length -- nothing to do\n", 4},
      {{"-nologo", "ERASE", "0x10"}, false, "ERROR: missing punctuation after start address\n", 4},
      {{"-nologo", "ERASE", "0xFFFFFFFF,2"}, false, "ERROR: range '0xFFFFFFFF,2' runs past address 0xFFFFFFFF\n", 4},
      {{"WRITE", "0x1G", "f.bin"}, true, "ERROR: '0x1G' is not a valid hex number\n", 4},
      {{"-nologo", "WRITE", "0x100000000", "f.bin"}, false, "ERROR: '0x100000000' is not a valid hex number\n", 4},
      {{"-nologo", "READ", "0x1000", "out.bin"}, false, "ERROR: Invalid option '0x1000'.\n", 4},
      {{"-nologo", "READVERIFY", "0-0xFFF"}, false, "ERROR: Invalid option ''.\n", 4},
      {{"-nologo", "SETHISMODE", "on"}, false, "ERROR: Missing HIS/HOS Mode.\n", 4},
      {{"-nologo", "WIPE", "-f", "-i"}, false, "ERROR: Cannot specify both -f and -i\nERROR: Option Conflict.\n", 4},
      {{"INFO", "a", "b"}, true, "ERROR: Extra Parameters found: a b\n", 4},
      {{"-nologo", "SAVEFS", ""}, false, "ERROR: ' ' is not a valid file name.\n\n", 17},
      {{"HELP", "FOO"}, true, "Help for FOO not found.  Try PXK HELP HELP for more details\n", 0},
      {{"-nologo", "HELP", "PXK"}, false, "Help for PXK not found.  Try PXK HELP HELP for more details\n", 0},
      {{"-nologo", "HELP", "CORVEL", "FOO"},
       false,
       "Help for CORVEL_FOO not found.  Try PXK HELP HELP for more details\n",
       0},
      {{"-vd", "HELP", "cread"}, true, kCreadPage, 0},
      {{"-nologo", "help", "CREAD", "extra", "words"}, false, kCreadPage, 0},
      {{"-vd", "LOADX"}, true, "", 4},
      {{"-nologo", "HELP", "corvel", "lockstatus"},
       false,
       "CORVEL LOCKSTATUS Usage\n=======================\n    CORVEL LOCKSTATUS\n\n\n\nDescription:\n"
       "------------\nThis command is for Ostrel devices only.\nThis command checks the flash lock status of "
       "Corvel.  This is used to detect\nhardware problems with D501 during manufacture.\n\n\n\nExamples:\n"
       "---------\nThe following command will check the lock status:\n    PXK CORVEL LOCKSTATUS\n\n",
       0},
      // A failing FILEINFO ends with that file's code.
      {{"-nologo", "FILEINFO", "missing.bin", "other.bin"},
       false,
       "\n\nFILE 'missing.bin':\n--> Can't open file. Path or filename are probably incorrect.\n"
       "Error: Can't open file/File not found\n",
       17},
      // Device commands end where the device-manager service is missing.
      {{"-nologo", "INFO"}, false, kNoDeviceManager, 36},
      {{"-nologo", "-wsecret", "ERASE", "0x1000,0x1000"}, false, kNoDeviceManager, 36},
      {{"-nologo", "CORVEL", "-o", "INFO"}, false, kNoDeviceManager, 36},
      {{"-nologo", "HIS"},
       false,
       std::string("\nHIS and HOS commands are deprecated and will soon be removed from PXK."
                   "\nPlease use GETHISMODE and SETHISMODE instead.") +
           kNoDeviceManager,
       36},
      {{"-nologo", "-vd", "INFO"}, false, "", 36},
  };
  const std::string banner = Banner();
  for (const CliCase& c : cases) {
    std::string line = "pxk";
    // The quotes make an empty argument visible in a failure trace, as in pxk '-nologo' 'SAVEFS'
    // ''.
    for (const std::string& a : c.args) line += " '" + a + "'";
    SCOPED_TRACE(line);
    // A new directory for each row keeps files and registry values of one run from changing the
    // next.
    TempDir dir;
    const RunResult run = RunPxk(dir, c.args);
    EXPECT_EQ(run.out, (c.banner ? banner : std::string()) + c.out);
    EXPECT_EQ(run.exitCode, c.exitCode);
    // Holds for the failing rows too, since pxk reports its errors on standard output.
    EXPECT_EQ(run.err, "");
  }
}

// Unlike the error messages, the help page is not silenced by -vd. Only its start and end are
// compared, so the text between them can change without touching this test.
TEST(PxkCliTest, GeneralHelpPageGoesToStandardOutputAtAnyVerbosity) {
  TempDir dir;
  const RunResult run = RunPxk(dir, {"-nologo", "-vd", "HELP"});
  EXPECT_EQ(run.exitCode, 0);
  // With a start position of 0, rfind can match only at index 0, which makes this a prefix check.
  EXPECT_EQ(run.out.rfind("PXK Usage\n=========\n    PXK [-u<port>]", 0), 0u);
  const std::string tail = "Use PXK HELP <command> for more information.\n\n";
  // Must stop the test here: on shorter output the unsigned subtraction below would wrap around
  // and substr would throw.
  ASSERT_GE(run.out.size(), tail.size());
  EXPECT_EQ(run.out.substr(run.out.size() - tail.size()), tail);
}

// The file name is joined to the option, so "-slstats.csv" writes stats.csv, and the relative name
// lands in the directory the run starts in.
TEST(PxkCliTest, StatisticsFileIsFinishedOnACommandLineError) {
  TempDir dir;
  const RunResult run = RunPxk(dir, {"-slstats.csv", "LOADX"});
  EXPECT_EQ(run.out, Banner() + "ERROR: Unknown command 'LOADX'.\n");
  EXPECT_EQ(run.exitCode, 4);
  // Even a run that fails before doing any work leaves a file with both lines, each ended by CR
  // LF.
  EXPECT_EQ(ReadWholeFile(dir.File("stats.csv")), "PXKSTATS, VALID\r\nPXK_VERSION, 3.10.0.15\r\n");

  // The same for errors that end the run inside the parsers.
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"-nologo", "-slstats.csv", "ERASE", "0x10"},
                                             {"-nologo", "-slstats.csv", "-?"},
                                             {"-nologo", "-slstats.csv"},
                                             {"-nologo", "-slstats.csv", "INFO"}}) {
    // A separate directory for each run, so a stats.csv left by an earlier one cannot satisfy the
    // check.
    TempDir other;
    RunPxk(other, args);
    EXPECT_EQ(ReadWholeFile(other.File("stats.csv")), "PXKSTATS, VALID\r\nPXK_VERSION, 3.10.0.15\r\n") << args[2];
  }
}

// The part after the comma in "-v5,run.log" names the log file. Standard output then carries just
// the error, while the log holds that error along with the command line and the closing message.
TEST(PxkCliTest, LogFileTakesMessagesAndPrints) {
  TempDir dir;
  const RunResult run = RunPxk(dir, {"-nologo", "-v5,run.log", "-wsecret", "INFO"});
  EXPECT_EQ(run.exitCode, 36);
  EXPECT_EQ(run.out, kNoDeviceManager);
  const std::string log = ReadWholeFile(dir.File("run.log"));
  // The logged command line shows -w without the password that followed it.
  EXPECT_NE(log.find("*** CMDLine: -nologo -v5,run.log -w INFO \n"), std::string::npos) << log;
  EXPECT_NE(log.find(kNoDeviceManager), std::string::npos);
  EXPECT_NE(log.find(" Exiting application.\n"), std::string::npos);
  // Searches the whole log, so the password must not turn up in any other message either.
  EXPECT_EQ(log.find("secret"), std::string::npos);
}

// The stored default selects the port much as the command line would: "4" is tried as a COM port
// and "-u4" as a USB port, each with its own error. The exit code 4 is the code for a bad command
// line, not the port number.
TEST(PxkCliTest, RegistryDefaultPort) {
  struct Case {
    const char* value;
    std::string out;
    int exitCode;
  } cases[] = {
      {"4", "ERROR: COM Error. Unable to open/config port (4)\nERROR: COM Error. Unable to open/config port\n", 4},
      // Port 4 has no hub address in the port map: the selection fails with 4.
      {"-u4", "ERROR: no USB mapping found for '4'\nERROR:Bad Parameters!\n\n", 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    TempDir dir;
    // Points the registry calls of this test process at the file that the pxk run below will read.
    ASSERT_EQ(setenv("PXK_REGISTRY", dir.File("registry").c_str(), 1), 0);
    // Setup failures stop the test, because without a stored port the run would end at the device
    // manager and the mismatch would mislead.
    ASSERT_TRUE(CreatePortMappingKeys());
    ASSERT_TRUE(SetDefaultPort(c.value));
    // Cleared once the value is stored, so that later tests in this process do not use this
    // directory.
    unsetenv("PXK_REGISTRY");
    const RunResult run = RunPxk(dir, {"-nologo", "INFO"});
    EXPECT_EQ(run.out, c.out);
    EXPECT_EQ(run.exitCode, c.exitCode);
    // A port on the command line keeps the registry out.
    const RunResult withPort = RunPxk(dir, {"-nologo", "-u", "INFO"});
    // Reaching the device manager proves that the stored port was not used, as it would have ended
    // the run with c.out. A bare -u is enough for that.
    EXPECT_EQ(withPort.out, kNoDeviceManager);
  }
}

}  // namespace
}  // namespace VTX_PXK
