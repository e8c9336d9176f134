// The eMMC hardware-partition table of a factory image and the 1 MiB Data I/O
// programmer header that configures the device's EXT_CSD register.
#include <cstring>
#include <vector>

#include "core/byte_view.h"
#include "hardware/hw_versioning.h"
#include "hardware/memory_config_table.h"
#include "images/plant_file_image.h"

namespace VTX_PXK {

namespace {

constexpr uint32_t kExtCSDSize = 512;
constexpr uint32_t kSingleVendorMagic = 0xAA55EC44u;
constexpr uint32_t kMultiVendorMagic = 0xAA55DA01u;
// One multi-vendor section: 32 device records of 16 bytes (512), then 512 register values and 512
// mask bytes.
constexpr uint32_t kSectionSize = 1536;
constexpr uint32_t kMaxSections = 16;
constexpr uint32_t kDeviceIdRecords = 32;
constexpr uint32_t kDeviceIdRecordSize = 16;
// Boot partition size used when the table has neither partition entries nor a boot-size entry.
constexpr uint64_t kDefaultBootSize = 0x100000;
constexpr uint64_t k2GiB = 0x80000000ull;

// EXT_CSD byte numbers (JEDEC eMMC).
constexpr uint32_t kEnhStartAddr = 136;
constexpr uint32_t kEnhSizeMult = 140;
constexpr uint32_t kGpSizeMult = 143;
constexpr uint32_t kPartitionSettingCompleted = 155;
constexpr uint32_t kPartitionsAttribute = 156;
constexpr uint32_t kSecBadBlkMgmnt = 134;
constexpr uint32_t kRstnFunction = 162;
constexpr uint32_t kWrRelSet = 167;
constexpr uint32_t kEraseGroupDef = 175;
constexpr uint32_t kBootBusWidth = 177;
constexpr uint32_t kPartitionConfig = 179;

// Configuration types of MCT_NAND_CFG entries.
constexpr uint16_t kCfgBlockSize = 0;
constexpr uint16_t kCfgMisc = 1;
constexpr uint16_t kCfgBootSize = 2;
constexpr uint16_t kCfgWriteProtect = 3;

uint16_t CfgType(const uint8_t* e) { return MemoryConfigTable::GetEntryView(e).U16(2); }
uint32_t EntryWord(const uint8_t* e, uint32_t at) { return MemoryConfigTable::GetEntryView(e).U32(at); }
uint8_t EntryByte(const uint8_t* e, uint32_t at) { return MemoryConfigTable::GetEntryView(e).U8(at); }

/// The MCT of an HWV file; false when it has none that loads.
bool LoadMCT(const HWVersioning* hwv, MemoryConfigTable* table) {
  std::vector<uint8_t> blob = hwv->BuildMCTBlob(nullptr);
  if (blob.empty()) return false;
  return table->Load(blob.data(), static_cast<uint32_t>(blob.size()), hwv->GetHardwareID()) == kSuccess &&
         table->IsValid();
}

// Gives the first MCT_NAND_CFG entry of the wanted type behind `after`, or the first in the table
// when that is null. Passing the last result back in walks them one by one.
const uint8_t* FindCfg(const MemoryConfigTable& t, uint16_t type, const uint8_t* after = nullptr) {
  for (const uint8_t* e = t.FindEntry(MCT_NAND_CFG, after); e != nullptr; e = t.FindEntry(MCT_NAND_CFG, e))
    if (CfgType(e) == type) return e;
  return nullptr;
}

// The misc entry's fields: its first data word holds the version (byte 0),
// the fill byte (byte 1), the write-protect group exponent (byte 2) and the
// bad-block flag (byte 3, bit 0); its second data word holds the MID and
// PRV range (bytes 0..2) and the flags (bits 25, 29, 30).
uint32_t MiscVersion(const uint8_t* misc) { return EntryByte(misc, 4); }
uint32_t MiscFlags(const uint8_t* misc) { return EntryWord(misc, 8); }

// `clear` names the bits to program: they take the bits of `value` and become 0 in the mask, while
// the other bits keep both. Value 0x48 with clear 0x78 turns a fresh 0x00/0xFF pair into
// 0x48/0x87.
void PutValue(uint8_t* values, uint8_t* mask, uint32_t at, uint8_t value, uint8_t clear) {
  values[at] = static_cast<uint8_t>((values[at] & ~clear) | (value & clear));
  mask[at] = static_cast<uint8_t>(mask[at] & ~clear);
}

// Least significant byte first, each byte programmed in full: 0x012345 over 3 bytes is stored as
// 45 23 01. Bits of `value` beyond `count` bytes are dropped.
void PutBytes(uint8_t* values, uint8_t* mask, uint32_t at, uint32_t value, uint32_t count) {
  for (uint32_t i = 0; i < count; ++i) PutValue(values, mask, at + i, static_cast<uint8_t>(value >> (8 * i)), 0xFF);
}

}  // namespace

// Adds little-endian 16-bit words over all but the last 4 bytes, without folding carries, and
// stores the 32-bit sum at byte 8. A 12-byte record sums four words and is the shortest that has
// room for the field.
[[nodiscard]] ResultCode ComputeAppStoreChecksum(uint8_t* record, uint32_t length) {
  if (record == nullptr || length < 12) return Result::kBadParameters;
  uint32_t sum = 0;
  const uint32_t n = length - 4;
  uint32_t i = 0;
  for (; i + 1 < n; i += 2) sum += static_cast<uint32_t>(record[i] | (record[i + 1] << 8));
  // An odd last byte is taken as a word whose high byte is 0xFF, not 0.
  if (i < n) sum += record[i] + 0xFF00u;
  MutableByteView(record, length).PutU32(8, sum);
  return kSuccess;
}

// Fills partitions_ by slot, which is the type minus MCT_BOOT0_MMC: 0 and 1 are boot, 2 to 5
// general purpose and 6 the user area. Ranges come from the table's own partition entries or, if
// it has none, from the boot ROM and flash chip entries. It also sets emmcBlockSize_, on which the
// byte offsets and register sizes depend, and marks the table as built only at the very end.
ResultCode PlantFileImage::BuildPartitionTable(const HWVersioning* hwv, Notifier* notifier) {
  notifier = OrNullNotifier(notifier);
  if (hwv == nullptr) return Result::kInternalError;
  MemoryConfigTable mct;
  if (!LoadMCT(hwv, &mct)) return Result::kMctCorrupt;
  for (EMMCPartition& p : partitions_) p = EMMCPartition();
  uint32_t blockSize = memoryMap_.GetBlockSize();
  uint64_t bootSize = kDefaultBootSize;
  for (const uint8_t* e = mct.FindEntry(MCT_NAND_CFG); e != nullptr; e = mct.FindEntry(MCT_NAND_CFG, e)) {
    switch (CfgType(e)) {
      case kCfgBlockSize:
        blockSize = EntryWord(e, 8);
        break;
      case kCfgMisc:
      case kCfgWriteProtect:
        break;
      case kCfgBootSize:
        // Unlike the block size, this is the entry's first data word, and it matters only when the
        // table has no partition entries.
        bootSize = EntryWord(e, 4);
        break;
      default:
        notifier->Print("Unknown MCT_NAND_CFG type encountered, 0x%x", CfgType(e));
        break;
    }
  }
  if (blockSize == 0) blockSize = 512;
  emmcBlockSize_ = blockSize;
  bool any = false;
  for (uint32_t type = MCT_BOOT0_MMC; type <= MCT_USR_MMC; ++type) {
    const uint32_t count = mct.CountEntries(static_cast<int32_t>(type));
    if (count == 0) continue;
    if (count > 1) {
      notifier->Print("More than one MCT_(%d)_MMC entry", static_cast<int>(type));
      return Result::kMctCorrupt;
    }
    const uint8_t* e = mct.FindEntry(static_cast<int32_t>(type));
    const uint16_t flags = MemoryConfigTable::GetEntryView(e).U16(2);
    EMMCPartition& p = partitions_[type - MCT_BOOT0_MMC];
    p.firstBlock = EntryWord(e, 4);
    p.lastBlock = EntryWord(e, 8);
    // Both ends are inclusive: blocks 0 to 0x7FF of 512 bytes are 0x800 blocks, or 0x100000 bytes.
    // A reversed range counts as empty instead of wrapping.
    p.size = p.lastBlock >= p.firstBlock ? (uint64_t(p.lastBlock) - p.firstBlock + 1) * blockSize : 0;
    p.active = (flags >> 1) & 1;
    p.second = flags & 1;
    p.type = type;
    any = true;
    notifier->MessageF(MessageLevel::kStep, "HW Partition: 0x%X, 0x%08X-0x%08X, 0x%04X\n", type, p.firstBlock,
                       p.lastBlock, flags);
  }
  if (!any) {
    notifier->Print("No hardware partitions specified in MCT\n");
    const uint8_t* boot = mct.FindEntry(MCT_BOOTROM_NAND);
    if (boot == nullptr) {
      notifier->Print("Missing MCT_BOOTROM_NAND entry");
      return Result::kMctCorrupt;
    }
    const uint8_t* chip = mct.FindEntry(MCT_FLASH_CHIP_NAND);
    if (chip == nullptr) {
      notifier->Print("Missing MCT_FLASH_CHIP_NAND entry");
      return Result::kMctCorrupt;
    }
    // Rounded up to whole blocks, with at least one used below. With 1 MiB, 512-byte blocks and a
    // first block of 0, the boot partition is 0 to 0x7FF and the user area starts at 0x800.
    const uint64_t bootBlocks = (bootSize + blockSize - 1) / blockSize;
    EMMCPartition& p0 = partitions_[0];
    p0.firstBlock = EntryWord(boot, 4);
    const uint64_t last0 = p0.firstBlock + (bootBlocks == 0 ? 1 : bootBlocks) - 1;
    if (last0 > 0xFFFFFFFFull) return Result::kMctCorrupt;
    p0.lastBlock = static_cast<uint32_t>(last0);
    p0.size = (uint64_t(p0.lastBlock) - p0.firstBlock + 1) * blockSize;
    p0.active = 1;
    p0.type = MCT_BOOT0_MMC;
    EMMCPartition& p6 = partitions_[6];
    p6.firstBlock = p0.lastBlock + 1;
    p6.lastBlock = EntryWord(chip, 8);
    p6.size = p6.lastBlock >= p6.firstBlock ? (uint64_t(p6.lastBlock) - p6.firstBlock + 1) * blockSize : 0;
    p6.active = 1;
    p6.type = MCT_USR_MMC;
  } else {
    bool active = false;
    // Entries alone are not enough: one of them has to be active with a range that is not
    // reversed.
    for (const EMMCPartition& p : partitions_) active = active || (p.active != 0 && p.firstBlock <= p.lastBlock);
    if (!active) {
      notifier->Print("No active partitions defined");
      return Result::kMctCorrupt;
    }
  }
  partitionTableBuilt_ = true;
  return kSuccess;
}

// Gives the number to add to a block's byte address to find it in the image, where active
// partitions lie packed in slot order. With 512-byte blocks, an active boot partition at 0 to
// 0x7FF and a user area from 0x1000, the user area gets 0x100000 - 0x200000 = -0x100000, so byte
// 0x200000 is found at 0x100000.
ResultCode PlantFileImage::getImagePartitionOffset(uint32_t block, int64_t* offset, Notifier* notifier) const {
  notifier = OrNullNotifier(notifier);
  if (offset == nullptr) {
    notifier->Print("getImagePartitionOffset: Offset pointer is null");
    return Result::kInternalError;
  }
  if (!partitionTableBuilt_) {
    if (memoryMap_.IsNAND() && memoryMap_.IsEMMC()) {
      notifier->Print("getImagePartitionOffset: table not initialized");
      return Result::kInternalError;
    }
    *offset = 0;
    return kSuccess;
  }
  int64_t before = 0;
  for (uint32_t i = 0; i < kEMMCPartitions; ++i) {
    const EMMCPartition& p = partitions_[i];
    if (p.firstBlock <= p.lastBlock && block >= p.firstBlock && block <= p.lastBlock) {
      if (p.active == 0) {
        notifier->Print("getImagePartitionOffset: block number 0x%X within inactive partition %d, (0x%X-0x%X)", block,
                        static_cast<int>(i), p.firstBlock, p.lastBlock);
        return Result::kMctCorrupt;
      }
      *offset = before - static_cast<int64_t>(uint64_t(p.firstBlock) * emmcBlockSize_);
      return kSuccess;
    }
    if (p.active != 0 && p.firstBlock <= p.lastBlock) before += static_cast<int64_t>(p.size);
  }
  notifier->Print("getImagePartitionOffset: block number 0x%X not found in any partition range", block);
  return Result::kMctCorrupt;
}

// Builds the 512 register bytes and their mask. Values begin at 0 and the mask at 0xFF, and the
// Put helpers clear mask bits for what is to be programmed, so an untouched byte stays 0x00/0xFF.
// `misc` and `wp` point into the caller's table; the one loaded here serves the partition lookups.
// The partition table is built first if needed, because its block size and user-area start enter
// the sizes.
ResultCode PlantFileImage::BuildExtCSD(uint8_t* values, uint8_t* mask, const uint8_t* misc, const uint8_t* wp,
                                       const HWVersioning* hwv, Notifier* notifier) {
  notifier = OrNullNotifier(notifier);
  if (values == nullptr || mask == nullptr || misc == nullptr || hwv == nullptr) return Result::kInternalError;
  std::memset(values, 0, kExtCSDSize);
  std::memset(mask, 0xFF, kExtCSDSize);
  MemoryConfigTable mct;
  if (!LoadMCT(hwv, &mct)) return Result::kMctCorrupt;
  if (!partitionTableBuilt_) {
    ResultCode rc = BuildPartitionTable(hwv, notifier);
    if (rc != kSuccess) return rc;
  }
  const uint64_t blockSize = emmcBlockSize_;

  // 1. Write-protect group size: bounded so that it is never 0 and fits 32 bits.
  uint64_t group = 0;
  if (wp != nullptr) {
    // Counted in units of 128 KiB: a word of 64 gives 8 MiB. The 64-bit shift keeps the high bits,
    // so too large a word is refused rather than cut.
    group = uint64_t(EntryWord(wp, 4)) << 17;
    if (group == 0 || group > 0xFFFFFFFFull) {
      notifier->Print("Write-protect group size in MCT entry is invalid\n");
      return Result::kMctCorrupt;
    }
    notifier->Print("Using separate MCT entry for WP group size = %d bytes\n", static_cast<int>(group));
  } else {
    // The low five bits limit the shift to 31: exponent 23 gives 8 MiB, 31 gives 2 GiB.
    const uint32_t exponent = EntryByte(misc, 6) & 31;
    group = 1ull << exponent;
    notifier->Print("Using misc info WP group size = %d bytes\n", static_cast<int>(group));
  }

  bool partitioned = false;
  // 2. Enhanced user area.
  if (const uint8_t* enh = mct.FindEntry(MCT_ENHANCED_NAND)) {
    const uint32_t first = EntryWord(enh, 4), last = EntryWord(enh, 8);
    const uint64_t usrFirst = partitions_[6].firstBlock;
    const uint64_t bytes = last >= first ? (uint64_t(last) - first + 1) * blockSize : 0;
    // The area may not begin before the user partition, must be a whole number of write-protect
    // groups, and its group count has to fit the three-byte field. With 8 MiB groups, 64 MiB is
    // stored as 8.
    if (first < usrFirst || bytes % group != 0 || bytes / group > 0xFFFFFF) {
      notifier->Print("Enhanced region MCT entry is misaligned\n");
      return Result::kMctCorrupt;
    }
    // Counted in 512-byte sectors from the start of the user area, whatever the block size: with
    // 4096-byte blocks, 16 blocks in is 128.
    const uint64_t start = (first - usrFirst) * blockSize / 512;
    PutBytes(values, mask, kEnhStartAddr, static_cast<uint32_t>(start), 3);
    PutValue(values, mask, kEnhStartAddr + 3, 0, 0xFF);
    PutBytes(values, mask, kEnhSizeMult, static_cast<uint32_t>(bytes / group), 3);
    PutValue(values, mask, kPartitionsAttribute, 1, 0x01);
    partitioned = true;
  }
  // 3. Bad-block management and the RST_n line.
  if ((EntryByte(misc, 7) & 1) != 0) PutValue(values, mask, kSecBadBlkMgmnt, 1, 0xFF);
  const uint32_t version = MiscVersion(misc);
  const uint32_t flags = MiscFlags(misc);
  if (version > 4) {
    const bool enable = (flags >> 30) & 1, disable = (flags >> 29) & 1;
    // Both bits set contradict each other and stop the build, even on a device where the setting
    // would be passed over.
    if (enable && disable) {
      notifier->Print("RST_n line is set to be both enabled and disabled at the same time!");
      return Result::kMctCorrupt;
    }
    if (enable || disable) {
      // Without a boot ROM that has security enabled the request is only reported: the register
      // keeps its full mask and the build goes on.
      if (!HasBootrom() || !bootrom_.GetBootrom().IsSecurityEnabled()) {
        notifier->Print("RST_n line feature is disabled for insecure devices.");
      } else {
        PutValue(values, mask, kRstnFunction, enable ? 1 : 2, 0xFF);
      }
    }
  }
  // 4. Boot bus, partition configuration and reliable writes.
  PutValue(values, mask, kBootBusWidth, 4, 0xFF);
  PutValue(values, mask, kPartitionConfig, 0x48, 0x78);  // mask byte 0x87
  bool reliable = false;
  if (version > 1 && ((flags >> 25) & 1) != 0) {
    PutValue(values, mask, kWrRelSet, 1, 0xFF);
    // Remembered because step 6 has to mark the settings complete even when nothing is
    // partitioned.
    reliable = true;
  }
  // 5. General-purpose partitions.
  for (uint32_t i = 0; i < 4; ++i) {
    const uint8_t* gp = mct.FindEntry(static_cast<int32_t>(MCT_GP0_MMC + i));
    if (gp == nullptr) continue;
    const uint32_t first = EntryWord(gp, 4), last = EntryWord(gp, 8);
    const uint64_t bytes = last >= first ? (uint64_t(last) - first + 1) * blockSize : 0;
    if (bytes % group != 0 || bytes / group > 0xFFFFFF) {
      notifier->Print("General parition %d MCT entry is misaligned", static_cast<int>(i));
      return Result::kMctCorrupt;
    }
    PutBytes(values, mask, kGpSizeMult + 3 * i, static_cast<uint32_t>(bytes / group), 3);
    if ((MemoryConfigTable::GetEntryView(gp).U16(2) & 1) != 0) {
      // Partition 0 uses bit 1 (0x02) and partition 3 bit 4 (0x10); only that bit is changed, so
      // bits set for other areas remain.
      PutValue(values, mask, kPartitionsAttribute, static_cast<uint8_t>(1u << (i + 1)),
               static_cast<uint8_t>(1u << (i + 1)));
      notifier->MessageF(MessageLevel::kStep, "GP%d: enhanced\n", static_cast<int>(i));
    }
    partitioned = true;
  }
  // 6. Erase groups and the partition-setting flag.
  uint64_t flashSize = uint64_t(memoryMap_.GetBlockCount()) * blockSize;
  if (const uint8_t* chip = mct.FindEntry(MCT_FLASH_CHIP_NAND))
    flashSize = (uint64_t(EntryWord(chip, 8)) + 1) * blockSize;
  // Exactly 2 GiB does not count: a last block of 0x3FFFFF with 512-byte blocks gives 0x80000000,
  // and the flag then depends on partitioning alone.
  if (flashSize > k2GiB || partitioned) PutValue(values, mask, kEraseGroupDef, 1, 0x01);
  if (partitioned || reliable) PutValue(values, mask, kPartitionSettingCompleted, 1, 0xFF);
  return kSuccess;
}

// `out` needs room for kDataIOHeaderSize bytes, which are filled with 0xFF first, so whatever is
// not written later stays 0xFF. The single-vendor form puts the magic at 0, the register values at
// 512 and the mask at 1024; the other form is left to BuildDataIOMultiVendorHeader.
ResultCode PlantFileImage::BuildDataIOHeader(uint8_t* out, const HWVersioning* hwv, Notifier* notifier) {
  notifier = OrNullNotifier(notifier);
  if (out == nullptr || hwv == nullptr) return Result::kInternalError;
  std::memset(out, 0xFF, kDataIOHeaderSize);
  MemoryConfigTable mct;
  const uint8_t* misc = nullptr;
  if (LoadMCT(hwv, &mct)) misc = FindCfg(mct, kCfgMisc);
  if (misc == nullptr) {
    notifier->Print("NAND CFG MISC information MCT entry is missing");
    return Result::kMctCorrupt;
  }
  if (!partitionTableBuilt_) {
    ResultCode rc = BuildPartitionTable(hwv, notifier);
    if (rc != kSuccess) return rc;
  }
  ResultCode rc = kSuccess;
  // The multi-vendor form takes a first misc entry of version 4 or later and a second one of
  // whatever version; the builder called here then refuses entries below 4. Two entries of version
  // 3 give a single-vendor header made from the first.
  if (MiscVersion(misc) >= 4 && FindCfg(mct, kCfgMisc, misc) != nullptr) {
    notifier->Print("Generating multi-vendor DataIO flash image header");
    rc = BuildDataIOMultiVendorHeader(out, hwv, notifier);
    if (rc != kSuccess) {
      notifier->Print("Failed to create multi-vendor header");
      return rc;
    }
  } else {
    notifier->Print("Generating single-vendor DataIO flash image header\n");
    MutableByteView(out, kDataIOHeaderSize).PutU32(0, kSingleVendorMagic);
    const uint8_t* wp = nullptr;
    if (MiscVersion(misc) >= 4) {
      for (const uint8_t* e = FindCfg(mct, kCfgWriteProtect); e != nullptr; e = FindCfg(mct, kCfgWriteProtect, e)) {
        // Matched on the MID and both PRV bytes; the first match wins. With none, `wp` stays null
        // and the group size comes from the misc entry's exponent.
        if (EntryByte(e, 8) == EntryByte(misc, 8) && EntryByte(e, 9) == EntryByte(misc, 9) &&
            EntryByte(e, 10) == EntryByte(misc, 10)) {
          wp = e;
          break;
        }
      }
    }
    rc = BuildExtCSD(out + 512, out + 1024, misc, wp, hwv, notifier);
    if (rc != kSuccess) {
      notifier->Print("Failed to create extCSD register data set for single vendor image");
      return rc;
    }
    PrintExtCSD(notifier, out + 512);
  }
  const EMMCPartition& p0 = partitions_[0];
  if (p0.active != 0 && p0.firstBlock <= p0.lastBlock && p0.size != 0) {
    notifier->Print("\nFor TaskLink special features set boot partition #0 to %d sectors\n",
                    static_cast<int>(p0.size / 512));
  } else {
    notifier->Print("\nFor TaskLink special features set boot partition #0 to zero sectors\n");
  }
  return kSuccess;
}

// Turns each misc entry into a register set and files its device record under the section that
// holds the same set, adding a section when none matches. Entries with equal settings thus share
// one: three entries of which two agree need two sections. An error part way leaves `out` partly
// written, so its contents count only on success.
ResultCode PlantFileImage::BuildDataIOMultiVendorHeader(uint8_t* out, const HWVersioning* hwv, Notifier* notifier) {
  notifier = OrNullNotifier(notifier);
  if (out == nullptr || hwv == nullptr) return Result::kInternalError;
  MemoryConfigTable mct;
  if (!LoadMCT(hwv, &mct)) return Result::kMctCorrupt;
  uint32_t sections = 0;
  std::vector<uint8_t> values(kExtCSDSize), mask(kExtCSDSize);
  for (const uint8_t* misc = FindCfg(mct, kCfgMisc); misc != nullptr; misc = FindCfg(mct, kCfgMisc, misc)) {
    if (MiscVersion(misc) < 4) {
      notifier->Print("Not all NAND CFG MISC entries use the correct version");
      return Result::kMctCorrupt;
    }
    const uint8_t* wp = nullptr;
    for (const uint8_t* e = FindCfg(mct, kCfgWriteProtect); e != nullptr; e = FindCfg(mct, kCfgWriteProtect, e)) {
      if (EntryByte(e, 8) == EntryByte(misc, 8) && EntryByte(e, 9) == EntryByte(misc, 9) &&
          EntryByte(e, 10) == EntryByte(misc, 10)) {
        wp = e;
        break;
      }
    }
    ResultCode rc = BuildExtCSD(values.data(), mask.data(), misc, wp, hwv, notifier);
    if (rc != kSuccess) {
      notifier->Print("Failed to create extCSD register data set for multi vendor image");
      return rc;
    }
    const uint8_t mid = EntryByte(misc, 8), prvLow = EntryByte(misc, 9), prvHigh = EntryByte(misc, 10);
    if (prvHigh < prvLow) {
      notifier->Print("PRV range is invalid, low > high");
      return Result::kMctCorrupt;
    }
    // 0xFF in the first byte marks a free device record below, so a record with that MID would
    // have its slot taken again.
    if (mid == 0xFF || mid == 0) {
      notifier->Print("MID is invalid, 0xFF or 0x00");
      return Result::kMctCorrupt;
    }
    uint32_t section = sections;
    for (uint32_t s = 0; s < sections; ++s) {
      const uint8_t* at = out + 512 + s * kSectionSize + kDeviceIdRecords * kDeviceIdRecordSize;
      // Values and mask both have to agree: equal values under different masks would program
      // different bits.
      if (std::memcmp(at, values.data(), kExtCSDSize) == 0 &&
          std::memcmp(at + kExtCSDSize, mask.data(), kExtCSDSize) == 0) {
        section = s;
        break;
      }
    }
    if (section == sections) {
      // Tested only when a new section is needed, so more than 16 entries are accepted as long as
      // their sets repeat. Sixteen sections end at 512 + 16 * 1536 = 25088.
      if (sections == kMaxSections) {
        notifier->Print("Too many configuration sections required");
        return Result::kMctCorrupt;
      }
      uint8_t* at = out + 512 + section * kSectionSize;
      std::memset(at, 0xFF, kSectionSize);
      std::memcpy(at + kDeviceIdRecords * kDeviceIdRecordSize, values.data(), kExtCSDSize);
      std::memcpy(at + kDeviceIdRecords * kDeviceIdRecordSize + kExtCSDSize, mask.data(), kExtCSDSize);
      ++sections;
    }
    uint8_t* records = out + 512 + section * kSectionSize;
    uint32_t slot = 0;
    while (slot < kDeviceIdRecords && records[slot * kDeviceIdRecordSize] != 0xFF) ++slot;
    // A full section is an error; no second section with the same set is begun.
    if (slot == kDeviceIdRecords) {
      notifier->Print("To many (MID,PRV) pairs per configuration section");
      return Result::kMctCorrupt;
    }
    uint8_t* rec = records + slot * kDeviceIdRecordSize;
    std::memset(rec, 0xFF, kDeviceIdRecordSize);
    rec[0] = mid;
    rec[1] = prvLow;
    rec[2] = prvHigh;
  }
  if (sections == 0) {
    notifier->Print("Zero configuration sections created");
    return Result::kMctCorrupt;
  }
  MutableByteView header(out, kDataIOHeaderSize);
  header.PutU32(0, kMultiVendorMagic);
  header.PutU8(4, static_cast<uint8_t>(sections));
  // BP0, BP1, GP0..GP3: partitions 0 to 5 of the table.
  for (uint32_t i = 0; i < 6; ++i) {
    const EMMCPartition& p = partitions_[i];
    // In 512-byte sectors: 0x100000 bytes are stored as 0x800. Inactive or reversed partitions
    // give 0, and the user area in slot 6 is not listed.
    const uint64_t units = p.active != 0 && p.firstBlock <= p.lastBlock ? p.size >> 9 : 0;
    // Six words from byte 5 on, right behind the one-byte count and so not aligned; the last ends
    // at byte 28.
    header.PutU32(5 + 4 * i, units > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<uint32_t>(units));
  }
  PrintDataIOMultiVendorHeader(notifier, out);
  return kSuccess;
}

namespace {

// One printed register. PrintField reads `width` bytes from `at` unchecked, so both must stay
// within the 512 register bytes.
struct ExtCSDField {
  const char* label;
  uint32_t at;
  uint32_t width;  // 1 byte, or 3/4 for a little-endian value
  bool upper;
};

// Printed in this order, ahead of the GP and enhanced-area sizes, which PrintExtCSD handles itself
// because they are shown byte by byte.
const ExtCSDField kFieldsBeforeGP[] = {
    {"S_CMD_SET", 504, 1, true},
    {"SECTOR_COUNT", 212, 4, true},
    {"MIN_PERF_W_4_26", 206, 1, true},
    {"MIN_PERF_R_4_26", 205, 1, true},
    {"PWR_CL_26_360", 203, 1, true},
    {"PWR_CL_26_195", 201, 1, true},
    {"CARD_TYPE", 196, 1, true},
    {"CSD_STRUCTURE", 194, 1, true},
    {"EXT_CSD_REV", 192, 1, true},
    {"CMD_SET", 191, 1, true},
    {"CMD_SET_REV", 189, 1, true},
    {"POWER_CLASS", 187, 1, true},
    {"HS_TIMING", 185, 1, true},
    {"BUS_WIDTH", 183, 1, true},
    {"ERASED_MEM_CONT", 181, 1, true},
    {"TRIM_MULT", 232, 1, false},
    {"SEC_FEATURE_SUPPORT", 231, 1, false},
    {"SEC_ERASE_MULT", 230, 1, false},
    {"SEC_TRIM_MULT", 229, 1, false},
    {"BOOT_INFO", 228, 1, true},
    {"BOOT_SIZE_MULTI", 226, 1, true},
    {"ACC_SIZE", 225, 1, true},
    {"HC_ERASE_GRP_SIZE", 224, 1, true},
    {"ERASE_TIMEOUT_MULT", 223, 1, true},
    {"REL_WR_SEC_C", 222, 1, true},
    {"HC_WP_GRP_SIZE", 221, 1, true},
    {"S_C_VDD", 220, 1, true},
    {"S_C_VDDQ", 219, 1, true},
    {"S_A_TIMEOUT", 217, 1, true},
    {"PARTITION_CONFIG", 179, 1, false},
    {"BOOT_CONFIG_PROT", 178, 1, false},
    {"BOOT_BUS_WIDTH", 177, 1, true},
    {"ERASE_GROUP_DEF", 175, 1, true},
    {"BOOT_WP", 173, 1, false},
    {"USER_WP", 171, 1, false},
    {"FW_CONFIG", 169, 1, false},
    {"RPMB_SIZE_MULT", 168, 1, false},
    {"WR_REL_SET", 167, 1, false},
    {"WR_REL_PARAM", 166, 1, false},
    {"RSTN_FUNCTION", 162, 1, false},
    {"PARTITION_SUPPORT", 160, 1, false},
    {"MAX_ENH_SIZE_MULT", 157, 3, false},
    {"PARTITIONS_ATTRIBUTE", 156, 1, false},
    {"PARTITION_SET_COMPLETED", 155, 1, false},
};

const ExtCSDField kFieldsAfterEnh[] = {
    {"SEC_BAD_BLK_MGMNT", 134, 1, false},
    {"SANDISK_ERASE_ARG", 113, 1, false},
    {"SNDK_REV", 95, 1, false},
    {"SNDK_HEALTH", 94, 1, false},
};

void PrintField(Notifier* notifier, const uint8_t* v, const ExtCSDField& f) {
  uint32_t value = 0;
  // SECTOR_COUNT takes bytes 212 to 215, lowest first; a width of 4 is the most the 32-bit value
  // can hold.
  for (uint32_t i = 0; i < f.width; ++i) value |= static_cast<uint32_t>(v[f.at + i]) << (8 * i);
  notifier->MessageF(MessageLevel::kWarning, f.upper ? "%-24s0x%X\n" : "%-24s0x%x\n", f.label, value);
}

}  // namespace

// `v` is the block of 512 register values. The mask is not shown, so a printed 0 does not tell
// whether the register is to be programmed.
void PrintExtCSD(Notifier* notifier, const uint8_t* v) {
  if (notifier == nullptr || v == nullptr) return;
  notifier->MessageF(MessageLevel::kWarning, "  Extended CSD Register:\n");
  for (const ExtCSDField& f : kFieldsBeforeGP) PrintField(notifier, v, f);
  for (uint32_t i = 0; i < 4; ++i) {
    const uint32_t at = kGpSizeMult + 3 * i;
    notifier->MessageF(MessageLevel::kWarning, "GP_SIZE_MULT[0x%x-0x%x]   0x%x, 0x%x, 0x%x\n", 3 * i, 3 * i + 2, v[at],
                       v[at + 1], v[at + 2]);
  }
  notifier->MessageF(MessageLevel::kWarning, "ENH_SIZE_MULT           0x%x, 0x%x, 0x%x\n", v[kEnhSizeMult],
                     v[kEnhSizeMult + 1], v[kEnhSizeMult + 2]);
  notifier->MessageF(MessageLevel::kWarning, "ENH_START_ADDR          0x%x, 0x%x, 0x%x, 0x%x\n", v[kEnhStartAddr],
                     v[kEnhStartAddr + 1], v[kEnhStartAddr + 2], v[kEnhStartAddr + 3]);
  for (const ExtCSDField& f : kFieldsAfterEnh) PrintField(notifier, v, f);
}

void PrintDataIOMultiVendorHeader(Notifier* notifier, const uint8_t* header) {
  if (notifier == nullptr || header == nullptr) return;
  const ByteView h(header, kDataIOHeaderSize);
  uint32_t sections = h.U8(4);
  // The count byte can state up to 255 sections; the walk stops at 16, while the printed count is
  // the stated one.
  if (sections > kMaxSections) sections = kMaxSections;
  notifier->Print("  DataIO Multi-vendor Header:\n");
  notifier->Print("numConfigSections         %d\n", static_cast<int>(h.U8(4)));
  static const char* const kSizes[6] = {"BP0", "BP1", "GP0", "GP1", "GP2", "GP3"};
  for (uint32_t i = 0; i < 6; ++i)
    notifier->Print("%sDataSize               %d*512\n", kSizes[i], static_cast<int>(h.U32(5 + 4 * i)));
  for (uint32_t s = 0; s < sections; ++s) {
    const uint8_t* section = header + 512 + s * kSectionSize;
    notifier->Print("\nConfig Section %d:           \n", static_cast<int>(s));
    for (uint32_t r = 0; r < kDeviceIdRecords; ++r) {
      const uint8_t* rec = section + r * kDeviceIdRecordSize;
      bool free = true;
      // Records fill from the front, so the first one that is all 0xFF ends the list. The whole
      // record is tested here, while the builder looks only at its first byte.
      for (uint32_t i = 0; i < kDeviceIdRecordSize; ++i) free = free && rec[i] == 0xFF;
      if (free) break;
      notifier->Print("  Device ID Record %d: MID 0x%02X, PRV 0x%02X-0x%02X \n", static_cast<int>(r), rec[0], rec[1],
                      rec[2]);
    }
    PrintExtCSD(notifier, section + kDeviceIdRecords * kDeviceIdRecordSize);
  }
}

// The size is tested before the magic, so that printing, which reads up to 25088 bytes in, stays
// inside the buffer. The magic alone picks the form and decides success.
[[nodiscard]] ResultCode IdentifyDataIOHeader(const uint8_t* buffer, uint64_t size, Notifier* notifier) {
  notifier = OrNullNotifier(notifier);
  if (buffer == nullptr) return Result::kInternalError;
  if (size < kDataIOHeaderSize) {
    notifier->Print("Flash image file too small to contain DataIO header.");
    return Result::kFileNotValid;
  }
  const uint32_t magic = ByteView(buffer, size).U32(0);
  if (magic == kSingleVendorMagic) {
    notifier->Print("Single-vendor DataIO flash image header\n\n");
    PrintExtCSD(notifier, buffer + 512);
    return kSuccess;
  }
  if (magic == kMultiVendorMagic) {
    notifier->Print("Multi-vendor DataIO flash image header\n\n");
    PrintDataIOMultiVendorHeader(notifier, buffer);
    return kSuccess;
  }
  notifier->Print("No valid DataIO flash image header recognized.\n\n");
  return Result::kFileNotValid;
}

}  // namespace VTX_PXK
