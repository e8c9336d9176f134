/*
 * Builds a filesystem image as a version-dependent header followed by sector data. The sector
 * bytes follow a formula, so a test can compute an expected byte without keeping the image.
 */
#include "tests/fs_image_fixture.h"

#include <algorithm>

namespace VTX_PXK {
namespace fixtures {
namespace {

void Put32(std::vector<uint8_t>* out, size_t offset, uint32_t v) {
  for (int i = 0; i < 4; ++i) (*out)[offset + i] = static_cast<uint8_t>(v >> (8 * i));
}

}  // namespace

uint8_t FsFixtureByte(uint32_t sector, uint32_t offsetInSector) {
  // The sum wraps at 256: sector 37, offset 0 gives 259, stored as 3.
  return static_cast<uint8_t>(sector * 7 + offsetInSector);
}

std::vector<uint8_t> BuildFsSectors(uint32_t sectors, uint32_t sectorSize) {
  std::vector<uint8_t> data(size_t(sectors) * sectorSize);
  for (uint32_t s = 0; s < sectors; ++s)
    for (uint32_t k = 0; k < sectorSize; ++k) data[size_t(s) * sectorSize + k] = FsFixtureByte(s, k);
  return data;
}

std::vector<uint8_t> BuildFsImageFile(const FsImageFields& f, const std::vector<uint8_t>& data) {
  std::vector<uint8_t> out(40, 0);
  Put32(&out, 0, f.magic);
  Put32(&out, 4, f.version);
  Put32(&out, 8, f.headerLength);
  Put32(&out, 12, f.sectorCount);
  // Each version step adds a field; in older versions its bytes stay zero.
  if (f.version >= 0x10001) Put32(&out, 16, f.sectorSize);
  if (f.version >= 0x10002) Put32(&out, 20, f.fsCode);
  if (f.version >= 0x10003) Put32(&out, 24, f.appFsCode);
  if (f.version >= 0x10004) std::copy(f.compat, f.compat + 8, out.begin() + 28);
  if (f.version >= 0x10005) Put32(&out, 36, f.hardwareId);
  // Resizing also cuts off fields beyond headerLength, while a longer header is zero-filled.
  out.resize(f.headerLength, 0);  // a shorter header's data starts inside the 40 bytes
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

}  // namespace fixtures
}  // namespace VTX_PXK
