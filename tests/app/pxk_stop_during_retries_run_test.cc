// Black-box runs of the built pxk stopped while a step that is tried again
// after a failure waits for the device: the loader's boot-mode and
// boot-count queries and the radio's reset. An abort is one-way, so it ends
// the step at once instead of being retried: the run ends with 1,
// "ABORTED", without waiting out the retries' pauses.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <ostream>
#include <string>
#include <vector>

#include "program_run.h"

namespace VTX_PXK {
namespace {

using test_support::ProgramOutput;

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

/// The command time-out of the cases the watcher stops: well past the time
/// a loaded machine takes to reach the held reply.
constexpr int kCommandTimeoutMs = 6000;

struct RetriedStopCase {
  const char* name;
  const char* profile;
  std::vector<std::string> args;  // after -v4
  const char* held;               // the fault, less its `hold until=`: the reply held for good
  const char* marker;             // printed just before the request whose reply is held
  int stop;                       // the signal sent once the reply is held; 0: the command time-out
  const char* retried;            // printed only by a retry or once the retries ran out
};

/// The case's name in ctest's list.
void PrintTo(const RetriedStopCase& c, std::ostream* os) { *os << c.name; }

// The tenth reply on the loader's channel answers the boot-mode query of the
// connection, the eleventh its boot-count query; the fourth tunnel reply
// answers the radio's boot in execute mode.
// clang-format off
const RetriedStopCase kCases[] = {
    {"BootModeCtrlC", "emmc", {"ERASE", "0,1"}, "n=10 channel=1", "Retrieving Boot Mode.", SIGINT, "BOOT_MODE failed"},
    {"BootModeSigterm", "emmc", {"ERASE", "0,1"}, "n=10 channel=1", "Retrieving Boot Mode.", SIGTERM, "BOOT_MODE failed"},
    {"BootModeTimeOut", "emmc", {"ERASE", "0,1"}, "n=10 channel=1", "Retrieving Boot Mode.", 0, "BOOT_MODE failed"},
    {"BootCountCtrlC", "emmc", {"ERASE", "0,1"}, "n=11 channel=1", "Retrieving boot count info", SIGINT,
     "BOOT_COUNT_COMMAND failed"},
    {"BootCountSighup", "emmc", {"ERASE", "0,1"}, "n=11 channel=1", "Retrieving boot count info", SIGHUP,
     "BOOT_COUNT_COMMAND failed"},
    {"BootCountTimeOut", "emmc", {"ERASE", "0,1"}, "n=11 channel=1", "Retrieving boot count info", 0,
     "BOOT_COUNT_COMMAND failed"},
    {"RadioResetCtrlC", "corvel-pellam", {"-IG", "CORVEL", "DOBBET", "script.txt"}, "cmd=0xB8 n=4",
     "Resetting radio chip in execute mode.", SIGINT, "Retrying..."},
    {"RadioResetSigterm", "corvel-pellam", {"-IG", "CORVEL", "DOBBET", "script.txt"}, "cmd=0xB8 n=4",
     "Resetting radio chip in execute mode.", SIGTERM, "Retrying..."},
    {"RadioResetTimeOut", "corvel-pellam", {"-IG", "CORVEL", "DOBBET", "script.txt"}, "cmd=0xB8 n=4",
     "Resetting radio chip in execute mode.", 0, "Retrying..."},
};
// clang-format on

class PxkStopDuringRetriesTest : public test_support::SimRunTest,
                                 public ::testing::WithParamInterface<RetriedStopCase> {};

// The reply the case's step waits for never comes; Ctrl-C (SIGINT), a stop
// signal or the command time-out (-c) aborts the wait. The run ends with 1
// and "ABORTED", and nothing shows a retry: before, each step tried again
// after the abort, failing at once each time, and the run ended with 14
// ("Communications error.") or 1 only after the retries' pauses.
TEST_P(PxkStopDuringRetriesTest, AnAbortEndsTheRetriedStepAtOnce) {
  const RetriedStopCase& c = GetParam();
  MakeDevice(c.profile, Faults({std::string("hold until=") + Path("never") + " " + c.held}));
  Write("script.txt", "AT\r\nOK\r\n");
  std::vector<std::string> args = {"-v4"};
  if (c.stop == 0) args.push_back("-c" + std::to_string(kCommandTimeoutMs));
  args.insert(args.end(), c.args.begin(), c.args.end());

  test_support::RunningProgram run(StartPxk(args));
  ASSERT_GT(run.pid(), 0);
  EXPECT_TRUE(WaitForOutput(c.marker));
  if (c.stop != 0) {
    ASSERT_EQ(kill(run.pid(), c.stop), 0);
  }
  const ProgramOutput ended = run.Finish(dir);

  EXPECT_EQ(ended.exitCode, 1) << ended.out;
  EXPECT_TRUE(Has(ended.out, "\n\nError: ABORTED\n\n")) << ended.out;
  // The abort came while the reply was held, not before the step.
  const size_t marker = ended.out.find(c.marker);
  ASSERT_NE(marker, std::string::npos) << ended.out;
  EXPECT_LT(marker, ended.out.find("Abort() called")) << ended.out;
  EXPECT_FALSE(Has(ended.out, c.retried)) << ended.out;
}

INSTANTIATE_TEST_SUITE_P(EachStepAndStop, PxkStopDuringRetriesTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<RetriedStopCase>& info) { return info.param.name; });

}  // namespace
}  // namespace VTX_PXK
