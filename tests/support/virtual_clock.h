#pragma once
// The tests' clock: protocol time that moves only when told to, or, geared,
// a multiple of wall time.
#include <chrono>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/clock.h"

namespace VTX_PXK {

/// A clock that only moves when told to (or when code sleeps on it), so
/// time-outs are exact and instant in tests. Sleeps and timed waits are
/// recorded.
///
/// Geared (`Geared` or SetGear), it runs `factor` times faster than wall time
/// instead, and sleeps really sleep: the clock of tests whose waits race
/// helper threads. A change of gear keeps the time it shows continuous.
class VirtualClock : public Clock {
 public:
  struct Geared {
    uint32_t factor;
  };
  explicit VirtualClock(uint64_t startMs = 1000000) : now(startMs) {}
  explicit VirtualClock(Geared gear) { SetGear(gear.factor); }

  uint64_t NowMs() override {
    {
      std::lock_guard<std::mutex> lock(gearMutex_);
      if (factor_ != 0) return GearedNowNs() / 1000000u;
    }
    const uint64_t t = now;
    now += msPerLook;
    return t;
  }
  void SleepMs(uint32_t ms) override {
    if (IsGeared()) {
      std::this_thread::sleep_for(ToReal(ms));
      return;
    }
    sleeps.push_back(ms);
    now += ms;
  }
  std::chrono::nanoseconds ToReal(uint32_t ms) override {
    std::lock_guard<std::mutex> lock(gearMutex_);
    if (factor_ != 0) return std::chrono::nanoseconds(static_cast<uint64_t>(ms) * 1000000u / factor_);
    ++timedWaits;
    return waitsInRealTime ? std::chrono::nanoseconds(std::chrono::milliseconds(ms)) : std::chrono::nanoseconds(0);
  }
  void Advance(uint64_t ms) { now += ms; }

  /// From now on the clock runs `factor` times faster than wall time, from
  /// the time it shows (0: it stands still again, at that time).
  void SetGear(uint32_t factor) {
    std::lock_guard<std::mutex> lock(gearMutex_);
    const uint64_t shownNs = factor_ != 0 ? GearedNowNs() : now * 1000000u;
    baseProtocolNs_ = shownNs;
    baseSteadyNs_ = SteadyNs();
    factor_ = factor;
    if (factor == 0) now = shownNs / 1000000u;
  }
  bool IsGeared() const {
    std::lock_guard<std::mutex> lock(gearMutex_);
    return factor_ != 0;
  }

  uint64_t now = 1000000;
  /// How far the clock moves on each look at it: a loaded machine, where
  /// time passes between any two steps of the code.
  uint32_t msPerLook = 0;
  std::vector<uint32_t> sleeps;
  /// How often code asked for the real length of a timed wait.
  int timedWaits = 0;
  /// Timed waits last as long in real time as asked (a wait that another
  /// thread ends); otherwise they end at once.
  bool waitsInRealTime = false;

 private:
  static uint64_t SteadyNs() {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
  }
  uint64_t GearedNowNs() const { return baseProtocolNs_ + (SteadyNs() - baseSteadyNs_) * factor_; }

  mutable std::mutex gearMutex_;
  uint32_t factor_ = 0;
  uint64_t baseSteadyNs_ = 0;
  uint64_t baseProtocolNs_ = 0;
};

}  // namespace VTX_PXK
