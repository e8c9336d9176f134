/*
 * Keeps a region's inclusive end and its length in step as either one changes, and converts
 * lengths between bytes and flash sectors. The setters work through end = start + length - 1 and
 * record whether the result is a usable range. Length conversions take the sector size from the
 * given map, at the region's start.
 */
#include "core/memory_region.h"

namespace VTX_PXK {

MemoryRegion::MemoryRegion(uint32_t start, uint32_t length, bool inUnits)
    : valid_(true), start_(start), end_(start + length - 1), length_(length), inUnits_(inUnits) {}

MemoryRegion::MemoryRegion(uint32_t start, uint32_t end, bool inUnits, ByEnd) : start_(start), inUnits_(inUnits) {
  SetEnd(end);
}

// Without keepLength the old end and length stay but no longer match the new start, so the region
// counts as invalid until SetEnd or SetLength completes it.
void MemoryRegion::SetStart(uint32_t start, bool keepLength) {
  start_ = start;
  if (keepLength) {
    end_ = start_ + length_ - 1;
    valid_ = true;
  } else {
    valid_ = false;
  }
}

void MemoryRegion::SetEnd(uint32_t end) {
  if (end < start_) {
    valid_ = false;
    end_ = start_;
    length_ = 0;
    return;
  }
  end_ = end;
  length_ = end - start_ + 1;
  valid_ = true;
}

void MemoryRegion::SetLength(uint32_t length) {
  length_ = length;
  end_ = start_ + length - 1;
  valid_ = true;
}

bool MemoryRegion::Contains(const MemoryRegion& other) const { return other.start_ >= start_ && other.end_ <= end_; }

bool MemoryRegion::IsStartAligned(uint32_t n) const { return inUnits_ || n == 0 || (start_ & (n - 1)) == 0; }

// The end is inclusive, so the address after it is tested: with n = 0x1000, end 0x1FFF passes
// because 0x2000 has no low bits set. The mask needs n to be a power of two.
bool MemoryRegion::IsEndAligned(uint32_t n) const { return inUnits_ || n == 0 || ((end_ + 1) & (n - 1)) == 0; }

void MemoryRegion::SetLengthFromBytes(uint64_t bytes, const SectorSizeSource& map) {
  if (inUnits_) {
    uint32_t sector = map.GetSectorSize(start_);
    if (sector == 0) {
      valid_ = false;
      return;
    }
    // Rounds up so that a partial sector still gets a whole one: 513 bytes in 512-byte sectors
    // give 2. The count stays in 64 bits until it is known to fit, and a failure leaves the old
    // length and end.
    uint64_t sectors = (bytes + sector - 1) / sector;
    if (sectors > 0xFFFFFFFFull) {
      valid_ = false;
      return;
    }
    length_ = static_cast<uint32_t>(sectors);
  } else {
    if (bytes > 0xFFFFFFFFull) {
      valid_ = false;
      return;
    }
    length_ = static_cast<uint32_t>(bytes);
  }
  end_ = start_ + length_ - 1;
  valid_ = true;
}

void MemoryRegion::SetLengthFromSectors(uint32_t count, const SectorSizeSource& map) {
  length_ = inUnits_ ? count : count * map.GetSectorSize(start_);
  end_ = start_ + length_ - 1;
  valid_ = true;
}

void MemoryRegion::ShrinkToSectors(const SectorSizeSource& map) {
  if (inUnits_) return;
  uint32_t startSector = map.GetSectorSize(start_);
  uint32_t endSector = map.GetSectorSize(end_);
  if (startSector != 0) start_ = (start_ + startSector - 1) & ~(startSector - 1);
  if (endSector != 0) end_ = ((end_ + 1) & ~(endSector - 1)) - 1;
}

uint64_t MemoryRegion::GetLengthInBytes(const SectorSizeSource& map) const {
  if (!inUnits_) return length_;
  return static_cast<uint64_t>(length_) * map.GetSectorSize(start_);
}

uint32_t MemoryRegion::GetLengthInSectors(const SectorSizeSource& map) const {
  if (inUnits_) return length_;
  uint32_t sector = map.GetSectorSize(start_);
  // Rounds down, unlike SetLengthFromBytes: 1000 bytes in 512-byte sectors give 1.
  return sector == 0 ? 0 : length_ / sector;
}

bool MemoryRegion::IsStartSectorAligned(const SectorSizeSource& map) const {
  if (inUnits_) return true;
  uint32_t sector = map.GetSectorSize(start_);
  return sector != 0 && (start_ & (sector - 1)) == 0;
}

bool MemoryRegion::IsEndSectorAligned(const SectorSizeSource& map) const {
  if (inUnits_) return true;
  uint32_t sector = map.GetSectorSize(end_);
  return sector != 0 && ((end_ + 1) & (sector - 1)) == 0;
}

}  // namespace VTX_PXK
