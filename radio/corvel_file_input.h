#pragma once
#include <cstdint>
#include <cstdio>

namespace VTX_PXK {

/// A byte source for the flash-file reader: absolute seeks and reads.
class CorvelFileInput {
 public:
  virtual uint64_t Tell() = 0;
  virtual bool Seek(uint64_t position) = 0;
  /// The number of bytes read; see the subclasses for short reads.
  virtual uint32_t Read(uint8_t* buffer, uint32_t n) = 0;

 protected:
  ~CorvelFileInput() {}
};

/// Reads an open C stream; a null buffer reads nothing.
class FileInput : public CorvelFileInput {
 public:
  explicit FileInput(FILE* file) : file_(file) {}
  uint64_t Tell() override;
  bool Seek(uint64_t position) override;
  uint32_t Read(uint8_t* buffer, uint32_t n) override;

 private:
  FILE* file_;  // borrowed: the caller opens and closes it
};

/// Reads a memory buffer. A read of n bytes returns n when they are all
/// there; one that reaches past the end copies what is left, moves to the
/// end and returns 0.
class MemInput : public CorvelFileInput {
 public:
  MemInput(const uint8_t* buffer, uint64_t size) : buffer_(buffer), size_(buffer ? size : 0) {}
  uint64_t Tell() override { return position_; }
  bool Seek(uint64_t position) override;
  uint32_t Read(uint8_t* buffer, uint32_t n) override;

 private:
  const uint8_t* buffer_;
  uint64_t size_;
  uint64_t position_ = 0;
};

}  // namespace VTX_PXK
