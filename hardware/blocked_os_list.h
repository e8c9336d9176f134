#pragma once
#include <cstddef>
#include <cstdint>

#include "core/result_code.h"

namespace VTX_PXK {

class Notifier;

/// The OS version ranges a device refuses to boot: a count and up to ten
/// ranges {from version, to version, OS-type mask}, as the device reports
/// them (124 bytes: the count word, then 120 bytes of ranges).
class BlockedOSList {
 public:
  static constexpr uint32_t kMaxRanges = 10;
  static constexpr size_t kRangesSize = kMaxRanges * 12;

  BlockedOSList();

  void SetCount(uint32_t count) { count_ = count; }
  /// Copies the 120 bytes of ranges: 0, 4 for null, 2 for a shorter reply
  /// (the list then stays unchanged).
  [[nodiscard]] ResultCode SetRanges(const uint8_t* ranges, size_t length);
  uint32_t GetCount() const { return count_; }
  /// Zeroes `buffer` and copies the 120 bytes of ranges into it; does
  /// nothing for a null buffer or one shorter than 120 bytes.
  void CopyTo(uint8_t* buffer, size_t length) const;

  /// True when one of the first count ranges (at most ten) holds the
  /// version, both ends included, and has the type bit in its mask.
  bool IsBlocked(uint32_t version, uint32_t typeBit) const;

  void Print(Notifier* notifier, const char* title, int32_t level) const;

 private:
  uint32_t UsedRanges() const { return count_ < kMaxRanges ? count_ : kMaxRanges; }
  uint32_t From(uint32_t i) const;
  uint32_t To(uint32_t i) const;
  uint32_t Mask(uint32_t i) const;

  uint32_t count_ = 0;
  uint8_t ranges_[kRangesSize];
};

}  // namespace VTX_PXK
