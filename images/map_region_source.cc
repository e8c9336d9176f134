// MapRegionSource, which hands on the region questions to a map's own
// source, and PlaceImageInRegion.
#include "images/map_region_source.h"

#include "core/file_image.h"

namespace VTX_PXK {

MapRegionSource::MapRegionSource(const FlashRegionMap* map)
    : source_(map != nullptr ? map->GetImageRegionSource() : nullptr) {}

uint32_t MapRegionSource::GetSectorSize(uint32_t address) const {
  return source_ ? source_->GetSectorSize(address) : 0;
}

ResultCode MapRegionSource::GetOSRegion(MemoryRegion* region) const {
  return source_ ? source_->GetOSRegion(region) : Result::kInternalError;
}

ResultCode MapRegionSource::GetDSPOSRegion(MemoryRegion* region) const {
  return source_ ? source_->GetDSPOSRegion(region) : Result::kInternalError;
}

ResultCode MapRegionSource::GetOSExtendedRegion(MemoryRegion* region) const {
  return source_ ? source_->GetOSExtendedRegion(region) : Result::kInternalError;
}

bool MapRegionSource::IsFlashConfigured() const { return source_ ? source_->IsFlashConfigured() : false; }

[[nodiscard]] ResultCode PlaceImageInRegion(FileImage* image, MemoryRegion region, const SectorSizeSource& sectors) {
  if (image->GetSize() > region.GetLengthInBytes(sectors)) return Result::kOSTooBig;
  // Setting the region count marks an image valid, so a not-valid image
  // keeps its regions and is refused.
  if (!image->IsValid()) return Result::kInvalidObject;
  region.SetLengthFromBytes(image->GetSize(), sectors);
  ResultCode rc = image->GetNumRegions() == 1 ? kSuccess : image->SetNumRegions(1);
  if (rc == kSuccess) rc = image->SetRegion(0, region);
  if (rc != kSuccess) return rc;
  return image->IsRegionValid(0) && image->IsValid() ? kSuccess : Result::kInvalidObject;
}

}  // namespace VTX_PXK
