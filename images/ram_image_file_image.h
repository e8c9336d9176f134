#pragma once
#include <cstdint>

#include "core/notifier.h"
#include "core/result_code.h"
#include "hardware/ram_image_metrics.h"
#include "images/signed_file_image.h"

namespace VTX_PXK {

struct FileHead;

constexpr uint32_t kRamImageMagic = 0xD7D32D1Fu;

/// A RAM-resident loader file: a header at byte 4 with the load address and
/// the address of its metrics record, then signature trailers.
class RamImageFileImage : public SignedFileImage {
 public:
  RamImageFileImage() {}
  ~RamImageFileImage() override {}

  /// Parses `data` of `size` bytes, or the image's own data when null.
  [[nodiscard]] virtual ResultCode Parse(const uint8_t* data, uint64_t size);
  /// Copies the bytes (at least 560) in after parsing them.
  [[nodiscard]] ResultCode LoadImageBuffer(const uint8_t* data, uint64_t size) override;
  /// True when the file's head shows it is not of this kind: its load would refuse it with 16.
  static bool RulesOut(const FileHead& head);
  [[nodiscard]] ResultCode LoadImageFileQuiet(const char* path) override;
  void Print(Notifier* notifier, int32_t level);

  /// The header's load address, -1 before a successful parse.
  int64_t GetLoadAddress() const { return loadAddress_; }
  int64_t GetMetricsOffset() const { return metricsOffset_; }
  const RamImageMetrics& GetMetrics() const { return metrics_; }

 private:
  RamImageMetrics metrics_;
  int64_t metricsOffset_ = -1;
  int64_t loadAddress_ = -1;
};

}  // namespace VTX_PXK
