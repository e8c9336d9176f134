/*
 * Checks the rules a memory layout must meet when a hardware-version file is loaded, and two
 * operations on a file already loaded. Small helpers assemble file texts from the NOR and NAND
 * base files, and Load and Code pass them through LoadFile, which validates the layout before it
 * reports success. The first group expects refusals for overlaps, ranges outside the flash, wrong
 * sector sizes and write-protected areas. The second compares eMMC boot entries with a device's
 * flash record, and the third inserts a default OS extension; both need a successful load first.
 * Model rules are shared between objects, so the test that sets them also empties them.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "data/model_rules.h"
#include "fixtures/flash_config_fixtures.h"
#include "fixtures/hwv_fixtures.h"
#include "hardware/hw_versioning.h"
#include "hardware/memory_config_table.h"
#include "support/temp_dir.h"

namespace VTX_PXK {
namespace {

using fixtures::HwvText;

// The temporary directory has to live until LoadFile returns. The object stays with the caller,
// for tests that go on to query or change it.
int32_t Load(HWVersioning* hwv, const HwvText& t) {
  test_support::TempDir dir;
  std::string path = dir.File("v.hwv");
  std::string text = t.Text();
  test_support::WriteFileBytes(path, std::vector<uint8_t>(text.begin(), text.end()));
  return hwv->LoadFile(path.c_str());
}

// Gives just the load code and drops the object, so consecutive calls do not affect each other.
int32_t Code(const HwvText& t) {
  HWVersioning hwv;
  return Load(&hwv, t);
}

/// The NOR base file with its MCT lines replaced.
HwvText Nor(const std::vector<std::string>& mct) {
  HwvText t = HwvText::NorBase();
  std::vector<std::string> kept;
  for (const std::string& l : t.lines) {
    // Tests the start of the line, so NUM_MCT_ENTRIES stays: it contains the same letters, but not
    // at position 0.
    if (l.compare(0, 4, "MCT_") != 0) kept.push_back(l);
  }
  t.lines = kept;
  // The order given is kept, and it matters: entries are stored in file order, and a range is
  // compared with the ones before it.
  for (const std::string& l : mct) t.Add(l);
  // The kept count line still has the number of the base file. It must match the new lines before
  // loading, or the parser refuses the file with 13 or 31.
  return t.FixMctCount();
}

/// A 0.3 file: no flash slots, the chip and these entries.
HwvText NoSlots(const std::vector<std::string>& mct) {
  HwvText t;
  // The count of 0 holds the place until FixMctCount sets it below. The chip line has no flash id
  // in this format, so there is no slot to look up sectors in, and a valid file loads with 45.
  t.lines = {"FILE_VERSION 1.0.0.0", "FORMAT_VERSION 0.3.0.0",
             "HARDWAREID 0x1234",    "POP_NUMBER POP-12345-001-1",
             "NUM_ENTRIES 1",        "ENTRY 1 1",
             "NUM_MCT_ENTRIES 0",    "MCT_FLASH_CHIP 0 0 0x01000000 0x01FFFFFF"};
  for (const std::string& l : mct) t.Add(l);
  return t.FixMctCount();
}

/// The NAND base file with a dynamic OS from block 5 and a dynamic file
/// system of `physical`-byte sectors from block 201 to the last block.
HwvText NandOsDynamic(uint32_t physical) {
  char fs[96];
  // The same size is used for both size fields. NAND positions are block numbers, hence 2047 and
  // 201 beside sizes in bytes.
  std::snprintf(fs, sizeof(fs), "MCT_FS_DYNAMIC_MINSTART 0x%X 2047 0x%X 201", physical, physical);
  // The fixed OS and file system have to go, since the dynamic ones take the same blocks.
  return HwvText::NandBase().Drop("MCT_OS_FIXED_NAND").Drop("MCT_FS_FIXED_NAND").Add("MCT_OS_DYNAMIC 5").Add(fs);
}

// Nor() removes the chip line along with the other MCT lines, so lists passed to it must bring a
// chip of their own; this is the usual one.
const char kChip[] = "MCT_FLASH_CHIP 0 0 0x01000000 0x01FFFFFF 0x7E200001";

struct Case {
  const char* name;
  HwvText text;
  int32_t code;
};

// With known flash, a range is first widened to whole sectors. A file system ending at 0x01FE7FFF
// grows to 0x01FEFFFF and then collides with an entry at 0x01FE8000 (39), though the lines
// themselves do not overlap. The small range 0x01FF6002 to 0x01FF7FFD is widened too and loads.
// Without flash slots no sectors are known, so the same kind of misalignment is refused with 37.
TEST(ValidateMCTTest, AcceptAndRefuse) {
  // The file system's physical size must suit the sectors under it: 0x8000 is too small for the
  // NOR base chip's main sectors, and 0x10000 does not suit the small ones near its end. Both give
  // 54, as does 0x40000 on NAND blocks of 0x20000.
  const std::vector<Case> cases = {
      {"nor base", HwvText::NorBase(), 0},
      {"nand base", HwvText::NandBase(), 0},
      {"fs ending mid-sector widens into the next entry",
       HwvText::NorBase()
           .Set("MCT_FS_FIXED", "MCT_FS_FIXED 0x10000 0x01800000 0x01FE7FFF 0x10000")
           .Add("MCT_BRANDING 0x01FE8000 0x01FEFFFF"),
       39},
      {"fs ending mid-sector alone",
       HwvText::NorBase().Set("MCT_FS_FIXED", "MCT_FS_FIXED 0x10000 0x01800000 0x01FE7FFF 0x10000"), 0},
      {"two entries in one sector",
       HwvText::NorBase().Add("MCT_BRANDING 0x01FF6000 0x01FF6FFF").Add("MCT_BSN_REGION 0x01FF7000 0x01FF7FFF"), 39},
      {"entry outside the flash", HwvText::NorBase().Add("MCT_BRANDING 0x02000000 0x0200FFFF"), 38},
      {"entry across the flash end", HwvText::NorBase().Add("MCT_BRANDING 0x01FF8000 0x0200FFFF"), 38},
      {"misaligned entry widened", HwvText::NorBase().Add("MCT_BRANDING 0x01FF6002 0x01FF7FFD"), 0},
      {"file without flash slots", NoSlots({}), 45},
      {"misaligned start without slots", NoSlots({"MCT_BRANDING 0x01FF6002 0x01FF7FFF"}), 37},
      {"misaligned end without slots", NoSlots({"MCT_BRANDING 0x01FF6000 0x01FF7FFD"}), 37},
      {"empty entry without slots", NoSlots({"MCT_BRANDING 0x01FF6000 0x01FF6000"}), 37},
      {"overlap without slots", NoSlots({"MCT_BRANDING 0x01FF6000 0x01FF6FFF", "MCT_BSN_REGION 0x01FF6FFC 0x01FF7FFF"}),
       39},
      {"apart without slots", NoSlots({"MCT_BRANDING 0x01FF6000 0x01FF6FFF", "MCT_BSN_REGION 0x01FF7000 0x01FF7FFF"}),
       45},
      {"entry in write-protected top", HwvText::NorBase().Add("MCT_BRANDING 0x01FFC000 0x01FFDFFF"), 42},
      {"write protection disabled", HwvText::NorBase().Add("MCT_BRANDING 0x01FFC000 0x01FFDFFF").Add("HW_WP_DISABLED"),
       0},
      {"fs physical size below the sectors",
       HwvText::NorBase().Set("MCT_FS_FIXED", "MCT_FS_FIXED 0x8000 0x01800000 0x01FDFFFF 0x8000"), 54},
      {"fs over small sectors",
       HwvText::NorBase().Set("MCT_FS_FIXED", "MCT_FS_FIXED 0x10000 0x01800000 0x01FF3FFF 0x10000").Drop("MCT_OS_NV"),
       54},
      {"os nv physical not a multiple",
       HwvText::NorBase().Set("MCT_OS_NV", "MCT_OS_NV 0x3000 0x01FF0000 0x01FF3FFF 0x3000"), 54},
      {"unnamed entry type", HwvText::NorBase().Add("MCT_OS_DYNAMIC 0x01010000"), 37},
      {"os dynamic over fs dynamic",
       Nor({kChip, "MCT_OS_DYNAMIC 0x01010000", "MCT_FS_DYNAMIC 0x10000 0x01FDFFFF 0x10000",
            "MCT_OS_NV 0x2000 0x01FF0000 0x01FF3FFF 0x2000"}),
       0},
      {"fs dynamic over small sectors",
       Nor({kChip, "MCT_OS_DYNAMIC 0x01010000", "MCT_FS_DYNAMIC 0x10000 0x01FF3FFF 0x10000"}), 54},
      {"fs dynamic from its lowest start",
       Nor({kChip, "MCT_OS_DYNAMIC 0x01010000", "MCT_FS_DYNAMIC_MINSTART 0x20000 0x01FDFFFF 0x20000 0x01900000"}), 54},
      {"flash regions fewer than the slots", Nor({kChip, "MCT_MAPPING 0x01000000 0x01FFFFFF 0x10000000 0x7E200001"}),
       41},
      {"unknown nor flash id",
       HwvText::NorBase().Set("MCT_FLASH_CHIP", "MCT_FLASH_CHIP 0 0 0x01000000 0x01FFFFFF 0x12345678"), 37},
      {"nand entry past the last block", HwvText::NandBase().Add("MCT_TEST_NAND 0x400000 0x400001"), 38},
      {"nand overlap", HwvText::NandBase().Add("MCT_TEST_NAND 100 101"), 39},
      {"nand hwv block inside the os", HwvText::NandBase().Set("MCT_HWV_NAND", "MCT_HWV_NAND 0 5"), 39},
      {"nand reserved block ends the hwv area",
       HwvText::NandBase().Set("MCT_HWV_NAND", "MCT_HWV_NAND 0 3").Add("MCT_BOOTROM_RESERVED 4 4"), 39},
      {"nand os dynamic without fs", HwvText::NandBase().Add("MCT_OS_DYNAMIC_NAND 5"), 37},
      // The dynamic file system's sectors are checked on NAND too, where
      // every sector is one 128 KiB block.
      {"nand os dynamic over blocks of the fs size", NandOsDynamic(0x20000), 0},
      {"nand os dynamic over blocks smaller than the fs", NandOsDynamic(0x40000), 54},
  };
  // A failing row does not stop the others; its name appears in the message.
  for (const Case& c : cases) EXPECT_EQ(c.code, Code(c.text)) << c.name;
}

// An OS may run from one chip into the next if the second starts right where the first ends. The
// loader then marks the OS as split.
TEST(ValidateMCTTest, OSAcrossAdjacentChipsIsSplit) {
  // Takes the second chip as a parameter and keeps the rest equal. The OS from 0x01010000 to
  // 0x01BFFFFF crosses the end of the first chip at 0x017FFFFF. Write protection is turned off
  // because the OS would otherwise run into the protected end of that chip.
  auto twoChips = [](const char* second) {
    return Nor({"MCT_FLASH_CHIP 0 0 0x01000000 0x017FFFFF 0x7E200001", second, "MCT_OS_FIXED 0x01010000 0x01BFFFFF",
                "MCT_FS_FIXED 0x10000 0x01C00000 0x01DFFFFF 0x10000"})
        .Add("HW_WP_DISABLED");
  };
  HWVersioning hwv;
  // 0x01800000 follows 0x017FFFFF directly, so the two parts of the OS join without a gap.
  EXPECT_EQ(0, Load(&hwv, twoChips("MCT_FLASH_CHIP 0 1 0x01800000 0x01FFFFFF 0x7E200001")));
  EXPECT_TRUE(hwv.IsOSSplit());
  HWVersioning gap;
  // With the second chip at 0x01900000, the OS range includes 0x100000 bytes that belong to
  // neither chip, and the file is refused.
  EXPECT_EQ(37, Load(&gap, twoChips("MCT_FLASH_CHIP 0 1 0x01900000 0x01FFFFFF 0x7E200001")));
  EXPECT_FALSE(gap.IsLoaded());
  HWVersioning one;
  EXPECT_EQ(0, Load(&one, HwvText::NorBase()));
  EXPECT_FALSE(one.IsOSSplit());
}

TEST(ValidateMCTTest, WriteProtectKinds) {
  // Kind 3 (0x7E3C0001): the first and last 0x20000 bytes of a chip at 0x04000000.
  HwvText kind3 = Nor({"MCT_FLASH_CHIP 0 0 0x04000000 0x05FFFFFF 0x7E3C0001", "MCT_BRANDING 0x05FF0000 0x05FFFFFF"});
  // The protected end starts at 0x05FE0000, which is 0x05FFFFFF + 1 - 0x20000, so a range from
  // 0x05FF0000 lies inside it.
  EXPECT_EQ(42, Code(kind3));
  // Works on a copy, because Add changes the text it is called on and kind3 should keep its
  // protection.
  EXPECT_EQ(0, Code(HwvText(kind3).Add("HW_WP_DISABLED")));
  // This range stops at 0x05FDFFFF, the last byte before the protected end, and loads.
  EXPECT_EQ(0,
            Code(Nor({"MCT_FLASH_CHIP 0 0 0x04000000 0x05FFFFFF 0x7E3C0001", "MCT_BRANDING 0x05F00000 0x05FDFFFF"})));

  // Kind 2 (0x220B00EC): one block at 0x01000000 inside a chip from 0x00800000.
  const char chip2[] = "MCT_FLASH_CHIP 0 0 0x00800000 0x017FFFFF 0x220B00EC";
  EXPECT_EQ(42, Code(Nor({chip2, "MCT_BRANDING 0x01000000 0x0101FFFF"})));
  // The next sector after the protected one is free, so protection of this kind does not reach to
  // the end of the chip.
  EXPECT_EQ(0, Code(Nor({chip2, "MCT_BRANDING 0x01020000 0x0103FFFF"})));

  // Kind 1 models listed as exempt keep no protected ends.
  HwvText top = HwvText::NorBase().Add("MCT_BRANDING 0x01FFC000 0x01FFDFFF");
  // The id is the hardware id of the NOR base file. The rule list is not part of an HWVersioning
  // object, so it applies to later loads in the whole process.
  SetModelRuleIds(kWriteProtectExemptRule, {0x84000F03});
  // EXPECT and not ASSERT, so that the list is emptied below even if this check fails.
  EXPECT_EQ(0, Code(top));
  // Without this, later tests in the same process would load the base file with its protection
  // off. The check that follows shows the protection is back.
  SetModelRuleIds(kWriteProtectExemptRule, {});
  EXPECT_EQ(42, Code(top));
}

/// Two lines of a file and the code the file loads with.
struct LinePair {
  const char* name;
  // The two lines are added in this order, which counts: exchanging them can turn an accepted
  // layout into a refused one.
  const char* first;
  const char* second;
  int32_t code;
};

// A later range may not start or end inside an earlier one; it may enclose
// it, and files in use have such layouts.
TEST(ValidateMCTTest, OverlapIsALaterRangeStartingOrEndingInside) {
  // The check looks at whether the start or end of the later range lies in the earlier one.
  // 0x01F00000-0x01F7FFFF after 0x01F40000-0x01F4FFFF has both ends outside and loads; in the
  // other order the smaller range starts inside and gives 39. Ends are inclusive, so a range from
  // 0x01F50000 after one ending at 0x01F4FFFF is adjacent and loads.
  const std::vector<LinePair> cases = {
      {"later encloses earlier", "MCT_BRANDING 0x01F40000 0x01F4FFFF", "MCT_INSTALLER 0x01F00000 0x01F7FFFF", 0},
      {"later enclosed by earlier", "MCT_INSTALLER 0x01F00000 0x01F7FFFF", "MCT_BRANDING 0x01F40000 0x01F4FFFF", 39},
      {"same range twice", "MCT_BRANDING 0x01F40000 0x01F4FFFF", "MCT_INSTALLER 0x01F40000 0x01F4FFFF", 39},
      {"later starts inside", "MCT_BRANDING 0x01F30000 0x01F4FFFF", "MCT_INSTALLER 0x01F40000 0x01F5FFFF", 39},
      {"later ends inside", "MCT_BRANDING 0x01F30000 0x01F4FFFF", "MCT_INSTALLER 0x01F20000 0x01F3FFFF", 39},
      {"disjoint", "MCT_BRANDING 0x01F30000 0x01F4FFFF", "MCT_INSTALLER 0x01F60000 0x01F7FFFF", 0},
      {"adjacent after", "MCT_BRANDING 0x01F30000 0x01F4FFFF", "MCT_INSTALLER 0x01F50000 0x01F5FFFF", 0},
      {"adjacent before", "MCT_BRANDING 0x01F30000 0x01F4FFFF", "MCT_INSTALLER 0x01F20000 0x01F2FFFF", 0},
  };
  for (const LinePair& c : cases) {
    // The file system is cut off at 0x01EFFFFF so that the pairs, which start at 0x01F00000 or
    // above, can collide just with each other.
    HwvText t = HwvText::NorBase()
                    .Set("MCT_FS_FIXED", "MCT_FS_FIXED 0x10000 0x01800000 0x01EFFFFF 0x10000")
                    .Add(c.first)
                    .Add(c.second);
    EXPECT_EQ(c.code, Code(t)) << c.name;
  }
  // The same on NAND blocks.
  EXPECT_EQ(0, Code(HwvText::NandBase()
                        .Set("MCT_FS_FIXED_NAND", "MCT_FS_FIXED_NAND 201 1999")
                        .Add("MCT_TEST_NAND 2010 2011")
                        .Add("MCT_MFG_NAND 2000 2047")));
  // The same two ranges as in the accepted NAND case in the reverse order: block 2010 now starts
  // inside the earlier range 2000-2047.
  EXPECT_EQ(39, Code(HwvText::NandBase()
                         .Set("MCT_FS_FIXED_NAND", "MCT_FS_FIXED_NAND 201 1999")
                         .Add("MCT_MFG_NAND 2000 2047")
                         .Add("MCT_TEST_NAND 2010 2011")));
}

// A range may not start or end in write-protected flash; one that encloses
// a protected area passes, as files in use rely on.
TEST(ValidateMCTTest, WriteProtectRefusesAStartOrEndInside) {
  // Kind 3 (0x7E3C0001) at 0x04000000: its last 0x20000 bytes are protected
  // (its first ones hold the bootrom area). Kind 2 (0x220B00EC) from
  // 0x00800000: 0x01000000-0x0100FFFF, inside one 0x20000-byte sector.
  const char kind3[] = "MCT_FLASH_CHIP 0 0 0x04000000 0x05FFFFFF 0x7E3C0001";
  const char kind2[] = "MCT_FLASH_CHIP 0 0 0x00800000 0x017FFFFF 0x220B00EC";
  // Here the first line is the chip and the second the range tested on it. 0x00FE0000-0x0103FFFF
  // passes because neither end lies in 0x01000000-0x0100FFFF, although it covers that area whole.
  // A range ending at 0x05FEFFFF fails, because the protected end starts at 0x05FE0000.
  const std::vector<LinePair> cases = {
      {"encloses the protected block", kind2, "MCT_BRANDING 0x00FE0000 0x0103FFFF", 0},
      {"starts on the protected block", kind2, "MCT_BRANDING 0x01000000 0x0101FFFF", 42},
      {"adjacent before the protected block", kind2, "MCT_BRANDING 0x00FE0000 0x00FFFFFF", 0},
      {"enclosed by the protected end", kind3, "MCT_BRANDING 0x05FF0000 0x05FFFFFF", 42},
      {"ends inside the protected end", kind3, "MCT_BRANDING 0x05FD0000 0x05FEFFFF", 42},
      {"disjoint", kind3, "MCT_BRANDING 0x05F00000 0x05FBFFFF", 0},
      {"adjacent to the protected end", kind3, "MCT_BRANDING 0x05FD0000 0x05FDFFFF", 0},
  };
  for (const LinePair& c : cases) {
    EXPECT_EQ(c.code, Code(Nor({c.first, c.second}))) << c.name;
    // The same layout must load once protection is disabled, which shows that the 42 came from the
    // protection and not from another rule.
    EXPECT_EQ(0, Code(Nor({c.first, c.second}).Add("HW_WP_DISABLED"))) << c.name;
  }
}

// The lines parse without an error here, and the layout check fails afterwards. Values that were
// already read, such as the hardware id, must be dropped just as after a parser error.
TEST(ValidateMCTTest, ValidationFailureLeavesTheFileUnloaded) {
  HWVersioning hwv;
  EXPECT_EQ(38, Load(&hwv, HwvText::NorBase().Add("MCT_BRANDING 0x02000000 0x0200FFFF")));
  EXPECT_FALSE(hwv.IsLoaded());
  EXPECT_EQ(0xFFFFFFFFu, hwv.GetHardwareID());
}

// ---------------------------------------------------------------- eMMC boot partitions

/// An eMMC file with these boot-partition lines.
HwvText Emmc(const std::vector<std::string>& bootLines) {
  HwvText t = HwvText::NandBase();
  // Flash id 0 makes the slot eMMC, with 0x3FFFFF as the last block.
  t.Set("MCT_FLASH_CHIP_NAND", "MCT_FLASH_CHIP_NAND 0 0 0 0x3FFFFF 0");
  // Must follow the chip line, whose slot it completes with a page and block size of 0x200. This
  // is the file's own block size; the device record brings another.
  t.Add("MCT_NAND_CFG 0 0x200 0x200");
  for (const std::string& l : bootLines) t.Add(l);
  return t;
}

/// The device's flash configuration record: an eMMC slot with this block
/// size and these partition records.
std::vector<uint8_t> EmmcDevice(uint32_t blockSize, const std::vector<fixtures::EmmcPartition>& partitions) {
  // Sets just the block size and the partitions; the other fields of the slot keep their defaults
  // from the fixture.
  fixtures::EmmcSlot slot;
  slot.blockSize = blockSize;
  slot.partitions = partitions;
  return fixtures::EmmcFlashConfig(slot);
}

// An entry may be as long as its partition, so its length counts and not its position: 8192 to
// 16383 is 16383 - 8192 + 1 = 8192 blocks and fills a 4096 KB partition.
TEST(CheckMMCBootPartitionsTest, BootEntriesAgainstTheDevicePartitions) {
  // 4096 KB boot partitions of 512-byte blocks hold 8192 blocks each.
  const std::vector<fixtures::EmmcPartition> fourMB = {{0, 4096}, {1, 4096}, {6, 0x400000}};
  // Each record is a partition index and a size in KB. The order is reversed and boot 1 is
  // smaller, so code that took records by position would read the wrong size.
  const std::vector<fixtures::EmmcPartition> reordered = {{6, 0x400000}, {1, 2048}, {0, 4096}};
  struct Case {
    const char* name;
    std::vector<std::string> boot;
    // The raw record, where an empty vector stands for a device without one.
    std::vector<uint8_t> device;
    int32_t code;
  };
  // The block size comes from the device record, not from the file: with 0x1000-byte blocks 4096
  // KB hold 1024 blocks, so 0 to 1023 loads and 0 to 1024 gives 37. A size of 0xFFFFFFFF marks a
  // partition that could not be read and must not pass as a very large one. Without boot entries
  // in the file there is nothing to compare, and even an absent record gives 0.
  const std::vector<Case> cases = {
      {"both fill their partitions",
       {"MCT_BOOT0_MMC 0 0 8191", "MCT_BOOT1_MMC 0 8192 16383"},
       EmmcDevice(0x200, fourMB),
       0},
      {"boot0 one block over", {"MCT_BOOT0_MMC 0 0 8192"}, EmmcDevice(0x200, fourMB), 37},
      {"boot1 one block over", {"MCT_BOOT0_MMC 0 0 8191", "MCT_BOOT1_MMC 0 8192 16384"}, EmmcDevice(0x200, fourMB), 37},
      {"a second boot0 entry over", {"MCT_BOOT0_MMC 0 0 100", "MCT_BOOT0_MMC 0 0 8192"}, EmmcDevice(0x200, fourMB), 37},
      {"records found by their index",
       {"MCT_BOOT0_MMC 0 0 8191", "MCT_BOOT1_MMC 0 8192 12287"},
       EmmcDevice(0x200, reordered),
       0},
      {"boot1 over its smaller record", {"MCT_BOOT1_MMC 0 8192 12288"}, EmmcDevice(0x200, reordered), 37},
      {"block size from the record", {"MCT_BOOT0_MMC 0 0 1023"}, EmmcDevice(0x1000, fourMB), 0},
      {"over at the larger block size", {"MCT_BOOT0_MMC 0 0 1024"}, EmmcDevice(0x1000, fourMB), 37},
      {"no boot entries", {}, EmmcDevice(0x200, {}), 0},
      {"no boot entries, no record", {}, {}, 0},
      {"device without boot0", {"MCT_BOOT0_MMC 0 0 0"}, EmmcDevice(0x200, {{1, 4096}, {6, 0x400000}}), 37},
      {"boot0 absent on the device", {"MCT_BOOT0_MMC 0 0 0"}, EmmcDevice(0x200, {{0, 0}, {1, 4096}}), 37},
      {"boot0 not readable", {"MCT_BOOT0_MMC 0 0 0"}, EmmcDevice(0x200, {{0, 0xFFFFFFFF}, {1, 4096}}), 37},
      {"device block size 0", {"MCT_BOOT0_MMC 0 0 0"}, EmmcDevice(0, fourMB), 37},
      {"entry ending before its start", {"MCT_BOOT0_MMC 0 10 9"}, EmmcDevice(0x200, fourMB), 37},
      {"not an eMMC device", {"MCT_BOOT0_MMC 0 0 0"}, fixtures::NandFlashConfig(0x40EC, 0x20000, 2047, 0), 37},
      {"no record", {"MCT_BOOT1_MMC 0 0 0"}, {}, 37},
  };
  for (const Case& c : cases) {
    HWVersioning hwv;
    // The file itself must load, so that a 37 can come just from the comparison with the device.
    ASSERT_EQ(0, Load(&hwv, Emmc(c.boot))) << c.name;
    // An empty vector is passed as null explicitly, since its data() need not be null.
    const uint8_t* record = c.device.empty() ? nullptr : c.device.data();
    EXPECT_EQ(c.code, hwv.CheckMMCBootPartitions(record, static_cast<uint32_t>(c.device.size()))) << c.name;
  }
}

// The device record is valid here, so the 37 comes from the object that has no table to compare.
TEST(CheckMMCBootPartitionsTest, AFileThatIsNotLoadedHasNoTable) {
  const std::vector<uint8_t> device = EmmcDevice(0x200, {{0, 4096}, {1, 4096}});
  HWVersioning never;
  EXPECT_EQ(37, never.CheckMMCBootPartitions(device.data()));
  HWVersioning failed;
  // Block 0x400000 is one past the last block 0x3FFFFF, which gives 38. The boot entry in the same
  // text was fine, but it is dropped with the rest.
  ASSERT_EQ(38, Load(&failed, Emmc({"MCT_BOOT0_MMC 0 0 1"}).Add("MCT_TEST_NAND 0x400000 0x400001")));
  EXPECT_EQ(37, failed.CheckMMCBootPartitions(device.data()));
}

// ---------------------------------------------------------------- default OS extension

const char kExtendedLine[] = "MCT_OS_EXTENDED 0x04020000 0x041FFFFF";

/// Two 32 MiB chips of 0x20000-byte sectors (the first 0x20000 bytes of
/// each in 0x8000-byte ones): the OS on the first, the NV, the password and
/// these file-system lines on the second.
HwvText ExtensionFile(const std::vector<std::string>& fs, const char* os = "MCT_OS_FIXED 0x02020000 0x03FFFFFF") {
  // NV and password take up the small sectors at the start of the second chip. The default
  // extension begins right after them at 0x04020000, where the large sectors start.
  std::vector<std::string> mct = {"MCT_FLASH_CHIP 0 0 0x02000000 0x03FFFFFF 0x88100089",
                                  "MCT_FLASH_CHIP 0 1 0x04000000 0x05FFFFFF 0x88100089", os,
                                  "MCT_OS_NV 0x8000 0x04000000 0x0400FFFF 0x8000", "MCT_PASSWORD 0x04010000"};
  // The file-system lines go between the password and the last entry, so an insertion happens in
  // the middle of the table and has to move the entry behind it.
  mct.insert(mct.end(), fs.begin(), fs.end());
  mct.push_back("MCT_HWV_ENTRY 0x0111");
  return Nor(mct);
}

std::vector<uint8_t> Entries(const HWVersioning& hwv) {
  // Null when nothing is loaded, and the result is then an empty vector. The copy also allows a
  // comparison with the state before a change.
  const uint8_t* e = hwv.GetMCTEntries();
  return e ? std::vector<uint8_t>(e, e + hwv.GetMCTEntriesLength()) : std::vector<uint8_t>();
}

std::vector<uint8_t> Blob(const HWVersioning& hwv) {
  uint32_t words = 0;
  return hwv.BuildMCTBlob(&words);
}

// The expected table is not written out as bytes. It comes from loading a second file that already
// has the two resulting entries, so the insertion must give the same table as the parser.
TEST(InsertDefaultMCTEntryTest, EachKnownLayoutGetsTheOSExtension) {
  struct Layout {
    const char* fs;
    const char* split;  // the file system after the insertion
  };
  // The first two file systems start at 0x04020000 and give up their first 0x1E0000 bytes (15
  // sectors) to the extension, so they start at 0x04200000 afterwards. The third already starts
  // there and stays as it is, with the extension put in front of it.
  const std::vector<Layout> layouts = {
      {"MCT_FS_FIXED 0x20000 0x04020000 0x05FFFFFF 0x20000", "MCT_FS_FIXED 0x20000 0x04200000 0x05FFFFFF 0x20000"},
      {"MCT_FS_FIXED 0x20000 0x04020000 0x05FDFFFF 0x20000", "MCT_FS_FIXED 0x20000 0x04200000 0x05FDFFFF 0x20000"},
      {"MCT_FS_FIXED 0x20000 0x04200000 0x05FDFFFF 0x20000", "MCT_FS_FIXED 0x20000 0x04200000 0x05FDFFFF 0x20000"},
  };
  for (const Layout& l : layouts) {
    HWVersioning hwv;
    ASSERT_EQ(0, Load(&hwv, ExtensionFile({l.fs}))) << l.fs;
    EXPECT_FALSE(hwv.IsOSExtended());
    // The result is the table of a file that has the two entries in its place.
    HWVersioning expected;
    // The extension stands before the file system in this file, so the comparison also checks the
    // place of the new entry.
    ASSERT_EQ(0, Load(&expected, ExtensionFile({kExtendedLine, l.split}))) << l.fs;

    EXPECT_EQ(0, hwv.InsertDefaultMCTEntry()) << l.fs;
    EXPECT_TRUE(hwv.IsLoaded());
    EXPECT_TRUE(hwv.IsOSExtended());
    EXPECT_EQ(Entries(expected), Entries(hwv)) << l.fs;
    // The blob contains the checksum, so it shows that BuildMCTBlob works from the changed table.
    EXPECT_EQ(Blob(expected), Blob(hwv)) << l.fs;
    MemoryConfigTable table;
    const std::vector<uint8_t> blob = Blob(hwv);
    ASSERT_EQ(0, table.Load(blob.data(), static_cast<uint32_t>(blob.size()), hwv.GetHardwareID()));
    EXPECT_EQ(1u, table.CountEntries(MCT_OS_EXTENDED));
    // A count of one shows that the old file-system entry was replaced by its shorter form and not
    // kept beside it.
    EXPECT_EQ(1u, table.CountEntries(MCT_FS_FIXED));
    // One entry more, and the table still validates.
    EXPECT_EQ(0, hwv.ValidateMCT());
  }
}

// The search for a known layout must pass over a file system that does not match, and not give up
// at the first one it meets.
TEST(InsertDefaultMCTEntryTest, TheFirstKnownLayoutIsSplit) {
  // A fixed file system of another layout comes first and stays.
  const char other[] = "MCT_FS_FIXED 0x20000 0x03E00000 0x03FFFFFF 0x20000";
  // The OS ends earlier than usual to make room for the extra file system at the end of the first
  // chip.
  const char os[] = "MCT_OS_FIXED 0x02020000 0x03DFFFFF";
  HWVersioning hwv;
  // The expected file has the extension after the other file system and before the known one, so
  // an insertion at the first file-system entry would fail the comparison.
  ASSERT_EQ(0, Load(&hwv, ExtensionFile({other, "MCT_FS_FIXED 0x20000 0x04020000 0x05FDFFFF 0x20000"}, os)));
  HWVersioning expected;
  ASSERT_EQ(0, Load(&expected,
                    ExtensionFile({other, kExtendedLine, "MCT_FS_FIXED 0x20000 0x04200000 0x05FDFFFF 0x20000"}, os)));
  EXPECT_EQ(0, hwv.InsertDefaultMCTEntry());
  EXPECT_EQ(Entries(expected), Entries(hwv));
}

// Each text loads and validates, and the insertion then fails for one reason. Entries, flags and
// the layout check must be as before, so a caller can go on using the file after a refusal.
TEST(InsertDefaultMCTEntryTest, RefusalsLeaveTheFileAsItWas) {
  struct Case {
    const char* name;
    HwvText text;
    int32_t code;
  };
  std::vector<std::string> fullList = {"MCT_FS_FIXED 0x20000 0x04020000 0x05FDFFFF 0x20000"};
  // 44 one-sector regions bring the ranges to 50, the most a table may have.
  for (uint32_t k = 0; k < 44; ++k) {
    char line[64];
    // The regions are 0x20000 bytes each and follow one another from 0x03000000; the last one, k =
    // 43, starts at 0x03560000, still on the first chip. The OS is cut off at 0x02FFFFFF in that
    // case to leave them room.
    std::snprintf(line, sizeof(line), "MCT_BSN_REGION 0x%08X 0x%08X", 0x03000000 + k * 0x20000,
                  0x03000000 + k * 0x20000 + 0x1FFFF);
    fullList.push_back(line);
  }
  // The file system has to match a known layout in its range and both sizes, and have no minimum
  // start; otherwise the code is 37. In the overlap case MCT_BRANDING stands after the file system
  // and so after the inserted extension, which makes it the later range, starting inside an
  // earlier one (39). The full list has no room for one range more and gives 40.
  const std::vector<Case> cases = {
      {"no fixed file system", ExtensionFile({}), 37},
      {"another range", ExtensionFile({"MCT_FS_FIXED 0x20000 0x04020000 0x05FBFFFF 0x20000"}), 37},
      {"another virtual size", ExtensionFile({"MCT_FS_FIXED 0x20000 0x04020000 0x05FDFFFF 0x10000"}), 37},
      {"with a minimum start",
       ExtensionFile({"MCT_FS_FIXED_MINSTART 0x20000 0x04020000 0x05FDFFFF 0x20000 0x04020000"}), 37},
      {"an entry starting inside the extension",
       ExtensionFile({"MCT_FS_FIXED 0x20000 0x04200000 0x05FDFFFF 0x20000", "MCT_BRANDING 0x04100000 0x0411FFFF"}), 39},
      {"the range list full", ExtensionFile(fullList, "MCT_OS_FIXED 0x02020000 0x02FFFFFF"), 40},
  };
  for (const Case& c : cases) {
    HWVersioning hwv;
    ASSERT_EQ(0, Load(&hwv, c.text)) << c.name;
    // A copy taken before the call, since a pointer into the object would see the change it is
    // meant to detect.
    const std::vector<uint8_t> before = Entries(hwv);
    EXPECT_EQ(c.code, hwv.InsertDefaultMCTEntry()) << c.name;
    EXPECT_TRUE(hwv.IsLoaded()) << c.name;
    EXPECT_FALSE(hwv.IsOSExtended()) << c.name;
    EXPECT_EQ(before, Entries(hwv)) << c.name;
    // Validating again shows that the object still accepts its own table after the refused
    // insertion.
    EXPECT_EQ(0, hwv.ValidateMCT()) << c.name;
  }
  // An earlier entry that the extension encloses is no overlap.
  HWVersioning enclosed;
  // The same branding range as in the refused case, but placed before the file system. The
  // extension is now the later range and encloses it, which the overlap rule allows.
  ASSERT_EQ(0, Load(&enclosed, ExtensionFile({"MCT_BRANDING 0x04100000 0x0411FFFF",
                                              "MCT_FS_FIXED 0x20000 0x04200000 0x05FDFFFF 0x20000"})));
  EXPECT_EQ(0, enclosed.InsertDefaultMCTEntry());
  EXPECT_TRUE(enclosed.IsOSExtended());

  HWVersioning never;
  // Without a loaded file there is no table to extend, and the call does not create one.
  EXPECT_EQ(37, never.InsertDefaultMCTEntry());
  EXPECT_EQ(nullptr, never.GetMCTEntries());
}

}  // namespace
}  // namespace VTX_PXK
