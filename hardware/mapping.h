#pragma once
#include <cstdint>

namespace VTX_PXK {

/// Translation between the addresses an image was linked for and where it
/// lies. Unmap answers an offset into the caller's copy of the image, which
/// the caller checks against the bytes it holds before reading there.
class Mapping {
 public:
  virtual uint32_t Map(uint32_t address) const = 0;
  virtual uint32_t Unmap(uint32_t address) const = 0;
  virtual ~Mapping();
  /// The entry callers use: Map.
  virtual uint32_t MapAddress(uint32_t address) const { return Map(address); }
};

/// A mapping by one fixed offset, modulo 2^32: Map adds it, Unmap subtracts
/// it. With the offset set to the image's link address, Unmap gives the
/// offset of a linked address inside the image.
class SimpleShift : public Mapping {
 public:
  SimpleShift() {}
  explicit SimpleShift(uint32_t offset) : offset_(offset) {}
  void SetOffset(uint32_t offset) { offset_ = offset; }
  uint32_t GetOffset() const { return offset_; }
  uint32_t Map(uint32_t address) const override { return address + offset_; }
  uint32_t Unmap(uint32_t address) const override { return address - offset_; }

 private:
  uint32_t offset_ = 0;
};

}  // namespace VTX_PXK
