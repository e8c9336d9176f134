// The loader signature check on secure devices, end to end: the library's
// secure loaders are signed at build time with the synthetic test key, so
// every secure profile connects; the same check refuses an unsigned loader
// and one that another key signed.
#include <zlib.h>

#include <string>
#include <vector>

#include "data/ram_image_library.h"
#include "engine_fixture.h"
#include "fixtures/test_key_set.h"

namespace VTX_PXK {
namespace {

/// The inflated bytes of a gzip file of the repository.
std::vector<uint8_t> Gunzip(const std::string& path) {
  std::vector<uint8_t> out;
  gzFile f = gzopen(path.c_str(), "rb");
  if (!f) return out;
  uint8_t buf[4096];
  int n = 0;
  while ((n = gzread(f, buf, sizeof(buf))) > 0) out.insert(out.end(), buf, buf + n);
  gzclose(f);
  return out;
}

struct SecureProfile {
  const char* profile;
  const char* password;
};

class SecureLoaderTest : public EngineSimTest, public ::testing::WithParamInterface<SecureProfile> {};

TEST_P(SecureLoaderTest, SignedLibraryLoaderConnects) {
  const SecureProfile& p = GetParam();
  AddDevice(p.profile, nullptr, p.password);
  if (*p.password) notifier.QueuePassword(p.password);
  ASSERT_EQ(engine->ConnectToDefaultRamImage(20000, -1, DeviceOSMetrics::kRead, RamImageHWVCheck::kCheck), 0)
      << AllMessages(notifier);
  EXPECT_EQ(engine->GetState(), LoaderConnected);
  EXPECT_TRUE(engine->GetBootrom().IsSecurityEnabled());
  EXPECT_EQ(engine->GetHardwareSpecifics().GetSelectedImageType(), 2u);
  EXPECT_EQ(device->Mode(), sim::DeviceMode::kRamLoader);
}

TEST_P(SecureLoaderTest, LoaderSignedByAnotherKeyIsRefused) {
  // The test keys replace the placeholder ones: the library's signature no
  // longer verifies, and nothing is uploaded.
  fixtures::UseTestKeys keys;
  const SecureProfile& p = GetParam();
  AddDevice(p.profile, nullptr, p.password);
  if (*p.password) notifier.QueuePassword(p.password);
  EXPECT_EQ(engine->ConnectToDefaultRamImage(20000, -1, DeviceOSMetrics::kRead, RamImageHWVCheck::kCheck), 28)
      << AllMessages(notifier);
  EXPECT_EQ(engine->GetState(), BootromConnected);
  EXPECT_EQ(device->Mode(), sim::DeviceMode::kBootrom);
}

INSTANTIATE_TEST_SUITE_P(Profiles, SecureLoaderTest,
                         ::testing::Values(SecureProfile{"nor-secure", ""}, SecureProfile{"nand-secure", "pw"},
                                           SecureProfile{"emmc-secure", ""}),
                         [](const ::testing::TestParamInfo<SecureProfile>& info) {
                           std::string name = info.param.profile;
                           for (char& c : name)
                             if (c == '-') c = '_';
                           return name;
                         });

TEST_F(EngineSimTest, SecureDeviceRefusesTheUnsignedLoader) {
  // A library whose secure loader for the device is the unsigned placeholder
  // as the repository keeps it.
  const std::vector<uint8_t> unsignedImage =
      Gunzip(std::string(PXK_SOURCE_DIR) + "/data/ramimages/sim_nor_secure.bin.gz");
  ASSERT_FALSE(unsignedImage.empty());
  HardwareStruct rows[] = {
      {0x7E000200u, 0xFF000000u, 2, 2, unsignedImage.data(), static_cast<uint32_t>(unsignedImage.size()), 0x80000000u,
       0x800FFFFFu, 0x40300000u, 0x4030FFFFu, 2, 7},
  };
  AddDevice("nor-secure");
  ASSERT_EQ(engine->GetHardwareSpecifics().SetLibrary(rows, 1, 0x00070000u), 0);
  const ResultCode result =
      engine->ConnectToDefaultRamImage(20000, -1, DeviceOSMetrics::kRead, RamImageHWVCheck::kCheck);
  EXPECT_EQ(result, 127) << AllMessages(notifier);
  EXPECT_TRUE(notifier.HasMessage(
      "Attempted to load an unsigned ramimage on a secure device. Get a signed ramimage if you wish to run on "
      "secure devices.",
      1));
  EXPECT_EQ(engine->GetState(), BootromConnected);
  EXPECT_EQ(device->Mode(), sim::DeviceMode::kBootrom);
  engine.reset();  // before the rows it was given go away
}

}  // namespace
}  // namespace VTX_PXK
