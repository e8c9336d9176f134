#pragma once
#include <cstdint>
#include <memory>

#include "core/file_image.h"
#include "core/notifier.h"
#include "core/result_code.h"
#include "hardware/elf_image.h"
#include "hardware/ump_header.h"

namespace VTX_PXK {

struct FileHead;

/// A user-mode process package: a UMPHeader, an ELF image and a trailer
/// (which may hold signature trailers), ended by a CRC word.
class UMPFileImage : public virtual FileImage {
 public:
  UMPFileImage() {}
  ~UMPFileImage() override {}

  /// Parses `data` (`size` bytes), or the image's own data when null.
  [[nodiscard]] virtual ResultCode Parse(const uint8_t* data, uint64_t size);
  [[nodiscard]] virtual ResultCode LoadImageBuffer(const uint8_t* data, uint64_t size);
  /// True when the file's head shows it is not of this kind: its load would refuse it with 16.
  static bool RulesOut(const FileHead& head);
  [[nodiscard]] virtual ResultCode LoadImageFile(const char* path, Notifier* notifier);
  [[nodiscard]] virtual ResultCode LoadImageFileQuiet(const char* path);
  virtual void Print(Notifier* notifier, int32_t level);

  /// Writes the CRC word into a last word of 0 or 0xFFFFFFFF; 2 when not valid.
  [[nodiscard]] ResultCode FillTrailerCrc();

  const UMPHeader& GetHeader() const { return header_; }
  /// The ELF part's reader; null before the first parse.
  const ElfImage* GetElfImage() const { return elf_.get(); }

 protected:
  [[nodiscard]] ResultCode FailLoad(ResultCode rc) {
    SetValid(false);
    return rc;
  }

 private:
  UMPHeader header_;
  std::unique_ptr<ElfImage> elf_;
};

}  // namespace VTX_PXK
