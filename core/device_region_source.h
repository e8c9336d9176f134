#pragma once
#include <cstdint>

#include "core/memory_region.h"
#include "core/result_code.h"

namespace VTX_PXK {

/// The regions only the device memory map knows, asked by the QCNV, SW
/// part list and bootrom images to place themselves (sector sizes come
/// from the map that hands this out).
class DeviceRegionSource {
 public:
  virtual ~DeviceRegionSource() {}
  [[nodiscard]] virtual ResultCode GetQCNVRegion(MemoryRegion* region) const = 0;
  [[nodiscard]] virtual ResultCode GetPasswordRegion(MemoryRegion* region) const = 0;
  [[nodiscard]] virtual ResultCode GetOSNVRegion(int32_t n, MemoryRegion* region) const = 0;
  [[nodiscard]] virtual ResultCode GetBootromRegion(MemoryRegion* region, uint32_t hardwareId) const = 0;
};

}  // namespace VTX_PXK
