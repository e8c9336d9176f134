/*
 * Checks how images get their flash regions from a map. NorMap builds a device map from three
 * table records, and the tests query it through MapRegionSource or hand it to SetRegionsFromMap of
 * an image that is already loaded. The map then supplies the start address and the image its own
 * length. The remaining tests cover a null map, maps of other types, and the interfaces the device
 * map returns for itself.
 */
#include "images/map_region_source.h"

#include <gtest/gtest.h>

#include <vector>

#include "fake_image_map.h"
#include "fixtures/image_fixtures.h"
#include "fixtures/metrics_fixtures.h"
#include "fixtures/test_key_set.h"
#include "hardware/bootrom_file_image.h"
#include "hardware/memory_config_table.h"
#include "hardware/memory_map.h"
#include "images/dsp_os_file_image.h"
#include "images/file_system_image.h"
#include "images/os_file_image.h"
#include "images/qcnv_file_image.h"
#include "images/sw_part_list_file_image.h"

namespace VTX_PXK {
namespace {

using Bytes = std::vector<uint8_t>;
using fixtures::MctWords;

/// A NOR map from an MCT alone: one chip, the OS at 0x01010000, the DSP OS at 0x01800000.
MemoryMap NorMap() {
  const Bytes mct = fixtures::BuildMct({MctWords(MCT_FLASH_CHIP, {0x01000000, 0x01FFFFFF}),
                                        MctWords(MCT_OS_FIXED, {0x01010000, 0x017FFFFF}),
                                        MctWords(MCT_DSP_OS, {0x01800000, 0x018FFFFF})});
  MemoryMap map(nullptr);
  // EXPECT rather than ASSERT, because ASSERT returns without a value and cannot be used in a
  // function that returns a map.
  EXPECT_EQ(map.LoadMCT(mct.data(), static_cast<uint32_t>(mct.size()), 0, nullptr), 0);
  return map;
}

TEST(ImageRegionSourceTest, TheDeviceMemoryMapPlacesImages) {
  fixtures::UseTestKeys keys;
  const MemoryMap map = NorMap();
  const MapRegionSource source(&map);
  ASSERT_TRUE(source.IsUsable());
  EXPECT_FALSE(source.IsFlashConfigured());
  MemoryRegion os;
  ASSERT_EQ(source.GetOSRegion(&os), 0);
  EXPECT_EQ(os.GetStart(), 0x01010000u);

  const Bytes osBytes = fixtures::BuildOsImage(fixtures::OsImageFields());
  OSFileImage osImage;
  ASSERT_EQ(osImage.LoadImageBuffer(osBytes.data(), osBytes.size(), false), 0);
  ASSERT_EQ(osImage.SetRegionsFromMap(&map), 0);
  MemoryRegion placed;
  ASSERT_EQ(osImage.GetRegion(0, &placed), 0);
  EXPECT_EQ(placed.GetStart(), 0x01010000u);
  // The placed region is as long as the image, not as long as the OS range of the map, which runs
  // on to 0x017FFFFF.
  EXPECT_EQ(placed.GetLength(), osBytes.size());

  fixtures::DspImageFields dsp;
  const Bytes dspBytes = fixtures::BuildSignedImage(fixtures::BuildDspOsBody(dsp), {{fixtures::kTrailerRSA}});
  DSPOSFileImage dspImage;
  ASSERT_EQ(dspImage.LoadImageBuffer(dspBytes.data(), dspBytes.size(), false), 0);
  ASSERT_EQ(dspImage.SetRegionsFromMap(&map), 0);
  ASSERT_EQ(dspImage.GetRegion(0, &placed), 0);
  EXPECT_EQ(placed.GetStart(), 0x01800000u);

  // An OS linked elsewhere does not fit a map without a flash configuration.
  fixtures::OsImageFields moved;
  // 0x01020000 still lies inside the OS range that starts at 0x01010000, so the 64 below comes
  // from the different start address. Loading succeeds; only the placement refuses.
  moved.start = 0x01020000;
  const Bytes movedBytes = fixtures::BuildOsImage(moved);
  OSFileImage movedImage;
  ASSERT_EQ(movedImage.LoadImageBuffer(movedBytes.data(), movedBytes.size(), false), 0);
  EXPECT_EQ(movedImage.SetRegionsFromMap(&map), 64);
}

TEST(ImageRegionSourceTest, MapsWithoutImageRegionsAreNotUsable) {
  const MapRegionSource none(nullptr);
  EXPECT_FALSE(none.IsUsable());
  MemoryRegion r;
  // Without a map the region query reports 2, and the other queries fall back to 0 and false.
  EXPECT_EQ(none.GetOSRegion(&r), 2);
  EXPECT_EQ(none.GetSectorSize(0), 0u);
  EXPECT_FALSE(none.IsFlashConfigured());
}

TEST(ImageRegionSourceTest, TheDeviceMapHandsItselfOut) {
  const MemoryMap map = NorMap();
  const FlashRegionMap& asRegionMap = map;
  // The calls go through the base class, as an image would make them. The casts turn &map into the
  // matching base pointer, so equality means the map returned itself.
  EXPECT_EQ(asRegionMap.GetImageRegionSource(), static_cast<const ImageRegionSource*>(&map));
  EXPECT_EQ(asRegionMap.GetFileSystemLayout(), static_cast<const FileSystemLayout*>(&map));
  EXPECT_EQ(asRegionMap.GetDeviceRegionSource(), static_cast<const DeviceRegionSource*>(&map));
  const MapRegionSource source(&map);
  EXPECT_TRUE(source.IsUsable());
}

// Images placed by regions only the device map knows refuse any other map,
// and no map at all, with 4.
TEST(ImageRegionSourceTest, ImagesNeedingDeviceRegionsRefuseOtherMaps) {
  const test_support::PlainFlashMap plain;
  const test_support::FakeImageMap imageRegionsOnly;
  const FlashRegionMap* maps[] = {&plain, &imageRegionsOnly, nullptr};
  for (const FlashRegionMap* map : maps) {
    SCOPED_TRACE(map == nullptr ? "null" : map == &plain ? "plain" : "image regions only");
    QCNVFileImage qcnv;
    // None of these four images has been loaded, so the 4 for an unsuitable map does not depend on
    // image data.
    EXPECT_EQ(qcnv.SetRegionsFromMap(map), 4);
    SwPartListFileImage list;
    EXPECT_EQ(list.SetRegionsFromMap(map), 4);
    BootromFileImage bootrom;
    EXPECT_EQ(bootrom.SetRegionsFromMap(map), 4);
    FileSystemImage fs;
    EXPECT_EQ(fs.SetRegionsFromMap(map), 4);
  }
}

}  // namespace
}  // namespace VTX_PXK
