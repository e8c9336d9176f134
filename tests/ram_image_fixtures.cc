/*
 * Builds synthetic RAM images and library rows that point at them. An image is laid out in place
 * over a filler buffer, with the checksum written last because it covers everything before it.
 * LibraryTable copies each non-empty image, so its rows do not depend on the caller's vector.
 */
#include "ram_image_fixtures.h"

#include <zlib.h>

#include <stdexcept>

#include "data/ramimages/gen/gzip_member.h"

namespace VTX_PXK {
namespace fixtures {
namespace {

void Put32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

}  // namespace

std::vector<uint8_t> BuildRamImage(const RamImageDesc& desc) {
  // With the default body of 1024 the buffer is 1208 bytes: trailer at 1024, CRC word at 1204. A
  // bodySize below 192 (0x40 + 128) would let the trailer overwrite the metrics record.
  std::vector<uint8_t> image(desc.bodySize + 180 + 4, 0x5A);
  Put32(image, 0, 0xEAFFFFFE);
  Put32(image, 4, 0xD7D32D1F);
  Put32(image, 8, desc.loadAddress);
  Put32(image, 12, desc.loadAddress + 0x40);
  std::fill(image.begin() + 0x40, image.begin() + 0x40 + 128, 0);
  Put32(image, 0x40 + 0, desc.formatVersion);
  Put32(image, 0x40 + 4, 128);
  Put32(image, 0x40 + 8, desc.protocolVersion);
  Put32(image, 0x40 + 12, desc.imageType);
  Put32(image, 0x40 + 16, 2);
  Put32(image, 0x40 + 20, desc.ramSize);
  Put32(image, 0x40 + 24, desc.authType);
  Put32(image, 0x40 + 32, desc.flags);
  Put32(image, 0x40 + 40, 128);
  const size_t t = desc.bodySize;
  std::fill(image.begin() + t, image.begin() + t + 180, 0);
  Put32(image, t + 32, 49);
  Put32(image, t + 36, 128);
  std::fill(image.begin() + t + 40, image.begin() + t + 168, 0xFF);
  Put32(image, t + 168, 180);
  Put32(image, t + 176, 0xD7C82D1F);
  const size_t crcAt = image.size() - 4;
  // The complement undoes zlib's final inversion, leaving the raw register.
  Put32(image, crcAt, ~static_cast<uint32_t>(crc32(0, image.data(), static_cast<uInt>(crcAt))));
  return image;
}

std::vector<uint8_t> Gzip(const std::vector<uint8_t>& data) {
  std::vector<uint8_t> member;
  if (!gen::GzipMember(data, &member)) throw std::runtime_error("deflate");
  return member;
}

int LibraryTable::Add(uint32_t hardwareId, uint32_t qualifier, uint32_t type, uint32_t transport,
                      const std::vector<uint8_t>& image, uint32_t ramStart, uint32_t ramEnd, uint32_t ram2Start,
                      uint32_t ram2End, uint32_t mask) {
  const uint8_t* bytes = nullptr;
  if (!image.empty()) {
    // A deque leaves earlier elements in place on push_back, so pointers already stored in rows
    // stay valid.
    images_.push_back(image);
    bytes = images_.back().data();
  }
  rows_.push_back(HardwareStruct{hardwareId, qualifier, type, transport, bytes, static_cast<uint32_t>(image.size()),
                                 ramStart, ramEnd, ram2Start, ram2End, 2, mask});
  return static_cast<int>(rows_.size()) - 1;
}

}  // namespace fixtures
}  // namespace VTX_PXK
