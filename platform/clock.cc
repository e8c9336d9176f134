/*
 * Derives real and accelerated milliseconds from the steady clock and keeps the installed clock in
 * an atomic pointer, null meaning the real one.
 */
#include "platform/clock.h"

#include <atomic>
#include <thread>

namespace VTX_PXK {
namespace {

RealClock g_realClock;
std::atomic<Clock*> g_clock{nullptr};

uint64_t SteadyNs() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

}  // namespace

uint64_t RealClock::NowMs() { return SteadyNs() / 1000000u; }
void RealClock::SleepMs(uint32_t ms) { std::this_thread::sleep_for(ToReal(ms)); }
std::chrono::nanoseconds RealClock::ToReal(uint32_t ms) { return std::chrono::milliseconds(ms); }

// Scaling before dividing keeps fractions: at factor 10, 2500000 ns gives 25, not 20.
uint64_t FastClock::NowMs() { return SteadyNs() * factor_ / 1000000u; }
void FastClock::SleepMs(uint32_t ms) { std::this_thread::sleep_for(ToReal(ms)); }
std::chrono::nanoseconds FastClock::ToReal(uint32_t ms) {
  // The cast keeps the product in 64 bits; 5 ms at factor 10 becomes 500000 ns.
  return std::chrono::nanoseconds(static_cast<uint64_t>(ms) * 1000000u / factor_);
}

Clock& GetClock() {
  Clock* c = g_clock.load(std::memory_order_acquire);
  return c ? *c : g_realClock;
}

Clock* SetClock(Clock* clock) { return g_clock.exchange(clock, std::memory_order_acq_rel); }

}  // namespace VTX_PXK
