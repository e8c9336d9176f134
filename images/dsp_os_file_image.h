#pragma once
#include <cstdint>

#include "core/notifier.h"
#include "core/result_code.h"
#include "hardware/dsp_os.h"
#include "images/signed_file_image.h"

namespace VTX_PXK {

struct FileHead;

constexpr uint32_t kDSPOSImageMagic = 0xD7582D1Fu;

/// A DSP OS image file: a header at byte 12 that locates the DSP OS metrics
/// (and through them the kernel metrics), then signature trailers.
class DSPOSFileImage : public SignedFileImage {
 public:
  DSPOSFileImage() {}
  ~DSPOSFileImage() override {}

  /// Parses the caller's `data` (bounded by the image size), or the image's
  /// own data when null. The image is not valid meanwhile; valid on success.
  [[nodiscard]] ResultCode Parse(const uint8_t* data);
  /// Reads the file (even size, below 4 GiB), parses it, locates the trailers
  /// and refuses overflow code that overlaps the DSP OS range.
  /// True when the file's head shows it is not of this kind: its load would refuse it with 16.
  static bool RulesOut(const FileHead& head);
  [[nodiscard]] ResultCode LoadImageFile(const char* path, Notifier* notifier);
  [[nodiscard]] ResultCode LoadImageFileQuiet(const char* path) override;
  /// From caller memory: copied, or adopted (the caller keeps it alive).
  [[nodiscard]] ResultCode LoadImageBuffer(const uint8_t* data, uint64_t size, bool adopt);
  using SignedFileImage::LoadImageBuffer;
  /// Places the image in the DSP OS region: 2 no region, 86 too big, 5 not valid.
  [[nodiscard]] ResultCode SetRegionsFromMap(const FlashRegionMap* map) override;
  void Print(Notifier* notifier, int32_t level);

  const DSPOS& GetDSPOS() const { return dspos_; }
  /// The kernel's hardware id when valid, else 0.
  uint32_t GetHardwareID() const { return IsValid() ? dspos_.GetHardwareID() : 0; }
  int64_t GetMetricsOffset() const { return metricsOffset_; }

 private:
  DSPOS dspos_;
  int64_t metricsOffset_ = -1;
};

}  // namespace VTX_PXK
