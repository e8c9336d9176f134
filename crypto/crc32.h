#pragma once
#include <cstdint>

namespace VTX_PXK {

/// Running CRC-32 register (reflected, polynomial 0xEDB88320). Callers start
/// it at 0xFFFFFFFF and store the complement of the register as check word.
class Crc32 {
 public:
  explicit Crc32(uint32_t start = 0xFFFFFFFFu) : value_(start) {}
  uint32_t Update(const void* data, uint32_t length);
  void UpdateRepeated(uint32_t count, uint8_t value);
  uint32_t GetValue() const { return value_; }

 private:
  uint32_t value_;
};

/// The register after feeding `length` bytes into `reg` (no pre/post complement).
uint32_t Crc32Update(uint32_t reg, const void* data, uint64_t length);

}  // namespace VTX_PXK
