#pragma once
// Changes of a simulated device's memory configuration table: the table the
// loader answers and the copy inside the bootrom metrics stay the same.
#include <cstdint>
#include <vector>

#include "sim/le_bytes.h"

namespace VTX_PXK {
namespace sim {

struct SimDeviceFile;

/// The table without its entries of `type` (same version, new CRC entry);
/// the table itself when it is not one.
Bytes MctWithout(const Bytes& mct, uint8_t type);
/// The table with one more entry of `type` (two bytes, then `words`) after
/// its others (same version, new CRC entry); the table itself when it is
/// not one.
Bytes MctWith(const Bytes& mct, uint8_t type, uint8_t b0, uint8_t b1, const std::vector<uint32_t>& words);
/// Makes `mct` the device's table, in the bootrom metrics too when they hold one.
void ReplaceDeviceMct(SimDeviceFile& s, const Bytes& mct);

}  // namespace sim
}  // namespace VTX_PXK
