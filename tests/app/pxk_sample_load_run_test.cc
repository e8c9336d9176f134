// Every profile's sample from pxk-sample, loaded by the built pxk onto a
// fresh simulated device of that profile: each LOAD ends with 0, INFO shows
// the sample OS, and SAVEFS -X keeps the sample's file-system sectors.
#include <gtest/gtest.h>

#include <unistd.h>

#include <string>
#include <vector>

#include "program_run.h"
#include "sim/sim_profiles.h"

namespace VTX_PXK {
namespace {

using ToolRun = test_support::ProgramOutput;

class PxkSampleLoadRunTest : public test_support::SimRunTest {};

/// One test per profile.
class PxkSampleProfileTest : public PxkSampleLoadRunTest, public ::testing::WithParamInterface<sim::SimProfile> {};

TEST_P(PxkSampleProfileTest, EveryProfilesSampleLoadsOntoAFreshDeviceOfIt) {
  const std::string sample = test_support::SampleToolPath();
  if (access(sample.c_str(), X_OK) != 0) GTEST_SKIP() << "pxk-sample not built";
  ASSERT_GE(sim::SimProfiles().size(), 14u);
  const sim::SimProfile& p = GetParam();
  const std::string file = std::string(p.name) + ".sfi";
  const ToolRun made = test_support::RunProgramIn(dir, sample, {"--plant", file, p.name}, {});
  ASSERT_EQ(made.exitCode, 0) << made.out;
  std::vector<std::string> options, pxk = {"-nologo"};
  if (p.needsPassword) {
    options = {"--password", "sample"};
    pxk.push_back("-wsample");
  }
  const std::string device = NewSimDevice(p.name, options);
  std::vector<std::string> load = pxk;
  load.insert(load.end(), {"LOAD", file, "-v"});
  const ToolRun loaded = RunPxk(load, device);
  ASSERT_EQ(loaded.exitCode, 0) << loaded.out;
  EXPECT_NE(loaded.out.find("Verifing Load"), std::string::npos) << loaded.out;
  EXPECT_NE(loaded.out.find("\nDone.\n"), std::string::npos) << loaded.out;
  std::vector<std::string> info = pxk;
  info.push_back("INFO");
  const ToolRun shown = RunPxk(info, device);
  ASSERT_EQ(shown.exitCode, 0) << shown.out;
  EXPECT_NE(shown.out.find("OS Version:            3.10.0.1"), std::string::npos) << shown.out;
}

INSTANTIATE_TEST_SUITE_P(EachProfile, PxkSampleProfileTest, ::testing::ValuesIn(sim::SimProfiles()),
                         [](const ::testing::TestParamInfo<sim::SimProfile>& info) {
                           return test_support::TestCaseName(info.param.name);
                         });

// The sample's file-system sectors open with the marker a device's file
// system writes, so SAVEFS -X after a LOAD keeps them: on byte-addressed
// NOR and on NAND and eMMC, which count in blocks.
TEST_F(PxkSampleLoadRunTest, SaveFsOfMarkedSectorsKeepsTheSamplesSectors) {
  const std::string sample = test_support::SampleToolPath();
  if (access(sample.c_str(), X_OK) != 0) GTEST_SKIP() << "pxk-sample not built";
  struct Case {
    const char* profile;
    uint32_t sectors, sectorSize;
    std::vector<std::string> options;
  };
  // The eMMC device is made small, so that the whole file system is read quickly.
  const Case cases[] = {
      {"nor-fs128", 4, 0x20000, {}}, {"nand", 4, 0x20000, {}}, {"emmc", 2, 0x80000, {"--flash-size", "0x8000000"}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.profile);
    const std::string file = std::string(c.profile) + ".sfi";
    ASSERT_EQ(test_support::RunProgramIn(dir, sample, {"--plant", file, c.profile}, {}).exitCode, 0);
    const std::string device = NewSimDevice(c.profile, c.options);
    ASSERT_EQ(RunPxk({"-nologo", "LOAD", file}, device).exitCode, 0);
    const std::string saved = dir.File(std::string(c.profile) + ".fs");
    const ToolRun run = RunPxk({"-nologo", "SAVEFS", "-X", saved}, device);
    ASSERT_EQ(run.exitCode, 0) << run.out;
    const std::string fs = test_support::ReadWholeFile(saved);
    ASSERT_EQ(fs.size(), 40 + uint64_t(c.sectors) * c.sectorSize);
    for (uint32_t s = 0; s < c.sectors; ++s) {
      const std::string head = fs.substr(40 + uint64_t(s) * c.sectorSize, 32);
      EXPECT_NE(head.find("sample file system sector " + std::to_string(s)), std::string::npos) << s;
    }
  }
}

}  // namespace
}  // namespace VTX_PXK
