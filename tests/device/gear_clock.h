#pragma once
// A test clock whose speed can change during a test without time jumping.
#include <chrono>
#include <cstdint>
#include <mutex>
#include <thread>

#include "platform/clock.h"

namespace VTX_PXK {

/// Runs `factor` times faster than wall time, like FastClock; `SetFactor`
/// changes the speed from now on, keeping protocol time continuous. Tests
/// connect at a slow speed (the connection's waits race helper threads) and
/// may then speed up for waits nothing races, such as a reply time-out.
class GearClock : public Clock {
 public:
  explicit GearClock(uint32_t factor) : factor_(factor ? factor : 1), baseNs_(SteadyNs()) {}
  uint64_t NowMs() override {
    std::lock_guard<std::mutex> lock(mutex_);
    return NowLocked() / 1000000u;
  }
  void SleepMs(uint32_t ms) override { std::this_thread::sleep_for(ToReal(ms)); }
  std::chrono::nanoseconds ToReal(uint32_t ms) override {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::chrono::nanoseconds(static_cast<uint64_t>(ms) * 1000000u / factor_);
  }
  void SetFactor(uint32_t factor) {
    std::lock_guard<std::mutex> lock(mutex_);
    baseProtocolNs_ = NowLocked();
    baseNs_ = SteadyNs();
    factor_ = factor ? factor : 1;
  }

 private:
  static uint64_t SteadyNs() {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count());
  }
  // Protocol nanoseconds since the clock was made (plus a start far from 0).
  uint64_t NowLocked() const { return baseProtocolNs_ + (SteadyNs() - baseNs_) * factor_; }

  std::mutex mutex_;
  uint32_t factor_;
  uint64_t baseNs_;
  uint64_t baseProtocolNs_ = 1000000000000ull;
};

}  // namespace VTX_PXK
