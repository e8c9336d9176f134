/*
 * Checks the chip images that PlantFileImage::BuildFlashImages writes for NOR, NAND and eMMC
 * layouts. A test writes an HWV text file and loads it into hwv_, fills a plant with segments
 * built by the fixtures, and runs the build. It then reads the output file back from the temporary
 * directory and looks for each part at the offset its address or block number gives. The later
 * fixture adds signed containers, which are files of their own set on the plant before the build.
 * Result codes, notifier messages and the presence or absence of the output file cover the failing
 * cases.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/byte_view.h"
#include "fixtures/bootrom_image_fixtures.h"
#include "fixtures/fs_image_fixtures.h"
#include "fixtures/hwv_fixtures.h"
#include "fixtures/image_fixtures.h"
#include "fixtures/plant_fixtures.h"
#include "fixtures/small_image_fixtures.h"
#include "fixtures/tesk_fixtures.h"
#include "fixtures/ump_fixtures.h"
#include "hardware/hw_versioning.h"
#include "images/plant_file_image.h"
#include "support/recording_notifier.h"
#include "support/temp_dir.h"

namespace VTX_PXK {
namespace {

using Bytes = std::vector<uint8_t>;
using fixtures::HwvText;
using fixtures::PlantSegment;
using test_support::FileExists;
using test_support::ReadFileBytes;
using test_support::TempDir;
using test_support::WriteFileBytes;

// The unit of `start` depends on the map the test loads: NOR layouts take a byte address such as
// 0x01010000, while NAND and eMMC layouts take a block number such as 5, 8 or 9. It has to agree
// with the OS range in the HWV text.
Bytes OsImage(uint32_t start) {
  fixtures::OsImageFields f;
  f.start = start;
  return fixtures::BuildOsImage(f);
}

Bytes Bootrom() { return fixtures::BareBootrom(fixtures::MetricsWithMct()); }

// Copies the bytes, so the result stays valid after the plant that owns the image is changed or
// destroyed.
Bytes BytesOf(FileImage& image) { return Bytes(image.GetData(), image.GetData() + image.GetSize()); }

// The length test comes first, so an image shorter than expected gives false instead of a read
// past its end. Several tests rely on this when the output may have been cut short. An empty
// `part` matches at any offset within the file, so callers should pass real data.
bool Contains(const Bytes& file, size_t at, const Bytes& part) {
  return at + part.size() <= file.size() && std::equal(part.begin(), part.end(), file.begin() + at);
}

class FlashImagesTest : public ::testing::Test {
 protected:
  ::testing::AssertionResult LoadHwv(const HwvText& t) {
    const std::string text = t.Text();
    const std::string path = dir_.File("device.hwv");
    WriteFileBytes(path, Bytes(text.begin(), text.end()));
    // A fresh object for each load keeps entries of an earlier layout out of the next one. Tests
    // that loop over cases call this repeatedly and write the same device.hwv path each time.
    hwv_.reset(new HWVersioning);
    const int32_t rc = hwv_->LoadFile(path.c_str());
    if (rc != 0) return ::testing::AssertionFailure() << "HWV refused with " << rc;
    return ::testing::AssertionSuccess();
  }
  // The helper returns void because ASSERT_EQ leaves a function with a plain return. The plant
  // file is built in a local buffer, which is gone when the helper returns, so the plant cannot
  // depend on it afterwards.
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
  RecordingNotifier r;
  ASSERT_EQ(p.BuildFlashImages(base.c_str(), hwv_.get(), FlashImageForm::kRaw, SpareLayout::kAfterPage, &r), 0);
  // The chip's file name is the base path plus a suffix. The NOR layouts here give
  // "-STK-12345-001", and the NAND and eMMC layouts give "-DIG-54321-002".
  const Bytes image = ReadFileBytes(base + "-STK-12345-001");
  ASSERT_EQ(image.size(), 0x1000000u);
  // Offsets in the image count from the chip's first address. The chip starts at 0x01000000, so
  // the OS address 0x01010000 becomes offset 0x10000.
  EXPECT_TRUE(Contains(image, 0x10000, BytesOf(p.GetOSImage())));
  EXPECT_TRUE(Contains(image, 0x800000, BytesOf(p.GetFileSystemImage())));
  // Bytes that no part covers keep the erased value 0xFF. The eMMC images further down are filled
  // with 0x00 instead.
  EXPECT_EQ(image[0], 0xFF);
  EXPECT_EQ(image[0xFF0000], 0xFF);  // no bootrom: no NVRAM records
}

TEST_F(FlashImagesTest, NorNVRangeGetsTheDefaultRecordsWithABootrom) {
  // The bootrom range starts at the chip's first address, so the bootrom is expected at offset 0.
  // With a bootrom in the plant, the NV range that the previous test finds erased now receives
  // records.
  ASSERT_TRUE(LoadHwv(HwvText::NorBase().Add("MCT_BOOTROM_START 0x01000000 0x01003FFF")));
  PlantFileImage p;
  const Bytes list = fixtures::BuildSwPartList({"PART-A", "PART-B"});
  LoadPlant(
      &p, {{kPlantSegmentBootrom, Bootrom()}, {kPlantSegmentOS, OsImage(0x01010000)}, {kPlantSegmentSwPartList, list}});
  const std::string base = dir_.File("nor");
  RecordingNotifier r;
  const ResultCode rc = p.BuildFlashImages(base.c_str(), hwv_.get(), FlashImageForm::kRaw, SpareLayout::kAfterPage, &r);
  EXPECT_EQ(rc, 0);
  const Bytes image = ReadFileBytes(base + "-STK-12345-001");
  ASSERT_EQ(image.size(), 0x1000000u);
  // The first default record, 0x2002, at the start of the OS NV range.
  const ByteView v(image.data(), image.size());
  // A NOR record starts with the 16-bit word 0xABD5 and carries its record number 8 bytes in. The
  // OS NV range begins at address 0x01FF0000, hence offset 0xFF0000.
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
                 {kPlantSegmentDSPOS,
                  fixtures::BuildSignedImage(fixtures::BuildDspOsBody(fixtures::DspImageFields()), {t})}});
  const std::string base = dir_.File("nor");
  // The DSP segment has no place in this layout, so the build reports 90. That code does not
  // suppress the output: the chip's file is still written with what did fit, as the next check
  // shows.
  EXPECT_EQ(p.BuildFlashImages(base.c_str(), hwv_.get(), FlashImageForm::kRaw, SpareLayout::kAfterPage, nullptr), 90);
  EXPECT_TRUE(FileExists(base + "-STK-12345-001"));
  // A null base path and a null HWV are each refused with 2, even though the same plant has just
  // been built.
  EXPECT_EQ(p.BuildFlashImages(nullptr, hwv_.get(), FlashImageForm::kRaw, SpareLayout::kAfterPage, nullptr), 2);
  EXPECT_EQ(p.BuildFlashImages(base.c_str(), nullptr, FlashImageForm::kRaw, SpareLayout::kAfterPage, nullptr), 2);
}

TEST_F(FlashImagesTest, AnOSAcrossTwoChipsIsSplitOnlyWhenAllowed) {
  HwvText t = HwvText::NorBase();
  // The OS range crosses the chip boundary at 0x02000000. The first chip holds 0x02000000 -
  // 0x01FE0000 = 0x20000 bytes of it, and the rest belongs to the second chip.
  t.Set("MCT_OS_FIXED", "MCT_OS_FIXED 0x01FE0000 0x0203FFFF");
  // The NV range at 0x01FF0000 would lie inside the widened OS range, so it has to go. Wherever
  // entries are dropped in these tests, FixMctCount follows before the text is loaded.
  t.Drop("MCT_OS_NV").Drop("MCT_PASSWORD").FixMctCount();
  t.Add("HW_WP_DISABLED");
  t.Add("MCT_FLASH_CHIP 1 0 0x02000000 0x02FFFFFF 0x7E200001");
  ASSERT_TRUE(LoadHwv(t));
  fixtures::OsImageFields f;
  f.start = 0x01FE0000;
  // A body of 0x30000 bytes is longer than the 0x20000 bytes left on the first chip, so the OS
  // cannot fit there whole.
  f.bodySize = 0x30000;
  PlantFileImage p;
  LoadPlant(&p, {{kPlantSegmentOS, fixtures::BuildOsImage(f)}});
  const Bytes os = BytesOf(p.GetOSImage());
  // This must hold before the split below: begin() + 0x20000 would otherwise point past the end of
  // `os`.
  ASSERT_GT(os.size(), 0x20000u);
  const std::string base = dir_.File("two");
  EXPECT_EQ(p.BuildFlashImages(base.c_str(), hwv_.get(), FlashImageForm::kRaw, SpareLayout::kAfterPage, nullptr), 90);
  // Spanning is off by default, which is why the first build gives 90. The same plant, HWV and
  // base path then succeed, so the setting alone makes the difference.
  p.SetOSSpanning(true);
  ASSERT_EQ(p.BuildFlashImages(base.c_str(), hwv_.get(), FlashImageForm::kRaw, SpareLayout::kAfterPage, nullptr), 0);
  const Bytes first = ReadFileBytes(base + "-STK-12345-001");
  // The second chip's image has the suffix "-1", its chip number, where the first has the longer
  // part suffix. Its data starts at offset 0 because the OS continues at that chip's first
  // address.
  const Bytes second = ReadFileBytes(base + "-1");
  ASSERT_EQ(first.size(), 0x1000000u);
  ASSERT_EQ(second.size(), 0x1000000u);
  EXPECT_TRUE(Contains(first, 0xFE0000, Bytes(os.begin(), os.begin() + 0x20000)));
  EXPECT_TRUE(Contains(second, 0, Bytes(os.begin() + 0x20000, os.end())));
}

// A NAND of 256 blocks, numbered 0 to 255. Ranges are inclusive and must not overlap: the OS has 5
// to 150, the NV blocks 151 to 155 and the file system 201 to 255. Blocks 156 to 200 are left
// free, and the branding test uses one of them.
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
  RecordingNotifier r;
  ASSERT_EQ(p.BuildFlashImages(base.c_str(), hwv_.get(), FlashImageForm::kRaw, SpareLayout::kAfterPage, &r), 0);
  const Bytes image = ReadFileBytes(base + "-DIG-54321-002");
  // One block is 64 pages of 2048 bytes, which is 0x20000. The raw image holds page data alone, so
  // block n starts at n * 0x20000.
  constexpr size_t kBlock = 0x20000;
  ASSERT_EQ(image.size(), 256 * kBlock);
  EXPECT_TRUE(Contains(image, 0, BytesOf(p.GetBootromImage())));
  EXPECT_TRUE(Contains(image, 5 * kBlock, BytesOf(p.GetOSImage())));
  const ByteView v(image.data(), image.size());
  // Every block of the NV range 151 to 155 gets a marker, not just the first one. The word at
  // offset 12 is the block's place within the range, so block 151 holds 0 and block 155 holds 4.
  for (uint32_t b = 0; b < 5; ++b) {
    EXPECT_EQ(v.U32((151 + b) * kBlock + 8), 0xABCDu) << b;
    EXPECT_EQ(v.U32((151 + b) * kBlock + 12), b);
  }
  // The first record in the page after the first block's marker, in the older framing.
  EXPECT_EQ(v.U32(151 * kBlock + 2048), 2048u);
  EXPECT_EQ(v.U32(151 * kBlock + 2048 + 8), 0x2002u);

  // Without the raw flag the image is written as pages with spare areas.
  const std::string spare = dir_.File("spare");
  ASSERT_EQ(p.BuildFlashImages(spare.c_str(), hwv_.get(), FlashImageForm::kWithSpare, SpareLayout::kAfterPage, &r), 0);
  // Each 2048-byte page is followed by 64 spare bytes. That makes 256 * 64 = 16384 pages of 2112
  // bytes, or 34603008 bytes in all, and offsets from the raw image no longer apply.
  EXPECT_EQ(ReadFileBytes(spare + "-DIG-54321-002").size(), 256u * 64 * (2048 + 64));
}

// An eMMC of 0x4000 blocks of 512 bytes, which is 8 MiB. The second configuration line with its
// 0x200 block size makes block n start at n * 512. The caller supplies the partition lines,
// because the tests differ in which partitions exist and whether they are active.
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
  RecordingNotifier r;
  ASSERT_EQ(p.BuildFlashImages(base.c_str(), hwv_.get(), FlashImageForm::kWithSpare, SpareLayout::kAfterPage, &r), 0);
  const Bytes image = ReadFileBytes(base + "-DIG-54321-002");
  // The exact size is not fixed here, since a package built in memory ends after its last data. It
  // must at least reach the end of the OS, which starts at block 9, or 4608 bytes after the
  // header.
  ASSERT_GE(image.size(), kDataIOHeaderSize + 9 * 512 + BytesOf(p.GetOSImage()).size());
  EXPECT_EQ((image.size() - kDataIOHeaderSize) % 512, 0u);
  EXPECT_EQ(ByteView(image.data(), image.size()).U32(0), 0xAA55EC44u);
  EXPECT_TRUE(Contains(image, kDataIOHeaderSize, BytesOf(p.GetBootromImage())));
  EXPECT_TRUE(Contains(image, kDataIOHeaderSize + 9 * 512, BytesOf(p.GetOSImage())));
  RecordingNotifier id;
  // The header is also read back through the library's own parser, which must accept what the
  // build wrote.
  EXPECT_EQ(IdentifyDataIOHeader(image.data(), image.size(), &id), 0);
  EXPECT_TRUE(p.IsPartitionTableBuilt());
}

TEST_F(FlashImagesTest, EmmcWithASecondGP1EntryGives43BeforeAnyImage) {
  ASSERT_TRUE(LoadHwv(SmallEmmc({"MCT_GP1_MMC 2 0 9", "MCT_GP1_MMC 2 10 19", "MCT_USR_MMC 2 20 0x3FFF"})));
  PlantFileImage p;
  // The OS start is no block of this chip, but that does not matter: the duplicate partition entry
  // stops the build before parts are placed.
  LoadPlant(&p, {{kPlantSegmentOS, OsImage(0x01010000)}});
  const std::string base = dir_.File("emmc");
  RecordingNotifier r;
  EXPECT_EQ(p.BuildFlashImages(base.c_str(), hwv_.get(), FlashImageForm::kWithSpare, SpareLayout::kAfterPage, &r), 43);
  EXPECT_NE(r.printed.find("More than one MCT_(46)_MMC entry"), std::string::npos);
  EXPECT_FALSE(FileExists(base + "-DIG-54321-002"));
}

// The layouts of the simulated devices (sim/sim_profiles.cc) as HWV files.
TEST_F(FlashImagesTest, SimulatedNorLayout) {
  HwvText t = HwvText::NorBase();
  // The fixed ranges go out before the dynamic ones come in, so the layout does not describe the
  // same area twice. The count is corrected once, after the last addition.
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
  ASSERT_EQ(p.BuildFlashImages(base.c_str(), hwv_.get(), FlashImageForm::kRaw, SpareLayout::kAfterPage, nullptr), 0);
  const Bytes image = ReadFileBytes(base + "-STK-12345-001");
  ASSERT_EQ(image.size(), 0x1000000u);
  EXPECT_TRUE(Contains(image, 0, BytesOf(p.GetBootromImage())));
  EXPECT_TRUE(Contains(image, 0x10000, BytesOf(p.GetOSImage())));
  // The NV range here starts at 0x01FE0000, so its first record is at offset 0xFE0000, not at
  // 0xFF0000 as in the base layout.
  EXPECT_EQ(ByteView(image.data(), image.size()).U16(0xFE0000), 0xABD5);
}

TEST_F(FlashImagesTest, SimulatedNandLayoutWithUMPParts) {
  // The simulated NAND's parts; the device cut to 512 blocks to keep the image small.
  HwvText t = HwvText::NandBase();
  t.Set("MCT_FLASH_CHIP_NAND", "MCT_FLASH_CHIP_NAND 0 0 0 511 0x40EC");
  // The OS range begins at block 8, and the OS image below is built with the same start. The
  // ranges then follow without gaps: NV blocks 200 to 215, UMP blocks 216 to 295 and the file
  // system from 296.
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
  RecordingNotifier r;
  ASSERT_EQ(p.BuildFlashImages(base.c_str(), hwv_.get(), FlashImageForm::kRaw, SpareLayout::kAfterPage, &r), 0);
  const Bytes image = ReadFileBytes(base + "-DIG-54321-002");
  constexpr size_t kBlock = 0x20000;
  ASSERT_EQ(image.size(), 512 * kBlock);
  EXPECT_TRUE(Contains(image, 8 * kBlock, BytesOf(p.GetOSImage())));
  // The package is built a second time from the same fields, so the check relies on the fixture
  // giving the same bytes for the same input.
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
  RecordingNotifier r;
  EXPECT_EQ(p.BuildFlashImages(base.c_str(), hwv_.get(), FlashImageForm::kWithSpare, SpareLayout::kAfterPage, &r), 43);
  EXPECT_NE(r.printed.find("No active partitions defined"), std::string::npos);
  EXPECT_FALSE(FileExists(base + "-DIG-54321-002"));
}

// ------------------------------------------------ signed flash-image containers

constexpr uint32_t kEmmcBlock = 512;
constexpr uint64_t kEmmcPackage = kDataIOHeaderSize + 0x4000ull * kEmmcBlock;  // header and blocks 0 to 0x3FFF

/// A hybrid container of one user file-system chunk with `runs` of `blockSize`-byte blocks.
fixtures::TeskDesc RunsDesc(const std::vector<fixtures::TeskRun>& runs, uint32_t blockSize = kEmmcBlock) {
  fixtures::TeskDesc d = fixtures::FileSystemTeskDesc(0x4101);
  // A run is a first block and a block count: {300, 4} covers blocks 300 to 303. Only chunk 0 is
  // changed, and the rest of the description stays as the fixture made it.
  d.v2Chunks[0].runs = runs;
  d.v2Chunks[0].blockSize = blockSize;
  return d;
}

/// A version-1-only container of one chunk with `runs`.
fixtures::TeskDesc V1RunsDesc(const std::vector<fixtures::TeskRun>& runs) {
  fixtures::TeskDesc d;
  fixtures::TeskChunk c;
  c.blockSize = kEmmcBlock;
  c.runs = runs;
  d.v1Chunks = {c};
  return d;
}

// Adds signed containers to the plant tests. The bytes of each container are kept under its file
// name, so a test can later cut out one run's data and look for it in the chip image.
class FlashImagesTeskTest : public FlashImagesTest {
 protected:
  /// Builds the container of `desc` into a file and sets it as container `index`.
  void SetTesk(PlantFileImage* p, uint32_t index, const fixtures::TeskDesc& desc, const std::string& name,
               fixtures::TeskLayout* layout) {
    // Reusing a name replaces both the stored bytes and the file, so `layout` must come from the
    // latest call for that name. BuildTesk fills it with the position of each run's data.
    containers_[name] = fixtures::BuildTesk(desc, layout);
    const std::string path = dir_.Write(name, containers_[name]);
    TESKFileImage image;
    ASSERT_EQ(image.OpenFile(path.c_str(), nullptr), 0);
    // The plant takes over the contents of `image`, so the local object may go out of scope. The
    // file itself has to stay on disk, because the build opens it again to copy the data.
    ASSERT_EQ(p->SetTESKImage(index, &image), 0);
  }
  /// The data of run `k` of the container `name`.
  Bytes RunData(const std::string& name, const fixtures::TeskLayout& layout, size_t k) {
    const Bytes& c = containers_[name];
    // Each entry is an offset and a length within the container file. at() throws for a run number
    // that does not exist, where operator[] would read out of bounds.
    const auto& run = layout.runData.at(k);
    return Bytes(c.begin() + static_cast<std::ptrdiff_t>(run.first),
                 c.begin() + static_cast<std::ptrdiff_t>(run.first + run.second));
  }
  std::map<std::string, Bytes> containers_;
};

// Searches the leveled messages only. Text that arrives through the notifier's `printed` string
// has to be searched there instead.
bool HasMessage(const RecordingNotifier& r, const std::string& part) {
  for (const RecordingNotifier::LeveledMessage& m : r.leveled)
    if (m.text.find(part) != std::string::npos) return true;
  return false;
}

TEST_F(FlashImagesTeskTest, FileBackedEmmcPackageGetsEveryRunOnTheChip) {
  ASSERT_TRUE(LoadHwv(SmallEmmc({"MCT_BOOT0_MMC 2 0 2047", "MCT_USR_MMC 2 2048 0x3FFF"})));
  PlantFileImage p;
  LoadPlant(&p, {{kPlantSegmentBootrom, Bootrom()}, {kPlantSegmentOS, OsImage(9)}});
  p.SetPackageMemoryLimit(0);  // the package lives in a temporary file
  // Runs: in the boot partition, across into the user partition, past the
  // last block, and ending past the chip.
  fixtures::TeskLayout a, b;
  // With the chip ending at block 0x3FFF, the first two runs are written, the second over the
  // partition boundary at 2048. The run at 0x5000 lies wholly outside, and {0x3FFE, 4} would end
  // at 0x4001. Runs that cannot be placed do not fail the build as long as the container has
  // others that can.
  SetTesk(&p, 0, RunsDesc({{300, 4}, {2046, 3}, {0x5000, 2}, {0x3FFE, 4}}), "a.tesk", &a);
  SetTesk(&p, 1, V1RunsDesc({{0x3000, 2}}), "b.tesk", &b);
  const std::string base = dir_.File("emmc");
  RecordingNotifier r;
  ASSERT_EQ(p.BuildFlashImages(base.c_str(), hwv_.get(), FlashImageForm::kWithSpare, SpareLayout::kAfterPage, &r), 0);
  // Confirms that the limit of 0 took effect. Container data reaches the image only through a
  // file-backed package, so the checks below depend on it.
  EXPECT_NE(r.printed.find("using a file"), std::string::npos);
  const Bytes image = ReadFileBytes(base + "-DIG-54321-002");
  // A file-backed package keeps its whole blocks: it is not cut.
  ASSERT_EQ(image.size(), kEmmcPackage);
  EXPECT_EQ(ByteView(image.data(), image.size()).U32(0), 0xAA55EC44u);
  EXPECT_TRUE(Contains(image, kDataIOHeaderSize + 9 * kEmmcBlock, BytesOf(p.GetOSImage())));
  EXPECT_TRUE(Contains(image, kDataIOHeaderSize + 300 * kEmmcBlock, RunData("a.tesk", a, 0)));
  EXPECT_TRUE(Contains(image, kDataIOHeaderSize + 2046 * kEmmcBlock, RunData("a.tesk", a, 1)));
  EXPECT_TRUE(Contains(image, kDataIOHeaderSize + 0x3000ull * kEmmcBlock, RunData("b.tesk", b, 0)));
  // The run that ends past the chip left its blocks as they were (fill 0x00).
  EXPECT_TRUE(Contains(image, kDataIOHeaderSize + 0x3FFEull * kEmmcBlock, Bytes(2 * kEmmcBlock, 0x00)));
  // The message gives inclusive hexadecimal block numbers: 300 is 0x12C, and four blocks end at
  // 303, or 0x12F.
  EXPECT_TRUE(HasMessage(r, "index 0, blocks 0x12C-0x12F"));
}

TEST_F(FlashImagesTeskTest, AContainerThatNoChipTakesGives90) {
  struct Case {
    const char* name;
    std::vector<fixtures::TeskRun> runs;
    uint32_t blockSize;
    uint32_t index;
    bool fileBacked;
    int32_t result;
  };
  // The same run succeeds or fails by package kind alone: 0 when file-backed, 90 when in memory.
  // Off the chip means that no run fits whole: 0x4000 is one past the last block, and {0x3FFF, 2}
  // starts on the last block but ends beyond it. A container with 256-byte blocks does not match
  // the chip's 512.
  const Case cases[] = {
      {"on the chip", {{300, 2}}, kEmmcBlock, 0, true, 0},
      {"second container on the chip", {{300, 2}}, kEmmcBlock, 1, true, 0},
      {"in-memory package", {{300, 2}}, kEmmcBlock, 0, false, 90},
      {"second container, in-memory package", {{300, 2}}, kEmmcBlock, 1, false, 90},
      {"every run off the chip", {{0x4000, 2}, {0x3FFF, 2}}, kEmmcBlock, 0, true, 90},
      {"blocks of another size", {{300, 2}}, 256, 0, true, 90},
  };
  ASSERT_TRUE(LoadHwv(SmallEmmc({"MCT_BOOT0_MMC 2 0 2047", "MCT_USR_MMC 2 2048 0x3FFF"})));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PlantFileImage p;
    LoadPlant(&p, {{kPlantSegmentOS, OsImage(9)}});
    if (c.fileBacked) p.SetPackageMemoryLimit(0);
    fixtures::TeskLayout layout;
    SetTesk(&p, c.index, RunsDesc(c.runs, c.blockSize), "c.tesk", &layout);
    const std::string base = dir_.File("emmc");
    RecordingNotifier r;
    EXPECT_EQ(p.BuildFlashImages(base.c_str(), hwv_.get(), FlashImageForm::kWithSpare, SpareLayout::kAfterPage, &r),
              c.result);
    const Bytes image = ReadFileBytes(base + "-DIG-54321-002");
    // The image exists even when the result is 90, so it can be read in every case. An in-memory
    // image may end before block 300, in which case Contains returns false.
    EXPECT_EQ(Contains(image, kDataIOHeaderSize + 300 * kEmmcBlock, RunData("c.tesk", layout, 0)), c.result == 0);
    // Emptied again, the container counts no more.
    ASSERT_EQ(p.SetTESKImage(c.index, nullptr), 0);
    EXPECT_EQ(p.BuildFlashImages(base.c_str(), hwv_.get(), FlashImageForm::kWithSpare, SpareLayout::kAfterPage, &r), 0);
  }
}

TEST_F(FlashImagesTeskTest, AContainerWhoseFileIsGoneLeavesNoImage) {
  ASSERT_TRUE(LoadHwv(SmallEmmc({"MCT_BOOT0_MMC 2 0 2047", "MCT_USR_MMC 2 2048 0x3FFF"})));
  PlantFileImage p;
  LoadPlant(&p, {{kPlantSegmentOS, OsImage(9)}});
  p.SetPackageMemoryLimit(0);
  fixtures::TeskLayout layout;
  SetTesk(&p, 0, RunsDesc({{300, 2}}), "gone.tesk", &layout);
  // The container was opened and accepted earlier, so only the build can notice that its file is
  // missing. This is a harder failure than a container that fits nowhere: the result is 17 and no
  // chip image is left behind.
  ASSERT_EQ(std::remove(dir_.File("gone.tesk").c_str()), 0);
  const std::string base = dir_.File("emmc");
  RecordingNotifier r;
  EXPECT_EQ(p.BuildFlashImages(base.c_str(), hwv_.get(), FlashImageForm::kWithSpare, SpareLayout::kAfterPage, &r), 17);
  EXPECT_TRUE(HasMessage(r, "Failed to open TESK image.  Cannot inject TESK data."));
  EXPECT_FALSE(FileExists(base + "-DIG-54321-002"));
}

TEST_F(FlashImagesTeskTest, InMemoryEmmcPackageIsCutToWholeBlocksAfterItsLastData) {
  ASSERT_TRUE(LoadHwv(SmallEmmc({"MCT_BOOT0_MMC 2 0 2047", "MCT_USR_MMC 2 2048 0x3FFF"})));
  const Bytes plant =
      fixtures::BuildPlantFile({{kPlantSegmentBootrom, Bootrom()}, {kPlantSegmentOS, OsImage(9)}}, 0x10008);
  PlantFileImage memory, file;
  ASSERT_EQ(memory.LoadImageBuffer(plant.data(), plant.size()), 0);
  ASSERT_EQ(file.LoadImageBuffer(plant.data(), plant.size()), 0);
  // Both plants hold the same segments and differ only in where the package is built, so any
  // difference between the two outputs comes from that.
  file.SetPackageMemoryLimit(0);
  RecordingNotifier r;
  ASSERT_EQ(memory.BuildFlashImages(dir_.File("memory").c_str(), hwv_.get(), FlashImageForm::kWithSpare,
                                    SpareLayout::kAfterPage, &r),
            0);
  ASSERT_EQ(file.BuildFlashImages(dir_.File("file").c_str(), hwv_.get(), FlashImageForm::kWithSpare,
                                  SpareLayout::kAfterPage, &r),
            0);
  const Bytes cut = ReadFileBytes(dir_.File("memory") + "-DIG-54321-002");
  const Bytes whole = ReadFileBytes(dir_.File("file") + "-DIG-54321-002");
  ASSERT_EQ(whole.size(), kEmmcPackage);
  const uint64_t block = memory.GetEMMCBlockSize();
  // The value is used as a divisor below, so the test stops here if the plant reports anything but
  // 512.
  ASSERT_EQ(block, kEmmcBlock);
  // The cut image is the whole one up to the end of the block that holds its last data.
  size_t last = whole.size();
  while (last > kDataIOHeaderSize && whole[last - 1] == 0x00) --last;
  // Rounds up to whole blocks counted from the end of the header, not from the start of the file.
  // Data ending 513 bytes after the header gives (513 + 511) / 512 * 512 = 1024. Zero bytes at the
  // end of the data look like fill to the scan, but the rounding hides that within a block.
  const size_t expected = kDataIOHeaderSize + (last - kDataIOHeaderSize + block - 1) / block * block;
  EXPECT_EQ(cut.size(), expected);
  // Without this, a package that was not cut at all could pass whenever data reached the last
  // block.
  EXPECT_LT(cut.size(), whole.size());
  EXPECT_TRUE(Contains(whole, 0, cut));
}

TEST_F(FlashImagesTest, BrandingMarkerStartsTheBrandingRangeOnEveryMap) {
  const HwvText emmc = SmallEmmc({"MCT_BOOT0_MMC 2 0 2047", "MCT_USR_MMC 2 2048 0x3FFF"});
  struct Case {
    const char* name;
    HwvText hwv;
    uint32_t osStart;
    const char* image;
    int64_t markerAt;  // -1: no marker anywhere
  };
  // Each offset comes from the first address or block of the branding range: 0x01FF8000 on NOR is
  // 0xFF8000, and block 3000 on eMMC is 3000 * 512 bytes after the header. The eMMC image keeps
  // that header even in raw form. The NAND and eMMC blocks chosen lie outside the OS, NV and file
  // system ranges. `emmc` is const, so it is copied before a line is added.
  const Case cases[] = {
      {"NOR", HwvText::NorBase().Add("MCT_BRANDING 0x01FF8000 0x01FF8FFF"), 0x01010000, "-STK-12345-001", 0xFF8000},
      {"NAND", SmallNand().Add("MCT_BRANDING 160 160"), 5, "-DIG-54321-002", 160 * 0x20000ll},
      {"eMMC", HwvText(emmc).Add("MCT_BRANDING 3000 3000"), 9, "-DIG-54321-002", kDataIOHeaderSize + 3000 * 512ll},
      // The NAND branding entry is another type: it gets no marker.
      {"NAND, type 54 only", SmallNand().Add("MCT_BRANDING_NAND 160 160"), 5, "-DIG-54321-002", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(LoadHwv(c.hwv));
    PlantFileImage p;
    LoadPlant(&p, {{kPlantSegmentOS, OsImage(c.osStart)}});
    const std::string base = dir_.File("branded");
    ASSERT_EQ(p.BuildFlashImages(base.c_str(), hwv_.get(), FlashImageForm::kRaw, SpareLayout::kAfterPage, nullptr), 0);
    const Bytes image = ReadFileBytes(base + c.image);
    const Bytes marker = {0x8D, 0x8C, 0x8B, 0x8A};
    if (c.markerAt < 0) {
      // The whole image is searched, so a marker written at some other offset would also be
      // caught.
      EXPECT_EQ(std::search(image.begin(), image.end(), marker.begin(), marker.end()), image.end());
    } else {
      EXPECT_TRUE(Contains(image, static_cast<size_t>(c.markerAt), marker));
    }
  }
}

TEST_F(FlashImagesTest, OTPBlockEndsChipZerosImageOnEveryMap) {
  const HwvText emmc = SmallEmmc({"MCT_BOOT0_MMC 2 0 2047", "MCT_USR_MMC 2 2048 0x3FFF"});
  struct Case {
    const char* name;
    HwvText hwv;
    uint32_t osStart;
    bool packageInFile;
    const char* image;
    uint64_t otpEnd;  // where chip 0's image ends in its package
  };
  const Case cases[] = {
      {"NOR", HwvText::NorBase(), 0x01010000, false, "-STK-12345-001", 0x1000000},
      {"eMMC", emmc, 9, false, "-DIG-54321-002", kDataIOHeaderSize + 0x4000ull * 512},
      {"eMMC, package in a file", emmc, 9, true, "-DIG-54321-002", kDataIOHeaderSize + 0x4000ull * 512},
  };
  // '0' 0xFFFD, '1' 0xFFFE, any other character 0xFFFF, as u16 words in order.
  const char bits[] = "0101x0000000000000000000000000-1";
  Bytes words;
  // Each of the 32 characters becomes one word, low byte first, 64 bytes in total. The start
  // "0101x" gives FD FF FE FF FD FF FE FF FF FF.
  for (int k = 0; k < 32; ++k) {
    const uint16_t w = bits[k] == '0' ? 0xFFFD : bits[k] == '1' ? 0xFFFE : 0xFFFF;
    words.push_back(static_cast<uint8_t>(w));
    words.push_back(static_cast<uint8_t>(w >> 8));
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(LoadHwv(c.hwv));
    PlantFileImage p;
    LoadPlant(&p, {{kPlantSegmentBootrom, Bootrom()}, {kPlantSegmentOS, OsImage(c.osStart)}});
    ASSERT_EQ(p.SetOTPBlock(bits), 0);
    if (c.packageInFile) p.SetPackageMemoryLimit(0);
    const std::string base = dir_.File("otp");
    ASSERT_EQ(p.BuildFlashImages(base.c_str(), hwv_.get(), FlashImageForm::kRaw, SpareLayout::kAfterPage, nullptr), 0);
    const Bytes image = ReadFileBytes(base + c.image);
    // This holds for the in-memory eMMC package too. The OTP words end in the chip's last block
    // and are not zero, so nothing after them is left to cut.
    ASSERT_EQ(image.size(), c.otpEnd);
    EXPECT_TRUE(Contains(image, c.otpEnd - 64, words));
    // The bootrom is at offset 0 on NOR and directly after the header on eMMC, so either place is
    // accepted.
    EXPECT_TRUE(Contains(image, 0, BytesOf(p.GetBootromImage())) ||
                Contains(image, kDataIOHeaderSize, BytesOf(p.GetBootromImage())));
  }
}

// A plant read from a file keeps its file system in the file: its factory
// images are the same as those of the plant read into memory.
TEST_F(FlashImagesTest, APlantReadFromAFileBuildsTheSameImages) {
  // An eMMC device of 256 blocks of 64 KiB, the file system's sector size.
  HwvText emmc = HwvText::NandBase()
                     .Set("MCT_FLASH_CHIP_NAND", "MCT_FLASH_CHIP_NAND 0 0 0 0xFF 0")
                     .Set("MCT_BOOTROM_NAND", "MCT_BOOTROM_NAND 0 7")
                     .Set("MCT_HWV_NAND", "MCT_HWV_NAND 0 8")
                     .Set("MCT_OS_FIXED_NAND", "MCT_OS_FIXED_NAND 9 50")
                     .Set("MCT_FS_FIXED_NAND", "MCT_FS_FIXED_NAND 51 255");
  // The third number of the first line makes a block 0x10000 bytes, where SmallEmmc has 0x200.
  // Block 51, the start of the file system range, is therefore 0x330000 bytes after the header.
  for (const char* line : {"MCT_NAND_CFG 0 0x200 0x10000", "MCT_NAND_CFG 1 0x01140004 0x00FF0045",
                           "MCT_BOOT0_MMC 2 0 31", "MCT_USR_MMC 2 32 0xFF"})
    emmc.Add(line);
  struct Case {
    const char* name;
    HwvText hwv;
    uint32_t osStart;
    uint32_t fsSectorSize;
    bool packageInFile;
    const char* image;
    uint64_t fsAt;
  };
  const Case cases[] = {
      {"NOR", HwvText::NorBase(), 0x01010000, 0x10000, false, "-STK-12345-001", 0x800000},
      {"NAND", SmallNand(), 5, 0x20000, false, "-DIG-54321-002", 201 * 0x20000ull},
      {"eMMC", emmc, 9, 0x10000, false, "-DIG-54321-002", kDataIOHeaderSize + 51 * 0x10000ull},
      {"eMMC, package in a file", emmc, 9, 0x10000, true, "-DIG-54321-002", kDataIOHeaderSize + 51 * 0x10000ull},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(LoadHwv(c.hwv));
    fixtures::FsImageFields f;
    f.sectorCount = 3;
    // The sector size follows the map: 0x20000 on NAND, equal to its block, and 0x10000 on the
    // eMMC layout above.
    f.sectorSize = c.fsSectorSize;
    const Bytes sectors = fixtures::BuildFsSectors(f.sectorCount, f.sectorSize);
    const Bytes plant = fixtures::BuildPlantFile({{kPlantSegmentBootrom, Bootrom()},
                                                  {kPlantSegmentOS, OsImage(c.osStart)},
                                                  {kPlantSegmentFileSystem, fixtures::BuildFsImageFile(f, sectors)}},
                                                 0x10008);
    PlantFileImage memory, file;
    ASSERT_EQ(memory.LoadImageBuffer(plant.data(), plant.size()), 0);
    ASSERT_EQ(file.LoadImageFileQuiet(dir_.Write("source.plant", plant).c_str(), 0, 0), 0);
    // If the file system had been read into memory here as well, both plants would take the same
    // path and the comparison would prove nothing.
    ASSERT_TRUE(file.GetFileSystemImage().IsFileRegion());
    if (c.packageInFile) {
      memory.SetPackageMemoryLimit(0);
      file.SetPackageMemoryLimit(0);
    }
    RecordingNotifier r;
    ASSERT_EQ(memory.BuildFlashImages(dir_.File("memory").c_str(), hwv_.get(), FlashImageForm::kRaw,
                                      SpareLayout::kAfterPage, &r),
              0);
    ASSERT_EQ(
        file.BuildFlashImages(dir_.File("file").c_str(), hwv_.get(), FlashImageForm::kRaw, SpareLayout::kAfterPage, &r),
        0);
    const Bytes expected = ReadFileBytes(dir_.File("memory") + c.image);
    const Bytes built = ReadFileBytes(dir_.File("file") + c.image);
    // Comparing the two images alone would pass if both lacked the file system, so the sectors are
    // also looked for at their expected place.
    EXPECT_TRUE(Contains(built, c.fsAt, sectors));
    EXPECT_TRUE(built == expected);
  }
}

TEST(PlantTeskSetterTest, TakesOverALoadedContainer) {
  TempDir dir;
  const std::string path = dir.Write("c.tesk", fixtures::BuildTesk(fixtures::FileSystemTeskDesc(0x4101)));
  PlantFileImage p;
  TESKFileImage notLoaded;
  // Ownership moves only on success. A container that is not loaded gives 16 and leaves the plant
  // empty, and index 2 gives 4 with the caller's image still loaded, so it can be used again for
  // index 1. Passing null empties a slot and also returns 0.
  EXPECT_EQ(p.SetTESKImage(0, &notLoaded), 16);
  EXPECT_FALSE(p.HasContent());
  TESKFileImage image;
  ASSERT_EQ(image.OpenFile(path.c_str(), nullptr), 0);
  EXPECT_EQ(p.SetTESKImage(2, &image), 4);
  EXPECT_TRUE(image.IsLoaded());
  ASSERT_EQ(p.SetTESKImage(1, &image), 0);
  EXPECT_FALSE(image.IsLoaded());  // taken over, left empty
  // The slots are independent: filling slot 1 leaves slot 0 empty, and slot 1 needs no container
  // before it.
  EXPECT_FALSE(p.HasTESKImage(0));
  ASSERT_TRUE(p.HasTESKImage(1));
  EXPECT_TRUE(p.HasContent());
  EXPECT_EQ(std::string(p.GetTESKImage(1).GetFileName()), path);
  EXPECT_EQ(p.GetTESKImage(1).GetRegionCount(), 1u);
  MemoryRegion r;
  ASSERT_EQ(p.GetTESKImage(1).GetRegion(0, &r), 0);
  EXPECT_EQ(r.GetStart(), 0u);
  EXPECT_EQ(r.GetEnd(), 3u);
  ASSERT_EQ(p.SetTESKImage(1, nullptr), 0);
  EXPECT_FALSE(p.HasTESKImage(1));
}

}  // namespace
}  // namespace VTX_PXK
