#pragma once
#include <cstdint>
#include <cstdio>
#include <memory>

#include "core/abort_signal.h"
#include "core/result_code.h"

namespace VTX_PXK {

class ScratchFile;

/// The encrypted-dump part of every image: the encrypted dump bytes and the
/// wrapped key bytes a secure device sends, collected in scratch files and
/// written as one FORM container (type "VXDM", sections "EDMP" and "EKEY").
class FileImageEncryption {
 public:
  FileImageEncryption();
  virtual ~FileImageEncryption();
  FileImageEncryption(const FileImageEncryption&) = delete;
  FileImageEncryption& operator=(const FileImageEncryption&) = delete;

  /// Makes the long local work on the image (filling, loading, saving)
  /// end with 1 soon after `abort` is set; null watches nothing.
  void WatchAbort(const AbortSignal* abort) { abort_ = abort; }
  const AbortSignal* GetAbortSignal() const { return abort_; }
  bool IsAbortRequested() const { return IsAborted(abort_); }

  /// Appends to the dump scratch file, creating it first when needed.
  /// 3 when it cannot be created, 20 on a write failure, 102 when the dump
  /// would reach 4 GiB, 4 for null bytes.
  [[nodiscard]] ResultCode AppendDump(const uint8_t* bytes, uint32_t length);
  /// The same for the key scratch file.
  [[nodiscard]] ResultCode AppendKey(const uint8_t* bytes, uint32_t length);

  void SetDataSize(uint64_t size) { dataSize_ = size; }
  uint64_t GetDataSize() const { return dataSize_; }

  /// Writes the container: 4 for a null file, 2 when no dump or no key has
  /// arrived, 102 when the lengths do not fit the container (nothing is
  /// written then), 20 on a write failure.
  [[nodiscard]] ResultCode WriteContainer(FILE* file);

  /// What WriteContainer would answer before writing its first byte (0 when
  /// it would write), so that a save can be refused before its output opens.
  [[nodiscard]] ResultCode CheckContainer() const;

 protected:
  /// The scratch files, null until their first bytes arrive (for tests and
  /// subclasses that inspect them).
  ScratchFile* GetDumpScratch() const { return dumpScratch_.get(); }
  ScratchFile* GetKeyScratch() const { return keyScratch_.get(); }

 private:
  [[nodiscard]] ResultCode Append(std::unique_ptr<ScratchFile>* scratch, const uint8_t* bytes, uint32_t length);
  [[nodiscard]] ResultCode MeasureContainer(uint64_t* dumpLength, uint64_t* keyLength) const;

  std::unique_ptr<ScratchFile> dumpScratch_;
  std::unique_ptr<ScratchFile> keyScratch_;
  uint64_t dataSize_ = 0;
  const AbortSignal* abort_ = nullptr;
};

}  // namespace VTX_PXK
