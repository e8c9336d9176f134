// Boundaries of the maintenance roads, through the built pxk against
// simulated devices made by pxk-sim: the metrics version that opens the
// hardware-id override, the action-log limit and the HIS gate.
#include <gtest/gtest.h>

#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "core/message_table.h"
#include "fixtures/corvel_file_fixtures.h"
#include "program_run.h"
#include "sim/device_file.h"
#include "sim/device_mct.h"
#include "sim/le_bytes.h"
#include "sim_action_log.h"
#include "support/temp_dir.h"

namespace VTX_PXK {
namespace {

using ProgramRun = test_support::ProgramOutput;
typedef std::vector<uint8_t> Bytes;

constexpr size_t kMetricsVersionOffset = 0;

std::string ErrorTail(int code) { return std::string("\n\nError: ") + GetResultMessage(code) + "\n\n"; }

class PxkMaintenanceLimitsTest : public test_support::SimRunTest {};

// ---------------------------------------------------------- connection

// The override is asked for from metrics version 0x6001E on. An override to
// an id no loader is built for then makes the device unknown (8); an
// override equal to the metrics' own id changes nothing.
TEST_F(PxkMaintenanceLimitsTest, TheHardwareIdOverrideCountsFromMetricsVersion0x6001EOn) {
  const struct {
    uint32_t version;
    uint32_t override;
    int code;
  } cases[] = {
      {0x0006001Du, 0x7E00F100u, 0},
      {0x0006001Eu, 0x7E00F100u, 8},
      {0x0006001Eu, 0x7E000100u, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.version) + " " + std::to_string(c.override));
    const std::string device = MakeDevice("nor", {}, [&](sim::SimDeviceFile& f) {
      sim::WriteLe32(f.metrics, kMetricsVersionOffset, c.version);
      f.hwidOverride = c.override;
    });
    const ProgramRun run = Pxk({"INFO"}, device);
    EXPECT_EQ(run.exitCode, c.code) << run.out;
    if (c.code != 0) {
      EXPECT_NE(run.out.find(ErrorTail(c.code)), std::string::npos) << run.out;
    } else {
      EXPECT_NE(run.out.find("    Hardware ID:       0x7E000100 "), std::string::npos) << run.out;
    }
  }
}

// 4000 bytes of action log fit; 4001 are reported as overflow at level 2
// and cut to 4000.
TEST_F(PxkMaintenanceLimitsTest, AnActionLogOfOneByteOverTheLimitIsAnOverflow) {
  const struct {
    size_t size;
    bool overflow;
  } cases[] = {{4000, false}, {4001, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    const std::string device =
        MakeDevice("nor", {}, [&](sim::SimDeviceFile& f) { f.actionLog = test_support::ActionLogOfSize(c.size); });
    const ProgramRun quiet = Pxk({"-v1", "INFO"}, device);
    ASSERT_EQ(quiet.exitCode, 0) << quiet.out;
    EXPECT_EQ(quiet.out.find("Action log overflow"), std::string::npos) << "a level-2 message";
    const ProgramRun run = Pxk({"-v2", "INFO"}, device);
    ASSERT_EQ(run.exitCode, 0) << run.out;
    EXPECT_EQ(run.out.find("--> Action log overflow\n") != std::string::npos, c.overflow) << run.out;
  }
}

// ------------------------------------------------------------ maintenance

// A loader without the HIS feature still answers the query and sets HIS;
// setting HOS ends with 32 before any action-log entry.
TEST_F(PxkMaintenanceLimitsTest, WithoutTheHISFeatureOnlySETHISMODEHOSIsRefused) {
  const std::string device = MakeDevice("nor-nohis");
  const struct {
    std::vector<std::string> args;
    int code;
    const char* entry;  // the end entry on the device, or null for none
  } cases[] = {
      {{"SETHISMODE", "HOS"}, 32, nullptr},
      {{"GETHISMODE"}, 0, "DONE:HIS:PXK GETHISMODE--0"},
      {{"SETHISMODE", "HIS"}, 0, "DONE:HIS:PXK SETHISMODE HIS--0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.back());
    EditSimDevice(device, [](sim::SimDeviceFile& f) { f.actionLog.clear(); });
    const ProgramRun run = Pxk(c.args, device);
    EXPECT_EQ(run.exitCode, c.code) << run.out;
    const Bytes log = LoadSimDevice(device).actionLog;
    const std::string text(log.begin(), log.end());
    if (c.entry == nullptr) {
      EXPECT_EQ(text.find("HIS"), std::string::npos) << text;
      EXPECT_NE(run.out.find(ErrorTail(c.code)), std::string::npos) << run.out;
    } else {
      EXPECT_NE(text.find(c.entry), std::string::npos) << text;
    }
  }
  EXPECT_EQ(HistoryCount(device, "HOS mode set"), 0u);
  EXPECT_EQ(HistoryCount(device, "HIS mode set"), 1u);
}

// ----------------------------------------------------------- information

// ------------------------------------------------------------------ Corvel

}  // namespace
}  // namespace VTX_PXK
