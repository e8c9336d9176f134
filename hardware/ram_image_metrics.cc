/*
 * Holds one RAM-loader metrics record in a 128-byte heap block and reads it back by offset.
 * SetMetrics checks a record before copying it in, and loaded_ remembers how many bytes were
 * really supplied. The HWV queries trust only that part, while plain fields past it read as zero.
 */
#include "hardware/ram_image_metrics.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace VTX_PXK {

RamImageMetrics::RamImageMetrics() {
  try {
    block_.assign(kRamImageMetricsSize, 0);
  } catch (const std::bad_alloc&) {
    block_.clear();
  }
}

RamImageMetrics::RamImageMetrics(ByteView block, int64_t length) : RamImageMetrics() {
  if (!block.Empty())
    (void)SetMetrics(block, length);  // a refused record leaves the object invalid, which its users check
}

ResultCode RamImageMetrics::SetMetrics(ByteView block, int64_t length) {
  uint32_t version;
  if (block.Empty() || length == 0 || !block.ReadU32(0, &version)) return Result::kBadParameters;
  if ((version >> 16) != 1) return Result::kFileNotValid;
  if (block_.empty()) return Result::kInternalError;
  const uint64_t want = length < 0 ? block.U32(4) : static_cast<uint64_t>(length);
  // With length -1, a length field of 200 and a view of 100 bytes, 100 bytes are taken.
  const uint64_t n = std::min<uint64_t>({want, kRamImageMetricsSize, block.Size()});
  // Zeroing first keeps a shorter record from showing the tail of the one before it.
  std::fill(block_.begin(), block_.end(), 0);
  std::memcpy(block_.data(), block.Data(), n);
  loaded_ = static_cast<uint32_t>(n);
  valid_ = true;
  present_ = true;
  return kSuccess;
}

ResultCode RamImageMetrics::Clear() {
  if (block_.empty()) return Result::kInternalError;
  std::fill(block_.begin(), block_.end(), 0);
  loaded_ = 0;
  valid_ = true;
  present_ = false;
  return kSuccess;
}

int32_t RamImageMetrics::GetHWVCount() const {
  if (!HasHWVTable()) return -1;
  const uint64_t offset = Word(40), count = Word(44);
  // This test keeps the unsigned subtraction below from wrapping. With 128 bytes loaded, offset
  // 100 and a count of 20, (128 - 100) / 4 gives 7 entries.
  if (offset >= loaded_) return 0;
  return static_cast<int32_t>(std::min<uint64_t>(count, (loaded_ - offset) / 4));
}

const uint8_t* RamImageMetrics::GetHWVEntry(int32_t index) const {
  if (index < 0 || index >= GetHWVCount()) return nullptr;
  return ByteView(block_.data(), loaded_).At(Word(40) + 4ull * static_cast<uint32_t>(index), 4);
}

}  // namespace VTX_PXK
