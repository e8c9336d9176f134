/*
 * Checks that inserting a configuration header puts its 512 bytes in front of a bootrom image held
 * in memory. The success cases fill an image with a pattern, insert, and compare with a freshly
 * generated header followed by the original bytes. That works only while generating a header twice
 * gives the same bytes. A failed insert must return a code and leave the image as it was.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/file_image.h"
#include "hardware/omap_configuration_header.h"
#include "support/recording_notifier.h"

namespace VTX_PXK {
namespace {

std::vector<uint8_t> Header(OMAPConfigurationHeader& h) {
  std::vector<uint8_t> out(512, 0);
  uint32_t length = 0;
  // EXPECT is used because gtest's fatal ASSERT macros work only in functions that return void.
  EXPECT_EQ(0, h.Generate(nullptr, out.data(), 512, &length));
  return out;
}

std::vector<uint8_t> Bytes(FileImage& image) {
  return std::vector<uint8_t>(image.GetData(), image.GetData() + image.GetSize());
}

std::vector<uint8_t> Pattern(size_t n) {
  std::vector<uint8_t> v(n);
  // The cast keeps the low eight bits: index 36 gives 253, index 37 gives 260, stored as 4.
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i * 7 + 1);
  return v;
}

TEST(OMAPConfigurationHeaderInsertTest, HeaderGoesInFrontOfAByteImage) {
  OMAP4ConfigurationHeader header;
  ASSERT_EQ(0, header.AddSetting(nullptr, "CHRAM::Flags", 3));
  const std::vector<uint8_t> bootrom = Pattern(1000);
  FileImage image;
  ASSERT_EQ(0, image.SetSize(bootrom.size(), DataStorage::kAllocate));
  ASSERT_EQ(0, image.WriteData(0, bootrom.size(), bootrom.data()));
  RecordingNotifier n;
  ASSERT_EQ(0, header.InsertIntoBootrom(&n, &image));
  EXPECT_EQ("", n.printed);
  std::vector<uint8_t> want = Header(header);
  want.insert(want.end(), bootrom.begin(), bootrom.end());
  EXPECT_EQ(want, Bytes(image));
}

TEST(OMAPConfigurationHeaderInsertTest, UnitImagesKeepTheirUnitCountWhenTheHeaderSpills) {
  struct Case {
    uint32_t unit;
    uint32_t units;
    uint64_t wantBytes;
    size_t bootromKept;
  };
  const Case cases[] = {
      // 2 units of 1024: the header pushes 512 bytes into a third unit, so
      // the bootrom's last 512 bytes give way and the image stays 2 units.
      {1024, 2, 2048, 2048 - 512},
      // 512-byte units: the header is a whole unit, the image grows by one.
      {512, 3, 2048, 1536},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.unit);
    OMAP4ConfigurationHeader header;
    FileImage image;
    // Set before SetSize, which then counts units, while WriteData and GetSize work in bytes: 3
    // units of 512 take 1536 bytes.
    image.SetUnitSize(c.unit);
    ASSERT_EQ(0, image.SetSize(c.units, DataStorage::kAllocate));
    const std::vector<uint8_t> bootrom = Pattern(c.unit * c.units);
    ASSERT_EQ(0, image.WriteData(0, bootrom.size(), bootrom.data()));
    ASSERT_EQ(0, header.InsertIntoBootrom(nullptr, &image));
    EXPECT_EQ(c.wantBytes, image.GetSize());
    std::vector<uint8_t> want = Header(header);
    want.insert(want.end(), bootrom.begin(), bootrom.begin() + c.bootromKept);
    EXPECT_EQ(want, Bytes(image));
  }
}

TEST(OMAPConfigurationHeaderInsertTest, FailuresLeaveTheImageAlone) {
  // Each AddSetting succeeds on its own; the five together are too large, and that shows only when
  // InsertIntoBootrom generates the header.
  OMAP5ConfigurationHeader tooLarge;
  for (const char* s :
       {"CHRAM::Flags", "CHFLASH::Enable_A1_A10", "CHMMCSD::CLOCK", "CHSATA::MultiSectorReadEn", "CHSETTINGS::Flags"}) {
    ASSERT_EQ(0, tooLarge.AddSetting(nullptr, s, 1));
  }
  const std::vector<uint8_t> bootrom = Pattern(100);
  FileImage image;
  ASSERT_EQ(0, image.SetSize(bootrom.size(), DataStorage::kAllocate));
  ASSERT_EQ(0, image.WriteData(0, bootrom.size(), bootrom.data()));
  RecordingNotifier n;
  EXPECT_EQ(1, tooLarge.InsertIntoBootrom(&n, &image));
  EXPECT_EQ("Error generating OMAP CH: the header became too large", n.printed);
  EXPECT_EQ(bootrom, Bytes(image));

  OMAP4ConfigurationHeader header;
  EXPECT_EQ(4, header.InsertIntoBootrom(nullptr, nullptr));

  // Bytes kept in a backing data file are not in memory to move: refused.
  FileImage onDisk;
  ASSERT_EQ(0, onDisk.EnableDataFile());
  ASSERT_EQ(0, onDisk.SetSize(64, DataStorage::kAllocate));
  // Clears the earlier message so that the next comparison sees this failure's text alone.
  n.printed.clear();
  EXPECT_EQ(1, header.InsertIntoBootrom(&n, &onDisk));
  EXPECT_EQ("Error inserting header into the bootrom\n", n.printed);
  EXPECT_EQ(64u, onDisk.GetSize());
}

}  // namespace
}  // namespace VTX_PXK
