#include "platform/console_control.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <thread>

#include "platform/event.h"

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
  for (int signal : {SIGINT, SIGQUIT}) {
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
  struct sigaction before[2];
  sigaction(SIGINT, nullptr, &before[0]);
  sigaction(SIGQUIT, nullptr, &before[1]);
  Event called(false);
  ASSERT_TRUE(ConsoleControl::Install([&](int) { called.Set(); }));
  ConsoleControl::Uninstall(ConsoleControl::Afterwards::kIgnore);
  EXPECT_FALSE(ConsoleControl::IsInstalled());
  for (int signal : {SIGINT, SIGQUIT}) {
    struct sigaction now;
    sigaction(signal, nullptr, &now);
    EXPECT_EQ(now.sa_handler, SIG_IGN) << signal;
    raise(signal);  // neither ends the process nor reaches the handler
  }
  EXPECT_FALSE(called.IsSet());
  sigaction(SIGINT, &before[0], nullptr);
  sigaction(SIGQUIT, &before[1], nullptr);
}

}  // namespace
}  // namespace VTX_PXK
