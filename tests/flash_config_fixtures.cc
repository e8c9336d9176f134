/*
 * Builds little-endian flash configuration records for NOR, NAND and eMMC chips. Each builder
 * starts from eight zeroed 188-byte slots and patches words at fixed offsets, so unset fields read
 * as zero. The first word of a filled slot is 0, 1 or 2 for the three kinds.
 */
#include "flash_config_fixtures.h"

namespace VTX_PXK {
namespace fixtures {
namespace {

constexpr size_t kSlot = 188;

void Put32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}
void Put16(std::vector<uint8_t>& b, size_t at, uint16_t v) {
  b[at] = static_cast<uint8_t>(v);
  b[at + 1] = static_cast<uint8_t>(v >> 8);
}

}  // namespace

std::vector<uint8_t> NorFlashConfig(const std::vector<NorSlot>& slots) {
  std::vector<uint8_t> rec(8 * kSlot, 0);
  // Entries past the eighth are dropped, and eight full slots leave no zero-id slot at the end.
  for (size_t i = 0; i < slots.size() && i < 8; ++i) {
    Put32(rec, i * kSlot + 0, 0);
    Put32(rec, i * kSlot + 4, slots[i].flashId);
    Put32(rec, i * kSlot + 8, slots[i].start);
    Put32(rec, i * kSlot + 12, slots[i].end);
  }
  return rec;
}

std::vector<uint8_t> NandFlashConfig(uint32_t flashId, uint32_t blockSize, uint32_t lastBlock, uint32_t extra) {
  std::vector<uint8_t> rec(8 * kSlot, 0);
  Put32(rec, 0, 1);
  Put32(rec, 4, flashId);
  Put32(rec, 8, blockSize);
  Put32(rec, 12, lastBlock);
  Put32(rec, 20, extra);
  return rec;
}

std::vector<uint8_t> EmmcFlashConfig(const EmmcSlot& s) {
  std::vector<uint8_t> rec(8 * kSlot, 0);
  Put32(rec, 0, 2);
  Put32(rec, 4, s.flashId);
  Put32(rec, 8, s.blockSize);
  Put32(rec, 12, s.lastBlock);
  Put32(rec, 16, s.pageSize);
  rec[20] = s.manufacturer;
  Put16(rec, 22, s.oem);
  for (size_t i = 0; i < 6 && i < s.product.size(); ++i) rec[24 + i] = static_cast<uint8_t>(s.product[i]);
  rec[30] = s.revision;
  Put32(rec, 32, s.serial);
  Put16(rec, 36, s.date);
  // An override of 0 or more replaces only this count word; the loop below still writes the real
  // partitions.
  Put32(rec, 40,
        s.countOverride >= 0 ? static_cast<uint32_t>(s.countOverride) : static_cast<uint32_t>(s.partitions.size()));
  // Records past the slot's room run on into the next slot, as a lying
  // device would send them.
  for (size_t i = 0; i < s.partitions.size(); ++i) {
    const size_t at = 44 + 20 * i;
    // The buffer holds 73 records: index 72 starts at 1484 and ends exactly at 1504.
    if (at + 20 > rec.size()) break;
    Put32(rec, at, s.partitions[i].index);
    Put32(rec, at + 4, s.partitions[i].sizeKB);
    Put32(rec, at + 8, s.partitions[i].flags);
    Put32(rec, at + 12, s.partitions[i].enhancedStartKB);
    Put32(rec, at + 16, s.partitions[i].enhancedSizeKB);
  }
  // Seven records end at 184, where this word goes; an eighth would start there, so the word gives
  // way to it.
  if (s.partitions.size() <= 7) Put32(rec, 184, s.wordB);
  return rec;
}

}  // namespace fixtures
}  // namespace VTX_PXK
