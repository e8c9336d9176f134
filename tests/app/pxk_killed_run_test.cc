// pxk killed (SIGKILL) in the middle of a LOAD: the simulated device, like a
// real one, keeps every flash write it acknowledged, and leaves no temporary
// file beside its device file. The device holds its answer to the second
// region's completion (the hold fault) so that the kill comes at a known
// step, after the device took the region and before the run goes on.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "program_run.h"
#include "run_test_models.h"

namespace VTX_PXK {
namespace {

using PxkKilledRunTest = test_support::AnyDeviceRunTest;

TEST_F(PxkKilledRunTest, TheDeviceKeepsEveryRegionItAcknowledgedWhenPxkIsKilled) {
  const test_support::OsAndFileSystemPlant plant;
  Put("load.sfi", plant.File());
  MakeDevice("nor");
  Fault("hold until=" + Path("never") + " cmd=0xC0 n=2 count=1");
  const pid_t pid = StartPxk({"LOAD", "load.sfi"});
  ASSERT_GT(pid, 0);
  const bool held = WaitForDeviceFile(device_, "fault: reply held until");
  ASSERT_EQ(0, kill(pid, SIGKILL));
  const test_support::ProgramOutput run = test_support::FinishProgram(dir, pid);
  ASSERT_TRUE(held) << run.out;
  EXPECT_EQ(-1, run.exitCode) << run.out;

  // Both regions the device took are in its flash: the OS and every sector
  // of the file system.
  const std::string flash = UsedFlash(device_);
  EXPECT_NE(std::string::npos, flash.find(std::string(plant.os.begin(), plant.os.end()))) << "the OS";
  for (uint32_t i = 0; i < plant.fs.sectorCount; ++i) {
    const auto sector = plant.sectors.begin() + i * plant.fs.sectorSize;
    EXPECT_NE(std::string::npos, flash.find(std::string(sector, sector + 256))) << "file-system sector " << i;
  }
  std::vector<std::string> left;
  for (const std::string& name : dir.List())
    if (name.find(".tmp") != std::string::npos) left.push_back(name);
  EXPECT_EQ(std::vector<std::string>(), left) << "temporary files beside the device file";
}

}  // namespace
}  // namespace VTX_PXK
