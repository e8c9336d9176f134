// Ctrl-C at several moments of a large SAVEFS, READ and WRITE, through pxk
// on a simulated eMMC device: each phase (sizing and filling the image,
// loading the input file, reading, writing the output file) stops at the
// abort, and nothing is left under the output's name.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "program_run.h"
#include "support/captured_file.h"

namespace VTX_PXK {
namespace {

using test_support::ProgramOutput;
using test_support::ReadWholeFile;

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }
/// The end of a long output, for a failure's message.
std::string Tail(const std::string& out) { return out.substr(out.size() > 2000 ? out.size() - 2000 : 0); }

/// The output file every case names.
const char kOut[] = "out.bin";

/// What a case waits for before it sends SIGINT.
enum class Marker {
  kLine,         // `text` printed `count` times (a -v4 protocol line or a progress text)
  kOutputBegun,  // the output's temporary file beside it: the image is being saved
};

struct AbortCase {
  const char* name;
  const char* flashSize;  // pxk-sim create --flash-size; the smallest that shows the phase
  std::vector<std::string> args;
  Marker marker;
  const char* text;
  int count;
  const char* neverShown;  // the phase after the one interrupted, which an abort never reaches
};

class PxkAbortRunTest : public test_support::SimRunTest {
 protected:
  /// Any file in the test directory whose name starts with `prefix`.
  bool AnyFileStarting(const std::string& prefix) const {
    const std::vector<std::string> names = dir.List();
    return std::any_of(names.begin(), names.end(), [&](const std::string& name) { return name.rfind(prefix, 0) == 0; });
  }
  bool Reached(const AbortCase& c) const {
    if (c.marker == Marker::kOutputBegun) return AnyFileStarting(std::string(".") + kOut + ".");
    return test_support::CountOf(ReadWholeFile(dir.File(".stdout")), c.text) >= static_cast<size_t>(c.count);
  }
};

// clang-format off
const std::vector<AbortCase>& Cases() {
  static const std::vector<AbortCase> cases = {
      // Sizing the 920 MiB file-system image (filled before the dump).
      {"SavefsWhileTheImageIsFilled", "0x40000000", {"-v4", "SAVEFS", kOut}, Marker::kLine,
       "Got BOOT_COUNT_RESPONSE", 2, "Reading 0x"},
      // Writing the image file after the whole file system was read.
      {"SavefsWhileTheFileIsWritten", "0x10000000", {"SAVEFS", kOut}, Marker::kOutputBegun, "", 0, "Done."},
      {"ReadWhileTheImageIsFilled", "0x40000000", {"-v4", "READ", "0-2047", kOut}, Marker::kLine,
       "Got BOOT_COUNT_RESPONSE", 1, "Reading 0x"},
      {"ReadWhileTheFileIsWritten", "0x10000000", {"READ", "0-511", kOut}, Marker::kOutputBegun, "", 0, "Done."},
      // The buffered read writes its file as the blocks arrive.
      {"BufferedReadWhileReading", "0x40000000", {"READ", "0-2047", "-b", kOut}, Marker::kLine,
       "Reading 0x00000010", 1, "Done."},
      // Sizing the image and loading the input file into it.
      {"WriteWhileTheFileIsLoaded", "0x40000000", {"-v4", "WRITE", "208", "in.bin"}, Marker::kLine,
       "Got BOOT_COUNT_RESPONSE", 1, "Writing "},
  };
  return cases;
}
// clang-format on

// SIGINT when the case's phase has begun: the run ends with 1 and "ABORTED"
// without reaching the next phase, long before the command would have ended,
// and neither the output nor its temporary file stays.
TEST_F(PxkAbortRunTest, CtrlCEndsEveryPhaseAndLeavesNoOutput) {
  for (const AbortCase& c : Cases()) {
    SCOPED_TRACE(c.name);
    MakeDevice("emmc", {"--flash-size", c.flashSize});
    // A sparse input file: its 900 MiB are read quickly and written by nobody.
    const int in = open(Path("in.bin").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(in, 0);
    ASSERT_EQ(ftruncate(in, 900 << 20), 0);
    close(in);

    const pid_t pid = StartPxk(c.args);
    ASSERT_GT(pid, 0);
    // Bounded so that a run that never gets there fails instead of hanging.
    const bool reached = test_support::WaitUntil([&] { return Reached(c); }, 1, 100000);
    ASSERT_EQ(kill(pid, SIGINT), 0);
    const auto signalled = std::chrono::steady_clock::now();
    const ProgramOutput run = test_support::FinishProgram(dir, pid);
    const auto took = std::chrono::steady_clock::now() - signalled;

    ASSERT_TRUE(reached) << Tail(run.out);
    EXPECT_EQ(run.exitCode, 1) << Tail(run.out);
    EXPECT_TRUE(Has(run.out, "\nError: ABORTED\n")) << Tail(run.out);
    EXPECT_FALSE(Has(run.out, c.neverShown)) << Tail(run.out);
    EXPECT_FALSE(test_support::FileExists(Path(kOut)));
    EXPECT_FALSE(AnyFileStarting(std::string(".") + kOut + "."));
    // Without the abort each would go on for seconds more; a loaded machine
    // still ends an aborted run well inside this.
    EXPECT_LT(took, std::chrono::seconds(10));
    unlink(Path("in.bin").c_str());
  }
}

}  // namespace
}  // namespace VTX_PXK
