// The engine's image proxies: the wrapped part's bytes with regions of the
// proxy's own, and the fields its class needs to lay itself out.
#include <gtest/gtest.h>

#include <vector>

#include "core/flash_region_map.h"
#include "device/file_image_proxy.h"
#include "fixtures/fs_image_fixtures.h"
#include "fixtures/image_fixtures.h"

namespace VTX_PXK {
namespace {

constexpr uint32_t kBase = 0x01100000u;

/// One fixed file-system partition of four sectors at kBase, seen through
/// the map interface an image is laid out by.
class Layout : public FlashRegionMap, public fixtures::FakeFsLayout {
 public:
  // The partition grows with the sector size: 0x10000 gives 4 * 0x10000 = 0x40000 bytes, and
  // 0x20000 gives 0x80000.
  explicit Layout(uint32_t sectorSize)
      : fixtures::FakeFsLayout(sectorSize, {MemoryRegion(kBase, 4 * sectorSize, false)}) {}
  // The qualified name is needed: a plain GetSectorSize call would find this override and recurse
  // without end.
  uint32_t GetSectorSize(uint32_t address) const override { return fixtures::FakeFsLayout::GetSectorSize(address); }
  uint32_t GetFlashChipSlotCount() const override { return 0; }
  // A non-zero code for each slot, so a region that a test sees cannot have come from this lookup.
  ResultCode GetFlashRegion(uint32_t, MemoryRegion*) const override { return 4; }
  ResultCode CheckCommandRange(const MemoryRegion&, char*, size_t, bool) const override { return 0; }
  ResultCode CheckSecureCommandRange(const MemoryRegion&, char*, size_t) const override { return 0; }
  const FileSystemLayout* GetFileSystemLayout() const override { return this; }
};

// The image is declared before its proxies, so it is destroyed after them; keep that order, since
// they are built on a pointer to it.
TEST(FileImageProxyTest, RegionsAreTheProxysOwnAndTheBytesTheWrappedImages) {
  fixtures::FsImageFields f;
  f.sectorCount = 2;
  f.sectorSize = 0x10000;
  const std::vector<uint8_t> file = fixtures::BuildFsImageFile(f, fixtures::BuildFsSectors(2, 0x10000));
  FileSystemImage fs;
  ASSERT_EQ(fs.LoadImageBuffer(file.data(), file.size(), false, false), 0);
  FileImageProxy<FileSystemImage> proxy(&fs);
  EXPECT_TRUE(proxy.IsValid());
  EXPECT_EQ(proxy.GetSectorCount(), 2u);

  const Layout same(0x10000);
  ASSERT_EQ(proxy.SetRegionsFromMap(&same), 0);
  ASSERT_EQ(proxy.GetNumRegions(), 1u);
  MemoryRegion region;
  ASSERT_EQ(proxy.GetRegion(0, &region), 0);
  EXPECT_EQ(region.GetStart(), kBase);
  // The layout was applied through the proxy alone, so a count other than 0 here would mean that
  // it had leaked into the shared image.
  EXPECT_EQ(fs.GetNumRegions(), 0u) << "the wrapped image keeps its regions";
  EXPECT_EQ(proxy.GetData(), fs.GetData());
  EXPECT_EQ(proxy.GetSize(), fs.GetSize());

  // The header's sector size travels with the proxy: another device sector
  // size is the mismatch the engine re-lays the image for.
  FileImageProxy<FileSystemImage> other(&fs);
  // A new proxy is used because the first already has its regions. The image has 2 sectors of
  // 0x10000 and this partition 0x80000 bytes, so lack of room is not what gives 77; the sector
  // sizes differ.
  const Layout larger(0x20000);
  EXPECT_EQ(other.SetRegionsFromMap(&larger), 77);
}

// An image made by SetSize instead of being loaded is valid but has no sector size. Its 0x40000
// bytes make two whole sectors of 0x20000, which fit the partition of four, so the layout succeeds
// and the proxy takes the size over.
TEST(FileImageProxyTest, AFileSystemWithoutASectorSizeAdoptsTheDevices) {
  FileSystemImage fs;
  ASSERT_EQ(fs.SetSize(0x40000, DataStorage::kAllocate), 0);
  ASSERT_TRUE(fs.IsValid());
  ASSERT_FALSE(fs.HasSectorSize());
  FileImageProxy<FileSystemImage> proxy(&fs);
  EXPECT_FALSE(proxy.HasSectorSize());
  const Layout layout(0x20000);
  ASSERT_EQ(proxy.SetRegionsFromMap(&layout), 0);
  EXPECT_EQ(proxy.GetSectorSize(), 0x20000u);
  EXPECT_FALSE(fs.HasSectorSize()) << "the wrapped header is left as it was";
}

// Validity is checked both ways, with a loaded image and with one that was never loaded, so a
// proxy that gave a fixed answer would fail one of the two.
TEST(FileImageProxyTest, ValidityAndMetricsFollowTheWrappedImage) {
  const std::vector<uint8_t> extBytes = fixtures::BuildOsExtImage(fixtures::OsExtFields());
  OSExtFileImage ext;
  ASSERT_EQ(ext.LoadImageBuffer(extBytes.data(), extBytes.size(), false), 0);
  EXPECT_TRUE(FileImageProxy<OSExtFileImage>(&ext).IsValid());
  OSExtFileImage empty;
  EXPECT_FALSE(FileImageProxy<OSExtFileImage>(&empty).IsValid());

  fixtures::OsImageFields f;
  // The start address, hardware ID and version all differ, so a getter that returned the wrong
  // field would show up in the checks below.
  f.start = 0x01010000u;
  f.bodySize = 0x1000;
  f.metrics.hardwareId = 0x7E000100u;
  f.metrics.osVersion = 0x05060708u;
  const std::vector<uint8_t> osBytes = fixtures::BuildOsImage(f);
  OSFileImage os;
  ASSERT_EQ(os.LoadImageBuffer(osBytes.data(), osBytes.size(), false), 0);
  FileImageProxy<OSFileImage> proxy(&os);
  EXPECT_TRUE(proxy.IsValid());
  EXPECT_EQ(proxy.GetOS().GetHardwareID(), 0x7E000100u);
  EXPECT_EQ(proxy.GetOS().GetVersion(), 0x05060708u);
  EXPECT_EQ(proxy.GetOS().GetStartAddress(), 0x01010000u);
}

}  // namespace
}  // namespace VTX_PXK
