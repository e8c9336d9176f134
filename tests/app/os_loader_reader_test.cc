// The RAM-loader library over OS-format rows, read through the OS image
// reader the program installs.
#include "app/os_loader_reader.h"

#include <gtest/gtest.h>

#include <vector>

#include "fixtures/image_fixtures.h"
#include "fixtures/ram_image_fixtures.h"
#include "hardware/hardware_details.h"
#include "hardware/loader_image_parser.h"
#include "hardware/ram_image_parser.h"

namespace VTX_PXK {
namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint32_t kHw = 0x7E0000B1;
constexpr uint32_t kOsStart = 0x01400000;
constexpr uint16_t kLoaderVersionKind = 9;

/// An OS image at kOsStart, with or without the version entry of the kind
/// by which a loader declares itself.
Bytes OsLoader(bool declares) {
  fixtures::OsImageFields f;
  f.start = kOsStart;
  f.metrics.versions = {{0x00020003, 1, 1}};
  if (declares) f.metrics.versions.push_back({0x00000002, kLoaderVersionKind, 0});
  return fixtures::BuildOsImage(f);
}

/// Installs the program's reader for one test and restores the one before.
class OSLoaderReaderTest : public ::testing::Test {
 protected:
  OSLoaderReaderTest() : saved_(GetOSImageReader()) { InstallOSLoaderReader(); }
  ~OSLoaderReaderTest() override { SetOSImageReader(saved_); }

 private:
  const OSImageReader* saved_;
};

TEST_F(OSLoaderReaderTest, OSFormatRowsAreReadAsOSImages) {
  const struct Case {
    const char* name;
    uint32_t type;
    Bytes bytes;
    ResultCode select;
    bool osFormat;
    ResultCode image;
  } cases[] = {
      {"type 4 declaring itself", 4, OsLoader(true), 0, false, 0},
      {"type 9 declaring itself", 9, OsLoader(true), 0, false, 0},
      {"type 4 not declaring itself", 4, OsLoader(false), 126, true, 2},
      {"type 9 not declaring itself", 9, OsLoader(false), 126, true, 2},
      {"type 5", 5, OsLoader(false), 0, true, 0},
      {"type 6 declaring itself", 6, OsLoader(true), 0, false, 0},
      {"type 5 of no known format", 5, Bytes(4096, 0x5A), 0, true, 24},
      {"type 4 of no known format", 4, Bytes(4096, 0x5A), 126, true, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fixtures::LibraryTable t;
    t.Add(kHw, kAnyBootrom, c.type, 2, fixtures::Gzip(c.bytes));
    HardwareSpecifics hs(2, c.type, t.Rows(), t.Count());
    EXPECT_EQ(hs.SelectForDevice(kHw, true, kAnyBootrom), c.select);
    EXPECT_EQ(hs.IsOSImage(), c.osFormat);
    const uint8_t* data = nullptr;
    uint32_t size = 0, load = 0, transport = 0;
    // A refused selection leaves nothing selected to ask for.
    EXPECT_EQ(hs.SelectImage(c.type, &data, &size, &transport, &load), c.image);
    if (c.image == 0) {
      ASSERT_EQ(size, c.bytes.size());
      EXPECT_EQ(Bytes(data, data + size), c.bytes);
      EXPECT_EQ(load, kOsStart);
      EXPECT_EQ(transport, 2u);
    }
  }
}

// The selected row's image and its load address come from the same reader.
TEST_F(OSLoaderReaderTest, SelectedOSRowGivesItsBytesAndStart) {
  fixtures::LibraryTable t;
  const Bytes os = OsLoader(true);
  t.Add(kHw, kAnyBootrom, 4, 2, fixtures::Gzip(os));
  HardwareSpecifics hs(2, 4, t.Rows(), t.Count());
  ASSERT_EQ(hs.SelectForDevice(kHw, true, kAnyBootrom), 0);
  const uint8_t* data = nullptr;
  uint32_t size = 0, load = 0, transport = 0;
  RamImageParser unrelated;
  LoaderImageParser* image = &unrelated;
  ASSERT_EQ(hs.GetSelectedImage(&data, &size, &load, &transport, &image), 0);
  EXPECT_EQ(Bytes(data, data + size), os);
  EXPECT_EQ(load, kOsStart);
  EXPECT_EQ(image, nullptr) << "an OS image is no RAM image";
}

// Without a reader the library understands no OS image.
TEST_F(OSLoaderReaderTest, WithoutTheReaderOSRowsAreNotUnderstood) {
  SetOSImageReader(nullptr);
  fixtures::LibraryTable t;
  t.Add(kHw, kAnyBootrom, 4, 2, fixtures::Gzip(OsLoader(true)));
  t.Add(kHw, kAnyBootrom, 5, 2, fixtures::Gzip(OsLoader(false)));
  HardwareSpecifics declared(2, 4, t.Rows(), t.Count());
  EXPECT_EQ(declared.SelectForDevice(kHw, true, kAnyBootrom), 126);
  HardwareSpecifics plain(2, 5, t.Rows(), t.Count());
  ASSERT_EQ(plain.SelectForDevice(kHw, true, kAnyBootrom), 0);
  const uint8_t* data = nullptr;
  uint32_t size = 0, load = 0, transport = 0;
  EXPECT_EQ(plain.SelectImage(5, &data, &size, &transport, &load), 24);
}

}  // namespace
}  // namespace VTX_PXK
