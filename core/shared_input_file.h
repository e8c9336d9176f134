#pragma once
#include <cstdint>
#include <cstdio>
#include <memory>
#include <vector>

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

  /// One read of the file: where, how many bytes, and the CRC register
  /// (started at 0xFFFFFFFF) of the bytes it gave.
  struct NotedRead {
    uint64_t offset;
    uint64_t length;
    uint32_t crc;
  };
  /// Notes every read from now on until TakeNotedReads, so that a check of
  /// the file that reads it again can tell whether the bytes a parse took
  /// are still the file's.
  void NoteReads() const { noting_ = true; }
  std::vector<NotedRead> TakeNotedReads() const;

 private:
  SharedInputFile(FILE* file, uint64_t size) : file_(file), size_(size) {}
  FILE* file_;
  uint64_t size_;
  mutable bool noting_ = false;
  mutable std::vector<NotedRead> noted_;
};

}  // namespace VTX_PXK
