#include "images/ram_boot_image.h"

#include <cstring>

namespace VTX_PXK {

RAMBootImage::RAMBootImage(const MemoryRegion& region) {
  if (SetNumRegions(1) == kSuccess) (void)SetRegion(0, region);  // region 0 exists after SetNumRegions(1)
  (void)SetSize(region.GetLength(),
                DataStorage::kAllocate);  // a failed allocation leaves the image invalid, which its users check
}

ResultCode RAMBootImage::SetData(const uint8_t* data) {
  if (data == nullptr) return Result::kBadParameters;
  if (GetSize() == 0) return Result::kInternalError;
  if (GetData() == nullptr) return Result::kOutOfMemory;
  std::memcpy(GetData(), data, static_cast<size_t>(GetSize()));
  return UpdateTrailerCrc();
}

}  // namespace VTX_PXK
