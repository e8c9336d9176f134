#pragma once
#include <cstdint>

namespace VTX_PXK {

/// What the OS's file-system compatibility check needs of a file-system
/// image's header: its code versions and its 8 compatibility bytes.
class FileSystemVersionSource {
 public:
  virtual ~FileSystemVersionSource() {}
  virtual uint32_t GetFsCodeVersion() const = 0;
  virtual uint32_t GetAppFsCodeVersion() const = 0;
  /// The 8 compatibility bytes (file-system families the image also suits).
  virtual const uint8_t* GetCompatInfo() const = 0;
};

}  // namespace VTX_PXK
