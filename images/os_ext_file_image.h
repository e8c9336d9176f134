#pragma once
#include <cstdint>

#include "core/file_head.h"
#include "core/notifier.h"
#include "core/result_code.h"
#include "images/signed_file_image.h"

namespace VTX_PXK {

constexpr uint32_t kOSExtImageMagic = 0xE83764D9u;
constexpr uint32_t kOSExtHeaderSize = 12;
/// Header, plus the RSA trailer and the CRC word after the data.
constexpr uint32_t kOSExtOverhead = kOSExtHeaderSize + 184;

/// An OS-extension image: a 12-byte header (magic, version, data length),
/// the data as tagged sub-blocks, then an RSA trailer and the CRC word.
class OSExtFileImage : public SignedFileImage {
 public:
  OSExtFileImage() {}
  ~OSExtFileImage() override {}

  /// True when the file's head or tail shows it is not of this kind: its
  /// load would refuse it (16 or 19). A header whose major version is too
  /// new is left to the load, which names it with 10.
  static bool RulesOut(const FileHead& head);
  /// Checks the header and walks the sub-blocks, then reads the whole file.
  [[nodiscard]] ResultCode LoadImageFileQuiet(const char* path) override;
  /// From caller memory: the image takes exactly data length + 196 bytes,
  /// copied or adopted (the caller keeps adopted bytes alive).
  [[nodiscard]] ResultCode LoadImageBuffer(const uint8_t* data, uint64_t size, bool adopt);
  using SignedFileImage::LoadImageBuffer;
  /// Writes the image to a new file, completely or not at all.
  [[nodiscard]] ResultCode SaveImageFile(const char* path);
  [[nodiscard]] ResultCode SetRegionsFromMap(const FlashRegionMap* map) override;
  uint32_t GetHeaderVersion() const { return version_; }
  void Print(Notifier* notifier, int32_t level);

 private:
  uint32_t version_ = 0;
};

}  // namespace VTX_PXK
