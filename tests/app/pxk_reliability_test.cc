// Black-box runs of the built pxk under faults and odd input: a loader that
// never answers, Ctrl-C, special files, huge files, a registry that is no
// file, a simulator module that is not the user's. Time-outs and bounds are
// generous: these tests check that a run ends and how, never how fast.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "program_run.h"
#include "support/captured_file.h"
#include "support/temp_dir.h"

namespace VTX_PXK {
namespace {

using test_support::ReadWholeFile;
using test_support::TempDir;

using ProgramRun = test_support::ProgramOutput;

using test_support::kCanLimitAddressSpace;

struct RunOptions {
  std::vector<std::string> env;
  uint64_t addressSpaceLimit = 0;   // bytes; 0 for none
  unsigned killAfterSeconds = 120;  // a run that hangs ends the test, not the suite
  /// Called while the program runs, with its pid and its output so far.
  std::function<void(pid_t, const std::function<std::string()>&)> meanwhile;
};

std::string BuildDir() {
  const std::string exe = PXK_EXE;
  return exe.substr(0, exe.rfind('/')) + "/..";
}

ProgramRun RunProgram(const TempDir& dir, const std::string& program, const std::vector<std::string>& args,
                      const RunOptions& options = RunOptions()) {
  test_support::ProgramOptions run;
  run.errApart = true;
  run.setUp = [&options] {
    if (options.addressSpaceLimit && kCanLimitAddressSpace) {
      struct rlimit limit = {options.addressSpaceLimit, options.addressSpaceLimit};
      setrlimit(RLIMIT_AS, &limit);
    }
    alarm(options.killAfterSeconds);
  };
  const pid_t pid = test_support::StartProgramIn(dir, program, args, options.env, run);
  const std::string outPath = dir.File(".stdout");
  if (options.meanwhile) options.meanwhile(pid, [&] { return ReadWholeFile(outPath); });
  return test_support::FinishProgram(dir, pid);
}

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

class PxkReliabilityTest : public test_support::SimRunTest {
 protected:
  /// pxk as RunProgram runs it (standard error apart, a hung run ended).
  ProgramRun PxkGuarded(const std::vector<std::string>& args, const RunOptions& options = RunOptions()) {
    return RunProgram(dir, PXK_EXE, args, options);
  }
  ProgramRun PxkGuardedOn(const std::string& device, const std::vector<std::string>& args,
                          RunOptions options = RunOptions()) {
    options.env.push_back("PXK_SIM_DEVICES=" + device);
    return PxkGuarded(args, options);
  }
};

// ---- A loader that never gives its reply ----

TEST_F(PxkReliabilityTest, ResendRequestsWithoutEndEndWith14ByTheRetryRule) {
  const std::string device = MakeDevice("nor", Faults({"resend channel=1 count=0"}));
  // The command time-out is far away: an endless loop would end with 1.
  const ProgramRun run = PxkGuardedOn(device, {"-nologo", "-c60000", "INFO"});
  EXPECT_EQ(run.exitCode, 14) << run.out;
  EXPECT_TRUE(Has(run.out, "\n\nError: Communications error.\n\n")) << run.out;
}

struct EndlessCase {
  const char* name;
  const char* fault;
};

class PxkEndlessTest : public PxkReliabilityTest, public ::testing::WithParamInterface<EndlessCase> {};

TEST_P(PxkEndlessTest, TheCommandTimeOutEndsItWith1) {
  const std::string device = MakeDevice("nor", Faults({GetParam().fault}));
  const ProgramRun run = PxkGuardedOn(device, {"-nologo", "-c3000", "INFO"});
  EXPECT_EQ(run.exitCode, 1) << run.out;
  EXPECT_TRUE(Has(run.out, "\n\nError: ABORTED\n\n")) << run.out;
}

TEST_P(PxkEndlessTest, CtrlCEndsItWith1) {
  const std::string device = MakeDevice("nor", Faults({GetParam().fault}));
  RunOptions options;
  // Ctrl-C once the loader is asked for its table (the faulty command).
  options.meanwhile = [](pid_t pid, const std::function<std::string()>& output) {
    for (int i = 0; i < 6000 && !Has(output(), "Retrieving MCT"); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    kill(pid, SIGINT);
  };
  const ProgramRun run = PxkGuardedOn(device, {"-nologo", "-v5", "INFO"}, options);
  EXPECT_EQ(run.exitCode, 1) << run.out;
  EXPECT_TRUE(Has(run.out, "USBDriver::Abort() called")) << run.out;
}

INSTANTIATE_TEST_SUITE_P(Faults, PxkEndlessTest,
                         ::testing::Values(EndlessCase{"LogLines", "log_endless cmd=0xD9"},
                                           EndlessCase{"ReplyLateByTenMinutes", "delay ms=600000 cmd=0xD9"}),
                         [](const ::testing::TestParamInfo<EndlessCase>& info) { return info.param.name; });

// ---- Special and huge input files ----

TEST_F(PxkReliabilityTest, FileInfoRefusesFifosDevicesAndFoldersWith17) {
  const std::string fifo = dir.File("fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  for (const std::string& path : {fifo, std::string("/dev/zero"), dir.path()}) {
    const ProgramRun run = PxkGuarded({"-nologo", "FILEINFO", path});
    EXPECT_EQ(run.exitCode, 17) << path << "\n" << run.out;
    EXPECT_TRUE(Has(run.out, "\n\nFILE '" + path + "':\n")) << run.out;
    EXPECT_TRUE(Has(run.out, "Error: Can't open file/File not found\n")) << run.out;
  }
}

TEST_F(PxkReliabilityTest, FileInfoOnA3GiBSparseFileReadsOnlyWhatTheKindsNeed) {
  const std::string big = dir.File("big.bin");
  ASSERT_EQ(truncate(big.c_str(), 0), -1);  // not there yet
  { std::ofstream(big, std::ios::binary); }
  ASSERT_EQ(truncate(big.c_str(), 3ll << 30), 0);
  RunOptions options;
  // Far less address space than the file: a probe that loads it whole fails.
  options.addressSpaceLimit = 512ull << 20;
  const ProgramRun run = PxkGuarded({"-nologo", "FILEINFO", big}, options);
  EXPECT_EQ(run.exitCode, 26) << run.out;
  EXPECT_TRUE(Has(run.out, "Error: File type unknown\n")) << run.out;
  // A bound far below the file, generous for sanitizer builds.
  EXPECT_LT(run.maxResidentKb, 256 * 1024);
}

// A huge file whose head carries the OS-extension or the NV data header but
// which cannot be of that kind (no trailer at the end; a data length that
// is not the rest of the file) is passed over after its head and tail.
TEST_F(PxkReliabilityTest, FileInfoOnA2GiBFileWithAKindsHeaderReadsOnlyItsHeadAndTail) {
  const struct {
    const char* name;
    std::string head;
  } cases[] = {
      {"os-ext.bin", std::string("\xD9\x64\x37\xE8\x00\x00\x01\x00\x00\x00\x00\x00", 12)},
      {"qcnv.bin", std::string("\x2C\xBD\xD1\xC7\x00\x00\x01\x00\x64\x00\x00\x00\x00\x00\x00\x00", 16)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string big = dir.File(c.name);
    { std::ofstream(big, std::ios::binary) << c.head; }
    ASSERT_EQ(truncate(big.c_str(), 2ll << 30), 0);
    // No address-space limit: a probe that loads the file whole shows in
    // the resident memory instead of failing its allocation quietly.
    const ProgramRun run = Pxk({"FILEINFO", big});
    EXPECT_EQ(run.exitCode, 26) << run.out;
    EXPECT_TRUE(Has(run.out, "Error: File type unknown\n")) << run.out;
    EXPECT_LT(run.maxResidentKb, 256 * 1024);
  }
}

// ---- The registry ----

TEST_F(PxkReliabilityTest, ARegistryThatIsNoFileIsNoRegistryAfterAWarning) {
  const std::string device = MakeDevice("nor");
  const std::string fifo = dir.File("registry-fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const ProgramRun plain = PxkGuardedOn(device, {"-nologo", "INFO"});
  ASSERT_EQ(plain.exitCode, 0) << plain.out;
  for (const std::string& registry : {std::string("/dev/zero"), fifo}) {
    RunOptions options;
    options.env.push_back("PXK_REGISTRY=" + registry);
    const ProgramRun run = PxkGuardedOn(device, {"-nologo", "INFO"}, options);
    EXPECT_EQ(run.exitCode, 0) << registry << "\n" << run.out;
    EXPECT_TRUE(Has(run.out, "\nDone.\n\n")) << run.out;
    EXPECT_TRUE(Has(run.err, "Warning: registry '" + registry + "' is not a regular file; it is not used.\n"))
        << run.err;
  }
}

// ---- The simulator module ----

// A module that others may write to, or that stands in a folder others may
// write to, or that belongs to another user, is refused: the run ends with
// 36, and the screen names the module and why it was not loaded.
TEST_F(PxkReliabilityTest, AModuleOthersMayChangeIsNotLoadedAndTheScreenSaysWhy) {
  const std::string device = MakeDevice("nor");
  const std::string folder = dir.File("shared");
  ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
  const std::string module = BuildDir() + "/sim/libpxk_sim_service.so";
  for (const std::string& file : {std::string(PXK_EXE), module}) {
    const std::string to = folder + file.substr(file.rfind('/'));
    std::ifstream in(file, std::ios::binary);
    std::ofstream(to, std::ios::binary) << in.rdbuf();
    ASSERT_EQ(chmod(to.c_str(), 0755), 0);
  }
  const std::string copy = folder + "/pxk";
  const std::string copied = folder + "/libpxk_sim_service.so";
  char resolved[PATH_MAX];
  ASSERT_NE(realpath(copied.c_str(), resolved), nullptr);
  const std::string refused = "--> the device-manager service module " + std::string(resolved) + " is not loaded: ";
  auto run = [&] {
    return RunProgram(dir, copy, {"-nologo", "INFO"}, RunOptions{{"PXK_SIM_DEVICES=" + device}, 0, 120, nullptr});
  };
  ProgramRun plain = run();
  EXPECT_EQ(plain.exitCode, 0) << plain.out;  // the user's own folder: loaded
  EXPECT_FALSE(Has(plain.out, "service module")) << plain.out;
  struct Case {
    mode_t folderMode;
    mode_t moduleMode;
    uid_t moduleOwner;  // 0: as made
    const char* why;
  };
  std::vector<Case> cases = {
      {0777, 0755, 0, "its folder is writable by others"},
      {0755, 0757, 0, "it is writable by others"},
  };
  // Only root can give the module to another user.
  if (geteuid() == 0) cases.push_back({0755, 0755, 4242, "it belongs to another user"});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    ASSERT_EQ(chmod(folder.c_str(), c.folderMode), 0);
    ASSERT_EQ(chmod(copied.c_str(), c.moduleMode), 0);
    ASSERT_EQ(chown(copied.c_str(), c.moduleOwner ? c.moduleOwner : geteuid(), static_cast<gid_t>(-1)), 0);
    const ProgramRun refusedRun = run();
    EXPECT_EQ(refusedRun.exitCode, 36) << refusedRun.out;
    EXPECT_TRUE(Has(refusedRun.out, refused + c.why + "\n")) << refusedRun.out;
    EXPECT_TRUE(Has(refusedRun.out, "ERROR:Could not connect to Skerrow Device Manager\n")) << refusedRun.out;
  }
}

}  // namespace
}  // namespace VTX_PXK
