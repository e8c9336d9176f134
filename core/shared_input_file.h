#pragma once
#include <cstdint>
#include <cstdio>
#include <memory>

namespace VTX_PXK {

/// An input file kept open for the images whose bytes are regions of it:
/// they read their bytes where they lie, when they are needed, instead of
/// holding a copy. Shared by those images; closed with the last of them.
class SharedInputFile {
 public:
  /// The open file, or null when `path` is not a readable regular file.
  static std::shared_ptr<SharedInputFile> Open(const char* path);
  ~SharedInputFile();
  SharedInputFile(const SharedInputFile&) = delete;
  SharedInputFile& operator=(const SharedInputFile&) = delete;

  uint64_t Size() const { return size_; }
  /// Reads `length` bytes from `offset` into `out`; false on a short read.
  bool ReadAt(uint64_t offset, uint64_t length, uint8_t* out) const;

 private:
  SharedInputFile(FILE* file, uint64_t size) : file_(file), size_(size) {}
  FILE* file_;
  uint64_t size_;
};

}  // namespace VTX_PXK
