#pragma once
// Fixture generators for RAM-loader images and library tables, written from
// the format rules (header, metrics record, trailer) apart from the
// program's own readers; gzip members come from zlib.
#include <cstdint>
#include <deque>
#include <vector>

#include "data/ram_image_library.h"

namespace VTX_PXK {
namespace fixtures {

/// Fields of one synthetic RAM-loader image.
struct RamImageDesc {
  uint32_t loadAddress = 0x80000000;
  uint32_t formatVersion = 0x00010009;
  uint32_t protocolVersion = 0x00010010;
  uint32_t imageType = 2;
  uint32_t ramSize = 0x00100000;
  uint32_t authType = 0;
  uint32_t flags = 0;        ///< bit 0: secondary-processor tunnel
  uint32_t bodySize = 1024;  ///< bytes before the trailer
};

/// Header, metrics record at 0x40, filler, an unsigned RSA trailer and the CRC word.
std::vector<uint8_t> BuildRamImage(const RamImageDesc& desc);

/// A gzip member of `data` (zlib, best compression).
std::vector<uint8_t> Gzip(const std::vector<uint8_t>& data);

/// A library table whose rows own their image bytes (kept alive here).
class LibraryTable {
 public:
  /// Adds a row; `image` may be empty (no image). Returns its index.
  int Add(uint32_t hardwareId, uint32_t qualifier, uint32_t type, uint32_t transport, const std::vector<uint8_t>& image,
          uint32_t ramStart = 0x80000000, uint32_t ramEnd = 0x8000FFFF, uint32_t ram2Start = 0xFFFFFFFF,
          uint32_t ram2End = 0xFFFFFFFF, uint32_t mask = 5);
  HardwareStruct* Rows() { return rows_.data(); }
  uint32_t Count() const { return static_cast<uint32_t>(rows_.size()); }
  HardwareStruct& operator[](int i) { return rows_[i]; }

 private:
  std::deque<std::vector<uint8_t>> images_;
  std::vector<HardwareStruct> rows_;
};

}  // namespace fixtures
}  // namespace VTX_PXK
