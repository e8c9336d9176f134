#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "data/model_rules.h"
#include "hardware/hw_versioning.h"
#include "hwv_fixtures.h"
#include "temp_dir.h"

namespace VTX_PXK {
namespace {

using fixtures::HwvText;

int32_t Load(HWVersioning* hwv, const HwvText& t) {
  test_support::TempDir dir;
  std::string path = dir.File("v.hwv");
  std::string text = t.Text();
  test_support::WriteFileBytes(path, std::vector<uint8_t>(text.begin(), text.end()));
  return hwv->LoadFile(path.c_str());
}

int32_t Code(const HwvText& t) {
  HWVersioning hwv;
  return Load(&hwv, t);
}

/// The NOR base file with its MCT lines replaced.
HwvText Nor(const std::vector<std::string>& mct) {
  HwvText t = HwvText::NorBase();
  std::vector<std::string> kept;
  for (const std::string& l : t.lines) {
    if (l.compare(0, 4, "MCT_") != 0) kept.push_back(l);
  }
  t.lines = kept;
  for (const std::string& l : mct) t.Add(l);
  return t.FixMctCount();
}

/// A 0.3 file: no flash slots, the chip and these entries.
HwvText NoSlots(const std::vector<std::string>& mct) {
  HwvText t;
  t.lines = {"FILE_VERSION 1.0.0.0", "FORMAT_VERSION 0.3.0.0", "HARDWAREID 0x1234", "POP_NUMBER POP-12345-001-1",
             "NUM_ENTRIES 1", "ENTRY 1 1", "NUM_MCT_ENTRIES 0", "MCT_FLASH_CHIP 0 0 0x01000000 0x01FFFFFF"};
  for (const std::string& l : mct) t.Add(l);
  return t.FixMctCount();
}

const char kChip[] = "MCT_FLASH_CHIP 0 0 0x01000000 0x01FFFFFF 0x7E200001";

struct Case {
  const char* name;
  HwvText text;
  int32_t code;
};

TEST(ValidateMCTTest, AcceptAndRefuse) {
  const std::vector<Case> cases = {
      {"nor base", HwvText::NorBase(), 0},
      {"nand base", HwvText::NandBase(), 0},
      {"fs ending mid-sector widens into the next entry",
       HwvText::NorBase()
           .Set("MCT_FS_FIXED", "MCT_FS_FIXED 0x10000 0x01800000 0x01FE7FFF 0x10000")
           .Add("MCT_BRANDING 0x01FE8000 0x01FEFFFF"),
       39},
      {"fs ending mid-sector alone", HwvText::NorBase().Set("MCT_FS_FIXED",
                                                            "MCT_FS_FIXED 0x10000 0x01800000 0x01FE7FFF 0x10000"),
       0},
      {"two entries in one sector",
       HwvText::NorBase().Add("MCT_BRANDING 0x01FF6000 0x01FF6FFF").Add("MCT_BSN_REGION 0x01FF7000 0x01FF7FFF"),
       39},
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
      {"write protection disabled",
       HwvText::NorBase().Add("MCT_BRANDING 0x01FFC000 0x01FFDFFF").Add("HW_WP_DISABLED"), 0},
      {"fs physical size below the sectors",
       HwvText::NorBase().Set("MCT_FS_FIXED", "MCT_FS_FIXED 0x8000 0x01800000 0x01FDFFFF 0x8000"), 54},
      {"fs over small sectors",
       HwvText::NorBase().Set("MCT_FS_FIXED", "MCT_FS_FIXED 0x10000 0x01800000 0x01FF3FFF 0x10000").Drop(
           "MCT_OS_NV"),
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
       Nor({kChip, "MCT_OS_DYNAMIC 0x01010000", "MCT_FS_DYNAMIC_MINSTART 0x20000 0x01FDFFFF 0x20000 0x01900000"}),
       54},
      {"flash regions fewer than the slots",
       Nor({kChip, "MCT_MAPPING 0x01000000 0x01FFFFFF 0x10000000 0x7E200001"}), 41},
      {"unknown nor flash id", HwvText::NorBase().Set("MCT_FLASH_CHIP",
                                                      "MCT_FLASH_CHIP 0 0 0x01000000 0x01FFFFFF 0x12345678"),
       37},
      {"nand entry past the last block", HwvText::NandBase().Add("MCT_TEST_NAND 2048 2050"), 38},
      {"nand overlap", HwvText::NandBase().Add("MCT_TEST_NAND 100 101"), 39},
      {"nand hwv block inside the os", HwvText::NandBase().Set("MCT_HWV_NAND", "MCT_HWV_NAND 0 5"), 39},
      {"nand reserved block ends the hwv area",
       HwvText::NandBase().Set("MCT_HWV_NAND", "MCT_HWV_NAND 0 3").Add("MCT_BOOTROM_RESERVED 4 4"), 39},
      {"nand os dynamic without fs", HwvText::NandBase().Add("MCT_OS_DYNAMIC_NAND 5"), 37},
  };
  for (const Case& c : cases) EXPECT_EQ(c.code, Code(c.text)) << c.name;
}

TEST(ValidateMCTTest, OSAcrossAdjacentChipsIsSplit) {
  auto twoChips = [](const char* second) {
    return Nor({"MCT_FLASH_CHIP 0 0 0x01000000 0x017FFFFF 0x7E200001", second,
                "MCT_OS_FIXED 0x01010000 0x01BFFFFF", "MCT_FS_FIXED 0x10000 0x01C00000 0x01DFFFFF 0x10000"})
        .Add("HW_WP_DISABLED");
  };
  HWVersioning hwv;
  EXPECT_EQ(0, Load(&hwv, twoChips("MCT_FLASH_CHIP 0 1 0x01800000 0x01FFFFFF 0x7E200001")));
  EXPECT_TRUE(hwv.IsOSSplit());
  HWVersioning gap;
  EXPECT_EQ(37, Load(&gap, twoChips("MCT_FLASH_CHIP 0 1 0x01900000 0x01FFFFFF 0x7E200001")));
  EXPECT_FALSE(gap.IsLoaded());
  HWVersioning one;
  EXPECT_EQ(0, Load(&one, HwvText::NorBase()));
  EXPECT_FALSE(one.IsOSSplit());
}

TEST(ValidateMCTTest, WriteProtectKinds) {
  // Kind 3 (0x7E3C0001): the first and last 0x20000 bytes of a chip at 0x04000000.
  HwvText kind3 = Nor({"MCT_FLASH_CHIP 0 0 0x04000000 0x05FFFFFF 0x7E3C0001",
                       "MCT_BRANDING 0x05FF0000 0x05FFFFFF"});
  EXPECT_EQ(42, Code(kind3));
  EXPECT_EQ(0, Code(HwvText(kind3).Add("HW_WP_DISABLED")));
  EXPECT_EQ(0, Code(Nor({"MCT_FLASH_CHIP 0 0 0x04000000 0x05FFFFFF 0x7E3C0001",
                         "MCT_BRANDING 0x05F00000 0x05FDFFFF"})));

  // Kind 2 (0x220B00EC): one block at 0x01000000 inside a chip from 0x00800000.
  const char chip2[] = "MCT_FLASH_CHIP 0 0 0x00800000 0x017FFFFF 0x220B00EC";
  EXPECT_EQ(42, Code(Nor({chip2, "MCT_BRANDING 0x01000000 0x0101FFFF"})));
  EXPECT_EQ(0, Code(Nor({chip2, "MCT_BRANDING 0x01020000 0x0103FFFF"})));

  // Kind 1 models listed as exempt keep no protected ends.
  HwvText top = HwvText::NorBase().Add("MCT_BRANDING 0x01FFC000 0x01FFDFFF");
  SetModelRuleIds(kWriteProtectExemptRule, {0x84000F03});
  EXPECT_EQ(0, Code(top));
  SetModelRuleIds(kWriteProtectExemptRule, {});
  EXPECT_EQ(42, Code(top));
}

/// Two lines of a file and the code the file loads with.
struct LinePair {
  const char* name;
  const char* first;
  const char* second;
  int32_t code;
};

// A later range may not start or end inside an earlier one; it may enclose
// it, and files in use have such layouts.
TEST(ValidateMCTTest, OverlapIsALaterRangeStartingOrEndingInside) {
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
    EXPECT_EQ(0, Code(Nor({c.first, c.second}).Add("HW_WP_DISABLED"))) << c.name;
  }
}

TEST(ValidateMCTTest, ValidationFailureLeavesTheFileUnloaded) {
  HWVersioning hwv;
  EXPECT_EQ(38, Load(&hwv, HwvText::NorBase().Add("MCT_BRANDING 0x02000000 0x0200FFFF")));
  EXPECT_FALSE(hwv.IsLoaded());
  EXPECT_EQ(0xFFFFFFFFu, hwv.GetHardwareID());
}

}  // namespace
}  // namespace VTX_PXK
