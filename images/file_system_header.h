#pragma once
#include <cstdint>

#include "hardware/file_system_version_source.h"

namespace VTX_PXK {

constexpr uint32_t kFileSystemHeaderMagic = 0xD7F02D1F;
constexpr uint32_t kFileSystemHeaderVersion = 0x10005;
constexpr uint32_t kFileSystemHeaderSize = 40;
constexpr uint32_t kFileSystemCompatBytes = 8;

/// The header values of a file-system image: sector geometry, the
/// file-system code versions it was made for, the families it also suits and
/// the hardware it was taken from.
class FileSystemHeader : public FileSystemVersionSource {
 public:
  FileSystemHeader() {}
  ~FileSystemHeader() override {}

  uint32_t GetSectorCount() const { return sectorCount_; }
  uint32_t GetSectorSize() const { return sectorSize_; }
  bool HasSectorSize() const { return sectorSizeSet_; }
  uint32_t GetFsCodeVersion() const override { return fsCodeVersion_; }
  uint32_t GetAppFsCodeVersion() const override { return appFsCodeVersion_; }
  uint32_t GetHardwareID() const { return hardwareId_; }
  const uint8_t* GetCompatInfo() const override { return compat_; }
  /// Compatibility byte `index`; 0 above 7.
  uint8_t GetCompatInfo(uint32_t index) const { return index < kFileSystemCompatBytes ? compat_[index] : 0; }
  void SetCompatInfo(uint32_t index, uint8_t family) {
    if (index < kFileSystemCompatBytes) compat_[index] = family;
  }
  /// Stores the version and makes its top byte compatibility byte 0.
  void SetFsCodeVersion(uint32_t version) {
    fsCodeVersion_ = version;
    compat_[0] = static_cast<uint8_t>(version >> 24);
  }
  void SetAppFsCodeVersion(uint32_t version) { appFsCodeVersion_ = version; }
  void SetHardwareID(uint32_t hardwareId) { hardwareId_ = hardwareId; }
  /// The 40-byte file header of the current version.
  void BuildHeader(uint8_t out[kFileSystemHeaderSize]) const;

 protected:
  friend class PlantFileImage;  // takes another image's header values
  /// Takes the fields a header of `version` carries (`record` holds at least
  /// 40 bytes) and supplies defaults for the ones it lacks.
  void TakeHeaderFields(const uint8_t* record, uint32_t version);

  uint32_t sectorCount_ = 0;
  uint32_t sectorSize_ = 0;
  bool sectorSizeSet_ = false;
  uint32_t fsCodeVersion_ = 0;
  uint32_t appFsCodeVersion_ = 0;
  uint8_t compat_[kFileSystemCompatBytes] = {};
  uint32_t hardwareId_ = 0;
};

}  // namespace VTX_PXK
