#pragma once
// A small memory map for placing images: fixed OS, DSP OS and OS-extension
// regions and one sector size, standing in for the device memory map.
#include <cstring>

#include "core/flash_region_map.h"
#include "images/map_region_source.h"

namespace VTX_PXK {
namespace test_support {

/// Answers the regions the image classes ask for; a region whose `valid`
/// is false is reported missing (result 9).
class FakeImageMap : public FlashRegionMap, public ImageRegionSource {
 public:
  MemoryRegion os = MemoryRegion(0x01010000, 0x007F0000, false);
  MemoryRegion dspos = MemoryRegion(0x02000000, 0x00100000, false);
  MemoryRegion osExt = MemoryRegion(0x03000000, 0x00040000, false);
  bool osValid = true, dsposValid = true, osExtValid = true;
  bool flashConfigured = false;
  uint32_t sectorSize = 0x10000;

  uint32_t GetSectorSize(uint32_t) const override { return sectorSize; }
  uint32_t GetFlashChipSlotCount() const override { return 1; }
  ResultCode GetFlashRegion(uint32_t n, MemoryRegion* region) const override {
    if (n != 0) return 4;
    *region = os;
    return 0;
  }
  ResultCode CheckCommandRange(const MemoryRegion&, char*, size_t, bool) const override { return 0; }
  ResultCode CheckSecureCommandRange(const MemoryRegion&, char*, size_t) const override { return 0; }
  ResultCode GetOSRegion(MemoryRegion* region) const override { return Answer(osValid, os, region); }
  ResultCode GetDSPOSRegion(MemoryRegion* region) const override { return Answer(dsposValid, dspos, region); }
  ResultCode GetOSExtendedRegion(MemoryRegion* region) const override { return Answer(osExtValid, osExt, region); }
  bool IsFlashConfigured() const override { return flashConfigured; }
  const ImageRegionSource* GetImageRegionSource() const override { return this; }

 private:
  static ResultCode Answer(bool valid, const MemoryRegion& r, MemoryRegion* out) {
    if (!valid) return 9;
    *out = r;
    return 0;
  }
};

/// A map that knows only the flash regions, not the image regions.
class PlainFlashMap : public FlashRegionMap {
 public:
  uint32_t GetSectorSize(uint32_t) const override { return 0x10000; }
  uint32_t GetFlashChipSlotCount() const override { return 1; }
  ResultCode GetFlashRegion(uint32_t, MemoryRegion*) const override { return 4; }
  ResultCode CheckCommandRange(const MemoryRegion&, char*, size_t, bool) const override { return 0; }
  ResultCode CheckSecureCommandRange(const MemoryRegion&, char*, size_t) const override { return 0; }
};

}  // namespace test_support
}  // namespace VTX_PXK
