// LOAD end to end: plant images and signed containers written by the
// fixture generators, loaded through the built pxk onto simulated devices
// made by pxk-sim, then read back, verified and shown.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "captured_file.h"
#include "fs_image_fixture.h"
#include "image_fixtures.h"
#include "plant_fixture.h"

extern char** environ;

namespace VTX_PXK {
namespace {

using testing::ReadWholeFile;
using testing::TempDir;

struct ToolRun {
  std::string out;
  int exitCode = -1;
};

std::string ToolDir() {
  const std::string exe = PXK_EXE;
  return exe.substr(0, exe.rfind('/'));
}

ToolRun RunIn(const TempDir& dir, const std::string& program, const std::vector<std::string>& args,
          const std::vector<std::string>& extraEnv) {
  const std::string outPath = dir.File(".stdout");
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    if (entry.rfind("PXK_REGISTRY=", 0) == 0 || entry.rfind("PXK_SIM_DEVICES=", 0) == 0) continue;
    env.push_back(entry);
  }
  env.push_back("PXK_REGISTRY=" + dir.File("registry"));
  for (const std::string& e : extraEnv) env.push_back(e);
  std::vector<char*> argv{const_cast<char*>(program.c_str())};
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(&e[0]);
  envp.push_back(nullptr);
  ToolRun result;
  const pid_t pid = fork();
  if (pid == 0) {
    const int in = open("/dev/null", O_RDONLY);
    const int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (in < 0 || out < 0 || chdir(dir.path().c_str()) != 0) _exit(127);
    dup2(in, 0);
    dup2(out, 1);
    dup2(out, 2);
    execve(program.c_str(), argv.data(), envp.data());
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  result.out = ReadWholeFile(outPath);
  return result;
}

void WriteFile(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

/// Hardware ids of the simulated models: 0x7E000000 | family << 8.
constexpr uint32_t kNorId = 0x7E000100u;
constexpr uint32_t kNandId = 0x7E001100u;
constexpr uint32_t kNorOSStart = 0x01010000u;

/// An unsigned OS image for a simulated model, of version `version`.
fixtures::OsImageFields OSFields(uint32_t hardwareId, uint32_t start, uint32_t version) {
  fixtures::OsImageFields f;
  f.start = start;
  f.bodySize = 0x6000;
  fixtures::TrailerSpec unsignedRsa;
  unsignedRsa.signature = fixtures::TrailerSpec::kUnsigned;
  f.trailers = {unsignedRsa};
  f.metrics.hardwareId = hardwareId;
  f.metrics.osVersion = version;
  f.metrics.bands = 0x0001;
  return f;
}

std::vector<uint8_t> PlantOf(const std::vector<fixtures::PlantSegment>& segments) {
  return fixtures::BuildPlantFile(segments);
}

class PxkLoadRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (access((ToolDir() + "/../sim/pxk-sim").c_str(), X_OK) != 0) GTEST_SKIP() << "pxk-sim not built";
  }
  std::string MakeDevice(const std::string& name, const std::string& profile) {
    const std::string path = dir.File(name);
    const ToolRun made = RunIn(dir, ToolDir() + "/../sim/pxk-sim", {"create", path, profile, "--serial", "7"}, {});
    EXPECT_EQ(made.exitCode, 0) << made.out;
    std::string text = ReadWholeFile(path);
    const std::string key = "reset_delay_ms = ";
    const size_t at = text.find(key);
    if (at != std::string::npos) text.replace(at, text.find('\n', at) - at, key + "0");
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    return path;
  }
  ToolRun Pxk(const std::vector<std::string>& args, const std::string& device) {
    std::vector<std::string> all{"-nologo", "-IG"};
    all.insert(all.end(), args.begin(), args.end());
    return RunIn(dir, PXK_EXE, all, {"PXK_SIM_DEVICES=" + device});
  }
  std::string Put(const std::string& name, const std::vector<uint8_t>& bytes) {
    WriteFile(dir.File(name), bytes);
    return name;
  }
  TempDir dir;
};

TEST_F(PxkLoadRunTest, PlantWithAnOSLoadsOnNorReadsBackAndVerifies) {
  const std::string device = MakeDevice("nor.pxksim", "nor");
  const std::vector<uint8_t> os = fixtures::BuildOsImage(OSFields(kNorId, kNorOSStart, 0x05060708));
  const std::string sfi = Put("os.sfi", PlantOf({{2, os}}));

  const ToolRun load = Pxk({"LOAD", sfi}, device);
  ASSERT_EQ(load.exitCode, 0) << load.out;
  EXPECT_NE(load.out.find("\nDone.\n\n"), std::string::npos) << load.out;

  const ToolRun info = Pxk({"-v4", "INFO"}, device);
  ASSERT_EQ(info.exitCode, 0) << info.out;
  EXPECT_NE(info.out.find("OS Version:            5.6.0.1800"), std::string::npos) << info.out;
  // The device reports the range the OS occupies in flash.
  char osRange[64];
  snprintf(osRange, sizeof(osRange), "OS Address:        0x%08X-0x%08X", kNorOSStart,
           kNorOSStart + static_cast<uint32_t>(os.size()) - 1);
  EXPECT_NE(info.out.find(osRange), std::string::npos) << info.out;
  EXPECT_NE(info.out.find("LI"), std::string::npos) << info.out;
  EXPECT_NE(info.out.find("DONE:LI"), std::string::npos) << info.out;
  EXPECT_NE(info.out.find("Success!"), std::string::npos) << info.out;
}

TEST_F(PxkLoadRunTest, AnIdenticalReloadSendsNoFlashData) {
  const std::string device = MakeDevice("nor.pxksim", "nor");
  const std::vector<uint8_t> os = fixtures::BuildOsImage(OSFields(kNorId, kNorOSStart, 0x01020304));
  const std::string sfi = Put("os.sfi", PlantOf({{2, os}}));
  ASSERT_EQ(Pxk({"LOAD", sfi}, device).exitCode, 0);
  const std::string before = ReadWholeFile(device);
  const ToolRun again = Pxk({"LOAD", sfi}, device);
  ASSERT_EQ(again.exitCode, 0) << again.out;
  const std::string after = ReadWholeFile(device);
  // The second load's history: every sector unchanged, no data packet.
  const std::string history = after.substr(after.find("region complete", before.rfind("region complete") + 1));
  EXPECT_NE(history.find(" 0 data packets, 0 bytes"), std::string::npos) << history << again.out;
}

TEST_F(PxkLoadRunTest, FileSystemWithoutAnOSOnTheDeviceIs22) {
  const std::string device = MakeDevice("nor.pxksim", "nor");
  fixtures::FsImageFields fs;
  fs.sectorCount = 4;
  fs.sectorSize = 0x10000;
  const std::string sfi =
      Put("fs.sfi", PlantOf({{3, fixtures::BuildFsImageFile(fs, fixtures::BuildFsSectors(4, 0x10000))}}));
  const ToolRun load = Pxk({"LOAD", sfi}, device);
  EXPECT_EQ(load.exitCode, 22) << load.out;
  EXPECT_EQ(load.out.find("\"LI\""), std::string::npos);
}

TEST_F(PxkLoadRunTest, TheSamplePlantImageLoadsVerifiesAndShowsItsOS) {
  const std::string sample = ToolDir() + "/sample/pxk-sample";
  if (access(sample.c_str(), X_OK) != 0) GTEST_SKIP() << "pxk-sample not built";
  const std::string device = MakeDevice("nor.pxksim", "nor");
  ASSERT_EQ(RunIn(dir, sample, {"--plant", "sample.sfi", "nor"}, {}).exitCode, 0);
  const ToolRun load = Pxk({"LOAD", "sample.sfi"}, device);
  ASSERT_EQ(load.exitCode, 0) << load.out;
  const ToolRun info = Pxk({"INFO"}, device);
  ASSERT_EQ(info.exitCode, 0) << info.out;
  EXPECT_NE(info.out.find("OS Version:            3.10.0.1"), std::string::npos) << info.out;
  EXPECT_EQ(RunIn(dir, sample, {"--plant", "x.sfi", "floppy"}, {}).exitCode, 2);
}

}  // namespace
}  // namespace VTX_PXK
