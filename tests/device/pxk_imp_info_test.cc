// The engine's information reads over the real USB transport against the
// simulated devices: the metrics version that opens the second bootrom, the
// MCT layout query and the device block of the information print without its
// headings.
#include <cstdio>
#include <string>
#include <vector>

#include "app/sim_action_log.h"
#include "engine_fixture.h"
#include "sim/device_mct.h"
#include "sim/le_bytes.h"

namespace VTX_PXK {
namespace {

constexpr size_t kMetricsVersionOffset = 0;

// Adds an entry of `type` (two zero bytes, then `words`) to the device's
// table, the bootrom's copy included.
void WithMctEntry(sim::SimDeviceFile& f, uint8_t type, const std::vector<uint32_t>& words) {
  sim::ReplaceDeviceMct(f, sim::MctWith(f.mct, type, 0, 0, words));
}

// ------------------------------------------------------- bootrom records

// The second bootrom is read only above metrics version 0x60022, even with
// the option bit and the secondary partition in the table.
TEST_F(EngineSimTest, TheSecondBootromIsReadFromMetricsVersion0x60023On) {
  const struct {
    uint32_t version;
    bool second;
  } cases[] = {{0x00060022u, false}, {0x00060023u, true}};
  int n = 0;
  for (const auto& c : cases) {
    ++n;
    SCOPED_TRACE(c.version);
    AddDevice("emmc", [&](sim::SimDeviceFile& f) {
      WithGuid(f, n);
      WithMctEntry(f, 41, {4, 7});
      sim::WriteLe32(f.metrics, kMetricsVersionOffset, c.version);
    });
    ASSERT_EQ(engine->ConnectToBootrom(20000, -1, BootromPassword::kUnlock), 0) << AllMessages(notifier);
    EXPECT_EQ(engine->GetBootrom().GetMetricsVersion(), c.version);
    EXPECT_EQ(engine->HasSecondBootrom(), c.second);
    EXPECT_EQ(engine->GetSecondBootrom().IsValid(), c.second);
  }
}

// ------------------------------------------------------------ action log

// ------------------------------------------------------ MCT layout query

// Kind 0 asks for the plain layout, kind 1 for the DYR layout that an
// OS_DYR (53) or DYR (57) entry marks.
TEST_F(EngineSimTest, TheMCTQueryAnswersWhetherTheKindMatchesTheLayout) {
  const struct {
    int entry;  // 0: none
    bool plain;
    bool dyr;
  } cases[] = {{0, true, false}, {53, false, true}, {57, false, true}};
  int n = 0;
  for (const auto& c : cases) {
    ++n;
    SCOPED_TRACE(c.entry);
    AddDevice("nor", [&](sim::SimDeviceFile& f) {
      WithGuid(f, n);
      if (c.entry != 0) WithMctEntry(f, static_cast<uint8_t>(c.entry), {0x01010000, 0x0101FFFF});
    });
    ASSERT_EQ(engine->ConnectToDefaultRamImage(20000, -1, DeviceOSMetrics::kRead, RamImageHWVCheck::kCheck), 0)
        << AllMessages(notifier);
    bool answer = !c.plain;
    EXPECT_EQ(engine->QueryMCTEntry(0, &answer), 0);
    EXPECT_EQ(answer, c.plain);
    answer = !c.dyr;
    EXPECT_EQ(engine->QueryMCTEntry(1, &answer), 0);
    EXPECT_EQ(answer, c.dyr);
  }
}

// ------------------------------------------------------ information print

// At level 0 the PIN and the BSN are still fetched: a refused fetch ends
// the print with the same code as at level 2, yet no heading shows.
TEST_F(EngineSimTest, InfoAtLevelZeroStillFetchesThePINAndTheBSN) {
  const char* const kCommands[] = {"0xE7", "0xEA"};
  int n = 0;
  for (const char* command : kCommands) {
    SCOPED_TRACE(command);
    std::vector<ResultCode> results;
    for (int level : {2, 0}) {
      AddDevice("nor", [&](sim::SimDeviceFile& f) { WithGuid(f, ++n); });
      ASSERT_EQ(engine->ConnectToDefaultRamImage(20000, -1, DeviceOSMetrics::kRead, RamImageHWVCheck::kCheck), 0)
          << AllMessages(notifier);
      ASSERT_TRUE(engine->GetHardwareSpecifics().SupportsFeature(0x100));
      ASSERT_TRUE(engine->GetHardwareSpecifics().SupportsFeature(0x2000));
      std::string error;
      ASSERT_TRUE(device->AddFault(std::string("nak status=18 count=0 cmd=") + command, &error)) << error;
      const size_t before = Printed().size();
      results.push_back(engine->PrintDeviceInfo(level));
      const std::string out = Printed().substr(before);
      if (level == 0) {
        EXPECT_EQ(out.find("Device Info:"), std::string::npos) << out;
        EXPECT_EQ(out.find("PIN:"), std::string::npos) << out;
        EXPECT_EQ(out.find("BSN:"), std::string::npos) << out;
      }
    }
    EXPECT_NE(results[0], 0);
    EXPECT_EQ(results[1], results[0]);
  }
}

}  // namespace
}  // namespace VTX_PXK
