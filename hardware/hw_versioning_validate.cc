// Validation of an HWV file's memory configuration table against the flash
// it declares: every region inside one flash region, on sector boundaries,
// apart from every other region and from the write-protected areas. Also
// the fit of its eMMC boot partitions on a device, and the split of a known
// file-system layout for an OS extension.
#include <algorithm>
#include <new>
#include <vector>

#include "core/byte_view.h"
#include "data/model_rules.h"
#include "hardware/flash_tables.h"
#include "hardware/hw_versioning.h"
#include "hardware/memory_map.h"

namespace VTX_PXK {

const char kWriteProtectExemptRule[] = "hwv_wp_kind1_exempt";

namespace {

constexpr uint32_t kMaxFlashRanges = 10;
constexpr uint32_t kMaxEntryRanges = 50;
constexpr uint32_t kMaxWriteProtectRanges = 8;

/// An inclusive address (or block) range, 64-bit so that widening cannot wrap.
struct Range {
  uint64_t start;
  uint64_t end;
};

bool Inside(uint64_t x, const Range& r) { return r.start <= x && x <= r.end; }
/// Whether `r` starts or ends inside `other`. A range that wholly encloses
/// `other` does not: stored files rely on that.
bool EndInside(const Range& r, const Range& other) { return Inside(r.start, other) || Inside(r.end, other); }

/// The checks of one validation over the scratch map.
class MCTValidation {
 public:
  MCTValidation(const MemoryMap& map, bool widen) : map_(map), widen_(widen) {}

  uint32_t Sector(uint64_t address) const {
    return address > 0xFFFFFFFFull ? 0 : map_.GetSectorSize(static_cast<uint32_t>(address));
  }

  /// Start down to its sector's start, end to the last byte of its sector
  /// (only for NOR files that declare their flash). An end without a sector
  /// (outside the flash) stays, for the final checks to refuse.
  void Widen(Range* r) const {
    if (!widen_) return;
    if (uint32_t s = Sector(r->start)) r->start -= r->start % s;
    if (uint32_t e = Sector(r->end)) r->end = r->end - r->end % e + e - 1;
  }

  /// Index of the flash region holding `x`, or -1.
  int RegionOf(uint64_t x) const {
    for (size_t i = 0; i < flash.size(); ++i) {
      if (Inside(x, flash[i])) return static_cast<int>(i);
    }
    return -1;
  }

  /// Appends an entry range, widened; 40 when the list is full.
  int32_t Add(Range r) {
    Widen(&r);
    if (entries.size() >= kMaxEntryRanges) return HWV_MEMORY_ERROR;
    entries.push_back(r);
    return HWV_SUCCESS;
  }

  /// Every sector of [from, to] passes `ok` (given the sector size); false
  /// at the first that does not or has no size.
  template <class Pred>
  bool EachSector(uint64_t from, uint64_t to, Pred ok) const {
    for (uint64_t a = from; a <= to;) {
      uint32_t s = Sector(a);
      if (s == 0 || !ok(s)) return false;
      a += s - a % s;
    }
    return true;
  }

  const MemoryMap& map_;
  bool widen_;
  std::vector<Range> flash;
  std::vector<Range> entries;
  std::vector<Range> writeProtect;
};

uint32_t EntryWord(const uint8_t* entry, uint32_t offset) {
  return MemoryConfigTable::GetEntryView(entry).U32(offset, 0);
}

bool IsTwoWordRange(uint8_t type) {
  switch (type) {
    case MCT_BRANDING:
    case MCT_APPSTORE:
    case MCT_BESSART:
    case MCT_INSTALLER:
    case MCT_DSP_OS:
    case MCT_OS_EXTENDED:
    case MCT_BSN_REGION:
    case MCT_OS_FIXED_NAND:
    case MCT_FS_FIXED_NAND:
    case MCT_OS_NV_NAND:
    case MCT_INSTALLER_NAND:
    case MCT_EFS_MODEM_PARTITION:
    case MCT_EFS_APPS_PARTITION:
    case MCT_FAT_FS_NAND:
    case MCT_UMP_FIXED_NAND:
    case MCT_FS_NATIVE_NAND:
    case MCT_TEST_NAND:
    case MCT_BOOTROM_SEC_NAND:
    case MCT_MFG_NAND:
    case MCT_MBR_NAND:
    case MCT_BRANDING_NAND:
    case MCT_CAL_WORKING:
    case MCT_CAL_BACKUP:
    case MCT_RADIO_FIXED_NAND:
    case MCT_OS_EXTENDED_NAND:
      return true;
    default:
      return false;
  }
}

// The steps of the MCT validation, in the order it checks.

// The flash regions of the scratch map, widened to their sectors.
int32_t CollectFlashRegions(const MemoryMap& map, MCTValidation& v) {
  MemoryRegion region;
  for (uint32_t n = 0; map.GetFlashRegion(n, &region) == kSuccess; ++n) {
    if (v.flash.size() >= kMaxFlashRanges) return HWV_MEMORY_ERROR;
    Range r{region.GetStart(), region.GetEnd()};
    v.Widen(&r);
    v.flash.push_back(r);
  }
  return HWV_SUCCESS;
}

// The bootrom area and the HWV area after it, the first two ranges.
int32_t AddBootAreas(const MemoryMap& map, bool nand, uint32_t hardwareId, MCTValidation& v) {
  const MemoryConfigTable& mct = map.GetMCT();
  MemoryRegion region;
  int32_t rc;
  if (map.GetBootromRegion(&region, hardwareId) != kSuccess) return HWV_MCT_ERROR;
  Range bootrom{region.GetStart(), region.GetEnd()};
  if ((rc = v.Add(bootrom)) != HWV_SUCCESS) return rc;
  Range hwvArea;
  if (nand) {
    const uint8_t* e = mct.FindEntry(MCT_HWV_NAND);
    uint64_t block = e ? EntryWord(e, 4) : bootrom.end + 1;
    hwvArea = {block, block};
  } else {
    if (map.GetHWVRegion(&region) != kSuccess) return HWV_MCT_ERROR;
    hwvArea = {region.GetStart(), region.GetEnd()};
  }
  if ((rc = v.Add(hwvArea)) != HWV_SUCCESS) return rc;
  return HWV_SUCCESS;
}

// The range of one MCT entry; `adds` false for entries that name no range.
// `hwvIndex` is the HWV area's range, which a reserved bootrom area cuts.
int32_t EntryRange(const MemoryConfigTable& mct, const uint8_t* e, int hwvIndex, MCTValidation& v, Range* r,
                   bool* osRange, bool* adds) {
  const uint8_t type = e[0];
  *osRange = false;
  *adds = true;
  switch (type) {
    case MCT_OS_FIXED:
      *r = {EntryWord(e, 4), EntryWord(e, 8)};
      *osRange = true;
      break;
    case MCT_OS_DYNAMIC: {
      const uint8_t* fs = mct.FindEntry(MCT_FS_DYNAMIC);
      const uint8_t* fsMin = fs ? nullptr : mct.FindEntry(MCT_FS_DYNAMIC_MINSTART);
      const uint8_t* dyn = fs ? fs : fsMin;
      if (dyn == nullptr) return HWV_MCT_ERROR;
      const uint32_t osStart = EntryWord(e, 4);
      const uint32_t fsEnd = EntryWord(dyn, 8);
      const uint32_t physical = EntryWord(dyn, 4);
      *r = {osStart, fsEnd};
      *osRange = true;
      uint64_t from = fsMin ? EntryWord(fsMin, 16) : 0;
      if (from == 0) {
        // Without a lowest allowed start the file system may begin at the
        // third sector after the OS start.
        from = osStart;
        for (int i = 0; i < 3; ++i) {
          uint32_t s = v.Sector(from);
          if (s == 0) return HWV_SECTOR_SIZE_MISMATCH;
          from += s - from % s;
        }
      }
      if (!v.EachSector(from, fsEnd, [physical](uint32_t s) { return s >= physical; })) {
        return HWV_SECTOR_SIZE_MISMATCH;
      }
      break;
    }
    case MCT_OS_DYNAMIC_NAND: {
      const uint8_t* fs = mct.FindEntry(MCT_FS_DYNAMIC_NAND);
      if (fs == nullptr) return HWV_MCT_ERROR;
      *r = {EntryWord(e, 4), EntryWord(fs, 4)};
      break;
    }
    case MCT_OS_NV: {
      const uint32_t physical = EntryWord(e, 4);
      *r = {EntryWord(e, 8), EntryWord(e, 12)};
      if (!v.EachSector(r->start, r->end, [physical](uint32_t s) { return physical % s == 0; })) {
        return HWV_SECTOR_SIZE_MISMATCH;
      }
      break;
    }
    case MCT_FS_FIXED:
    case MCT_FS_FIXED_MINSTART: {
      const uint32_t physical = EntryWord(e, 4);
      *r = {EntryWord(e, 8), EntryWord(e, 12)};
      if (!v.EachSector(r->start, r->end, [physical](uint32_t s) { return s == physical; })) {
        return HWV_SECTOR_SIZE_MISMATCH;
      }
      break;
    }
    case MCT_QC_NV:
      *r = {EntryWord(e, 8), EntryWord(e, 12)};
      break;
    case MCT_PASSWORD: {
      const uint64_t address = EntryWord(e, 4);
      const uint64_t length = std::max<uint64_t>(v.Sector(address), 0x2000);
      *r = {address, address + length - 1};
      break;
    }
    case MCT_BOOTROM_RESERVED:
      *r = {EntryWord(e, 4), EntryWord(e, 8)};
      if (r->start == 0) return HWV_MCT_ERROR;
      if (hwvIndex >= 0) v.entries[hwvIndex].end = r->start - 1;
      break;
    case 13:
    case 17:
      return HWV_MCT_ERROR;
    default:
      if (type >= 60) return HWV_MCT_ERROR;
      if (!IsTwoWordRange(type)) {
        *adds = false;  // chips, mappings, CRC, HWV pairs, ... add nothing
        return HWV_SUCCESS;
      }
      *r = {EntryWord(e, 4), EntryWord(e, 8)};
      break;
  }
  return HWV_SUCCESS;
}

// The ranges of every entry; an OS across two adjacent chips is split at
// the seam and sets `osSplit`.
int32_t AddEntryRanges(const MemoryConfigTable& mct, int hwvIndex, MCTValidation& v, bool* osSplit) {
  int32_t rc;
  for (const uint8_t* e = mct.FindEntry(MCT_ANY); e; e = mct.FindEntry(MCT_ANY, e)) {
    Range r{0, 0};
    bool osRange = false, adds = true;
    if ((rc = EntryRange(mct, e, hwvIndex, v, &r, &osRange, &adds)) != HWV_SUCCESS) return rc;
    if (!adds) continue;
    if (osRange) {
      const int a = v.RegionOf(r.start), b = v.RegionOf(r.end);
      if (a >= 0 && b >= 0 && a != b) {
        // An OS across two chips: only adjacent ones, split at the seam.
        if (v.flash[a].end + 1 != v.flash[b].start) return HWV_MCT_ERROR;
        if ((rc = v.Add({r.start, v.flash[a].end})) != HWV_SUCCESS) return rc;
        if ((rc = v.Add({v.flash[b].start, r.end})) != HWV_SUCCESS) return rc;
        *osSplit = true;
        continue;
      }
    }
    if ((rc = v.Add(r)) != HWV_SUCCESS) return rc;
  }
  return HWV_SUCCESS;
}

// The write-protected areas of each NOR flash region, by the kind of its chip.
template <class FlashIdOfSlot, class KindOneProtects>
int32_t AddWriteProtectedAreas(uint32_t flashSlots, FlashIdOfSlot flashIdOfSlot, KindOneProtects kindOneProtects,
                               MCTValidation& v) {
  for (size_t i = 0; i < v.flash.size(); ++i) {
    const size_t slotIndex = flashSlots == 1 ? 0 : i;
    if (slotIndex >= flashSlots) return HWV_UNKNOWN_FLASHID;
    const uint32_t flashId = flashIdOfSlot(static_cast<uint32_t>(slotIndex));
    const NORFlashRow& row = FindNORFlashRow(flashId);
    const uint64_t size = row.writeProtectSize;
    const Range& f = v.flash[i];
    std::vector<Range> add;
    switch (row.writeProtectKind) {
      case 0:
        break;
      case 1:
        if (kindOneProtects()) {
          add.push_back({f.start, f.start + size});
          add.push_back({f.end - std::min(size, f.end), f.end});
        }
        break;
      case 2:
        add.push_back(f.start != 0 ? Range{0x1000000, 0x1000000 + size} : Range{0, size});
        break;
      case 3:
        if (f.start == 0x1000000) {
          add.push_back({f.end - 0x1FFFF, f.end});
        } else if (f.start == 0x2000000) {
          add.push_back({0x2000000, 0x201FFFF});
        } else {
          add.push_back({f.start, f.start + 0x1FFFF});
          add.push_back({f.end - std::min<uint64_t>(0x1FFFF, f.end), f.end});
        }
        break;
      default:
        return HWV_UNKNOWN_FLASHID;
    }
    for (const Range& w : add) {
      if (v.writeProtect.size() >= kMaxWriteProtectRanges) return HWV_MEMORY_ERROR;
      v.writeProtect.push_back(w);
    }
  }
  return HWV_SUCCESS;
}

// Each range: well formed, inside one flash region, no later range starting
// or ending inside it, and (the bootrom area excepted) not starting or
// ending in write-protected flash.
int32_t CheckRanges(const MCTValidation& v, bool nand, bool slots, bool writeProtectOn) {
  for (size_t i = 0; i < v.entries.size(); ++i) {
    const Range& r = v.entries[i];
    if (nand) {
      if (r.start > r.end) return HWV_MCT_ERROR;
    } else {
      if (r.start >= r.end || r.start % 4 != 0 || (r.end + 1) % 4 != 0) return HWV_MCT_ERROR;
      if (slots) {
        // Off the flash no sector size applies; the next test refuses that.
        uint32_t s = v.Sector(r.start), e = v.Sector(r.end);
        if ((s != 0 && r.start % s != 0) || (e != 0 && (r.end + 1) % e != 0)) return HWV_MCT_ERROR;
      }
    }
    bool inside = false;
    for (const Range& f : v.flash) inside = inside || (Inside(r.start, f) && Inside(r.end, f));
    if (!inside) return HWV_MCT_OUT_OF_FLASH;
    for (size_t j = i + 1; j < v.entries.size(); ++j) {
      if (EndInside(v.entries[j], r)) return HWV_MCT_OVERLAP;
    }
    if (slots && writeProtectOn && i != 0) {
      for (const Range& w : v.writeProtect) {
        if (EndInside(r, w)) return HWV_MCT_WRITE_PROTECTED;
      }
    }
  }
  return HWV_SUCCESS;
}

// The OS extension that InsertDefaultMCTEntry puts in front of a known
// file-system layout, and where that file system then starts.
constexpr uint32_t kDefaultOSExtendedStart = 0x4020000;
constexpr uint32_t kDefaultOSExtendedEnd = 0x41FFFFF;
constexpr uint32_t kDefaultFSStart = 0x4200000;
constexpr uint8_t kFSFixedLength = 20;
constexpr uint8_t kOSExtendedLength = 12;

/// An MCT_FS_FIXED entry of 0x20000-byte sectors over one of the layouts
/// that leave 0x4020000-0x41FFFFF to an OS extension.
bool IsKnownFSLayout(ByteView e) {
  static const Range kLayouts[] = {{0x4020000, 0x5FFFFFF}, {0x4020000, 0x5FDFFFF}, {0x4200000, 0x5FDFFFF}};
  if (e.U8(0) != MCT_FS_FIXED || e.Size() != kFSFixedLength) return false;
  if (e.U32(4) != 0x20000 || e.U32(16) != 0x20000) return false;
  for (const Range& l : kLayouts) {
    if (e.U32(8) == l.start && e.U32(12) == l.end) return true;
  }
  return false;
}

}  // namespace

int32_t HWVersioning::CheckMMCBootPartitions(const void* flashConfig, uint32_t length) const {
  uint32_t words = 0;
  const std::vector<uint8_t> blob = BuildMCTBlob(&words);
  // Without a blob of its own the table would be chosen by the hardware id.
  if (blob.empty()) return HWV_MCT_ERROR;
  MemoryConfigTable mct;
  if (mct.Load(blob.data(), static_cast<uint32_t>(blob.size()), hardwareId_) != kSuccess) return HWV_MCT_ERROR;
  MemoryMap device(nullptr);
  const bool emmc = flashConfig != nullptr && device.SetFlashConfig(flashConfig, length) && device.IsEMMC();
  static const struct {
    uint8_t type;
    uint32_t partition;
  } kBootPartitions[] = {{MCT_BOOT0_MMC, 0}, {MCT_BOOT1_MMC, 1}};
  for (const auto& boot : kBootPartitions) {
    for (const uint8_t* e = mct.FindEntry(boot.type); e; e = mct.FindEntry(boot.type, e)) {
      // A partition the device lacks or could not read holds nothing.
      uint32_t sizeKB = 0;
      if (!emmc || device.GetBlockSize() == 0 || !device.GetEMMCPartitionSizeKB(boot.partition, &sizeKB) ||
          sizeKB == kEMMCSizeUnreadable) {
        return HWV_MCT_ERROR;
      }
      const uint64_t blocks = static_cast<uint64_t>(sizeKB) * 1024 / device.GetBlockSize();
      const uint32_t first = EntryWord(e, 4), last = EntryWord(e, 8);
      if (last < first || static_cast<uint64_t>(last) - first + 1 > blocks) return HWV_MCT_ERROR;
    }
  }
  return HWV_SUCCESS;
}

int32_t HWVersioning::InsertDefaultMCTEntry() {
  if (!loaded_) return HWV_MCT_ERROR;
  size_t at = 0;
  for (; at + 2 <= mct_.size(); at += mct_[at + 1]) {
    const uint8_t length = mct_[at + 1];
    if (length == 0 || at + length > mct_.size()) return HWV_MCT_ERROR;
    if (IsKnownFSLayout(ByteView(&mct_[at], length))) break;
  }
  if (at + 2 > mct_.size()) return HWV_MCT_ERROR;

  std::vector<uint8_t> entries;
  try {
    entries.reserve(mct_.size() + kOSExtendedLength);
    entries.assign(mct_.begin(), mct_.begin() + static_cast<std::ptrdiff_t>(at));
    uint8_t extended[kOSExtendedLength] = {MCT_OS_EXTENDED, kOSExtendedLength};
    const MutableByteView extendedView(extended, sizeof(extended));
    extendedView.PutU32(4, kDefaultOSExtendedStart);
    extendedView.PutU32(8, kDefaultOSExtendedEnd);
    entries.insert(entries.end(), extended, extended + sizeof(extended));
    const size_t fsAt = entries.size();
    entries.insert(entries.end(), mct_.begin() + static_cast<std::ptrdiff_t>(at), mct_.end());
    MutableByteView(&entries[fsAt], kFSFixedLength).PutU32(8, kDefaultFSStart);
  } catch (const std::bad_alloc&) {
    return HWV_MEMORY_ERROR;
  }

  // Validate the new table; a table that does not pass is not kept.
  entries.swap(mct_);
  const bool osExtended = osExtended_, osSplit = osSplit_;
  ++mctDeclared_;
  ++mctRead_;
  osExtended_ = true;
  const int32_t rc = ValidateMCT();
  if (rc != HWV_SUCCESS) {
    mct_.swap(entries);
    --mctDeclared_;
    --mctRead_;
    osExtended_ = osExtended;
    osSplit_ = osSplit;
  }
  return rc;
}

int32_t HWVersioning::FitSlotsToMap() {
  uint32_t words = 0;
  std::vector<uint8_t> blob = BuildMCTBlob(&words);
  MemoryMap map(nullptr);
  if (map.LoadMCT(blob.data(), static_cast<uint32_t>(blob.size()), hardwareId_, nullptr) != kSuccess) {
    return HWV_MCT_ERROR;
  }
  // A NOR slot ends where the flash region that starts with it ends, with
  // the mapping windows cut out of the chip.
  MemoryRegion region;
  for (uint32_t n = 0; n < kMaxFlashRanges && map.GetFlashRegion(n, &region) == kSuccess; ++n) {
    for (uint32_t i = 0; i < flashSlots_; ++i) {
      MutableByteView slot(Slot(i), kFlashConfigSlotSize);
      if (slot.View().U32(0) != kFlashKindNOR || slot.View().U32(8) != region.GetStart()) continue;
      slot.PutU32(12, region.GetEnd());
    }
  }
  return HWV_SUCCESS;
}

int32_t HWVersioning::ValidateMCT() {
  uint32_t words = 0;
  std::vector<uint8_t> blob = BuildMCTBlob(&words);
  if (blob.empty()) return HWV_MCT_ERROR;
  MemoryMap map(nullptr);
  map.SetAltSectorLayout(specialCpu_);
  if (map.LoadMCT(blob.data(), static_cast<uint32_t>(blob.size()), hardwareId_, nullptr) != kSuccess) {
    return HWV_MCT_ERROR;
  }
  const bool slots = flashSlots_ > 0;
  if (slots && !map.SetFlashConfig(flashConfig_, kFlashConfigSize)) return HWV_UNKNOWN_FLASHID;
  const bool nand = map.IsNAND();
  MCTValidation v(map, slots && !nand);
  int32_t rc;

  if ((rc = CollectFlashRegions(map, v)) != HWV_SUCCESS) return rc;
  if (!FormatBelow(HWVFormat(0, 6, 0, 0)) && v.flash.size() != flashSlots_) return HWV_UNKNOWN_FLASHID;

  int hwvIndex = -1;
  if (slots) {
    if ((rc = AddBootAreas(map, nand, hardwareId_, v)) != HWV_SUCCESS) return rc;
    hwvIndex = 1;
  }
  if ((rc = AddEntryRanges(map.GetMCT(), hwvIndex, v, &osSplit_)) != HWV_SUCCESS) return rc;

  if (slots && !nand && !v.flash.empty() && !wpDisabled_) {
    auto flashIdOfSlot = [this](uint32_t slot) { return ByteView(Slot(slot), kFlashConfigSlotSize).U32(4); };
    auto kindOneProtects = [this] { return !ModelRuleApplies(kWriteProtectExemptRule, hardwareId_) || specialCpu_; };
    if ((rc = AddWriteProtectedAreas(flashSlots_, flashIdOfSlot, kindOneProtects, v)) != HWV_SUCCESS) return rc;
  }
  return CheckRanges(v, nand, slots, !wpDisabled_);
}

}  // namespace VTX_PXK
