/*
 * Answers where things lie in a device's flash, combining the MCT with a flash record and the
 * bounds of an OS. InitFromBootrom or LoadMCT fills mct_ and the slots first; SetOSMetrics then
 * supplies the OS bounds that dynamic partitions start from. nand_ decides the units: regions are
 * block numbers on NAND and eMMC and byte addresses on NOR. The region getters read MCT entries,
 * CutMappings and TranslateAddress deal with remapped windows, and the range checks compare a
 * command's range with those regions and write a text when they refuse it.
 */
#include "hardware/memory_map.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "core/byte_view.h"
#include "core/nand_geometry.h"
#include "data/model_rules.h"
#include "hardware/bootrom.h"
#include "hardware/flash_tables.h"
#include "hardware/hardware_details.h"
#include "hardware/os_metrics.h"

namespace VTX_PXK {

const char kShortBootromRegionRule[] = "bootrom_region_short_7e300001";

namespace {

constexpr uint32_t kNone = 0xFFFFFFFFu;

/// Word of an MCT entry at a payload offset (0 when the entry is too short).
uint32_t EntryWord(const uint8_t* entry, uint32_t offset) { return MemoryConfigTable::GetEntryView(entry).U32(offset); }
uint8_t EntryByte(const uint8_t* entry, uint32_t offset) { return MemoryConfigTable::GetEntryView(entry).U8(offset); }

// Rounding 0x01234567 up to 0x10000 gives 0x01240000, and a value already on a multiple stays. The
// 64-bit type lets an address just under 4 GiB round up without wrapping, and a zero unit means no
// rounding instead of a division by zero.
uint64_t AlignUp(uint64_t value, uint64_t unit) { return unit == 0 ? value : (value + unit - 1) / unit * unit; }
uint64_t AlignDown(uint64_t value, uint64_t unit) { return unit == 0 ? value : value / unit * unit; }

/// Text composed for a refusal; copied out bounded by the caller's size.
class RefusalText {
 public:
  // Each call adds at most 127 characters, because vsnprintf cuts what does not fit into the
  // piece; lists of ranges are therefore appended one range at a time. In the format attribute the
  // implicit this counts as argument 1.
  void Append(const char* format, ...) __attribute__((format(printf, 2, 3))) {
    char piece[128];
    va_list args;
    va_start(args, format);
    std::vsnprintf(piece, sizeof(piece), format, args);
    va_end(args);
    text_ += piece;
  }
  void CopyTo(char* out, size_t size) const {
    if (out == nullptr || size == 0) return;
    const size_t n = text_.size() < size - 1 ? text_.size() : size - 1;
    std::memcpy(out, text_.data(), n);
    out[n] = '\0';
  }

 private:
  std::string text_;
};

// Both ends are inclusive. The two regions must be in the same unit, since blocks and byte
// addresses are compared as plain numbers.
bool Holds(const MemoryRegion& outer, const MemoryRegion& inner) {
  return inner.GetStart() >= outer.GetStart() && inner.GetEnd() <= outer.GetEnd();
}

}  // namespace

MemoryMap::MemoryMap(HardwareSpecifics* specifics) : specifics_(specifics) {
  for (uint32_t i = 0; i < kFlashConfigSlots; ++i) EmptySlot(i);
}

uint32_t MemoryMap::SlotWord(uint32_t slot, uint32_t offset) const {
  return ByteView(slots_, sizeof(slots_)).U32(slot * kFlashConfigSlotSize + offset);
}

void MemoryMap::PutSlotWord(uint32_t slot, uint32_t offset, uint32_t value) {
  MutableByteView(slots_, sizeof(slots_)).PutU32(slot * kFlashConfigSlotSize + offset, value);
}

// An empty slot has all ones as its kind, start and end, and 0 as its id. FindFlashChipByAddress
// skips it by its kind.
void MemoryMap::EmptySlot(uint32_t slot) {
  std::memset(slots_ + slot * kFlashConfigSlotSize, 0, kFlashConfigSlotSize);
  PutSlotWord(slot, 0, kNone);
  PutSlotWord(slot, 8, kNone);
  PutSlotWord(slot, 12, kNone);
}

const uint8_t* MemoryMap::NthEntry(int32_t type, uint32_t n) const {
  const uint8_t* entry = mct_.FindEntry(type);
  for (uint32_t i = 0; entry != nullptr && i < n; ++i) entry = mct_.FindEntry(type, entry);
  return entry;
}

const uint8_t* MemoryMap::NthChipEntry(uint32_t n) const {
  return NthEntry(nand_ ? MCT_FLASH_CHIP_NAND : MCT_FLASH_CHIP, n);
}

// ---------------------------------------------------------------- set-up

ResultCode MemoryMap::InitFromBootrom(const Bootrom& bootrom, bool useMCT) {
  if (!bootrom.IsValid()) return Result::kBadParameters;
  secure_ = bootrom.IsSecurityEnabled();
  if (specifics_ != nullptr) {
    const ResultCode rc = specifics_->SelectForDevice(bootrom.GetHardwareID(), secure_, bootrom.GetBootromID());
    if (rc != kSuccess) return rc;
  }
  const uint32_t drivers = bootrom.GetDrivers();
  // Such a device is left unconfigured at this point; an eMMC record given to SetFlashConfig later
  // can fill in the geometry and set configured_.
  if (!useMCT && (drivers & 0x10) != 0 && bootrom.GetMetricsVersion() >= 0x00060013u) return kSuccess;

  configured_ = true;
  uint32_t id = 0;
  const ResultCode idRc = bootrom.GetFlashID(&id);
  if (idRc == Result::kUnavailable) {
    // Without a readable flash id the driver bits give the geometry: 64 pages of 2048 bytes make a
    // block of 0x20000, or 64 of 4096 one of 0x40000. With neither bit of 0x14 set, the mode stays
    // as it was.
    if ((drivers & 0x14) != 0) {
      nand_ = true;
      pageSize_ = (drivers & 0x20) != 0 ? 4096 : 2048;
      blockSize_ = 64 * pageSize_;
    }
  } else if (idRc != kSuccess) {
    return idRc;
  } else if (id != 0 && id != 0x802) {
    const NandGeometry* row = FindNandGeometry(static_cast<uint8_t>(id >> 8));
    if (row == nullptr) return Result::kUnknownFlashChip;
    flashId_ = id;
    pageSize_ = row->pageSize;
    blockSize_ = row->blockSize;
    nand_ = true;
  } else {
    // Ids 0 and 0x802 are not looked up in the geometry table; the bootrom's own MCT is asked
    // instead. nand_ is not set in this branch, but SetFlashConfig sets it below once the table
    // shows a NAND chip.
    const MemoryConfigTable* table = nullptr;
    uint32_t bytes = 0;
    if (bootrom.GetMCT(&table, &bytes) != kSuccess || table == nullptr) return Result::kUnknownFlashChip;
    const uint8_t* cfg = table->FindEntry(MCT_NAND_CFG);
    // Only a configuration entry whose 16-bit type is 0 is read for the page size at 4 and the
    // block size at 8; others are passed over.
    while (cfg != nullptr && MemoryConfigTable::GetEntryView(cfg).U16(2) != 0)
      cfg = table->FindEntry(MCT_NAND_CFG, cfg);
    if (cfg != nullptr) {
      pageSize_ = EntryWord(cfg, 4);
      blockSize_ = EntryWord(cfg, 8);
      flashId_ = id;
    } else if (id == 0x802) {
      // Fallback for this id alone: blocks of 0x80000 bytes, which is 128 pages of 4096. Id 0
      // without such an entry is refused.
      pageSize_ = 4096;
      blockSize_ = 0x80000;
      flashId_ = 0;
    } else {
      return Result::kUnknownFlashChip;
    }
  }

  if (useMCT) {
    const MemoryConfigTable* table = nullptr;
    uint32_t bytes = 0;
    // If the bootrom has no table, blob stays null and Load falls back to a built-in table for the
    // hardware id.
    const void* blob = nullptr;
    uint32_t size = 0;
    if (bootrom.GetMCT(&table, &bytes) == kSuccess && table != nullptr) {
      blob = table->GetData();
      size = table->GetSize();
    }
    const ResultCode rc = mct_.Load(blob, size, bootrom.GetHardwareID());
    if (rc != kSuccess) return rc;
    const uint8_t* chip = mct_.FindEntry(MCT_FLASH_CHIP_NAND);
    if (chip != nullptr) {
      // Builds the record that a device would otherwise supply. Word 12 holds the last block, not
      // the count, so a chip ending at block 4095 yields 4096 blocks in SetFlashConfig.
      uint8_t cfg[kFlashConfigSize] = {};
      MutableByteView v(cfg, sizeof(cfg));
      v.PutU32(0, kFlashKindNAND);
      v.PutU32(4, flashId_);
      v.PutU32(8, blockSize_);
      v.PutU32(12, EntryWord(chip, 8));
      v.PutU32(20, nandExtra_);
      SetFlashConfig(cfg, sizeof(cfg));
    }
  }
  // Later methods count in blocks, so a NAND device without these sizes is refused here.
  if (nand_ && (blockSize_ == 0 || pageSize_ == 0)) return Result::kInternalError;
  return kSuccess;
}

// Takes a flash record in one of three layouts and rebuilds the slots from it: up to
// kFlashConfigSlots NOR chips, one eMMC device or one NAND chip. nand_ can only be switched on
// here, by the record's kind or by a NAND chip entry in the MCT, which is why the callers in this
// class load the MCT first.
bool MemoryMap::SetFlashConfig(const void* record, uint32_t length) {
  // A caller may hand back the pointer that GetFlashConfig gave out; the slots already hold that
  // record.
  if (record == slots_) return true;
  slotCount_ = 0;
  if (record == nullptr) return false;
  // Work on a full-size copy: bytes the caller did not supply count as zero.
  uint8_t in[kFlashConfigSize] = {};
  std::memcpy(in, record, length < kFlashConfigSize ? length : kFlashConfigSize);
  ByteView rec(in, sizeof(in));
  const uint32_t kind = rec.U32(0);
  if (kind == kFlashKindNAND || kind == kFlashKindEMMC || mct_.CountEntries(MCT_FLASH_CHIP_NAND) > 0) nand_ = true;

  if (!nand_) {
    for (uint32_t i = 0; i < kFlashConfigSlots; ++i) EmptySlot(i);
    uint32_t walked = 0;
    for (; walked < kFlashConfigSlots; ++walked) {
      const uint32_t base = walked * kFlashConfigSlotSize;
      const uint32_t id = rec.U32(base + 4);
      if (id == 0) break;
      // An unknown chip leaves its slot empty but is still counted, so the chips after it keep
      // their positions; address lookups skip it.
      if (IsKnownNORFlash(id)) {
        PutSlotWord(walked, 0, rec.U32(base));
        PutSlotWord(walked, 4, id);
        PutSlotWord(walked, 8, rec.U32(base + 8));
        PutSlotWord(walked, 12, rec.U32(base + 12));
      }
    }
    slotCount_ = walked;
    return true;
  }

  if (kind == kFlashKindEMMC) {
    flashId_ = rec.U32(4);
    blockSize_ = rec.U32(8);
    // Word 12 is the last block number, hence the 1 added for the count.
    blockCount_ = rec.U32(12) + 1;
    pageSize_ = rec.U32(16);
    std::memcpy(cid_, in + 20, sizeof(cid_));
    dateWord_ = rec.U32(36);
    wordB_ = rec.U32(184);
    // The partition count comes from the device: only the records that fit
    // in the slot are taken.
    uint32_t count = rec.U32(40);
    if (count > kEMMCMaxPartitions) count = kEMMCMaxPartitions;
    for (uint32_t i = 0; i < kFlashConfigSlots; ++i) EmptySlot(i);
    std::memset(slots_, 0, kFlashConfigSlotSize);
    std::memcpy(slots_, in, 40);
    // The clamped count replaces the device's own, so GetEMMCPartitionCount and the partition
    // lookup do not go past the records copied.
    PutSlotWord(0, 40, count);
    std::memcpy(slots_ + kEMMCPartitionOffset, in + kEMMCPartitionOffset, count * kEMMCPartitionSize);
    PutSlotWord(0, 184, wordB_);
    slotCount_ = 1;
    configured_ = true;
    return true;
  }

  flashId_ = rec.U32(4);
  blockSize_ = rec.U32(8);
  blockCount_ = rec.U32(12) + 1;
  nandExtra_ = rec.U32(20);
  const NandGeometry* row = FindNandGeometry(static_cast<uint8_t>(flashId_ >> 8));
  // A chip missing from the geometry table is accepted only when an earlier step, such as
  // InitFromBootrom, has already set the page size.
  if (row != nullptr) {
    pageSize_ = row->pageSize;
  } else if (pageSize_ == 0) {
    return false;
  }
  for (uint32_t i = 0; i < kFlashConfigSlots; ++i) EmptySlot(i);
  std::memset(slots_, 0, kFlashConfigSlotSize);
  PutSlotWord(0, 0, kFlashKindNAND);
  PutSlotWord(0, 4, flashId_);
  PutSlotWord(0, 8, blockSize_);
  PutSlotWord(0, 12, blockCount_ - 1);
  PutSlotWord(0, 20, nandExtra_);
  slotCount_ = 1;
  return true;
}

ResultCode MemoryMap::LoadMCT(const void* blob, uint32_t size, uint32_t hardwareId, const void* config,
                              uint32_t configLength) {
  const ResultCode rc = mct_.Load(blob, size, hardwareId);
  if (rc != kSuccess) return rc;
  // For a null config this only resets the slot count and answers false; the code below then picks
  // a chip id by total size.
  SetFlashConfig(config, configLength);
  if (config != nullptr) return kSuccess;
  const uint64_t total = GetTotalFlashSize();
  const uint32_t chips = mct_.CountEntries(MCT_FLASH_CHIP);
  constexpr uint64_t MiB = 1024 * 1024;
  uint32_t id = 0;
  // On NOR the total comes from the chip entries of the table. One chip at 0x01000000-0x013FFFFF
  // makes 4 MiB and gets 0x53000101; 0x01000000-0x017FFFFF makes 8 MiB and gets 0x7E020101. At 16
  // MiB the number of chips decides between two ids.
  if (total == 2 * MiB) {
    id = 0x2B000101;
  } else if (total == 4 * MiB) {
    id = 0x53000101;
  } else if (total == 8 * MiB || (total == 16 * MiB && chips == 2)) {
    id = 0x7E020101;
  } else if (total == 16 * MiB && chips == 1) {
    id = 0x7E200001;
  } else if (total == 32 * MiB) {
    id = 0x7E180001;
  } else {
    // An unlisted size still succeeds, but no slot is filled, so NOR address lookups keep failing
    // until a record is set.
    return kSuccess;
  }
  uint8_t cfg[kFlashConfigSize] = {};
  MutableByteView v(cfg, sizeof(cfg));
  v.PutU32(0, kFlashKindNOR);
  v.PutU32(4, id);
  // The single slot spans all 32-bit addresses, so every lookup finds this id whatever chip the
  // address is in.
  v.PutU32(8, 0);
  v.PutU32(12, 0xFFFFFFFFu);
  return SetFlashConfig(cfg, sizeof(cfg)) ? kSuccess : Result::kUnknownFlashChip;
}

ResultCode MemoryMap::SetOSMetrics(const OS& os) {
  if (!os.IsValid()) return Result::kBadParameters;
  if (mct_.CountEntries(MCT_FLASH_CHIP) == 0 && mct_.CountEntries(MCT_FLASH_CHIP_NAND) == 0) return Result::kMctCorrupt;
  if (os.IsPresent()) {
    // osEnd_ is the first address after the OS; GetOSRegion subtracts 1 on NOR, and a dynamic file
    // system starts from it directly.
    osEnd_ = os.GetEndAddress();
    osStart_ = os.GetStartAddress();
    osRangeSet_ = true;
  } else {
    osRangeSet_ = false;
  }
  return GetFSPartitionCount() == 0 ? Result::kMctCorrupt : kSuccess;
}

// ---------------------------------------------------------------- flash queries

bool MemoryMap::IsFlashConfigured() const { return configured_ && SlotWord(0, 0) != kNone && SlotWord(0, 4) != 0; }

const uint8_t* MemoryMap::GetFlashConfig() const { return IsFlashConfigured() ? slots_ : nullptr; }

void MemoryMap::CopyFlashConfig(uint8_t out[kFlashConfigSize]) const { std::memcpy(out, slots_, sizeof(slots_)); }

uint32_t MemoryMap::GetFlashChipCount() const {
  return mct_.CountEntries(MCT_FLASH_CHIP_NAND) + mct_.CountEntries(MCT_FLASH_CHIP);
}

uint64_t MemoryMap::GetTotalFlashSize() const {
  if (!mct_.IsValid()) return 0;
  if (nand_) return static_cast<uint64_t>(blockCount_) * blockSize_;
  uint64_t total = 0;
  for (const uint8_t* e = mct_.FindEntry(MCT_FLASH_CHIP); e != nullptr; e = mct_.FindEntry(MCT_FLASH_CHIP, e)) {
    // Widened before the subtraction so that a chip covering all 4 GiB gives 0x100000000 and not
    // 0.
    total += static_cast<uint64_t>(EntryWord(e, 8)) - EntryWord(e, 4) + 1;
  }
  return total;
}

ResultCode MemoryMap::GetFlashChipAddress(uint32_t n, uint64_t* address) const {
  if (n >= GetFlashChipCount()) return Result::kBadParameters;
  const uint8_t* e = NthChipEntry(n);
  if (e == nullptr) return Result::kMctCorrupt;
  *address = nand_ ? 0 : EntryWord(e, 4);
  return kSuccess;
}

ResultCode MemoryMap::GetFlashChipEnd(uint32_t n, uint64_t* end) const {
  if (n >= GetFlashChipCount()) return Result::kBadParameters;
  const uint8_t* e = NthChipEntry(n);
  if (e == nullptr) return Result::kMctCorrupt;
  // The answer is the last byte, not a block: blocks 0-4095 of 0x20000 bytes end at 0x1FFFFFFF.
  if (nand_) {
    *end = static_cast<uint64_t>(GetSectorSize(0)) * (static_cast<uint64_t>(EntryWord(e, 8)) - EntryWord(e, 4) + 1) - 1;
  } else {
    *end = EntryWord(e, 8);
  }
  return kSuccess;
}

ResultCode MemoryMap::GetFlashChipKey(uint32_t n, uint8_t* chip, uint8_t* sub) const {
  if (n >= GetFlashChipCount()) return Result::kBadParameters;
  const uint8_t* e = NthChipEntry(n);
  if (e == nullptr) return Result::kMctCorrupt;
  *chip = EntryByte(e, 2);
  *sub = EntryByte(e, 3);
  return kSuccess;
}

ResultCode MemoryMap::FindFlashChipByAddress(uint64_t address, uint32_t* flashId) const {
  if (address > 0xFFFFFFFFu) return Result::kInternalError;
  for (uint32_t i = 0; i < slotCount_ && i < kFlashConfigSlots; ++i) {
    // Only NOR slots hold an address range in words 8 and 12; in a NAND slot word 8 is the block
    // size.
    if (SlotWord(i, 0) != kFlashKindNOR) continue;
    if (SlotWord(i, 8) <= address && address <= SlotWord(i, 12)) {
      *flashId = SlotWord(i, 4);
      return kSuccess;
    }
  }
  return Result::kInternalError;
}

ResultCode MemoryMap::GetFlashChipAttribute(uint32_t n, uint64_t address, uint32_t* attribute) const {
  *attribute = 0;
  if (nand_) return kSuccess;
  // All ones asks for the start of chip n. With any other address, n plays no part.
  if (address == ~0ull) {
    const ResultCode rc = GetFlashChipAddress(n, &address);
    if (rc != kSuccess) return rc;
  }
  uint32_t id = 0;
  if (FindFlashChipByAddress(address, &id) != kSuccess) return Result::kUnknownFlashChip;
  const NORFlashRow& row = FindNORFlashRow(id);
  if (!IsKnownNORFlash(id) || row.attributeValid == 0) return Result::kUnknownFlashChip;
  *attribute = row.attribute;
  return kSuccess;
}

// Adds up all entries with the same chip and sub numbers, because one chip may be spread over
// several ranges. On NOR the chip's attribute is added for each range where it can be found, and a
// missing one is no error.
uint64_t MemoryMap::GetFlashChipSize(uint8_t chip, uint8_t sub) const {
  uint64_t size = 0;
  for (const uint8_t* e = mct_.FindEntry(MCT_FLASH_CHIP); e != nullptr; e = mct_.FindEntry(MCT_FLASH_CHIP, e)) {
    if (EntryByte(e, 2) != chip || EntryByte(e, 3) != sub) continue;
    const uint32_t start = EntryWord(e, 4), end = EntryWord(e, 8);
    size += static_cast<uint64_t>(end) - start + 1;
    uint32_t attribute = 0;
    if (GetFlashChipAttribute(0, start, &attribute) == kSuccess) size += attribute;
    if (start == 0x80000000u && end == 0x803FFFFFu) size += 64;
  }
  for (const uint8_t* e = mct_.FindEntry(MCT_FLASH_CHIP_NAND); e != nullptr;
       e = mct_.FindEntry(MCT_FLASH_CHIP_NAND, e)) {
    if (EntryByte(e, 2) != chip || EntryByte(e, 3) != sub) continue;
    size += (static_cast<uint64_t>(EntryWord(e, 8)) - EntryWord(e, 4) + 1) * GetSectorSize(0);
  }
  return size;
}

// Trims a range so that neither bound lies in a mapping window, whose flash is seen at the
// mapping's target address instead. For a chip at 0x01000000-0x01FFFFFF and a window at
// 0x01F00000-0x01FFFFFF the end becomes 0x01EFFFFF. A start above the end means that nothing is
// left, and a window strictly inside the range does not split it.
void MemoryMap::CutMappings(uint64_t* start, uint64_t* end, bool endFirst) const {
  // Each change moves one bound past a window, so the walk ends after at
  // most two changes per mapping; the bound guards against malformed tables.
  const uint32_t mappings = mct_.CountEntries(MCT_MAPPING);
  for (uint32_t round = 0; round <= 2 * mappings + 1 && *start <= *end; ++round) {
    bool changed = false;
    for (const uint8_t* m = mct_.FindEntry(MCT_MAPPING); m != nullptr && *start <= *end;
         m = mct_.FindEntry(MCT_MAPPING, m)) {
      const uint64_t ms = EntryWord(m, 4), me = EntryWord(m, 8);
      if (ms > me) continue;
      const bool startInside = ms <= *start && *start <= me;
      const bool endInside = ms <= *end && *end <= me;
      if (endFirst) {
        if (endInside) {
          // There is no address below a window at 0, and 0 - 1 would wrap, so the range is set to
          // the empty 1-0.
          if (ms == 0) {
            *start = 1;
            *end = 0;
          } else {
            *end = ms - 1;
          }
          changed = true;
        } else if (startInside) {
          *start = me + 1;
          changed = true;
        }
      } else {
        if (startInside) {
          *start = me + 1;
          changed = true;
        }
        if (*start <= *end && ms <= *end && *end <= me) {
          if (ms == 0) {
            *start = 1;
            *end = 0;
          } else {
            *end = ms - 1;
          }
          changed = true;
        }
      }
    }
    // A pass without a change means both bounds are clear of the windows; until then a cut may
    // have landed in another window.
    if (!changed) break;
  }
}

// Numbers run over the chips first and then over the mappings: with 2 chips, number 2 is the first
// mapping. NAND has the single region 0. A number can fail although later ones succeed, so callers
// go through all of them and skip the failures.
ResultCode MemoryMap::GetFlashRegion(uint32_t n, MemoryRegion* region) const {
  if (nand_) {
    if (n != 0) return Result::kMctCorrupt;
    *region = MemoryRegion::FromStartEnd(0, blockCount_ - 1, true);
    return kSuccess;
  }
  const uint32_t chips = mct_.CountEntries(MCT_FLASH_CHIP);
  if (n < chips) {
    const uint8_t* e = NthEntry(MCT_FLASH_CHIP, n);
    const uint64_t cs = EntryWord(e, 4), ce = EntryWord(e, 8);
    uint64_t start = cs, end = ce;
    CutMappings(&start, &end, false);
    const bool startInside = start <= end && cs <= start && start <= ce;
    const bool endInside = start <= end && cs <= end && end <= ce;
    if (!startInside && !endInside) return Result::kInternalError;
    *region = MemoryRegion::FromStartEnd(static_cast<uint32_t>(start), static_cast<uint32_t>(end), false);
    return kSuccess;
  }
  const uint8_t* m = NthEntry(MCT_MAPPING, n - chips);
  if (m == nullptr) return Result::kMctCorrupt;
  // The region appears at the target with the window's length: 0x01F00000-0x01FFFFFF mapped to
  // 0x02000000 is seen at 0x02000000-0x020FFFFF.
  const uint32_t target = EntryWord(m, 12);
  *region = MemoryRegion::FromStartEnd(target, target + (EntryWord(m, 8) - EntryWord(m, 4)), false);
  return kSuccess;
}

uint32_t MemoryMap::GetFlashRegionCount() const {
  if (nand_) return 1;
  const uint32_t candidates = mct_.CountEntries(MCT_FLASH_CHIP) + mct_.CountEntries(MCT_MAPPING);
  uint32_t count = 0;
  MemoryRegion region;
  for (uint32_t n = 0; n < candidates; ++n) {
    // This counts regions that resolve, so it is no upper limit for the number passed to
    // GetFlashRegion.
    if (GetFlashRegion(n, &region) == kSuccess) ++count;
  }
  return count;
}

// Turns an address range into offsets within one chip, trying the part seen at the chip's own
// address and then each mapping. The whole range must fit one of them; otherwise false is returned
// and start and end keep their values.
bool MemoryMap::TranslateAddress(uint8_t chip, uint8_t sub, uint32_t* start, uint32_t* end) const {
  const int32_t type = nand_ ? MCT_FLASH_CHIP_NAND : MCT_FLASH_CHIP;
  const uint8_t* e = mct_.FindEntry(type);
  while (e != nullptr && (EntryByte(e, 2) != chip || EntryByte(e, 3) != sub)) e = mct_.FindEntry(type, e);
  if (e == nullptr) return false;
  const uint32_t cs = EntryWord(e, 4), ce = EntryWord(e, 8);
  if (cs == kNone && ce == kNone) return false;
  uint64_t ts = cs, te = ce;
  CutMappings(&ts, &te, true);
  if (ts <= te && ts <= *start && *end <= te) {
    *start -= cs;
    *end -= cs;
    return true;
  }
  for (const uint8_t* m = mct_.FindEntry(MCT_MAPPING); m != nullptr; m = mct_.FindEntry(MCT_MAPPING, m)) {
    const uint32_t ms = EntryWord(m, 4), me = EntryWord(m, 8), target = EntryWord(m, 12);
    if (ms > me || ms < cs || me > ce) continue;
    // For a chip at 0x01000000 and a window from 0x01F00000 mapped to 0x02000000, address
    // 0x02000100 becomes offset 0x00F00100. The shift may be negative, which unsigned wrap-around
    // carries correctly.
    const uint64_t windowEnd = static_cast<uint64_t>(target) + (me - ms);
    if (target <= *start && *end <= windowEnd) {
      *start += ms - target - cs;
      *end += ms - target - cs;
      return true;
    }
  }
  return false;
}

uint32_t MemoryMap::ToChipOffset(uint32_t address) const {
  const int32_t type = nand_ ? MCT_FLASH_CHIP_NAND : MCT_FLASH_CHIP;
  for (const uint8_t* e = mct_.FindEntry(type); e != nullptr; e = mct_.FindEntry(type, e)) {
    uint32_t start = address, end = address;
    if (TranslateAddress(EntryByte(e, 2), EntryByte(e, 3), &start, &end)) return start;
  }
  return kNone;
}

// An answer of 0 means the sector size is unknown; callers must test for it before dividing.
uint32_t MemoryMap::GetSectorSize(uint32_t address) const {
  if (nand_) return blockSize_;
  uint32_t id = 0;
  if (FindFlashChipByAddress(address, &id) != kSuccess) return 0;
  if (id == 0x7E200001u || id == 0x7E180001u) {
    const uint32_t regions = GetFlashRegionCount();
    if (regions == 3) {
      const bool large =
          (address >= 0x10000u && address <= 0x17EFFFFu) || (address >= 0x1C00000u && address <= 0x1FFFFFFu);
      return large ? 0x10000 : 0x2000;
    }
    if (regions == 1 || regions == 2) {
      // Within each 16 MiB the first and last 64 KiB have 8 KiB sectors and the rest 64 KiB ones:
      // 0x01004000 gives 0x2000, 0x01010000 gives 0x10000.
      const uint32_t offset = address % 0x1000000u;
      return offset >= 0x10000u && offset <= 0xFEFFFFu ? 0x10000 : 0x2000;
    }
    return 0;
  }
  if (!IsKnownNORFlash(id)) return 0;
  const NORFlashRow& row = FindNORFlashRow(id);
  const uint32_t offset = ToChipOffset(address);
  if (offset == kNone) return 0;
  const uint32_t masked = offset & row.mask;
  return masked >= row.windowStart && masked < row.windowEnd ? row.insideSize : row.outsideSize;
}

uint32_t MemoryMap::AlignToSector(uint32_t address) const {
  // NAND addresses are block numbers and so already aligned. On NOR, 0x01012345 in a 64 KiB sector
  // becomes 0x01010000.
  if (nand_) return address;
  const uint32_t size = GetSectorSize(address);
  return size == 0 ? address : address - address % size;
}

// ---------------------------------------------------------------- region getters

ResultCode MemoryMap::RangeOf(int32_t type, MemoryRegion* region) const {
  const uint8_t* e = mct_.FindEntry(type);
  if (e == nullptr) return Result::kMctCorrupt;
  *region = MemoryRegion::FromStartEnd(EntryWord(e, 4), EntryWord(e, 8), nand_);
  return kSuccess;
}

// The start comes from the first OS entry found; the end comes from the OS itself once
// SetOSMetrics has stored its bounds, and otherwise from the table.
ResultCode MemoryMap::GetOSRegion(MemoryRegion* region) const {
  const uint8_t* fixed = mct_.FindEntry(MCT_OS_FIXED);
  const uint8_t* dynamic = mct_.FindEntry(MCT_OS_DYNAMIC);
  const uint8_t* fixedNand = mct_.FindEntry(MCT_OS_FIXED_NAND);
  const uint8_t* dynamicNand = mct_.FindEntry(MCT_OS_DYNAMIC_NAND);
  const uint8_t* source = fixed ? fixed : dynamic ? dynamic : fixedNand ? fixedNand : dynamicNand;
  if (source == nullptr) return Result::kMctCorrupt;
  const uint32_t start = EntryWord(source, 4);
  uint32_t end = 0;
  if (osRangeSet_) {
    if (nand_) {
      const uint32_t block = GetSectorSize(start);
      if (block == 0) return Result::kInternalError;
      // An OS of 0x50000 bytes in blocks of 0x20000 takes 3 blocks, so from block 10 it ends at
      // 12. Bounds in the wrong order count as 0 bytes, which puts the end just before the start.
      const uint64_t bytes = osEnd_ >= osStart_ ? osEnd_ - osStart_ : 0;
      end = static_cast<uint32_t>(start + (bytes + block - 1) / block - 1);
    } else {
      end = osEnd_ - 1;
    }
  } else {
    // A dynamic OS without known bounds is given the room up to the end of the dynamic file
    // system.
    const uint8_t* fsDynamic = mct_.FindEntry(MCT_FS_DYNAMIC);
    const uint8_t* fsDynamicMin = mct_.FindEntry(MCT_FS_DYNAMIC_MINSTART);
    if (fixed != nullptr) {
      end = EntryWord(fixed, 8);
    } else if (fsDynamic != nullptr) {
      end = EntryWord(fsDynamic, 8);
    } else if (fsDynamicMin != nullptr) {
      end = EntryWord(fsDynamicMin, 8);
    } else if (fixedNand != nullptr) {
      end = EntryWord(fixedNand, 8);
    } else if (source == dynamicNand) {
      // GetFSPartitionEnd does not need the OS region, unlike GetFSPartitionStart, so the two
      // methods do not recurse.
      const ResultCode rc = GetFSPartitionEnd(0, &end);
      if (rc != kSuccess) return Result::kMctCorrupt;
    } else {
      return Result::kMctCorrupt;
    }
  }
  *region = MemoryRegion::FromStartEnd(start, end, nand_);
  return kSuccess;
}

ResultCode MemoryMap::GetDSPOSRegion(MemoryRegion* region) const {
  return nand_ ? Result::kInternalError : RangeOf(MCT_DSP_OS, region);
}

ResultCode MemoryMap::GetOSExtendedRegion(MemoryRegion* region) const {
  return nand_ ? Result::kInternalError : RangeOf(MCT_OS_EXTENDED, region);
}

ResultCode MemoryMap::GetOSExtendedNANDRegion(MemoryRegion* region) const {
  return nand_ ? RangeOf(MCT_OS_EXTENDED_NAND, region) : Result::kInternalError;
}

ResultCode MemoryMap::GetInstallerRegion(MemoryRegion* region) const {
  return RangeOf(nand_ ? MCT_INSTALLER_NAND : MCT_INSTALLER, region);
}

ResultCode MemoryMap::GetOSNVRegion(int32_t n, MemoryRegion* region) const {
  const int32_t type = nand_ ? MCT_OS_NV_NAND : MCT_OS_NV;
  const uint32_t count = mct_.CountEntries(type);
  if (count == 0) return Result::kMctCorrupt;
  if (n < 0 || static_cast<uint32_t>(n) >= count) return Result::kBadParameters;
  const uint8_t* e = NthEntry(type, static_cast<uint32_t>(n));
  if (e == nullptr) return Result::kMctCorrupt;
  // OS NV: [first, last] in NAND mode; {physical, start, end, virtual} on NOR.
  *region = nand_ ? MemoryRegion::FromStartEnd(EntryWord(e, 4), EntryWord(e, 8), true)
                  : MemoryRegion::FromStartEnd(EntryWord(e, 8), EntryWord(e, 12), false);
  return kSuccess;
}

ResultCode MemoryMap::GetQCNVRegion(MemoryRegion* region) const {
  if (!nand_) {
    const uint8_t* e = mct_.FindEntry(MCT_QC_NV);
    if (e == nullptr) return Result::kMctCorrupt;
    *region = MemoryRegion::FromStartEnd(EntryWord(e, 8), EntryWord(e, 12), false);
    return kSuccess;
  }
  if (mct_.FindEntry(MCT_CAL_BACKUP) != nullptr) return RangeOf(MCT_CAL_BACKUP, region);
  const uint8_t* modem = mct_.FindEntry(MCT_EFS_MODEM_PARTITION);
  if (modem == nullptr) return Result::kMctCorrupt;
  uint32_t end = EntryWord(modem, 8);
  // The search starts behind the modem entry, so an apps entry placed before it is not seen. Modem
  // blocks 100-149 and apps blocks 150-199 join to 100-199; a gap clears the region and gets its
  // own error code.
  const uint8_t* apps = mct_.FindEntry(MCT_EFS_APPS_PARTITION, modem);
  if (apps != nullptr) {
    if (EntryWord(apps, 4) != end + 1) {
      *region = MemoryRegion();
      return Result::kEfsNotContiguous;
    }
    end = EntryWord(apps, 8);
  }
  *region = MemoryRegion::FromStartEnd(EntryWord(modem, 4), end, true);
  return kSuccess;
}

ResultCode MemoryMap::GetFATFSRegion(MemoryRegion* region) const { return RangeOf(MCT_FAT_FS_NAND, region); }

ResultCode MemoryMap::GetRadioFixedRegion(MemoryRegion* region) const { return RangeOf(MCT_RADIO_FIXED_NAND, region); }

ResultCode MemoryMap::GetUMPRegion(MemoryRegion* region) const {
  return HasUMPPartition() ? RangeOf(MCT_UMP_FIXED_NAND, region) : Result::kInternalError;
}

ResultCode MemoryMap::GetDYRRegion(int32_t index, MemoryRegion* region) const {
  if (index < 0) return Result::kBadParameters;
  for (const uint8_t* e = mct_.FindEntry(MCT_OS_DYR); e != nullptr; e = mct_.FindEntry(MCT_OS_DYR, e)) {
    // The index is compared with the number stored in the entry, not with its position in the
    // table.
    if (EntryByte(e, 3) == static_cast<uint32_t>(index)) {
      *region = MemoryRegion::FromStartEnd(EntryWord(e, 4), EntryWord(e, 8), nand_);
      return kSuccess;
    }
  }
  return Result::kBadParameters;
}

ResultCode MemoryMap::GetPasswordRegion(MemoryRegion* region) const {
  if (nand_) return Result::kInternalError;
  const uint8_t* e = mct_.FindEntry(MCT_PASSWORD);
  if (e == nullptr) return Result::kInternalError;
  const uint32_t address = EntryWord(e, 4);
  *region = MemoryRegion(address, GetSectorSize(address), false);
  return kSuccess;
}

// On NOR no table entry is read for the bootrom's size; it follows from the sector size at the
// first chip's start and the flash id. hardwareId matters for one flash id only and is not used on
// NAND.
ResultCode MemoryMap::GetBootromRegion(MemoryRegion* region, uint32_t hardwareId) const {
  if (nand_) return RangeOf(MCT_BOOTROM_NAND, region);
  const uint8_t* chip = mct_.FindEntry(MCT_FLASH_CHIP);
  if (chip == nullptr) return Result::kMctCorrupt;
  const uint32_t s = EntryWord(chip, 4);
  uint32_t id = 0;
  if (FindFlashChipByAddress(s, &id) != kSuccess) return Result::kInternalError;
  uint32_t length = 0;
  // Lengths are offsets of the last byte: 0xFFFF with 64 KiB sectors is one sector, 0x3FFF with 8
  // KiB sectors is two. An unknown sector size of 0 ends in the default case.
  switch (GetSectorSize(s)) {
    case 0x2000:
      length = (id == 0x88530089u || id == 0x88650089u || id == 0x88108811u || id == 0x88110020u) ? 0x7FFF : 0x3FFF;
      break;
    case 0x4000:
      length = 0x7FFF;
      break;
    case 0x8000:
      if (id == 0x7E3D0001u) {
        length = 0x1FFFF;
      } else if (id == 0x220B00ECu || (id == 0x88100089u && altLayout_)) {
        length = 0xFFFF;
      } else if (id == 0x7E300001u) {
        length = ModelRuleApplies(kShortBootromRegionRule, hardwareId) ? 0x7FFF : 0x1FBFFFF;
      } else {
        length = 0x7FFF;
      }
      break;
    case 0x10000:
      length = id == 0x7E3C0001u ? 0x1FFFF : 0xFFFF;
      break;
    case 0x20000:
      length = 0x1FFFF;
      break;
    default:
      return Result::kInternalError;
  }
  *region = MemoryRegion::FromStartEnd(s, s + length, false);
  return kSuccess;
}

ResultCode MemoryMap::GetHWVRegion(MemoryRegion* region) const {
  if (nand_) {
    const uint8_t* e = mct_.FindEntry(MCT_HWV_NAND);
    if (e != nullptr) {
      *region = MemoryRegion::FromStartEnd(EntryWord(e, 4), EntryWord(e, 4), true);
      return kSuccess;
    }
    // A table without its own entry puts this data in the block right after the bootrom. The
    // hardware id can be 0 here because the NAND path ignores it.
    MemoryRegion bootrom;
    const ResultCode rc = GetBootromRegion(&bootrom, 0);
    if (rc != kSuccess) return rc;
    *region = MemoryRegion::FromStartEnd(bootrom.GetEnd() + 1, bootrom.GetEnd() + 1, true);
    return kSuccess;
  }
  const uint8_t* chip = mct_.FindEntry(MCT_FLASH_CHIP);
  if (chip == nullptr) return Result::kMctCorrupt;
  const uint32_t s = EntryWord(chip, 4);
  uint32_t id = 0;
  if (FindFlashChipByAddress(s, &id) != kSuccess) return Result::kInternalError;
  uint32_t d = 0;
  // The offsets follow the bootrom lengths in GetBootromRegion, so the two lists must change
  // together: a bootrom ending at 0xFFFF is followed by 0x10000. With 8 KiB sectors, ids other
  // than 0x88530089 use 0xE000, the last such sector of the first 64 KiB.
  switch (GetSectorSize(s)) {
    case 0x2000:
      d = id == 0x88530089u ? 0x8000 : 0xE000;
      break;
    case 0x4000:
      d = 0x8000;
      break;
    case 0x8000:
      if (id == 0x7E300001u) {
        d = 0x1FC0000;
      } else if (id == 0x7E3D0001u) {
        d = 0x20000;
      } else if (id == 0x220B00ECu || (id == 0x88100089u && altLayout_)) {
        d = 0x10000;
      } else {
        d = 0x8000;
      }
      break;
    case 0x10000:
      d = id == 0x7E3C0001u ? 0x20000 : 0x10000;
      break;
    case 0x20000:
      d = 0x20000;
      break;
    default:
      return Result::kInternalError;
  }
  *region = MemoryRegion(s + d, GetSectorSize(s + d), false);
  return kSuccess;
}

ResultCode MemoryMap::GetMBRRegion(MemoryRegion* region) const { return RangeOf(MCT_MBR_NAND, region); }

ResultCode MemoryMap::GetSecondaryBootromRegion(MemoryRegion* region) const {
  if (mct_.FindEntry(MCT_FLASH_CHIP) != nullptr) return Result::kInternalError;
  return RangeOf(MCT_BOOTROM_SEC_NAND, region) == kSuccess ? kSuccess : Result::kSecondaryBootromNotFound;
}

// ---------------------------------------------------------------- file-system partitions

uint32_t MemoryMap::GetFSPartitionCount() const {
  // Counts these file-system types whatever the mode, so a number below this count can still have
  // no entry in FSPartitionEntry; the sums and range checks skip those.
  static const int32_t kTypes[] = {MCT_FS_NATIVE_NAND,    MCT_FS_FIXED_NAND,       MCT_FS_DYNAMIC_NAND,
                                   MCT_FS_FIXED_MINSTART, MCT_FS_DYNAMIC_MINSTART, MCT_FS_DYNAMIC,
                                   MCT_FS_FIXED};
  uint32_t count = 0;
  for (int32_t type : kTypes) count += mct_.CountEntries(type);
  return count;
}

// Number 0 is the dynamic partition if there is one, and the fixed ones follow. With one dynamic
// and two fixed entries, number 2 is the second fixed one; without a dynamic entry it is number 1.
const uint8_t* MemoryMap::FSPartitionEntry(uint32_t n, bool* dynamic) const {
  const uint8_t* dyn = nand_ ? mct_.FindEntry(MCT_FS_DYNAMIC_NAND) : mct_.FindEntry(MCT_FS_DYNAMIC);
  if (!nand_ && dyn == nullptr) dyn = mct_.FindEntry(MCT_FS_DYNAMIC_MINSTART);
  *dynamic = false;
  if (dyn != nullptr) {
    if (n == 0) {
      *dynamic = true;
      return dyn;
    }
    --n;
  }
  if (nand_) return NthEntry(MCT_FS_FIXED_NAND, n);
  const uint32_t fixed = mct_.CountEntries(MCT_FS_FIXED);
  return n < fixed ? NthEntry(MCT_FS_FIXED, n) : NthEntry(MCT_FS_FIXED_MINSTART, n - fixed);
}

ResultCode MemoryMap::GetFSPartitionStart(uint32_t n, uint32_t* start) const {
  bool dynamic = false;
  const uint8_t* e = FSPartitionEntry(n, &dynamic);
  if (e == nullptr) return Result::kMctCorrupt;
  if (nand_) {
    if (!dynamic) {
      *start = EntryWord(e, 4);
      return kSuccess;
    }
    // A dynamic partition begins where the OS ends, so without OS bounds it has no start.
    if (!osRangeSet_) return Result::kNoOSForFileSystem;
    MemoryRegion os;
    const ResultCode rc = GetOSRegion(&os);
    if (rc != kSuccess) return rc;
    *start = os.GetEnd() + 1;
    return kSuccess;
  }
  if (!dynamic) {
    // FS fixed and FS fixed with a lowest start: start at 8, virtual size at 16.
    *start = static_cast<uint32_t>(AlignUp(EntryWord(e, 8), EntryWord(e, 16)));
    return kSuccess;
  }
  if (!osRangeSet_) return Result::kNoOSForFileSystem;
  // osEnd_ is already the first free address. With 0x01234567 and a virtual size of 0x10000 the
  // partition starts at 0x01240000, unless the entry's lowest start lies higher.
  uint64_t lowest = osEnd_;
  if (e[0] == MCT_FS_DYNAMIC_MINSTART && EntryWord(e, 16) > lowest) lowest = EntryWord(e, 16);
  *start = static_cast<uint32_t>(AlignUp(lowest, EntryWord(e, 12)));
  return kSuccess;
}

ResultCode MemoryMap::GetFSPartitionEnd(uint32_t n, uint32_t* end) const {
  bool dynamic = false;
  const uint8_t* e = FSPartitionEntry(n, &dynamic);
  if (e == nullptr) return Result::kMctCorrupt;
  uint64_t value = 0;
  if (nand_) {
    value = dynamic ? EntryWord(e, 4) : EntryWord(e, 8);
    // On eMMC the end is held to the last block of the flash record, in case the table names a
    // higher one.
    if (IsEMMC() && blockCount_ != 0 && value > blockCount_ - 1) value = blockCount_ - 1;
  } else if (dynamic) {
    // The end is inclusive, so 1 is added before rounding down and taken off after: with a unit of
    // 0x10000, 0x017E7FFF becomes 0x017E8000, then 0x017E0000, then 0x017DFFFF.
    value = AlignDown(static_cast<uint64_t>(EntryWord(e, 8)) + 1, EntryWord(e, 12)) - 1;
  } else {
    value = AlignDown(static_cast<uint64_t>(EntryWord(e, 12)) + 1, EntryWord(e, 16)) - 1;
  }
  *end = static_cast<uint32_t>(value);
  return kSuccess;
}

ResultCode MemoryMap::GetFSPartitionRegion(int32_t n, MemoryRegion* region) const {
  if (n < 0 || static_cast<uint32_t>(n) >= GetFSPartitionCount()) return Result::kBadParameters;
  uint32_t start = 0, end = 0;
  ResultCode rc = GetFSPartitionStart(static_cast<uint32_t>(n), &start);
  if (rc != kSuccess) return rc;
  rc = GetFSPartitionEnd(static_cast<uint32_t>(n), &end);
  if (rc != kSuccess) return rc;
  *region = MemoryRegion::FromStartEnd(start, end, nand_);
  return kSuccess;
}

// On NOR this is the virtual sector size of the first matching entry, the unit by which
// GetFSPartitionStart and GetFSPartitionEnd round; 0 means no such entry.
uint32_t MemoryMap::GetFSAlignment() const {
  if (nand_) return blockSize_;
  if (const uint8_t* e = mct_.FindEntry(MCT_FS_DYNAMIC)) return EntryWord(e, 12);
  if (const uint8_t* e = mct_.FindEntry(MCT_FS_DYNAMIC_MINSTART)) return EntryWord(e, 12);
  if (const uint8_t* e = mct_.FindEntry(MCT_FS_FIXED)) return EntryWord(e, 16);
  if (const uint8_t* e = mct_.FindEntry(MCT_FS_FIXED_MINSTART)) return EntryWord(e, 16);
  return 0;
}

// Adds length(region) over the partitions. One that cannot be resolved, such as a dynamic one
// without an OS, is left out without an error, so the total covers only what is known so far.
template <typename Length>
uint64_t MemoryMap::SumFSPartitions(Length length) const {
  uint64_t total = 0;
  const uint32_t count = GetFSPartitionCount();
  for (uint32_t n = 0; n < count; ++n) {
    MemoryRegion region;
    if (GetFSPartitionRegion(static_cast<int32_t>(n), &region) == kSuccess) total += length(region);
  }
  return total;
}

uint64_t MemoryMap::GetTotalFSSize() const {
  return SumFSPartitions([this](const MemoryRegion& region) { return region.GetLengthInSectors(*this); });
}

uint64_t MemoryMap::GetTotalFSBytes() const {
  return SumFSPartitions([this](const MemoryRegion& region) { return region.GetLengthInBytes(*this); });
}

bool MemoryMap::HasOnlyFixedFS() const {
  if (GetFSPartitionCount() == 0) return false;
  // Once the OS bounds are known, a dynamic partition has a definite start too and counts as
  // fixed.
  if (osRangeSet_) return true;
  return mct_.CountEntries(MCT_FS_DYNAMIC_NAND) == 0 && mct_.CountEntries(MCT_FS_DYNAMIC_MINSTART) == 0 &&
         mct_.CountEntries(MCT_FS_DYNAMIC) == 0;
}

ResultCode MemoryMap::IsOSDynamic(bool* dynamic) const {
  if (mct_.FindEntry(nand_ ? MCT_OS_DYNAMIC_NAND : MCT_OS_DYNAMIC) != nullptr) {
    *dynamic = true;
    return kSuccess;
  }
  if (mct_.FindEntry(nand_ ? MCT_OS_FIXED_NAND : MCT_OS_FIXED) != nullptr) {
    *dynamic = false;
    return kSuccess;
  }
  return Result::kMctCorrupt;
}

// ---------------------------------------------------------------- UMP and eMMC

bool MemoryMap::HasUMPPartition() const {
  return nand_ && mct_.GetVersion() > 0x10010u && mct_.FindEntry(MCT_OS_FIXED_NAND) != nullptr &&
         mct_.FindEntry(MCT_UMP_FIXED_NAND) != nullptr && mct_.FindEntry(MCT_FS_FIXED_NAND) != nullptr;
}

ResultCode MemoryMap::GetUMPSize(uint64_t* size) const {
  if (!nand_) return Result::kNandOnly;
  if (!HasUMPPartition()) return Result::kNotSupported;
  const uint8_t* ump = mct_.FindEntry(MCT_UMP_FIXED_NAND);
  const uint8_t* fs = mct_.FindEntry(MCT_FS_FIXED_NAND);
  // The size runs from the block after the UMP entry to the last file-system block: with those
  // ends at 99 and 299 and blocks of 0x20000 it is 200 blocks, or 0x1900000 bytes. The UMP entry
  // must therefore end before the file system starts.
  if (EntryWord(ump, 8) >= EntryWord(fs, 4)) return Result::kMctCorrupt;
  *size = (static_cast<uint64_t>(EntryWord(fs, 8)) - EntryWord(ump, 8)) * blockSize_;
  return kSuccess;
}

ResultCode MemoryMap::GetMMCPartitionForAddress(uint32_t address, uint32_t* offset, uint32_t* partition) const {
  if (!IsEMMC()) return Result::kInternalError;
  *partition = 0xFF;
  *offset = address;
  // The loop relies on the types from MCT_BOOT0_MMC to MCT_USR_MMC being consecutive. Each
  // partition wholly below the address takes its length off the offset: with boot parts at 0-7 and
  // 8-15, address 20 in the user part gives offset 4.
  for (int32_t type = MCT_BOOT0_MMC; type <= MCT_USR_MMC; ++type) {
    const uint8_t* e = mct_.FindEntry(type);
    if (e == nullptr) continue;
    const uint32_t first = EntryWord(e, 4), last = EntryWord(e, 8);
    if (first <= address && address <= last) *partition = static_cast<uint32_t>(type);
    if (last < address && first <= last) *offset -= last - first + 1;
  }
  return *partition != 0xFF ? kSuccess : Result::kInternalError;
}

uint32_t MemoryMap::GetEMMCPartitionCount() const {
  if (!IsEMMC()) return 0;
  const uint32_t count = SlotWord(0, 40);
  return count > kEMMCMaxPartitions ? kEMMCMaxPartitions : count;
}

bool MemoryMap::GetEMMCPartitionSizeKB(uint32_t index, uint32_t* sizeKB) const {
  const uint32_t count = GetEMMCPartitionCount();
  for (uint32_t i = 0; i < count; ++i) {
    const uint32_t at = kEMMCPartitionOffset + i * kEMMCPartitionSize;
    if (SlotWord(0, at) != index) continue;
    *sizeKB = SlotWord(0, at + 4);
    return true;
  }
  return false;
}

// ---------------------------------------------------------------- checks

ResultCode MemoryMap::CheckRegion(const MemoryRegion& region) const {
  return region.IsStartSectorAligned(*this) && region.IsEndSectorAligned(*this) ? kSuccess
                                                                                : Result::kRegionNotSectorAligned;
}

ResultCode MemoryMap::CheckFlashRange(const MemoryRegion& region, char* text, size_t textSize) const {
  // The extra 1 makes sure number 0 is asked on NAND, where the table may hold neither NOR chips
  // nor mappings.
  const uint32_t regionCount = mct_.CountEntries(MCT_FLASH_CHIP) + mct_.CountEntries(MCT_MAPPING) + 1;
  MemoryRegion flash;
  for (uint32_t n = 0; n < regionCount; ++n) {
    // The range must fit into a single region; one that spans two neighbours is refused.
    if (GetFlashRegion(n, &flash) == kSuccess && Holds(flash, region)) return kSuccess;
  }
  RefusalText out;
  out.Append("Command Range: 0x%08X-0x%08X, Allowed Range: ", region.GetStart(), region.GetEnd());
  bool first = true;
  for (uint32_t n = 0; n < regionCount; ++n) {
    if (GetFlashRegion(n, &flash) != kSuccess) continue;
    out.Append(" %s0x%08X-0x%08X", first ? "" : "or ", flash.GetStart(), flash.GetEnd());
    first = false;
  }
  out.CopyTo(text, textSize);
  return Result::kBadParameters;
}

MemoryRegion MemoryMap::GetWriteRegion(uint32_t start, uint64_t bytes) const {
  const uint64_t unit = nand_ ? blockSize_ : 1;
  const uint64_t units = unit == 0 ? 0 : (bytes + unit - 1) / unit;
  // On NAND, 0x30000 bytes from block 8 in blocks of 0x20000 need 2 blocks and end at 9. Zero
  // bytes still give the one unit at start.
  const uint64_t end = units == 0 ? start : uint64_t{start} + units - 1;
  // An end beyond 32 bits is cut to the highest address instead of wrapping to a low one, which
  // could pass the range checks.
  return MemoryRegion::FromStartEnd(start, end > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(end), nand_);
}

ResultCode MemoryMap::CheckCommandRange(const MemoryRegion& region, char* text, size_t textSize,
                                        bool ignoreSecure) const {
  RefusalText out;
  if (!region.IsStartAligned(2) || !region.IsEndAligned(2)) {
    out.Append("Command Range: 0x%08X-0x%08X is not WORD aligned", region.GetStart(), region.GetEnd());
    out.CopyTo(text, textSize);
    return Result::kBadParameters;
  }
  if (!secure_ || ignoreSecure) return CheckFlashRange(region, text, textSize);

  MemoryRegion allowed;
  if (GetOSRegion(&allowed) == kSuccess && Holds(allowed, region)) return kSuccess;
  const int32_t partitions = static_cast<int32_t>(GetFSPartitionCount());
  for (int32_t n = partitions - 1; n >= 0; --n) {
    if (GetFSPartitionRegion(n, &allowed) == kSuccess && Holds(allowed, region)) return kSuccess;
  }
  typedef ResultCode (MemoryMap::*Getter)(MemoryRegion*) const;
  // A getter that does not fit the mode or finds no entry just fails, so one list serves NOR and
  // NAND.
  static const Getter kOthers[] = {&MemoryMap::GetFATFSRegion,         &MemoryMap::GetDSPOSRegion,
                                   &MemoryMap::GetOSExtendedRegion,    &MemoryMap::GetUMPRegion,
                                   &MemoryMap::GetQCNVRegion,          &MemoryMap::GetRadioFixedRegion,
                                   &MemoryMap::GetOSExtendedNANDRegion};
  for (Getter getter : kOthers) {
    if ((this->*getter)(&allowed) == kSuccess && Holds(allowed, region)) return kSuccess;
  }
  out.Append("Command Range: 0x%08X-0x%08X, Allowed Secure Range: ", region.GetStart(), region.GetEnd());
  bool first = true;
  if (GetOSRegion(&allowed) == kSuccess) {
    // Only the printed range is shrunk to whole sectors; the test above used the full region.
    allowed.ShrinkToSectors(*this);
    out.Append("0x%08X-0x%08X", allowed.GetStart(), allowed.GetEnd());
    first = false;
  }
  for (int32_t n = partitions - 1; n >= 0; --n) {
    if (GetFSPartitionRegion(n, &allowed) != kSuccess) continue;
    out.Append(" %s0x%08X-0x%08X", first ? "" : "or ", allowed.GetStart(), allowed.GetEnd());
    first = false;
  }
  if (GetUMPRegion(&allowed) == kSuccess) {
    out.Append(" %s0x%08X-0x%08X", first ? "" : "or ", allowed.GetStart(), allowed.GetEnd());
  }
  out.CopyTo(text, textSize);
  return Result::kInvalidOnSecureDevice;
}

ResultCode MemoryMap::CheckSecureCommandRange(const MemoryRegion& region, char* text, size_t textSize) const {
  RefusalText out;
  if (!region.IsStartAligned(2) || !region.IsEndAligned(2)) {
    out.Append("Command Range: 0x%08X-0x%08X is not WORD aligned", region.GetStart(), region.GetEnd());
    out.CopyTo(text, textSize);
    return Result::kBadParameters;
  }
  // Each flash region allows the window from its start up to the highest
  // address with as many significant bits as its end.
  auto windowEnd = [](uint32_t end) -> uint32_t {
    uint32_t bits = 0;
    while (bits < 32 && (end >> bits) != 0) ++bits;
    // An end of 0x017FFFFF has 25 significant bits, so the window reaches to 0x01FFFFFF. The case
    // of 32 bits is separate because shifting a 32-bit value by 32 is undefined.
    return bits >= 32 ? 0xFFFFFFFFu : (1u << bits) - 1;
  };
  const uint32_t regionCount = mct_.CountEntries(MCT_FLASH_CHIP) + mct_.CountEntries(MCT_MAPPING) + 1;
  MemoryRegion flash;
  for (uint32_t n = 0; n < regionCount; ++n) {
    if (GetFlashRegion(n, &flash) != kSuccess) continue;
    if (region.GetStart() >= flash.GetStart() && region.GetEnd() <= windowEnd(flash.GetEnd())) return kSuccess;
  }
  out.Append("Command Range: 0x%08X-0x%08X, Allowed Secure Range: ", region.GetStart(), region.GetEnd());
  bool first = true;
  for (uint32_t n = 0; n < regionCount; ++n) {
    if (GetFlashRegion(n, &flash) != kSuccess) continue;
    out.Append(" %s0x%08X-0x%08X", first ? "" : "or ", flash.GetStart(), windowEnd(flash.GetEnd()));
    first = false;
  }
  out.CopyTo(text, textSize);
  return Result::kBadParameters;
}

ResultCode MemoryMap::CheckRamCommandRange(const MemoryRegion& region, char* text, size_t textSize) const {
  uint32_t s1 = kNone, e1 = kNone, s2 = kNone, e2 = kNone;
  if (specifics_ != nullptr) {
    s1 = specifics_->GetAllowedRangeStart();
    e1 = specifics_->GetAllowedRangeEnd();
    s2 = specifics_->GetAllowedRange2Start();
    e2 = specifics_->GetAllowedRange2End();
  }
  // A range that starts at all ones is "none" and allows nothing.
  auto inside = [&region](uint32_t s, uint32_t e) {
    // The last test refuses a range whose end lies before its start, which the two bounds alone
    // would let through.
    return s != kNone && region.GetStart() >= s && region.GetEnd() <= e && region.GetStart() <= region.GetEnd();
  };
  if (inside(s1, e1) || inside(s2, e2)) return kSuccess;
  RefusalText out;
  out.Append("Command Range: 0x%08X-0x%08X, Allowed Range: 0x%08X-0x%08X or 0x%08X-0x%08X", region.GetStart(),
             region.GetEnd(), s1, e1, s2, e2);
  out.CopyTo(text, textSize);
  return Result::kBadParameters;
}

}  // namespace VTX_PXK
