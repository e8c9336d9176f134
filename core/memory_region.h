/*
 * Describes a range by start, inclusive end and length, so callers can read whichever they need.
 * The sector size is not stored; methods that depend on it take the map as an argument. A
 * default-built region or one with a reversed range is invalid, so check IsValid before relying on
 * the numbers.
 */
#pragma once
#include <cstdint>

#include "core/sector_size_source.h"

namespace VTX_PXK {

/// A range of device addresses held both as an inclusive end and as a
/// length; when in units the length counts flash sectors.
class MemoryRegion {
 public:
  MemoryRegion() {}
  MemoryRegion(uint32_t start, uint32_t length, bool inUnits);
  /// Tag type selecting the (start, end) constructor.
  struct ByEnd {};
  // The tag separates this from the constructor above, whose three leading arguments have the same
  // types.
  MemoryRegion(uint32_t start, uint32_t end, bool inUnits, ByEnd);
  static MemoryRegion FromStartEnd(uint32_t start, uint32_t end, bool inUnits) {
    return MemoryRegion(start, end, inUnits, ByEnd());
  }
  virtual ~MemoryRegion() {}
  MemoryRegion(const MemoryRegion&) = default;
  MemoryRegion& operator=(const MemoryRegion&) = default;

  uint32_t GetStart() const { return start_; }
  uint32_t GetEnd() const { return end_; }
  uint32_t GetLength() const { return length_; }
  bool IsValid() const { return valid_; }
  bool IsInUnits() const { return inUnits_; }
  // Changes only how the length is read; the stored numbers are not converted.
  void SetInUnits(bool inUnits) { inUnits_ = inUnits; }

  void SetStart(uint32_t start, bool keepLength);
  void SetEnd(uint32_t end);
  void SetLength(uint32_t length);

  bool Contains(const MemoryRegion& other) const;
  bool IsStartAligned(uint32_t n) const;
  bool IsEndAligned(uint32_t n) const;

  void SetLengthFromBytes(uint64_t bytes, const SectorSizeSource& map);
  void SetLengthFromSectors(uint32_t count, const SectorSizeSource& map);
  void ShrinkToSectors(const SectorSizeSource& map);
  uint64_t GetLengthInBytes(const SectorSizeSource& map) const;
  uint32_t GetLengthInSectors(const SectorSizeSource& map) const;
  bool IsStartSectorAligned(const SectorSizeSource& map) const;
  bool IsEndSectorAligned(const SectorSizeSource& map) const;

 private:
  bool valid_ = false;
  uint32_t start_ = 0;
  uint32_t end_ = 0;
  // One, not zero, because the default start and end are both 0 and an inclusive end then spans
  // one address.
  uint32_t length_ = 1;
  bool inUnits_ = false;
};

}  // namespace VTX_PXK
