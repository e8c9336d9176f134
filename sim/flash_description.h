#pragma once
// What a simulated RAM loader reports about its flash: the chip entries of
// GET_FLASH_ID, the flash configuration record of GET_FLASH_REGIONS_INFO
// (NOR compact chip entries, the NAND slot, the eMMC slot with CID fields
// and partitions), the eMMC device-information record, the DRAM and DDR
// records, and the NOR sector layout the device erases by.
#include <cstdint>

#include "sim/device_file.h"

namespace VTX_PXK {
namespace sim {

/// The flash id the device reports (device file "loader.flash_id", else
/// the profile kind's default: a NOR part of the flash table, a NAND part
/// of the geometry table, an eMMC id).
uint32_t DeviceFlashId(const SimDeviceFile& s);
/// Number of erase units (NAND/eMMC blocks; NOR: flash size / erase unit).
uint32_t DeviceBlockCount(const SimDeviceFile& s);
/// Size of the NOR erase sector that holds flash offset `offset`.
uint32_t NorSectorSize(const SimDeviceFile& s, uint64_t offset);

Bytes BuildFlashIdReply(const SimDeviceFile& s);
Bytes BuildFlashRegionsInfo(const SimDeviceFile& s);
/// The 400-byte eMMC device-information record (CSD, extended CSD, vendor,
/// write-protection table).
Bytes BuildEmmcInfoRecord(const SimDeviceFile& s);
Bytes BuildDramInfo(const SimDeviceFile& s);
Bytes BuildDdrRegisters(const SimDeviceFile& s);

}  // namespace sim
}  // namespace VTX_PXK
