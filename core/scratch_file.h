#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

namespace VTX_PXK {

/// A read/write binary stream over a new temporary file ("csavefs." and a
/// unique suffix, in the temporary directory), deleted when destroyed, and
/// by a run ended by SIGTERM or SIGHUP as well. Every failure of the stream is thrown as std::runtime_error.
class ScratchFile {
 public:
  /// Creates the file empty; throws when it cannot.
  ScratchFile();
  ~ScratchFile();
  ScratchFile(const ScratchFile&) = delete;
  ScratchFile& operator=(const ScratchFile&) = delete;

  /// Appends `length` bytes at the end of the file; a failed append leaves
  /// the file as it was.
  void Append(const void* bytes, size_t length);
  /// Length of the file (seeks to its end and back).
  uint64_t Measure();
  /// Moves to the start of the file for reading.
  void Rewind();
  /// Reads up to `length` bytes; fewer only at the end of the file.
  size_t Read(void* bytes, size_t length);

  const std::string& GetPath() const { return path_; }

 private:
  FILE* stream_ = nullptr;
  std::string path_;
  int killSlot_ = -1;  // the file's entry in the list a kill removes
};

}  // namespace VTX_PXK
