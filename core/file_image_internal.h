#pragma once
// What the FileImage source files share and the class interface does not
// show.
#include <cstdint>

namespace VTX_PXK {
namespace file_image_internal {

inline bool AllBytesAre(const uint8_t* p, uint64_t length, uint8_t value) {
  for (uint64_t i = 0; i < length; ++i)
    if (p[i] != value) return false;
  return true;
}

}  // namespace file_image_internal
}  // namespace VTX_PXK
