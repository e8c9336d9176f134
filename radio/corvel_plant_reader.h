#pragma once
#include <cstdint>

#include "images/plant_file_image.h"

namespace VTX_PXK {

/// Reads secondary-processor flash files for the plant image through
/// CorvelFileImage: its platform ids for the setters' checks, and its printout.
class CorvelPlantReader : public CorvelFileReader {
 public:
  [[nodiscard]] ResultCode ReadPlatforms(const uint8_t* data, uint64_t size, uint32_t* ids, uint32_t capacity,
                                         uint32_t* count) const override;
  void Print(const uint8_t* data, uint64_t size, Notifier* notifier, int32_t level) const override;
  [[nodiscard]] ResultCode ReadCodeVersion(const uint8_t* data, uint64_t size, uint32_t* version) const override;
  [[nodiscard]] ResultCode ReadCodeDigest(const uint8_t* data, uint64_t size, uint8_t* digest20) const override;
  [[nodiscard]] ResultCode WriteDigestFile(const uint8_t* data, uint64_t size, const char* path) const override;
  [[nodiscard]] ResultCode WriteFlashBinary(const uint8_t* data, uint64_t size, const char* path,
                                            bool swapBytes) const override;

  /// The one reader of the program (installed with SetCorvelFileReader).
  static const CorvelPlantReader& Instance();
};

}  // namespace VTX_PXK
