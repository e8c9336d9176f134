#pragma once
#include <cstdint>

namespace VTX_PXK {

/// Running CRC-32 register (reflected, polynomial 0xEDB88320). Callers start
/// it at 0xFFFFFFFF and store the complement of the register as check word.
class Crc32 {
 public:
  explicit Crc32(uint32_t start = 0xFFFFFFFFu) : value_(start) {}
  /// Feeds the bytes and returns the new register.
  uint32_t Update(const void* data, uint32_t length);
  /// The same for buffers of 4 GiB and more.
  uint32_t Update64(const void* data, uint64_t length);
  /// Feeds `count` copies of `value` without a buffer (O(log count)).
  void UpdateRepeated(uint32_t count, uint8_t value);
  void UpdateRepeated64(uint64_t count, uint8_t value);
  uint32_t GetValue() const { return value_; }

 private:
  uint32_t value_;
};

/// The register after feeding `length` bytes into `reg` (no pre/post complement).
uint32_t Crc32Update(uint32_t reg, const void* data, uint64_t length);

/// The register after feeding `count` copies of `value` into `reg`.
uint32_t Crc32UpdateRepeated(uint32_t reg, uint64_t count, uint8_t value);

}  // namespace VTX_PXK
