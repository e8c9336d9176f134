#pragma once
#include <cstdint>

#include "core/file_head.h"
#include "core/file_image.h"
#include "core/notifier.h"
#include "core/result_code.h"

namespace VTX_PXK {

class MemoryMap;

constexpr uint32_t kQCNVMagic = 0xC7D1BD2C;
constexpr uint32_t kQCNVVersion = 0x20000;
constexpr uint32_t kQCNVHeaderSize = 32;
constexpr uint32_t kQCNVHeaderWords = 8;
constexpr uint32_t kQCNVNoHardwareId = 0xFFFFFFFF;

/// Qualcomm NV data (radio calibration and configuration): a small header
/// kept apart and the data bytes as the image. Tells whether it suits a
/// device and places itself in the device's NV region.
class QCNVFileImage : public FileImage {
 public:
  QCNVFileImage() { ResetHeader(); }
  ~QCNVFileImage() override {}

  /// True when the file's head shows it is not of this kind: its load would
  /// refuse it (4, 16 or 19). A header whose major version is too new is
  /// left to the load, which names it with 10.
  static bool RulesOut(const FileHead& head);
  [[nodiscard]] ResultCode LoadImageFile(const char* path);
  [[nodiscard]] ResultCode LoadImageBuffer(const uint8_t* data, uint64_t length);
  void Print(Notifier* notifier, int32_t level) const;

  using FileImage::SetRegionsFromMap;
  /// Needs a MemoryMap; 4 for any other map.
  [[nodiscard]] ResultCode SetRegionsFromMap(const FlashRegionMap* map) override;
  [[nodiscard]] ResultCode SetRegionsFromMap(const MemoryMap& map);
  bool IsHardwareMismatch(uint32_t hardwareId) override;

  uint32_t GetDataVersion() const { return header_[3]; }
  void SetDataVersion(uint32_t version) { header_[3] = version; }
  uint32_t GetHardwareIdOffset() const { return header_[5]; }
  /// Header word `index` (0 to 7) as loaded.
  uint32_t GetHeaderWord(uint32_t index) const { return index < kQCNVHeaderWords ? header_[index] : 0; }

  /// The current 32-byte header of this data; 16 when not valid.
  [[nodiscard]] ResultCode BuildHeader(uint8_t out[kQCNVHeaderSize]) const;
  [[nodiscard]] ResultCode CopyFrom(const QCNVFileImage& other);
  [[nodiscard]] ResultCode SaveImageFile(const char* path);

 private:
  void ResetHeader();
  /// Header words from `length` bytes of a header.
  void TakeHeader(const uint8_t* bytes, uint32_t length);
  /// The u32 at the hardware-id offset of the data; false when outside it.
  bool ReadHardwareId(uint32_t* id) const;

  uint32_t header_[kQCNVHeaderWords];
};

}  // namespace VTX_PXK
