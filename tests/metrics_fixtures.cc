#include "metrics_fixtures.h"

#include <zlib.h>

namespace VTX_PXK {
namespace fixtures {

Bytes& Bytes::U8(uint8_t v) {
  data_.push_back(v);
  return *this;
}
Bytes& Bytes::U16(uint16_t v) { return U8(static_cast<uint8_t>(v)).U8(static_cast<uint8_t>(v >> 8)); }
Bytes& Bytes::U32(uint32_t v) { return U16(static_cast<uint16_t>(v)).U16(static_cast<uint16_t>(v >> 16)); }
Bytes& Bytes::Raw(const std::vector<uint8_t>& v) {
  data_.insert(data_.end(), v.begin(), v.end());
  return *this;
}
Bytes& Bytes::Text(const std::string& text, size_t width) { return PutText(data_.size(), text, width); }

Bytes& Bytes::PutU8(size_t offset, uint8_t v) {
  if (data_.size() < offset + 1) data_.resize(offset + 1);
  data_[offset] = v;
  return *this;
}
Bytes& Bytes::PutU16(size_t offset, uint16_t v) {
  PutU8(offset, static_cast<uint8_t>(v));
  return PutU8(offset + 1, static_cast<uint8_t>(v >> 8));
}
Bytes& Bytes::PutU32(size_t offset, uint32_t v) {
  PutU16(offset, static_cast<uint16_t>(v));
  return PutU16(offset + 2, static_cast<uint16_t>(v >> 16));
}
Bytes& Bytes::PutText(size_t offset, const std::string& text, size_t width) {
  if (data_.size() < offset + width) data_.resize(offset + width);
  for (size_t i = 0; i < width; ++i) data_[offset + i] = i < text.size() ? static_cast<uint8_t>(text[i]) : 0;
  return *this;
}

uint32_t ZlibCrc32(const void* data, size_t length) {
  return static_cast<uint32_t>(crc32(crc32(0L, Z_NULL, 0), static_cast<const Bytef*>(data), static_cast<uInt>(length)));
}

MctEntry MctWords(uint8_t type, std::initializer_list<uint32_t> words, uint8_t b2, uint8_t b3) {
  Bytes b;
  b.U8(b2).U8(b3);
  for (uint32_t w : words) b.U32(w);
  return MctEntry{type, b.Vec()};
}

std::vector<uint8_t> BuildMct(const std::vector<MctEntry>& entries, uint32_t version, bool withCrc,
                              bool withEndWord) {
  Bytes b;
  b.U32(0x92BE564A).U32(version);
  for (const MctEntry& e : entries) {
    b.U8(e.type);
    b.U8(static_cast<uint8_t>(e.lengthOverride >= 0 ? e.lengthOverride : e.payload.size() + 2));
    b.Raw(e.payload);
  }
  if (withCrc) {
    uint32_t crc = ZlibCrc32(b.Data(), b.Size());
    b.U8(9).U8(8).U16(0).U32(crc);
  }
  if (withEndWord) b.U32(0xFFFFFFFF);
  return b.Vec();
}

}  // namespace fixtures
}  // namespace VTX_PXK
