#pragma once
#include <cstdint>
#include <vector>

#include "platform/clock.h"

namespace VTX_PXK {

/// A clock that only moves when told to (or when code sleeps on it), so
/// time-outs are exact and instant in tests. Sleeps are recorded.
class VirtualClock : public Clock {
 public:
  uint64_t NowMs() override {
    const uint64_t t = now;
    now += msPerLook;
    return t;
  }
  void SleepMs(uint32_t ms) override {
    sleeps.push_back(ms);
    now += ms;
  }
  std::chrono::nanoseconds ToReal(uint32_t) override { return std::chrono::nanoseconds(0); }
  void Advance(uint64_t ms) { now += ms; }

  uint64_t now = 1000000;
  /// How far the clock moves on each look at it: a loaded machine, where
  /// time passes between any two steps of the code.
  uint32_t msPerLook = 0;
  std::vector<uint32_t> sleeps;
};

}  // namespace VTX_PXK
