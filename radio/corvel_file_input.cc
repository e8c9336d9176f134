/*
 * Moves a byte position through an open C stream or a caller's memory buffer, so that a reader can
 * seek and read either one the same way.
 */
#include "radio/corvel_file_input.h"

#include <sys/types.h>

#include <cstring>

namespace VTX_PXK {

uint64_t FileInput::Tell() {
  const off_t position = ftello(file_);
  return position < 0 ? 0 : static_cast<uint64_t>(position);
}

bool FileInput::Seek(uint64_t position) {
  // A position above INT64_MAX would turn negative in the signed off_t cast.
  if (position > static_cast<uint64_t>(INT64_MAX)) return false;
  return fseeko(file_, static_cast<off_t>(position), SEEK_SET) == 0;
}

uint32_t FileInput::Read(uint8_t* buffer, uint32_t n) {
  if (buffer == nullptr || n == 0) return 0;
  return static_cast<uint32_t>(fread(buffer, 1, n, file_));
}

bool MemInput::Seek(uint64_t position) {
  // Seeking past the end is allowed, as on a file; reads there give 0.
  position_ = position;
  return true;
}

uint32_t MemInput::Read(uint8_t* buffer, uint32_t n) {
  if (buffer == nullptr || position_ >= size_) return 0;
  const uint64_t left = size_ - position_;
  // Compared with what is left, so position_ + n cannot wrap.
  if (n <= left) {
    std::memcpy(buffer, buffer_ + position_, n);
    position_ += n;
    return n;
  }
  std::memcpy(buffer, buffer_ + position_, static_cast<size_t>(left));
  position_ = size_;
  return 0;
}

}  // namespace VTX_PXK
