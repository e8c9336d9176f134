// Device files the simulated device cannot use or keep: names that are not
// regular files are refused at once (never read without end), a lock that
// cannot be made refuses the device as a busy one, and a flash write whose
// bytes cannot be written to the device files fails the run, told once.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "program_run.h"

namespace VTX_PXK {
namespace {

using test_support::CountOf;
using test_support::ProgramOptions;
using test_support::ProgramOutput;
using test_support::ReadWholeFile;
using test_support::WriteWholeFile;

constexpr uint32_t kAddress = 0x1100000;
// Long enough for any loaded machine; a run that would hang is ended by it.
constexpr unsigned kRunSeconds = 240;
const char kBusyLine[] =
    "\n\nError: USB loader channel busy -- if you aren't running another instance of PXK, reset your device";

std::string Pattern(size_t n, uint8_t seed) {
  std::string b(n, '\0');
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<char>(seed + i * 7 + (i >> 8));
  return b;
}

// Run options that end a run that outlasts kRunSeconds and, with `maxFileBytes`,
// let it write no file past that size (as a full disk would stop it; the
// limit holds for root too).
ProgramOptions Bounded(rlim_t maxFileBytes = 0) {
  ProgramOptions options;
  options.setUp = [maxFileBytes] {
    alarm(kRunSeconds);
    if (maxFileBytes == 0) return;
    signal(SIGXFSZ, SIG_IGN);  // a write past the limit fails with EFBIG instead
    const struct rlimit limit = {maxFileBytes, maxFileBytes};
    if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(127);
  };
  return options;
}

class PxkSimDeviceFilesRunTest : public test_support::SimRunTest {
 protected:
  void SetUp() override {
    SimRunTest::SetUp();
    if (IsSkipped()) return;
    MakeDevice("nor");
    ASSERT_TRUE(WriteWholeFile(Path("data.bin"), data_));
  }
  ProgramOutput WriteData(const std::string& devices, const ProgramOptions& options) const {
    return Pxk({"-IG", "WRITE", "0x1100000", "data.bin"}, devices, options);
  }
  // The bytes the device file keeps where the data is written.
  std::string Flash() const {
    const sim::SimDeviceFile d = LoadSimDevice(device_);
    std::string bytes(data_.size(), '\0');
    d.contents.Read(kAddress - d.flash.base, reinterpret_cast<uint8_t*>(&bytes[0]), bytes.size());
    return bytes;
  }

  const std::string data_ = Pattern(0x1000, 5);
};

// A FIFO or a device named as the device file, or a FIFO beside it as its
// flash, would be read without end (a FIFO without a writer never even
// opens): each is refused at once with a line naming it, as an unreadable
// device file is.
TEST_F(PxkSimDeviceFilesRunTest, DeviceFilesThatAreNotRegularFilesAreRefusedAtOnce) {
  const std::string fifo = Path("fifo.pxksim");
  ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
  const std::string withFifoFlash = NewSimDevice("nor");
  const std::string flash = sim::SimDeviceFile::ContentsPath(withFifoFlash);
  unlink(flash.c_str());
  ASSERT_EQ(0, mkfifo(flash.c_str(), 0600));
  struct Case {
    const char* what;
    std::string devices, named;
  };
  const Case cases[] = {
      {"a FIFO", fifo, fifo},
      {"a device without end", "/dev/zero", "/dev/zero"},
      {"a FIFO as its flash", withFifoFlash, flash},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const ProgramOutput run = WriteData(c.devices, Bounded());
    EXPECT_EQ(36, run.exitCode) << run.out;
    EXPECT_EQ(1u, CountOf(run.out, "cannot read " + c.named + ": not a regular file")) << run.out;
  }
  // A device file that was never made ends alike, with the cause.
  const std::string missing = Path("missing.pxksim");
  const ProgramOutput run = WriteData(missing, Bounded());
  EXPECT_EQ(36, run.exitCode) << run.out;
  EXPECT_NE(std::string::npos, run.out.find("cannot read " + missing + ": " + strerror(ENOENT))) << run.out;
}

// Where the lock file cannot be made, two programs could share the device:
// it is refused as a busy one, with the lock file and the cause, and keeps
// its bytes. (A folder without write permission would show it too, but not
// to root, who may write there.)
TEST_F(PxkSimDeviceFilesRunTest, ALockFileThatCannotBeMadeRefusesTheDeviceAsBusy) {
  const std::string lock = sim::SimDeviceFile::LockPath(device_);
  const std::string flashBefore = ReadWholeFile(sim::SimDeviceFile::ContentsPath(device_));
  struct Case {
    const char* what;
    std::string target;  // of the symbolic link made as the lock file
    int cause;
  };
  const Case cases[] = {
      {"a link into a missing folder", Path("gone/device.lock"), ENOENT},
      {"a link to itself", lock, ELOOP},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    unlink(lock.c_str());
    ASSERT_EQ(0, symlink(c.target.c_str(), lock.c_str()));
    const ProgramOutput run = WriteData(device_, Bounded());
    EXPECT_EQ(35, run.exitCode) << run.out;
    EXPECT_NE(std::string::npos, run.out.find(kBusyLine)) << run.out;
    EXPECT_EQ(1u, CountOf(run.out, "cannot make the lock file " + lock + ": " + strerror(c.cause))) << run.out;
    EXPECT_TRUE(ReadWholeFile(sim::SimDeviceFile::ContentsPath(device_)) == flashBefore);
  }
  unlink(lock.c_str());
  const ProgramOutput run = WriteData(device_, Bounded());
  EXPECT_EQ(0, run.exitCode) << run.out;
  EXPECT_TRUE(Flash() == data_);
}

// A write whose flash the device cannot write to its files fails the run
// (the region's completion is refused), and the trouble is told once however
// often the device tries again. The size limit lets the description through
// but not a flash file that holds data, as a disk with little room left.
TEST_F(PxkSimDeviceFilesRunTest, AFlashWriteTheDeviceCannotKeepFailsTheRunAndIsToldOnce) {
  const std::string flash = sim::SimDeviceFile::ContentsPath(device_);
  const std::string description = ReadWholeFile(device_);
  ASSERT_LT(description.size() + 0x1000, 0x8000u) << "the description fits under the limit";
  const ProgramOutput run = WriteData(device_, Bounded(0x8000));
  EXPECT_NE(0, run.exitCode) << run.out;
  EXPECT_EQ(1u, CountOf(run.out, "cannot write " + flash + ": " + strerror(EFBIG))) << run.out;
  EXPECT_FALSE(Flash() == data_);

  // With room again the same write goes through.
  const ProgramOutput again = WriteData(device_, Bounded());
  EXPECT_EQ(0, again.exitCode) << again.out;
  EXPECT_TRUE(Flash() == data_);
}

}  // namespace
}  // namespace VTX_PXK
