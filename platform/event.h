#pragma once
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace VTX_PXK {

constexpr uint32_t kInfinite = 0xFFFFFFFFu;
constexpr int kWaitTimeout = -1;

/// A manual- or auto-reset event. Timed waits count protocol milliseconds
/// of the installed clock (platform/clock.h).
class Event {
 public:
  explicit Event(bool manualReset, bool initialState = false);
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;

  void Set();
  void Reset();
  bool IsSet() const;
  /// True when the event was signalled within the time-out; an auto-reset
  /// event is consumed by the wait that sees it.
  bool Wait(uint32_t timeoutMs = kInfinite);

  /// Waits until one of `events` is signalled; returns its index, or
  /// kWaitTimeout. The lowest signalled index wins.
  static int WaitAny(const std::vector<Event*>& events, uint32_t timeoutMs);

 private:
  struct Waiter;
  bool TryConsumeLocked();

  const bool manualReset_;
  bool signalled_;
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::shared_ptr<Waiter>> waiters_;
};

}  // namespace VTX_PXK
