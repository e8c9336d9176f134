#include "core/file_head.h"

#include "platform/input_file.h"

namespace VTX_PXK {

FileHead FileHead::Read(const char* path) {
  FileHead h;
  uint64_t size = 0;
  if (!ReadInputHead(path, h.head, sizeof(h.head), &h.headBytes, &size)) return h;
  h.opened = true;
  h.size = size;
  if (size > h.headBytes) {
    const uint64_t from = size >= kTailBytes ? size - kTailBytes : 0;
    uint64_t again = 0;
    if (!ReadInputAt(path, from, h.tail, sizeof(h.tail), &h.tailBytes, &again) || again != size) h.tailBytes = 0;
  } else {
    // The whole file is in the head: its tail is the head's end.
    const size_t n = h.headBytes < kTailBytes ? h.headBytes : kTailBytes;
    for (size_t i = 0; i < n; ++i) h.tail[i] = h.head[h.headBytes - n + i];
    h.tailBytes = n;
  }
  return h;
}

}  // namespace VTX_PXK
