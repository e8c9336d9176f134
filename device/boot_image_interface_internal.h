#pragma once
// What the BootImageInterface source files share and the class interface
// does not show.
#include <cstdio>

#include "platform/input_file.h"

namespace VTX_PXK {
namespace boot_image_internal {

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
