#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "bootrom_image_fixtures.h"
#include "core/byte_view.h"
#include "fs_image_fixture.h"
#include "hardware/hw_versioning.h"
#include "hwv_fixtures.h"
#include "image_fixtures.h"
#include "images/plant_file_image.h"
#include "plant_fixture.h"
#include "print_recorder.h"
#include "small_image_fixtures.h"
#include "temp_dir.h"
#include "ump_fixture.h"

namespace VTX_PXK {
namespace {

using Bytes = std::vector<uint8_t>;
using fixtures::HwvText;
using fixtures::PlantSegment;
using test_support::FileExists;
using test_support::ReadFileBytes;
using test_support::TempDir;
using test_support::WriteFileBytes;

Bytes OsImage(uint32_t start) {
  fixtures::OsImageFields f;
  f.start = start;
  return fixtures::BuildOsImage(f);
}

Bytes Bootrom() { return fixtures::BareBootrom(fixtures::MetricsWithMct()); }

Bytes BytesOf(FileImage& image) { return Bytes(image.GetData(), image.GetData() + image.GetSize()); }

bool Contains(const Bytes& file, size_t at, const Bytes& part) {
  return at + part.size() <= file.size() && std::equal(part.begin(), part.end(), file.begin() + at);
}

class FlashImagesTest : public ::testing::Test {
 protected:
  ::testing::AssertionResult LoadHwv(const HwvText& t) {
    const std::string text = t.Text();
    const std::string path = dir_.File("device.hwv");
    WriteFileBytes(path, Bytes(text.begin(), text.end()));
    hwv_.reset(new HWVersioning);
    const int32_t rc = hwv_->LoadFile(path.c_str());
    if (rc != 0) return ::testing::AssertionFailure() << "HWV refused with " << rc;
    return ::testing::AssertionSuccess();
  }
  void LoadPlant(PlantFileImage* p, const std::vector<PlantSegment>& segments) {
    const Bytes file = fixtures::BuildPlantFile(segments, 0x10008);
    ASSERT_EQ(p->LoadImageBuffer(file.data(), file.size()), 0);
  }
  TempDir dir_{true};
  std::unique_ptr<HWVersioning> hwv_;
};

TEST_F(FlashImagesTest, NorImagePutsEveryPartAtItsAddress) {
  ASSERT_TRUE(LoadHwv(HwvText::NorBase()));
  PlantFileImage p;
  const Bytes fs = fixtures::BuildFsImageFile(fixtures::FsImageFields(), fixtures::BuildFsSectors(2, 0x10000));
  LoadPlant(&p, {{kPlantSegmentOS, OsImage(0x01010000)}, {kPlantSegmentFileSystem, fs}});
  const std::string base = dir_.File("nor");
  PrintRecorder r;
  ASSERT_EQ(p.BuildFlashImages(base.c_str(), hwv_.get(), true, false, &r), 0);
  const Bytes image = ReadFileBytes(base + "-STK-12345-001");
  ASSERT_EQ(image.size(), 0x1000000u);
  EXPECT_TRUE(Contains(image, 0x10000, BytesOf(p.GetOSImage())));
  EXPECT_TRUE(Contains(image, 0x800000, BytesOf(p.GetFileSystemImage())));
  EXPECT_EQ(image[0], 0xFF);
  EXPECT_EQ(image[0xFF0000], 0xFF);  // no bootrom: no NVRAM records
}

TEST_F(FlashImagesTest, NorNVRangeGetsTheDefaultRecordsWithABootrom) {
  ASSERT_TRUE(LoadHwv(HwvText::NorBase().Add("MCT_BOOTROM_START 0x01000000 0x01003FFF")));
  PlantFileImage p;
  const Bytes list = fixtures::BuildSwPartList({"PART-A", "PART-B"});
  LoadPlant(&p, {{kPlantSegmentBootrom, Bootrom()},
                 {kPlantSegmentOS, OsImage(0x01010000)},
                 {kPlantSegmentSwPartList, list}});
  const std::string base = dir_.File("nor");
  PrintRecorder r;
  const ResultCode rc = p.BuildFlashImages(base.c_str(), hwv_.get(), true, false, &r);
  EXPECT_EQ(rc, 0);
  const Bytes image = ReadFileBytes(base + "-STK-12345-001");
  ASSERT_EQ(image.size(), 0x1000000u);
  // The first default record, 0x2002, at the start of the OS NV range.
  const ByteView v(image.data(), image.size());
  EXPECT_EQ(v.U16(0xFF0000), 0xABD5);
  EXPECT_EQ(v.U16(0xFF0008), 0x2002);
  EXPECT_TRUE(Contains(image, 0x10000, BytesOf(p.GetOSImage())));
  EXPECT_TRUE(Contains(image, 0, BytesOf(p.GetBootromImage())));
  // On a device with a password sector the part list is written there.
  EXPECT_TRUE(Contains(image, 0xFF4000, BytesOf(p.GetSwPartListImage())));
}

TEST_F(FlashImagesTest, APartThatFitsNoChipGives90) {
  ASSERT_TRUE(LoadHwv(HwvText::NorBase()));
  PlantFileImage p;
  fixtures::TrailerDesc t;
  t.kind = fixtures::kTrailerRSA;
  LoadPlant(&p, {{kPlantSegmentOS, OsImage(0x01010000)},
                 {kPlantSegmentDSPOS, fixtures::BuildSignedImage(fixtures::BuildDspOsBody(fixtures::DspImageFields()), {t})}});
  const std::string base = dir_.File("nor");
  EXPECT_EQ(p.BuildFlashImages(base.c_str(), hwv_.get(), true, false, nullptr), 90);
  EXPECT_TRUE(FileExists(base + "-STK-12345-001"));
  EXPECT_EQ(p.BuildFlashImages(nullptr, hwv_.get(), true, false, nullptr), 2);
  EXPECT_EQ(p.BuildFlashImages(base.c_str(), nullptr, true, false, nullptr), 2);
}

TEST_F(FlashImagesTest, AnOSAcrossTwoChipsIsSplitOnlyWhenAllowed) {
  HwvText t = HwvText::NorBase();
  t.Set("MCT_OS_FIXED", "MCT_OS_FIXED 0x01FE0000 0x0203FFFF");
  t.Drop("MCT_OS_NV").Drop("MCT_PASSWORD").FixMctCount();
  t.Add("HW_WP_DISABLED");
  t.Add("MCT_FLASH_CHIP 1 0 0x02000000 0x02FFFFFF 0x7E200001");
  ASSERT_TRUE(LoadHwv(t));
  fixtures::OsImageFields f;
  f.start = 0x01FE0000;
  f.bodySize = 0x30000;
  PlantFileImage p;
  LoadPlant(&p, {{kPlantSegmentOS, fixtures::BuildOsImage(f)}});
  const Bytes os = BytesOf(p.GetOSImage());
  ASSERT_GT(os.size(), 0x20000u);
  const std::string base = dir_.File("two");
  EXPECT_EQ(p.BuildFlashImages(base.c_str(), hwv_.get(), true, false, nullptr), 90);
  p.SetOSSpanning(true);
  ASSERT_EQ(p.BuildFlashImages(base.c_str(), hwv_.get(), true, false, nullptr), 0);
  const Bytes first = ReadFileBytes(base + "-STK-12345-001");
  const Bytes second = ReadFileBytes(base + "-1");
  ASSERT_EQ(first.size(), 0x1000000u);
  ASSERT_EQ(second.size(), 0x1000000u);
  EXPECT_TRUE(Contains(first, 0xFE0000, Bytes(os.begin(), os.begin() + 0x20000)));
  EXPECT_TRUE(Contains(second, 0, Bytes(os.begin() + 0x20000, os.end())));
}

HwvText SmallNand() {
  return HwvText::NandBase()
      .Set("MCT_FLASH_CHIP_NAND", "MCT_FLASH_CHIP_NAND 0 0 0 255 0x40EC")
      .Set("MCT_OS_FIXED_NAND", "MCT_OS_FIXED_NAND 5 150")
      .Set("MCT_FS_FIXED_NAND", "MCT_FS_FIXED_NAND 201 255")
      .Add("MCT_OS_NV_NAND 151 155");
}

TEST_F(FlashImagesTest, NandImageHasTheBootromOSAndTheNVBlocks) {
  ASSERT_TRUE(LoadHwv(SmallNand()));
  PlantFileImage p;
  LoadPlant(&p, {{kPlantSegmentBootrom, Bootrom()}, {kPlantSegmentOS, OsImage(5)}});
  const std::string base = dir_.File("nand");
  PrintRecorder r;
  ASSERT_EQ(p.BuildFlashImages(base.c_str(), hwv_.get(), true, false, &r), 0);
  const Bytes image = ReadFileBytes(base + "-DIG-54321-002");
  constexpr size_t kBlock = 0x20000;
  ASSERT_EQ(image.size(), 256 * kBlock);
  EXPECT_TRUE(Contains(image, 0, BytesOf(p.GetBootromImage())));
  EXPECT_TRUE(Contains(image, 5 * kBlock, BytesOf(p.GetOSImage())));
  const ByteView v(image.data(), image.size());
  for (uint32_t b = 0; b < 5; ++b) {
    EXPECT_EQ(v.U32((151 + b) * kBlock + 8), 0xABCDu) << b;
    EXPECT_EQ(v.U32((151 + b) * kBlock + 12), b);
  }
  // The first record in the page after the first block's marker, in the older framing.
  EXPECT_EQ(v.U32(151 * kBlock + 2048), 2048u);
  EXPECT_EQ(v.U32(151 * kBlock + 2048 + 8), 0x2002u);

  // Without the raw flag the image is written as pages with spare areas.
  const std::string spare = dir_.File("spare");
  ASSERT_EQ(p.BuildFlashImages(spare.c_str(), hwv_.get(), false, false, &r), 0);
  EXPECT_EQ(ReadFileBytes(spare + "-DIG-54321-002").size(), 256u * 64 * (2048 + 64));
}

HwvText SmallEmmc(const std::vector<std::string>& lines) {
  HwvText t = HwvText::NandBase()
                  .Set("MCT_FLASH_CHIP_NAND", "MCT_FLASH_CHIP_NAND 0 0 0 0x3FFF 0")
                  .Set("MCT_BOOTROM_NAND", "MCT_BOOTROM_NAND 0 7")
                  .Set("MCT_HWV_NAND", "MCT_HWV_NAND 0 8")
                  .Set("MCT_OS_FIXED_NAND", "MCT_OS_FIXED_NAND 9 200")
                  .Set("MCT_FS_FIXED_NAND", "MCT_FS_FIXED_NAND 201 2047");
  t.Add("MCT_NAND_CFG 0 0x200 0x200");
  t.Add("MCT_NAND_CFG 1 0x01140004 0x00FF0045");
  for (const std::string& l : lines) t.Add(l);
  return t;
}

TEST_F(FlashImagesTest, EmmcImageStartsWithTheDataIOHeader) {
  ASSERT_TRUE(LoadHwv(SmallEmmc({"MCT_BOOT0_MMC 2 0 2047", "MCT_USR_MMC 2 2048 0x3FFF"})));
  PlantFileImage p;
  LoadPlant(&p, {{kPlantSegmentBootrom, Bootrom()}, {kPlantSegmentOS, OsImage(9)}});
  const std::string base = dir_.File("emmc");
  PrintRecorder r;
  ASSERT_EQ(p.BuildFlashImages(base.c_str(), hwv_.get(), false, false, &r), 0);
  const Bytes image = ReadFileBytes(base + "-DIG-54321-002");
  ASSERT_GE(image.size(), kDataIOHeaderSize + 9 * 512 + BytesOf(p.GetOSImage()).size());
  EXPECT_EQ((image.size() - kDataIOHeaderSize) % 512, 0u);
  EXPECT_EQ(ByteView(image.data(), image.size()).U32(0), 0xAA55EC44u);
  EXPECT_TRUE(Contains(image, kDataIOHeaderSize, BytesOf(p.GetBootromImage())));
  EXPECT_TRUE(Contains(image, kDataIOHeaderSize + 9 * 512, BytesOf(p.GetOSImage())));
  PrintRecorder id;
  EXPECT_EQ(IdentifyDataIOHeader(image.data(), image.size(), &id), 0);
  EXPECT_TRUE(p.IsPartitionTableBuilt());
}

TEST_F(FlashImagesTest, EmmcWithASecondGP1EntryGives43BeforeAnyImage) {
  ASSERT_TRUE(LoadHwv(SmallEmmc({"MCT_GP1_MMC 2 0 9", "MCT_GP1_MMC 2 10 19", "MCT_USR_MMC 2 20 0x3FFF"})));
  PlantFileImage p;
  LoadPlant(&p, {{kPlantSegmentOS, OsImage(0x01010000)}});
  const std::string base = dir_.File("emmc");
  PrintRecorder r;
  EXPECT_EQ(p.BuildFlashImages(base.c_str(), hwv_.get(), false, false, &r), 43);
  EXPECT_NE(r.printed.find("More than one MCT_(46)_MMC entry"), std::string::npos);
  EXPECT_FALSE(FileExists(base + "-DIG-54321-002"));
}

// The layouts of the simulated devices (sim/sim_profiles.cc) as HWV files.
TEST_F(FlashImagesTest, SimulatedNorLayout) {
  HwvText t = HwvText::NorBase();
  t.Drop("MCT_OS_FIXED").Drop("MCT_FS_FIXED").Drop("MCT_OS_NV").Drop("MCT_PASSWORD").Drop("MCT_HWV_ENTRY");
  t.Add("MCT_BOOTROM_START 0x01000000 0x0100FFFF");
  t.Add("MCT_OS_DYNAMIC 0x01010000");
  t.Add("MCT_FS_DYNAMIC 0x10000 0x01FDFFFF 0x10000");
  t.Add("MCT_OS_NV 0x10000 0x01FE0000 0x01FEFFFF 0x10000");
  t.Add("MCT_PASSWORD 0x01FF0000");
  t.Add("MCT_HWV_ENTRY 0x0111");
  t.Add("HW_WP_DISABLED");
  t.FixMctCount();
  ASSERT_TRUE(LoadHwv(t));
  PlantFileImage p;
  LoadPlant(&p, {{kPlantSegmentBootrom, Bootrom()}, {kPlantSegmentOS, OsImage(0x01010000)}});
  const std::string base = dir_.File("sim-nor");
  ASSERT_EQ(p.BuildFlashImages(base.c_str(), hwv_.get(), true, false, nullptr), 0);
  const Bytes image = ReadFileBytes(base + "-STK-12345-001");
  ASSERT_EQ(image.size(), 0x1000000u);
  EXPECT_TRUE(Contains(image, 0, BytesOf(p.GetBootromImage())));
  EXPECT_TRUE(Contains(image, 0x10000, BytesOf(p.GetOSImage())));
  EXPECT_EQ(ByteView(image.data(), image.size()).U16(0xFE0000), 0xABD5);
}

TEST_F(FlashImagesTest, SimulatedNandLayoutWithUMPParts) {
  // The simulated NAND's parts; the device cut to 512 blocks to keep the image small.
  HwvText t = HwvText::NandBase();
  t.Set("MCT_FLASH_CHIP_NAND", "MCT_FLASH_CHIP_NAND 0 0 0 511 0x40EC");
  t.Set("MCT_OS_FIXED_NAND", "MCT_OS_FIXED_NAND 8 199");
  t.Set("MCT_FS_FIXED_NAND", "MCT_FS_FIXED_NAND 296 511");
  t.Add("MCT_OS_NV_NAND 200 215");
  t.Add("MCT_UMP_FIXED_NAND 216 295");
  ASSERT_TRUE(LoadHwv(t));
  fixtures::UmpPackageFields ump;
  ump.name = "radio";
  PlantFileImage p;
  LoadPlant(&p, {{kPlantSegmentBootrom, Bootrom()},
                 {kPlantSegmentOS, OsImage(8)},
                 {kPlantSegmentUMP, fixtures::BuildUmpPackage(ump)}});
  const std::string base = dir_.File("sim-nand");
  PrintRecorder r;
  ASSERT_EQ(p.BuildFlashImages(base.c_str(), hwv_.get(), true, false, &r), 0);
  const Bytes image = ReadFileBytes(base + "-DIG-54321-002");
  constexpr size_t kBlock = 0x20000;
  ASSERT_EQ(image.size(), 512 * kBlock);
  EXPECT_TRUE(Contains(image, 8 * kBlock, BytesOf(p.GetOSImage())));
  EXPECT_TRUE(Contains(image, 216 * kBlock, fixtures::BuildUmpPackage(ump)));
  // The active MCT in its block.
  EXPECT_TRUE(Contains(image, 4 * kBlock, hwv_->BuildMCTBlob(nullptr)));
  EXPECT_EQ(ByteView(image.data(), image.size()).U32(200 * kBlock + 8), 0xABCDu);
}

TEST_F(FlashImagesTest, SimulatedEmmcLayoutNeedsActivePartitions) {
  // The simulated eMMC's table marks no partition active: no factory image.
  HwvText t = SmallEmmc({"MCT_BOOT0_MMC 0 0 3", "MCT_BOOT1_MMC 0 0 3", "MCT_USR_MMC 0 0 0x3FFF"});
  ASSERT_TRUE(LoadHwv(t));
  PlantFileImage p;
  LoadPlant(&p, {{kPlantSegmentOS, OsImage(9)}});
  const std::string base = dir_.File("sim-emmc");
  PrintRecorder r;
  EXPECT_EQ(p.BuildFlashImages(base.c_str(), hwv_.get(), false, false, &r), 43);
  EXPECT_NE(r.printed.find("No active partitions defined"), std::string::npos);
  EXPECT_FALSE(FileExists(base + "-DIG-54321-002"));
}

}  // namespace
}  // namespace VTX_PXK
