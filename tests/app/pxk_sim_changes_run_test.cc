// What pxk-sim writes to a device: every command that changes a device
// file takes the device's lock, so that while a pxk run holds the device
// the change is refused with nothing written (never reported done and then
// written over by the run), and is kept once the run has ended.
// A create that fails (a name too long for one of the device's files, a
// flash file that cannot be written) leaves the folder as it was: no new
// device, or the old one whole.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "program_run.h"
#include "sim/flash_contents.h"

namespace VTX_PXK {
namespace {

using test_support::CountOf;
using test_support::ListFolder;
using test_support::Pattern;
using test_support::ProgramOptions;
using test_support::ProgramOutput;
using test_support::ReadWholeFile;
using test_support::WriteWholeFile;

constexpr uint32_t kAddress = 0x1100000;
const char kInUse[] = "is in use by another program";

class PxkSimChangesRunTest : public test_support::SimRunTest {
 protected:
  PxkSimChangesRunTest() { pxkOptions = {"-IG"}; }
  void SetUp() override {
    SimRunTest::SetUp();
    if (IsSkipped()) return;
    MakeDevice("nor");
    ASSERT_TRUE(WriteWholeFile(Path("data.bin"), data_));
  }
  static std::vector<std::string> WriteData() { return {"WRITE", "0x1100000", "data.bin"}; }
  /// The device's flash bytes where the data is written.
  std::string Flash() const {
    const sim::SimDeviceFile d = LoadSimDevice(device_);
    std::string bytes(data_.size(), '\0');
    d.contents.Read(kAddress - d.flash.base, reinterpret_cast<uint8_t*>(&bytes[0]), bytes.size());
    return bytes;
  }
  std::string Show() const { return RunSim({"show", device_}).out; }

  const std::string data_ = Pattern(0x20000, 3);
};

/// A pxk-sim command that changes the device, and what pxk-sim show prints
/// once the change is kept.
struct Change {
  std::vector<std::string> args;  // after the command, the device file
  std::string shows;
};

// A WRITE holds the device on a reply until the test lets it go. Every
// changing command meanwhile ends with 1, names the device as in use and
// leaves nothing the run's end would write over: when the run has ended
// none of the changes is there. With the device free each is kept. (A lock
// file that cannot be made refuses a change too: PxkSimDeviceFilesRunTest.)
TEST_F(PxkSimChangesRunTest, ChangesWhileARunHoldsTheDeviceAreRefusedAndKeptOnceItHasEnded) {
  ASSERT_TRUE(WriteWholeFile(Path("crash.log"), "a log of 27 bytes, no more\n"));
  const std::vector<Change> changes = {
      {{"set", "@", "loader.k", "v"}, "Loader:        k = v\n"},
      {{"fault", "@", "drop n=999"}, "Fault:         drop n=999\n"},
      {{"debug-log", "@", Path("crash.log")}, "Debug log:     27 bytes"},
      {{"add-ump", "@", "maps", "216", "219", "4096"}, "UMP partition: maps"},
      {{"clear-faults", "@"}, "Faults:        none\n"},
      {{"create", "@", "emmc", "--force"}, "Profile:       emmc"},
  };
  auto run = [this](const Change& c) {
    std::vector<std::string> args = c.args;
    args[1] = device_;
    return RunSim(args);
  };
  const std::string gate = Path("let-the-reply-go");
  ASSERT_TRUE(SimSucceeds({"fault", device_, "hold until=" + gate + " cmd=0xFD n=1"}));
  // The run has a folder of its own: its output is not the pxk-sim runs'.
  const test_support::TempDir runDir;
  ASSERT_TRUE(WriteWholeFile(runDir.File("data.bin"), data_));
  test_support::RunningProgram write(
      test_support::StartProgramIn(runDir, PXK_EXE, PxkArgs(WriteData()), {"PXK_SIM_DEVICES=" + device_}));
  ASSERT_GT(write.pid(), 0);
  ASSERT_TRUE(WaitForDeviceFile(device_, "channel 1 opened in ramloader mode"));
  for (const Change& c : changes) {
    SCOPED_TRACE(c.args[0]);
    const ProgramOutput refused = run(c);
    EXPECT_EQ(1, refused.exitCode) << refused.out;
    EXPECT_EQ(1u, CountOf(refused.out, "pxk-sim: " + device_ + " " + kInUse)) << refused.out;
  }
  ASSERT_TRUE(WriteWholeFile(gate, ""));
  const ProgramOutput done = write.Finish(runDir);
  EXPECT_EQ(0, done.exitCode) << done.out;
  EXPECT_TRUE(Flash() == data_);
  const std::string after = Show();
  for (const Change& c : changes) EXPECT_EQ(0u, CountOf(after, c.shows)) << c.args[0] << "\n" << after;

  for (const Change& c : changes) {
    SCOPED_TRACE(c.args[0]);
    const ProgramOutput kept = run(c);
    EXPECT_EQ(0, kept.exitCode) << kept.out;
    EXPECT_EQ(1u, CountOf(Show(), c.shows));
  }
}

// pxk-sim takes the device as a run does: what a writer killed between
// naming a file and renaming it left beside the device's files goes.
TEST_F(PxkSimChangesRunTest, AChangeRemovesWhatAKilledWriterLeft) {
  const pid_t child = fork();
  if (child == 0) _exit(0);
  ASSERT_GT(child, 0);
  ASSERT_EQ(child, waitpid(child, nullptr, 0));
  const std::vector<std::string> left = {sim::TemporaryName(device_, child, 0),
                                         sim::TemporaryName(sim::SimDeviceFile::ContentsPath(device_), child, 1)};
  for (const std::string& path : left) ASSERT_TRUE(WriteWholeFile(path, "left"));
  ASSERT_TRUE(SimSet(device_, "loader.k", "v"));
  for (const std::string& path : left) EXPECT_NE(0, access(path.c_str(), F_OK)) << path;
}

// A name whose flash file (and lock file) names are too long for the
// folder is refused before anything is written: no file is left, and a
// second create ends as the first instead of finding half a device.
TEST_F(PxkSimChangesRunTest, ACreateWithANameTooLongForItsFilesLeavesNothing) {
  for (size_t length : {250u, 255u}) {
    SCOPED_TRACE(length);
    const std::string path = Path(std::string(length - 7, 'n') + ".pxksim");
    const std::vector<std::string> before = ListFolder(dir.path());
    const std::string refusal =
        "pxk-sim: cannot make " + sim::SimDeviceFile::ContentsPath(path) + ": " + strerror(ENAMETOOLONG);
    for (int attempt = 0; attempt < 2; ++attempt) {
      const ProgramOutput made = RunSim({"create", path, "nor"});
      EXPECT_EQ(1, made.exitCode) << made.out;
      EXPECT_EQ(1u, CountOf(made.out, refusal)) << made.out;
      EXPECT_EQ(before, ListFolder(dir.path()));
    }
  }
}

// A create whose flash file cannot be written (every temporary name it
// could take is already there) ends with 1 and leaves the folder as it
// was: over a device with --force the old one loads with its bytes, and a
// new name leaves no file.
TEST_F(PxkSimChangesRunTest, ACreateWhoseFlashFileCannotBeWrittenLeavesTheFolderAsItWas) {
  ASSERT_EQ(0, Pxk(WriteData()).exitCode);
  ASSERT_TRUE(Flash() == data_);
  struct Case {
    const char* what;
    std::string path;
  };
  const Case cases[] = {{"over a device", device_}, {"a new name", Path("new.pxksim")}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string flash = sim::SimDeviceFile::ContentsPath(c.path);
    const std::string description = ReadWholeFile(c.path), flashBytes = ReadWholeFile(flash);
    const std::vector<std::string> before = ListFolder(dir.path());
    // The run's own process id names its temporary files: taken in the
    // child before pxk-sim starts, so that only the flash file fails.
    ProgramOptions options;
    options.setUp = [flash] {
      for (unsigned attempt = 0; attempt < 100; ++attempt) {
        const int fd = open(sim::TemporaryName(flash, getpid(), attempt).c_str(), O_WRONLY | O_CREAT, 0600);
        if (fd < 0) _exit(127);
        close(fd);
      }
    };
    const ProgramOutput made = test_support::RunProgramIn(dir, test_support::SimToolPath(),
                                                          {"create", c.path, "emmc", "--force"}, {}, options);
    EXPECT_EQ(1, made.exitCode) << made.out;
    EXPECT_EQ(1u, CountOf(made.out, "pxk-sim: cannot write " + flash)) << made.out;
    for (const std::string& name : ListFolder(dir.path()))
      if (name.find(".tmp") != std::string::npos) unlink(Path(name).c_str());
    EXPECT_EQ(before, ListFolder(dir.path()));
    EXPECT_EQ(description, ReadWholeFile(c.path));
    EXPECT_EQ(flashBytes, ReadWholeFile(flash));
  }
  EXPECT_EQ("nor", LoadSimDevice(device_).profile);
  EXPECT_TRUE(Flash() == data_);
  EXPECT_EQ(0, Pxk({"INFO"}).exitCode);
}

}  // namespace
}  // namespace VTX_PXK
