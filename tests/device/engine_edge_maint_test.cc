// Boundaries of the engine's connection, maintenance and information
// operations, over the real USB transport against the simulated devices:
// the metrics versions that open the second bootrom and the hardware-id
// override, the action-log limit, the MCT layout query and the device block
// of the information print without its headings.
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
constexpr uint32_t kNorHardwareId = 0x7E000100u;

std::string AllMessages(const RecordingNotifier& n) {
  std::string all;
  for (auto& m : n.Messages()) all += std::to_string(m.first) + ": " + m.second + "\n";
  return all;
}

// Adds an entry of `type` (two zero bytes, then `words`) to the device's
// table, the bootrom's copy included.
void WithMctEntry(sim::SimDeviceFile& f, uint8_t type, const std::vector<uint32_t>& words) {
  sim::ReplaceDeviceMct(f, sim::MctWith(f.mct, type, 0, 0, words));
}

// A GUID of its own for the `n`th device of a test, so that the driver
// opens the new device and not an earlier one of the same profile.
void WithGuid(sim::SimDeviceFile& f, int n) {
  char guid[64];
  std::snprintf(guid, sizeof(guid), "{7E5AEEEE-0000-4000-8000-%012X}", n);
  f.guid = guid;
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
    ASSERT_EQ(engine->ConnectToBootrom(20000, -1, true), 0) << AllMessages(notifier);
    EXPECT_EQ(engine->GetBootrom().GetMetricsVersion(), c.version);
    EXPECT_EQ(engine->HasSecondBootrom(), c.second);
    EXPECT_EQ(engine->GetSecondBootrom().IsValid(), c.second);
  }
}

// The override is asked for from metrics version 0x6001E on; an override
// equal to the metrics' hardware id changes nothing.
TEST_F(EngineSimTest, TheHardwareIdOverrideIsAskedFromMetricsVersion0x6001EOn) {
  const uint32_t kOther = 0x7E00F100u;
  const struct {
    uint32_t version;
    uint32_t override;
    uint32_t hardwareId;
  } cases[] = {
      {0x0006001Du, kOther, kNorHardwareId},
      {0x0006001Eu, kOther, kOther},
      {0x0006001Eu, kNorHardwareId, kNorHardwareId},
      {0x0006001Eu, 0, kNorHardwareId},
  };
  int n = 0;
  for (const auto& c : cases) {
    ++n;
    SCOPED_TRACE(std::to_string(c.version) + " " + std::to_string(c.override));
    AddDevice("nor", [&](sim::SimDeviceFile& f) {
      WithGuid(f, n);
      sim::WriteLe32(f.metrics, kMetricsVersionOffset, c.version);
      f.hwidOverride = c.override;
    });
    // An id the loader library does not know ends the connect; the records
    // are read all the same.
    const ResultCode result = engine->ConnectToBootrom(20000, -1, true);
    EXPECT_EQ(result == 0, c.hardwareId == kNorHardwareId) << AllMessages(notifier);
    EXPECT_EQ(engine->GetBootrom().GetHardwareID(), c.hardwareId);
    EXPECT_EQ(engine->GetBootrom().GetReportedHardwareID(), kNorHardwareId) << "the unpatched id stays";
  }
}

// ------------------------------------------------------------ action log

TEST_F(EngineSimTest, AnActionLogOneByteOverTheLimitIsCutTo4000) {
  const struct {
    size_t size;
    bool overflow;
  } cases[] = {{4000, false}, {4001, true}};
  int n = 0;
  for (const auto& c : cases) {
    ++n;
    SCOPED_TRACE(c.size);
    const size_t mark = notifier.Messages().size();
    AddDevice("nor", [&](sim::SimDeviceFile& f) {
      WithGuid(f, n);
      f.actionLog = pxktest::ActionLogOfSize(c.size);
    });
    ASSERT_EQ(engine->ConnectToDefaultRamImage(20000, -1, false, false), 0) << AllMessages(notifier);
    ASSERT_TRUE(engine->GetHardwareSpecifics().SupportsFeature(0x10));
    uint32_t length = 0;
    ASSERT_NE(engine->GetActionLog(&length), nullptr);
    EXPECT_EQ(length, 4000u);
    bool overflow = false;
    const auto messages = notifier.Messages();
    for (size_t i = mark; i < messages.size(); ++i)
      overflow |= messages[i].first == 2 && messages[i].second == "Action log overflow";
    EXPECT_EQ(overflow, c.overflow) << AllMessages(notifier);
  }
}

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
    ASSERT_EQ(engine->ConnectToDefaultRamImage(20000, -1, false, false), 0) << AllMessages(notifier);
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
      ASSERT_EQ(engine->ConnectToDefaultRamImage(20000, -1, false, false), 0) << AllMessages(notifier);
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
