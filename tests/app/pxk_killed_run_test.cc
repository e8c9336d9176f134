// pxk killed (SIGKILL) in the middle of a LOAD: the simulated device, like a
// real one, keeps every flash write it acknowledged, and leaves no temporary
// file beside its device file. The device holds its answer to the second
// region's completion (the hold fault) so that the kill comes at a known
// step, after the device took the region and before the run goes on.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "fs_image_fixture.h"
#include "image_fixtures.h"
#include "plant_fixture.h"
#include "program_run.h"
#include "run_test_models.h"

namespace VTX_PXK {
namespace {

using pxktest::ProgramOutput;
using pxktest::ReadWholeFile;

class PxkKilledRunTest : public pxktest::SimRunTest {
 protected:
  PxkKilledRunTest() {
    serial = 7;
    pxkOptions = {"-IG"};
  }
};

TEST_F(PxkKilledRunTest, TheDeviceKeepsEveryRegionItAcknowledgedWhenPxkIsKilled) {
  fixtures::OsImageFields os;
  os.start = 0x01010000u;
  os.bodySize = 0x6000;
  fixtures::TrailerDesc unsignedRsa;
  unsignedRsa.signature = fixtures::TrailerDesc::kUnsigned;
  os.trailers = {unsignedRsa};
  os.metrics.hardwareId = kNorId;
  os.metrics.osVersion = 0x01020304;
  os.metrics.bands = 0x0001;
  const std::vector<uint8_t> osImage = fixtures::BuildOsImage(os);
  fixtures::FsImageFields fs;
  fs.sectorCount = 4;
  fs.sectorSize = 0x10000;
  fs.fsCode = 0x04010203;
  const std::vector<uint8_t> sectors = fixtures::BuildFsSectors(fs.sectorCount, fs.sectorSize);
  Put("load.sfi", fixtures::BuildPlantFile({{2, osImage}, {3, fixtures::BuildFsImageFile(fs, sectors)}}));

  MakeDevice("nor");
  const std::string gate = Path("never");
  Fault("hold until=" + gate + " cmd=0xC0 n=2 count=1");
  const pid_t pid = StartPxk({"LOAD", "load.sfi"});
  ASSERT_GT(pid, 0);
  bool held = false;
  for (int i = 0; i < 1200 && !held; ++i) {
    held = ReadWholeFile(device_).find("fault: reply held until") != std::string::npos;
    if (!held) usleep(10 * 1000);
  }
  ASSERT_EQ(0, kill(pid, SIGKILL));
  const ProgramOutput run = pxktest::FinishProgram(dir, pid);
  ASSERT_TRUE(held) << run.out;
  EXPECT_EQ(-1, run.exitCode) << run.out;

  // Both regions the device took are in its flash: the OS and every sector
  // of the file system.
  const sim::SimDeviceFile d = LoadSimDevice(device_);
  const std::map<uint64_t, uint64_t> used = d.contents.UsedRanges();
  ASSERT_FALSE(used.empty());
  std::string flash(used.rbegin()->second - used.begin()->first, '\0');
  d.contents.Read(used.begin()->first, reinterpret_cast<uint8_t*>(&flash[0]), flash.size());
  EXPECT_NE(std::string::npos, flash.find(std::string(osImage.begin(), osImage.end()))) << "the OS";
  for (uint32_t i = 0; i < fs.sectorCount; ++i) {
    const auto sector = sectors.begin() + i * fs.sectorSize;
    EXPECT_NE(std::string::npos, flash.find(std::string(sector, sector + 256))) << "file-system sector " << i;
  }
  std::vector<std::string> left;
  DIR* dd = opendir(dir.path().c_str());
  while (dirent* e = readdir(dd))
    if (std::string(e->d_name).find(".tmp") != std::string::npos) left.push_back(e->d_name);
  closedir(dd);
  EXPECT_EQ(std::vector<std::string>(), left) << "temporary files beside the device file";
}

}  // namespace
}  // namespace VTX_PXK
