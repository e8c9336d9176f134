// The WIPE road's secondary-processor retries, run in-process over the real
// engine and transport against a simulated device, with a scripted driver.
#include <string>

#include "app/cmd_line_options.h"
#include "app/command_roads.h"
#include "app/command_table.h"
#include "app/prepared_files.h"
#include "core/message_table.h"
#include "device/engine_fixture.h"
#include "device/fake_corvel.h"

namespace VTX_PXK {
namespace {

struct WipeRoadCase {
  const char* name;
  std::deque<ResultCode> connects;
  std::deque<ResultCode> erases;
  ResultCode result;
  int retryLines;
  int connectCalls;
};

class WipeRoadTest : public EngineSimTest, public ::testing::WithParamInterface<WipeRoadCase> {
 protected:
  // A clock ten times faster than wall time keeps the protocol waits long
  // enough for a loaded machine. The clock is the base's, so it outlives the
  // engine and the simulator's threads.
  WipeRoadTest() : EngineSimTest(10) {}
};

TEST_P(WipeRoadTest, TheCorvelFlashIsWipedInUpToThreeTries) {
  const WipeRoadCase& c = GetParam();
  FakeCorvelFactory factory;
  factory.script.connectResults = c.connects;
  factory.script.eraseResults = c.erases;
  AddDevice("emmc");  // its loader carries the secondary-processor tunnel
  const char* words[] = {"WIPE"};
  CmdLineOptions options(1, words);
  options.commandRow = kCmdWipe;
  PreparedFiles files;
  EXPECT_EQ(RunMaintenanceRoad(options, notifier, *engine, *engine, files), c.result) << Printed();
  const std::string line = std::string("\nCorvel wipe failed with error: ") + GetResultMessage(14) + ". Retrying.\n";
  int lines = 0;
  const std::string out = Printed();
  for (size_t at = out.find(line); at != std::string::npos; at = out.find(line, at + 1)) ++lines;
  EXPECT_EQ(lines, c.retryLines) << out;
  ASSERT_NE(factory.last, nullptr);
  EXPECT_EQ(factory.last->connects, c.connectCalls);
}

INSTANTIATE_TEST_SUITE_P(Cases, WipeRoadTest,
                         ::testing::Values(WipeRoadCase{"ErasedAtOnce", {}, {}, 0, 0, 1},
                                           WipeRoadCase{"EraseFailsThrice", {}, {14, 14, 14}, 14, 3, 3},
                                           WipeRoadCase{"NeverConnects", {40, 40, 40}, {}, 40, 0, 3},
                                           WipeRoadCase{"ErasedOnTheThirdTry", {}, {14, 14}, 0, 2, 3}),
                         [](const ::testing::TestParamInfo<WipeRoadCase>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace VTX_PXK
