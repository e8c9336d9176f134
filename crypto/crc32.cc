#include "crypto/crc32.h"

namespace VTX_PXK {
namespace {

struct Crc32Table {
  uint32_t entry[256];
  Crc32Table() {
    for (uint32_t n = 0; n < 256; ++n) {
      uint32_t c = n;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ 0xEDB88320u : c >> 1;
      entry[n] = c;
    }
  }
};

const Crc32Table& Table() {
  static const Crc32Table table;
  return table;
}

}  // namespace

uint32_t Crc32Update(uint32_t reg, const void* data, uint64_t length) {
  const uint32_t* t = Table().entry;
  const uint8_t* p = static_cast<const uint8_t*>(data);
  for (uint64_t i = 0; i < length; ++i) reg = (reg >> 8) ^ t[(reg ^ p[i]) & 0xFF];
  return reg;
}

uint32_t Crc32::Update(const void* data, uint32_t length) {
  value_ = Crc32Update(value_, data, length);
  return value_;
}

void Crc32::UpdateRepeated(uint32_t count, uint8_t value) {
  uint8_t block[4096];
  for (auto& b : block) b = value;
  while (count > 0) {
    uint32_t n = count < sizeof(block) ? count : static_cast<uint32_t>(sizeof(block));
    value_ = Crc32Update(value_, block, n);
    count -= n;
  }
}

}  // namespace VTX_PXK
