#pragma once
// Changes of a simulated device's memory configuration table: the table the
// loader answers and the copy inside the bootrom metrics stay the same.
#include <cstdint>

#include "sim/le_bytes.h"

namespace VTX_PXK {
namespace sim {

struct SimDeviceFile;

/// The table without its entries of `type` (same version, new CRC entry);
/// the table itself when it is not one.
Bytes MctWithout(const Bytes& mct, uint8_t type);
/// Makes `mct` the device's table, in the bootrom metrics too when they hold one.
void ReplaceDeviceMct(SimDeviceFile& device, const Bytes& mct);

}  // namespace sim
}  // namespace VTX_PXK
