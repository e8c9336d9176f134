/*
 * Tests loading, checking, saving, placing and printing of the OS extension image. Fixtures build
 * the bytes from a set of fields, and each test feeds them to an image through a file, a memory
 * buffer or both. The two routes apply different rules, so a table holds a verdict for each.
 * Saving and placing need a loaded image, and the tests load one first except where they check the
 * refusal.
 */
#include "images/os_ext_file_image.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fake_image_map.h"
#include "fixtures/image_fixtures.h"
#include "fixtures/test_key_set.h"
#include "support/image_file_test.h"
#include "support/recording_notifier.h"
#include "support/temp_dir.h"

namespace VTX_PXK {
namespace {

using Bytes = std::vector<uint8_t>;
using fixtures::OsExtFields;

class OSExtFileImageTest : public ImageFileTest {};

TEST_F(OSExtFileImageTest, LoadsFromFileAndMemory) {
  OsExtFields f;
  f.version = 0x00010003;
  const Bytes bytes = fixtures::BuildOsExtImage(f);
  // The 12 is the header and the 184 the RSA trailer. The 76 data bytes are payloads of 40 and 20
  // plus 8 for each of the two sub-blocks.
  ASSERT_EQ(bytes.size(), 12u + 76u + 184u);  // two sub-blocks of 40 and 20 bytes
  OSExtFileImage file;
  ASSERT_EQ(LoadFile(&file, bytes), 0);
  EXPECT_EQ(file.GetHeaderVersion(), 0x00010003u);
  EXPECT_EQ(file.GetSize(), bytes.size());
  EXPECT_TRUE(file.HasTrailer(kSignatureRSA));
  EXPECT_EQ(file.GetSignerId(kSignatureRSA), 0x4C45534F);
  EXPECT_EQ(file.VerifySignature(kSignatureBest, false), 0);

  // A buffer with bytes past the image: the image takes exactly data length + 196.
  Bytes longer = bytes;
  longer.insert(longer.end(), 64, 0xAB);
  OSExtFileImage copy;
  ASSERT_EQ(copy.LoadImageBuffer(longer.data(), longer.size(), false), 0);
  EXPECT_EQ(copy.GetSize(), bytes.size());
  EXPECT_EQ(copy.VerifySignature(kSignatureRSA, false), 0);
  OSExtFileImage adopt;
  ASSERT_EQ(adopt.LoadImageBuffer(longer.data(), longer.size(), true), 0);
  // With true as the last argument the image works on the caller's own bytes. The vector is
  // declared before the image, so it outlives it.
  EXPECT_EQ(adopt.GetData(), longer.data());
}

TEST_F(OSExtFileImageTest, HeaderAndSubBlockRules) {
  struct Case {
    const char* name;
    OsExtFields fields;
    ResultCode file;
    ResultCode buffer;
  };
  // Starts from the default fields and applies one change, so a case differs from a loadable image
  // only in what it names.
  auto with = [](auto change) {
    OsExtFields f;
    change(&f);
    return f;
  };
  // Only the file load judges the sub-blocks: tag 2 or a length of 77 gives 19 from a file but 0
  // from memory. With a data length of 50 the first block ends at 48 and the second at 76, which
  // reaches 50. From memory that image is cut to 50 + 196 = 246 of its 272 bytes. A data length of
  // 400 would need 596 bytes.
  const Case cases[] = {
      {"wrong magic", with([](OsExtFields* f) { f->magic = 0xE83764D8; }), 16, 16},
      {"major version 2", with([](OsExtFields* f) { f->version = 0x00020000; }), 10, 10},
      {"major version 1, any minor", with([](OsExtFields* f) { f->version = 0x0001FFFF; }), 0, 0},
      {"sub-block tag 2", with([](OsExtFields* f) { f->blocks[1].tag = 2; }), 19, 0},
      // The walk only has to reach the data length: the last block may run past it.
      // From memory the image is cut to data length + 196 bytes, which then lack the trailer.
      {"blocks past the data length", with([](OsExtFields* f) { f->dataLength = 50; }), 0, 16},
      {"block longer than the data", with([](OsExtFields* f) { f->blocks[0].lengthField = 77; }), 19, 0},
      {"no sub-blocks", with([](OsExtFields* f) { f->blocks.clear(); }), 0, 0},
      {"data length past the file", with([](OsExtFields* f) { f->dataLength = 400; }), 19, 16},
  };
  for (const Case& c : cases) {
    const Bytes bytes = fixtures::BuildOsExtImage(c.fields);
    OSExtFileImage file, buffer;
    EXPECT_EQ(LoadFile(&file, bytes), c.file) << c.name;
    EXPECT_EQ(file.IsValid(), c.file == 0) << c.name;
    EXPECT_EQ(buffer.LoadImageBuffer(bytes.data(), bytes.size(), false), c.buffer) << c.name;
    EXPECT_EQ(buffer.IsValid(), c.buffer == 0) << c.name;
  }
  const Bytes bytes = fixtures::BuildOsExtImage(OsExtFields());
  OSExtFileImage image;
  EXPECT_EQ(image.LoadImageBuffer(bytes.data(), bytes.size() - 1, false), 16);  // one byte short
  EXPECT_EQ(image.LoadImageBuffer(bytes.data(), 8, false), 16);
  EXPECT_EQ(image.LoadImageBuffer(nullptr, 8, false), 2);
  // Ten bytes cannot hold the 12-byte header. A file that short gives 19, while a short buffer
  // gives 16.
  EXPECT_EQ(LoadFile(&image, Bytes(bytes.begin(), bytes.begin() + 10)), 19);  // short header
  EXPECT_EQ(image.LoadImageFileQuiet(nullptr), 4);
  EXPECT_EQ(image.LoadImageFileQuiet(dir_.File("missing").c_str()), 17);
  // The same object went through all these failed loads and must not have become valid on the way.
  EXPECT_FALSE(image.IsValid());
}

TEST_F(OSExtFileImageTest, SaveWritesTheWholeImageOrNothing) {
  const Bytes bytes = fixtures::BuildOsExtImage(OsExtFields());
  OSExtFileImage image;
  const std::string out = dir_.File("saved.bin");
  EXPECT_EQ(image.SaveImageFile(out.c_str()), 2);  // not loaded
  // The refusal has to come before the output file is created.
  EXPECT_FALSE(test_support::FileExists(out));
  ASSERT_EQ(image.LoadImageBuffer(bytes.data(), bytes.size(), false), 0);
  EXPECT_EQ(image.SaveImageFile(nullptr), 4);
  EXPECT_EQ(image.SaveImageFile(dir_.File("no/such/dir/x.bin").c_str()), 17);
  ASSERT_EQ(image.SaveImageFile(out.c_str()), 0);
  EXPECT_EQ(test_support::ReadFileBytes(out), bytes);
}

TEST_F(OSExtFileImageTest, PlacedInTheOsExtensionRegionAndPrinted) {
  const Bytes bytes = fixtures::BuildOsExtImage(OsExtFields());
  OSExtFileImage image;
  ASSERT_EQ(image.LoadImageBuffer(bytes.data(), bytes.size(), false), 0);
  test_support::FakeImageMap map;
  ASSERT_EQ(image.SetRegionsFromMap(&map), 0);
  MemoryRegion r;
  ASSERT_EQ(image.GetRegion(0, &r), 0);
  EXPECT_EQ(r.GetStart(), 0x03000000u);
  EXPECT_EQ(r.GetLength(), bytes.size());
  // 64 bytes cannot hold the 272-byte image, hence 86, although the start address is unchanged.
  map.osExt = MemoryRegion(0x03000000, 64, false);
  EXPECT_EQ(image.SetRegionsFromMap(&map), 86);
  map.osExtValid = false;
  EXPECT_EQ(image.SetRegionsFromMap(&map), 2);

  RecordingNotifier brief, full;
  image.Print(&brief, 1);
  EXPECT_EQ(brief.printed, "OS Extended:\n\n");
  image.Print(&full, 2);
  // 0x110 is 272, the size of header, data and trailer together. Level 1 prints the title alone.
  EXPECT_EQ(full.printed, "OS Extended:\n    Data Length:       0x110\n\n");
}

}  // namespace
}  // namespace VTX_PXK
