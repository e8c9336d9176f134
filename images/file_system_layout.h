#pragma once
#include <cstdint>

#include "core/memory_region.h"
#include "core/result_code.h"
#include "core/sector_size_source.h"
#include "hardware/memory_map.h"

namespace VTX_PXK {

/// What a file-system image needs of the device memory map to lay itself
/// onto the device: the file-system partitions, their sector size, whether
/// the layout is fixed yet, and whether the map is in NAND mode.
class FileSystemLayout : public SectorSizeSource {
 public:
  /// False while the file-system layout depends on an OS not yet given.
  virtual bool HasOnlyFixedFS() const = 0;
  /// The sector size of the file-system partitions.
  virtual uint32_t GetFSAlignment() const = 0;
  virtual uint32_t GetFSPartitionCount() const = 0;
  /// Partition n; non-zero when there is no such partition.
  [[nodiscard]] virtual ResultCode GetFSPartitionRegion(int32_t n, MemoryRegion* region) const = 0;
  virtual bool IsNAND() const = 0;
};

/// The file-system layout of a device memory map.
class MemoryMapFSLayout : public FileSystemLayout {
 public:
  explicit MemoryMapFSLayout(const MemoryMap& map) : map_(map) {}
  uint32_t GetSectorSize(uint32_t address) const override { return map_.GetSectorSize(address); }
  bool HasOnlyFixedFS() const override { return map_.HasOnlyFixedFS(); }
  uint32_t GetFSAlignment() const override { return map_.GetFSAlignment(); }
  uint32_t GetFSPartitionCount() const override { return map_.GetFSPartitionCount(); }
  [[nodiscard]] ResultCode GetFSPartitionRegion(int32_t n, MemoryRegion* region) const override {
    return map_.GetFSPartitionRegion(n, region);
  }
  bool IsNAND() const override { return map_.IsNAND(); }

 private:
  const MemoryMap& map_;
};

}  // namespace VTX_PXK
