#pragma once
#include <cstddef>
#include <cstdint>

namespace VTX_PXK {

/// A read-only window on bytes from a file or a device reply. Every read is
/// checked against the window and assembles little-endian values byte by byte.
class ByteView {
 public:
  ByteView() {}
  ByteView(const void* data, uint64_t size) : data_(static_cast<const uint8_t*>(data)), size_(data ? size : 0) {}

  const uint8_t* Data() const { return data_; }
  uint64_t Size() const { return size_; }
  bool Empty() const { return size_ == 0; }

  /// True when [offset, offset + length) lies inside the window (no overflow).
  bool Has(uint64_t offset, uint64_t length) const { return offset <= size_ && length <= size_ - offset; }

  bool ReadU8(uint64_t offset, uint8_t* out) const {
    if (!Has(offset, 1)) return false;
    *out = data_[offset];
    return true;
  }
  bool ReadU16(uint64_t offset, uint16_t* out) const {
    if (!Has(offset, 2)) return false;
    const uint8_t* p = data_ + offset;
    *out = static_cast<uint16_t>(p[0] | (p[1] << 8));
    return true;
  }
  bool ReadU32(uint64_t offset, uint32_t* out) const {
    if (!Has(offset, 4)) return false;
    const uint8_t* p = data_ + offset;
    *out = static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
           (static_cast<uint32_t>(p[3]) << 24);
    return true;
  }

  /// The value at `offset`, or `fallback` when it does not lie inside.
  uint8_t U8(uint64_t offset, uint8_t fallback = 0) const {
    uint8_t v;
    return ReadU8(offset, &v) ? v : fallback;
  }
  uint16_t U16(uint64_t offset, uint16_t fallback = 0) const {
    uint16_t v;
    return ReadU16(offset, &v) ? v : fallback;
  }
  uint32_t U32(uint64_t offset, uint32_t fallback = 0) const {
    uint32_t v;
    return ReadU32(offset, &v) ? v : fallback;
  }

  /// Pointer to `length` bytes at `offset`, or null when they do not lie inside.
  const uint8_t* At(uint64_t offset, uint64_t length) const { return Has(offset, length) ? data_ + offset : nullptr; }

  /// The window [offset, offset + length), or an empty one when it does not lie inside.
  ByteView Sub(uint64_t offset, uint64_t length) const {
    return Has(offset, length) ? ByteView(data_ + offset, length) : ByteView();
  }

 private:
  const uint8_t* data_ = nullptr;
  uint64_t size_ = 0;
};

/// A writable window; stores little-endian values byte by byte, refusing
/// writes that do not lie inside.
class MutableByteView {
 public:
  MutableByteView() {}
  MutableByteView(void* data, uint64_t size) : data_(static_cast<uint8_t*>(data)), size_(data ? size : 0) {}

  uint8_t* Data() const { return data_; }
  uint64_t Size() const { return size_; }
  ByteView View() const { return ByteView(data_, size_); }

  bool PutU8(uint64_t offset, uint8_t value) const {
    if (!View().Has(offset, 1)) return false;
    data_[offset] = value;
    return true;
  }
  bool PutU16(uint64_t offset, uint16_t value) const {
    if (!View().Has(offset, 2)) return false;
    data_[offset] = static_cast<uint8_t>(value);
    data_[offset + 1] = static_cast<uint8_t>(value >> 8);
    return true;
  }
  bool PutU32(uint64_t offset, uint32_t value) const {
    if (!View().Has(offset, 4)) return false;
    for (int i = 0; i < 4; ++i) data_[offset + i] = static_cast<uint8_t>(value >> (8 * i));
    return true;
  }

 private:
  uint8_t* data_ = nullptr;
  uint64_t size_ = 0;
};

}  // namespace VTX_PXK
