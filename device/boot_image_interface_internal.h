#pragma once
// What the BootImageInterface source files share and the class interface
// does not show.
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "device/boot_image_interface.h"
#include "platform/input_file.h"

namespace VTX_PXK {
namespace boot_image_internal {

// The texts of the loader's refusals of flash commands.
inline constexpr char kOutOfRange[] = "The flash region specified is out of range.  Check Address and length";
inline constexpr char kOverflow[] = "Failure: overflow";
inline constexpr char kWriteProtected[] = "Failure: The flash region specified is write protected.";
inline constexpr char kNotDwordOrWord[] = "Failure: Address / length specified is not a multiple of a DWORD / WORD";
inline constexpr char kNotDword[] = "Failure: Address or length specified is not a multiple of a DWORD";

/// Bytes of the GET_DRAM_INFO record: read as a query, and by FixMisc to
/// see the memory maker.
inline constexpr uint32_t kDramInfoSize = 36;

/// How ERASE_SECTOR and FLASH_DATA refusals end an erase or a write, for
/// image programming and programming from a file alike.
constexpr size_t kFlashRefusalCount = 4;
extern const BootImageInterface::Refusal kEraseSectorRefusals[kFlashRefusalCount];
extern const BootImageInterface::Refusal kFlashDataRefusals[kFlashRefusalCount];

/// A file opened for reading, closed on every way out.
class InputFile {
 public:
  explicit InputFile(const char* path) : file_(path ? OpenInputFile(path) : nullptr) {}
  ~InputFile() {
    if (file_) fclose(file_);
  }
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;
  FILE* get() const { return file_; }

 private:
  FILE* file_;
};

}  // namespace boot_image_internal
}  // namespace VTX_PXK
