#pragma once
#include "core/memory_region.h"
#include "core/result_code.h"
#include "core/sector_size_source.h"

namespace VTX_PXK {

/// What the image classes ask of the device memory map to place themselves:
/// the OS, DSP OS and OS-extension regions, whether a flash configuration
/// was applied, and sector sizes.
class ImageRegionSource : public virtual SectorSizeSource {
 public:
  [[nodiscard]] virtual ResultCode GetOSRegion(MemoryRegion* region) const = 0;
  [[nodiscard]] virtual ResultCode GetDSPOSRegion(MemoryRegion* region) const = 0;
  [[nodiscard]] virtual ResultCode GetOSExtendedRegion(MemoryRegion* region) const = 0;
  virtual bool IsFlashConfigured() const = 0;
};

}  // namespace VTX_PXK
