/*
 * Opens a regular file once and serves reads by offset within the size found then, recording a
 * checksum of each successful read while noting is on.
 */
#include "core/shared_input_file.h"

#include "crypto/crc32.h"
#include "platform/input_file.h"

namespace VTX_PXK {

std::shared_ptr<SharedInputFile> SharedInputFile::Open(const char* path) {
  FILE* file = OpenInputFile(path);
  if (file == nullptr) return nullptr;
  uint64_t size = 0;
  if (!IsRegularStream(file, &size)) {
    fclose(file);
    return nullptr;
  }
  return std::shared_ptr<SharedInputFile>(new SharedInputFile(file, size));
}

SharedInputFile::~SharedInputFile() { fclose(file_); }

bool SharedInputFile::ReadAt(uint64_t offset, uint64_t length, uint8_t* out) const {
  // Subtracting avoids overflow in offset + length: with size_ 100 and offset 90, length 11
  // exceeds the remaining 10 and fails.
  if (offset > size_ || length > size_ - offset) return false;
  if (!ReadInputRange(file_, offset, out, length)) return false;
  if (noting_) noted_.push_back({offset, length, Crc32Update(0xFFFFFFFFu, out, length)});
  return true;
}

std::vector<SharedInputFile::NotedRead> SharedInputFile::TakeNotedReads() const {
  noting_ = false;
  std::vector<NotedRead> reads;
  reads.swap(noted_);
  return reads;
}

}  // namespace VTX_PXK
