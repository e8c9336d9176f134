// The wait for a device that never comes, over the program's whole run: how
// many times the connection is tried under -t, how long each try waits for
// the device, the pause between two tries and the time the run takes in all,
// on a clock the test controls.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "app/cmd_line_notifier.h"
#include "app/main_run.h"
#include "device/sim_service_binding.h"
#include "platform/clock.h"
#include "sim/sim_profiles.h"
#include "sim/sim_service.h"
#include "support/captured_file.h"
#include "support/scripted_keys.h"

namespace VTX_PXK {
namespace {

/// One wait of the run's own thread: a sleep, or a timed wait on events.
struct Step {
  bool sleep;
  uint32_t ms;
  bool operator==(const Step& other) const { return sleep == other.sleep && ms == other.ms; }
};

void PrintTo(const Step& step, std::ostream* os) { *os << (step.sleep ? "sleep " : "wait ") << step.ms; }

/// The clock of the thread that runs the program: its sleeps and timed waits
/// are recorded and end at once. Other threads (the run's watcher, the
/// service's) sleep and wait in real time.
class RunThreadClock : public Clock {
 public:
  uint64_t NowMs() override { return now_.load(); }
  void SleepMs(uint32_t ms) override {
    if (!OnRunThread()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(ms));
      return;
    }
    steps.push_back({true, ms});
    now_ += ms;
  }
  std::chrono::nanoseconds ToReal(uint32_t ms) override {
    if (!OnRunThread()) return std::chrono::milliseconds(ms);
    steps.push_back({false, ms});
    return std::chrono::nanoseconds(0);
  }

  /// The run's thread's waits, in order; read once the run is over.
  std::vector<Step> steps;

 private:
  bool OnRunThread() const { return std::this_thread::get_id() == runThread_; }

  const std::thread::id runThread_ = std::this_thread::get_id();
  std::atomic<uint64_t> now_{1000000};
};

/// A wait the run makes and whether it lasts its whole length.
struct ExpectedStep {
  Step step;
  bool runsOut;
};

/// The waits of a run whose wanted device never comes, with -t`timeoutMs`.
/// Each attempt first waits for the channel it does not hold to close
/// (nothing is open: that ends at once), then waits the whole -t for the
/// device; half a second passes between two attempts. At the end the run
/// waits for its watcher, the transport closes its channel and the run
/// looks at the watcher again: each of these ends at once.
std::vector<ExpectedStep> NeverComingDeviceWaits(uint32_t timeoutMs) {
  const ExpectedStep closeChannel = {{false, 1000}, false};
  const ExpectedStep device = {{false, timeoutMs}, true};
  const ExpectedStep pause = {{true, 500}, true};
  const int attempts = 4;
  std::vector<ExpectedStep> steps;
  for (int attempt = 0; attempt < attempts; ++attempt) {
    if (attempt > 0) steps.push_back(pause);
    steps.push_back(closeChannel);
    steps.push_back(device);
  }
  const ExpectedStep endOfRun = {{false, 1000}, false};
  steps.insert(steps.end(), {endOfRun, endOfRun, endOfRun});
  return steps;
}

struct WaitCase {
  const char* timeoutOption;
  uint32_t timeoutMs;
  /// 4 times -t, and 3 pauses of 500 ms.
  uint64_t totalMs;
  /// "gives up after about N seconds", as the README has it.
  uint64_t aboutSeconds;
};

const WaitCase kWaitCases[] = {
    {"-t1000", 1000, 5500, 6},
    {"-t5000", 5000, 21500, 22},
};

void PrintTo(const WaitCase& c, std::ostream* os) { *os << c.timeoutOption; }

class ConnectWaitRunTest : public ::testing::TestWithParam<WaitCase> {};

// The README's run: pxk asked for a GUID that no offered device has, with a
// bound on the wait.
TEST_P(ConnectWaitRunTest, ANeverComingDeviceIsGivenUpAfterFourAttemptsHalfASecondApart) {
  const WaitCase& c = GetParam();
  RunThreadClock clock;
  ScopedClock scoped(&clock);
  std::shared_ptr<sim::SimService> service;
  SimServiceBinding binding(&service);
  sim::SimDeviceFile file;
  std::string error;
  ASSERT_TRUE(sim::MakeProfileDevice("nor", sim::ProfileOptions(), &file, &error)) << error;
  file.guid = "{7E5A0001-0000-4000-8000-000000000001}";
  service->AddDevice(std::move(file), "");
  service->Flush();

  test_support::CapturedFile out;
  test_support::CapturedFile err;
  test_support::ScriptedKeys keys;
  keys.SetNotInteractive();
  const char* words[] = {"-nologo", "-g{7E5A0001-0000-4000-8000-0000000000FF}", c.timeoutOption, "INFO"};
  int code = -1;
  {
    CmdLineNotifier notifier(out.get(), err.get(), &keys);
    code = RunMain(4, words, notifier);
  }
  EXPECT_EQ(code, 34);
  EXPECT_EQ(out.Text(),
            "Connecting to Bootrom: \n"
            "--> WaitForDevice timed out\n"
            "--> WaitForDevice timed out\n"
            "--> WaitForDevice timed out\n"
            "--> WaitForDevice timed out\n"
            "\n"
            "An error occured, only limited device information available\n"
            "\n"
            "\n"
            "\n"
            "Error: Could not connect to USB Device\n"
            "\n");

  const std::vector<ExpectedStep> expected = NeverComingDeviceWaits(c.timeoutMs);
  std::vector<Step> expectedSteps;
  for (const ExpectedStep& e : expected) expectedSteps.push_back(e.step);
  ASSERT_EQ(clock.steps, expectedSteps);
  uint64_t totalMs = 0;
  for (size_t i = 0; i < expected.size(); ++i)
    if (expected[i].runsOut) totalMs += clock.steps[i].ms;
  EXPECT_EQ(totalMs, c.totalMs);
  EXPECT_EQ((totalMs + 500) / 1000, c.aboutSeconds);
}

INSTANTIATE_TEST_SUITE_P(EachBound, ConnectWaitRunTest, ::testing::ValuesIn(kWaitCases),
                         [](const ::testing::TestParamInfo<WaitCase>& info) {
                           return std::string(info.param.timeoutOption + 1);
                         });

}  // namespace
}  // namespace VTX_PXK
