/*
 * Builds the little-endian replies in which a simulated loader describes its flash and memory.
 * Each builder reads only the SimDeviceFile passed to it and returns a new byte vector, so the
 * calls need no order. The flash id, the block count and the loader overrides come from shared
 * helpers, which keeps the replies consistent with one another. Short replies are appended field
 * by field, while records with fixed offsets are zero-filled first and then patched, so fields
 * that are not set read as zero.
 */
#include "sim/flash_description.h"

#include <cstdlib>
#include <cstring>

namespace VTX_PXK {
namespace sim {
namespace {

constexpr uint32_t kNorFlashId = 0x7E200001u;   // 16 MiB part with 8 KiB end sectors
constexpr uint32_t kNandFlashId = 0x000040ECu;  // device 0x40, vendor 0xEC: 2 KiB pages, 128 KiB blocks
constexpr uint32_t kEmmcFlashId = 0x00002115u;
constexpr uint8_t kEmmcManufacturer = 0x15;
constexpr size_t kSlot = 188;

// Base 0 takes decimal, 0x hex and leading-zero octal, so "0x10" gives 16 and "010" gives 8.
// Trailing characters make the whole text count as unusable and yield the fallback.
uint32_t LoaderWord(const SimDeviceFile& s, const char* key, uint32_t fallback) {
  auto it = s.loader.find(key);
  if (it == s.loader.end()) return fallback;
  char* end = nullptr;
  unsigned long v = strtoul(it->second.c_str(), &end, 0);
  return end && *end == 0 ? static_cast<uint32_t>(v) : fallback;
}

}  // namespace

uint32_t DeviceFlashId(const SimDeviceFile& s) {
  uint32_t def = s.flash.kind == FlashKind::kNor    ? kNorFlashId
                 : s.flash.kind == FlashKind::kNand ? kNandFlashId
                                                    : kEmmcFlashId;
  return LoaderWord(s, "flash_id", def);
}

uint32_t DeviceBlockCount(const SimDeviceFile& s) {
  // An erase unit of 0 gives 0 blocks instead of a division by zero; a partial last unit is not
  // counted.
  return s.flash.eraseUnit ? static_cast<uint32_t>(s.flash.size / s.flash.eraseUnit) : 0;
}

uint32_t NorSectorSize(const SimDeviceFile& s, uint64_t offset) {
  // The test is on the id, not the kind: a device file that overrides flash_id with another value
  // gets uniform sectors of eraseUnit.
  if (DeviceFlashId(s) == kNorFlashId) {
    // 8 KiB parameter sectors in the first and last 64 KiB of every 16 MiB.
    uint64_t within = offset % 0x1000000u;
    // Offset 0x1FF2000 lies 0xFF2000 into its 16 MiB, hence an 8 KiB sector; offset 0x10000 is the
    // first with a 64 KiB one.
    return (within >= 0x10000u && within < 0xFF0000u) ? 0x10000u : 0x2000u;
  }
  return s.flash.eraseUnit;
}

Bytes BuildFlashIdReply(const SimDeviceFile& s) {
  Bytes r;
  LeWriter w{r};
  if (s.flash.kind == FlashKind::kNor) {
    w.U32(DeviceFlashId(s));
    w.U32(s.flash.base);
    // The end address is inclusive: base 0 with 0x1000000 bytes gives 0x00FFFFFF.
    w.U32(static_cast<uint32_t>(s.flash.base + s.flash.size - 1));
  } else {
    w.U32(0xFFFFFFFFu);  // a NAND-type device
    w.U32(s.flash.eraseUnit);
    // This is the last block's index, not the count: 1024 blocks are reported as 1023.
    w.U32(DeviceBlockCount(s) - 1);
  }
  return r;
}

Bytes BuildFlashRegionsInfo(const SimDeviceFile& s) {
  Bytes r;
  LeWriter w{r};
  switch (s.flash.kind) {
    case FlashKind::kNor:
      // Compact 16-byte chip entries; the host spreads them to their slots.
      w.U32(0);
      w.U32(DeviceFlashId(s));
      w.U32(s.flash.base);
      w.U32(static_cast<uint32_t>(s.flash.base + s.flash.size - 1));
      break;
    case FlashKind::kNand:
      w.U32(1);
      w.U32(DeviceFlashId(s));
      w.U32(s.flash.eraseUnit);
      w.U32(DeviceBlockCount(s) - 1);
      w.U32(0);
      w.U32(LoaderWord(s, "nand_extra", 1));
      // Pads the six words (24 bytes) to the length of the eMMC slot.
      r.resize(kSlot, 0);
      break;
    case FlashKind::kEmmc: {
      // The slot must have its full size first, because WriteLe32 does not grow the vector.
      r.assign(kSlot, 0);
      WriteLe32(r, 0, 2);
      WriteLe32(r, 4, DeviceFlashId(s));
      WriteLe32(r, 8, s.flash.eraseUnit);
      WriteLe32(r, 12, DeviceBlockCount(s) - 1);
      WriteLe32(r, 16, s.flash.pageSize);
      r[20] = kEmmcManufacturer;
      WriteLe16(r, 22, 0x0100);
      memcpy(r.data() + 24, "SIMMC1", 6);
      r[30] = 0x10;
      WriteLe32(r, 32, 0x7E000000u | (s.hardwareId & 0xFFFF));
      // Month in the high four bits, years since 1997 in the low four; 29 does not fit there and
      // is capped at 15, giving 0x1F.
      WriteLe32(r, 36, (1u << 4) | (2026 - 1997 > 15 ? 15 : 2026 - 1997));  // month 1
      // Boot0, Boot1 and the user area, sizes in KB.
      const uint32_t parts[3][2] = {{0, 2048}, {1, 2048}, {6, static_cast<uint32_t>(s.flash.size / 1024)}};
      WriteLe32(r, 40, 3);
      for (int i = 0; i < 3; ++i) {
        // Entries are 20 bytes apart and only their first 8 are filled; the last one ends at 104.
        size_t at = 44 + 20 * i;
        WriteLe32(r, at, parts[i][0]);
        WriteLe32(r, at + 4, parts[i][1]);
      }
      WriteLe32(r, 184, LoaderWord(s, "emmc_word_b", 0));
      break;
    }
  }
  return r;
}

Bytes BuildEmmcInfoRecord(const SimDeviceFile& s) {
  Bytes r(400, 0);
  r[0] = 3;                                                     // CSD version
  r[1] = 4;                                                     // register layout version
  r[30] = 9;                                                    // READ_BL_LEN: 512-byte blocks
  r[47] = 9;                                                    // WRITE_BL_LEN
  WriteLe32(r, 72, static_cast<uint32_t>(s.flash.size / 512));  // SECTOR_COUNT
  r[91] = 5;                                                    // EXT_CSD_REV
  r[105] = static_cast<uint8_t>(s.flash.eraseUnit / 0x80000u);  // HC_ERASE_GRP_SIZE in 512 KiB
  WriteLe32(r, 228, kEmmcManufacturer);
  // Ten 16-byte entries, the first half of each all ones; the last ends exactly at byte 400.
  for (int i = 0; i < 10; ++i) {
    WriteLe32(r, 240 + 16 * i, 0xFFFFFFFFu);
    WriteLe32(r, 244 + 16 * i, 0xFFFFFFFFu);
  }
  return r;
}

Bytes BuildDramInfo(const SimDeviceFile& s) {
  Bytes r(36, 0);
  WriteLe32(r, 8, s.ramSize / (1024 * 1024));
  WriteLe32(r, 16, LoaderWord(s, "dram_vendor", 1));
  WriteLe32(r, 20, 1);
  return r;
}

Bytes BuildDdrRegisters(const SimDeviceFile& s) {
  Bytes r;
  LeWriter w{r};
  w.U32(32);
  // Bits 8 to 15 of the hardware id stay in place and the index fills the low byte: id 0x0312 with
  // index 5 gives 0x7E000305.
  for (uint32_t i = 0; i < 24; ++i) w.U32(0x7E000000u | (s.hardwareId & 0xFF00) | i);
  return r;
}

}  // namespace sim
}  // namespace VTX_PXK
