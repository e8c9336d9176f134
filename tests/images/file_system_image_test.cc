/*
 * Exercises FileSystemImage from loading through printing, saving and placement on a device.
 * Fixture builders make the bytes, which reach the class as a file, a copied or lent buffer, or a
 * region inside a larger file; the tests then compare result codes, header fields and sector data.
 * Placement is tried on fake layouts first and then on a MemoryMap that has been given an OS. The
 * roads do not share one set of rules, so the same bytes can load from a file and be refused as a
 * buffer.
 */
#include "images/file_system_image.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/byte_view.h"
#include "core/shared_input_file.h"
#include "hardware/memory_config_table.h"
#include "hardware/memory_map.h"
#include "hardware/os_metrics.h"
#include "support/recording_notifier.h"
#include "tests/fixtures/fs_image_fixtures.h"
#include "tests/fixtures/metrics_fixtures.h"
#include "tests/support/temp_dir.h"

namespace VTX_PXK {
namespace {

using fixtures::BuildFsImageFile;
using fixtures::BuildFsSectors;
using fixtures::FakeFsLayout;
using fixtures::FsImageFields;
using test_support::TempDir;

struct FileSystemImageTest : ::testing::Test {
  ResultCode LoadFile(FileSystemImage* image, const std::vector<uint8_t>& bytes) {
    return image->LoadImageFileQuiet(dir.Write("fs" + std::to_string(files++) + ".bin", bytes).c_str());
  }
  static std::string Printed(const FileSystemImage& image, int32_t level = 2) {
    RecordingNotifier r;
    image.Print(&r, level);
    return r.printed;
  }
  TempDir dir;
  // Numbers the files fs0.bin, fs1.bin and so on, so that a loop over many cases does not write
  // over an earlier file.
  int files = 0;
};

// Later versions have longer headers, and a field that a version lacks reads back as a default.
// Version 0x10000 gets sector size 0x10000 and FS code 0x0200000E, 0x10001 gets FS code
// 0x03000000, and up to 0x10003 the first compat entry is the top byte of the FS code, so
// 0x04010203 gives 4. The 0x1FFFF row shows that a higher minor version under major 1 is read like
// 0x10005.
TEST_F(FileSystemImageTest, HeaderFieldsByVersion) {
  struct Case {
    uint32_t version, headerLength;
    uint32_t sectorSize, fsCode, appFs;
    uint8_t compat0, compat1;
    uint32_t hardwareId;
  } cases[] = {
      {0x10000, 16, 0x10000, 0x0200000E, 0, 2, 0, 0},
      {0x10001, 20, 0x20000, 0x03000000, 0, 3, 0, 0},
      {0x10002, 24, 0x20000, 0x04010203, 0, 4, 0, 0},
      {0x10003, 28, 0x20000, 0x04010203, 0x0A000001, 4, 0, 0},
      {0x10004, 36, 0x20000, 0x04010203, 0x0A000001, 9, 3, 0},
      {0x10005, 40, 0x20000, 0x04010203, 0x0A000001, 9, 3, 0x00A1B2C3},
      {0x1FFFF, 40, 0x20000, 0x04010203, 0x0A000001, 9, 3, 0x00A1B2C3},
  };
  for (const Case& c : cases) {
    FsImageFields f;
    f.version = c.version;
    f.headerLength = c.headerLength;
    f.sectorSize = 0x20000;
    f.appFsCode = 0x0A000001;
    f.compat[0] = 9;
    f.compat[1] = 3;
    FileSystemImage image;
    // The data is built with the expected sector size, not the requested one: version 0x10000 is
    // read with 0x10000-byte sectors although the fields ask for 0x20000, and a file whose length
    // does not match its sectors is refused.
    ASSERT_EQ(LoadFile(&image, BuildFsImageFile(f, BuildFsSectors(2, c.sectorSize))), 0) << std::hex << c.version;
    EXPECT_TRUE(image.IsValid());
    EXPECT_TRUE(image.HasSectorSize());
    EXPECT_EQ(image.GetSectorCount(), 2u);
    EXPECT_EQ(image.GetSectorSize(), c.sectorSize) << std::hex << c.version;
    EXPECT_EQ(image.GetFsCodeVersion(), c.fsCode) << std::hex << c.version;
    EXPECT_EQ(image.GetAppFsCodeVersion(), c.appFs) << std::hex << c.version;
    EXPECT_EQ(image.GetCompatInfo(0), c.compat0) << std::hex << c.version;
    EXPECT_EQ(image.GetCompatInfo(1), c.compat1) << std::hex << c.version;
    EXPECT_EQ(image.GetHardwareID(), c.hardwareId) << std::hex << c.version;
    EXPECT_EQ(image.GetSize(), 2ull * c.sectorSize);
    EXPECT_EQ(image.GetData()[c.sectorSize + 1], fixtures::FsFixtureByte(1, 1));
  }
}

// The FS code is printed byte by byte in decimal, so the default 0x0200000E becomes 2.0.0.14. A
// hardware ID of 0 shows as unknown, and the zero second compat entry gets no line.
TEST_F(FileSystemImageTest, OldestVersionPrintsFamilyTwo) {
  FsImageFields f;
  f.version = 0x10000;
  f.headerLength = 16;
  f.sectorCount = 1;
  FileSystemImage image;
  ASSERT_EQ(LoadFile(&image, BuildFsImageFile(f, BuildFsSectors(1, 0x10000))), 0);
  EXPECT_EQ(Printed(image),
            "File System Image:\n"
            "    Sectors Loaded:    1\n"
            "       Sector Size:    65536\n"
            "   FS Code Version:    2.0.0.14\n"
            "       Hardware ID:    *unknown*\n"
            "    FS Compat info:    2.x.x.x\n"
            "         Encrypted:    no\n");
}

TEST_F(FileSystemImageTest, FullPrint) {
  FsImageFields f;
  f.sectorCount = 1;
  f.fsCode = 0x0A020304;
  f.appFsCode = 0;  // printed anyway: FS code 10 and up
  FileSystemImage image;
  ASSERT_EQ(LoadFile(&image, BuildFsImageFile(f, BuildFsSectors(1, 0x10000))), 0);
  EXPECT_EQ(Printed(image),
            "File System Image:\n"
            "    Sectors Loaded:    1\n"
            "       Sector Size:    65536\n"
            "   FS Code Version:    10.2.3.4\n"
            "   App FS Code Ver:    0.0.0.0\n"
            "       Hardware ID:    0x00A1B2C3\n"
            "    FS Compat info:    4.x.x.x\n"
            "    FS Compat info:    3.x.x.x\n"
            "         Encrypted:    no\n");
  EXPECT_EQ(Printed(image, 1), "");
}

TEST_F(FileSystemImageTest, FileLoadFailures) {
  struct Case {
    const char* label;
    FsImageFields f;
    uint32_t sectorsInData;
    ResultCode rc;
  };
  std::vector<Case> cases;
  FsImageFields f;
  cases.push_back({"good", f, 2, 0});
  f.magic = 0xD7F02D1E;
  cases.push_back({"bad magic", f, 2, 16});
  f = FsImageFields();
  f.version = 0x20000;
  cases.push_back({"major 2", f, 2, 10});
  f = FsImageFields();
  // The header still promises two sectors. A file must end exactly where they do, so 0x10000 bytes
  // too few and 0x10000 too many give the same code.
  cases.push_back({"one sector short", f, 1, 16});
  cases.push_back({"one sector more", f, 3, 16});
  f.sectorSize = 0;
  cases.push_back({"zero sector size", f, 2, 2});
  for (const Case& c : cases) {
    FileSystemImage image;
    std::vector<uint8_t> bytes = BuildFsImageFile(c.f, BuildFsSectors(c.sectorsInData, 0x10000));
    EXPECT_EQ(LoadFile(&image, bytes), c.rc) << c.label;
    // A zero sector size is the one failure that leaves the loaded image valid.
    EXPECT_EQ(image.IsValid(), c.rc == 0 || c.f.sectorSize == 0) << c.label;
  }
  std::vector<uint8_t> farHeader = BuildFsImageFile(FsImageFields(), BuildFsSectors(2, 0x10000));
  // Offset 11 is the top byte of the little-endian length at offset 8, so the header now claims at
  // least 0x7F000000 bytes.
  farHeader[11] = 0x7F;  // header length past the end of the file
  FileSystemImage far;
  EXPECT_EQ(LoadFile(&far, farHeader), 4);
  EXPECT_FALSE(far.IsValid());
  FileSystemImage image;
  EXPECT_EQ(image.LoadImageFileQuiet(dir.File("absent").c_str()), 17);
  EXPECT_EQ(image.LoadImageFileQuiet(nullptr), 4);
  EXPECT_EQ(LoadFile(&image, std::vector<uint8_t>(39, 0)), 19);
}

// The same bytes, with sectors of 0x18000, are refused as a buffer and accepted as a file, so this
// check must stay out of code that both roads share.
TEST_F(FileSystemImageTest, BufferSectorSizeRuleAppliesToBuffersOnly) {
  FsImageFields f;
  f.sectorSize = 0x18000;
  std::vector<uint8_t> bytes = BuildFsImageFile(f, BuildFsSectors(2, 0x18000));
  FileSystemImage fromBuffer;
  EXPECT_EQ(fromBuffer.LoadImageBuffer(bytes.data(), bytes.size(), false, false), 16);
  EXPECT_FALSE(fromBuffer.IsValid());
  FileSystemImage fromFile;
  EXPECT_EQ(LoadFile(&fromFile, bytes), 0);
  EXPECT_EQ(fromFile.GetSectorSize(), 0x18000u);
}

TEST_F(FileSystemImageTest, BufferLoads) {
  FsImageFields f;
  f.headerLength = 64;  // data starts at the header length
  std::vector<uint8_t> bytes = BuildFsImageFile(f, BuildFsSectors(2, 0x10000));
  bytes.push_back(0xEE);  // bytes past the sectors are not taken
  FileSystemImage copied;
  ASSERT_EQ(copied.LoadImageBuffer(bytes.data(), bytes.size(), false, false), 0);
  EXPECT_EQ(copied.GetSize(), 0x20000u);
  // A copy must have its own storage, whereas the lent image below points 64 bytes into the
  // caller's vector. That vector has to outlive the lent image, which the order of declaration
  // ensures here.
  EXPECT_NE(copied.GetData(), bytes.data() + 64);
  EXPECT_EQ(std::memcmp(copied.GetData(), bytes.data() + 64, 0x20000), 0);
  FileSystemImage lent;
  ASSERT_EQ(lent.LoadImageBuffer(bytes.data(), bytes.size(), false, true), 0);
  EXPECT_EQ(lent.GetData(), bytes.data() + 64);

  struct Case {
    const char* label;
    size_t cut;
    uint32_t version, sectorSize;
    ResultCode rc;
  } cases[] = {
      {"shorter than a header", 39, 0x10005, 0x10000, 16},
      {"one byte short of the sectors", 1, 0x10005, 0x10000, 16},
      {"zero sector size", 0, 0x10005, 0, 16},
      {"major 2", 0, 0x20000, 0x10000, 10},
  };
  // A zero sector size gives 16 and an invalid image here, unlike the file road, which gives 2 and
  // leaves the image valid. A buffer of 39 bytes, one less than the current header, gives 16 where
  // a file gives 19.
  for (const Case& c : cases) {
    FsImageFields g;
    g.version = c.version;
    g.sectorSize = c.sectorSize;
    std::vector<uint8_t> b = BuildFsImageFile(g, BuildFsSectors(2, 0x10000));
    b.resize(c.cut == 39 ? 39 : b.size() - c.cut);
    FileSystemImage image;
    EXPECT_EQ(image.LoadImageBuffer(b.data(), b.size(), false, false), c.rc) << c.label;
    EXPECT_FALSE(image.IsValid()) << c.label;
  }
  FileSystemImage image;
  EXPECT_EQ(image.LoadImageBuffer(nullptr, 100, false, false), 2);
}

// With no header the sector size is taken as 0x10000, so 0x28000 bytes hold two sectors and the
// odd 0x8000 are dropped. The FS code and the first compat entry read back as all ones, and the
// report then says unknown and leaves out the compat and hardware lines.
TEST_F(FileSystemImageTest, HeaderlessBufferDropsThePartialSector) {
  std::vector<uint8_t> bytes = BuildFsSectors(3, 0x10000);
  bytes.resize(0x28000);  // two and a half sectors
  FileSystemImage image;
  ASSERT_EQ(image.LoadImageBuffer(bytes.data(), bytes.size(), true, false), 0);
  EXPECT_EQ(image.GetSectorCount(), 2u);
  EXPECT_EQ(image.GetSize(), 0x20000u);
  EXPECT_EQ(image.GetFsCodeVersion(), 0xFFFFFFFFu);
  EXPECT_EQ(image.GetCompatInfo(0), 0xFF);
  EXPECT_EQ(Printed(image),
            "File System Image:\n"
            "    Sectors Loaded:    2\n"
            "       Sector Size:    65536\n"
            "   FS Code Version:    unknown\n"
            "         Encrypted:    no\n");
}

// No sectors is an empty file system, on every road that loads one: a valid
// image of 0 bytes.
TEST_F(FileSystemImageTest, AFileSystemOfNoSectorsLoadsEmpty) {
  FsImageFields f;
  f.sectorCount = 0;
  const std::vector<uint8_t> file = BuildFsImageFile(f, {});
  const std::vector<uint8_t> sectors = BuildFsSectors(1, 0x10000);
  // The second row matters because bytes behind the sectors are ignored on the buffer and region
  // roads, while a whole-file load refuses a surplus sector. The third row has 0xFFFF bytes, which
  // round down to zero sectors.
  struct Case {
    const char* label;
    bool headerless;
    std::vector<uint8_t> bytes;
    uint32_t fsCode;
  } cases[] = {
      {"header of no sectors", false, file, f.fsCode},
      {"header of no sectors, bytes after it", false,
       [&] {
         std::vector<uint8_t> b = file;
         b.insert(b.end(), sectors.begin(), sectors.end());
         return b;
       }(),
       f.fsCode},
      {"headerless, one byte short of a sector", true, std::vector<uint8_t>(sectors.begin(), sectors.end() - 1),
       0xFFFFFFFF},
  };
  for (const Case& c : cases) {
    for (int road = 0; road < 3; ++road) {
      // 0 copied, 1 lent, 2 as a region of a file (the plant's road).
      if (c.headerless && road == 2) continue;
      SCOPED_TRACE(std::string(c.label) + ", road " + std::to_string(road));
      FileSystemImage image;
      if (road < 2) {
        ASSERT_EQ(image.LoadImageBuffer(c.bytes.data(), c.bytes.size(), c.headerless, road == 1), 0);
      } else {
        // Seven filler bytes in front make the offset count: a load that began at 0 would meet
        // 0xEE where the magic should be.
        std::vector<uint8_t> padded(7 + c.bytes.size(), 0xEE);  // the region starts inside its file
        std::copy(c.bytes.begin(), c.bytes.end(), padded.begin() + 7);
        std::shared_ptr<SharedInputFile> in = SharedInputFile::Open(dir.Write("region.bin", padded).c_str());
        ASSERT_TRUE(in);
        ASSERT_EQ(image.LoadImageRegion(in, 7, c.bytes.size()), 0);
      }
      EXPECT_TRUE(image.IsValid());
      EXPECT_EQ(image.GetSize(), 0u);
      EXPECT_EQ(image.GetSectorCount(), 0u);
      EXPECT_EQ(image.GetSectorSize(), 0x10000u);
      EXPECT_EQ(image.GetFsCodeVersion(), c.fsCode);
      EXPECT_FALSE(image.IsEncrypted());
      EXPECT_NE(Printed(image).find("    Sectors Loaded:    0\n"), std::string::npos);
    }
  }
}

TEST_F(FileSystemImageTest, EncryptedContainerIsRecognised) {
  std::vector<uint8_t> data = BuildFsSectors(1, 0x10000);
  // Puts FORM at offset 0 and VXDM at offset 8 of the sector data; the length of 12 leaves out the
  // terminating NUL. Changing the V further down is enough for the data not to count as encrypted.
  std::memcpy(data.data(), "FORM\x01\x02\x03\x04VXDM", 12);
  FileSystemImage image;
  ASSERT_EQ(LoadFile(&image, BuildFsImageFile(
                                 [] {
                                   FsImageFields f;
                                   f.sectorCount = 1;
                                   return f;
                                 }(),
                                 data)),
            0);
  EXPECT_TRUE(image.IsEncrypted());
  std::string text = Printed(image);
  EXPECT_NE(text.find("         Encrypted:    yes\n"), std::string::npos) << text;
  data[8] = 'W';
  FileSystemImage plain;
  ASSERT_EQ(plain.LoadImageBuffer(data.data(), data.size(), true, false), 0);
  EXPECT_FALSE(plain.IsEncrypted());
}

// The save writes the 40-byte header of version 0x10005 although a 24-byte 0x10002 header was
// loaded. The compat entry, which the old header lacks, is written out as the 4 derived from the
// FS code.
TEST_F(FileSystemImageTest, SaveRoundTrip) {
  FsImageFields f;
  f.version = 0x10002;  // saved as the current version
  f.headerLength = 24;
  f.sectorCount = 3;
  std::vector<uint8_t> data = BuildFsSectors(3, 0x10000);
  FileSystemImage image;
  ASSERT_EQ(LoadFile(&image, BuildFsImageFile(f, data)), 0);
  std::string out = dir.File("saved.bin");
  ASSERT_EQ(image.SaveImageFile(out.c_str()), 0);
  std::vector<uint8_t> saved = test_support::ReadFileBytes(out);
  ASSERT_EQ(saved.size(), 40 + data.size());
  ByteView v(saved.data(), saved.size());
  EXPECT_EQ(v.U32(0), 0xD7F02D1Fu);
  EXPECT_EQ(v.U32(4), 0x10005u);
  EXPECT_EQ(v.U32(8), 40u);
  EXPECT_EQ(v.U32(12), 3u);
  EXPECT_EQ(v.U32(16), 0x10000u);
  EXPECT_EQ(v.U32(20), 0x04010203u);
  EXPECT_EQ(saved[28], 4);  // the top byte of the FS code version
  EXPECT_TRUE(std::equal(data.begin(), data.end(), saved.begin() + 40));
  FileSystemImage again;
  ASSERT_EQ(again.LoadImageFileQuiet(out.c_str()), 0);
  EXPECT_EQ(again.GetFsCodeVersion(), 0x04010203u);
  EXPECT_EQ(again.GetSectorCount(), 3u);
}

// An image with nothing in it gives 2; a null path or a size of one and a half sectors gives 4.
// The path must not exist afterwards, so a refused save may not leave a partial file behind.
TEST_F(FileSystemImageTest, SaveRefusalsLeaveNoFile) {
  std::string out = dir.File("never.bin");
  FileSystemImage empty;
  EXPECT_EQ(empty.SaveImageFile(out.c_str()), 2);
  std::vector<uint8_t> bytes = BuildFsSectors(2, 0x10000);
  FileSystemImage image;
  ASSERT_EQ(image.LoadImageBuffer(bytes.data(), bytes.size(), true, false), 0);
  EXPECT_EQ(image.SaveImageFile(nullptr), 4);
  image.Truncate(0x18000);  // not a whole number of sectors
  EXPECT_EQ(image.SaveImageFile(out.c_str()), 4);
  EXPECT_FALSE(test_support::FileExists(out));
  EXPECT_EQ(image.SaveImageFile(dir.File("no/such/dir.bin").c_str()), 4);
}

MemoryRegion Partition(uint32_t start, uint32_t sectors) { return MemoryRegion(start, sectors * 0x10000, false); }

TEST_F(FileSystemImageTest, LaysSectorsOntoPartitions) {
  std::vector<uint8_t> bytes = BuildFsSectors(3, 0x10000);
  FileSystemImage image;
  ASSERT_EQ(image.LoadImageBuffer(bytes.data(), bytes.size(), true, false), 0);
  // Partitions are filled in order. Three sectors over two partitions of two put 0x20000 bytes in
  // the first and the remaining 0x10000 in the second, and since region ends are inclusive that
  // one stops at 0x0200FFFF.
  FakeFsLayout two(0x10000, {Partition(0x01000000, 2), Partition(0x02000000, 2)});
  ASSERT_EQ(image.SetRegionsFromLayout(two), 0);
  ASSERT_EQ(image.GetNumRegions(), 2u);
  MemoryRegion r;
  ASSERT_EQ(image.GetRegion(0, &r), 0);
  EXPECT_EQ(r.GetStart(), 0x01000000u);
  EXPECT_EQ(r.GetLength(), 0x20000u);
  ASSERT_EQ(image.GetRegion(1, &r), 0);
  EXPECT_EQ(r.GetStart(), 0x02000000u);
  EXPECT_EQ(r.GetEnd(), 0x0200FFFFu);
  EXPECT_TRUE(r.IsValid());

  FakeFsLayout one(0x10000, {Partition(0x01000000, 2)});
  EXPECT_EQ(image.SetRegionsFromLayout(one), 23);

  // The first partition takes the whole image. The second still gets a region, with length 0 and
  // not valid, so region numbers go on matching partition numbers.
  FakeFsLayout three(0x10000, {Partition(0x01000000, 3), Partition(0x02000000, 1)});
  ASSERT_EQ(image.SetRegionsFromLayout(three), 0);
  EXPECT_FALSE(image.IsRegionValid(1));  // past the data
  EXPECT_EQ(image.GetRegionLength(1), 0u);

  // The partition runs from 0x01008000 to 0x01047FFF. Its start is rounded up to 0x01010000 and
  // its end down to 0x01040000, which leaves 0x30000 bytes, just enough for the three sectors.
  FakeFsLayout unaligned(0x10000, {MemoryRegion(0x01008000, 0x40000, false)});
  ASSERT_EQ(image.SetRegionsFromLayout(unaligned), 0);
  ASSERT_EQ(image.GetRegion(0, &r), 0);
  EXPECT_EQ(r.GetStart(), 0x01010000u);  // shrunk to whole sectors
  EXPECT_EQ(r.GetLength(), 0x30000u);
}

TEST_F(FileSystemImageTest, LayoutRefusals) {
  std::vector<uint8_t> bytes = BuildFsSectors(1, 0x10000);
  FileSystemImage image;
  ASSERT_EQ(image.LoadImageBuffer(bytes.data(), bytes.size(), true, false), 0);
  // There is room for the single sector, so 22 comes from the cleared fixed flag and not from the
  // size.
  FakeFsLayout notFixed(0x10000, {Partition(0, 4)});
  notFixed.fixed = false;
  EXPECT_EQ(image.SetRegionsFromLayout(notFixed), 22);
  FakeFsLayout bigger(0x20000, {MemoryRegion(0, 0x40000, false)});
  EXPECT_EQ(image.SetRegionsFromLayout(bigger), 77);

  FileSystemImage fromDevice;  // no sector size yet: adopts the device's
  // SetSize gives storage but no sector size, and the first layout fills that in. An image that
  // already has one, as above, gets 77 on a mismatch.
  ASSERT_EQ(fromDevice.SetSize(0x40000, DataStorage::kAllocate), 0);
  EXPECT_FALSE(fromDevice.HasSectorSize());
  ASSERT_EQ(fromDevice.SetRegionsFromLayout(bigger), 0);
  EXPECT_TRUE(fromDevice.HasSectorSize());
  EXPECT_EQ(fromDevice.GetSectorSize(), 0x20000u);
  EXPECT_EQ(fromDevice.SetRegionsFromMap(static_cast<const FlashRegionMap*>(nullptr)), 4);
}

TEST_F(FileSystemImageTest, UpgradeSectorSizeSpreadsSectors) {
  std::vector<uint8_t> bytes = BuildFsSectors(2, 0x10000);
  FileSystemImage image;
  ASSERT_EQ(image.LoadImageBuffer(bytes.data(), bytes.size(), true, false), 0);
  FakeFsLayout layout(0x20000, {MemoryRegion(0x01000000, 0x80000, false)});
  EXPECT_EQ(image.SetRegionsFromLayout(layout), 77);
  FileSystemImage upgraded;
  // Each 0x10000-byte sector goes to the start of its own 0x20000-byte sector and the rest is
  // filled with 0xFF. Sector 1 thus moves from offset 0x10000 to 0x20000, and the two sectors take
  // 0x40000 bytes.
  ASSERT_EQ(image.UpgradeSectorSize(layout, &upgraded), 0);
  ASSERT_EQ(upgraded.GetSize(), 0x40000u);
  EXPECT_EQ(upgraded.GetSectorSize(), 0x20000u);
  EXPECT_TRUE(upgraded.IsValid());
  const uint8_t* d = upgraded.GetData();
  for (uint32_t s = 0; s < 2; ++s) {
    for (uint32_t k : {0u, 1u, 0xFFFFu}) EXPECT_EQ(d[s * 0x20000 + k], fixtures::FsFixtureByte(s, k)) << s << " " << k;
    for (uint32_t k : {0x10000u, 0x1FFFFu}) EXPECT_EQ(d[s * 0x20000 + k], 0xFF) << s << " " << k;
  }
  EXPECT_EQ(upgraded.SetRegionsFromLayout(layout), 0);

  // An upgrade has to grow the sectors: an equal size gives 32 and a smaller one 77. A nand layout
  // also gives 32, although its 0x20000 sectors are the size accepted above, and an image that was
  // never loaded gives 5.
  FakeFsLayout same(0x10000, {MemoryRegion(0, 0x80000, false)});
  EXPECT_EQ(image.UpgradeSectorSize(same, &upgraded), 32);
  FakeFsLayout smaller(0x8000, {MemoryRegion(0, 0x80000, false)});
  EXPECT_EQ(image.UpgradeSectorSize(smaller, &upgraded), 77);
  FakeFsLayout nand(0x20000, {MemoryRegion(0, 4, true)});
  nand.nand = true;
  EXPECT_EQ(image.UpgradeSectorSize(nand, &upgraded), 32);
  FileSystemImage invalid;
  EXPECT_EQ(invalid.UpgradeSectorSize(layout, &upgraded), 5);
}

TEST_F(FileSystemImageTest, OsChecksItsCompatibility) {
  fixtures::OsMetricsFields osFields;
  osFields.version = 0x00030006;
  osFields.fsCode = 0x06000000;
  std::vector<uint8_t> block = fixtures::BuildOsMetrics(osFields);
  OS os;
  ASSERT_EQ(os.SetMetrics(ByteView(block.data(), block.size()), -1), 0);
  FsImageFields f;
  f.fsCode = 0x07000000;
  // One matching entry is enough. The OS has FS code 6, so an image with 7 and 0 is refused with
  // 79, and passes once entry 3 holds 6 although entry 0 is still 7.
  f.compat[0] = 7;
  f.compat[1] = 0;
  FileSystemImage image;
  ASSERT_EQ(LoadFile(&image, BuildFsImageFile(f, BuildFsSectors(2, 0x10000))), 0);
  EXPECT_EQ(os.CheckFileSystemCompatibility(image), 79);
  image.SetCompatInfo(3, 6);
  EXPECT_EQ(os.CheckFileSystemCompatibility(image), 0);
  image.SetCompatInfo(8, 1);  // ignored
  EXPECT_EQ(image.GetCompatInfo(8), 0);
  image.SetFsCodeVersion(0x06010000);
  EXPECT_EQ(image.GetCompatInfo(0), 6);
}

}  // namespace
}  // namespace VTX_PXK

namespace VTX_PXK {
namespace {

// The built-in table A map: one file-system partition after the OS,
// 0x01240000-0x017EFFFF in 0x10000-byte sectors once the OS is known.
MemoryMap TableAWithOs() {
  MemoryMap map(nullptr);
  // EXPECT and not ASSERT: the fatal macros return without a value, which does not compile in a
  // function that returns a MemoryMap.
  EXPECT_EQ(0, map.LoadMCT(MemoryConfigTable::kBuiltinTableA, kMctBuiltinSize, 0, nullptr));
  fixtures::OsMetricsFields f;
  f.start = 0x01010000;
  // The OS ends inside a sector, so the file system starts at the next 0x10000 boundary,
  // 0x01240000.
  f.end = 0x01234567;
  std::vector<uint8_t> block = fixtures::BuildOsMetrics(f);
  OS os;
  EXPECT_EQ(0, os.SetMetrics(ByteView(block.data(), block.size()), -1));
  EXPECT_EQ(0, map.SetOSMetrics(os));
  return map;
}

// The map must know its OS first; without it SetRegionsFromMap gives 22, the same code as for a
// layout that is not fixed. With it, three sectors cover 0x01240000 to 0x0126FFFF.
TEST(FileSystemImageOnMemoryMap, LaysOntoTheDevicePartition) {
  std::vector<uint8_t> bytes = BuildFsSectors(3, 0x10000);
  FileSystemImage image;
  ASSERT_EQ(image.LoadImageBuffer(bytes.data(), bytes.size(), true, false), 0);
  MemoryMap noOs(nullptr);
  ASSERT_EQ(0, noOs.LoadMCT(MemoryConfigTable::kBuiltinTableA, kMctBuiltinSize, 0, nullptr));
  EXPECT_EQ(image.SetRegionsFromMap(noOs), 22);
  MemoryMap map = TableAWithOs();
  ASSERT_EQ(image.SetRegionsFromMap(static_cast<const FlashRegionMap*>(&map)), 0);
  MemoryRegion r;
  ASSERT_EQ(image.GetRegion(0, &r), 0);
  EXPECT_EQ(r.GetStart(), 0x01240000u);
  EXPECT_EQ(r.GetEnd(), 0x0126FFFFu);
  FileSystemImage big;
  // 0x01240000 to 0x017EFFFF is 0x5B0000 bytes, or 0x5B sectors, so 0x5C is the smallest count
  // that must be refused.
  std::vector<uint8_t> many(0x5C * 0x10000u, 0);  // one sector more than the partition holds
  ASSERT_EQ(big.LoadImageBuffer(many.data(), many.size(), true, false), 0);
  EXPECT_EQ(big.SetRegionsFromMap(map), 23);
  FileSystemImage upgraded;
  EXPECT_EQ(image.UpgradeSectorSize(map, &upgraded), 32);  // same sector size
}

}  // namespace
}  // namespace VTX_PXK
