/*
 * Tests how a plant image turns the memory-control lines of a hardware-versioning text into an
 * eMMC partition table and a DataIO flash header. A test composes lines with Emmc(), sends them
 * through a real file with Load(), and hands the resulting hwv_ to a PlantFileImage. It then
 * checks return codes, header bytes at fixed offsets and the messages caught by a
 * RecordingNotifier. The finished headers are also given to IdentifyDataIOHeader, and the checksum
 * and register printing are tested on plain byte arrays.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/byte_view.h"
#include "fixtures/flash_config_fixtures.h"
#include "fixtures/hwv_fixtures.h"
#include "hardware/hw_versioning.h"
#include "images/plant_file_image.h"
#include "support/recording_notifier.h"
#include "support/temp_dir.h"

namespace VTX_PXK {
namespace {

using Bytes = std::vector<uint8_t>;
using fixtures::HwvText;
using test_support::TempDir;
using test_support::WriteFileBytes;

/// An eMMC HWV file of 512-byte blocks over 0x400000 blocks (2 GiB), with `lines` added.
HwvText Emmc(const std::vector<std::string>& lines) {
  // Block ranges include both ends, so the chip's last block is 0x3FFFFF for 0x400000 blocks. In
  // the partition lines the tests add, a first value of 0 marks the partition inactive, 2 active,
  // and 3 active and enhanced.
  HwvText t = HwvText::NandBase();
  t.Set("MCT_FLASH_CHIP_NAND", "MCT_FLASH_CHIP_NAND 0 0 0 0x3FFFFF 0");
  t.Add("MCT_NAND_CFG 0 0x200 0x200");
  for (const std::string& l : lines) t.Add(l);
  return t;
}

// Misc entry: version 4, write-protect group 2^20 bytes, bad-block management; MID 0x45, PRV 0x00-0xFF.
const char kMisc[] = "MCT_NAND_CFG 1 0x01140004 0x00FF0045";

// Holds the loaded hardware description for one test. Load() replaces hwv_, so a pointer taken
// with hwv_.get() is dead after the next Load().
class DataIOTest : public ::testing::Test {
 protected:
  /// Loads the HWV text; false when the file is refused.
  ::testing::AssertionResult Load(const HwvText& t) {
    const std::string text = t.Text();
    const std::string path = dir_.File("emmc.hwv");
    WriteFileBytes(path, Bytes(text.begin(), text.end()));
    // A new object for each load keeps the entries of an earlier case out of the next one.
    hwv_.reset(new HWVersioning);
    const int32_t rc = hwv_->LoadFile(path.c_str());
    // The code travels in the assertion result, so ASSERT_TRUE(Load(...)) reports why the text was
    // refused.
    if (rc != 0) return ::testing::AssertionFailure() << "HWV refused with " << rc;
    return ::testing::AssertionSuccess();
  }
  TempDir dir_;
  std::unique_ptr<HWVersioning> hwv_;
};

// Looks in the plain output and in each leveled message on its own, so a test need not know which
// way a text was sent. A text split over two leveled messages is not found.
bool Printed(const RecordingNotifier& r, const std::string& text) {
  if (r.printed.find(text) != std::string::npos) return true;
  for (const auto& m : r.leveled)
    if (m.text.find(text) != std::string::npos) return true;
  return false;
}

// The sum is stored as a 32-bit little-endian value at bytes 8 to 11 and keeps its carries: the
// first record adds up to 0x25114, more than 16 bits could hold. The last four bytes, 0x10 to
// 0x40, do not count.
TEST(AppStoreChecksumTest, SumsSixteenBitWordsBeforeTheLastFourBytes) {
  Bytes record = {0x6A, 0x07, 0x33, 0xB0, 1, 0, 0, 0, 0xAA, 0xBB, 0xCC, 0xDD, 0x10, 0x20, 0x30, 0x40};
  ASSERT_EQ(ComputeAppStoreChecksum(record.data(), 16), 0);
  // Words of bytes 0..11, the checksum bytes counted as they stood.
  const uint32_t expected = 0x076A + 0xB033 + 0x0001 + 0x0000 + 0xBBAA + 0xDDCC;
  EXPECT_EQ(ByteView(record.data(), 16).U32(8), expected);
  // An odd length leaves 17 - 4 = 13 bytes to sum: six words and the single byte 13. That last
  // byte is paired with 0xFF as its high half, which gives 0xFF0D.
  Bytes odd = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17};
  ASSERT_EQ(ComputeAppStoreChecksum(odd.data(), 17), 0);
  EXPECT_EQ(ByteView(odd.data(), 17).U32(8), 0x0201u + 0x0403 + 0x0605 + 0x0807 + 0x0A09 + 0x0C0B + (13 + 0xFF00u));
  EXPECT_EQ(ComputeAppStoreChecksum(nullptr, 16), 4);
  // Eleven bytes cannot hold the checksum field, which ends at byte 11, so the call is refused
  // just like a null record.
  EXPECT_EQ(ComputeAppStoreChecksum(odd.data(), 11), 4);
}

// The offset is what must be added to a block's byte address on the chip to get its place in the
// image. It is 0 while the active partitions follow each other from block 0, and negative once a
// gap before the block is left out.
TEST_F(DataIOTest, PartitionOffsetsPutTheActivePartitionsOneAfterAnother) {
  ASSERT_TRUE(Load(Emmc({"MCT_BOOT0_MMC 2 0 3", "MCT_USR_MMC 2 4 99"})));
  PlantFileImage p;
  RecordingNotifier r;
  ASSERT_EQ(p.BuildPartitionTable(hwv_.get(), &r), 0);
  EXPECT_TRUE(p.IsPartitionTableBuilt());
  EXPECT_EQ(p.GetEMMCBlockSize(), 512u);
  EXPECT_EQ(p.GetEMMCPartition(0).size, 4u * 512);
  // Starting from -1 shows that the 0 expected below was really written by the call.
  int64_t offset = -1;
  ASSERT_EQ(p.getImagePartitionOffset(10, &offset, &r), 0);
  EXPECT_EQ(offset, 0);
  ASSERT_EQ(p.getImagePartitionOffset(2, &offset, &r), 0);
  EXPECT_EQ(offset, 0);
  EXPECT_TRUE(Printed(r, "HW Partition: 0x2B, 0x00000000-0x00000003, 0x0002\n"));

  // An inactive partition between them takes no room in the image.
  ASSERT_TRUE(Load(Emmc({"MCT_BOOT0_MMC 2 0 3", "MCT_BOOT1_MMC 0 4 7", "MCT_USR_MMC 2 8 99"})));
  PlantFileImage q;
  ASSERT_EQ(q.BuildPartitionTable(hwv_.get(), &r), 0);
  ASSERT_EQ(q.getImagePartitionOffset(10, &offset, &r), 0);
  // Block 8 lies at byte 4096 on the chip, but in the image it follows the four blocks of BOOT0 at
  // byte 2048, so the offset is -2048. This is why the type is signed.
  EXPECT_EQ(offset, 4 * 512 - 8 * 512);
  // The failure texts are compared whole, so each failing call gets a recorder of its own.
  RecordingNotifier e;
  EXPECT_EQ(q.getImagePartitionOffset(5, &offset, &e), 43);
  EXPECT_EQ(e.printed, "getImagePartitionOffset: block number 0x5 within inactive partition 1, (0x4-0x7)");
  RecordingNotifier f;
  EXPECT_EQ(q.getImagePartitionOffset(100, &offset, &f), 43);
  EXPECT_EQ(f.printed, "getImagePartitionOffset: block number 0x64 not found in any partition range");
  RecordingNotifier g;
  EXPECT_EQ(q.getImagePartitionOffset(10, nullptr, &g), 2);
  EXPECT_EQ(g.printed, "getImagePartitionOffset: Offset pointer is null");
}

// A plant without a flash configuration needs no table: the call succeeds with offset 0, even with
// a null notifier. Once an eMMC configuration is set, the same call gives 2 until
// BuildPartitionTable has run.
TEST_F(DataIOTest, PartitionOffsetBeforeTheTableIsBuilt) {
  PlantFileImage nor;
  int64_t offset = -1;
  EXPECT_EQ(nor.getImagePartitionOffset(7, &offset, nullptr), 0);
  EXPECT_EQ(offset, 0);
  PlantFileImage emmc;
  fixtures::EmmcSlot slot;
  const Bytes config = fixtures::EmmcFlashConfig(slot);
  ASSERT_TRUE(emmc.GetMemoryMap().SetFlashConfig(config.data(), static_cast<uint32_t>(config.size())));
  RecordingNotifier r;
  EXPECT_EQ(emmc.getImagePartitionOffset(7, &offset, &r), 2);
  EXPECT_EQ(r.printed, "getImagePartitionOffset: table not initialized");
}

// Both descriptions load without error; the fault is found when the table is built, and the table
// must then not count as built.
TEST_F(DataIOTest, PartitionTableFaultsGive43) {
  struct Case {
    const char* name;
    std::vector<std::string> lines;
    const char* message;
  } cases[] = {
      {"second GP1",
       {"MCT_GP1_MMC 2 0 9", "MCT_GP1_MMC 2 10 19", "MCT_USR_MMC 2 20 99"},
       "More than one MCT_(46)_MMC entry"},
      {"no active partition", {"MCT_BOOT0_MMC 0 0 3", "MCT_USR_MMC 0 4 99"}, "No active partitions defined"},
  };
  for (const Case& c : cases) {
    // Adds the case name to a failure message, since all cases share the same lines of code.
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(Load(Emmc(c.lines)));
    PlantFileImage p;
    RecordingNotifier r;
    EXPECT_EQ(p.BuildPartitionTable(hwv_.get(), &r), 43);
    EXPECT_TRUE(Printed(r, c.message)) << r.printed;
    EXPECT_FALSE(p.IsPartitionTableBuilt());
  }
}

TEST_F(DataIOTest, WithoutHardwarePartitionsTheBootromAndTheRestAreTaken) {
  ASSERT_TRUE(Load(Emmc({"MCT_NAND_CFG 2 0x4000 0"})));
  PlantFileImage p;
  RecordingNotifier r;
  ASSERT_EQ(p.BuildPartitionTable(hwv_.get(), &r), 0);
  EXPECT_TRUE(Printed(r, "No hardware partitions specified in MCT\n"));
  // MCT_BOOTROM_NAND starts at block 0; 16 KiB of 512-byte blocks.
  EXPECT_EQ(p.GetEMMCPartition(0).firstBlock, 0u);
  // 0x4000 bytes over 0x200 per block make 32 blocks, 0 to 31. The entry at index 6 takes the
  // rest, from block 32 to the end of the chip.
  EXPECT_EQ(p.GetEMMCPartition(0).lastBlock, 31u);
  EXPECT_EQ(p.GetEMMCPartition(6).firstBlock, 32u);
  EXPECT_EQ(p.GetEMMCPartition(6).lastBlock, 0x3FFFFFu);
}

// The header holds the register values from byte 512 and their masks from byte 1024, both indexed
// by register byte. A mask bit of 0 marks a value bit that is set by the header, and 1 a bit that
// it leaves alone.
TEST_F(DataIOTest, ExtCSDCarriesThePartitionSettingsAndTheirMasks) {
  // GP0 of 4096 blocks (2 MiB, two groups), enhanced; USR from 4096 on with an enhanced area.
  ASSERT_TRUE(Load(Emmc({kMisc, "MCT_BOOT0_MMC 2 0 2047", "MCT_GP0_MMC 3 2048 6143", "MCT_USR_MMC 2 6144 0x3FFFFF",
                         "MCT_ENHANCED_NAND 8192 10239"})));
  PlantFileImage p;
  std::vector<uint8_t> header(kDataIOHeaderSize);
  RecordingNotifier r;
  ASSERT_EQ(p.BuildDataIOHeader(header.data(), hwv_.get(), &r), 0);
  const uint8_t* v = header.data() + 512;
  const uint8_t* m = header.data() + 1024;
  EXPECT_EQ(ByteView(header.data(), 4).U32(0), 0xAA55EC44u);
  // Bytes outside the signature and the two register blocks are filled with 0xFF, checked here
  // right after the signature and at the far end.
  EXPECT_EQ(header[4], 0xFF);
  EXPECT_EQ(header[2047], 0xFF);
  EXPECT_EQ(header[kDataIOHeaderSize - 1], 0xFF);
  EXPECT_EQ(v[177], 4);
  EXPECT_EQ(m[177], 0);
  // Mask 0x87 has bits 3 to 6 clear, so the header sets just those four bits, and 0x48 lies wholly
  // within them.
  EXPECT_EQ(v[179], 0x48);
  EXPECT_EQ(m[179], 0x87);
  EXPECT_EQ(v[134], 1);  // bad-block management
  EXPECT_EQ(m[134], 0);
  // The size is a count of groups, low byte first: blocks 2048 to 6143 are 4096 blocks of 512
  // bytes, or two groups. The next partition's count starts three bytes on, at 146.
  EXPECT_EQ(v[143], 2);  // GP0: 2 MiB / 1 MiB groups
  EXPECT_EQ(v[144], 0);
  EXPECT_EQ(m[143], 0);
  EXPECT_EQ(m[146], 0xFF);  // GP1 not set
  EXPECT_EQ(v[156], 0x03);  // enhanced user area and GP0 enhanced
  EXPECT_EQ(m[156], 0xFC);
  // Enhanced area: (8192 - 6144) blocks in, 2048 blocks = one group.
  EXPECT_EQ(ByteView(v, 512).U32(136), 2048u);
  EXPECT_EQ(v[140], 1);
  EXPECT_EQ(v[175], 1);
  EXPECT_EQ(m[175], 0xFE);
  EXPECT_EQ(v[155], 1);
  // Without the flag in the misc entry the value stays 0 and the mask stays full, so the device
  // keeps its own setting.
  EXPECT_EQ(v[167], 0);  // no reliable-write flag
  EXPECT_EQ(m[167], 0xFF);
  EXPECT_TRUE(Printed(r, "Generating single-vendor DataIO flash image header\n"));
  EXPECT_TRUE(Printed(r, "Using misc info WP group size = 1048576 bytes\n"));
  EXPECT_TRUE(Printed(r, "BOOT_BUS_WIDTH          0x4\n"));
  EXPECT_TRUE(Printed(r, "GP_SIZE_MULT[0x0-0x2]   0x2, 0x0, 0x0\n"));
  EXPECT_TRUE(Printed(r, "GP0: enhanced\n"));
  // The 2048 sectors are the size of BOOT0, blocks 0 to 2047.
  EXPECT_TRUE(Printed(r, "\nFor TaskLink special features set boot partition #0 to 2048 sectors\n"));

  RecordingNotifier id;
  EXPECT_EQ(IdentifyDataIOHeader(header.data(), header.size(), &id), 0);
  // The exact match shows that the title alone goes to the plain output; the register dump arrives
  // as leveled messages.
  EXPECT_EQ(id.printed, "Single-vendor DataIO flash image header\n\n");
  EXPECT_TRUE(Printed(id, "  Extended CSD Register:\n"));
  RecordingNotifier shortOne;
  // The size is checked before the content: one byte less is refused although the signature is
  // intact.
  EXPECT_EQ(IdentifyDataIOHeader(header.data(), header.size() - 1, &shortOne), 16);
  EXPECT_EQ(shortOne.printed, "Flash image file too small to contain DataIO header.");
  // One flipped bit in the signature is enough for the header not to be recognized.
  header[0] ^= 1;
  RecordingNotifier none;
  EXPECT_EQ(IdentifyDataIOHeader(header.data(), header.size(), &none), 16);
  EXPECT_EQ(none.printed, "No valid DataIO flash image header recognized.\n\n");
  // Gives 2 and not 16, so the null check comes before the size check.
  EXPECT_EQ(IdentifyDataIOHeader(nullptr, 0, &none), 2);
}

// With 1 MiB groups a size must be a multiple of 2048 blocks. GP1 from 0 to 2050 has 2051 and the
// enhanced area from 0 to 100 has 101, so both are refused. A separate write-protect entry is
// checked even though kMisc gives a size of its own: 0x8000 << 17 is 2^32, one more than 32 bits
// can hold.
TEST_F(DataIOTest, MisalignedOrImpossibleGroupSizesGive43) {
  struct Case {
    const char* name;
    std::vector<std::string> lines;
    const char* message;
  } cases[] = {
      {"GP1 not a multiple of the group",
       {kMisc, "MCT_GP1_MMC 2 0 2050", "MCT_USR_MMC 2 2051 0x3FFFFF"},
       "General parition 1 MCT entry is misaligned"},
      {"enhanced area not a multiple of the group",
       {kMisc, "MCT_USR_MMC 2 0 0x3FFFFF", "MCT_ENHANCED_NAND 0 100"},
       "Enhanced region MCT entry is misaligned\n"},
      {"write-protect entry of group size 0",
       {kMisc, "MCT_NAND_CFG 3 0 0x00FF0045", "MCT_USR_MMC 2 0 0x3FFFFF"},
       "group size"},
      {"write-protect group beyond 32 bits",
       {kMisc, "MCT_NAND_CFG 3 0x8000 0x00FF0045", "MCT_USR_MMC 2 0 0x3FFFFF"},
       "group size"},
      {"RST_n both ways",
       {"MCT_NAND_CFG 1 0x01140005 0x60FF0045", "MCT_USR_MMC 2 0 0x3FFFFF"},
       "RST_n line is set to be both enabled and disabled at the same time!"},
      {"no misc entry", {"MCT_USR_MMC 2 0 0x3FFFFF"}, "NAND CFG MISC information MCT entry is missing"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(Load(Emmc(c.lines)));
    PlantFileImage p;
    std::vector<uint8_t> header(kDataIOHeaderSize);
    RecordingNotifier r;
    EXPECT_EQ(p.BuildDataIOHeader(header.data(), hwv_.get(), &r), 43);
    EXPECT_TRUE(Printed(r, c.message)) << r.printed;
  }
  PlantFileImage p;
  // A null header buffer is a caller error with its own code, and a null notifier is allowed here.
  EXPECT_EQ(p.BuildDataIOHeader(nullptr, hwv_.get(), nullptr), 2);
}

// The group size comes from the separate entry, since this misc entry carries none. The 0x02 in
// the top byte of the misc entry's last value is the reliable-write flag.
TEST_F(DataIOTest, SeparateWriteProtectEntryAndReliableWrites) {
  // Version 4 misc with the reliable-write flag; a write-protect entry of the same MID and PRV: 8 << 17 = 1 MiB.
  ASSERT_TRUE(Load(Emmc({"MCT_NAND_CFG 1 0x00000004 0x02FF0045", "MCT_NAND_CFG 3 8 0x00FF0045", "MCT_GP0_MMC 2 0 2047",
                         "MCT_USR_MMC 2 2048 0x3FFFFF"})));
  PlantFileImage p;
  std::vector<uint8_t> header(kDataIOHeaderSize);
  RecordingNotifier r;
  ASSERT_EQ(p.BuildDataIOHeader(header.data(), hwv_.get(), &r), 0);
  EXPECT_TRUE(Printed(r, "Using separate MCT entry for WP group size = 1048576 bytes\n"));
  // The 512 leads to the register values. GP0 has 2048 blocks, or one 1 MiB group; byte 167
  // follows the reliable-write flag, and byte 134 is 0 because the misc entry does not ask for
  // bad-block management.
  EXPECT_EQ(header[512 + 143], 1);
  EXPECT_EQ(header[512 + 167], 1);
  EXPECT_EQ(header[512 + 134], 0);
  // No BOOT0 line was loaded, so its size is reported as zero.
  EXPECT_TRUE(Printed(r, "\nFor TaskLink special features set boot partition #0 to zero sectors\n"));
}

// More than one misc entry selects the multi-vendor form. After a 512-byte head come sections of
// 1536 bytes, each starting with 16-byte device records and holding its register values 512 bytes
// in.
TEST_F(DataIOTest, MultiVendorHeaderGroupsDevicesBySettings) {
  // Two vendors with equal settings share a section; a third with reliable writes gets its own.
  ASSERT_TRUE(Load(Emmc({"MCT_NAND_CFG 1 0x00140004 0x00FF0045", "MCT_NAND_CFG 1 0x00140004 0x00100015",
                         "MCT_NAND_CFG 1 0x00140004 0x02FF0090", "MCT_BOOT0_MMC 2 0 2047", "MCT_GP0_MMC 2 2048 4095",
                         "MCT_USR_MMC 2 4096 0x3FFFFF"})));
  PlantFileImage p;
  std::vector<uint8_t> header(kDataIOHeaderSize);
  RecordingNotifier r;
  ASSERT_EQ(p.BuildDataIOHeader(header.data(), hwv_.get(), &r), 0);
  const ByteView h(header.data(), header.size());
  EXPECT_EQ(h.U32(0), 0xAA55DA01u);
  EXPECT_EQ(h.U8(4), 2);
  // The head is packed: the one-byte section count at 4 puts the sizes at odd offsets, so they are
  // read through ByteView and not through a cast pointer.
  EXPECT_EQ(h.U32(5), 2048u);  // BP0: 1 MiB in 512-byte units
  EXPECT_EQ(h.U32(9), 0u);
  EXPECT_EQ(h.U32(13), 2048u);  // GP0
  EXPECT_EQ(h.U8(512), 0x45);
  // The second record comes from 0x00100015: MID 0x15 from the low byte, then PRV low 0x00 and PRV
  // high 0x10. The 0xFF at the third record shows that the section has two devices.
  EXPECT_EQ(h.U8(512 + 16), 0x15);
  EXPECT_EQ(h.U8(512 + 17), 0x00);
  EXPECT_EQ(h.U8(512 + 18), 0x10);
  EXPECT_EQ(h.U8(512 + 32), 0xFF);
  EXPECT_EQ(h.U8(512 + 1536), 0x90);
  // The second section starts at 512 + 1536 = 2048 and its register values at 2560. Byte 167 is 1
  // there and 0 in the first section, and this difference is what split the devices.
  EXPECT_EQ(h.U8(512 + 1536 + 512 + 167), 1);
  EXPECT_EQ(h.U8(512 + 512 + 167), 0);
  EXPECT_TRUE(Printed(r, "Generating multi-vendor DataIO flash image header"));
  EXPECT_TRUE(Printed(r, "  DataIO Multi-vendor Header:\n"));
  EXPECT_TRUE(Printed(r, "numConfigSections         2\n"));
  EXPECT_TRUE(Printed(r, "BP0DataSize               2048*512\n"));
  EXPECT_TRUE(Printed(r, "\nConfig Section 1:           \n"));
  EXPECT_TRUE(Printed(r, "  Device ID Record 1: MID 0x15, PRV 0x00-0x10 \n"));

  RecordingNotifier id;
  EXPECT_EQ(IdentifyDataIOHeader(header.data(), header.size(), &id), 0);
  // rfind with start 0 matches only at the beginning, so this tests a prefix.
  EXPECT_EQ(id.printed.rfind("Multi-vendor DataIO flash image header\n\n", 0), 0u);
  EXPECT_TRUE(Printed(id, "  Device ID Record 0: MID 0x90, PRV 0x00-0xFF \n"));
}

// The first entry is good and the second has the fault: version 3 in the low byte, MID 0, or PRV
// low 0x10 above high 0x01. Two entries are needed, as a single one would take the single-vendor
// path.
TEST_F(DataIOTest, MultiVendorFaults) {
  struct Case {
    const char* name;
    std::vector<std::string> lines;
    const char* message;
  } cases[] = {
      {"old version",
       {"MCT_NAND_CFG 1 0x00140004 0x00FF0045", "MCT_NAND_CFG 1 0x00140003 0x00FF0015"},
       "Not all NAND CFG MISC entries use the correct version"},
      {"MID 0",
       {"MCT_NAND_CFG 1 0x00140004 0x00FF0045", "MCT_NAND_CFG 1 0x00140004 0x00FF0000"},
       "MID is invalid, 0xFF or 0x00"},
      {"PRV low above high",
       {"MCT_NAND_CFG 1 0x00140004 0x00FF0045", "MCT_NAND_CFG 1 0x00140004 0x00011015"},
       "PRV range is invalid, low > high"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> lines = c.lines;
    // The user partition is added to each case so that a lack of partitions cannot be what fails.
    lines.push_back("MCT_USR_MMC 2 0 0x3FFFFF");
    ASSERT_TRUE(Load(Emmc(lines)));
    PlantFileImage p;
    std::vector<uint8_t> header(kDataIOHeaderSize);
    RecordingNotifier r;
    EXPECT_EQ(p.BuildDataIOHeader(header.data(), hwv_.get(), &r), 43);
    EXPECT_TRUE(Printed(r, c.message)) << r.printed;
    EXPECT_TRUE(Printed(r, "Failed to create multi-vendor header"));
  }
}

// Bytes not set below stay 0 and must still print, as 0x0. Multi-byte fields are read low byte
// first without leading zeros: 157 and 158 hold 1 and 2 and print as 0x201.
TEST(ExtCSDPrintTest, LabelsArePaddedAndValuesHexadecimal) {
  uint8_t v[512] = {};
  v[504] = 0xAB;
  v[212] = 0x00;
  v[213] = 0x00;
  v[214] = 0x40;
  v[232] = 0xCD;
  v[157] = 0x01;
  v[158] = 0x02;
  v[146] = 1;
  v[147] = 2;
  v[148] = 3;
  v[136] = 0x10;
  v[139] = 0x40;
  v[113] = 0xEF;
  v[94] = 7;
  RecordingNotifier r;
  PrintExtCSD(&r, v);
  std::string all;
  // Joining the messages makes the checks independent of how the printer divides its lines among
  // them.
  for (const auto& m : r.leveled) {
    EXPECT_EQ(m.level, 2);
    all += m.text;
  }
  EXPECT_EQ(all.rfind("  Extended CSD Register:\nS_CMD_SET               0xAB\nSECTOR_COUNT            0x400000\n", 0),
            0u);
  // The case of the hex digits differs by field: 0xAB above, but 0xcd and 0xef here. The
  // comparison is exact, so a common format for all fields would fail.
  for (const char* line :
       {"TRIM_MULT               0xcd\n", "MAX_ENH_SIZE_MULT       0x201\n", "GP_SIZE_MULT[0x3-0x5]   0x1, 0x2, 0x3\n",
        "ENH_START_ADDR          0x10, 0x0, 0x0, 0x40\n", "SANDISK_ERASE_ARG       0xef\n",
        "SNDK_HEALTH             0x7\n", "ERASE_GROUP_DEF         0x0\n", "PARTITION_SET_COMPLETED 0x0\n"})
    EXPECT_NE(all.find(line), std::string::npos) << line;
  // Compares the tail of the output, so the health line must be the last one printed.
  EXPECT_EQ(all.substr(all.size() - std::string("SNDK_HEALTH             0x7\n").size()),
            "SNDK_HEALTH             0x7\n");
}

}  // namespace
}  // namespace VTX_PXK
