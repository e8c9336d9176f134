#pragma once
#include <atomic>

namespace VTX_PXK {

/// A one-way request to stop, set from any thread (the engine's Abort) and
/// looked at between the steps of long local work: filling, loading and
/// saving large images, and syncing a large output file to disk.
class AbortSignal {
 public:
  void Set() { set_.store(true, std::memory_order_relaxed); }
  bool IsSet() const { return set_.load(std::memory_order_relaxed); }

 private:
  std::atomic<bool> set_{false};
};

/// True when `abort` is given and set.
inline bool IsAborted(const AbortSignal* abort) { return abort != nullptr && abort->IsSet(); }

}  // namespace VTX_PXK
