#pragma once
#include <cstdint>

namespace VTX_PXK {

/// What a memory region needs of the device memory map: the sector size at
/// an address (a power of two, 0 when the address is in no flash).
class SectorSizeSource {
 public:
  virtual ~SectorSizeSource() {}
  virtual uint32_t GetSectorSize(uint32_t address) const = 0;
};

}  // namespace VTX_PXK
