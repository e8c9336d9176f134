// LOAD of plant images through the built pxk against simulated devices,
// judged by its exact texts, codes and the action-log entries it leaves:
// how the dump shows entries of unusual shapes.
#include <gtest/gtest.h>

#include <unistd.h>

#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "core/message_table.h"
#include "program_run.h"
#include "sim/device_file.h"
#include "temp_dir.h"

namespace VTX_PXK {
namespace {

using test_support::TempDir;
using ToolRun = pxktest::ProgramOutput;

std::string ToolDir() {
  const std::string exe = PXK_EXE;
  return exe.substr(0, exe.rfind('/'));
}

class PxkAuditLoadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (access((ToolDir() + "/../sim/pxk-sim").c_str(), X_OK) != 0) GTEST_SKIP() << "pxk-sim not built";
  }
  std::string Sim() const { return ToolDir() + "/../sim/pxk-sim"; }
  /// A device of `profile` without reset delays.
  std::string MakeDevice(const std::string& profile) {
    const std::string path = dir.File(profile + std::to_string(++devices) + ".pxksim");
    const std::vector<std::string> args{"create", path, profile, "--serial", std::to_string(20 + devices)};
    const ToolRun made = pxktest::RunProgramIn(dir, Sim(), args, {});
    EXPECT_EQ(made.exitCode, 0) << made.out;
    (void)pxktest::ClearResetDelay(path);  // a file without the line keeps its delay
    return path;
  }
  ToolRun Pxk(std::vector<std::string> args, const std::string& device) {
    args.insert(args.begin(), {"-nologo", "-IG"});
    return pxktest::RunProgramIn(dir, PXK_EXE, args, {"PXK_SIM_DEVICES=" + device});
  }
  sim::SimDeviceFile Device(const std::string& path) {
    sim::SimDeviceFile d;
    std::string error;
    EXPECT_TRUE(d.Load(path, &error)) << error;
    return d;
  }
  void EditDevice(const std::string& path, const std::function<void(sim::SimDeviceFile&)>& edit) {
    sim::SimDeviceFile d = Device(path);
    edit(d);
    std::string error;
    ASSERT_TRUE(d.Save(path, true, &error)) << error;
  }
  TempDir dir;
  int devices = 0;
};

// ------------------------------------------------------- action-log dump

// The date stands for the first eight characters, whatever the time field's
// width; the result code is what follows the first "--".
TEST_F(PxkAuditLoadTest, TheDumpTakesTheEntryFromItsNinthCharacterAndTheCodeFromTheFirstDashes) {
  const std::string device = MakeDevice("nor");
  const std::string stamp = "6B223E5E";
  const struct {
    std::string entry;
    std::string rest;  // what follows the date
  } cases[] = {
      // Seven time digits: the eighth character is the separator, the ninth
      // starts the version.
      {"FFFFFFF:3.10.0.15:LI", "3.10.0.15:LI"},
      // Shorter than eight characters: the date alone.
      {"FFFFF", ""},
      // A text holding "--": what follows the first one is no code.
      {stamp + ":3.10.0.15:DONE:WF:PXK --x--0", ":3.10.0.15:DONE:WF:PXK --x--0"},
      {stamp + ":3.10.0.15:DONE:LI:PXK LOAD file--14",
       std::string(":3.10.0.15:DONE:LI:PXK LOAD file--ErrorCode:14-") + GetResultMessage(14)},
  };
  EditDevice(device, [&](sim::SimDeviceFile& d) {
    d.actionLog.clear();
    for (const auto& c : cases) {
      d.actionLog.insert(d.actionLog.end(), c.entry.begin(), c.entry.end());
      d.actionLog.push_back(0);
    }
  });
  const ToolRun run = Pxk({"-V4", "INFO"}, device);
  ASSERT_EQ(run.exitCode, 0) << run.out;
  const size_t dump = run.out.find("Dumping the Loader Action Log:\n");
  ASSERT_NE(dump, std::string::npos) << run.out;
  std::istringstream in(run.out.substr(dump));
  std::string line;
  std::getline(in, line);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entry);
    ASSERT_TRUE(static_cast<bool>(std::getline(in, line))) << run.out;
    const size_t text = line.find("> ");
    if (text != std::string::npos) line = line.substr(text + 2);
    // "Www Mmm dd hh:mm:ss yyyy", then the rest of the entry.
    ASSERT_EQ(line.size(), 24 + c.rest.size()) << line;
    EXPECT_EQ(line.substr(24), c.rest);
  }
}

}  // namespace
}  // namespace VTX_PXK
