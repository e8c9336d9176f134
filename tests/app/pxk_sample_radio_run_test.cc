// pxk-sample's secondary-processor flash file (--corvel) and its plant image
// of it (--plant PROFILE --radio), loaded by the built pxk onto a fresh
// simulated device of each profile with a secondary processor: CORVEL LOAD
// of the flash file where the flash loader has a tunnel, LOAD of the plant
// image everywhere, the radio's flash then holding the file's blocks.
#include <gtest/gtest.h>

#include <unistd.h>

#include <string>
#include <vector>

#include "program_run.h"
#include "radio/corvel_file_image.h"

namespace VTX_PXK {
namespace {

using ToolRun = test_support::ProgramOutput;

struct RadioProfile {
  const char* name;
  bool tunnel;  ///< the flash loader reaches the radio (CORVEL sub-commands run)
};

// Listings and failures show the profile's name.
void PrintTo(const RadioProfile& p, std::ostream* out) { *out << p.name; }

const RadioProfile kRadioProfiles[] = {{"emmc", true},          {"emmc-secure", true},   {"corvel-ostrel", true},
                                       {"corvel-pellam", true}, {"corvel-fennet", true}, {"corvel-type8", false}};

class PxkSampleRadioTest : public test_support::SimRunTest, public ::testing::WithParamInterface<RadioProfile> {
 protected:
  void SetUp() override {
    SimRunTest::SetUp();
    if (access(test_support::SampleToolPath().c_str(), X_OK) != 0) GTEST_SKIP() << "pxk-sample not built";
  }
  ToolRun Sample(const std::vector<std::string>& args) const {
    return test_support::RunProgramIn(dir, test_support::SampleToolPath(), args, {});
  }
  /// A fresh device of the profile (the eMMC ones of their least size).
  std::string Device() {
    const std::string profile = GetParam().name;
    if (profile == "corvel-type8") return NewSimDevice(profile);
    return NewSimDevice(profile, {"--flash-size", "134217728"});
  }
};

TEST_P(PxkSampleRadioTest, TheSampleFlashFileLoadsThroughTheTunnelAndItsBlocksReadBack) {
  ASSERT_EQ(Sample({"--corvel", "radio.cvl"}).exitCode, 0);
  CorvelFileImage file;
  ASSERT_EQ(file.LoadFromFile(dir.File("radio.cvl").c_str()), kSuccess);
  ASSERT_EQ(file.GetBlockCount(), 2u);
  const std::string device = Device();
  const ToolRun load = RunPxk({"-nologo", "CORVEL", "LOAD", "radio.cvl"}, device);
  if (!GetParam().tunnel) {
    EXPECT_EQ(load.exitCode, 3) << load.out;  // no tunnel: CORVEL reaches no radio
    return;
  }
  ASSERT_EQ(load.exitCode, 0) << load.out;
  for (uint32_t i = 0; i < file.GetBlockCount(); ++i) {
    MemoryRegion region;
    ASSERT_EQ(file.GetBlockRegion(&region, i), kSuccess);
    char range[32];
    std::snprintf(range, sizeof(range), "0x%X,0x%X", region.GetStart(), region.GetLength());
    const ToolRun read = RunPxk({"-nologo", "CORVEL", "READ", range, "back.bin"}, device);
    ASSERT_EQ(read.exitCode, 0) << read.out;
    const FileImage* block = file.GetBlock(i);
    ASSERT_NE(block, nullptr);
    const uint8_t* data = const_cast<FileImage*>(block)->GetData();
    EXPECT_EQ(test_support::ReadWholeFile(dir.File("back.bin")),
              std::string(reinterpret_cast<const char*>(data), region.GetLength()))
        << "block " << i << " at " << range;
  }
}

TEST_P(PxkSampleRadioTest, ThePlantImageOfTheFlashFileLoadsTheRadio) {
  ASSERT_EQ(Sample({"--plant", "radio.sfi", GetParam().name, "--radio"}).exitCode, 0);
  const std::string device = Device();
  const ToolRun load = RunPxk({"-nologo", "LOAD", "radio.sfi"}, device);
  ASSERT_EQ(load.exitCode, 0) << load.out;
  EXPECT_NE(load.out.find("\nDone.\n"), std::string::npos) << load.out;
  // Both blocks programmed, the code block in 1 KiB chunks from its start.
  const std::string history = SimHistory(device);
  EXPECT_NE(history.find("programmed 0x400 bytes at 0x010000"), std::string::npos) << history;
  EXPECT_NE(history.find("programmed 0x400 bytes at 0x380000"), std::string::npos) << history;
}

INSTANTIATE_TEST_SUITE_P(EachRadioProfile, PxkSampleRadioTest, ::testing::ValuesIn(kRadioProfiles),
                         [](const ::testing::TestParamInfo<RadioProfile>& info) {
                           return test_support::TestCaseName(info.param.name);
                         });

// --radio needs a profile with a secondary processor and no other part.
TEST(PxkSampleRadioOptions, ARadioPlantIsRefusedWhereThereIsNoRadioOrWithOtherParts) {
  if (access(test_support::SampleToolPath().c_str(), X_OK) != 0) GTEST_SKIP() << "pxk-sample not built";
  const test_support::TempDir dir;
  const std::vector<std::vector<std::string>> refused = {
      {"--plant", "r.sfi", "nor", "--radio"},
      {"--plant", "r.sfi", "nand", "--radio", "--ump"},
      {"--plant", "r.sfi", "emmc", "--radio", "--fs-size", "524288"},
      {"--corvel"},
      {"--corvel", "a.cvl", "b.cvl"},
  };
  for (const auto& args : refused) {
    SCOPED_TRACE(args.back());
    const ToolRun run = test_support::RunProgramIn(dir, test_support::SampleToolPath(), args, {});
    EXPECT_EQ(run.exitCode, 2) << run.out;
  }
  for (const char* name : {"r.sfi", "a.cvl", "b.cvl"}) EXPECT_NE(access(dir.File(name).c_str(), F_OK), 0) << name;
}

}  // namespace
}  // namespace VTX_PXK
