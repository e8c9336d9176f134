/*
 * Checks how a memory map combines a config table, a flash configuration, bootrom data and OS
 * metrics into regions, sector sizes, command checks and a printed report. LoadMCT or
 * InitFromBootrom comes first, then a flash configuration if it was not passed along, then
 * SetOSMetrics, which regions that depend on the OS end wait for. NOR maps work in byte addresses
 * and NAND and eMMC maps in blocks, and calls that do not fit the kind of flash answer 2. Range
 * ends are inclusive. A map can use a HardwareSpecifics object for the selected loader, and some
 * tests change shared rule ids and must reset them.
 */
#include "hardware/memory_map.h"

#include <gtest/gtest.h>

#include <string>

#include "core/file_image.h"
#include "data/model_rules.h"
#include "fixtures/bootrom_fixtures.h"
#include "fixtures/flash_config_fixtures.h"
#include "fixtures/metrics_fixtures.h"
#include "fixtures/ram_image_fixtures.h"
#include "hardware/bootrom.h"
#include "hardware/hardware_details.h"
#include "hardware/os_metrics.h"
#include "support/recording_notifier.h"

namespace VTX_PXK {
namespace {

using fixtures::BuildMct;
using fixtures::MctWords;

constexpr uint32_t kSimNor = 0x7E000200;  // the simulated nor-secure model

// A map over built-in table A without a flash configuration: LoadMCT picks
// the default chip by the total flash size.
MemoryMap TableAMap(HardwareSpecifics* hs = nullptr) {
  // A test that passes a HardwareSpecifics object keeps it alive as long as the returned map,
  // which goes on using it for loader data.
  MemoryMap map(hs);
  EXPECT_EQ(0, map.LoadMCT(MemoryConfigTable::kBuiltinTableA, kMctBuiltinSize, 0, nullptr));
  return map;
}

// Builds OS metrics where end is the first address after the OS. The checks are EXPECT rather than
// ASSERT because a fatal gtest assertion can only be used in a function returning void.
OS OsFrom(uint32_t start, uint32_t end) {
  fixtures::OsMetricsFields f;
  f.start = start;
  f.end = end;
  const std::vector<uint8_t> block = fixtures::BuildOsMetrics(f);
  OS os;
  EXPECT_EQ(0, os.SetMetrics(ByteView(block.data(), block.size()), -1));
  return os;
}

// Table A has one chip at 0x01000000-0x017FFFFF, which is 0x800000 bytes or 8 MB, and that selects
// id 0x7E020101. The default chip is entered for the full 32-bit range, so address 0 is found
// although the table's chip starts higher, and only an address above 32 bits fails.
TEST(MemoryMapTableA, DefaultChipCoversEveryAddress) {
  MemoryMap map = TableAMap();
  EXPECT_EQ(8u * 1024 * 1024, map.GetTotalFlashSize());
  EXPECT_EQ(1u, map.GetFlashChipSlotCount());
  uint32_t id = 0;
  EXPECT_EQ(0, map.FindFlashChipByAddress(0, &id));
  EXPECT_EQ(0x7E020101u, id);
  EXPECT_EQ(0, map.FindFlashChipByAddress(0xFFFFFFFFu, &id));
  EXPECT_EQ(2, map.FindFlashChipByAddress(0x100000000ull, &id));
  EXPECT_FALSE(map.IsNAND());
  // Starts at a value other than the expected one, so that the 0 must have been written by the
  // call.
  uint32_t attribute = 7;
  EXPECT_EQ(0, map.GetFlashChipAttribute(0, ~0ull, &attribute));
  EXPECT_EQ(0u, attribute);
}

// The sector size depends on the offset within the chip, that is the address minus 0x01000000.
// 0x0100FFFF gives 0xFFFF, just below the window of large sectors, and 0x01010000 gives 0x10000,
// its first byte. At the upper end 0x017EFFFF is the last large one. Addresses outside the table's
// chip have no offset and get size 0.
TEST(MemoryMapTableA, SectorSizes) {
  MemoryMap map = TableAMap();
  struct Case {
    uint32_t address, size;
  } cases[] = {
      {0x01000000, 0x2000},                                                // parameter sectors below the window
      {0x0100E000, 0x2000},  {0x0100FFFF, 0x2000}, {0x01010000, 0x10000},  // window [0x10000, 0x7F0000) of chip offsets
      {0x017EFFFF, 0x10000}, {0x017F0000, 0x2000},                   // parameter sectors above it (OS NV, password)
      {0x017F4000, 0x2000},  {0x017FFFFF, 0x2000}, {0x00FFFFFF, 0},  // below the MCT chip: no chip offset
      {0x01800000, 0},
  };
  for (const Case& c : cases) EXPECT_EQ(c.size, map.GetSectorSize(c.address)) << std::hex << c.address;
  // Rounds down by the size of the sector that holds the address: 0x10000 here, but 0x2000 in the
  // next line, where 0x017F3FFE drops to 0x017F2000.
  EXPECT_EQ(0x01010000u, map.AlignToSector(0x0101FFFE));
  EXPECT_EQ(0x017F2000u, map.AlignToSector(0x017F3FFE));
}

// The refusals differ in meaning: 4 for an index beyond the entries present, 43 for a region this
// table has no entry for, and 2 for a region that a NOR map cannot have.
TEST(MemoryMapTableA, OSAndPasswordRegions) {
  MemoryMap map = TableAMap();
  MemoryRegion r;
  ASSERT_EQ(0, map.GetOSRegion(&r));
  EXPECT_EQ(0x01010000u, r.GetStart());
  EXPECT_EQ(0x017EFFFFu, r.GetEnd());  // no OS range yet: up to the dynamic FS entry's end
  ASSERT_EQ(0, map.GetPasswordRegion(&r));
  EXPECT_EQ(0x017F4000u, r.GetStart());
  // The password entry gives only a start address, so the length comes from the sector there:
  // 0x017F4000 + 0x2000 - 1.
  EXPECT_EQ(0x017F5FFFu, r.GetEnd());  // one sector
  ASSERT_EQ(0, map.GetOSNVRegion(0, &r));
  EXPECT_EQ(0x017F0000u, r.GetStart());
  EXPECT_EQ(0x017F3FFFu, r.GetEnd());
  EXPECT_EQ(4, map.GetOSNVRegion(1, &r));
  EXPECT_EQ(43, map.GetDSPOSRegion(&r));
  EXPECT_EQ(2, map.GetUMPRegion(&r));
  EXPECT_EQ(2, map.GetOSExtendedNANDRegion(&r));
  bool dynamic = false;
  EXPECT_EQ(0, map.IsOSDynamic(&dynamic));
  EXPECT_TRUE(dynamic);
}

TEST(MemoryMapTableA, FileSystemPartitionFollowsTheOS) {
  MemoryMap map = TableAMap();
  MemoryRegion r;
  EXPECT_EQ(1u, map.GetFSPartitionCount());
  // The table fixes only the end of this partition. Its start depends on where the OS ends, so the
  // region answers 22 until OS metrics are set.
  EXPECT_EQ(22, map.GetFSPartitionRegion(0, &r));
  EXPECT_EQ(4, map.GetFSPartitionRegion(1, &r));
  EXPECT_FALSE(map.HasOnlyFixedFS());
  EXPECT_EQ(0x10000u, map.GetFSAlignment());

  // The OS ends before 0x01234567. The next multiple of the virtual size 0x10000 is 0x01240000,
  // where the file system starts; from there to 0x017EFFFF are 0x5B0000 bytes, which makes 0x5B
  // sectors.
  ASSERT_EQ(0, map.SetOSMetrics(OsFrom(0x01010000, 0x01234567)));
  ASSERT_EQ(0, map.GetOSRegion(&r));
  EXPECT_EQ(0x01010000u, r.GetStart());
  EXPECT_EQ(0x01234566u, r.GetEnd());  // one byte below the OS end
  ASSERT_EQ(0, map.GetFSPartitionRegion(0, &r));
  EXPECT_EQ(0x01240000u, r.GetStart());  // the OS end rounded up to the virtual size
  EXPECT_EQ(0x017EFFFFu, r.GetEnd());
  // The answer turns from false to true because the start of the partition is now known, although
  // the table entry is still a dynamic one.
  EXPECT_TRUE(map.HasOnlyFixedFS());
  EXPECT_EQ(0x5Bu, map.GetTotalFSSize());

  OS notValid;
  EXPECT_EQ(4, map.SetOSMetrics(notValid));
}

// A range must lie within the flash and cover whole 16-bit words. As the end is inclusive, the
// start has to be even and the end odd: 0x01000002-0x01000FFF passes, while an odd start or an
// even end is refused. The cases outside the flash are word aligned, so only the range check can
// refuse them.
TEST(MemoryMapTableA, RefusedCommandRanges) {
  MemoryMap map = TableAMap();
  char text[256];
  struct Case {
    uint32_t start, end;
    ResultCode rc;
    const char* text;
  } cases[] = {
      {0x01010000, 0x0101FFFF, 0, ""},
      {0x00000000, 0x000FFFFF, 4, "Command Range: 0x00000000-0x000FFFFF, Allowed Range:  0x01000000-0x017FFFFF"},
      {0x017F0000, 0x01800001, 4, "Command Range: 0x017F0000-0x01800001, Allowed Range:  0x01000000-0x017FFFFF"},
      {0x01000002, 0x01000FFF, 0, ""},  // 16-bit words
      {0x01000001, 0x01000FFF, 4, "Command Range: 0x01000001-0x01000FFF is not WORD aligned"},
      {0x01000000, 0x01000FFE, 4, "Command Range: 0x01000000-0x01000FFE is not WORD aligned"},
  };
  for (const Case& c : cases) {
    // Emptied before each call, so that an accepted range can be checked for leaving no text and
    // the message of the previous case is not seen again.
    text[0] = '\0';
    EXPECT_EQ(c.rc,
              map.CheckCommandRange(MemoryRegion::FromStartEnd(c.start, c.end, false), text, sizeof(text), false));
    EXPECT_STREQ(c.text, text);
  }
  // The text is cut to the caller's buffer.
  char small[16];
  // A 16-byte buffer keeps 15 characters and the terminator. A null buffer of size 0 must be
  // accepted as well, with the same result and no text written.
  EXPECT_EQ(4, map.CheckCommandRange(MemoryRegion::FromStartEnd(0, 0xFF, false), small, sizeof(small), false));
  EXPECT_STREQ("Command Range: ", small);
  EXPECT_EQ(4, map.CheckCommandRange(MemoryRegion::FromStartEnd(0, 0xFF, false), nullptr, 0, false));
}

TEST(MemoryMapTableA, SecureCommandWindowsFromFlashRegions) {
  // Both ranges start at 0x01800000, one byte after the end of the flash. That the first is
  // accepted shows that the check uses the window widened to the next power of two and not the
  // flash region itself; the second ends two bytes beyond that window.
  MemoryMap map = TableAMap();
  char text[256];
  // Region 0x01000000-0x017FFFFF: end has 25 significant bits, window up to 0x01FFFFFF.
  EXPECT_EQ(0,
            map.CheckSecureCommandRange(MemoryRegion::FromStartEnd(0x01800000, 0x01FFFFFF, false), text, sizeof(text)));
  EXPECT_EQ(4,
            map.CheckSecureCommandRange(MemoryRegion::FromStartEnd(0x01800000, 0x02000001, false), text, sizeof(text)));
  EXPECT_STREQ("Command Range: 0x01800000-0x02000001, Allowed Secure Range:  0x01000000-0x01FFFFFF", text);
}

// At level 1 only the chip count and the total size are printed. 0x01000000-0x01C7FFFF is 0xC80000
// bytes, which is 12.5 MB; a whole number is printed without a fraction.
TEST(MemoryMapPrint, TotalSizeWholeAndFractional) {
  struct Case {
    uint32_t chipEnd;
    const char* line;
  } cases[] = {
      {0x017FFFFF, "    Total Size:            8 MB\n"},
      {0x01C7FFFF, "    Total Size:            12.5 MB\n"},
  };
  for (const Case& c : cases) {
    const std::vector<uint8_t> mct = BuildMct({MctWords(MCT_FLASH_CHIP, {0x01000000, c.chipEnd})});
    const std::vector<uint8_t> cfg = fixtures::NorFlashConfig({{0x88550089, 0x01000000, c.chipEnd}});
    MemoryMap map(nullptr);
    ASSERT_EQ(0, map.LoadMCT(mct.data(), static_cast<uint32_t>(mct.size()), 0, cfg.data()));
    RecordingNotifier out;
    map.Print(&out, 1, nullptr);
    EXPECT_EQ(std::string("Flash:\n    Number of chips:       1\n") + c.line + "\n", out.printed);
  }
}

TEST(MemoryMapPrint, LevelTwoReportOfTableA) {
  fixtures::LibraryTable t;
  t.Add(kSimNor, kAnyBootrom, 2, 2, fixtures::Gzip(fixtures::BuildRamImage({})), 0x80000000, 0x800FFFFF, 0x40300000,
        0x4030FFFF);
  // The loader row supplies the RAM and IRAM bases in the report. It has to be selected before
  // printing, since the map reads them through this object.
  HardwareSpecifics hs(2, 0, t.Rows(), t.Count());
  ASSERT_EQ(0, hs.SelectForDevice(kSimNor, true, kAnyBootrom));
  MemoryMap map = TableAMap(&hs);
  ASSERT_EQ(0, map.SetOSMetrics(OsFrom(0x01010000, 0x01234567)));
  // Read as little-endian 32-bit words: bytes 8 to 11 hold the size in MB (0x200 is 512), bytes 16
  // to 19 the vendor id and bytes 20 to 23 the revision.
  const uint8_t dram[36] = {0, 0, 0, 0, 0, 0, 0, 0, 0x00, 0x02, 0, 0, 0, 0, 0, 0, 10, 0, 0, 0, 3};
  map.SetDRAMInfo(dram);
  RecordingNotifier out;
  // The flash id line shows the range of the default chip, all 32-bit addresses, while the memory
  // map section shows the chip range from the table. 91 sectors is 0x5B, the file system from
  // 0x01240000 to 0x017EFFFF in steps of 0x10000.
  map.Print(&out, 2, nullptr);
  EXPECT_EQ(
      "Flash:\n"
      "    Number of chips:       1\n"
      "    Flash ID:              0x7E020101 (0x00000000-0xFFFFFFFF)\n"
      "    Total Size:            8 MB\n"
      "\nDRAM:\n"
      "    Size:              512 MB\n"
      "    VendorID:          0xa\n"
      "    Vendor Name:       Unknown\n"
      "    Revision:          0x3\n"
      "\nMemory Map:\n"
      "    Flash Range:\n"
      "                       0x01000000-0x017FFFFF\n"
      "    RAM Base:          0x80000000\n"
      "    IRAM Base:         0x40300000\n"
      "    OS Address:        0x01010000-0x01234566\n"
      "\nFile System:\n"
      "    Memory Map:\n"
      "                       0x01240000-0x017EFFFF\n"
      "    Sectors:           91\n"
      "\n",
      out.printed);
  RecordingNotifier silent;
  map.Print(&silent, 0, nullptr);
  EXPECT_EQ("", silent.printed);
}

// Without a flash configuration the id follows from the chips in the table: 2, 4, 16 and 32 MB in
// one chip each have their own. Two chips of 8 MB get the id of a single 8 MB chip and not that of
// one 16 MB chip, so the sum alone does not decide. 6 MB has no default.
TEST(MemoryMapDefaults, DefaultChipBySize) {
  struct Case {
    std::vector<fixtures::MctEntry> chips;
    uint32_t id;
  } cases[] = {
      {{MctWords(MCT_FLASH_CHIP, {0, 0x1FFFFF})}, 0x2B000101},
      {{MctWords(MCT_FLASH_CHIP, {0, 0x3FFFFF})}, 0x53000101},
      {{MctWords(MCT_FLASH_CHIP, {0, 0xFFFFFF})}, 0x7E200001},
      {{MctWords(MCT_FLASH_CHIP, {0, 0x7FFFFF}), MctWords(MCT_FLASH_CHIP, {0x1000000, 0x17FFFFF}, 1)}, 0x7E020101},
      {{MctWords(MCT_FLASH_CHIP, {0, 0x1FFFFFF})}, 0x7E180001},
      {{MctWords(MCT_FLASH_CHIP, {0, 0x5FFFFF})}, 0},
  };
  for (const Case& c : cases) {
    const std::vector<uint8_t> mct = BuildMct(c.chips);
    MemoryMap map(nullptr);
    ASSERT_EQ(0, map.LoadMCT(mct.data(), static_cast<uint32_t>(mct.size()), 0, nullptr));
    uint32_t id = 0;
    // When no default chip exists the lookup answers 2 and leaves the id as it was, which is why
    // it is set to 0 for each case.
    EXPECT_EQ(c.id == 0 ? 2 : 0, map.FindFlashChipByAddress(0x100, &id));
    EXPECT_EQ(c.id, id);
  }
}

// The 16 MB chip gets its id by size, as no configuration is passed. Its small sectors lie at both
// ends: offset 0xE000 is still below the large ones and 0xFF0000 is above them.
TEST(MemoryMapNor, FixedLayoutOf7E200001) {
  const std::vector<uint8_t> mct = BuildMct({MctWords(MCT_FLASH_CHIP, {0x01000000, 0x01FFFFFF})});
  MemoryMap map(nullptr);
  ASSERT_EQ(0, map.LoadMCT(mct.data(), static_cast<uint32_t>(mct.size()), 0, nullptr));
  ASSERT_EQ(1u, map.GetFlashRegionCount());
  EXPECT_EQ(0x2000u, map.GetSectorSize(0x0100E000));
  EXPECT_EQ(0x10000u, map.GetSectorSize(0x01010000));
  EXPECT_EQ(0x2000u, map.GetSectorSize(0x01FF0000));
}

// The mapping entry makes the chip's last megabyte, 0x01F00000-0x01FFFFFF, appear at address 0.
// The chip's own region therefore stops at 0x01EFFFFF and the window becomes a second region of
// the same size, so no byte of flash is listed twice.
TEST(MemoryMapNor, MappingWindowIsCutFromTheChip) {
  const std::vector<uint8_t> mct = BuildMct({MctWords(MCT_FLASH_CHIP, {0x01000000, 0x01FFFFFF}),
                                             MctWords(MCT_MAPPING, {0x01F00000, 0x01FFFFFF, 0x00000000})});
  const std::vector<uint8_t> cfg = fixtures::NorFlashConfig({{0x88550089, 0x00000000, 0xFFFFFFFF}});
  MemoryMap map(nullptr);
  ASSERT_EQ(0, map.LoadMCT(mct.data(), static_cast<uint32_t>(mct.size()), 0, cfg.data()));
  MemoryRegion r;
  ASSERT_EQ(0, map.GetFlashRegion(0, &r));
  EXPECT_EQ(0x01000000u, r.GetStart());
  EXPECT_EQ(0x01EFFFFFu, r.GetEnd());
  ASSERT_EQ(0, map.GetFlashRegion(1, &r));
  EXPECT_EQ(0x00000000u, r.GetStart());
  EXPECT_EQ(0x000FFFFFu, r.GetEnd());
  EXPECT_EQ(43, map.GetFlashRegion(2, &r));
  EXPECT_EQ(2u, map.GetFlashRegionCount());
  // Translation: chip addresses and the mapped window both reach chip offsets.
  EXPECT_EQ(0x00010000u, map.ToChipOffset(0x01010000));
  // 0x1234 in the window stands for 0x01F01234 on the chip, and less the chip start that is offset
  // 0x00F01234. An address in neither range gives all ones.
  EXPECT_EQ(0x00F00000u + 0x1234u, map.ToChipOffset(0x00001234));
  EXPECT_EQ(0xFFFFFFFFu, map.ToChipOffset(0x02000000));
  // 0x88550089: masked offset in [0x10000, ...) has 0x10000 sectors.
  EXPECT_EQ(0x2000u, map.GetSectorSize(0x01000000));
  // The size follows the chip offset and not the address: address 0 is offset 0xF00000, far inside
  // the large sectors, while 0x01000000 is offset 0 with small ones.
  EXPECT_EQ(0x10000u, map.GetSectorSize(0x00000000));
}

// FileImage knows only the FlashRegionMap interface, so this also checks that a map can be used
// through that base.
TEST(MemoryMapNor, ImagesLayThemselvesOutThroughTheMap) {
  MemoryMap map = TableAMap();
  const FlashRegionMap& asRegionMap = map;
  FileImage image;
  ASSERT_EQ(0, image.SetRegionsFromMap(&asRegionMap));
  ASSERT_EQ(1u, image.GetNumRegions());  // one slot in use
  MemoryRegion r;
  ASSERT_EQ(0, image.GetRegion(0, &r));
  EXPECT_EQ(0x01000000u, r.GetStart());
  EXPECT_EQ(0x017FFFFFu, r.GetEnd());
  // Lengths in sectors resolve through the sector size at the start.
  MemoryRegion sectors(0x01000000, 1, false);
  // Nine sectors of 0x2000 reach past 0x01010000, where the sectors grow to 0x10000. The length
  // still uses the size found at the start address for all nine, giving 0x12000.
  sectors.SetLengthFromSectors(9, map);
  EXPECT_EQ(9u * 0x2000, sectors.GetLength());
}

// An id that is not in the sector tables does not make LoadMCT fail. The gap shows later, as a
// sector size of 0 and as result 9 for the attribute, so callers have to check for both.
TEST(MemoryMapNor, UnknownFlashIdHasNoSectorsOrAttribute) {
  const std::vector<uint8_t> mct = BuildMct({MctWords(MCT_FLASH_CHIP, {0x01000000, 0x017FFFFF})});
  const std::vector<uint8_t> cfg = fixtures::NorFlashConfig({{0x12345678, 0x01000000, 0x017FFFFF}});
  MemoryMap map(nullptr);
  ASSERT_EQ(0, map.LoadMCT(mct.data(), static_cast<uint32_t>(mct.size()), 0, cfg.data()));
  EXPECT_EQ(1u, map.GetFlashChipSlotCount());  // walked, but not copied
  EXPECT_EQ(0u, map.GetSectorSize(0x01000000));
  uint32_t attribute = 0;
  EXPECT_EQ(9, map.GetFlashChipAttribute(0, ~0ull, &attribute));
}

// Sets up a secure device from its bootrom record: InitFromBootrom selects the loader and loads
// the table from the record, the flash configuration adds the chip, and the OS metrics fix the
// writable windows. The OS has to be set before the command checks, since both windows in the
// message depend on where it ends.
TEST(MemoryMapNor, SecureDeviceRefusesTheBootromArea) {
  fixtures::BootromFields s;
  const std::vector<uint8_t> mct(MemoryConfigTable::kBuiltinTableA,
                                 MemoryConfigTable::kBuiltinTableA + kMctBuiltinSize);
  s.version = 0x00060013;
  s.length = 256 + static_cast<uint32_t>(mct.size());
  s.hardwareId = kSimNor;
  s.securityDisabled = 0;
  // Pairs of byte offset and value. The table copy lies at offset 256, which is repeated at 148,
  // and 152 holds its size in 32-bit words, so these and the record length have to change together
  // with the table.
  s.words = {{140, 224}, {144, 0},     {148, 256},        {152, static_cast<uint32_t>(mct.size() / 4)},
             {156, 1},   {176, 0x802}, {188, kAnyBootrom}};
  s.blobs = {{256, mct}};
  const std::vector<uint8_t> record = fixtures::BootromMetrics(s);
  Bootrom bootrom;
  ASSERT_EQ(0, bootrom.LoadMetrics(record.data(), record.size()));
  ASSERT_TRUE(bootrom.IsSecurityEnabled());

  HardwareSpecifics hs(2, 0);
  MemoryMap map(&hs);
  ASSERT_EQ(0, map.InitFromBootrom(bootrom, true));
  EXPECT_TRUE(map.IsSecure());
  EXPECT_EQ(2u, hs.GetSelectedImageType());
  EXPECT_FALSE(map.IsNAND());
  const std::vector<uint8_t> cfg = fixtures::NorFlashConfig({{0x7E020101, 0x00000000, 0xFFFFFFFF}});
  ASSERT_TRUE(map.SetFlashConfig(cfg.data(), static_cast<uint32_t>(cfg.size())));
  ASSERT_EQ(0, map.SetOSMetrics(OsFrom(0x01010000, 0x01234567)));

  char text[256];
  // This range is inside the flash and word aligned, so only the security check can refuse it.
  const MemoryRegion bootromArea = MemoryRegion::FromStartEnd(0x01000000, 0x01003FFF, false);
  // Refused with 25, a different result than for a range outside the flash. The OS window in the
  // text stops at 0x0122FFFF, below the 64 KB sector in which the OS ends, and the file system
  // window starts at 0x01240000, so the shared sector belongs to neither.
  EXPECT_EQ(25, map.CheckCommandRange(bootromArea, text, sizeof(text), false));
  EXPECT_STREQ(
      "Command Range: 0x01000000-0x01003FFF, Allowed Secure Range: 0x01010000-0x0122FFFF "
      "or 0x01240000-0x017EFFFF",
      text);
  // The last argument lifts the security check: the same range is now accepted.
  EXPECT_EQ(0, map.CheckCommandRange(bootromArea, text, sizeof(text), true));
  EXPECT_EQ(
      0, map.CheckCommandRange(MemoryRegion::FromStartEnd(0x01240000, 0x0124FFFF, false), text, sizeof(text), false));
  MemoryRegion r;
  ASSERT_EQ(0, map.GetBootromRegion(&r, kSimNor));
  EXPECT_EQ(0x01000000u, r.GetStart());
  EXPECT_EQ(0x01003FFFu, r.GetEnd());
  // This region is a single small sector of 0x2000 bytes, the last one before the large sectors
  // begin at 0x01010000.
  ASSERT_EQ(0, map.GetHWVRegion(&r));
  EXPECT_EQ(0x0100E000u, r.GetStart());
  EXPECT_EQ(0x0100FFFFu, r.GetEnd());
}

TEST(MemoryMapNor, RamCommandRangeAgainstTheLoaderRanges) {
  fixtures::LibraryTable t;
  // The last four numbers are the bounds of the loader's RAM and IRAM, both inclusive.
  t.Add(kSimNor, kAnyBootrom, 3, 0, {}, 0x80000000, 0x80FFFFFF, 0x40300000, 0x4030FFFF);
  HardwareSpecifics hs(2, 0, t.Rows(), t.Count());
  ASSERT_EQ(0, hs.SelectForDevice(kSimNor, true, kAnyBootrom));
  MemoryMap map = TableAMap(&hs);
  char text[256];
  EXPECT_EQ(0, map.CheckRamCommandRange(MemoryRegion::FromStartEnd(0x80FF0000, 0x80FFFFFF, false), text, sizeof(text)));
  EXPECT_EQ(0, map.CheckRamCommandRange(MemoryRegion::FromStartEnd(0x40300000, 0x4030FFFF, false), text, sizeof(text)));
  // Ends one byte after the RAM range. It starts inside, so checking only the start would let it
  // through.
  EXPECT_EQ(4, map.CheckRamCommandRange(MemoryRegion::FromStartEnd(0x80FF0000, 0x81000000, false), text, sizeof(text)));
  EXPECT_STREQ(
      "Command Range: 0x80FF0000-0x81000000, Allowed Range: 0x80000000-0x80FFFFFF or "
      "0x40300000-0x4030FFFF",
      text);
  // Without a selected loader nothing is allowed, not even the all-ones address.
  MemoryMap bare = TableAMap();
  EXPECT_EQ(4,
            bare.CheckRamCommandRange(MemoryRegion::FromStartEnd(0xFFFFFFFF, 0xFFFFFFFF, false), text, sizeof(text)));
}

// Without the rule the bootrom region runs up to the byte before the HWV region, 0x1FC0000 - 1.
// With the model in the rule list it ends at 0x7FFF, giving 32 KB.
TEST(MemoryMapNor, ShortBootromRegionIsAModelRule) {
  const std::vector<uint8_t> mct = BuildMct({MctWords(MCT_FLASH_CHIP, {0x00000000, 0x01FFFFFF})});
  const std::vector<uint8_t> cfg = fixtures::NorFlashConfig({{0x7E300001, 0x00000000, 0x01FFFFFF}});
  MemoryMap map(nullptr);
  ASSERT_EQ(0, map.LoadMCT(mct.data(), static_cast<uint32_t>(mct.size()), 0, cfg.data()));
  MemoryRegion r;
  ASSERT_EQ(0, map.GetBootromRegion(&r, 0x7E0000C1));
  EXPECT_EQ(0x1FBFFFFu, r.GetEnd());
  // The map is not loaded again, so the changed answer shows that the rule is looked up on each
  // call.
  SetModelRuleIds(kShortBootromRegionRule, {0x7E0000C1});
  ASSERT_EQ(0, map.GetBootromRegion(&r, 0x7E0000C1));
  EXPECT_EQ(0x7FFFu, r.GetEnd());
  // The list is shared by all tests in the program, so it is emptied again; otherwise this model
  // would keep its short region in later tests.
  SetModelRuleIds(kShortBootromRegionRule, {});
  ASSERT_EQ(0, map.GetHWVRegion(&r));
  EXPECT_EQ(0x1FC0000u, r.GetStart());
  EXPECT_EQ(0x1FDFFFFu, r.GetEnd());  // one sector: 0x20000 inside the window
}

// NAND: geometry from the flash configuration, regions in blocks.
TEST(MemoryMapNand, MapFromFlashConfiguration) {
  const std::vector<uint8_t> mct =
      BuildMct({MctWords(MCT_FLASH_CHIP_NAND, {0, 2047}), MctWords(MCT_BOOTROM_NAND, {0, 3}),
                MctWords(MCT_OS_FIXED_NAND, {4, 99}), MctWords(MCT_UMP_FIXED_NAND, {100, 199}),
                MctWords(MCT_FS_FIXED_NAND, {200, 1999}), MctWords(MCT_OS_NV_NAND, {2000, 2047})});
  // The low byte of the id is the vendor, 0xEC, and the next byte the device, 0xBC. The block size
  // is 0x40000 and the last block 2047, so the device has 2048 blocks and 512 MB.
  const std::vector<uint8_t> cfg = fixtures::NandFlashConfig(0x0000BCEC, 0x40000, 2047, 3);
  MemoryMap map(nullptr);
  ASSERT_EQ(0, map.LoadMCT(mct.data(), static_cast<uint32_t>(mct.size()), 0, cfg.data()));
  EXPECT_TRUE(map.IsNAND());
  EXPECT_EQ(4096u, map.GetPageSize());  // from the geometry row of device id 0xBC
  EXPECT_EQ(2048u, map.GetBlockCount());
  // On NAND the size is the block size for any address, including one that has nothing to do with
  // this device.
  EXPECT_EQ(0x40000u, map.GetSectorSize(0x12345678));
  EXPECT_EQ(2048ull * 0x40000, map.GetTotalFlashSize());
  MemoryRegion r;
  ASSERT_EQ(0, map.GetOSRegion(&r));
  // Regions are in units here, so start and end are block numbers and must not be compared with
  // byte addresses.
  EXPECT_TRUE(r.IsInUnits());
  EXPECT_EQ(4u, r.GetStart());
  EXPECT_EQ(99u, r.GetEnd());
  ASSERT_EQ(0, map.GetFlashRegion(0, &r));
  EXPECT_EQ(2047u, r.GetEnd());
  EXPECT_EQ(43, map.GetFlashRegion(1, &r));
  EXPECT_EQ(2, map.GetPasswordRegion(&r));
  EXPECT_EQ(2, map.GetDSPOSRegion(&r));
  ASSERT_EQ(0, map.GetHWVRegion(&r));  // the block after the bootrom
  EXPECT_EQ(4u, r.GetStart());
  ASSERT_TRUE(map.HasUMPPartition());
  ASSERT_EQ(0, map.GetUMPRegion(&r));
  EXPECT_EQ(100u, r.GetStart());
  uint64_t umpSize = 0;
  ASSERT_EQ(0, map.GetUMPSize(&umpSize));
  // The size counts the blocks after the UMP entry up to the end of the file system, 200 to 1999,
  // and not the 100 blocks of the entry itself.
  EXPECT_EQ((1999ull - 199) * 0x40000, umpSize);
  ASSERT_EQ(0, map.GetFSPartitionRegion(0, &r));
  EXPECT_EQ(200u, r.GetStart());
  EXPECT_EQ(1999u, r.GetEnd());
  EXPECT_TRUE(map.HasOnlyFixedFS());
  EXPECT_EQ(1800u, map.GetTotalFSSize());
  uint32_t offset = 0, partition = 0;
  // Plain NAND has no hardware partitions, so both eMMC queries refuse.
  EXPECT_EQ(2, map.GetMMCPartitionForAddress(5, &offset, &partition));  // not eMMC
  EXPECT_FALSE(map.GetEMMCPartitionSizeKB(0, &offset));

  RecordingNotifier out;
  map.Print(&out, 2, nullptr);
  EXPECT_NE(std::string::npos, out.printed.find("    Flash ID:              NAND blocks 0-2047\n"
                                                "    Device ID:             0xBC\n"
                                                "    Vendor ID:             0xEC\n"));
  EXPECT_NE(std::string::npos, out.printed.find("    NAND Blocks:       2048 * 256 Kb\n"));
  EXPECT_NE(std::string::npos, out.printed.find("    OS Range:          4 - 99\n"));
  EXPECT_NE(std::string::npos, out.printed.find("                       200 - 1999\n"));
  EXPECT_EQ(std::string::npos, out.printed.find("Version ID"));  // no loader with feature 0x200
}

// The configuration is refused, yet the map is already marked as NAND. IsNAND therefore does not
// prove that a usable geometry was set; the result of SetFlashConfig has to be checked.
TEST(MemoryMapNand, UnknownDeviceWithoutPageSizeIsRefused) {
  MemoryMap map(nullptr);
  const std::vector<uint8_t> cfg = fixtures::NandFlashConfig(0x000077EC, 0x20000, 1023, 0);
  EXPECT_FALSE(map.SetFlashConfig(cfg.data(), static_cast<uint32_t>(cfg.size())));
  EXPECT_TRUE(map.IsNAND());
  EXPECT_FALSE(map.SetFlashConfig(nullptr));
}

TEST(MemoryMapNand, DynamicFileSystemStartsAfterTheOS) {
  const std::vector<uint8_t> mct =
      BuildMct({MctWords(MCT_FLASH_CHIP_NAND, {0, 1023}), MctWords(MCT_OS_DYNAMIC_NAND, {10}),
                MctWords(MCT_FS_DYNAMIC_NAND, {1000})});
  const std::vector<uint8_t> cfg = fixtures::NandFlashConfig(0x000040EC, 0x20000, 1023, 0);
  MemoryMap map(nullptr);
  ASSERT_EQ(0, map.LoadMCT(mct.data(), static_cast<uint32_t>(mct.size()), 0, cfg.data()));
  MemoryRegion r;
  // As on NOR, the start of a dynamic partition is unknown until the OS range is set.
  EXPECT_EQ(22, map.GetFSPartitionRegion(0, &r));
  ASSERT_EQ(0, map.GetOSRegion(&r));  // without an OS range: up to the FS partition's end
  EXPECT_EQ(10u, r.GetStart());
  EXPECT_EQ(1000u, r.GetEnd());
  // Only the length of the OS range counts, as its addresses are not flash addresses. Five blocks
  // plus one byte round up to six, so the OS takes blocks 10 to 15 and the file system starts at
  // 16.
  ASSERT_EQ(0, map.SetOSMetrics(OsFrom(0x80000000, 0x80000000 + 5 * 0x20000 + 1)));
  ASSERT_EQ(0, map.GetOSRegion(&r));
  EXPECT_EQ(10u, r.GetStart());
  EXPECT_EQ(15u, r.GetEnd());  // six blocks, the last one partly used
  ASSERT_EQ(0, map.GetFSPartitionRegion(0, &r));
  EXPECT_EQ(16u, r.GetStart());
  EXPECT_EQ(1000u, r.GetEnd());
}

// Each record holds an index and a size in KB, then optionally a flag and the start and size of an
// enhanced area. Together they cover the ways a partition is printed: with index 2, 256 KB before
// the area, 256 KB of it and 512 KB after it give three lines. With index 4 the area would end at
// 512 + 1024 = 1536 KB, past the partition's 1024.
fixtures::EmmcSlot EmmcWithPartitions() {
  fixtures::EmmcSlot slot;
  slot.partitions = {
      {0, 2048},
      {1, 0xFFFFFFFF},
      {2, 1024, 1, 256, 256},   // plain, enhanced, plain
      {3, 1024, 1, 0, 1024},    // wholly enhanced
      {4, 1024, 1, 512, 1024},  // enhanced area past the end
      {5, 0},                   // absent
      {6, 4096, 1, 0, 1024},    // enhanced, then plain
  };
  return slot;
}

// The three hardware partitions follow each other without a gap, so a block number belongs to
// exactly one. The file system entry ends at block 0x500000 on purpose, beyond the last block
// 0x3FFFFF of the device.
std::vector<uint8_t> EmmcMct() {
  return BuildMct({MctWords(MCT_FLASH_CHIP_NAND, {0, 0x3FFFFF}), MctWords(MCT_BOOT0_MMC, {0, 4095}),
                   MctWords(MCT_BOOT1_MMC, {4096, 8191}), MctWords(MCT_USR_MMC, {8192, 0x3FFFFF}),
                   MctWords(MCT_OS_FIXED_NAND, {8192, 9000}), MctWords(MCT_FS_FIXED_NAND, {9001, 0x500000})});
}

// Gives the eMMC tests a loader for which the map prints the device details. Table and object are
// static, so the returned reference and the rows behind it stay valid to the end of the program.
// The selection is repeated on each call.
HardwareSpecifics& LoaderWithFlashRegionsInfo() {
  static fixtures::LibraryTable* table = [] {
    auto* t = new fixtures::LibraryTable;
    t->Add(0x7E002100, kAnyBootrom, 2, 2, fixtures::Gzip(fixtures::BuildRamImage({})));
    return t;
  }();
  static HardwareSpecifics hs(2, 0, table->Rows(), table->Count());
  EXPECT_EQ(0, hs.SelectForDevice(0x7E002100, true, kAnyBootrom));
  return hs;
}

TEST(MemoryMapEmmc, MapAndPartitionsFromFlashConfiguration) {
  const std::vector<uint8_t> mct = EmmcMct();
  const std::vector<uint8_t> cfg = fixtures::EmmcFlashConfig(EmmcWithPartitions());
  MemoryMap map(&LoaderWithFlashRegionsInfo());
  ASSERT_EQ(0, map.LoadMCT(mct.data(), static_cast<uint32_t>(mct.size()), 0, cfg.data()));
  EXPECT_TRUE(map.IsNAND());
  EXPECT_TRUE(map.IsEMMC());
  EXPECT_TRUE(map.IsFlashConfigured());
  EXPECT_EQ(0x400000u, map.GetBlockCount());
  EXPECT_EQ(7u, map.GetEMMCPartitionCount());
  uint32_t kb = 0;
  EXPECT_TRUE(map.GetEMMCPartitionSizeKB(0, &kb));
  EXPECT_EQ(2048u, kb);
  EXPECT_TRUE(map.GetEMMCPartitionSizeKB(1, &kb));
  EXPECT_EQ(kEMMCSizeUnreadable, kb);
  // An absent partition still has a record, so the query succeeds with size 0. Only an index at or
  // above the count of 7 fails.
  EXPECT_TRUE(map.GetEMMCPartitionSizeKB(5, &kb));
  EXPECT_EQ(0u, kb);
  EXPECT_FALSE(map.GetEMMCPartitionSizeKB(7, &kb));
  uint32_t offset = 0, partition = 0;
  // The offset is counted from the start of the partition that holds the block: block 9000 is 808
  // in the user partition and block 5000 is 904 in the second boot partition.
  ASSERT_EQ(0, map.GetMMCPartitionForAddress(9000, &offset, &partition));
  EXPECT_EQ(static_cast<uint32_t>(MCT_USR_MMC), partition);
  EXPECT_EQ(9000u - 8192u, offset);
  ASSERT_EQ(0, map.GetMMCPartitionForAddress(5000, &offset, &partition));
  EXPECT_EQ(static_cast<uint32_t>(MCT_BOOT1_MMC), partition);
  EXPECT_EQ(5000u - 4096u, offset);
  MemoryRegion r;
  ASSERT_EQ(0, map.GetFSPartitionRegion(0, &r));
  EXPECT_EQ(0x3FFFFFu, r.GetEnd());  // capped at the device's last block

  RecordingNotifier out;
  // An unreadable size and an enhanced area out of bounds each print a message in place of a size,
  // and the partition of size 0 has no line.
  map.Print(&out, 2, nullptr);
  EXPECT_NE(std::string::npos, out.printed.find("    Manufacturer Name:     SanDisk (4.41)\n"
                                                "    OEM/Application ID:    0x100\n"
                                                "    Product Name:          SEM04G\n"
                                                "    Product Revision:      0x12\n"
                                                "    Product Serial Number: 0xCAFEF00D\n"
                                                "    Manufacturing Date:    Year 2000, Month 9\n"
                                                "    MMC Partition Info:\n"
                                                "        Boot0:             2048 KB\n"
                                                "        Boot1:             error retrieving partition info\n"
                                                "        GP0:               256 KB\n"
                                                "        GP0:               256 KB (enhanced)\n"
                                                "        GP0:               512 KB\n"
                                                "        GP1:               1024 KB (enhanced)\n"
                                                "        GP2:               enhanced region out of bounds\n"
                                                "        User:              1024 KB (enhanced)\n"
                                                "        User:              3072 KB\n"))
      << out.printed;
}

// The count comes from the device and must not be used unchecked to walk the records. With
// 0x7FFFFFFF claimed, the map has to stop at its maximum, and the eighth record, which would print
// as 64 KB, must not appear.
TEST(MemoryMapEmmc, PartitionCountFromTheDeviceIsClamped) {
  fixtures::EmmcSlot slot = EmmcWithPartitions();
  slot.manufacturer = 0x77;               // not in the maker table: no name line
  slot.partitions.push_back({9, 64});     // an eighth record runs into word B
  slot.partitions[0].index = 0x10000000;  // an index with no name
  slot.countOverride = 0x7FFFFFFF;
  const std::vector<uint8_t> cfg = fixtures::EmmcFlashConfig(slot);
  const std::vector<uint8_t> mct = EmmcMct();
  MemoryMap map(&LoaderWithFlashRegionsInfo());
  ASSERT_EQ(0, map.LoadMCT(mct.data(), static_cast<uint32_t>(mct.size()), 0, cfg.data()));
  EXPECT_EQ(kEMMCMaxPartitions, map.GetEMMCPartitionCount());
  RecordingNotifier out;
  map.Print(&out, 2, nullptr);
  EXPECT_EQ(std::string::npos, out.printed.find("Manufacturer Name"));
  EXPECT_NE(std::string::npos, out.printed.find("        Unknown:           2048 KB\n"));
  EXPECT_EQ(std::string::npos, out.printed.find("64 KB"));
}

// Fills the register bytes with recognisable values and looks for them in the report. Values of
// several bytes are stored low byte first: 0x78, 0x56 at offset 24 gives 0x5678, and 0x74 as the
// third byte at offset 72 gives 0x740000.
TEST(MemoryMapEmmc, RegisterReport) {
  std::vector<uint8_t> info(400, 0);
  info[0] = 0x03;
  info[24] = 0x78;
  info[25] = 0x56;  // C_SIZE = 0x5678
  info[72] = 0x00;
  info[73] = 0x00;
  info[74] = 0x74;  // SECTOR_COUNT = 0x740000
  info[130] = 1;
  info[131] = 2;
  info[132] = 3;
  info[161] = 0x11;
  info[228] = 69;
  info[232] = 0x34;
  info[233] = 0x12;
  // The write protection table is ten rows of 16 bytes from offset 240, which ends exactly at byte
  // 400. All rows are first marked unused with 0xFF in their first two words; only then is row 0
  // filled, as the other order would erase it.
  for (uint32_t i = 0; i < 10; ++i) {
    for (uint32_t b = 0; b < 8; ++b) info[240 + 16 * i + b] = 0xFF;
  }
  // Start block, end block, partition and protection type, in the order of the printed columns:
  // 0x100 and 0x1FF appear as 256 and 511.
  const uint32_t wp[4] = {0x100, 0x1FF, 1, 3};
  for (uint32_t w = 0; w < 4; ++w) {
    for (uint32_t b = 0; b < 4; ++b) info[240 + 4 * w + b] = static_cast<uint8_t>(wp[w] >> (8 * b));
  }
  const std::vector<uint8_t> cfg = fixtures::EmmcFlashConfig(fixtures::EmmcSlot());
  MemoryMap map(nullptr);
  ASSERT_TRUE(map.SetFlashConfig(cfg.data(), static_cast<uint32_t>(cfg.size())));
  RecordingNotifier out;
  map.PrintEMMCRegisters(info.data(), static_cast<uint32_t>(info.size()), &out);
  const std::string& p = out.printed;
  EXPECT_EQ(0u, p.find("\nCSD Register:\nCSD Version Number = 0x3\nSpecification Version = 0x0\n"));
  EXPECT_NE(std::string::npos, p.find("C_SIZE = 0x5678\n"));
  EXPECT_NE(std::string::npos, p.find("ERASE_GRP_MULT = 0x0\n\nExtCSD Register:\nS_CMD_SET = 0x0\nHPI_FEATURES"));
  EXPECT_NE(std::string::npos, p.find("SECTOR_COUNT = 0x740000\n"));
  EXPECT_NE(std::string::npos, p.find("PARTITION_SETTING_COMPLETED = 0x0\nGP_SIZE_MULT = 0x1,0x2,0x3\n"));
  EXPECT_NE(std::string::npos, p.find("ENH_SIZE_MULT = 0x0, 0x0, 0x0\nENH_START_ADDR = 0x0,0x0,0x0,0x0\n"));
  EXPECT_NE(std::string::npos, p.find("EXT_PARTITIONS_ATTRIBUTE = 0x0\nCONTEXT_CONF[0] = 0x11\n"));
  EXPECT_NE(std::string::npos, p.find("CONTEXT_CONF[14] = 0x0\nPACKED_COMMAND_STATUS = 0x0\n"));
  EXPECT_NE(std::string::npos, p.find("\nSandisk Firmware Version\nFront End Version: 0x1234\n"));
  EXPECT_NE(std::string::npos,
            p.find("\nWrite protection table\n\n"
                   "Start Block         End Block           HW Partition        Write Protect Type\n" +
                   std::string(80, '-') + "\n" +
                   "256                 511                 Boot 0              Permanent           \n"));
  // The first row found is also the end of the output, so none of the nine unused rows is printed.
  EXPECT_EQ(p.size() - 1, p.find("Permanent           \n") + std::string("Permanent           \n").size() - 1);

  RecordingNotifier shortRecord;  // too short to hold the registers
  // One byte less than the last table row needs, so nothing at all is printed rather than part of
  // a report.
  map.PrintEMMCRegisters(info.data(), 399, &shortRecord);
  EXPECT_EQ("", shortRecord.printed);
  MemoryMap nor = TableAMap();
  RecordingNotifier notEmmc;
  nor.PrintEMMCRegisters(info.data(), static_cast<uint32_t>(info.size()), &notEmmc);
  EXPECT_EQ("", notEmmc.printed);
}

// Here the flash id comes from the bootrom record, at offset 176, and no flash configuration is
// given. Block and page size therefore have to come from the geometry known for device 0xBC.
TEST(MemoryMapBootrom, NandFromBootromFlashId) {
  fixtures::BootromFields s;
  const std::vector<uint8_t> mct =
      BuildMct({MctWords(MCT_FLASH_CHIP_NAND, {0, 2047}), MctWords(MCT_OS_FIXED_NAND, {4, 99}),
                MctWords(MCT_FS_FIXED_NAND, {100, 2000})});
  s.version = 0x00060013;
  s.length = 256 + static_cast<uint32_t>(mct.size());
  s.hardwareId = 0x7E001100;
  s.securityDisabled = 1;
  s.words = {{140, 224}, {144, 0},          {148, 256},        {152, static_cast<uint32_t>(mct.size() / 4)},
             {156, 1},   {176, 0x0000BCEC}, {188, kAnyBootrom}};
  s.blobs = {{256, mct}};
  const std::vector<uint8_t> record = fixtures::BootromMetrics(s);
  Bootrom bootrom;
  ASSERT_EQ(0, bootrom.LoadMetrics(record.data(), record.size()));
  HardwareSpecifics hs(2, 0);
  MemoryMap map(&hs);
  ASSERT_EQ(0, map.InitFromBootrom(bootrom, true));
  EXPECT_FALSE(map.IsSecure());
  // The non-secure NAND model selects image type 1, where the secure NOR model selected 2.
  EXPECT_EQ(1u, hs.GetSelectedImageType());
  EXPECT_TRUE(map.IsNAND());
  EXPECT_EQ(0x40000u, map.GetBlockSize());
  EXPECT_EQ(4096u, map.GetPageSize());
  EXPECT_EQ(2048u, map.GetBlockCount());
  EXPECT_EQ(1u, map.GetFlashChipSlotCount());

  // A bootrom that never loaded metrics is refused with 4, before any model is looked up.
  Bootrom invalid;
  EXPECT_EQ(4, map.InitFromBootrom(invalid, true));
  // An unknown model: the library has no row for it.
  s.hardwareId = 0x7E0000EE;
  const std::vector<uint8_t> unknown = fixtures::BootromMetrics(s);
  ASSERT_EQ(0, bootrom.LoadMetrics(unknown.data(), unknown.size()));
  MemoryMap other(&hs);
  EXPECT_EQ(8, other.InitFromBootrom(bootrom, true));
}

}  // namespace
}  // namespace VTX_PXK
