/*
 * Loads a device's memory configuration table, checks it and walks its entries. Load takes the
 * caller's blob or a built-in table, copies it and accepts it only after VerifyCRC has found a
 * matching CRC entry; until then the object stays invalid and FindEntry answers null. An entry
 * starts with a type byte and a length byte, and NextOffset does the stepping from entry to entry,
 * so the CRC check and the lookups obey the same bounds. Print walks the table through FindEntry
 * and formats each entry by its type.
 */
#include "hardware/memory_config_table.h"

#include <new>

#include "crypto/crc32.h"
#include "data/model_rules.h"

namespace VTX_PXK {

// Load passes these names to ModelRuleApplies, so a rule renamed in the rule data must be renamed
// here too.
const char kMctRuleTableAFamilies[] = "mct_builtin_a_families";
const char kMctRuleTableAExcluded[] = "mct_builtin_a_excluded";
const char kMctRuleTableBFamilies[] = "mct_builtin_b_families";

// Flash chip 0x01000000-0x017FFFFF, password 0x017F4000, FS dynamic up to
// 0x017EFFFF, OS dynamic from 0x01010000, OS NV 0x017F0000-0x017F3FFF.
// clang-format off
const uint8_t MemoryConfigTable::kBuiltinTableA[kMctBuiltinSize] = {
    0x4A, 0x56, 0xBE, 0x92, 0x00, 0x00, 0x01, 0x00, 0x03, 0x0C, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x01, 0xFF, 0xFF, 0x7F, 0x01, 0x0A, 0x08, 0x00, 0x00,
    0x00, 0x40, 0x7F, 0x01, 0x08, 0x10, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00,
    0xFF, 0xFF, 0x7E, 0x01, 0x00, 0x00, 0x01, 0x00, 0x02, 0x08, 0x00, 0x00,
    0x00, 0x00, 0x01, 0x01, 0x05, 0x14, 0x00, 0x00, 0x00, 0x20, 0x00, 0x00,
    0x00, 0x00, 0x7F, 0x01, 0xFF, 0x3F, 0x7F, 0x01, 0x00, 0x20, 0x00, 0x00,
    0x09, 0x08, 0x00, 0x00, 0x97, 0xFA, 0x0B, 0xD0, 0xFF, 0xFF, 0xFF, 0xFF,
};
// clang-format on

// Flash chip 0x01000000-0x013FFFFF, password 0x01004000, FS dynamic up to
// 0x013FFFFF, OS dynamic from 0x01010000, OS NV 0x01006000-0x01009FFF.
// clang-format off
const uint8_t MemoryConfigTable::kBuiltinTableB[kMctBuiltinSize] = {
    0x4A, 0x56, 0xBE, 0x92, 0x00, 0x00, 0x01, 0x00, 0x03, 0x0C, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x01, 0xFF, 0xFF, 0x3F, 0x01, 0x0A, 0x08, 0x00, 0x00,
    0x00, 0x40, 0x00, 0x01, 0x08, 0x10, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00,
    0xFF, 0xFF, 0x3F, 0x01, 0x00, 0x00, 0x01, 0x00, 0x02, 0x08, 0x00, 0x00,
    0x00, 0x00, 0x01, 0x01, 0x05, 0x14, 0x00, 0x00, 0x00, 0x20, 0x00, 0x00,
    0x00, 0x60, 0x00, 0x01, 0xFF, 0x9F, 0x00, 0x01, 0x00, 0x20, 0x00, 0x00,
    0x09, 0x08, 0x00, 0x00, 0x56, 0xFC, 0xA3, 0x4D, 0xFF, 0xFF, 0xFF, 0xFF,
};
// clang-format on

namespace {

// The smallest length at which an entry holds every field its print reads.
uint32_t RequiredLength(int32_t type) {
  // PrintEntry refuses to format an entry shorter than this, since the fields past its end would
  // otherwise print as zeros. A length counts the type and length bytes too: 8 covers one word at
  // offset 4, 12 two words, 16 three and so on.
  switch (type) {
    case MCT_HWV_ENTRY:
      return 4;
    case MCT_OS_DYNAMIC:
    case MCT_CRC:
    case MCT_PASSWORD:
    case MCT_OS_DYNAMIC_NAND:
    case MCT_FS_DYNAMIC_NAND:
    case MCT_HWV_NAND:
      return 8;
    case MCT_MAPPING:
    case MCT_FS_DYNAMIC:
    case MCT_APPSTORE:
    case MCT_BESSART:
      return 16;
    case MCT_OS_NV:
    case MCT_QC_NV:
    case MCT_FS_FIXED:
    case MCT_FS_DYNAMIC_MINSTART:
      return 20;
    case MCT_FS_FIXED_MINSTART:
    case MCT_DYR:
      return 24;
    case MCT_ERASED:
    case 13:
    case 17:
      return 2;
    default:
      // The remaining known types carry two words, at offsets 4 and 8. Types above 59 print only
      // their number, so the two leading bytes are enough.
      return (type >= 1 && type <= 59) ? 12 : 2;
  }
}

// Count of `size`-byte units in the inclusive range; 0 for a zero size.
int32_t Units(uint32_t start, uint32_t end, uint32_t size) {
  // With both bounds inclusive, 0x017F0000-0x017F3FFF in units of 0x2000 gives 0x4000 / 0x2000 =
  // 2. A remainder smaller than one unit is dropped.
  return size == 0 ? 0 : static_cast<int32_t>((end - start + 1) / size);
}

int32_t I(uint32_t v) { return static_cast<int32_t>(v); }

}  // namespace

MemoryConfigTable::MemoryConfigTable(const void* blob, uint32_t size, uint32_t hardwareId) {
  if (blob) (void)Load(blob, size, hardwareId);  // a refused blob leaves the object invalid, which its users check
}

void MemoryConfigTable::Clear() {
  blob_.clear();
  // clear() alone keeps the capacity, so this asks for the memory to be released too.
  blob_.shrink_to_fit();
  valid_ = false;
}

// Empties the object first, so a refusal leaves it invalid instead of holding the earlier table.
// For the same reason the blob must not point into this object's own copy.
ResultCode MemoryConfigTable::Load(const void* blob, uint32_t size, uint32_t hardwareId) {
  Clear();
  ByteView in(blob, size);
  const uint8_t* source = nullptr;
  uint32_t length = 0;
  uint32_t magic = 0;
  if (in.ReadU32(0, &magic) && magic == kMctMagic) {
    // A blob too short for its version word is still copied; its CRC check refuses it.
    uint32_t version = 0;
    // The upper half of the version word is the major version: 0x0001001C is 1.28 and goes on,
    // while 0x00020000 is refused before any entry is read.
    if (in.ReadU32(4, &version) && (version >> 16) > 1) return Result::kLoaderTooOld;
    source = in.Data();
    length = size;
  } else {
    // For hardware id 0x12345678 the family is 0x56, while the exclusion rule gets the low 16
    // bits, 0x5678. So a single model can be taken out of table A although its family belongs
    // there; it may still match table B's rule next.
    uint32_t family = (hardwareId >> 8) & 0xFF;
    if (ModelRuleApplies(kMctRuleTableAFamilies, family) &&
        !ModelRuleApplies(kMctRuleTableAExcluded, hardwareId & 0xFFFF)) {
      source = kBuiltinTableA;
    } else if (ModelRuleApplies(kMctRuleTableBFamilies, family)) {
      source = kBuiltinTableB;
    } else {
      return Result::kUnknownDevice;
    }
    length = kMctBuiltinSize;
  }
  try {
    blob_.assign(source, source + length);
  } catch (const std::bad_alloc&) {
    Clear();
    return Result::kOutOfMemory;
  }
  // VerifyCRC reads blob_ directly, so it can run while valid_ is still false. The built-in tables
  // pass through the same check.
  if (!VerifyCRC()) {
    Clear();
    return Result::kMctCorrupt;
  }
  valid_ = true;
  return kSuccess;
}

// An entry at 8 with length byte 12 leads to 20. A length below 2 would not even cover the type
// and length bytes, and a length of 0 would keep the walk on the same spot forever. The walk
// starts behind the 8-byte header, so 0 is never a real next offset and can mean stop.
uint32_t MemoryConfigTable::NextOffset(uint32_t pos) const {
  ByteView v(blob_.data(), blob_.size());
  uint8_t length;
  // The 64-bit sum keeps pos + 1 from wrapping to a small offset.
  if (!v.ReadU8(pos + 1ull, &length) || length < 2) return 0;
  if (!v.Has(pos, length)) return 0;
  return pos + length;
}

const uint8_t* MemoryConfigTable::FindEntry(int32_t type, const uint8_t* previous) const {
  if (!valid_) return nullptr;
  const uint32_t size = GetSize();
  uint32_t pos = kMctHeaderSize;
  if (previous) {
    // The pointer is turned into an offset, so it must lie inside the current copy; pointers kept
    // from before a Load or Clear are stale.
    if (previous < blob_.data() || previous >= blob_.data() + size) return nullptr;
    pos = NextOffset(static_cast<uint32_t>(previous - blob_.data()));
    if (pos == 0) return nullptr;
  }
  while (pos < size) {
    uint8_t entryType = blob_[pos];
    if (entryType == MCT_END) return nullptr;
    // The entry's bounds are checked before its type is compared, so a matching entry that runs
    // past the table is never handed out.
    uint32_t next = NextOffset(pos);
    if (next == 0) return nullptr;  // zero length or an entry running past the table
    if (type == MCT_ANY || type == entryType) return blob_.data() + pos;
    pos = next;
  }
  return nullptr;
}

uint32_t MemoryConfigTable::CountEntries(int32_t type) const {
  uint32_t count = 0;
  // Each call resumes behind the entry found last, so the walk passes over the table once; an
  // invalid table counts 0.
  for (const uint8_t* e = FindEntry(type); e; e = FindEntry(type, e)) ++count;
  return count;
}

uint32_t MemoryConfigTable::GetVersion() const { return ByteView(blob_.data(), blob_.size()).U32(4); }

uint32_t MemoryConfigTable::GetCRC() const {
  // A missing entry becomes an empty view, from which the word reads as 0.
  const uint8_t* e = FindEntry(MCT_CRC);
  return GetEntryView(e).U32(4);
}

// Walks to the first CRC entry and compares its word at offset 4 with the CRC of all bytes before
// that entry, header included. With the CRC entry at offset 40, bytes 0 to 39 are covered. Entries
// after it are not part of the sum.
bool MemoryConfigTable::VerifyCRC() const {
  const uint32_t size = GetSize();
  uint32_t pos = kMctHeaderSize;
  while (pos < size) {
    uint8_t entryType = blob_[pos];
    // An end marker or a broken entry before the CRC entry means the table has no usable checksum,
    // which counts as a failure.
    if (entryType == MCT_END) return false;
    uint32_t next = NextOffset(pos);
    if (next == 0) return false;
    if (entryType == MCT_CRC) {
      uint32_t stored;
      if (!ByteView(blob_.data() + pos, next - pos).ReadU32(4, &stored)) return false;
      // The sum starts from all ones and is inverted at the end, the usual CRC-32 convention.
      uint32_t crc = ~Crc32Update(0xFFFFFFFFu, blob_.data(), pos);
      return crc == stored;
    }
    pos = next;
  }
  return false;
}

void MemoryConfigTable::Print(Notifier* notifier, int32_t level, const char* label) const {
  if (!valid_ || level != 2 || !notifier) return;
  uint32_t version = GetVersion();
  notifier->Print("\n    Mem Config Table (ver %d.%d)", I(version >> 16), I(version & 0xFFFF));
  if (label) {
    notifier->Print(" (%s):\n", label);
  } else {
    notifier->Print(":\n");
  }
  for (const uint8_t* e = FindEntry(MCT_ANY); e; e = FindEntry(MCT_ANY, e)) {
    PrintEntry(notifier, GetEntryView(e));
  }
  notifier->Print("\n");
}

void MemoryConfigTable::PrintEntry(Notifier* n, ByteView e) const {
  const int32_t type = e.U8(0);
  if (e.Size() < RequiredLength(type)) {
    n->Print("        Short Entry:  type %d, length %d\n", type, I(static_cast<uint32_t>(e.Size())));
    return;
  }
  const uint8_t b2 = e.U8(2), b3 = e.U8(3);
  const uint16_t h2 = e.U16(2);
  // Words are read before the layout is known. Those past the entry's end come back as 0 and are
  // not used, because the length check above covers the fields that the entry's case prints.
  const uint32_t w0 = e.U32(4), w1 = e.U32(8), w2 = e.U32(12), w3 = e.U32(16), w4 = e.U32(20);
  // Helpers for the many "first block, last block" layouts.
  auto blocks = [&](const char* fmt) { n->Print(fmt, I(w0), I(w1)); };
  auto blocksTotal = [&](const char* fmt) { n->Print(fmt, I(w0), I(w1), I(w1 - w0 + 1)); };
  auto mmc = [&](const char* fmt) { n->Print(fmt, I(w0), I(w1), I(w1 - w0 + 1), h2); };
  auto range = [&](const char* fmt) { n->Print(fmt, w0, w1); };
  // These entries keep the physical size at 4, the range at 8 and 12 and the virtual size at 16,
  // so the arguments are not in storage order; sectors are counted in virtual units.
  auto nv = [&](const char* fmt) { n->Print(fmt, w1, w2, I(w3), I(w0), Units(w1, w2, w3)); };
  switch (type) {
    case MCT_ERASED:
      n->Print("        Erased Entry\n");
      break;
    case MCT_OS_FIXED:
      n->Print("        OS Fixed:     0x%08X-0x%08X Size %dkB\n", w0, w1, I((w1 - w0 + 1) / 1024));
      break;
    case MCT_OS_DYNAMIC:
      n->Print("        OS Dynamic:   0x%08X-0x????????\n", w0);
      break;
    case MCT_FLASH_CHIP:
      n->Print("        Flash Chip:   0x%08X-0x%08X Chip %d, Sub %d\n", w0, w1, b2, b3);
      break;
    case MCT_MAPPING:
      n->Print("        Mapping:      0x%08X-0x%08X -> 0x%08X\n", w0, w1, w2);
      break;
    case MCT_OS_NV:
      nv("        OS NV:        0x%08X-0x%08X Virt %d, Phys %d, Sectors %d\n");
      break;
    case MCT_QC_NV:
      nv("        QualComm NV:  0x%08X-0x%08X Virt %d, Phys %d, Sectors %d\n");
      break;
    case MCT_FS_FIXED:
      nv("        FS Fixed:     0x%08X-0x%08X Virt %d, Phys %d, Sectors %d\n");
      break;
    case MCT_FS_DYNAMIC:
      n->Print("        FS Dynamic:   0x???????\?-0x%08X Virt %d, Phys %d\n", w1, I(w2), I(w0));
      break;
    case MCT_CRC:
      n->Print("        CRC:          0x%08X\n", w0);
      break;
    case MCT_PASSWORD:
      n->Print("        Password:     0x%08X\n", w0);
      break;
    case MCT_HWV_ENTRY:
      n->Print("        HWV Entry:    0x%02X - 0x%02X\n", b2, b3);
      break;
    case MCT_BRANDING:
      range("        Branding:     0x%08X-0x%08X\n");
      break;
    case MCT_APPSTORE:
      n->Print("        AppStore:     0x%08X-0x%08X Phys %d, Sectors %d\n", w0, w1, I(w2), Units(w0, w1, w2));
      break;
    case MCT_BESSART:
      n->Print("        Bessart:      0x%08X-0x%08X Phys %d, Sectors %d\n", w0, w1, I(w2), Units(w0, w1, w2));
      break;
    case MCT_INSTALLER:
      range("        OS Installer: 0x%08X-0x%08X\n");
      break;
    case MCT_DSP_OS:
      range("        DSP OS:       0x%08X-0x%08X\n");
      break;
    case MCT_OS_EXTENDED:
      range("        OS Extended:  0x%08X-0x%08X\n");
      break;
    case MCT_BSN_REGION:
      range("        BSNRegion:    0x%08X-0x%08X\n");
      break;
    case MCT_FS_DYNAMIC_MINSTART:
      n->Print("        FS Dyn Min:   0x???????\?-0x%08X Virt %d, Phys %d, start >= 0x%08X\n", w1, I(w2), I(w0), w3);
      break;
    case MCT_FS_FIXED_MINSTART:
      n->Print("        FS Fix Min:   0x%08X-0x%08X Virt %d, Phys %d, Sectors %d, start >= 0x%08X\n", w1, w2, I(w3),
               I(w0), Units(w1, w2, w3), w4);
      break;
    case MCT_BOOTROM_START:
      range("        Bootrom:      0x%08X-0x%08X\n");
      break;
    case MCT_BOOTROM_NAND:
      blocks("        Bootrom:      blocks %d-%d\n");
      break;
    case MCT_OS_DYNAMIC_NAND:
      n->Print("        OS Dynamic:   blocks %d-????\n", I(w0));
      break;
    case MCT_FS_DYNAMIC_NAND:
      n->Print("        FS Dynamic:   blocks ???\?-%d\n", I(w0));
      break;
    case MCT_OS_FIXED_NAND:
      blocks("        OS Fixed:     blocks %d-%d\n");
      break;
    case MCT_FS_FIXED_NAND:
      blocksTotal("        FS Fixed:     blocks %d-%d, total = %d\n");
      break;
    case MCT_FLASH_CHIP_NAND:
      n->Print("        Flash Chip:   blocks %d-%d, Chip %d, Sub %d\n", I(w0), I(w1), b2, b3);
      break;
    case MCT_OS_NV_NAND:
      blocksTotal("        OS NV:        blocks %d-%d, total %d\n");
      break;
    case MCT_INSTALLER_NAND:
      blocks("        OS Installer: blocks %d-%d\n");
      break;
    case MCT_EFS_MODEM_PARTITION:
      blocksTotal("        Modem EFS:    blocks %d-%d, total = %d\n");
      break;
    case MCT_EFS_APPS_PARTITION:
      blocksTotal("        Apps EFS:     blocks %d-%d, total = %d\n");
      break;
    case MCT_FAT_FS_NAND:
      blocksTotal("        FS Nand FAT:  blocks %d-%d, total = %d\n");
      break;
    case MCT_RAM_CHIP:
      // The byte is a power of two: 23 gives 8388608. The mask keeps the shift below 32, from
      // where on it would be undefined.
      n->Print("        RAM Chip:     0x%08X-%08X, Bank Size %d\n", w0, w1, I(1u << (b2 & 0x1F)));
      break;
    case MCT_UMP_FIXED_NAND:
      blocksTotal("        UMP Fixed:    blocks %d-%d, total = %d\n");
      break;
    case MCT_ENHANCED_NAND:
      blocksTotal("        MMC Enhanced: blocks %d-%d, total %d\n");
      break;
    case MCT_NAND_CFG:
      n->Print("        NAND Config:  type %d, data 0x%08x 0x%08x\n", h2, w0, w1);
      break;
    case MCT_FS_NATIVE_NAND:
      blocks("        FS Native:    blocks %d-%d\n");
      break;
    case MCT_TEST_NAND:
      blocks("        NAND Test:    blocks %d-%d\n");
      break;
    case MCT_BOOTROM_SEC_NAND:
      blocks("        Bootrom 2nd:  blocks %d-%d\n");
      break;
    case MCT_BOOTROM_RESERVED:
      blocks("        Bootrom RSRV: blocks %d-%d\n");
      break;
    case MCT_BOOT0_MMC:
      mmc("        Boot0 MMC:    blocks %d-%d, total = %d, flags = 0x%04x\n");
      break;
    case MCT_BOOT1_MMC:
      mmc("        Boot1 MMC:    blocks %d-%d, total = %d, flags = 0x%04x\n");
      break;
    case MCT_GP0_MMC:
      mmc("        GP0 MMC:      blocks %d-%d, total = %d, flags = 0x%04x\n");
      break;
    case MCT_GP1_MMC:
      mmc("        GP1 MMC:      blocks %d-%d, total = %d, flags = 0x%04x\n");
      break;
    case MCT_GP2_MMC:
      mmc("        GP2 MMC:      blocks %d-%d, total = %d, flags = 0x%04x\n");
      break;
    case MCT_GP3_MMC:
      mmc("        GP3 MMC:      blocks %d-%d, total = %d, flags = 0x%04x\n");
      break;
    case MCT_USR_MMC:
      mmc("        User MMC:     blocks %d-%d, total = %d, flags = 0x%04x\n");
      break;
    case MCT_HWV_NAND:
      n->Print("        MCT:          block %d\n", I(w0));
      break;
    case MCT_MFG_NAND:
      blocksTotal("        MFG Data:     blocks %d-%d, total = %d\n");
      break;
    case MCT_MBR_NAND:
      blocks("        MBR:          blocks %d-%d\n");
      break;
    case MCT_OS_DYR:
      // The region number is byte 3, which MemoryMap::GetDYRRegion also searches by.
      n->Print("        DYR region %d: blocks %d-%d, total = %d\n", b3, I(w0), I(w1), I(w1 - w0 + 1));
      break;
    case MCT_BRANDING_NAND:
      blocks("        Branding:     blocks %d-%d\n");
      break;
    case MCT_CAL_WORKING:
      blocksTotal("        Cal Working:  blocks %d-%d, total = %d\n");
      break;
    case MCT_CAL_BACKUP:
      blocksTotal("        Cal Backup:   blocks %d-%d, total = %d\n");
      break;
    case MCT_DYR:
      // The 12-byte name need not be terminated.
      n->Print("        DYR Partition: type=0x%02X, flags=0x%02X, blocks %d-%d, total = %d, \"%.12s\"\n", b2, b3, I(w3),
               I(w4), I(w4 - w3 + 1), reinterpret_cast<const char*>(e.Data() + 4));
      break;
    case MCT_RADIO_FIXED_NAND:
      blocks("        Radio Fixed:  blocks %d-%d\n");
      break;
    case MCT_OS_EXTENDED_NAND:
      blocks("        OS Extended:  blocks %d-%d\n");
      break;
    default:
      n->Print("        Unknown Entry: %d\n", type);
      break;
  }
}

}  // namespace VTX_PXK
