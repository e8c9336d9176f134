#pragma once
#include <cstddef>
#include <cstdint>

#include "core/byte_view.h"

namespace VTX_PXK {

/// What a file shows of itself before it is loaded: its size, its first
/// bytes and its last eight, read once. A file kind that can be told from
/// these rules a file out without reading the rest of it.
struct FileHead {
  /// The most of the file's start any kind looks at (a bootrom container's head).
  static constexpr size_t kHeadBytes = 1024;
  static constexpr size_t kTailBytes = 8;

  /// Reads the head of `path`; not `opened` when it is not a readable regular file.
  static FileHead Read(const char* path);

  ByteView Head() const { return ByteView(head, headBytes); }
  /// The last bytes of the file (fewer for a file shorter than the tail).
  ByteView Tail() const { return ByteView(tail, tailBytes); }
  /// A readable file that holds at least one byte: only such a file can be
  /// ruled out from its head (an empty or unreadable one is left to the
  /// kind's load, which gives its own code).
  bool CanRuleOut() const { return opened && size > 0; }

  bool opened = false;
  uint64_t size = 0;
  uint8_t head[kHeadBytes] = {};
  size_t headBytes = 0;
  uint8_t tail[kTailBytes] = {};
  size_t tailBytes = 0;
};

}  // namespace VTX_PXK
