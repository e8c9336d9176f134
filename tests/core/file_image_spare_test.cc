// NAND dumps with spare areas (FileImage::SaveBufferWithSpareBytes) and the
// geometry table they are laid out by.
#include <gtest/gtest.h>

#include <algorithm>

#include "core/file_image.h"
#include "core/nand_geometry.h"
#include "file_image_test_util.h"
#include "fixtures/nand_dump_fixtures.h"
#include "support/recording_notifier.h"
#include "support/temp_dir.h"

namespace VTX_PXK {
namespace {

using fixtures::BuildNandDump;
using fixtures::NandLayout;
using test_support::FileExists;
using test_support::ReadFileBytes;
using test_support::TempDir;
using test_support::WriteFileBytes;

/// A parsed HWV file reduced to the boot flash id and the CPU version.
class FakeHwv : public HardwareVersionSource {
 public:
  // A negative cpuVersion describes a file that carries no CPU version: GetHWVClassValue then
  // returns false and leaves *value as the caller had it. Tests pass -1 for this. The flash id has
  // no such absent state.
  FakeHwv(uint16_t flashId, int cpuVersion) : flashId_(flashId), cpuVersion_(cpuVersion) {}
  uint16_t GetBootFlashID() const override { return flashId_; }
  bool GetHWVClassValue(uint8_t classId, uint8_t* value) const override {
    if (classId != kHWVClassCpuVersion || cpuVersion_ < 0) return false;
    *value = static_cast<uint8_t>(cpuVersion_);
    return true;
  }

 private:
  uint16_t flashId_;
  int cpuVersion_;
};

/// Restores the shipped (empty) split CPU-version list after a test.
class SplitVersions {
 public:
  // The list is set through a free function and not on an image, so it is tied to a scope: the
  // destructor clears it even when a failed ASSERT returns from the test early.
  explicit SplitVersions(const std::vector<uint8_t>& v) { SetSplitFirstBlockCpuVersions(v); }
  ~SplitVersions() { SetSplitFirstBlockCpuVersions({}); }
};

// Writes seed + 7 * i + page, cut to 8 bits, from the start of the page and leaves its remainder
// alone, so a page can be part data and part blank. The page term makes equal fills differ between
// neighbouring pages, which exposes a page put in the wrong place. With seed 2 on page 66 the
// first byte is 68 and the tenth 131. The vector must already reach past the last byte written.
void FillPage(std::vector<uint8_t>* data, size_t pageSize, size_t page, size_t bytes, uint8_t seed) {
  for (size_t i = 0; i < bytes; ++i) (*data)[page * pageSize + i] = static_cast<uint8_t>(seed + i * 7 + page);
}

// Two whole blocks and a partial tail: a blank block; a block with data on
// pages 0, 2 and 63 and blank pages between; then 2.5 pages (data, blank,
// half a page of data).
std::vector<uint8_t> DumpData(size_t pageSize, size_t pagesPerBlock) {
  size_t block = pageSize * pagesPerBlock;
  // For 2048-byte pages and 64 pages per block this is 2 * 131072 + 4096 + 1024 = 267264 bytes.
  // Starting from 0xFF makes the pages that no FillPage call touches blank.
  std::vector<uint8_t> data(2 * block + 2 * pageSize + pageSize / 2, 0xFF);
  size_t base = pagesPerBlock;
  FillPage(&data, pageSize, base + 0, pageSize, 1);
  FillPage(&data, pageSize, base + 2, 10, 2);
  FillPage(&data, pageSize, base + pagesPerBlock - 1, pageSize, 3);
  FillPage(&data, pageSize, 2 * pagesPerBlock, pageSize, 4);
  // With 2048-byte pages this is page 130, which starts at 266240; its 1024 bytes end exactly at
  // the end of the vector.
  FillPage(&data, pageSize, 2 * pagesPerBlock + 2, pageSize / 2, 5);
  return data;
}

TEST(NandGeometry, TableRowsAndLookup) {
  uint8_t row[kNandGeometryRowBytes];
  // The encoded row is checked in three pieces that meet without a gap: 48 bytes of head, 20 of
  // tail up to offset 68, then zeros up to 80. A field that moves or changes width fails here.
  EncodeNandGeometryRow(0, row);
  const uint8_t row0Head[] = {0xBC, 0xEC, 0,    0, 128, 0, 0, 0, 0x00, 0x02, 0,    0,    0x00, 0x10, 0,  0,
                              0x00, 0x00, 0x04, 0, 0,   0, 0, 0, 0x00, 0x00, 0x00, 0x20, 0,    0,    0,  0,
                              8,    0,    0,    0, 64,  0, 0, 0, 0x00, 0x08, 0,    0,    62,   0,    46, 0};
  EXPECT_TRUE(std::equal(std::begin(row0Head), std::end(row0Head), row));
  const uint8_t row0Tail[] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  EXPECT_TRUE(std::equal(std::begin(row0Tail), std::end(row0Tail), row + 48));
  EXPECT_TRUE(std::all_of(row + 68, row + 80, [](uint8_t b) { return b == 0; }));

  EncodeNandGeometryRow(7, row);
  EXPECT_EQ(row[0], 0x30);
  EXPECT_EQ(row[1], 0x20);
  EXPECT_EQ(row[44], 62);
  EXPECT_EQ(row[48], 16);
  EXPECT_EQ(row[64], 7);
  // Row 11 holds 53 and 37 at offsets 44 and 46, where row 0 holds 62 and 46.
  EncodeNandGeometryRow(11, row);
  EXPECT_EQ(row[0], 0x54);
  EXPECT_EQ(row[44], 53);
  EXPECT_EQ(row[46], 37);
  EXPECT_EQ(row[52], 49);
  EXPECT_EQ(row[56], 4);

  // Addresses are compared, not contents: the lookup must return the table's own row, and null for
  // an id that no row has.
  EXPECT_EQ(FindNandGeometry(0x44), &GetNandGeometryRow(4));
  EXPECT_EQ(FindNandGeometry(0x50), &GetNandGeometryRow(10));
  EXPECT_EQ(FindNandGeometry(0x99), nullptr);
  // For the ids of these rows the lookup settles on another row, so they can be reached by index
  // but not by device id.
  for (int shadowed : {5, 7, 8, 9, 12}) {
    const NandGeometry& g = GetNandGeometryRow(shadowed);
    EXPECT_NE(FindNandGeometry(g.DeviceId()), &g) << shadowed;
  }
}

// Each layout is saved twice and compared with what BuildNandDump makes of the same data: first
// from a caller buffer while the image is empty, then from the image's own bytes.
TEST(SaveBufferWithSpareBytes, MatchesLayoutRules) {
  struct Case {
    const char* name;
    uint16_t flashId;
    NandLayout layout;
  };
  // The layout numbers must agree with the table row that the flash id selects. The high byte is
  // the device id, so 0x50EC finds row 10, as FindNandGeometry(0x50) does. Interleaving is a
  // setting of the image and not of the row, hence 0x40EC appears with and without it.
  const Case cases[] = {
      {"row 1, 2048-byte pages", 0x40EC, {2048, 64, 512, 64, 62, 46}},
      {"row 1 interleaved", 0x40EC, {2048, 64, 512, 64, 62, 46, true}},
      {"row 0, 4096-byte pages", 0xBCEC, {4096, 128, 512, 64, 62, 46}},
      {"row 10, markers 53 and 37, interleaved", 0x50EC, {4096, 128, 512, 64, 53, 37, true}},
  };
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> data = DumpData(c.layout.pageSize, c.layout.pagesPerBlock);
    std::vector<uint8_t> expected;
    ASSERT_TRUE(BuildNandDump(data, c.layout, &expected));
    FileImage image;
    image.SetInterleavedSpare(c.layout.interleaved);
    FakeHwv hwv(c.flashId, 0x10);
    std::string out = dir.File("dump.bin");
    ASSERT_EQ(
        image.SaveBufferWithSpareBytes(out.c_str(), data.data(), data.size(), OutputFileMode::kReplace, &hwv, nullptr),
        0);
    std::vector<uint8_t> got = ReadFileBytes(out);
    ASSERT_EQ(got.size(), expected.size());
    EXPECT_TRUE(got == expected);
    // The blank first block carries 0xFFFF in both marker words of every page.
    size_t pageWithSpare = c.layout.pageSize + c.layout.spareSize;
    // For 2048-byte pages with 64 spare bytes this spans 64 * 2112 = 135168 bytes, so the rest of
    // a blank page's spare area must be 0xFF too.
    EXPECT_TRUE(std::all_of(got.begin(), got.begin() + 64 * pageWithSpare, [](uint8_t b) { return b == 0xFF; }));

    // The image's own bytes, appended after the first dump.
    ASSERT_EQ(image.SetSize(data.size(), DataStorage::kAllocate), 0);
    ASSERT_EQ(image.WriteData(0, data.size(), data.data()), 0);
    ASSERT_EQ(image.SaveFileWithSpareBytes(out.c_str(), OutputFileMode::kAppend, &hwv, nullptr), 0);
    got = ReadFileBytes(out);
    ASSERT_EQ(got.size(), 2 * expected.size());
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), got.begin() + expected.size()));
  }
}

// With a listed CPU version, source pages 0 to 31 are spread over the 64 output pages of the first
// block, half a page in each, and pages 32 to 63 have no place in the output.
TEST(SaveBufferWithSpareBytes, SplitFirstBlock) {
  SplitVersions versions({0xC3, 0xC5});
  const NandLayout layout = {4096, 128, 512, 64, 53, 37, false, true};
  const size_t page = 4096, block = page * 64;
  std::vector<uint8_t> data(block + 3 * page, 0xFF);
  FillPage(&data, page, 0, page, 1);      // both halves written
  FillPage(&data, page, 1, page / 2, 2);  // second half blank
  FillPage(&data, page, 31, page, 3);     // last page the split consumes
  FillPage(&data, page, 64, page, 4);     // the next block is not split
  std::vector<uint8_t> expected;
  ASSERT_TRUE(BuildNandDump(data, layout, &expected));
  // Splitting does not change the output size: 64 pages for the first block and 3 after it, 67 *
  // 4224 = 283008 bytes.
  EXPECT_EQ(expected.size(), (64u + 3u) * (page + 128));

  TempDir dir;
  std::string out = dir.File("split.bin");
  FileImage image;
  // Listed values count one by one, not as a range: 0xC5 splits, while 0xC4, which lies between
  // the two entries, does not.
  FakeHwv hwv(0x50EC, 0xC5);
  ASSERT_EQ(
      image.SaveBufferWithSpareBytes(out.c_str(), data.data(), data.size(), OutputFileMode::kReplace, &hwv, nullptr),
      0);
  std::vector<uint8_t> got = ReadFileBytes(out);
  ASSERT_EQ(got.size(), expected.size());
  EXPECT_TRUE(got == expected);

  // Without a split CPU version the same data is written page for page.
  FakeHwv plain(0x50EC, 0xC4);
  ASSERT_EQ(
      image.SaveBufferWithSpareBytes(out.c_str(), data.data(), data.size(), OutputFileMode::kReplace, &plain, nullptr),
      0);
  NandLayout unsplit = layout;
  unsplit.splitFirstBlock = false;
  ASSERT_TRUE(BuildNandDump(data, unsplit, &expected));
  EXPECT_TRUE(ReadFileBytes(out) == expected);

  // Data in the half of the first block that the split skips is refused and
  // the partial output removed.
  FillPage(&data, page, 40, 1, 9);
  std::vector<uint8_t> scratch;
  EXPECT_FALSE(BuildNandDump(data, layout, &scratch));
  const std::vector<uint8_t> old = {1, 2, 3};
  WriteFileBytes(out, old);
  EXPECT_EQ(
      image.SaveBufferWithSpareBytes(out.c_str(), data.data(), data.size(), OutputFileMode::kReplace, &hwv, nullptr),
      16);
  EXPECT_EQ(ReadFileBytes(out), old);
  EXPECT_EQ(image.SaveBufferWithSpareBytes(dir.File("new.bin").c_str(), data.data(), data.size(),
                                           OutputFileMode::kReplace, &hwv, nullptr),
            16);
  EXPECT_FALSE(FileExists(dir.File("new.bin")));
}

TEST(SaveBufferWithSpareBytes, Refusals) {
  TempDir dir(true);
  std::string out = dir.File("dump.bin");
  const std::vector<uint8_t> old = {7, 7, 7};
  WriteFileBytes(out, old);
  std::vector<uint8_t> data(4096, 0);
  // Row 1 needs no CPU version, so row1 lets the other refusals be tested alone. Row 0 does need
  // one, and without it the save ends with 85. No table row has the id 0x99, which gives 9.
  FakeHwv row1(0x40EC, -1), unknown(0x99EC, 0x10), noCpu(0xBCEC, -1);
  FileImage image;
  EXPECT_EQ(image.SaveBufferWithSpareBytes(nullptr, data.data(), data.size(), OutputFileMode::kReplace, &row1, nullptr),
            4);
  EXPECT_EQ(image.SaveBufferWithSpareBytes(out.c_str(), nullptr, data.size(), OutputFileMode::kReplace, &row1, nullptr),
            4);
  EXPECT_EQ(
      image.SaveBufferWithSpareBytes(out.c_str(), data.data(), data.size(), OutputFileMode::kReplace, nullptr, nullptr),
      4);
  EXPECT_EQ(image.SaveBufferWithSpareBytes(out.c_str(), data.data(), data.size(), OutputFileMode::kReplace, &unknown,
                                           nullptr),
            9);
  EXPECT_EQ(
      image.SaveBufferWithSpareBytes(out.c_str(), data.data(), data.size(), OutputFileMode::kReplace, &noCpu, nullptr),
      85);
  EXPECT_EQ(image.SaveBufferWithSpareBytes(dir.File("none/x").c_str(), data.data(), data.size(),
                                           OutputFileMode::kReplace, &row1, nullptr),
            17);
  // Encryption rules out the dump even for a plain caller buffer, in either output mode.
  image.SetEncrypted(true);
  EXPECT_EQ(
      image.SaveBufferWithSpareBytes(out.c_str(), data.data(), data.size(), OutputFileMode::kReplace, &row1, nullptr),
      4);
  EXPECT_EQ(
      image.SaveBufferWithSpareBytes(out.c_str(), data.data(), data.size(), OutputFileMode::kAppend, &row1, nullptr),
      4);
  EXPECT_EQ(ReadFileBytes(out), old);

  FileImage backed;
  ASSERT_EQ(backed.EnableDataFile(), 0);
  ASSERT_EQ(backed.SetSize(4096, DataStorage::kAllocate), 0);
  RecordingNotifier notifier;
  // A data-file image is refused with 2, and the reason also goes to the notifier as a level 2
  // message.
  EXPECT_EQ(backed.SaveFileWithSpareBytes(out.c_str(), OutputFileMode::kReplace, &row1, &notifier), 2);
  ASSERT_EQ(notifier.leveled.size(), 1u);
  EXPECT_EQ(notifier.leveled[0].level, 2);
  EXPECT_EQ(notifier.leveled[0].text, "SaveFileWithSpareBytes not supported when the data file is enabled.");
  EXPECT_EQ(ReadFileBytes(out), old);
}

// The threshold is inclusive and applies to the data passed in, not to the larger dump with its
// spare bytes: 0x8000000 bytes (128 MiB) stay silent and one byte more warns. The warning does not
// stop the save, which still returns 0.
TEST(SaveBufferWithSpareBytes, WarnsPastInternalRamThreshold) {
  FakeHwv row1(0x40EC, -1);
  FileImage image;
  RecordingNotifier notifier;
  std::vector<uint8_t> atLimit(0x8000000, 0xFF);
  // Writing to /dev/null lets each run produce more than 128 MiB without using disk space.
  ASSERT_EQ(image.SaveBufferWithSpareBytes("/dev/null", atLimit.data(), atLimit.size(), OutputFileMode::kReplace, &row1,
                                           &notifier),
            0);
  EXPECT_TRUE(notifier.leveled.empty());
  atLimit.resize(atLimit.size() + 1, 0xFF);
  ASSERT_EQ(image.SaveBufferWithSpareBytes("/dev/null", atLimit.data(), atLimit.size(), OutputFileMode::kReplace, &row1,
                                           &notifier),
            0);
  ASSERT_EQ(notifier.leveled.size(), 1u);
  EXPECT_EQ(notifier.leveled[0].level, 2);
  EXPECT_EQ(notifier.leveled[0].text,
            " **** WARNING: Image data has exceeded max threshold for Dashvel internal RAM. "
            "This may cause performance issues when loading devices. **** ");
}

}  // namespace
}  // namespace VTX_PXK
