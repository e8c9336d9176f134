#pragma once
#include <cstdint>

#include "core/notifier.h"
#include "core/result_code.h"
#include "hardware/os_metrics.h"
#include "images/signed_file_image.h"

namespace VTX_PXK {

struct FileHead;

constexpr uint32_t kOSImageMagic = 0xD7A82D1Fu;
constexpr uint32_t kOSImageMagicAlt = 0xD7EE2D1Fu;
constexpr uint32_t kCodeSignatureEnd = 0x7FFFFFFFu;

/// Rule of data/model_rules naming the device models whose OS links its
/// application at an alias 0x38000000 above its flash place.
extern const char kOSAppAliasRule[];
/// Rule naming the device model whose OS builds are scanned for a known defect.
extern const char kOSDefectiveBuildRule[];

/// One entry of an OS image's code-signature table.
struct CodeSignatureEntry {
  uint32_t id = 0;
  const uint8_t* data = nullptr;  ///< the signature data in the image (null when outside it)
};

/// A device OS image: a header at byte 32 that locates the OS metrics, the
/// kernel metrics, an optional linked application, LDR section and
/// code-signature table, and the signature trailers at the end.
class OSFileImage : public SignedFileImage {
 public:
  OSFileImage() {}
  ~OSFileImage() override {}

  /// True when the file's head shows it is not of this kind: its load would refuse it with 16.
  static bool RulesOut(const FileHead& head);
  [[nodiscard]] ResultCode LoadImageFileQuiet(const char* path) override;
  /// Parses `data` (`size` bytes), or the image's own data when null. The
  /// image is not valid meanwhile; valid exactly when the OS metrics are.
  [[nodiscard]] virtual ResultCode Parse(const uint8_t* data, uint64_t size);
  /// From caller memory holding at least end - start bytes: copied, or
  /// adopted (the caller keeps adopted bytes alive and frees them).
  [[nodiscard]] virtual ResultCode LoadImageBuffer(const uint8_t* data, uint64_t size, bool adopt);
  using SignedFileImage::LoadImageBuffer;
  [[nodiscard]] virtual ResultCode LoadImageFile(const char* path, Notifier* notifier);
  /// Walks the LDR section at `section` (inside the image): 0 when its last
  /// record ends exactly at the stated length, else 88.
  [[nodiscard]] virtual ResultCode ValidateLDRSection(const uint8_t* section);
  virtual uint32_t GetCodeSignatureCount();
  virtual bool GetCodeSignatureEntry(uint32_t index, CodeSignatureEntry* entry);
  /// Places the image in the device's OS region: 2 no region, 64 the OS
  /// start is not the region's, 86 too big, 5 not valid.
  [[nodiscard]] ResultCode SetRegionsFromMap(const FlashRegionMap* map) override;

  /// The image byte that holds OS address `address`, or null outside the image.
  uint8_t* AddressToData(uint32_t address);
  const OS& GetOS() const { return os_; }
  int64_t GetMetricsOffset() const { return metricsOffset_; }
  void Print(Notifier* notifier, int32_t level);

 protected:
  /// Takes the metrics record of `from` (for images that present another's bytes).
  void CopyMetricsFrom(const OSFileImage& from) {
    os_ = from.os_;
    metricsOffset_ = from.metricsOffset_;
  }

 private:
  /// Steps after the bytes are in place: CRC word, trailers, LDR section, DSP ROM2.
  [[nodiscard]] ResultCode FinishLoad();

  OS os_;
  int64_t metricsOffset_ = -1;
};

}  // namespace VTX_PXK
