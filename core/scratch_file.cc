/*
 * Keeps one temporary stream open from construction to destruction and turns its failures into
 * exceptions. Append leaves the position at the end, so Rewind must come before reading from the
 * start, while Measure puts the position back.
 */
#include "core/scratch_file.h"

#include <unistd.h>

#include <stdexcept>

#include "platform/temp_file.h"

namespace VTX_PXK {

ScratchFile::ScratchFile() {
  std::string directory = GetTempDirectory();
  if (directory.empty()) throw std::runtime_error("Failed to determine systems' temp directory");
  stream_ = CreateTempFileIn(directory, "csavefs.", &path_);
  if (stream_ == nullptr) throw std::runtime_error("Failed to allocate temporary scratch file");
  killSlot_ = ListRemovedOnKill(path_);
}

// The path stays listed until unlink has run, so a kill between these steps still finds it in the
// list.
ScratchFile::~ScratchFile() {
  fclose(stream_);
  unlink(path_.c_str());
  UnlistRemovedOnKill(killSlot_);
}

void ScratchFile::Append(const void* bytes, size_t length) {
  if (fseeko(stream_, 0, SEEK_END) != 0) throw std::runtime_error("Failed to seek scratch file");
  // The position at the end is the old length, to which a failed append cuts the file back.
  off_t before = ftello(stream_);
  if (before < 0) throw std::runtime_error("Failed to seek scratch file");
  bool ok = (length == 0 || fwrite(bytes, 1, length, stream_) == length);
  // The flush stands left of && so that it runs even after a short fwrite; a write error hidden by
  // buffering shows up here.
  ok = fflush(stream_) == 0 && ok;
  if (!ok) {
    // Drop the part of a failed append that did reach the file.
    clearerr(stream_);
    if (ftruncate(fileno(stream_), before) != 0) {
      // The file keeps the partial bytes; the caller gets the failure anyway.
    }
    throw std::runtime_error("Failed to write scratch file");
  }
}

uint64_t ScratchFile::Measure() {
  off_t here = ftello(stream_);
  if (here < 0 || fseeko(stream_, 0, SEEK_END) != 0) throw std::runtime_error("Failed to seek scratch file");
  off_t end = ftello(stream_);
  if (end < 0 || fseeko(stream_, here, SEEK_SET) != 0) throw std::runtime_error("Failed to seek scratch file");
  return static_cast<uint64_t>(end);
}

void ScratchFile::Rewind() {
  if (fseeko(stream_, 0, SEEK_SET) != 0) throw std::runtime_error("Failed to seek scratch file");
}

size_t ScratchFile::Read(void* bytes, size_t length) {
  size_t n = fread(bytes, 1, length, stream_);
  if (n != length && ferror(stream_)) throw std::runtime_error("Failed to read scratch file");
  return n;
}

}  // namespace VTX_PXK
