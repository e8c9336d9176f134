// The run's handling of the console's break keys around its end.
#include "app/main_run.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>

#include "app/cmd_line_notifier.h"

namespace VTX_PXK {
namespace {

// Once the run is over a break key is harmless until the process has
// ended: a Ctrl-C or Ctrl-Break after the run's last line cannot change its
// exit code.
TEST(MainRunDeathTest, ABreakKeyAfterTheRunDoesNotEndTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const char* words[] = {"-nologo", "HELP", "GETLOG"};
  for (int breakSignal : {SIGINT, SIGQUIT}) {
    SCOPED_TRACE(breakSignal);
    EXPECT_EXIT(
        {
          signal(breakSignal, SIG_DFL);
          const int code = RunMain(3, words, GetCmdLineNotifier());
          raise(breakSignal);
          std::_Exit(code == 0 ? 7 : 1);
        },
        ::testing::ExitedWithCode(7), "");
  }
}

}  // namespace
}  // namespace VTX_PXK
