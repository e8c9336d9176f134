/*
 * Checks that QCNVFileImage reads its versioned headers from files and from memory, matches
 * hardware ids, saves itself and finds its place in a flash map. The tests build a header and data
 * with BuildQcnvFile, load them, and look at the result code, the data and IsValid. The two load
 * paths follow different rules for the same version, so both are covered. Saving produces a
 * version 0x20000 header whatever version was loaded, and an image that was never loaded is
 * refused by the save and region calls.
 */
#include "images/qcnv_file_image.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/byte_view.h"
#include "hardware/memory_map.h"
#include "support/recording_notifier.h"
#include "tests/fixtures/metrics_fixtures.h"
#include "tests/fixtures/small_image_fixtures.h"
#include "tests/support/temp_dir.h"

namespace VTX_PXK {
namespace {

using fixtures::BuildQcnvFile;
using fixtures::QcnvFields;

// Gives 1, 4, 7, 10 and so on, modulo 256. Neighbouring bytes differ, so data taken from the wrong
// offset does not compare equal.
std::vector<uint8_t> Data(size_t n) {
  std::vector<uint8_t> d(n);
  for (size_t i = 0; i < n; ++i) d[i] = static_cast<uint8_t>(i * 3 + 1);
  return d;
}

// Numbers the files, so several loads in one test do not overwrite each other's input.
struct QCNVFileImageTest : ::testing::Test {
  ResultCode LoadFile(QCNVFileImage* image, const std::vector<uint8_t>& bytes) {
    return image->LoadImageFile(dir.Write("nv" + std::to_string(files++) + ".qcn", bytes).c_str());
  }
  test_support::TempDir dir;
  int files = 0;
};

TEST_F(QCNVFileImageTest, FileHeadersByVersion) {
  QcnvFields v1;
  v1.version = 0x10000;
  QCNVFileImage image;
  ASSERT_EQ(LoadFile(&image, BuildQcnvFile(v1, Data(100))), 0);
  EXPECT_EQ(image.GetSize(), 100u);
  EXPECT_EQ(image.GetData()[0], 1);
  EXPECT_EQ(image.GetHardwareIdOffset(), kQCNVNoHardwareId);
  // Version 1 compares the length word with the file: 99 against 100 bytes is refused. The failed
  // load also ends the validity of the image loaded just before.
  v1.dataLength = 99;
  EXPECT_EQ(LoadFile(&image, BuildQcnvFile(v1, Data(100))), 16);
  EXPECT_FALSE(image.IsValid());

  QcnvFields v2;
  v2.hwidOffset = 8;
  v2.dataLength = 5000;  // not compared with the file size in version 2
  ASSERT_EQ(LoadFile(&image, BuildQcnvFile(v2, Data(64))), 0);
  EXPECT_EQ(image.GetSize(), 64u);
  EXPECT_EQ(image.GetHeaderWord(6), 0xA5A5A5A5u);

  QcnvFields shortHeader;
  // A 20-byte header holds words 0 to 4. Later words read as 0xFFFFFFFF, so word 5, the
  // hardware-id offset, comes out as "none", and the data starts at 20.
  shortHeader.headerSize = 20;  // words 5 to 7 are not in the header
  ASSERT_EQ(LoadFile(&image, BuildQcnvFile(shortHeader, Data(64))), 0);
  EXPECT_EQ(image.GetHardwareIdOffset(), kQCNVNoHardwareId);
  EXPECT_EQ(image.GetHeaderWord(7), 0xFFFFFFFFu);
  EXPECT_EQ(image.GetSize(), 64u);

  // Between 0x10001 and 0x1FFFF a file has a 16-byte header; the same bytes
  // in memory would need a header-size word.
  QcnvFields between;
  between.version = 0x10001;
  std::vector<uint8_t> betweenBytes = BuildQcnvFile(between, Data(30));
  ASSERT_EQ(betweenBytes.size(), 46u);
  ASSERT_EQ(LoadFile(&image, betweenBytes), 0);
  EXPECT_EQ(image.GetSize(), 30u);
  QCNVFileImage fromMemory;
  // In memory the word at 16 is taken as the header size. Here it is already data, 01 04 07 0A, or
  // 0x0A070401, which cannot fit a 46-byte buffer.
  EXPECT_EQ(fromMemory.LoadImageBuffer(betweenBytes.data(), betweenBytes.size()), 16);

  struct Case {
    const char* label;
    uint32_t magic, version;
    ResultCode rc;
  } cases[] = {{"bad magic", 0xC7D1BD2D, 0x20000, 16}, {"major 3", kQCNVMagic, 0x30000, 10}};
  // `image` still holds a good load when the first case runs, so the IsValid check also shows that
  // a failure replaces that state.
  for (const Case& c : cases) {
    QcnvFields f;
    f.magic = c.magic;
    f.version = c.version;
    EXPECT_EQ(LoadFile(&image, BuildQcnvFile(f, Data(8))), c.rc) << c.label;
    EXPECT_FALSE(image.IsValid()) << c.label;
  }
  // One byte less than the 16-byte header. A file this short gives 19, while a short buffer gives
  // 16 in the next test.
  EXPECT_EQ(LoadFile(&image, std::vector<uint8_t>(15, 0)), 19);
  EXPECT_EQ(image.LoadImageFile(nullptr), 4);
  EXPECT_EQ(image.LoadImageFile(dir.File("absent").c_str()), 17);
}

TEST_F(QCNVFileImageTest, BufferHeaders) {
  QcnvFields v1;
  v1.version = 0x10000;
  std::vector<uint8_t> bytes = BuildQcnvFile(v1, Data(40));
  QCNVFileImage image;
  ASSERT_EQ(image.LoadImageBuffer(bytes.data(), bytes.size()), 0);
  EXPECT_EQ(image.GetSize(), 40u);

  QcnvFields v2;
  v2.headerSize = 20;
  bytes = BuildQcnvFile(v2, Data(40));
  ASSERT_EQ(image.LoadImageBuffer(bytes.data(), bytes.size()), 0);
  EXPECT_EQ(image.GetHardwareIdOffset(), kQCNVNoHardwareId);
  // Without a stored hardware id the image still judges the device: of these three ids, 0x7E000104
  // and 0x7E000107 are accepted and 0x7E000105 is not.
  EXPECT_FALSE(image.IsHardwareMismatch(0x7E000104));
  EXPECT_FALSE(image.IsHardwareMismatch(0x7E000107));
  EXPECT_TRUE(image.IsHardwareMismatch(0x7E000105));

  // Version 0x10001 reads a header-size word from memory (here 20).
  std::vector<uint8_t> mid = BuildQcnvFile(v2, Data(40));
  // Bytes 4 to 6 turn the little-endian version 0x00020000 into 0x00010001; byte 7 is already
  // zero.
  mid[4] = 0x01;
  mid[5] = 0x00;
  mid[6] = 0x01;
  mid[16] = 20;
  ASSERT_EQ(image.LoadImageBuffer(mid.data(), mid.size()), 0);

  struct Case {
    const char* label;
    std::vector<uint8_t> bytes;
    ResultCode rc;
  };
  QcnvFields wrongLength;
  // 41 against 40 data bytes. From memory version 2 does compare the lengths, unlike the same
  // version read from a file.
  wrongLength.dataLength = 41;
  QcnvFields major3;
  major3.version = 0x30000;
  const Case cases[] = {
      {"lengths do not add up", BuildQcnvFile(wrongLength, Data(40)), 16},
      {"major 3", BuildQcnvFile(major3, Data(40)), 10},
      {"shorter than a header", std::vector<uint8_t>(bytes.begin(), bytes.begin() + 12), 16},
  };
  for (const Case& c : cases) {
    // A new object per case, so no earlier load can influence the outcome.
    QCNVFileImage fresh;
    EXPECT_EQ(fresh.LoadImageBuffer(c.bytes.data(), c.bytes.size()), c.rc) << c.label;
    EXPECT_FALSE(fresh.IsValid()) << c.label;
  }
  EXPECT_EQ(image.LoadImageBuffer(nullptr, 10), 2);
}

TEST_F(QCNVFileImageTest, HardwareIdAtItsOffset) {
  QcnvFields f;
  f.hwidOffset = 8;
  std::vector<uint8_t> data = Data(16);
  // Stores the id low byte first, as 00 11 00 7E in data bytes 8 to 11.
  for (int i = 0; i < 4; ++i) data[8 + i] = static_cast<uint8_t>(0x7E001100u >> (8 * i));
  std::vector<uint8_t> bytes = BuildQcnvFile(f, data);
  QCNVFileImage image;
  ASSERT_EQ(LoadFile(&image, bytes), 0);
  EXPECT_FALSE(image.IsHardwareMismatch(0x7E001100));
  EXPECT_TRUE(image.IsHardwareMismatch(0x7E001104));
  RecordingNotifier r;
  image.Print(&r, 0);
  EXPECT_EQ(r.printed,
            "Qualcomm NV:\n"
            "    Data Version:      1.2.3.4\n"
            "    Data Length:       0x10\n"
            "    HWID:              0x7E001100\n"
            "\n");
  // 13 + 4 = 17 exceeds the 16 data bytes; 12 would be the last offset that fits. The load still
  // succeeds, but the id that matched before is now a mismatch and Print leaves out its line.
  f.hwidOffset = 13;  // the word would run past the data
  std::vector<uint8_t> past = BuildQcnvFile(f, data);
  ASSERT_EQ(image.LoadImageBuffer(past.data(), past.size()), 0);
  EXPECT_TRUE(image.IsHardwareMismatch(0x7E001100));
  RecordingNotifier outside;
  image.Print(&outside, 0);
  EXPECT_EQ(outside.printed.find("HWID"), std::string::npos);
  QCNVFileImage invalid;
  // An image that was never loaded rejects even 0x7E000104, which a loaded image without an id
  // accepts.
  EXPECT_TRUE(invalid.IsHardwareMismatch(0x7E000104));
}

TEST_F(QCNVFileImageTest, SaveWritesTheCurrentHeader) {
  QcnvFields v1;
  v1.version = 0x10000;
  v1.dataVersion = 0x0A0B0C0D;
  QCNVFileImage image;
  // Loaded with a version 1 header, so the version 2 fields checked below come from saving and not
  // from the input.
  ASSERT_EQ(LoadFile(&image, BuildQcnvFile(v1, Data(24))), 0);
  QCNVFileImage copy;
  ASSERT_EQ(copy.CopyFrom(image), 0);
  EXPECT_TRUE(copy.IsValid());
  copy.SetDataVersion(0x01000000);
  std::string out = dir.File("saved.qcn");
  ASSERT_EQ(copy.SaveImageFile(out.c_str()), 0);
  std::vector<uint8_t> saved = test_support::ReadFileBytes(out);
  // The new header takes 32 bytes, so 24 data bytes make a file of 56.
  ASSERT_EQ(saved.size(), 32u + 24);
  ByteView v(saved.data(), saved.size());
  EXPECT_EQ(v.U32(0), kQCNVMagic);
  EXPECT_EQ(v.U32(4), 0x20000u);
  EXPECT_EQ(v.U32(8), 24u);
  EXPECT_EQ(v.U32(12), 0x01000000u);
  EXPECT_EQ(v.U32(16), 32u);
  EXPECT_EQ(v.U32(20), 0xFFFFFFFFu);  // no hardware-id offset
  EXPECT_EQ(std::vector<uint8_t>(saved.begin() + 32, saved.end()), Data(24));
  QCNVFileImage again;
  ASSERT_EQ(again.LoadImageFile(out.c_str()), 0);
  EXPECT_EQ(again.GetDataVersion(), 0x01000000u);

  QCNVFileImage invalid;
  uint8_t header[32];
  EXPECT_EQ(invalid.BuildHeader(header), 16);
  std::string never = dir.File("never.qcn");
  // The refusal comes before the file is opened for writing, which is why `never` must not exist
  // afterwards.
  EXPECT_EQ(invalid.SaveImageFile(never.c_str()), 2);
  EXPECT_EQ(image.SaveImageFile(nullptr), 4);
  EXPECT_FALSE(test_support::FileExists(never));
}

// Builds a map whose first entry is a chip from 0x01000000 to 0x01FFFFFF, the range in which the
// tests place their regions. It returns a value, so it has to use EXPECT: gtest's ASSERT works
// only in void functions.
MemoryMap MapFrom(const std::vector<fixtures::MctEntry>& entries) {
  std::vector<fixtures::MctEntry> all = {fixtures::MctWords(MCT_FLASH_CHIP, {0x01000000, 0x01FFFFFF})};
  all.insert(all.end(), entries.begin(), entries.end());
  const std::vector<uint8_t> mct = fixtures::BuildMct(all);
  MemoryMap map(nullptr);
  EXPECT_EQ(0, map.LoadMCT(mct.data(), static_cast<uint32_t>(mct.size()), 0, nullptr));
  return map;
}

TEST_F(QCNVFileImageTest, PlacesItselfInTheNvRegion) {
  QCNVFileImage image;
  std::vector<uint8_t> bytes = BuildQcnvFile(QcnvFields(), Data(0x3000));
  ASSERT_EQ(image.LoadImageBuffer(bytes.data(), bytes.size()), 0);
  MemoryMap map = MapFrom({fixtures::MctWords(MCT_QC_NV, {0, 0x01F00000, 0x01F0FFFF})});
  ASSERT_EQ(image.SetRegionsFromMap(static_cast<const FlashRegionMap*>(&map)), 0);
  MemoryRegion r;
  ASSERT_EQ(image.GetRegion(0, &r), 0);
  EXPECT_EQ(r.GetStart(), 0x01F00000u);
  // The region takes the image's length, 0x3000, and not the 0x10000 bytes that the map entry
  // spans.
  EXPECT_EQ(r.GetLengthInBytes(map), 0x3000u);
  // This entry spans 0x1000 bytes, too few for 0x3000, and gives 86; a map without the entry gives
  // 2.
  MemoryMap small = MapFrom({fixtures::MctWords(MCT_QC_NV, {0, 0x01F00000, 0x01F00FFF})});
  EXPECT_EQ(image.SetRegionsFromMap(small), 86);
  EXPECT_EQ(image.SetRegionsFromMap(MapFrom({})), 2);
  QCNVFileImage invalid;
  EXPECT_EQ(invalid.SetRegionsFromMap(map), 5);
  EXPECT_FALSE(invalid.IsValid());
}

}  // namespace
}  // namespace VTX_PXK
