#pragma once
#include <cstdint>

#include "core/memory_region.h"
#include "core/result_code.h"
#include "images/signed_file_image.h"

namespace VTX_PXK {

/// The signed RAM image the engine uploads: one region in RAM, given at
/// construction, whose bytes are set from the caller's buffer.
class RAMBootImage : public SignedFileImage {
 public:
  /// One region, set to `region`; the image holds its length in bytes.
  explicit RAMBootImage(const MemoryRegion& region);
  ~RAMBootImage() override {}

  /// Copies image-size bytes from `data` and writes the CRC word: 4 null
  /// data, 2 empty image, 3 no buffer, else UpdateTrailerCrc's result.
  [[nodiscard]] ResultCode SetData(const uint8_t* data);
};

}  // namespace VTX_PXK
