/*
 * Lets the package load run first and looks for the signature trailers only in an image that
 * loaded; if either step fails, the trailer offsets are forgotten and the image is marked not
 * valid.
 */
#include "images/signed_ump_file_image.h"

namespace VTX_PXK {

ResultCode SignedUMPFileImage::LocateAfterLoad(ResultCode rc) {
  if (rc == kSuccess) rc = VerifySignature(kSignatureBest, true);
  if (rc != kSuccess) {
    ClearTrailers();
    SetValid(false);
  }
  return rc;
}

ResultCode SignedUMPFileImage::LoadImageBuffer(const uint8_t* data, uint64_t size) {
  return LocateAfterLoad(UMPFileImage::LoadImageBuffer(data, size));
}

ResultCode SignedUMPFileImage::LoadImageFileQuiet(const char* path) {
  return LocateAfterLoad(UMPFileImage::LoadImageFileQuiet(path));
}

void SignedUMPFileImage::Print(Notifier* notifier, int32_t level) {
  UMPFileImage::Print(notifier, level);
  PrintSignatures(notifier, level, "UMP");
}

}  // namespace VTX_PXK
