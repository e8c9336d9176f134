/*
 * Lets code written against FileSystemLayout work on a device MemoryMap: each call goes straight
 * to the map, and its answer or result code comes back unchanged.
 */
#pragma once
#include <cstdint>

#include "core/file_system_layout.h"
#include "core/memory_region.h"
#include "core/result_code.h"
#include "core/sector_size_source.h"
#include "hardware/memory_map.h"

namespace VTX_PXK {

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
  // Held by reference, so the map must outlive this object, and a later change to it shows in the
  // next call.
  const MemoryMap& map_;
};

}  // namespace VTX_PXK
