// A run ended by a stop signal while an encrypted dump is held in scratch
// files leaves none of them in the temporary directory: a signal that ends
// the process by itself, and a second stop request where the console control
// took the first.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "core/scratch_file.h"
#include "platform/console_control.h"
#include "support/temp_dir.h"

namespace VTX_PXK {
namespace {

struct StopCase {
  const char* name;
  bool consoleControl;  // the console control takes the first request
  std::vector<int> signals;
};

class ScratchFileKillTest : public ::testing::TestWithParam<StopCase> {};

TEST_P(ScratchFileKillTest, TheScratchFileIsRemovedWhenTheSignalEndsTheProcess) {
  const StopCase& c = GetParam();
  test_support::TempDir dir(true);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (c.consoleControl && !ConsoleControl::Install([](int) {})) _exit(10);
    ScratchFile scratch;
    scratch.Append("dump", 4);
    if (test_support::ListFolder(dir.path()).size() != 1) _exit(11);
    for (int signal : c.signals) raise(signal);
    _exit(12);  // not reached: the last signal ends the process
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  EXPECT_EQ(WTERMSIG(status), c.signals.back());
  EXPECT_EQ(dir.List(), std::vector<std::string>());
}

INSTANTIATE_TEST_SUITE_P(Stops, ScratchFileKillTest,
                         ::testing::Values(StopCase{"Term", false, {SIGTERM}}, StopCase{"Hup", false, {SIGHUP}},
                                           StopCase{"TermThenHup", true, {SIGTERM, SIGHUP}},
                                           StopCase{"HupThenTerm", true, {SIGHUP, SIGTERM}}),
                         [](const ::testing::TestParamInfo<StopCase>& info) { return info.param.name; });

}  // namespace
}  // namespace VTX_PXK
