/*
 * Builds small binary images in memory for tests, writing words in little-endian order. Length,
 * magic and size fields are taken from the caller and not checked against the data, so malformed
 * images can be built as easily as sound ones.
 */
#include "tests/small_image_fixtures.h"

#include <algorithm>

namespace VTX_PXK {
namespace fixtures {
namespace {

void Append32(std::vector<uint8_t>* out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out->push_back(static_cast<uint8_t>(v >> (8 * i)));
}

void Put32(std::vector<uint8_t>* out, size_t offset, uint32_t v) {
  for (int i = 0; i < 4; ++i) (*out)[offset + i] = static_cast<uint8_t>(v >> (8 * i));
}

}  // namespace

std::vector<uint8_t> BuildLdrChain(const std::vector<LdrBlock>& blocks) {
  std::vector<uint8_t> out;
  for (const LdrBlock& b : blocks) {
    // The first word carries the block's own offset. A 5-byte payload after the 10-byte header is
    // padded from 15 to 16, so the next block starts with 0xB10C0010.
    Append32(&out, 0xB10C0000u + static_cast<uint32_t>(out.size()));
    Append32(&out, b.lengthField);
    out.push_back(static_cast<uint8_t>(b.flags));
    out.push_back(static_cast<uint8_t>(b.flags >> 8));
    // With bit 0 set the payload is left out, whatever lengthField says.
    if ((b.flags & 1) == 0) out.insert(out.end(), b.payload.begin(), b.payload.end());
    while (out.size() % 4 != 0) out.push_back(0xCC);
  }
  return out;
}

std::vector<uint8_t> BuildSwPartList(const std::vector<std::string>& names, uint32_t size, uint32_t magic) {
  // At least 332 bytes, so the fixed writes up to offset 331 fit; the final resize cuts a smaller
  // image.
  std::vector<uint8_t> out(std::max<uint32_t>(size, 332), 0xFF);
  Put32(&out, 0, magic);
  Put32(&out, 44, static_cast<uint32_t>(names.size()));
  for (size_t i = 0; i < names.size() && i < 16; ++i) {
    size_t at = 48 + 16 * i;
    std::copy(names[i].begin(), names[i].end(), out.begin() + at);
    // A 16-byte name fills its slot and gets no terminator.
    if (names[i].size() < 16) out[at + names[i].size()] = 0;
  }
  Put32(&out, 320, 856);
  Put32(&out, 324, 5);
  Put32(&out, 328, 0x13131313);
  out.resize(size);
  return out;
}

std::vector<uint8_t> BuildLabelBody(const std::vector<std::string>& slots) {
  std::vector<uint8_t> out(8192, 0);
  for (size_t i = 0; i < slots.size() && i < 8; ++i)
    std::copy(slots[i].begin(), slots[i].end(), out.begin() + 1024 * i);
  return out;
}

std::vector<uint8_t> BuildQcnvFile(const QcnvFields& f, const std::vector<uint8_t>& data) {
  std::vector<uint8_t> out;
  Append32(&out, f.magic);
  Append32(&out, f.version);
  // A negative dataLength stands for the real data size.
  Append32(&out, f.dataLength >= 0 ? static_cast<uint32_t>(f.dataLength) : static_cast<uint32_t>(data.size()));
  Append32(&out, f.dataVersion);
  if (f.version >= 0x20000) {
    Append32(&out, f.headerSize);
    Append32(&out, f.hwidOffset);
    Append32(&out, f.spare1);
    Append32(&out, f.spare2);
    out.resize(f.headerSize, 0);  // a shorter header drops words, a longer one is padded
  }
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

}  // namespace fixtures
}  // namespace VTX_PXK
