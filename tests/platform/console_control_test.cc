#include "platform/console_control.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <iterator>
#include <thread>
#include <vector>

#include "platform/event.h"
#include "support/temp_dir.h"

namespace VTX_PXK {
namespace {

TEST(ConsoleControlTest, BreakSignalsReachTheHandlerOnItsOwnThread) {
  Event called(false);
  std::thread::id handlerThread;
  int received = 0;
  ASSERT_TRUE(ConsoleControl::Install([&](int signal) {
    handlerThread = std::this_thread::get_id();
    received = signal;
    called.Set();
  }));
  EXPECT_TRUE(ConsoleControl::IsInstalled());
  for (int signal : {SIGINT, SIGQUIT, SIGHUP}) {
    received = 0;
    raise(signal);  // the process is not ended: the handler takes it
    ASSERT_TRUE(called.Wait(5000)) << signal;
    EXPECT_EQ(received, signal);
    EXPECT_NE(handlerThread, std::this_thread::get_id());
  }
  ConsoleControl::Uninstall();
  EXPECT_FALSE(ConsoleControl::IsInstalled());
}

TEST(ConsoleControlTest, UninstallRestoresThePreviousDisposition) {
  struct sigaction ignore = {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction before;
  sigaction(SIGINT, &ignore, &before);
  ASSERT_TRUE(ConsoleControl::Install([](int) {}));
  ConsoleControl::Uninstall();
  struct sigaction now;
  sigaction(SIGINT, nullptr, &now);
  EXPECT_EQ(now.sa_handler, SIG_IGN);
  sigaction(SIGINT, &before, nullptr);
  // Installing again after an uninstall works.
  Event called(false);
  ASSERT_TRUE(ConsoleControl::Install([&](int) { called.Set(); }));
  raise(SIGINT);
  EXPECT_TRUE(called.Wait(5000));
  ConsoleControl::Uninstall();
}

TEST(ConsoleControlTest, UninstallCanLeaveTheBreakSignalsIgnored) {
  constexpr int kSignals[] = {SIGINT, SIGQUIT, SIGHUP, SIGTERM};
  struct sigaction before[std::size(kSignals)];
  for (size_t i = 0; i < std::size(kSignals); ++i) sigaction(kSignals[i], nullptr, &before[i]);
  Event called(false);
  ASSERT_TRUE(ConsoleControl::Install([&](int) { called.Set(); }));
  ConsoleControl::Uninstall(ConsoleControl::Afterwards::kIgnore);
  EXPECT_FALSE(ConsoleControl::IsInstalled());
  for (int signal : kSignals) {
    struct sigaction now;
    sigaction(signal, nullptr, &now);
    EXPECT_EQ(now.sa_handler, SIG_IGN) << signal;
    raise(signal);  // neither ends the process nor reaches the handler
  }
  EXPECT_FALSE(called.IsSet());
  for (size_t i = 0; i < std::size(kSignals); ++i) sigaction(kSignals[i], &before[i], nullptr);
}

// The handler's thread and the signal handler share one descriptor, given
// back by Uninstall.
TEST(ConsoleControlTest, TheHandlerTakesOneDescriptorUntilUninstalled) {
  const int before = test_support::OpenDescriptors();
  Event called(false);
  ASSERT_TRUE(ConsoleControl::Install([&](int) { called.Set(); }));
  EXPECT_EQ(test_support::OpenDescriptors(), before + 1);
  for (int i = 0; i < 3; ++i) {
    called.Reset();
    raise(SIGINT);
    ASSERT_TRUE(called.Wait(5000)) << i;
  }
  ConsoleControl::Uninstall();
  EXPECT_EQ(test_support::OpenDescriptors(), before);
}

void MarkCleanedUp() {
  const char mark = 'c';
  ssize_t ignored = write(STDERR_FILENO, &mark, 1);  // async-signal-safe
  (void)ignored;
}

// The first request to end reaches the handler; a second one ends the
// process by its own default action, after the last cleanup.
TEST(ConsoleControlDeathTest, ASecondRequestToEndEndsTheProcessAfterTheCleanup) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (int stop : {SIGTERM, SIGHUP}) {
    SCOPED_TRACE(stop);
    EXPECT_EXIT(
        {
          signal(SIGHUP, SIG_DFL);
          Event called(false);
          if (!ConsoleControl::Install([&](int) { called.Set(); })) std::_Exit(3);
          ConsoleControl::SetLastCleanup(MarkCleanedUp);
          raise(stop);
          if (!called.Wait(5000)) std::_Exit(4);
          raise(stop);
          std::_Exit(5);
        },
        ::testing::KilledBySignal(stop), "^c$");
  }
}

// Two requests to end sent to a stopped process are taken by two of its
// threads at once when it continues; one of them still counts as the second
// and ends the process, and the handler sees only the first. Each round is a
// new process of several idle threads.
TEST(ConsoleControlTest, TwoRequestsToEndTakenAtOnceStillEndTheProcess) {
  constexpr int kRounds = 1000;
  constexpr int kIdleThreads = 8;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      close(ready[0]);
      signal(SIGHUP, SIG_DFL);
      std::atomic<int> calls{0};
      // A second call means both requests counted as the first.
      if (!ConsoleControl::Install([&](int) {
            if (calls.fetch_add(1) > 0) _exit(8);
          }))
        _exit(3);
      std::vector<std::thread> idle;
      for (int i = 0; i < kIdleThreads; ++i)
        idle.emplace_back([] {
          for (;;) pause();
        });
      if (write(ready[1], "r", 1) != 1) _exit(4);
      std::this_thread::sleep_for(std::chrono::seconds(30));
      _exit(7);  // the second request never ended the process
    }
    close(ready[1]);
    char byte = 0;
    const bool started = read(ready[0], &byte, 1) == 1;
    close(ready[0]);
    int status = 0;
    if (started) {
      EXPECT_EQ(kill(pid, SIGSTOP), 0);
      EXPECT_EQ(waitpid(pid, &status, WUNTRACED), pid);
      EXPECT_TRUE(WIFSTOPPED(status)) << status;
      EXPECT_EQ(kill(pid, SIGTERM), 0);
      EXPECT_EQ(kill(pid, SIGHUP), 0);
      EXPECT_EQ(kill(pid, SIGCONT), 0);
    }
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status)) << "exit code " << WEXITSTATUS(status);
    EXPECT_TRUE(WTERMSIG(status) == SIGTERM || WTERMSIG(status) == SIGHUP) << WTERMSIG(status);
  }
}

// With only the two descriptors of a pipe left (`ulimit -n`), the handler
// is installed and gets its signals: the pipe's own two ends serve. The
// limit is lifted once it is installed, for the sanitizer's own checks.
TEST(ConsoleControlDeathTest, TwoFreeDescriptorsAreEnoughForTheHandler) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        // The two lowest free descriptors, and none free below the limit but them.
        const int first = dup(STDIN_FILENO);
        const int second = dup(STDIN_FILENO);
        close(first);
        close(second);
        struct rlimit before;
        if (getrlimit(RLIMIT_NOFILE, &before) != 0) std::_Exit(2);
        struct rlimit limit = before;
        limit.rlim_cur = static_cast<rlim_t>(second) + 1;
        if (setrlimit(RLIMIT_NOFILE, &limit) != 0) std::_Exit(2);
        Event called(false);
        const bool installed = ConsoleControl::Install([&](int) { called.Set(); });
        if (setrlimit(RLIMIT_NOFILE, &before) != 0) std::_Exit(2);
        if (!installed) std::_Exit(3);
        for (int i = 0; i < 3; ++i) {
          called.Reset();
          raise(SIGINT);
          if (!called.Wait(5000)) std::_Exit(4);
        }
        ConsoleControl::Uninstall();
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

// A process started to ignore SIGHUP (nohup) keeps ignoring it.
TEST(ConsoleControlTest, AnIgnoredHangUpStaysIgnored) {
  struct sigaction ignore = {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction before;
  sigaction(SIGHUP, &ignore, &before);
  ASSERT_TRUE(ConsoleControl::Install([](int) { ADD_FAILURE() << "handler called"; }));
  struct sigaction now;
  sigaction(SIGHUP, nullptr, &now);
  EXPECT_EQ(now.sa_handler, SIG_IGN);
  ConsoleControl::Uninstall();
  sigaction(SIGHUP, nullptr, &now);
  EXPECT_EQ(now.sa_handler, SIG_IGN);
  sigaction(SIGHUP, &before, nullptr);
}

}  // namespace
}  // namespace VTX_PXK
