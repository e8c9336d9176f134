/*
 * Checks that an application image is accepted only when its header, metrics record and memory map
 * agree, and that the address fields are followed to the values they point at. Each malformed
 * image is loaded both from a file and from a buffer, because the two paths differ: a file must be
 * exactly as long as its memory map, while a buffer may be longer.
 */
#include "images/app_file_image.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fixtures/image_fixtures.h"
#include "support/recording_notifier.h"
#include "support/temp_dir.h"

namespace VTX_PXK {
namespace {

using Bytes = std::vector<uint8_t>;
using fixtures::AppImageFields;

class AppFileImageTest : public ::testing::Test {
 protected:
  // Successive calls in one test reuse the same file name, so each load reads only the bytes just
  // written.
  ResultCode LoadFile(AppFileImage* image, const Bytes& bytes) {
    return image->LoadImageFile(dir_.Write("app.bin", bytes).c_str());
  }
  test_support::TempDir dir_;
};

TEST_F(AppFileImageTest, AddressFieldsAreResolvedInsideTheImage) {
  AppImageFields f;
  // A nonzero checksum makes BuildAppImage store an address in the field, so the getter must
  // return the word found there and not the field itself.
  f.metrics.apiChecksum = 0x12345678;
  f.metrics.ramStart = 0x81000100;
  const Bytes bytes = fixtures::BuildAppImage(f);
  AppFileImage file;
  ASSERT_EQ(LoadFile(&file, bytes), 0);
  EXPECT_TRUE(file.IsValid());
  EXPECT_EQ(file.GetMetricsOffset(), 0x20);
  EXPECT_EQ(file.GetApp().GetMemoryMapStart(), 0x01400000u);
  // The map's end is the first address past the image, whereas GetEnd of a region, checked further
  // down, is its last byte: 2048 against 2047.
  EXPECT_EQ(file.GetApp().GetMemoryMapEnd(), 0x01400000u + 2048);
  EXPECT_EQ(file.GetApp().GetAPIChecksum(), 0x12345678u);
  EXPECT_EQ(file.GetApp().GetRAMMapStart(), 0x81000100u);
  EXPECT_EQ(file.GetApp().GetVersion(), f.metrics.appVersion);
  MemoryRegion r;
  ASSERT_EQ(file.GetRegion(0, &r), 0);
  EXPECT_EQ(r.GetStart(), 0x01400000u);
  EXPECT_EQ(r.GetLength(), 2048u);

  // From memory the bound may exceed the image: the image takes the map's length.
  Bytes longer = bytes;
  longer.resize(4096, 0xEE);
  AppFileImage copy;
  ASSERT_EQ(copy.LoadImageBuffer(longer.data(), longer.size(), false), 0);
  EXPECT_EQ(copy.GetSize(), 2048u);
  ASSERT_EQ(copy.GetRegion(0, &r), 0);
  EXPECT_EQ(r.GetEnd(), 0x01400000u + 2047);
  AppFileImage adopt;
  // With true the image uses the caller's buffer in place. `longer` is declared before `adopt` and
  // so outlives it.
  ASSERT_EQ(adopt.LoadImageBuffer(longer.data(), longer.size(), true), 0);
  EXPECT_EQ(adopt.GetData(), longer.data());

  RecordingNotifier out;
  copy.Print(&out, 2);
  EXPECT_FALSE(out.printed.empty());
}

TEST_F(AppFileImageTest, Refusals) {
  struct Case {
    const char* name;
    Bytes bytes;
    ResultCode file;
    ResultCode buffer;
  };
  auto with = [](auto change) {
    AppImageFields f;
    change(&f);
    return fixtures::BuildAppImage(f);
  };
  // The map covers 0x100 bytes, enough for the record at 0x20 and its words from 0x90 to 0xA3, but
  // the image has 4 bytes more. Only the file load objects.
  Bytes longerFile = fixtures::BuildAppImage([] {
    AppImageFields f;
    f.size = 0x104;
    f.mapLength = 0x100;
    return f;
  }());
  const Case cases[] = {
      // The memory map says 0x400 bytes, the file has 0x404.
      {"file longer than the map", with([](AppImageFields* f) {
         f->size = 0x404;
         f->mapLength = 0x400;
       }),
       16, 0},
      {"map longer than the bytes", with([](AppImageFields* f) { f->mapLength = 4096; }), 16, 16},
      {"small image", longerFile, 16, 0},
      {"wrong magic", with([](AppImageFields* f) { f->magic = 0xD7CC2D1E; }), 16, 16},
      {"metrics beyond the image", with([](AppImageFields* f) { f->metricsOffset = 2000; }), 16, 16},
      {"address field outside the image",
       [] {
         Bytes b = fixtures::BuildAppImage(AppImageFields());
         // The field's top byte goes from 0x01 to 0x02, turning 0x01400090 into 0x02400090.
         b[0x20 + 8 + 3] = 0x02;  // the map-start field now points 16 MiB away
         return b;
       }(),
       16, 16},
      {"metrics version 0", with([](AppImageFields* f) { f->metrics.version = 0; }), 16, 16},
      {"size not a multiple of 4", with([](AppImageFields* f) { f->size = 2046; }), 16, 0},
  };
  // Validity has to follow the result code on both paths, so a refused image must not be left
  // marked valid.
  for (const Case& c : cases) {
    AppFileImage file, buffer;
    EXPECT_EQ(LoadFile(&file, c.bytes), c.file) << c.name;
    EXPECT_EQ(file.IsValid(), c.file == 0) << c.name;
    EXPECT_EQ(buffer.LoadImageBuffer(c.bytes.data(), c.bytes.size(), false), c.buffer) << c.name;
    EXPECT_EQ(buffer.IsValid(), c.buffer == 0) << c.name;
  }
  AppFileImage image;
  EXPECT_EQ(image.LoadImageBuffer(nullptr, 10, false), 2);
  EXPECT_EQ(image.LoadImageFile(dir_.File("missing").c_str()), 17);
}

}  // namespace
}  // namespace VTX_PXK
