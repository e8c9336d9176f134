#pragma once
#include <cstdint>

#include "images/signed_file_image.h"
#include "images/ump_file_image.h"

namespace VTX_PXK {

/// A UMP package whose trailer holds signature trailers: the package parse
/// plus the signed-image part, over one image.
class SignedUMPFileImage : public UMPFileImage, public SignedFileImage {
 public:
  SignedUMPFileImage() {}
  ~SignedUMPFileImage() override {}

  /// The package load, then the trailers located; either failing leaves
  /// the image not valid.
  [[nodiscard]] ResultCode LoadImageBuffer(const uint8_t* data, uint64_t size) override;
  [[nodiscard]] ResultCode LoadImageFileQuiet(const char* path) override;
  /// The package report, then the signatures under "UMP".
  void Print(Notifier* notifier, int32_t level) override;

 private:
  [[nodiscard]] ResultCode LocateAfterLoad(ResultCode rc);
};

}  // namespace VTX_PXK
