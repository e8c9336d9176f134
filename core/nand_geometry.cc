/*
 * Holds a fixed table of NAND layouts, looks rows up by device id and writes a row out as
 * fixed-offset little-endian bytes. Beside the table it keeps a replaceable list of CPU versions,
 * which starts empty and is unrelated to the rows.
 */
#include "core/nand_geometry.h"

#include <algorithm>
#include <cstring>

namespace VTX_PXK {
namespace {

constexpr uint32_t kNone = 0xFFFFFFFF;

// Values are positional and must follow the field order of NandGeometry. The sizes have to agree:
// 8 sectors of 512 bytes make a 4096-byte page, 64 pages make a 0x40000 block, and 2048 blocks
// make 0x20000000.
#define PXK_NAND_4K(device, maker, m1, m2, otp0, otp1, otp2, otp3, otp4)                                             \
  {                                                                                                                  \
    uint32_t(device) | (uint32_t(maker) << 8), 128, 512, 4096, 0x40000, 0x20000000, 8, 64, 2048, m1, m2, otp0, otp1, \
        otp2, otp3, otp4                                                                                             \
  }
#define PXK_NAND_2K(device, maker, chip, blocks) \
  { uint32_t(device) | (uint32_t(maker) << 8), 64, 512, 2048, 0x20000, chip, 4, 64, blocks, 62, 46, 16, 0, 0, kNone, 7 }

// Order matters, because the lookup stops at the first matching device id: 0x44 yields index 4,
// not 5 or 9.
const NandGeometry kRows[kNandGeometryRowCount] = {
    PXK_NAND_4K(0xBC, 0xEC, 62, 46, 0, 0, 0, kNone, kNone),
    PXK_NAND_2K(0x40, 0xEC, 0x10000000, 2048),
    PXK_NAND_2K(0x30, 0xEC, 0x8000000, 1024),
    PXK_NAND_2K(0x5C, 0xEC, 0x8000000, 1024),
    PXK_NAND_2K(0x44, 0xEC, 0x10000000, 2048),
    PXK_NAND_2K(0x44, 0xEC, 0x10000000, 2048),
    PXK_NAND_2K(0x34, 0xEC, 0x8000000, 1024),
    PXK_NAND_2K(0x30, 0x20, 0x8000000, 1024),
    PXK_NAND_2K(0x40, 0x20, 0x10000000, 2048),
    PXK_NAND_2K(0x44, 0x20, 0x10000000, 2048),
    PXK_NAND_4K(0x50, 0xEC, 53, 37, 16, 49, 4, 0, kNone),
    PXK_NAND_4K(0x54, 0xEC, 53, 37, 16, 49, 4, 0, kNone),
    PXK_NAND_4K(0x50, 0xEC, 53, 37, 16, 49, 4, 0, kNone),
};

#undef PXK_NAND_4K
#undef PXK_NAND_2K

// A function-local static is built on first use, so the list exists even when called during static
// initialization. The returned reference lets the setter replace it in place.
std::vector<uint8_t>& SplitCpuVersions() {
  static std::vector<uint8_t> versions;
  return versions;
}

void Put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

void Put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}

}  // namespace

// The index is not checked; it must be within 0..12.
const NandGeometry& GetNandGeometryRow(int index) { return kRows[index]; }

void EncodeNandGeometryRow(int index, uint8_t out[kNandGeometryRowBytes]) {
  const NandGeometry& r = kRows[index];
  // Clearing first gives the bytes no field covers, 20-23, 28-31 and 68-79, a defined value of
  // zero.
  std::memset(out, 0, kNandGeometryRowBytes);
  // Byte order does not depend on the host: id 0xECBC becomes BC EC 00 00.
  Put32(out + 0, r.id);
  Put32(out + 4, r.spareBytesPerPage);
  Put32(out + 8, r.bytesPerSector);
  Put32(out + 12, r.pageSize);
  Put32(out + 16, r.blockSize);
  Put32(out + 24, r.chipSize);
  Put32(out + 32, r.sectorsPerPage);
  Put32(out + 36, r.pagesPerBlock);
  Put32(out + 40, r.blocks);
  Put16(out + 44, r.marker1Offset);
  Put16(out + 46, r.marker2Offset);
  Put32(out + 48, r.spareBytesPerSector);
  Put32(out + 52, r.otpMarkerPage);
  Put32(out + 56, r.otpMarkerSector);
  Put32(out + 60, r.otpMarkerDataWord);
  Put32(out + 64, r.otpMarkerSpareWord);
}

const NandGeometry* FindNandGeometry(uint8_t deviceId) {
  // Only the device byte is compared, so 0x30 returns the row with maker 0xEC, which precedes the
  // one with maker 0x20.
  for (const NandGeometry& row : kRows)
    if (row.DeviceId() == deviceId) return &row;
  return nullptr;
}

bool IsSplitFirstBlockCpuVersion(uint8_t cpuVersion) {
  const std::vector<uint8_t>& v = SplitCpuVersions();
  return std::find(v.begin(), v.end(), cpuVersion) != v.end();
}

void SetSplitFirstBlockCpuVersions(const std::vector<uint8_t>& versions) { SplitCpuVersions() = versions; }

}  // namespace VTX_PXK
