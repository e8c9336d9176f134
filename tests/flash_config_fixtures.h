#pragma once
// Fixture generators for the flash configuration record (eight 188-byte
// slots) and the eMMC device-information record, from their layouts.
#include <cstdint>
#include <string>
#include <vector>

namespace VTX_PXK {
namespace fixtures {

/// One NOR chip slot.
struct NorSlot {
  uint32_t flashId, start, end;
};
/// A record of NOR slots; the slot after the last has flash id 0.
std::vector<uint8_t> NorFlashConfig(const std::vector<NorSlot>& slots);

/// A NAND record (slot 0 only).
std::vector<uint8_t> NandFlashConfig(uint32_t flashId, uint32_t blockSize, uint32_t lastBlock, uint32_t extra);

/// One eMMC partition record.
struct EmmcPartition {
  uint32_t index, sizeKB, flags = 0, enhancedStartKB = 0, enhancedSizeKB = 0;
};
/// Fields of an eMMC slot.
struct EmmcSlot {
  uint32_t flashId = 0x00000045, blockSize = 0x200, lastBlock = 0x3FFFFF, pageSize = 0x200;
  uint8_t manufacturer = 0x45;
  uint16_t oem = 0x0100;
  std::string product = "SEM04G";
  uint8_t revision = 0x12;
  uint32_t serial = 0xCAFEF00D;
  uint16_t date = 0x0093;  ///< month 9 (bits 4 and up), year 1997 + 3 (bits 0..3)
  std::vector<EmmcPartition> partitions;
  int64_t countOverride = -1;  ///< partition count word, when it should lie
  uint32_t wordB = 0x5A5A5A5A;
};
std::vector<uint8_t> EmmcFlashConfig(const EmmcSlot& slot);

}  // namespace fixtures
}  // namespace VTX_PXK
