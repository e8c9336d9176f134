// Black-box runs of the built pxk whose console or log file goes away or
// fills up while a device is written: the output pipe's reader ends in the
// middle of a WRITE or a LOAD, and a run log on a full disk. The operation
// runs to its end either way, the device holds what it was given and the
// exit code is the operation's.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "fixtures/image_fixtures.h"
#include "fixtures/plant_fixtures.h"
#include "fixtures/small_image_fixtures.h"
#include "program_run.h"
#include "run_test_models.h"
#include "sim_action_log.h"
#include "support/captured_file.h"

namespace VTX_PXK {
namespace {

using test_support::ProgramOutput;
using test_support::ReadWholeFile;
typedef std::vector<uint8_t> Bytes;

constexpr uint32_t kNorOSStart = 0x01010000u;
/// What the reader takes before it goes, as `head -c 1792` would.
constexpr size_t kReadBeforeClosing = 1792;
/// The pipe holds no more than this, so that a run whose whole output is
/// well beyond both writes to the pipe after its reader has gone.
constexpr int kPipeSize = 4096;

Bytes Noise(size_t n, uint32_t seed) {
  std::mt19937 generator(seed);
  Bytes bytes(n);
  for (uint8_t& b : bytes) b = static_cast<uint8_t>(generator() % 0xFF);  // never blank 0xFF
  return bytes;
}

std::string Range(uint32_t start, size_t length) {
  char text[64];
  snprintf(text, sizeof(text), "0x%X,0x%zX", start, length);
  return text;
}

class PxkLostOutputTest : public test_support::SimRunTest {
 protected:
  PxkLostOutputTest() { pxkOptions = {"-IG"}; }

  /// Runs pxk with `args`, its standard output and error into a small pipe
  /// whose reader takes kReadBeforeClosing bytes and then closes it.
  ProgramOutput RunIntoClosingPipe(const std::vector<std::string>& args, size_t* readBeforeClosing) {
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    EXPECT_GE(fcntl(fds[1], F_SETPIPE_SZ, kPipeSize), kPipeSize);
    test_support::ProgramOptions options;
    const int reader = fds[0], writer = fds[1];
    options.setUp = [reader, writer] {
      // As a shell starts it: this test program ignores SIGPIPE, and an
      // ignored signal stays ignored across exec.
      signal(SIGPIPE, SIG_DFL);
      if (dup2(writer, 1) < 0 || dup2(writer, 2) < 0) _exit(126);
      close(writer);
      close(reader);  // the test's end is the only reader
    };
    const pid_t pid = StartPxk(args, options);
    close(writer);
    std::string got;
    char chunk[256];
    while (got.size() < kReadBeforeClosing) {
      const ssize_t n = read(reader, chunk, std::min(sizeof(chunk), kReadBeforeClosing - got.size()));
      if (n <= 0) break;
      got.append(chunk, static_cast<size_t>(n));
    }
    close(reader);
    *readBeforeClosing = got.size();
    return test_support::FinishProgram(dir, pid);
  }

  /// The bytes pxk reads back from [start, start + length) of the device.
  Bytes ReadBack(uint32_t start, size_t length) {
    const ProgramOutput read = Pxk({"READ", Range(start, length), Path("back.bin")});
    EXPECT_EQ(read.exitCode, 0) << read.out;
    const std::string back = ReadWholeFile(Path("back.bin"));
    return Bytes(back.begin(), back.end());
  }

  /// The device's last action-log entry, from its tag on.
  std::string LastActionLogEntry() const {
    std::string error;
    const std::vector<std::string> entries = test_support::ActionLogEntries(device_, &error);
    EXPECT_FALSE(entries.empty()) << error;
    return entries.empty() ? std::string() : test_support::EntryFromTag(entries.back());
  }
};

// The reader of pxk's output goes (`pxk ... | head -c 1792`) while a WRITE or
// a LOAD is under way: the operation goes on to its end, its action-log entry
// is closed, the device holds the whole file and the exit code is 0.
TEST_F(PxkLostOutputTest, AClosedOutputPipeEndsNeitherAWriteNorALoad) {
  const Bytes data = Noise(0x200000, 11);
  const Bytes os = test_support::UnsignedNorOsImage(0x200000);
  const struct {
    const char* name;
    std::vector<std::string> args;
    uint32_t start;
    const Bytes& bytes;
    const char* done;  // the action log's closing entry
  } cases[] = {
      {"WRITE", {"WRITE", "0x1100000", "big.bin", "-v"}, 0x1100000, data, "DONE:WF:PXK -IG WRITE 0x1100000 file"},
      {"LOAD", {"-v3", "LOAD", "os.sfi"}, kNorOSStart, os, "DONE:LI:"},
  };
  Put("big.bin", data);
  Put("os.sfi", fixtures::BuildPlantFile({{2, os}}));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The same run with its output kept: far more than the pipe and the
    // reader take together, so that the piped run writes after the close.
    MakeDevice("nor");
    const ProgramOutput kept = Pxk(c.args);
    ASSERT_EQ(kept.exitCode, 0) << kept.out;
    ASSERT_GT(kept.out.size(), kReadBeforeClosing + kPipeSize + 4096) << kept.out.size() << "\n" << kept.out;

    MakeDevice("nor");
    size_t taken = 0;
    const ProgramOutput run = RunIntoClosingPipe(c.args, &taken);
    EXPECT_EQ(taken, kReadBeforeClosing);
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(LastActionLogEntry().rfind(c.done, 0), 0u) << LastActionLogEntry();
    EXPECT_TRUE(ReadBack(c.start, c.bytes.size()) == c.bytes);
  }
}

// A run log that cannot be written once open (a full disk) is reported once
// on standard error, naming the file and the cause; the run goes on to its
// own end and exit code.
TEST_F(PxkLostOutputTest, ARunLogOnAFullDiskIsReportedOnceAndTheRunGoesOn) {
  MakeDevice("nor");
  const Bytes data = Noise(0x3000, 5);
  Put("data.bin", data);
  const struct {
    const char* name;
    std::vector<std::string> args;
    int exitCode;
  } cases[] = {
      {"WRITE", {"-v3,/dev/full", "WRITE", "0x1100000", "data.bin", "-v"}, 0},
      {"refused READ", {"-v3,/dev/full", "READ", "0x3000000,0x100", "out.bin"}, 4},
      {"no messages", {"-v0,/dev/full", "READ", "0x1100000,0x100", "out.bin"}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::ProgramOptions options;
    options.errApart = true;
    const ProgramOutput run = Pxk(c.args, device_, options);
    EXPECT_EQ(run.exitCode, c.exitCode) << run.out;
    EXPECT_EQ(run.err, "WARNING: cannot write the log file /dev/full: No space left on device\n");
    EXPECT_NE(run.out.find(c.exitCode == 0 ? "\nDone.\n\n" : "\n\nError: "), std::string::npos) << run.out;
  }
  EXPECT_TRUE(ReadBack(0x1100000, data.size()) == data);
}

// A run started without standard output and error (`>&- 2>&-`): the files
// and pipes it opens do not take their numbers, so its console text, the
// password prompt included, lands nowhere and changes nothing; the password
// comes from standard input and the READ ends with 0.
TEST_F(PxkLostOutputTest, ARunStartedWithoutItsConsoleGoesOnAsWithIt) {
  MakeDevice("nor-password", {"--password", "secret"});
  ASSERT_TRUE(test_support::WriteWholeFile(Path("keys.txt"), "secret\n"));
  test_support::ProgramOptions options;
  const std::string keys = Path("keys.txt");
  options.setUp = [keys] {
    const int fd = open(keys.c_str(), O_RDONLY);
    if (fd < 0 || dup2(fd, 0) < 0) _exit(126);
    close(fd);
    close(1);
    close(2);
  };
  const ProgramOutput run = Pxk({"-wwrong", "READ", "0x1100000,0x10", "p.bin"}, device_, options);
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_EQ(HistoryCount(device_, "password accepted"), 1u) << HistoryLines();
  EXPECT_TRUE(ReadWholeFile(Path("p.bin")) == std::string(0x10, '\xFF'));  // blank flash
}

}  // namespace
}  // namespace VTX_PXK
