#pragma once
#include <cstdint>

#include "core/file_image.h"
#include "core/notifier.h"
#include "core/result_code.h"
#include "hardware/app_metrics.h"
#include "hardware/mapping.h"

namespace VTX_PXK {

struct FileHead;

constexpr uint32_t kAppImageMagic = 0xD7CC2D1Fu;

/// An application image: a header at byte 0 with the base address and the
/// address of its metrics record, whose address fields name words inside
/// the image. Also reads the application linked into an OS image.
class AppFileImage : public virtual FileImage {
 public:
  AppFileImage() {}
  ~AppFileImage() override {}
  AppFileImage(const AppFileImage&) = delete;
  AppFileImage& operator=(const AppFileImage&) = delete;

  /// Parses `data` (`bound` bytes available), or the own data when null.
  [[nodiscard]] ResultCode Parse(const uint8_t* data, uint64_t bound);
  /// Reads the file; its size must be the application's memory-map length.
  /// True when the file's head shows it is not of this kind: its load would refuse it with 16.
  static bool RulesOut(const FileHead& head);
  [[nodiscard]] ResultCode LoadImageFile(const char* path);
  /// From caller memory holding at least the memory-map length (`bound`
  /// bytes available): copied, or adopted (the caller keeps it alive).
  [[nodiscard]] ResultCode LoadImageBuffer(const uint8_t* data, uint64_t bound, bool adopt);
  void Print(Notifier* notifier, int32_t level) const { app_.Print(notifier, level); }

  const App& GetApp() const { return app_; }
  int64_t GetMetricsOffset() const { return metricsOffset_; }

 private:
  SimpleShift mapping_;
  App app_;
  int64_t metricsOffset_ = -1;
};

}  // namespace VTX_PXK
