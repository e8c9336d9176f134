#pragma once
// MapRegionSource, the region source behind a handed-in memory map, and
// PlaceImageInRegion, which places an image in one region.
#include <cstdint>

#include "core/flash_region_map.h"
#include "core/image_region_source.h"
#include "core/memory_region.h"
#include "core/result_code.h"
#include "core/sector_size_source.h"

namespace VTX_PXK {

/// The region source behind a map handed to SetRegionsFromMap: the one the
/// map hands out (the device memory map, test maps). Not usable when the
/// map has none (or for null).
class MapRegionSource : public ImageRegionSource {
 public:
  explicit MapRegionSource(const FlashRegionMap* map);

  bool IsUsable() const { return source_ != nullptr; }
  uint32_t GetSectorSize(uint32_t address) const override;
  [[nodiscard]] ResultCode GetOSRegion(MemoryRegion* region) const override;
  [[nodiscard]] ResultCode GetDSPOSRegion(MemoryRegion* region) const override;
  [[nodiscard]] ResultCode GetOSExtendedRegion(MemoryRegion* region) const override;
  bool IsFlashConfigured() const override;

 private:
  const ImageRegionSource* source_ = nullptr;
};

/// Region 0 of `image` placed in `region` with the image's length (rounded to
/// whole sectors when the region counts sectors): 86 when the image is larger
/// than the region, else 0 when both region and image are valid, else 5.
class FileImage;
[[nodiscard]] ResultCode PlaceImageInRegion(FileImage* image, MemoryRegion region, const SectorSizeSource& sectors);

}  // namespace VTX_PXK
