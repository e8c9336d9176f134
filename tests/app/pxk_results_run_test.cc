// How a run of the built pxk ends, seen from outside: the line each
// preparation failure prints, the exit code it ends with, whether the run
// reached its normal end (the closing message at verbosity 5), the closing
// lines of a device command and the statistics file left behind.
#include <gtest/gtest.h>

#include <unistd.h>

#include <sstream>
#include <string>
#include <vector>

#include "fixtures/bootrom_image_fixtures.h"
#include "fixtures/corvel_file_fixtures.h"
#include "fixtures/hwv_fixtures.h"
#include "fixtures/plant_fixtures.h"
#include "program_run.h"
#include "support/temp_dir.h"

namespace VTX_PXK {
namespace {

using test_support::ProgramOutput;

constexpr char kExiting[] = "--> Exiting application.\n";

bool EndsWith(const std::string& text, const std::string& tail) {
  return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

class PxkResultsTest : public test_support::SimRunTest {
 protected:
  PxkResultsTest() {
    serial = 3;
    pxkOptions = {"-IG", "-sp"};
  }
  /// The file `name` in the test directory holding `bytes`; its path.
  std::string Put(const std::string& name, const std::vector<uint8_t>& bytes) { return dir.Write(name, bytes); }
};

/// A secondary-processor flash file for one platform.
std::vector<uint8_t> RadioFile() {
  CorvelFileFixture f;
  f.CodeVersion(0x0C010203)
      .Configuration({0x7C0E0005u}, {{0x0, 0x6000, 4}, {0x10000, 0x100000, 1}, {0x200000, 0x10000, 2}}, 2)
      .Data(0x10000, std::vector<uint8_t>(256, 0x3C))
      .End();
  return f.bytes();
}

// A file the command names that cannot be used ends the run before any
// device is looked for, with the step's own line and code. The bootrom and
// HWV files of HASHBOOTROM end the process at once; the files of LOAD and
// CORVEL LOAD end the run, which then closes in its normal way.
TEST_F(PxkResultsTest, AFileThatCannotBeUsedEndsTheRunWithItsOwnLineAndCode) {
  const std::string bootrom = Put("bootrom.bin", fixtures::BareBootrom(fixtures::MetricsWithMct(), 0x1000));
  const std::string hwv = Write("nor.hwv", fixtures::HwvText::NorBase().Text());
  const std::string noHwv = dir.File("missing.hwv");
  const std::string noBootrom = Put("empty.sfi", fixtures::BuildPlantFile({}));
  const std::string junk = Put("junk.bin", std::vector<uint8_t>(64, 0xA5));
  const std::string radio = Put("radio.sfi", fixtures::BuildPlantFile({{4, RadioFile()}}));
  const struct {
    const char* name;
    std::vector<std::string> args;
    std::string out;
    int exitCode;
    bool runEnds;  // the run ends in its normal way ("Exiting application.")
  } cases[] = {
      {"plant file without a bootrom", {"HASHBOOTROM", noBootrom, hwv}, "ERROR: File not valid\n", 16, false},
      {"missing HWV file",
       {"HASHBOOTROM", bootrom, noHwv},
       "ERROR: (2:file not found) " + noHwv + " is not a valid HWV file\n",
       144,
       false},
      {"missing radio file",
       {"CORVEL", "LOAD", dir.File("missing.bin")},
       "ERROR: Can't open file/File not found\n",
       17,
       true},
      {"LOAD of a file of no known kind", {"LOAD", junk}, "ERROR: File not valid\n", 16, true},
      {"two plant files with a radio part each",
       {"LOAD", radio, radio},
       "ERROR: cannot specify duplicate Corvel images.\n",
       4,
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> quiet{"-slstats.csv"};
    quiet.insert(quiet.end(), c.args.begin(), c.args.end());
    const ProgramOutput run = Pxk(quiet);
    EXPECT_EQ(run.out, c.out);
    EXPECT_EQ(run.exitCode, c.exitCode);
    // The statistics file is finished also when the process ends at once.
    EXPECT_EQ(test_support::ReadWholeFile(dir.File("stats.csv")), "PXKSTATS, VALID\r\nPXK_VERSION, 3.10.0.15\r\n");

    std::vector<std::string> loud{"-v5"};
    loud.insert(loud.end(), c.args.begin(), c.args.end());
    const ProgramOutput chatty = Pxk(loud);
    EXPECT_EQ(chatty.exitCode, c.exitCode);
    EXPECT_EQ(EndsWith(chatty.out, kExiting), c.runEnds) << chatty.out;
    EXPECT_EQ(EndsWith(chatty.out, c.out), !c.runEnds) << chatty.out;
  }
}

// The HWV parser's warning for an old format version is no failure: the
// bootrom is placed and hashed as with a current file.
TEST_F(PxkResultsTest, AnHWVFileOfAnOldFormatVersionIsTaken) {
  const std::string bootrom = Put("bootrom.bin", fixtures::BareBootrom(fixtures::MetricsWithMct(), 0x1000));
  const std::string current = Write("new.hwv", fixtures::HwvText::NorBase().Text());
  const std::string old =
      Write("old.hwv", fixtures::HwvText::NorBase().Set("FORMAT_VERSION", "FORMAT_VERSION 0.11.0.0").Text());
  const ProgramOutput reference = Pxk({"HASHBOOTROM", bootrom, current});
  ASSERT_EQ(reference.exitCode, 0) << reference.out;
  const ProgramOutput run = Pxk({"HASHBOOTROM", bootrom, old});
  EXPECT_EQ(run.exitCode, 0) << run.out;
  EXPECT_EQ(run.out, reference.out);
  EXPECT_TRUE(EndsWith(run.out, "\nDone.\n\n")) << run.out;
}

// A device command closes with one line after the dump of the device's action
// log: "Done." on success, the NUKE notice instead of it, or the error with
// the result's message; only the engine's own closing messages follow it, and
// the statistics file is finished whatever the outcome.
TEST_F(PxkResultsTest, ADeviceCommandClosesWithOneLineAfterTheActionLogDump) {
  const std::string device = MakeDevice("nor");
  // One erase gives the device's action log entries to dump in later runs.
  ASSERT_EQ(Pxk({"ERASE", "0x01F00000,0x10000"}, device).exitCode, 0);
  const char kDone[] = "\nDone.\n\n";
  const char kNuke[] =
      "\nYour device is currently being erased. Please wait for\nthe LED to extinguish before attempting to reload "
      "code.\nThis operation may take several minutes.\n\n";
  const struct {
    std::vector<std::string> args;
    std::string closing;
    int exitCode;
  } cases[] = {
      {{"INFO"}, kDone, 0},
      {{"ERASE", "0x01F00000,0x10"}, "\n\nError: Flash region is not sector aligned.\n\n", 69},
      {{"NUKE", "-A"}, kNuke, 0},  // last: the device is erased afterwards
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0]);
    std::vector<std::string> args{"-v4", "-slstats.csv"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const ProgramOutput run = Pxk(args, device);
    EXPECT_EQ(run.exitCode, c.exitCode) << run.out;
    const size_t dump = run.out.find("--> Dumping the Loader Action Log:\n");
    const size_t closing = run.out.find(c.closing);
    ASSERT_NE(dump, std::string::npos) << run.out;
    ASSERT_NE(closing, std::string::npos) << run.out;
    EXPECT_LT(dump, closing) << run.out;
    EXPECT_EQ(test_support::CountOf(run.out, c.closing), 1u) << run.out;
    if (c.closing != kDone) {
      EXPECT_EQ(run.out.find("Done."), std::string::npos) << run.out;
    }
    // After the closing line only the engine's messages, each on a line of its own.
    std::istringstream after(run.out.substr(closing + c.closing.size()));
    for (std::string line; std::getline(after, line);) EXPECT_EQ(line.rfind("--> ", 0), 0u) << line;
    EXPECT_EQ(test_support::ReadWholeFile(dir.File("stats.csv")), "PXKSTATS, VALID\r\nPXK_VERSION, 3.10.0.15\r\n");
  }
}

// A CORVEL sub-command on an engine that has no secondary-processor driver
// ends the process with 3 after its own line: no action-log dump, no closing
// line and no closing message of a run.
TEST_F(PxkResultsTest, ACorvelCommandWithoutADriverEndsTheProcessWithThree) {
  const std::string device = MakeDevice("nor");
  const std::string line = "ERROR: Out of Windows memory\n\n";
  const ProgramOutput quiet = Pxk({"CORVEL", "-o", "INFO"}, device);
  EXPECT_EQ(quiet.exitCode, 3);
  EXPECT_EQ(quiet.out, line);
  const ProgramOutput loud = Pxk({"-v5", "CORVEL", "-o", "INFO"}, device);
  EXPECT_EQ(loud.exitCode, 3);
  EXPECT_EQ(test_support::CountOf(loud.out, line), 1u) << loud.out;
  EXPECT_EQ(loud.out.find("Exiting application."), std::string::npos) << loud.out;
  EXPECT_EQ(loud.out.find("\n\nError: "), std::string::npos) << loud.out;
}

}  // namespace
}  // namespace VTX_PXK
