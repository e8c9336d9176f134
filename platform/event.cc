#include "platform/event.h"

#include <algorithm>
#include <chrono>

#include "platform/clock.h"

namespace VTX_PXK {

// A wait on several events registers one of these with each of them, so a
// Set on any of them wakes the waiter.
struct Event::Waiter {
  std::mutex mutex;
  std::condition_variable cv;
  bool woken = false;
};

Event::Event(bool manualReset, bool initialState) : manualReset_(manualReset), signalled_(initialState) {}

void Event::Set() {
  std::vector<std::shared_ptr<Waiter>> waiters;
  {
    // Notify under the lock: a woken waiter may destroy the event as soon as
    // it can take the mutex, so Set must not touch `this` after unlocking.
    std::lock_guard<std::mutex> lock(mutex_);
    signalled_ = true;
    waiters = waiters_;
    cv_.notify_all();
  }
  for (auto& w : waiters) {
    std::lock_guard<std::mutex> lock(w->mutex);
    w->woken = true;
    w->cv.notify_all();
  }
}

void Event::Reset() {
  std::lock_guard<std::mutex> lock(mutex_);
  signalled_ = false;
}

bool Event::IsSet() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return signalled_;
}

bool Event::TryConsumeLocked() {
  if (!signalled_) return false;
  if (!manualReset_) signalled_ = false;
  return true;
}

bool Event::Wait(uint32_t timeoutMs) {
  std::unique_lock<std::mutex> lock(mutex_);
  // A time-out of 0 only polls: no timed sleep in the kernel.
  if (timeoutMs == 0) return TryConsumeLocked();
  if (timeoutMs == kInfinite) {
    cv_.wait(lock, [this] { return signalled_; });
  } else {
    auto deadline = std::chrono::steady_clock::now() + GetClock().ToReal(timeoutMs);
    if (!cv_.wait_until(lock, deadline, [this] { return signalled_; })) return false;
  }
  return TryConsumeLocked();
}

int Event::WaitAny(const std::vector<Event*>& events, uint32_t timeoutMs) {
  auto waiter = std::make_shared<Waiter>();
  auto tryAll = [&]() -> int {
    for (size_t i = 0; i < events.size(); ++i) {
      std::lock_guard<std::mutex> lock(events[i]->mutex_);
      if (events[i]->TryConsumeLocked()) return static_cast<int>(i);
    }
    return kWaitTimeout;
  };
  // A time-out of 0 only polls: nothing is registered and nothing sleeps.
  if (timeoutMs == 0) return tryAll();
  for (Event* e : events) {
    std::lock_guard<std::mutex> lock(e->mutex_);
    e->waiters_.push_back(waiter);
  }
  auto unregister = [&]() {
    for (Event* e : events) {
      std::lock_guard<std::mutex> lock(e->mutex_);
      e->waiters_.erase(std::remove(e->waiters_.begin(), e->waiters_.end(), waiter), e->waiters_.end());
    }
  };
  bool infinite = timeoutMs == kInfinite;
  auto deadline =
      std::chrono::steady_clock::now() + (infinite ? std::chrono::nanoseconds(0) : GetClock().ToReal(timeoutMs));
  int result = kWaitTimeout;
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(waiter->mutex);
      waiter->woken = false;
    }
    result = tryAll();
    if (result != kWaitTimeout) break;
    std::unique_lock<std::mutex> lock(waiter->mutex);
    if (infinite) {
      waiter->cv.wait(lock, [&] { return waiter->woken; });
    } else if (!waiter->cv.wait_until(lock, deadline, [&] { return waiter->woken; })) {
      lock.unlock();
      result = tryAll();
      break;
    }
  }
  unregister();
  return result;
}

}  // namespace VTX_PXK
