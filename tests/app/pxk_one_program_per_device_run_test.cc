// One program at a time on a device: while one program has a channel of a
// simulated device open, another pxk on the same device file is refused as
// the boot-loader channel being already open (35) and changes nothing, and
// pxk-sim still reads the file.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "program_run.h"

namespace VTX_PXK {
namespace {

using test_support::Pattern;
using test_support::ProgramOutput;
using test_support::ReadWholeFile;
using test_support::WriteWholeFile;

constexpr uint32_t kAddress = 0x1100000;
const char kBusyLine[] =
    "\n\nError: USB loader channel busy -- if you aren't running another instance of PXK, reset your device";

class PxkOnePerDeviceRunTest : public test_support::SimRunTest {
 protected:
  PxkOnePerDeviceRunTest() {
    banner = true;
    pxkOptions = {"-IG"};
  }
  void SetUp() override {
    SimRunTest::SetUp();
    if (IsSkipped()) return;
    MakeDevice("nor");
  }
  static std::vector<std::string> WriteOf(const std::string& file) { return {"WRITE", "0x1100000", file}; }
  // `n` flash bytes at kAddress as the device file keeps them.
  std::string Flash(size_t n) const {
    const sim::SimDeviceFile d = LoadSimDevice(device_);
    std::string bytes(n, '\0');
    d.contents.Read(kAddress - d.flash.base, reinterpret_cast<uint8_t*>(&bytes[0]), n);
    return bytes;
  }
  // Takes the device file's lock as a program using the device holds it;
  // -1 while another holds it.
  int TryLock() const {
    const int fd = open(sim::SimDeviceFile::LockPath(device_).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) == 0) return fd;
    if (fd >= 0) close(fd);
    return -1;
  }
};

// The device is held by the test itself: the run is refused before anything
// reaches the device, and goes through once the lock is let go.
TEST_F(PxkOnePerDeviceRunTest, ARunOnADeviceAnotherProgramHoldsEndsWith35AndChangesNothing) {
  const std::string bytes = Pattern(0x1000, 3);
  ASSERT_TRUE(WriteWholeFile(dir.File("data.bin"), bytes));
  const std::string description = ReadWholeFile(device_);
  const std::string flash = ReadWholeFile(sim::SimDeviceFile::ContentsPath(device_));
  const int held = TryLock();
  ASSERT_GE(held, 0);
  const ProgramOutput refused = Pxk(WriteOf("data.bin"));
  EXPECT_EQ(35, refused.exitCode) << refused.out;
  EXPECT_NE(std::string::npos, refused.out.find(kBusyLine)) << refused.out;
  EXPECT_EQ(description, ReadWholeFile(device_));
  EXPECT_EQ(flash, ReadWholeFile(sim::SimDeviceFile::ContentsPath(device_)));
  const ProgramOutput show = RunSim({"show", device_, "--history"});
  EXPECT_EQ(0, show.exitCode) << show.out;
  close(held);

  const ProgramOutput written = Pxk(WriteOf("data.bin"));
  EXPECT_EQ(0, written.exitCode) << written.out;
  EXPECT_EQ(bytes, Flash(bytes.size()));
}

// A first run is held on a reply while a second one asks for the device: the
// second ends with 35, pxk-sim show reads the file meanwhile, and the first
// run's bytes are what the device keeps. The reply goes out only when the
// test lets it, so the first run holds the device however slow the machine.
TEST_F(PxkOnePerDeviceRunTest, ASecondRunIsRefusedAndTheFirstRunsBytesStay) {
  const std::string first = Pattern(0x1000, 7), second = Pattern(0x1000, 99);
  ASSERT_TRUE(WriteWholeFile(dir.File("first.bin"), first));
  ASSERT_TRUE(WriteWholeFile(dir.File("second.bin"), second));
  const std::string gate = dir.File("let-the-reply-go");
  ASSERT_TRUE(SimSucceeds({"fault", device_, "hold until=" + gate + " cmd=0xFD n=1"}));
  const test_support::TempDir firstDir;
  ASSERT_TRUE(WriteWholeFile(firstDir.File("first.bin"), first));
  const pid_t pid =
      test_support::StartProgramIn(firstDir, PXK_EXE, PxkArgs(WriteOf("first.bin")), {"PXK_SIM_DEVICES=" + device_});
  ASSERT_GT(pid, 0);
  // The first run has the device from its first channel open to its end;
  // its loader's channel is open once the device file says so.
  ASSERT_TRUE(WaitForDeviceFile(device_, "channel 1 opened in ramloader mode"));
  const ProgramOutput refused = Pxk(WriteOf("second.bin"));
  EXPECT_EQ(35, refused.exitCode) << refused.out;
  EXPECT_NE(std::string::npos, refused.out.find(kBusyLine)) << refused.out;
  const ProgramOutput show = RunSim({"show", device_});
  EXPECT_EQ(0, show.exitCode) << show.out;
  EXPECT_FALSE(show.out.empty());

  ASSERT_TRUE(WriteWholeFile(gate, ""));
  const ProgramOutput done = test_support::FinishProgram(firstDir, pid);
  EXPECT_EQ(0, done.exitCode) << done.out;
  EXPECT_EQ(first, Flash(first.size()));
}

}  // namespace
}  // namespace VTX_PXK
