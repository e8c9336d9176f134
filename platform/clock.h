#pragma once
#include <chrono>
#include <cstdint>

namespace VTX_PXK {

/// The one monotonic clock of the program. Protocol code measures and waits
/// in protocol milliseconds through it; tests install a faster clock so that
/// the timings stay exact in the product while the suite never waits long.
class Clock {
 public:
  virtual ~Clock() {}
  /// Protocol milliseconds since an arbitrary origin.
  virtual uint64_t NowMs() = 0;
  /// Sleeps for `ms` protocol milliseconds.
  virtual void SleepMs(uint32_t ms) = 0;
  /// The real time that `ms` protocol milliseconds take.
  virtual std::chrono::nanoseconds ToReal(uint32_t ms) = 0;
};

/// Wall time, one protocol millisecond per millisecond.
class RealClock : public Clock {
 public:
  uint64_t NowMs() override;
  void SleepMs(uint32_t ms) override;
  std::chrono::nanoseconds ToReal(uint32_t ms) override;
};

/// Time that runs `factor` times faster than wall time (tests).
class FastClock : public Clock {
 public:
  explicit FastClock(uint32_t factor) : factor_(factor ? factor : 1) {}
  uint64_t NowMs() override;
  void SleepMs(uint32_t ms) override;
  std::chrono::nanoseconds ToReal(uint32_t ms) override;

 private:
  uint32_t factor_;
};

/// The clock in use; the real one unless a test installed another.
Clock& GetClock();
/// Installs `clock` (null restores the real clock); returns the previous one.
Clock* SetClock(Clock* clock);

/// Scoped installation of a clock for a test.
class ScopedClock {
 public:
  explicit ScopedClock(Clock* clock) : previous_(SetClock(clock)) {}
  ~ScopedClock() { SetClock(previous_); }
  ScopedClock(const ScopedClock&) = delete;
  ScopedClock& operator=(const ScopedClock&) = delete;

 private:
  Clock* previous_;
};

}  // namespace VTX_PXK
