// Black-box runs of the built pxk against simulated devices: device files
// made by the pxk-sim tool, named through PXK_SIM_DEVICES.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "captured_file.h"

extern char** environ;

namespace VTX_PXK {
namespace {

using testing::ReadWholeFile;
using testing::TempDir;

struct ProgramRun {
  std::string out;
  int exitCode = -1;
};

std::string SimTool() {
  const std::string exe = PXK_EXE;
  const std::string dir = exe.substr(0, exe.rfind('/'));
  return dir + "/../sim/pxk-sim";
}

/// Runs `program` with `args` in `dir`, standard input from /dev/null,
/// standard output captured, and `extraEnv` added to a clean environment.
ProgramRun RunProgram(const TempDir& dir, const std::string& program, const std::vector<std::string>& args,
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
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(&e[0]);
  envp.push_back(nullptr);

  ProgramRun result;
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

class PxkDeviceRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (access(SimTool().c_str(), X_OK) != 0) GTEST_SKIP() << "pxk-sim not built";
  }
  /// Creates a device file of `profile` with no reset delay; its path.
  std::string MakeDevice(const std::string& name, const std::string& profile, int serial) {
    const std::string path = dir.File(name);
    const ProgramRun made =
        RunProgram(dir, SimTool(), {"create", path, profile, "--serial", std::to_string(serial)}, {});
    EXPECT_EQ(made.exitCode, 0) << made.out;
    std::string text = ReadWholeFile(path);
    const std::string key = "reset_delay_ms = ";
    const size_t at = text.find(key);
    EXPECT_NE(at, std::string::npos);
    if (at != std::string::npos) text.replace(at, text.find('\n', at) - at, key + "0");
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    return path;
  }
  ProgramRun Pxk(const std::vector<std::string>& args, const std::string& devices) {
    return RunProgram(dir, PXK_EXE, args, {"PXK_SIM_DEVICES=" + devices});
  }
  TempDir dir;
};

TEST_F(PxkDeviceRunTest, InfoPrintsTheDeviceAndEndsWithDone) {
  const std::string device = MakeDevice("nor.pxksim", "nor", 1);
  const ProgramRun run = Pxk({"-nologo", "INFO"}, device);
  EXPECT_EQ(run.exitCode, 0) << run.out;
  EXPECT_NE(run.out.find("Connecting to Bootrom: Connected"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("Mem Config Table"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("Branding:\n    VendorID:          "), std::string::npos) << run.out;
  const std::string done = "\nDone.\n\n";
  ASSERT_GE(run.out.size(), done.size());
  EXPECT_EQ(run.out.substr(run.out.size() - done.size()), done) << run.out;
}

TEST_F(PxkDeviceRunTest, IgnoreGuidWithTwoDevicesIsRefused) {
  const std::string a = MakeDevice("a.pxksim", "nor", 1);
  const std::string b = MakeDevice("b.pxksim", "nand", 2);
  const ProgramRun run = Pxk({"-nologo", "-ig", "INFO"}, a + ":" + b);
  EXPECT_EQ(run.exitCode, 33) << run.out;
  EXPECT_NE(run.out.find("\n\nError: More than one USB device connected, please choose\n\n"), std::string::npos)
      << run.out;
}

TEST_F(PxkDeviceRunTest, SecureDeviceWithTheUnsignedLibraryLoaderFails) {
  const std::string device = MakeDevice("s.pxksim", "nor-secure", 3);
  const ProgramRun run = Pxk({"-nologo", "INFO"}, device);
  EXPECT_EQ(run.exitCode, 127) << run.out;
  // The loader could not start: the bootrom records are still shown.
  EXPECT_NE(run.out.find("\nAn error occured, only limited device information available\n\n"), std::string::npos)
      << run.out;
  EXPECT_NE(run.out.find("Mem Config Table"), std::string::npos) << run.out;
}

TEST_F(PxkDeviceRunTest, FlashInfoOnEMMCAndDDRInfoRefusal) {
  const std::string device = MakeDevice("e.pxksim", "emmc", 4);
  const ProgramRun flash = Pxk({"-nologo", "FLASHINFO"}, device);
  EXPECT_EQ(flash.exitCode, 0) << flash.out;
  EXPECT_NE(flash.out.find("\nDone.\n\n"), std::string::npos);
  const ProgramRun ddr = Pxk({"-nologo", "DDRINFO"}, device);
  EXPECT_EQ(ddr.exitCode, 109) << ddr.out;
  EXPECT_NE(ddr.out.find("\nError: Command not supported for this device!\n"), std::string::npos) << ddr.out;
}

}  // namespace
}  // namespace VTX_PXK
