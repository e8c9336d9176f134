#pragma once
#include <cstdint>

#include "core/memory_region.h"
#include "core/result_code.h"
#include "core/sector_size_source.h"

namespace VTX_PXK {

/// What a file-system image needs of the device memory map to lay itself
/// onto the device: the file-system partitions, their sector size, whether
/// the layout is fixed yet, and whether the map is in NAND mode.
class FileSystemLayout : public virtual SectorSizeSource {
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

}  // namespace VTX_PXK
