#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/memory_region.h"
#include "images/memory_map_fs_layout.h"

namespace VTX_PXK {
namespace fixtures {

/// Header fields of a file-system image file, written by the format rules
/// (a field is written only when `version` carries it).
struct FsImageFields {
  uint32_t magic = 0xD7F02D1F;
  uint32_t version = 0x10005;
  uint32_t headerLength = 40;
  uint32_t sectorCount = 2;
  uint32_t sectorSize = 0x10000;
  uint32_t fsCode = 0x04010203;
  uint32_t appFsCode = 0;
  uint8_t compat[8] = {4, 3, 0, 0, 0, 0, 0, 0};
  uint32_t hardwareId = 0x00A1B2C3;
};

/// Sector i of a fixture image holds bytes (i * 7 + k) & 0xFF, k the offset in it.
uint8_t FsFixtureByte(uint32_t sector, uint32_t offsetInSector);
/// `sectors` sectors of `sectorSize` bytes of the fixture pattern.
std::vector<uint8_t> BuildFsSectors(uint32_t sectors, uint32_t sectorSize);
/// The header cut or zero-padded to headerLength bytes, then `data`.
std::vector<uint8_t> BuildFsImageFile(const FsImageFields& f, const std::vector<uint8_t>& data);

/// A file-system layout with fixed partitions of one sector size, for tests
/// of laying images onto a device.
class FakeFsLayout : public FileSystemLayout {
 public:
  FakeFsLayout(uint32_t sectorSize, std::vector<MemoryRegion> partitions)
      : sectorSize_(sectorSize), partitions_(std::move(partitions)) {}
  bool fixed = true;
  bool nand = false;
  uint32_t GetSectorSize(uint32_t) const override { return sectorSize_; }
  bool HasOnlyFixedFS() const override { return fixed; }
  uint32_t GetFSAlignment() const override { return sectorSize_; }
  uint32_t GetFSPartitionCount() const override { return static_cast<uint32_t>(partitions_.size()); }
  ResultCode GetFSPartitionRegion(int32_t n, MemoryRegion* region) const override {
    if (n < 0 || static_cast<size_t>(n) >= partitions_.size()) return 4;
    *region = partitions_[n];
    return 0;
  }
  bool IsNAND() const override { return nand; }

 private:
  uint32_t sectorSize_;
  std::vector<MemoryRegion> partitions_;
};

}  // namespace fixtures
}  // namespace VTX_PXK
