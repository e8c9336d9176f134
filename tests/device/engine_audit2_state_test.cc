// The engine's state rules that pxk cannot reach one by one, against the
// simulated devices over the real USB transport: which answer wins when a
// capability and the state both refuse, which refusals leave the connection
// as it stood, and where a failed connection leaves the state.
#include <string>

#include "engine_fixture.h"

namespace VTX_PXK {
namespace {

std::string HistoryOf(sim::SimDevice& device) {
  std::string all;
  for (const std::string& line : device.Snapshot().history) all += line + "\n";
  return all;
}

// The freshness seal asks the loader's capability before the state: without
// it the answer is 32 whatever the state, and the state stays; with it only
// a connection may seal, and sealing leaves the engine idle.
struct SealCase {
  const char* profile;  // "nor": restriction mask 5 (no seal); "nor-full": mask 0
  bool connect;
  bool disconnectAgain;
  ResultCode expected;
  EngineState after;
};

class FreshnessSealTest : public EngineSimTest, public ::testing::WithParamInterface<SealCase> {};

TEST_P(FreshnessSealTest, AsksTheCapabilityBeforeTheState) {
  const SealCase& c = GetParam();
  AddDevice(c.profile);
  if (c.connect) {
    ASSERT_EQ(engine->ConnectToBootrom(20000, -1, true), 0) << Printed();
  }
  if (c.disconnectAgain) {
    ASSERT_EQ(engine->Disconnect(), 0);
  }
  EXPECT_EQ(engine->FreshnessSeal(), c.expected);
  EXPECT_EQ(engine->GetState(), c.after);
  EXPECT_EQ(device->Snapshot().sealed, c.expected == kSuccess) << HistoryOf(*device);
}

INSTANTIATE_TEST_SUITE_P(
    ByCapabilityAndState, FreshnessSealTest,
    ::testing::Values(SealCase{"nor", false, false, Result::kNotSupported, Idle},
                      SealCase{"nor", true, false, Result::kNotSupported, BootromConnected},
                      SealCase{"nor-full", true, true, Result::kNotConnected, Idle},
                      SealCase{"nor-full", true, false, kSuccess, Idle}));

// Over USB a nuke needs an idle engine: connected to the loader it answers
// 42 and the loader stays connected and usable.
TEST_F(EngineSimTest, NukeOverUSBWhileTheLoaderRunsKeepsTheConnection) {
  AddDevice("nor");
  ASSERT_EQ(engine->ConnectToDefaultRamImage(20000, -1, false, false), 0) << Printed();
  EXPECT_EQ(engine->Nuke(), Result::kNukeWhileConnected);
  EXPECT_EQ(engine->GetState(), LoaderConnected);
  EXPECT_EQ(engine->ReadDeviceState(false), 0);
  EXPECT_EQ(device->Mode(), sim::DeviceMode::kRamLoader);
}

// A handshake that fails leaves the engine where the failure found it (the
// loader started, not connected): no loader command is allowed, and the
// disconnect that follows answers 0 without sending the loader's exit.
TEST_F(EngineSimTest, AFailedHandshakeLeavesTheLoaderStarted) {
  AddDevice("nor", [](sim::SimDeviceFile& f) { f.faults.push_back("wrong_code cmd=0xB0 count=0 channel=1"); });
  EXPECT_EQ(engine->ConnectToDefaultRamImage(20000, -1, false, false), Result::kCommunicationsError) << Printed();
  EXPECT_EQ(engine->GetState(), LoaderStarted);
  EXPECT_EQ(engine->ReadDeviceState(false), Result::kNotConnected);
  const size_t before = device->Snapshot().history.size();
  EXPECT_EQ(engine->Disconnect(), 0);
  EXPECT_EQ(engine->GetState(), Idle);
  EXPECT_EQ(device->Snapshot().history.size(), before) << HistoryOf(*device);
}

}  // namespace
}  // namespace VTX_PXK
