/*
 * Covers a record that holds up to sixteen part names: creating, editing, loading and printing it,
 * and delivering it to the flash regions of a memory map. The count sits at offset 44 and 16-byte
 * name entries follow from offset 48, with free entries reading 0xFF. Edits work directly on the
 * record's bytes, so they depend on the count, the entry limits and the loaded size. The region
 * test gives the whole record to one region type and only the count with the names to another.
 */
#include "images/sw_part_list_file_image.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/byte_view.h"
#include "hardware/memory_config_table.h"
#include "hardware/memory_map.h"
#include "support/recording_notifier.h"
#include "tests/fixtures/metrics_fixtures.h"
#include "tests/fixtures/small_image_fixtures.h"
#include "tests/support/temp_dir.h"

namespace VTX_PXK {
namespace {

using fixtures::BuildSwPartList;

// Level 2 includes the numbered names. The text is empty when the list is not valid.
std::string Printed(const SwPartListFileImage& list) {
  RecordingNotifier r;
  list.Print(&r, 2);
  return r.printed;
}

TEST(SwPartListFileImageTest, CreateNewLaysOutAnEmptyRecord) {
  SwPartListFileImage list;
  ASSERT_EQ(list.CreateNew(), 0);
  ASSERT_EQ(list.GetSize(), 856u);
  std::vector<uint8_t> expected = BuildSwPartList({});
  EXPECT_EQ(std::vector<uint8_t>(list.GetData(), list.GetData() + 856), expected);
  EXPECT_EQ(list.GetCount(), 0u);
  EXPECT_TRUE(list.IsValid());
  // A newly created list is valid although it has no parts, so the title is still printed.
  EXPECT_EQ(Printed(list), "SW Part List\n\n");
}

TEST(SwPartListFileImageTest, AddRemoveAndPrint) {
  SwPartListFileImage list;
  ASSERT_EQ(list.CreateNew(), 0);
  ASSERT_TRUE(list.AddPart("BOOT-1.0"));
  ASSERT_TRUE(list.AddPart("0123456789ABCDEF"));  // 16 characters: NUL in the next entry
  ASSERT_TRUE(list.AddPart("RADIO"));
  EXPECT_FALSE(list.AddPart("0123456789ABCDEFG"));
  EXPECT_EQ(list.GetCount(), 3u);
  // Names are padded to 16 columns and cut there; otherwise the second line would run on into
  // RADIO, which follows it without a NUL.
  EXPECT_EQ(Printed(list),
            "SW Part List\n"
            "    (01):              BOOT-1.0        \n"
            "    (02):              0123456789ABCDEF\n"
            "    (03):              RADIO           \n"
            "\n");
  // Later entries move down by one, and the entry freed at the end is filled again.
  ASSERT_EQ(list.RemovePart(0), 0);
  EXPECT_STREQ(list.GetPart(0),
               "0123456789ABCDEF"
               "RADIO");  // the entry is not terminated
  EXPECT_STREQ(list.GetPart(1), "RADIO");
  EXPECT_EQ(list.GetPart(2), nullptr);  // freed: 0xFF
  EXPECT_EQ(list.RemovePart(2), 4);
  EXPECT_EQ(list.RemovePart(-1), 4);
  ASSERT_EQ(list.RemovePart(1), 0);
  ASSERT_EQ(list.RemovePart(0), 0);
  // Removing the last part makes the list invalid, unlike a newly created empty one. Printing then
  // gives nothing and a further removal gives 63.
  EXPECT_FALSE(list.IsValid());  // empty
  EXPECT_EQ(Printed(list), "");
  EXPECT_EQ(list.RemovePart(0), 63);
}

TEST(SwPartListFileImageTest, SixteenthNameMustKeepItsNulInside) {
  SwPartListFileImage list;
  ASSERT_EQ(list.CreateNew(), 0);
  // Fills fifteen entries, P0 to P14, so that only the last one is free.
  for (int i = 0; i < 15; ++i) ASSERT_TRUE(list.AddPart(("P" + std::to_string(i)).c_str()));
  // Sixteen characters would put the NUL behind the last entry, outside the list. Fifteen
  // characters keep it within.
  EXPECT_FALSE(list.AddPart("0123456789ABCDEF"));
  EXPECT_TRUE(list.AddPart("0123456789ABCDE"));
  EXPECT_FALSE(list.AddPart("X"));  // full
  EXPECT_EQ(list.GetCount(), 16u);
  EXPECT_EQ(list.GetPart(16), nullptr);
  list.ClearParts();
  EXPECT_EQ(list.GetCount(), 0u);
  EXPECT_EQ(list.GetPart(0), nullptr);
  // Clearing touches the count and the names, not the start of the record.
  EXPECT_EQ(list.GetData()[0], 0xC2);
}

TEST(SwPartListFileImageTest, LoadRules) {
  // A buffer of 9000 bytes is cut to the limit of 8192, but a file of that size is refused with
  // 16.
  std::vector<uint8_t> big = BuildSwPartList({"A", "B"}, 9000);
  SwPartListFileImage fromBuffer;
  ASSERT_EQ(fromBuffer.LoadImageBuffer(big.data(), big.size()), 0);
  EXPECT_EQ(fromBuffer.GetSize(), 8192u);
  EXPECT_EQ(fromBuffer.GetCount(), 2u);
  test_support::TempDir dir;
  std::string path = dir.File("parts.bin");
  test_support::WriteFileBytes(path, big);
  SwPartListFileImage fromFile;
  EXPECT_EQ(fromFile.LoadImageFileQuiet(path.c_str()), 16);
  EXPECT_FALSE(fromFile.IsValid());
  big.resize(8192);
  test_support::WriteFileBytes(path, big);
  EXPECT_EQ(fromFile.LoadImageFileQuiet(path.c_str()), 0);

  const std::vector<uint8_t> empty = BuildSwPartList({});
  struct Case {
    const char* label;
    std::vector<uint8_t> bytes;
    ResultCode rc;
  } cases[] = {
      {"43 bytes", std::vector<uint8_t>(empty.begin(), empty.begin() + 43), 16},
      {"44 bytes", std::vector<uint8_t>(empty.begin(), empty.begin() + 44), 0},
      {"bad magic", BuildSwPartList({"A"}, 856, 0xF81A91C3), 16},
  };
  for (const Case& c : cases) {
    SwPartListFileImage list;
    EXPECT_EQ(list.LoadImageBuffer(c.bytes.data(), c.bytes.size()), c.rc) << c.label;
    EXPECT_EQ(list.IsValid(), c.rc == 0) << c.label;
  }
  SwPartListFileImage list;
  EXPECT_EQ(list.LoadImageBuffer(nullptr, 100), 2);
}

TEST(SwPartListFileImageTest, ShortRecordsStayInsideTheirBytes) {
  // A 60-byte record holds the count and less than one name entry.
  std::vector<uint8_t> bytes = BuildSwPartList({}, 60);
  bytes[44] = 16;  // the count claims a full list
  SwPartListFileImage list;
  ASSERT_EQ(list.LoadImageBuffer(bytes.data(), bytes.size()), 0);
  // The first entry would span bytes 48 to 63, but the record ends at 60. The count alone must not
  // be relied on to reach an entry.
  EXPECT_EQ(list.GetPart(0), nullptr);
  EXPECT_EQ(Printed(list), "SW Part List\n");  // stops at the first missing entry
  EXPECT_FALSE(list.AddPart("A"));
  // The index is checked against the claimed count of 16, so the removal succeeds without an entry
  // to move.
  EXPECT_EQ(list.RemovePart(3), 0);
  list.ClearParts();
  EXPECT_EQ(list.GetCount(), 0u);
}

// Places a flash chip entry ahead of the given ones, so their addresses fall within 0x01000000 to
// 0x01FFFFFF. An empty list gives a map with a chip and no region.
MemoryMap MapFrom(const std::vector<fixtures::MctEntry>& entries) {
  std::vector<fixtures::MctEntry> all = {fixtures::MctWords(MCT_FLASH_CHIP, {0x01000000, 0x01FFFFFF})};
  all.insert(all.end(), entries.begin(), entries.end());
  const std::vector<uint8_t> mct = fixtures::BuildMct(all);
  MemoryMap map(nullptr);
  // A fatal assertion cannot be used in a function that returns a value, so a failed load is
  // recorded and the map is still returned.
  EXPECT_EQ(0, map.LoadMCT(mct.data(), static_cast<uint32_t>(mct.size()), 0, nullptr));
  return map;
}

TEST(SwPartListFileImageTest, RegionsAndTheirData) {
  SwPartListFileImage list;
  ASSERT_EQ(list.CreateNew(), 0);
  ASSERT_TRUE(list.AddPart("ALPHA"));

  MemoryMap tableA(nullptr);
  ASSERT_EQ(0, tableA.LoadMCT(MemoryConfigTable::kBuiltinTableA, kMctBuiltinSize, 0, nullptr));
  ASSERT_EQ(list.SetRegionsFromMap(static_cast<const FlashRegionMap*>(&tableA)), 0);
  MemoryRegion r;
  ASSERT_EQ(list.GetRegion(0, &r), 0);
  EXPECT_EQ(r.GetStart(), 0x017F4000u);  // the password region
  EXPECT_EQ(r.GetLength(), 856u);
  FileImage target;
  ASSERT_EQ(target.SetSize(1000, DataStorage::kAllocate), 0);
  uint32_t length = 0;
  // The record goes to offset 100 of the target and ends at 956, within its 1000 bytes.
  ASSERT_EQ(list.GetRegionData(0, &target, 100, nullptr, &length), 0);
  EXPECT_EQ(std::vector<uint8_t>(target.GetData() + 100, target.GetData() + 956),
            std::vector<uint8_t>(list.GetData(), list.GetData() + 856));
  // 145 + 856 = 1001 is one byte too many; 144 would be the last offset that fits.
  EXPECT_EQ(list.GetRegionData(0, &target, 145, nullptr, &length), 2);
  EXPECT_EQ(list.GetRegionData(0, nullptr, 0, nullptr, &length), 4);
  EXPECT_EQ(list.GetRegionData(2, &target, 0, nullptr, &length), 4);
  EXPECT_EQ(list.GetRegionData(1, &target, 0, nullptr, &length), 2);  // no second region

  MemoryMap nvOnly = MapFrom({fixtures::MctWords(MCT_OS_NV, {0, 0x01F00000, 0x01F03FFF})});
  ASSERT_EQ(list.SetRegionsFromMap(nvOnly), 0);
  ASSERT_EQ(list.GetRegion(0, &r), 0);
  EXPECT_EQ(r.GetStart(), 0x01F00000u);
  uint8_t names[300];
  // The length is the buffer's capacity on entry and the bytes written on return. This region
  // takes the count and sixteen entries, 4 + 16 * 16 = 260, so 259 is too small and comes back as
  // 0.
  length = 259;
  EXPECT_EQ(list.GetRegionData(0, nullptr, 0, names, &length), 4);
  EXPECT_EQ(length, 0u);
  length = sizeof(names);
  ASSERT_EQ(list.GetRegionData(0, nullptr, 0, names, &length), 0);
  EXPECT_EQ(length, 260u);
  EXPECT_EQ(ByteView(names, 4).U32(0), 1u);
  EXPECT_STREQ(reinterpret_cast<const char*>(names + 4), "ALPHA");
  // The second entry is unused and is delivered as 0xFF, not as zeros.
  EXPECT_EQ(names[4 + 16], 0xFF);

  EXPECT_EQ(list.SetRegionsFromMap(MapFrom({})), 2);
  SwPartListFileImage invalid;
  // The map is usable, so the 5 comes from the list, which was never created or loaded.
  EXPECT_EQ(invalid.SetRegionsFromMap(tableA), 5);
  EXPECT_FALSE(invalid.IsValid());
}

}  // namespace
}  // namespace VTX_PXK
