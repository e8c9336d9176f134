/*
 * Runs two CRC registers over bytes fed in order, one for the whole range and one restarted at
 * each window border for later comparison.
 */
#include "core/checked_windows.h"

#include <algorithm>

#include "crypto/crc32.h"

namespace VTX_PXK {

void CheckedWindows::Feed(const uint8_t* bytes, uint64_t n) {
  n = std::min(n, size_ - fed_);
  whole_ = Crc32Update(whole_, bytes, n);
  while (n > 0) {
    // With 100 bytes already in the window, a step takes at most 65436, so it never crosses a
    // border.
    const uint64_t step = std::min(n, kWindow - fed_ % kWindow);
    current_ = Crc32Update(current_, bytes, step);
    fed_ += step;
    bytes += step;
    n -= step;
    if (fed_ % kWindow == 0 || fed_ == size_) {
      crcs_.push_back(current_);
      current_ = 0xFFFFFFFFu;
    }
  }
}

bool CheckedWindows::Matches(uint64_t offset, const uint8_t* bytes, uint64_t n) const {
  if (offset % kWindow != 0 || offset >= size_) return false;
  const uint64_t index = offset / kWindow;
  if (index >= crcs_.size() || n != std::min(kWindow, size_ - offset)) return false;
  return Crc32Update(0xFFFFFFFFu, bytes, n) == crcs_[index];
}

}  // namespace VTX_PXK
