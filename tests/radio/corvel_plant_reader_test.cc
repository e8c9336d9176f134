/*
 * Checks how the plant reader, once installed as the current flash file reader, decides which
 * flash files an image accepts and how they print. Small flash files are built in memory, copied
 * into file images and handed to a plant image, with and without an OS loaded. A scoped guard
 * installs the reader for each test and then puts the previous one back.
 */
#include "radio/corvel_plant_reader.h"

#include <gtest/gtest.h>

#include <vector>

#include "fixtures/corvel_file_fixtures.h"
#include "fixtures/image_fixtures.h"
#include "fixtures/plant_fixtures.h"
#include "images/plant_file_image.h"
#include "radio/corvel_file_image.h"
#include "support/recording_notifier.h"

namespace VTX_PXK {
namespace {

using Bytes = std::vector<uint8_t>;

class ScopedReader {
 public:
  // The old reader is fetched in the initialiser, before the body replaces it; otherwise the
  // destructor would put back the wrong one.
  ScopedReader() : old_(GetCorvelFileReader()) { SetCorvelFileReader(&CorvelPlantReader::Instance()); }
  ~ScopedReader() { SetCorvelFileReader(old_); }

 private:
  const CorvelFileReader* old_;
};

Bytes FlashFile(const std::vector<uint32_t>& platforms) {
  return CorvelFileFixture().Configuration(platforms, {{0, 0x1000, 3}}, 1).Data(0, Bytes(16, 0x5A)).End().bytes();
}

// ASSERT_EQ leaves only this helper, so after a failure the calling test still runs on.
void Into(FileImage* image, const Bytes& b) {
  ASSERT_EQ(image->SetSize(b.size(), DataStorage::kAllocate), 0);
  ASSERT_EQ(image->WriteData(0, b.size(), b.data()), 0);
}

TEST(CorvelPlantReaderTest, PlatformListOfTheFlashFileDecidesAgainstTheOS) {
  ScopedReader scoped;
  std::vector<uint32_t> twelve;
  for (uint32_t i = 0; i < 12; ++i) twelve.push_back(0x00004105 + (i << 16));
  FileImage many, named, garbage;
  Into(&many, FlashFile(twelve));
  Into(&named, FlashFile({0x00004205, 0x00004105}));
  Into(&garbage, Bytes(40, 0x11));

  // Twelve ids do not fit ten slots: the call succeeds with count 0 and gives no shortened list.
  uint32_t ids[10];
  uint32_t count = 99;
  EXPECT_EQ(CorvelPlantReader::Instance().ReadPlatforms(many.GetData(), many.GetSize(), ids, 10, &count), 0);
  EXPECT_EQ(count, 0u);

  PlantFileImage alone;
  EXPECT_EQ(alone.SetCorvelImage(&many), 0);
  EXPECT_NE(alone.SetCorvelImage(&garbage), 0);
  EXPECT_EQ(alone.GetCorvelImage().GetSize(), many.GetSize());

  fixtures::OsImageFields f;
  f.metrics.hardwareId = 0x00004105;
  const Bytes osBytes = fixtures::BuildOsImage(f);
  OSFileImage os;
  ASSERT_EQ(os.LoadImageBuffer(osBytes.data(), osBytes.size(), false), 0);
  PlantFileImage withOS;
  ASSERT_EQ(withOS.SetOS(&os), 0);
  // The list of twelve starts with the OS's hardware id yet gets 72, while the short list is
  // accepted with that id in second place.
  EXPECT_EQ(withOS.SetCorvelImage(&many), 72);
  EXPECT_EQ(withOS.SetCorvelImage(&named), 0);
}

TEST(CorvelPlantReaderTest, PlantPrintShowsTheFlashFileOfASegment) {
  ScopedReader scoped;
  const Bytes flash = FlashFile({0x00004105});
  const Bytes file = fixtures::BuildPlantFile({{4, flash}});
  PlantFileImage p;
  ASSERT_EQ(p.LoadImageBuffer(file.data(), file.size()), 0);
  CorvelFileImage direct;
  ASSERT_EQ(direct.LoadFromMemory(flash.data(), flash.size()), 0);
  RecordingNotifier expected, got;
  direct.Print(&expected, 2);
  p.Print(&got, 2);
  ASSERT_FALSE(expected.printed.empty());
  EXPECT_NE(got.printed.find(expected.printed), std::string::npos);
}

}  // namespace
}  // namespace VTX_PXK
