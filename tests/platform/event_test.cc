#include "platform/event.h"

#include <gtest/gtest.h>

#include <thread>

#include "platform/clock.h"
#include "support/virtual_clock.h"

namespace VTX_PXK {
namespace {

TEST(Event, ManualResetStaysSignalledAutoResetIsConsumed) {
  Event manual(true), automatic(false);
  manual.Set();
  automatic.Set();
  EXPECT_TRUE(manual.Wait(0));
  EXPECT_TRUE(manual.Wait(0));
  EXPECT_TRUE(automatic.Wait(0));
  EXPECT_FALSE(automatic.Wait(0));
  manual.Reset();
  EXPECT_FALSE(manual.Wait(0));
}

TEST(Event, TimedWaitRunsOnTheInstalledClock) {
  FastClock fast(20000);
  ScopedClock scoped(&fast);
  Event e(true);
  auto begin = std::chrono::steady_clock::now();
  // 2 protocol minutes, 6 real milliseconds: far inside the bound however
  // loaded the machine, far outside it on the real clock.
  EXPECT_FALSE(e.Wait(120000));
  EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(30));
}

TEST(Event, WaitAnyReturnsTheSignalledIndex) {
  Event a(true), b(false), c(true);
  std::thread t([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    b.Set();
  });
  EXPECT_EQ(Event::WaitAny({&a, &b, &c}, kInfinite), 1);
  t.join();
  EXPECT_FALSE(b.IsSet());  // auto-reset consumed by the wait
  c.Set();
  a.Set();
  EXPECT_EQ(Event::WaitAny({&a, &b, &c}, 0), 0);
  a.Reset();
  c.Reset();
  EXPECT_EQ(Event::WaitAny({&a, &b, &c}, 10), kWaitTimeout);
}

TEST(Event, ZeroTimeOutPollsWithoutATimedWait) {
  VirtualClock clock;  // counts the timed waits it is asked for
  clock.waitsInRealTime = true;
  ScopedClock scoped(&clock);
  Event manual(true), automatic(false);
  EXPECT_FALSE(manual.Wait(0));
  EXPECT_EQ(Event::WaitAny({&manual, &automatic}, 0), kWaitTimeout);
  automatic.Set();
  EXPECT_EQ(Event::WaitAny({&manual, &automatic}, 0), 1);
  EXPECT_EQ(Event::WaitAny({&manual, &automatic}, 0), kWaitTimeout);  // consumed
  manual.Set();
  EXPECT_TRUE(manual.Wait(0));
  EXPECT_EQ(clock.timedWaits, 0);
  // A later Set still wakes a waiter: polling left nothing registered.
  std::thread t([&] { automatic.Set(); });
  manual.Reset();
  EXPECT_EQ(Event::WaitAny({&manual, &automatic}, kInfinite), 1);
  t.join();
}

}  // namespace
}  // namespace VTX_PXK
