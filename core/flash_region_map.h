#pragma once
#include <cstddef>
#include <cstdint>

#include "core/device_region_source.h"
#include "core/file_system_layout.h"
#include "core/image_region_source.h"
#include "core/memory_region.h"
#include "core/result_code.h"
#include "core/sector_size_source.h"

namespace VTX_PXK {

/// What an image needs of the device memory map to place and check its
/// regions: the flash regions, the number of flash-chip slots and the
/// command-range checks, besides the sector sizes. A map that also knows
/// the named regions or the file-system partitions hands them out.
class FlashRegionMap : public virtual SectorSizeSource {
 public:
  /// Number of flash-chip slots in use.
  virtual uint32_t GetFlashChipSlotCount() const = 0;
  /// Flash region n; non-zero when there is no such region.
  [[nodiscard]] virtual ResultCode GetFlashRegion(uint32_t n, MemoryRegion* region) const = 0;
  /// 0 when a command may touch `region`; otherwise a code, with the reason
  /// composed into `text` (of `textSize` bytes, may be null).
  [[nodiscard]] virtual ResultCode CheckCommandRange(const MemoryRegion& region, char* text, size_t textSize,
                                                     bool ignoreSecure) const = 0;
  /// The same for the ranges a secure device allows.
  [[nodiscard]] virtual ResultCode CheckSecureCommandRange(const MemoryRegion& region, char* text,
                                                           size_t textSize) const = 0;
  /// The OS, DSP OS and OS-extension regions, or null when this map does
  /// not know them.
  virtual const ImageRegionSource* GetImageRegionSource() const { return nullptr; }
  /// The file-system partitions, or null when this map does not know them.
  virtual const FileSystemLayout* GetFileSystemLayout() const { return nullptr; }
  /// The regions only the device memory map knows, or null for any other map.
  virtual const DeviceRegionSource* GetDeviceRegionSource() const { return nullptr; }
};

}  // namespace VTX_PXK
