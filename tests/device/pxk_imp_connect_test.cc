// The engine's connection to the bootrom and the RAM loader, and its read of
// the device state, end to end against the simulated devices.
#include <string>
#include "data/ram_image_library.h"
#include "engine_fixture.h"

namespace VTX_PXK {
namespace {

struct ProfileCase {
  const char* profile;
  bool nand;
};

class EngineProfileTest : public EngineSimTest, public ::testing::WithParamInterface<ProfileCase> {};

TEST_P(EngineProfileTest, ConnectsToTheLoaderAndReadsTheDeviceState) {
  AddDevice(GetParam().profile);
  ASSERT_TRUE(engine->HasRamImages());
  const ResultCode result =
      engine->ConnectToDefaultRamImage(20000, -1, DeviceOSMetrics::kRead, RamImageHWVCheck::kCheck);
  ASSERT_EQ(result, 0) << AllMessages(notifier);
  EXPECT_EQ(engine->GetState(), LoaderConnected);
  EXPECT_EQ(device->Mode(), sim::DeviceMode::kRamLoader);
  EXPECT_EQ(engine->GetBootrom().GetHardwareID(), device->Snapshot().hardwareId);
  EXPECT_TRUE(engine->GetMemoryMap().IsFlashConfigured());
  EXPECT_EQ(engine->GetMemoryMap().IsNAND(), GetParam().nand);
  EXPECT_GT(engine->GetMemoryMap().GetTotalFlashSize(), 0u);
  EXPECT_EQ(engine->Disconnect(), 0);
  EXPECT_EQ(engine->GetState(), Idle);
}

INSTANTIATE_TEST_SUITE_P(Profiles, EngineProfileTest,
                         ::testing::Values(ProfileCase{"nor", false}, ProfileCase{"nand", true},
                                           ProfileCase{"emmc", true}),
                         [](const ::testing::TestParamInfo<ProfileCase>& info) {
                           return std::string(info.param.profile);
                         });

}  // namespace
}  // namespace VTX_PXK

namespace VTX_PXK {
namespace {

class UploadResetTest : public EngineSimTest, public ::testing::WithParamInterface<uint32_t> {};

TEST_P(UploadResetTest, OnlyAKind3LoaderRowExpectsTheUSBReset) {
  const uint32_t kind = GetParam();
  AddDevice("nor");
  // The built-in row of the device's insecure loader (unpacked by the
  // engine's construction), given the transport kind under test.
  HardwareStruct row = {};
  const HardwareStruct* library = GetRamImageLibrary();
  for (uint32_t i = 0; i < GetRamImageLibraryRowCount(); ++i)
    if (library[i].hardwareId == 0x7E000100u && library[i].imageType == 1) row = library[i];
  ASSERT_NE(row.image, nullptr);
  row.transportKind = kind;
  // Fallback mode takes a kind-3 row for the USB transport.
  engine->GetHardwareSpecifics().SetAllowFallback(true);
  ASSERT_EQ(engine->GetHardwareSpecifics().SetLibrary(&row, 1, GetRamImageLibraryVersion()), 0);
  ASSERT_EQ(engine->ConnectToDefaultRamImage(20000, -1, DeviceOSMetrics::kRead, RamImageHWVCheck::kCheck), 0)
      << Printed();
  EXPECT_EQ(engine->GetState(), LoaderConnected);
  EXPECT_EQ(device->Mode(), sim::DeviceMode::kRamLoader);
  EXPECT_EQ(notifier.HasMessage("Expecting RAMimage to reset USB", 5), kind == 3);
  engine.reset();  // before the row it was given goes away
}

INSTANTIATE_TEST_SUITE_P(TransportKinds, UploadResetTest, ::testing::Values(2u, 3u));

}  // namespace
}  // namespace VTX_PXK
