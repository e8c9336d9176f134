#pragma once
#include <cstdint>
#include <vector>

namespace VTX_PXK {

/// One row of the NAND geometry table: the page, spare and block layout of
/// a NAND device, found by its device-id byte.
struct NandGeometry {
  uint32_t id;  // device id in byte 0, maker id in byte 1
  uint32_t spareBytesPerPage;
  uint32_t bytesPerSector;
  uint32_t pageSize;
  uint32_t blockSize;
  uint32_t chipSize;
  uint32_t sectorsPerPage;
  uint32_t pagesPerBlock;
  uint32_t blocks;
  uint16_t marker1Offset;  // byte offsets of the marker words in the spare area
  uint16_t marker2Offset;
  uint32_t spareBytesPerSector;  // the OTP marker's placement (0xFFFFFFFF: none)
  uint32_t otpMarkerPage;
  uint32_t otpMarkerSector;
  uint32_t otpMarkerDataWord;
  uint32_t otpMarkerSpareWord;

  uint8_t DeviceId() const { return static_cast<uint8_t>(id); }
  uint8_t MakerId() const { return static_cast<uint8_t>(id >> 8); }
};

constexpr int kNandGeometryRowCount = 13;
constexpr int kNandGeometryRowBytes = 80;

/// Row `index` (0..12) of the table.
const NandGeometry& GetNandGeometryRow(int index);

/// The 80-byte little-endian form of row `index`.
void EncodeNandGeometryRow(int index, uint8_t out[kNandGeometryRowBytes]);

/// The first row whose device id equals `deviceId`, or null. Rows whose
/// device id repeats an earlier row's are never found.
const NandGeometry* FindNandGeometry(uint8_t deviceId);

/// The CPU versions (HWV class 2) of the devices whose 4096-byte-page NAND
/// takes a first block written split into 2048-byte halves. Device data:
/// the shipped list is empty until the values are supplied.
bool IsSplitFirstBlockCpuVersion(uint8_t cpuVersion);

/// Replaces that list (the test seam); an empty list clears it.
void SetSplitFirstBlockCpuVersions(const std::vector<uint8_t>& versions);

}  // namespace VTX_PXK
