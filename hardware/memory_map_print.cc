// MemoryMap reports: the map print of INFO and FLASHINFO and the eMMC
// register print.
#include <cstring>
#include <string>

#include "core/byte_view.h"
#include "hardware/flash_tables.h"
#include "hardware/hardware_details.h"
#include "hardware/memory_map.h"

namespace VTX_PXK {
namespace {

/// One register field of the eMMC device-information record.
struct RegisterField {
  const char* name;
  // Offset from the start of the whole device-information record, not from the start of a
  // register: the ExtCSD tables index the same bytes as the CSD table.
  uint16_t offset;
  // FieldValue reads 4 and 2 as whole words and takes a single byte for other widths.
  uint8_t width;
};

// CSD fields in print order.
const RegisterField kCSDFields[] = {
    {"CSD Version Number", 0, 1},
    {"Specification Version", 1, 1},
    {"TAAC", 2, 1},
    {"NSAC", 3, 1},
    {"TRAN_SPEED", 4, 1},
    {"READ_BL_PARTIAL", 8, 4},
    {"WRITE_BLK_MISALIGN", 12, 4},
    {"READ_BLK_MISALIGN", 16, 4},
    {"DSR_IMP", 20, 4},
    {"C_SIZE", 24, 4},
    {"CCC", 28, 2},
    {"READ_BL_LEN", 30, 1},
    {"VDD_R_CURR_MIN", 31, 1},
    {"VDD_R_CURR_MAX", 32, 1},
    {"VDD_W_CURR_MIN", 33, 1},
    {"VDD_W_CURR_MAX", 34, 1},
    {"C_SIZE_MULT", 35, 1},
    {"ERASE_BLK_EN", 36, 4},
    {"WP_GRP_ENABLE", 40, 4},
    {"ERASE_SECTOR_SIZE", 44, 1},
    {"WP_GRP_SIZE", 45, 1},
    {"R2W_FACTOR", 46, 1},
    {"WRITE_BL_LEN", 47, 1},
    {"WRITE_BL_PARTIAL", 48, 4},
    {"FILE_FORMAT_GRP", 52, 4},
    {"COPY", 56, 4},
    {"PERM_WRITE_PROTECT", 60, 4},
    {"TMP_WRITE_PROTECT", 64, 4},
    {"FILE_FORMAT", 68, 1},
    {"ERASE_GRP_SIZE", 69, 1},
    {"ERASE_GRP_MULT", 70, 1},
};
// The ExtCSD fields are split over three tables because PrintEMMCRegisters prints hand-formatted
// byte groups between them. Rows stand in print order, so the offsets jump about; moving a row
// changes the report but not the value read.
const RegisterField kExtCSDFieldsA[] = {
    {"S_CMD_SET", 76, 1},
    {"HPI_FEATURES", 224, 1},
    {"MAX_PACKED_READS", 223, 1},
    {"MAX_PACKED_WRITES", 222, 1},
    {"DATA_TAG_SUPPORT", 221, 1},
    {"TAG_UNIT_SIZE", 220, 1},
    {"TAG_RES_SIZE", 219, 1},
    {"CONTEXT_CAPABILITIES", 218, 1},
    {"LARGE_UNIT_SIZE_M1", 217, 1},
    {"EXT_SUPPORT", 216, 1},
    {"CACHE_SIZE", 212, 4},
    {"GENERIC_CMD6_TIME", 209, 1},
    {"POWER_OFF_LONG_TIME", 208, 1},
    {"CORRECTLY_PRG_SECTORS_NUM", 204, 4},
    {"INI_TIMEOUT_AP", 225, 1},
    {"SECTOR_COUNT", 72, 4},
    {"MIN_PERF_W_4_26", 81, 1},
    {"MIN_PERF_R_4_26", 82, 1},
    {"MIN_PERF_W_8_52", 77, 1},
    {"MIN_PERF_R_8_52", 78, 1},
    {"MIN_PERF_W_8_26_4_52", 79, 1},
    {"MIN_PERF_R_8_26_4_52", 80, 1},
    {"MIN_PERF_DDR_W_8_52", 83, 1},
    {"MIN_PERF_DDR_R_8_52", 84, 1},
    {"PWR_CL_26_360", 85, 1},
    {"PWR_CL_26_195", 87, 1},
    {"PWR_CL_52_360", 86, 1},
    {"PWR_CL_52_195", 88, 1},
    {"PWR_CL_200_195", 197, 1},
    {"PWR_CL_200_360", 198, 1},
    {"PWR_CL_DDR_52_360", 200, 1},
    {"PWR_CL_DDR_52_195", 199, 1},
    {"PARTITION_SWITCH_TIME", 196, 1},
    {"OUT_OF_INTERRUPT_TIME", 195, 1},
    {"DRIVER_STRENGTH", 194, 1},
    {"CARD_TYPE", 89, 1},
    {"CSD_STRUCTURE", 90, 1},
    {"EXT_CSD_REV", 91, 1},
    {"CMD_SET", 92, 1},
    {"CMD_SET_REV", 93, 1},
    {"POWER_CLASS", 94, 1},
    {"HS_TIMING", 95, 1},
    {"BUS_WIDTH_MODE", 96, 1},
    {"ERASED_MEM_CONT", 97, 1},
    {"TRIM_MULT", 98, 1},
    {"SEC_FEATURE_SUPPORT", 99, 1},
    {"SEC_ERASE_MULT", 100, 1},
    {"SEC_TRIM_MULT", 101, 1},
    {"BOOT_INFO", 102, 1},
    {"BOOT_SIZE_MULT", 103, 1},
    {"ACC_SIZE", 104, 1},
    {"HC_ERASE_GRP_SIZE", 105, 1},
    {"ERASE_TIMEOUT_MULT", 106, 1},
    {"REL_WR_SEC", 107, 1},
    {"HC_WP_GRP_SIZE", 108, 1},
    {"S_C_VDD", 109, 1},
    {"S_C_VDDQ", 110, 1},
    {"S_A_TIMEOUT", 111, 1},
    {"PARTITION_CONFIG", 112, 1},
    {"BOOT_CONFIG_PROT", 113, 1},
    {"BOOT_BUS_WIDTH", 114, 1},
    {"ERASE_GROUP_DEF", 115, 1},
    {"BOOT_WP_STATUS", 193, 1},
    {"BOOT_WP", 116, 1},
    {"USER_WP", 117, 1},
    {"FW_CONFIG", 120, 1},
    {"RPMB_SIZE_MULT", 121, 1},
    {"WR_REL_SET", 119, 1},
    {"WR_REL_PARAM", 118, 1},
    {"RST_n_FUNCTION", 122, 1},
    {"SANITIZE_START", 192, 1},
    {"HPI_MGMT", 191, 1},
    {"PARTITION_SUPPORT", 123, 1},
    {"MAX_ENH_SIZE_MULT", 124, 4},
    {"PARTITIONS_ATTRIBUTE", 128, 1},
    {"PARTITION_SETTING_COMPLETED", 129, 1},
};
// Printed after the size and start-address bytes at 130 to 148, which need several bytes on one
// line and so cannot be rows of a table.
const RegisterField kExtCSDFieldsB[] = {
    {"SEC_BAD_BLK_MGMNT", 149, 1},
    {"SANDISK_ERASE_ARG", 150, 1},
    {"SNDK_REV", 151, 1},
    {"SNDK_HEALTH", 152, 1},
    {"BKOPS_SUPPORT", 153, 1},
    {"BKOPS_STATUS", 154, 1},
    {"BKOPS_EN", 155, 1},
    {"SNDK_BKDOR_CMDS_DISABLED", 226, 1},
    {"TCASE_SUPPORT", 190, 1},
    {"PERIODIC_WAKEUP", 189, 1},
    {"PROGRAM_CID_CSD_DDR_SUPPORT", 188, 1},
    {"NATIVE_SECTOR_SIZE", 187, 1},
    {"USE_NATIVE_SECTOR", 186, 1},
    {"DATA_SECTOR_SIZE", 185, 1},
    {"INI_TIMEOUT_EMU", 184, 1},
    {"CLASS_6_CTRL", 183, 1},
    {"DYNCAP_NEEDED", 182, 1},
    {"EXCEPTION_EVENTS_CTRL", 180, 2},
    {"EXCEPTION_EVENTS_STATUS", 178, 2},
    {"EXT_PARTITIONS_ATTRIBUTE", 176, 2},
};
// Printed after the CONTEXT_CONF loop, which covers offsets 161 to 175.
const RegisterField kExtCSDFieldsC[] = {
    {"PACKED_COMMAND_STATUS", 160, 1},
    {"PACKED_FAILURE_INDEX", 159, 1},
    {"POWER_OFF_NOTIFICATION", 158, 1},
    {"CACHE_CTRL", 157, 1},
    {"FLUSH_CACHE", 156, 1},
};

// The furthest fixed read sets this minimum: the last of ten write-protection rows starts at 240 +
// 16 * 9 = 384 and is 16 bytes long, so it ends at 400. Raise it when a field beyond that is
// added.
constexpr uint32_t kEMMCInfoMinSize = 400;

// Widens each field to 32 bits so that one "0x%X" format serves all widths.
uint32_t FieldValue(const ByteView& record, const RegisterField& f) {
  switch (f.width) {
    case 4:
      return record.U32(f.offset);
    case 2:
      return record.U16(f.offset);
    default:
      return record.U8(f.offset);
  }
}

// Taking the table by array reference lets the compiler supply its length, so a table can grow
// without a count to update; a plain pointer would not compile here.
template <size_t N>
void PrintFields(Notifier* notifier, const ByteView& record, const RegisterField (&fields)[N]) {
  for (const RegisterField& f : fields) notifier->Print("%s = 0x%X\n", f.name, FieldValue(record, f));
}

const char* PartitionName(uint32_t index) {
  static const char* const kNames[] = {"Boot0:", "Boot1:", "GP0:", "GP1:", "GP2:", "GP3:", "User:"};
  // The index comes from the device: names exist only for the seven kinds.
  return index < sizeof(kNames) / sizeof(kNames[0]) ? kNames[index] : "Unknown:";
}

// `p` is a raw word from the record; being unsigned, it needs only the upper bound test before it
// indexes the table.
const char* WriteProtectPartitionName(uint32_t p) {
  static const char* const kNames[] = {"User", "Boot 0", "Boot 1", "RPMB"};
  return p < 4 ? kNames[p] : "Unknown";
}

const char* WriteProtectTypeName(uint32_t t) {
  static const char* const kNames[] = {"None", "Temporary", "Power-on Period", "Permanent"};
  return t < 4 ? kNames[t] : "Unknown";
}

}  // namespace

// Prints the partition records of slot 0. Each record holds its index at +0, the size in KB at +4,
// a flag word at +8, and the start and length of the enhanced area at +12 and +16.
// GetEMMCPartitionCount clamps the count, which keeps the reads inside the slot: the seventh
// record ends at 44 + 7 * 20 = 184.
void MemoryMap::PrintPartitions(Notifier* notifier) const {
  ByteView slot(slots_, kFlashConfigSlotSize);
  const uint32_t count = GetEMMCPartitionCount();
  for (uint32_t i = 0; i < count; ++i) {
    const uint32_t at = kEMMCPartitionOffset + i * kEMMCPartitionSize;
    const uint32_t size = slot.U32(at + 4);
    // Size 0 marks an absent partition, which gets no line.
    if (size == 0) continue;
    const char* name = PartitionName(slot.U32(at));
    // This marker has to be caught before the size is used as a number, since it would otherwise
    // pass for a huge partition.
    if (size == kEMMCSizeUnreadable) {
      notifier->Print("        %-14s     error retrieving partition info\n", name);
      continue;
    }
    // With bit 0 clear the partition has no enhanced area, and the words at +12 and +16 are not
    // looked at.
    if ((slot.U32(at + 8) & 1) == 0) {
      notifier->Print("        %-14s     %d KB\n", name, size);
      continue;
    }
    // `u` is the partition's last KB and `t` the last KB of the enhanced area. The sums are 64-bit
    // and signed, so two large 32-bit words cannot wrap and an empty area at 0 gives t = -1.
    // Example: size 1000, o = 200, e = 300 gives u = 999 and t = 499, printed as 200 plain, 300
    // enhanced and 500 plain, which again add up to 1000.
    const int64_t o = slot.U32(at + 12), e = slot.U32(at + 16);
    const int64_t u = static_cast<int64_t>(size) - 1, t = o + e - 1;
    auto plain = [&](int64_t kb) { notifier->Print("        %-14s     %d KB\n", name, static_cast<int>(kb)); };
    auto enhanced = [&](int64_t kb) {
      notifier->Print("        %-14s     %d KB (enhanced)\n", name, static_cast<int>(kb));
    };
    // This test comes first because the branches below rely on t <= u; otherwise u - t could be
    // negative. Size 1000 with o = 900 and e = 200 gives t = 1099 and ends here.
    if (t > u) {
      notifier->Print("        %-14s     enhanced region out of bounds\n", name);
    } else if (o == 0 && t == u) {
      enhanced(size);
    } else if (o == 0) {
      enhanced(e);
      plain(u - t);
    } else if (t < u) {
      plain(o);
      enhanced(e);
      plain(u - t);
    } else {
      // Here t equals u: the enhanced area runs to the partition's end, so no plain piece follows
      // it.
      plain(o);
      enhanced(e);
    }
  }
}

// Level 0 or an empty slot table prints nothing at all, not even the MCT or DRAM parts. Level 1
// gives the chip count, total size and DRAM; level 2 and above add the chip identities, memory map
// and file system. A null `mctLabel` leaves out only the MCT listing.
void MemoryMap::Print(Notifier* notifier, int32_t level, const char* mctLabel) const {
  if (notifier == nullptr || level == 0 || slotCount_ == 0) return;
  if (mctLabel != nullptr) mct_.Print(notifier, level, mctLabel);
  notifier->Print("Flash:\n");
  if (mct_.IsValid()) {
    notifier->Print("    Number of chips:       %d\n", GetFlashChipCount());
    if (level >= 2) {
      // The second bound keeps the slot pointer inside slots_, whatever slotCount_ says.
      for (uint32_t i = 0; i < slotCount_ && i < kFlashConfigSlots; ++i) {
        const uint32_t id = SlotWord(i, 4);
        if (!nand_) {
          notifier->Print("    Flash ID:              0x%08X (0x%08X-0x%08X)\n", id, SlotWord(i, 8), SlotWord(i, 12));
          continue;
        }
        notifier->Print("    Flash ID:              NAND blocks %d-%d\n", 0, SlotWord(i, 12));
        // The ID word carries the vendor in its lowest byte and the device in the next: 0xA1EC
        // prints device 0xA1 and vendor 0xEC.
        notifier->Print("    Device ID:             0x%X\n", (id >> 8) & 0xFF);
        notifier->Print("    Vendor ID:             0x%X\n", id & 0xFF);
        // The remaining details need this feature; a null specifics_ counts as not having it, and
        // the loop goes on to the next slot.
        if (specifics_ == nullptr || !specifics_->SupportsFeature(0x200)) continue;
        ByteView slot(slots_ + i * kFlashConfigSlotSize, kFlashConfigSlotSize);
        if (slot.U32(0) == kFlashKindEMMC) {
          if (const char* maker = GetEMMCManufacturerName(slot.U8(20))) {
            notifier->Print("    Manufacturer Name:     %s\n", maker);
          }
          // The six name bytes need not end in a zero, so the zeroed seventh byte terminates the
          // string for %s.
          char product[7] = {};
          std::memcpy(product, slot.At(24, 6), 6);
          // The low four bits count years from 1997 and the bits above them hold the month: 0x53
          // prints Year 2000, Month 5.
          const uint16_t date = slot.U16(36);
          notifier->Print("    OEM/Application ID:    0x%X\n", slot.U16(22));
          notifier->Print("    Product Name:          %s\n", product);
          notifier->Print("    Product Revision:      0x%X\n", slot.U8(30));
          notifier->Print("    Product Serial Number: 0x%X\n", slot.U32(32));
          notifier->Print("    Manufacturing Date:    Year %d, Month %d\n", (date & 0xF) + 1997, date >> 4);
          if (GetEMMCPartitionCount() > 0) {
            notifier->Print("    MMC Partition Info:\n");
            PrintPartitions(notifier);
          }
        } else {
          notifier->Print("    Version ID:            %d\n", slot.U32(20));
        }
      }
    }
    const uint64_t total = GetTotalFlashSize();
    constexpr uint64_t MiB = 1024 * 1024;
    // Whole megabytes, and totals of 4 GB or more, print as an integer, the latter losing any
    // fraction. Smaller uneven totals keep one decimal: 0x180000 bytes print as 1.5 MB.
    if (total % MiB == 0 || total >= (1ull << 32)) {
      notifier->Print("    Total Size:            %d MB\n", static_cast<int>(total / MiB));
    } else {
      notifier->Print("    Total Size:            %.1f MB\n", static_cast<double>(total) / MiB);
    }
  } else {
    notifier->Print("    Number of chips:   no MCT!\n");
    notifier->Print("    Flash ID:          no MCT!\n");
    notifier->Print("    Total Size:        no MCT!\n");
  }

  // DRAM data comes from its own record, so this part prints without a valid MCT too.
  if (dram_.IsPresent()) {
    const char* vendor = dram_.GetVendorName();
    notifier->Print("\nDRAM:\n");
    notifier->Print("    Size:              %d MB\n", dram_.GetSizeMB());
    notifier->Print("    VendorID:          0x%x\n", dram_.GetVendorID());
    notifier->Print("    Vendor Name:       %s\n", vendor ? vendor : "Unknown");
    notifier->Print("    Revision:          0x%x\n", dram_.GetRevision());
  }

  if (level >= 2) {
    notifier->Print("\nMemory Map:\n");
    if (nand_) {
      notifier->Print("    NAND Blocks:       %d * %d Kb\n", blockCount_, blockSize_ / 1024);
    } else {
      notifier->Print("    Flash Range:\n");
      // Chip and mapping entries together bound the region number. A number GetFlashRegion refuses
      // is skipped, and does not end the list.
      const uint32_t candidates = mct_.CountEntries(MCT_FLASH_CHIP) + mct_.CountEntries(MCT_MAPPING);
      for (uint32_t n = 0; n < candidates; ++n) {
        MemoryRegion flash;
        if (GetFlashRegion(n, &flash) != kSuccess) continue;
        notifier->Print("                       0x%08X-0x%08X\n", flash.GetStart(), flash.GetEnd());
      }
    }
    // Without specifics_ both bases fall back to all ones, which the IRAM line below turns into
    // "no IRAM!" while the RAM line prints it as it is.
    const uint32_t ram = specifics_ ? specifics_->GetAllowedRangeStart() : 0xFFFFFFFFu;
    const uint32_t iram = specifics_ ? specifics_->GetAllowedRange2Start() : 0xFFFFFFFFu;
    notifier->Print("    RAM Base:          0x%08X\n", ram);
    if (iram == 0xFFFFFFFFu) {
      notifier->Print("    IRAM Base:         no IRAM!\n");
    } else {
      notifier->Print("    IRAM Base:         0x%08X\n", iram);
    }
    if (mct_.IsValid()) {
      MemoryRegion os;
      if (GetOSRegion(&os) == kSuccess) {
        // NAND regions are counted in blocks and shown in decimal; other kinds hold addresses and
        // are shown in hex.
        if (nand_) {
          notifier->Print("    OS Range:          %d - %d\n", os.GetStart(), os.GetEnd());
        } else {
          notifier->Print("    OS Address:        0x%08X-0x%08X\n", os.GetStart(), os.GetEnd());
        }
      }
    } else {
      notifier->Print("    OS Address:        no MCT!\n");
    }
    if (HasOnlyFixedFS()) {
      notifier->Print("\nFile System:\n");
      notifier->Print("    Memory Map:\n");
      MemoryRegion fs;
      // Partition 0 serves as a probe: if it cannot be resolved the whole list is reported as
      // unknown, whereas a later partition that fails is just left out.
      if (GetFSPartitionRegion(0, &fs) != kSuccess) {
        notifier->Print("                       *unknown*\n");
      } else {
        const int32_t count = static_cast<int32_t>(GetFSPartitionCount());
        for (int32_t n = 0; n < count; ++n) {
          if (GetFSPartitionRegion(n, &fs) != kSuccess) continue;
          if (nand_) {
            notifier->Print("                       %d - %d\n", fs.GetStart(), fs.GetEnd());
          } else {
            notifier->Print("                       0x%08X-0x%08X\n", fs.GetStart(), fs.GetEnd());
          }
        }
      }
      notifier->Print("    Sectors:           %d\n", static_cast<int>(GetTotalFSSize()));
    }
  }
  notifier->Print("\n");
}

// Does nothing unless the record has the minimum length, and that one check covers every fixed
// offset read below.
void MemoryMap::PrintEMMCRegisters(const void* record, uint32_t length, Notifier* notifier) const {
  if (notifier == nullptr || record == nullptr || !IsEMMC() || length < kEMMCInfoMinSize) return;
  ByteView r(record, length);
  notifier->Print("\nCSD Register:\n");
  PrintFields(notifier, r, kCSDFields);
  notifier->Print("\nExtCSD Register:\n");
  PrintFields(notifier, r, kExtCSDFieldsA);
  // Four groups of three bytes start at 130, 133, 136 and 139, ending right before ENH_SIZE_MULT
  // at 142. Bytes print in record order and are not combined into a number.
  for (uint32_t g = 0; g < 4; ++g) {
    const uint32_t at = 130 + 3 * g;
    notifier->Print("GP_SIZE_MULT = 0x%X,0x%X,0x%X\n", r.U8(at), r.U8(at + 1), r.U8(at + 2));
  }
  notifier->Print("ENH_SIZE_MULT = 0x%X, 0x%X, 0x%X\n", r.U8(142), r.U8(143), r.U8(144));
  notifier->Print("ENH_START_ADDR = 0x%X,0x%X,0x%X,0x%X\n", r.U8(145), r.U8(146), r.U8(147), r.U8(148));
  PrintFields(notifier, r, kExtCSDFieldsB);
  for (uint32_t i = 0; i < 15; ++i) notifier->Print("CONTEXT_CONF[%d] = 0x%X\n", i, r.U8(161 + i));
  PrintFields(notifier, r, kExtCSDFieldsC);
  // The firmware block appears for these two maker values only. Its fields interleave: the front
  // end uses 232 and 236, the back end 234 and 237.
  const uint32_t maker = r.U32(228);
  if (maker == 2 || maker == 69) {
    notifier->Print("\nSandisk Firmware Version\n");
    notifier->Print("Front End Version: 0x%04X\n", r.U16(232));
    notifier->Print("Front End Revision: 0x%02X\n", r.U8(236));
    notifier->Print("Back End Version: 0x%04X\n", r.U16(234));
    notifier->Print("Back End Revision: 0x%02X\n", r.U8(237));
  }
  notifier->Print("\nWrite protection table\n\n");
  notifier->Print("Start Block         End Block           HW Partition        Write Protect Type\n");
  // The dashes span the four columns of 20 characters that the row format below uses.
  notifier->Print("%s\n", std::string(80, '-').c_str());
  for (uint32_t i = 0; i < 10; ++i) {
    const uint32_t at = 240 + 16 * i;
    const uint32_t start = r.U32(at), end = r.U32(at + 4);
    // A row is unused only when both words are all ones; a row with just one such word is still
    // printed.
    if (start == 0xFFFFFFFFu && end == 0xFFFFFFFFu) continue;
    notifier->Print("%-20d%-20d%-20s%-20s\n", start, end, WriteProtectPartitionName(r.U32(at + 8)),
                    WriteProtectTypeName(r.U32(at + 12)));
  }
}

}  // namespace VTX_PXK
