// The engine's connection to the bootrom and the RAM loader, and its read of
// the device state, end to end against the simulated devices.
#include "engine_fixture.h"

namespace VTX_PXK {
namespace {

struct ProfileCase {
  const char* profile;
  // The expected IsNAND() answer, which is true for the emmc profile as well.
  bool nand;
};

class EngineProfileTest : public EngineSimTest, public ::testing::WithParamInterface<ProfileCase> {};

TEST_P(EngineProfileTest, ConnectsToTheLoaderAndReadsTheDeviceState) {
  AddDevice(GetParam().profile);
  ASSERT_TRUE(engine->HasRamImages());
  const ResultCode result = engine->ConnectToDefaultRamImage(20000, -1, false, false);
  // The lambda after << runs only if the assertion fails, so the message list is built just for a
  // failed connect.
  ASSERT_EQ(result, 0) << [&] {
    std::string all;
    for (auto& m : notifier.Messages()) all += std::to_string(m.first) + ": " + m.second + "\n";
    return all;
  }();
  EXPECT_EQ(engine->GetState(), LoaderConnected);
  EXPECT_EQ(device->Mode(), sim::DeviceMode::kRamLoader);
  // The expected id comes from the simulated device itself, so a new profile needs no id in its
  // ProfileCase.
  EXPECT_EQ(engine->GetBootrom().GetHardwareID(), device->Snapshot().hardwareId);
  EXPECT_TRUE(engine->GetMemoryMap().IsFlashConfigured());
  EXPECT_EQ(engine->GetMemoryMap().IsNAND(), GetParam().nand);
  EXPECT_GT(engine->GetMemoryMap().GetTotalFlashSize(), 0u);
  EXPECT_EQ(engine->Disconnect(), 0);
  EXPECT_EQ(engine->GetState(), Idle);
}

// The profile string doubles as the test name suffix, so it must be unique and hold only
// characters that GoogleTest accepts in names; a hyphenated profile such as "nor-full" would not
// do.
INSTANTIATE_TEST_SUITE_P(Profiles, EngineProfileTest,
                         ::testing::Values(ProfileCase{"nor", false}, ProfileCase{"nand", true},
                                           ProfileCase{"emmc", true}),
                         [](const ::testing::TestParamInfo<ProfileCase>& info) { return std::string(info.param.profile); });

}  // namespace
}  // namespace VTX_PXK
