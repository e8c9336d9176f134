// Black-box runs of the built pxk stopped or starved the ways this platform
// stops a run: a closed terminal or a stop request (SIGHUP, SIGTERM), a
// file-size limit, too few threads or descriptors, an output name at the
// file system's limit. Each run ends in its normal way with its code, and
// leaves no temporary file beside its output, in TMPDIR or beside the
// device file.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "fixtures/corvel_file_fixtures.h"
#include "program_run.h"
#include "run_test_models.h"
#include "support/temp_dir.h"

namespace VTX_PXK {
namespace {

using test_support::Joined;
using test_support::ProgramOptions;
using test_support::ProgramOutput;
using test_support::ReadWholeFile;

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

/// Nothing is left in `folder`'s tmp/ (the run's TMPDIR), beside the device
/// file in its dev/ or beside the output `out` (if any) in it but the files
/// that were there.
void ExpectNothingLeftIn(const test_support::TempDir& folder, const std::string& out = std::string()) {
  EXPECT_TRUE(test_support::ListFolder(folder.File("tmp")).empty());
  for (const std::string& name : test_support::ListFolder(folder.File("dev"))) EXPECT_FALSE(Has(name, ".tmp")) << name;
  for (const std::string& name : test_support::ListFolder(folder.path()))
    EXPECT_TRUE(name[0] != '.' || name == ".stdout" || name == ".stderr") << name;
  if (!out.empty()) {
    EXPECT_NE(access(out.c_str(), F_OK), 0);
  }
}

class PxkStopsAndLimitsTest : public test_support::SimRunTest {
 protected:
  void SetUp() override {
    SimRunTest::SetUp();
    if (IsSkipped()) return;
    ASSERT_EQ(mkdir(Path("tmp").c_str(), 0700), 0);
    ASSERT_EQ(mkdir(Path("dev").c_str(), 0700), 0);
    device_ = Path("dev/d.pxksim");
    ASSERT_TRUE(MakeSimDevice(device_, "nor"));
    pxkEnv = {"TMPDIR=" + Path("tmp")};
  }
  /// Nothing is left in TMPDIR, beside the device file or beside the output
  /// `out` but the files that were there.
  void ExpectNothingLeft(const std::string& out) const { ExpectNothingLeftIn(dir, out); }
};

// ------------------------------------------------------------ stop requests

// SIGTERM and SIGHUP, sent while the run waits for the device at each of
// several moments (the loader's handshake, a read, an encrypted read, a
// write), abort it as Ctrl-C does: the run ends with "ABORTED" and 1, and
// removes what it made. A delayed reply comes two minutes late, so the
// signal lands in the wait.
TEST_F(PxkStopsAndLimitsTest, StopRequestsAbortTheRunInItsNormalWay) {
  test_support::WriteWholeFile(Path("data.bin"), std::string(100000, 'D'));
  struct Case {
    std::vector<std::string> args;
    const char* fault;
    const char* marker;  // shown once the run waits for the delayed reply
    int stop;
  };
  const Case cases[] = {
      {{"READ", "0x1100000,0x40000", "out.bin"}, "delay ms=120000 n=1 cmd=0xB0", "100 #", SIGTERM},
      {{"READ", "0x1100000,0x40000", "out.bin"}, "delay ms=120000 n=3 cmd=0xDD", "Reading 0x", SIGHUP},
      {{"CREAD", "0x1100000,0x40000", "out.bin"}, "delay ms=120000 n=3 cmd=0xE5", "Reading 0x", SIGTERM},
      {{"CREAD", "0x1100000,0x40000", "out.bin"}, "delay ms=120000 n=3 cmd=0xE5", "Reading 0x", SIGHUP},
      {{"WRITE", "0x1100000", "data.bin"}, "delay ms=120000 n=3 cmd=0xFD", "Writing  0x01100000", SIGTERM},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.args[0]) + " " + c.fault + " signal " + std::to_string(c.stop));
    Fault(c.fault);
    const pid_t pid = StartPxk(c.args);
    ASSERT_GT(pid, 0);
    EXPECT_TRUE(WaitForOutput(c.marker));
    ASSERT_EQ(kill(pid, c.stop), 0);
    const ProgramOutput run = test_support::FinishProgram(dir, pid);
    EXPECT_EQ(run.exitCode, 1) << run.out;
    EXPECT_TRUE(Has(run.out, "\n\nError: ABORTED\n\n")) << run.out;
    ExpectNothingLeft(Path("out.bin"));
    ClearFaults();
  }
}

// An output that is a named pipe no program reads holds the run in its
// open: after the read (READ, CREAD), before the first block (READ -b). A
// stop request there ends the run with "ABORTED" and 1, and leaves the pipe
// as it was, with no byte in it. A run that does not end within half a
// minute is killed, and fails.
TEST_F(PxkStopsAndLimitsTest, AStopRequestEndsARunWaitingForItsOutputPipe) {
  ASSERT_EQ(mkfifo(Path("out.fifo").c_str(), 0600), 0);
  struct Case {
    std::vector<std::string> args;
    const char* marker;   // once shown, only the output's open is left
    bool markerOnDevice;  // the marker is a line of the device's history, not of the run's output
    int stop;
  };
  const Case cases[] = {
      {{"READ", "0x1100000,0x1000", "out.fifo"}, "Reading 0x01100000 ] [############## 100", false, SIGINT},
      {{"READ", "0x1100000,0x1000", "-b", "out.fifo"}, ":RFBF:", true, SIGTERM},
      {{"CREAD", "0x1100000,0x10000", "out.fifo"}, "Reading 0x0110FE80 ] [############## 100", false, SIGHUP},
  };
  for (const Case& c : cases) {
    std::string name;
    for (const std::string& a : c.args) name += a + " ";
    SCOPED_TRACE(name + "signal " + std::to_string(c.stop));
    const pid_t pid = StartPxk(c.args);
    ASSERT_GT(pid, 0);
    EXPECT_TRUE(c.markerOnDevice ? WaitForDeviceFile(device_, c.marker) : WaitForOutput(c.marker));
    ASSERT_EQ(kill(pid, c.stop), 0);
    if (!test_support::WaitUntil([pid] { return test_support::HasEnded(pid); }, 50, 600)) kill(pid, SIGKILL);
    const ProgramOutput run = test_support::FinishProgram(dir, pid);
    EXPECT_EQ(run.exitCode, 1) << run.out;
    EXPECT_TRUE(Has(run.out, "\n\nError: ABORTED\n\n")) << run.out;
    struct stat st;
    ASSERT_EQ(stat(Path("out.fifo").c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    const int reader = open(Path("out.fifo").c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    char byte = 0;
    EXPECT_EQ(read(reader, &byte, 1), 0);  // no writer, nothing written
    close(reader);
    ExpectNothingLeft(std::string());
  }
}

// SIGTERM and SIGHUP inside the secondary processor's work abort it as
// Ctrl-C does: CORVEL WRITE while its flash kernel is uploaded and while a
// chunk is written, CORVEL LOAD while it erases and while a code chunk is
// written. Each run ends with "ABORTED" and 1, and leaves no scratch file in
// TMPDIR and none of the device's own beside its file. The tunnel's reply to
// the request of that moment comes two minutes late, so the signal lands in
// its wait; the runs go at once, each in a folder of its own, as each spends
// most of its time in the radio's settling pauses.
TEST_F(PxkStopsAndLimitsTest, StopRequestsAbortTheRadiosWriteAndLoad) {
  CorvelFileFixture load;
  load.CodeVersion(0x0C010203)
      .Configuration({kFennetId}, {{0x0, 0x6000, 4}, {0x10000, 0x100000, 1}}, 2)
      .Data(0x10000, std::vector<uint8_t>(0x1000, 0x5A))
      .End();
  struct Case {
    const char* profile;
    std::vector<std::string> args;
    int request;          // the tunnel request whose reply is late
    const char* marker;   // shown just before that request is sent
    const char* reached;  // the radio's last step in the device's history
    int stop;
  };
  const Case cases[] = {
      {"corvel-pellam",
       {"WRITE", "0x10000", "data.bin"},
       30,
       "Uploading IFC Kernel 0x00002E00",
       "radio reset in download mode",
       SIGHUP},
      {"corvel-pellam",
       {"WRITE", "0x10000", "data.bin"},
       53,
       "Writing  0x00010400",
       "programmed 0x400 bytes at 0x010400",
       SIGTERM},
      {"corvel-fennet", {"LOAD", "radio.bin"}, 62, "Erasing 0x00010000", "erased sector 8 at 0x010000", SIGTERM},
      {"corvel-fennet", {"LOAD", "radio.bin"}, 65, "Writing  0x00010800", "programmed 0x400 bytes at 0x010800", SIGHUP},
  };
  // A run still going when the test fails is ended with it.
  struct Stopped {
    Stopped() = default;
    Stopped(Stopped&& other) noexcept : folder(std::move(other.folder)), pid(other.pid) { other.pid = -1; }
    Stopped& operator=(Stopped&&) = delete;
    ~Stopped() {
      if (pid > 0 && kill(pid, SIGKILL) == 0) waitpid(pid, nullptr, 0);
    }
    std::unique_ptr<test_support::TempDir> folder;
    pid_t pid = -1;
  };
  std::vector<Stopped> runs;
  for (const Case& c : cases) {
    Stopped run;
    run.folder = std::make_unique<test_support::TempDir>();
    const test_support::TempDir& f = *run.folder;
    ASSERT_EQ(mkdir(f.File("tmp").c_str(), 0700), 0);
    ASSERT_EQ(mkdir(f.File("dev").c_str(), 0700), 0);
    const std::string device = f.File("dev/d.pxksim");
    const std::string late = "delay ms=120000 cmd=0xB8 n=" + std::to_string(c.request);
    ASSERT_TRUE(test_support::CreateSimDevice(f, device, c.profile, Faults({late})));
    ASSERT_TRUE(test_support::WriteWholeFile(f.File("data.bin"), std::string(0x4000, 'D')));
    f.Write("radio.bin", load.bytes());
    run.pid = test_support::StartProgramIn(f, PXK_EXE, PxkArgs(Joined({"-IG", "CORVEL"}, c.args)),
                                           {"PXK_SIM_DEVICES=" + device, "TMPDIR=" + f.File("tmp")});
    ASSERT_GT(run.pid, 0);
    runs.push_back(std::move(run));
  }
  for (size_t i = 0; i < runs.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.args[0] + " on " + c.profile + " after \"" + c.marker + "\", signal " + std::to_string(c.stop));
    const test_support::TempDir& f = *runs[i].folder;
    EXPECT_TRUE(test_support::WaitForOutputIn(f, c.marker));
    ASSERT_EQ(kill(runs[i].pid, c.stop), 0);
    const ProgramOutput run = test_support::FinishProgram(f, runs[i].pid);
    runs[i].pid = -1;
    EXPECT_EQ(run.exitCode, 1) << run.out;
    EXPECT_TRUE(Has(run.out, "\n\nError: ABORTED\n\n")) << run.out;
    ExpectNothingLeftIn(f);
    std::string last;
    for (const std::string& line : LoadSimDevice(f.File("dev/d.pxksim")).history)
      if (Has(line, "corvel: ")) last = line;
    EXPECT_TRUE(Has(last, c.reached)) << last;
  }
}

// ------------------------------------------------------------------- limits

// A file-size limit (`ulimit -f`) reached by the output fails the write with
// 20 instead of ending the process, and the partial file is removed.
TEST_F(PxkStopsAndLimitsTest, AFileSizeLimitFailsTheWriteWith20) {
  ProgramOptions options;
  options.setUp = [] {
    signal(SIGXFSZ, SIG_DFL);  // as a shell starts it (this test program may ignore it)
    const struct rlimit limit = {0x8000, 0x8000};
    if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(127);
  };
  for (const char* command : {"READ", "CREAD"}) {
    SCOPED_TRACE(command);
    const ProgramOutput run = Pxk({command, "0x1100000,0x20000", "out.bin"}, device_, options);
    EXPECT_EQ(run.exitCode, 20) << run.out;
    EXPECT_TRUE(Has(run.out, "Can't write file")) << run.out;
    ExpectNothingLeft(Path("out.bin"));
  }
}

// Run options that let the program start `threads` threads besides its main
// one, and no more: each thread's stack is as large as the stack limit, and
// the address space holds that many stacks and half of one for the rest.
ProgramOptions ThreadsAllowed(rlim_t threads) {
  ProgramOptions options;
  options.setUp = [threads] {
    const rlim_t stack = rlim_t{4} << 30;
    const struct rlimit stackLimit = {stack, stack};
    const struct rlimit space = {threads * stack + stack / 2, threads * stack + stack / 2};
    if (setrlimit(RLIMIT_STACK, &stackLimit) != 0 || setrlimit(RLIMIT_AS, &space) != 0) _exit(127);
  };
  return options;
}

// A thread that cannot be started (a memory or process limit) ends the run
// with a code instead of aborting the process: the abort watcher's with 3
// before the device is touched, the simulated service's as a service that
// cannot be had (36); with every thread it needs the run succeeds.
TEST_F(PxkStopsAndLimitsTest, AThreadThatCannotBeStartedEndsTheRunWithItsCode) {
  if (!test_support::kCanLimitAddressSpace) GTEST_SKIP() << "address-space limit not usable in a sanitizer build";
  test_support::WriteWholeFile(Path("data.bin"), std::string(0x1000, 'D'));
  struct Case {
    rlim_t threads;
    int exitCode;
    const char* message;
  };
  // The console control's thread comes first (without it the run goes on),
  // then the abort watcher, then the service's.
  const Case cases[] = {
      {0, 3, "ERROR: Out of Windows memory\n"},
      {1, 3, "ERROR: Out of Windows memory\n"},
      {2, 36, "ERROR:Could not connect to Skerrow Device Manager\n"},
      {3, 0, "\nDone.\n"},
  };
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"INFO"}, {"READ", "0x1100000,0x1000", "out.bin"}, {"WRITE", "0x1100000", "data.bin"}}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(args[0] + " with " + std::to_string(c.threads) + " threads");
      const ProgramOutput run = Pxk(args, device_, ThreadsAllowed(c.threads));
      EXPECT_EQ(run.exitCode, c.exitCode) << run.out;
      EXPECT_TRUE(Has(run.out, c.message)) << run.out;
      if (c.exitCode != 0) ExpectNothingLeft(Path("out.bin"));
      unlink(Path("out.bin").c_str());
    }
  }
}

/// Run options that start the program with only the standard streams open
/// and at most `descriptors` descriptors (`ulimit -n`).
ProgramOptions DescriptorLimit(rlim_t descriptors) {
  ProgramOptions options;
  options.setUp = [descriptors] {
    for (int fd = 3; fd < 64; ++fd) close(fd);
    const struct rlimit limit = {descriptors, descriptors};
    if (setrlimit(RLIMIT_NOFILE, &limit) != 0) _exit(127);
  };
  return options;
}

// Too few descriptors (`ulimit -n`) end each command with the code of what
// could not be opened, or let it run as without the limit: never with a
// signal. Not under the sanitizer (here and below): its own check of a
// virtual call reads the object through a pipe, and reports a sound object
// as broken (and ends the process) when no descriptor is left for that pipe.
TEST_F(PxkStopsAndLimitsTest, FewDescriptorsEndEachCommandWithItsCode) {
  if (test_support::kAddressSanitizer) GTEST_SKIP() << "the sanitizer needs descriptors of its own";
  test_support::WriteWholeFile(Path("data.bin"), std::string(0x1000, 'D'));
  const std::vector<std::vector<std::string>> commands = {
      {"FILEINFO", "data.bin"}, {"LOAD", "data.bin"}, {"READ", "0x1100000,0x1000", "out.bin"}};
  for (const std::vector<std::string>& args : commands) {
    const int unlimited = Pxk(args).exitCode;
    unlink(Path("out.bin").c_str());
    for (rlim_t descriptors : {5u, 6u, 8u}) {
      SCOPED_TRACE(args[0] + " with " + std::to_string(descriptors) + " descriptors");
      const ProgramOutput run = Pxk(args, device_, DescriptorLimit(descriptors));
      EXPECT_TRUE(run.exitCode == unlimited || run.exitCode == 17 || run.exitCode == 36) << run.out;
      if (run.exitCode != 0) ExpectNothingLeft(Path("out.bin"));
      unlink(Path("out.bin").c_str());
    }
  }
}

// Eight descriptors are enough for each device command, run after run:
// the service module is loaded, the device's files are written, and no
// helper thread's descriptor comes between them, whichever thread runs
// first. The device keeps what it was given: what LOAD put there is read
// back and saved.
TEST_F(PxkStopsAndLimitsTest, EightDescriptorsAreEnoughForEachDeviceCommand) {
  if (test_support::kAddressSanitizer) GTEST_SKIP() << "the sanitizer needs descriptors of its own";
  const test_support::OsAndFileSystemPlant plant;
  Put("plant.sfi", plant.File());
  const std::vector<std::vector<std::string>> commands = {
      {"LOAD", "plant.sfi"}, {"INFO"}, {"READ", "0x1010000,0x1000", "out.bin"}, {"SAVEFS", "fs.bin"}};
  for (int round = 1; round <= 5; ++round) {
    for (const std::vector<std::string>& args : commands) {
      SCOPED_TRACE(args[0] + ", run " + std::to_string(round));
      const ProgramOutput run = Pxk(args, device_, DescriptorLimit(8));
      EXPECT_EQ(run.exitCode, 0) << run.out;
      EXPECT_TRUE(EndsDone(run)) << run.out;
      // The simulator says so when it cannot write the device's files.
      EXPECT_FALSE(Has(run.out, "pxk-sim:")) << run.out;
    }
    // What READ wrote is the OS that LOAD put there.
    const std::string read = ReadWholeFile(Path("out.bin"));
    EXPECT_TRUE(read == std::string(plant.os.begin(), plant.os.begin() + 0x1000)) << read.size() << " bytes read";
    EXPECT_FALSE(ReadWholeFile(Path("fs.bin")).empty());
    unlink(Path("out.bin").c_str());
    unlink(Path("fs.bin").c_str());
  }
  ExpectNothingLeft(Path("out.bin"));
}

// Where a descriptor the run needs cannot be had, the run ends with the
// code of what failed and the screen names it and the cause: the service
// module's open or its load (36), or the simulated device's files (the
// write it refuses, 142).
TEST_F(PxkStopsAndLimitsTest, ADescriptorThatCannotBeHadIsNamedOnTheScreen) {
  if (test_support::kAddressSanitizer) GTEST_SKIP() << "the sanitizer needs descriptors of its own";
  const std::string exe = PXK_EXE;
  char module[PATH_MAX];
  ASSERT_NE(realpath((exe.substr(0, exe.rfind('/')) + "/../sim/libpxk_sim_service.so").c_str(), module), nullptr);
  const std::string notLoaded = "--> cannot load the device-manager service module " + std::string(module) + ": ";
  const std::string noDescriptor = "Too many open files\n";
  Put("plant.sfi", test_support::OsAndFileSystemPlant().File());
  struct Case {
    std::vector<std::string> args;
    rlim_t descriptors;
    int exitCode;
    std::string line;  // the line naming the cause
  };
  const std::string openFailed = notLoaded + noDescriptor;
  const std::string loadFailed = notLoaded + "cannot open shared object file: " + noDescriptor;
  const Case cases[] = {
      {{"INFO"}, 4, 36, loadFailed},
      {{"INFO"}, 5, 36, openFailed},
      {{"READ", "0x1100000,0x1000", "out.bin"}, 5, 36, openFailed},
      {{"SAVEFS", "out.bin"}, 4, 36, loadFailed},
      // The input file takes a descriptor before the module.
      {{"LOAD", "plant.sfi"}, 4, 36, openFailed},
      {{"LOAD", "plant.sfi"}, 6, 36, loadFailed},
      // The module loads, but the device cannot keep what it is sent.
      {{"LOAD", "plant.sfi"},
       7,
       142,
       "pxk-sim: cannot create a temporary file beside " + device_ + ".flash: " + noDescriptor},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + " with " + std::to_string(c.descriptors) + " descriptors");
    const ProgramOutput run = Pxk(c.args, device_, DescriptorLimit(c.descriptors));
    EXPECT_EQ(run.exitCode, c.exitCode) << run.out;
    EXPECT_TRUE(Has(run.out, c.line)) << run.out;
    ExpectNothingLeft(Path("out.bin"));
  }
}

// ------------------------------------------------------------ long names

// Every name the file system takes (up to 255 bytes) can be written: the
// temporary file made beside the output is named to fit, and the output
// keeps its whole name.
TEST_F(PxkStopsAndLimitsTest, OutputNamesAtTheNameLimitAreWritten) {
  for (size_t length : {248u, 255u}) {
    SCOPED_TRACE(length);
    const std::string name = std::string(length - 4, 'n') + ".bin";
    const ProgramOutput run = Pxk({"READ", "0x1100000,0x1000", name});
    EXPECT_EQ(run.exitCode, 0) << run.out;
    EXPECT_EQ(ReadWholeFile(Path(name)).size(), 0x1000u);
    EXPECT_EQ(unlink(Path(name).c_str()), 0);
    ExpectNothingLeft(Path(name));
  }
}

}  // namespace
}  // namespace VTX_PXK
