// GETLOG from outside: the built pxk against a simulated device that hands
// over a debug log. Checks the lines pxk prints (and at which verbosity), the
// closing line, the exit code and the file left behind.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "core/message_table.h"
#include "program_run.h"
#include "sim/device_file.h"
#include "sim/le_bytes.h"
#include "support/temp_dir.h"

namespace VTX_PXK {
namespace {

using ProgramRun = test_support::ProgramOutput;

bool Has(const ProgramRun& run, const std::string& text) { return run.out.find(text) != std::string::npos; }

bool EndsWith(const std::string& text, const std::string& tail) {
  return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

/// The run's closing lines after a failure with `code`.
std::string ErrorTail(int code) { return std::string("\n\nError: ") + GetResultMessage(code) + "\n\n"; }

class PxkMaintenanceDebugLogTest : public test_support::SimRunTest {
 protected:
  PxkMaintenanceDebugLogTest() { serial = 7; }
};

// ------------------------------------------------------- loader choice

// ----------------------------------------------- UMP partition records

// ------------------------------------------------- blocked-OS list

// --------------------------------------------------------- debug log

// A debug log handed over at the connection is announced at level 2 and
// written to the file GETLOG names; without a log nothing is written.
TEST_F(PxkMaintenanceDebugLogTest, AHandedOverDebugLogIsAnnouncedAtLevelTwo) {
  const std::string kAnnounce = "Bessart log received\n";
  const std::string device = MakeDevice("nor");
  SetDebugLog(device, "one\n");
  ProgramRun run = Pxk({"-v2", "-IG", "GETLOG", "a.log"}, device);
  EXPECT_EQ(run.exitCode, 0) << run.out;
  EXPECT_EQ(test_support::CountOf(run.out, kAnnounce), 1u) << run.out;
  EXPECT_EQ(test_support::ReadWholeFile(dir.File("a.log")), "one\n");

  SetDebugLog(device, "two\n");
  run = Pxk({"-IG", "GETLOG", "b.log"}, device);
  EXPECT_EQ(run.exitCode, 0) << run.out;
  EXPECT_FALSE(Has(run, "Bessart log received")) << run.out;
  EXPECT_EQ(test_support::ReadWholeFile(dir.File("b.log")), "two\n");

  // The device gave its log away: the next GETLOG writes no file.
  run = Pxk({"-v2", "-IG", "GETLOG", "c.log"}, device);
  EXPECT_EQ(run.exitCode, 0) << run.out;
  EXPECT_FALSE(Has(run, "Bessart log received")) << run.out;
  EXPECT_EQ(access(dir.File("c.log").c_str(), F_OK), -1);
}

// A debug log that cannot be written ends the connection with the save's
// failure: the run does not say "Done." over a log it lost.
TEST_F(PxkMaintenanceDebugLogTest, ADebugLogThatCannotBeWrittenFailsTheRun) {
  const std::string device = MakeDevice("nor");
  SetDebugLog(device, "lost\n");
  const ProgramRun run = Pxk({"-IG", "GETLOG", "missing/out.log"}, device);
  EXPECT_NE(run.exitCode, 0) << run.out;
  EXPECT_TRUE(EndsWith(run.out, ErrorTail(run.exitCode))) << run.out;
  EXPECT_EQ(access(dir.File("missing").c_str(), F_OK), -1);
}

}  // namespace
}  // namespace VTX_PXK
