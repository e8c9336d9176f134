// Black-box runs of the built pxk stopped while a command reads and checks
// its files, before it has an engine or a transport to abort: the stop is
// kept, and the run ends with 1, "ABORTED", before any device is opened.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "program_run.h"
#include "support/captured_file.h"

namespace VTX_PXK {
namespace {

using test_support::ProgramOutput;
using test_support::ReadWholeFile;

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

/// A plant image whose file system fills most of a 1 GiB eMMC device: its
/// sectors are holes in the file, so it takes no disk space, yet reading
/// and checking it takes a good part of a second.
constexpr const char* kLargeFileSystemBytes = "805306368";

class PxkStopWhilePreparingTest : public test_support::SimRunTest, public ::testing::WithParamInterface<int> {};

// SIGINT (Ctrl-C), SIGTERM and SIGHUP while LOAD reads its plant image. The
// run is held (SIGSTOP) once the reading has begun, and checked to be still
// reading; the request is sent while it is held, and lands as it goes on.
// The run ends with 1 and "ABORTED" without connecting, and the device file
// is as it was: without the kept request LOAD programs the device and ends
// with "Done.".
TEST_P(PxkStopWhilePreparingTest, LoadEndsBeforeAnyDeviceIsOpened) {
  if (access(test_support::SampleToolPath().c_str(), X_OK) != 0) GTEST_SKIP() << "pxk-sample not built";
  MakeDevice("emmc");
  ASSERT_EQ(test_support::RunProgramIn(dir, test_support::SampleToolPath(),
                                       {"--plant", "large.sfi", "emmc", "--fs-size", kLargeFileSystemBytes}, {})
                .exitCode,
            0);
  const std::string device = ReadWholeFile(device_);

  test_support::RunningProgram run(StartPxk({"LOAD", "large.sfi"}));
  ASSERT_GT(run.pid(), 0);
  const std::string out = dir.File(".stdout");
  ASSERT_TRUE(test_support::WaitUntil([&] { return Has(ReadWholeFile(out), "Reading File"); }, 1, 100000));
  ASSERT_EQ(kill(run.pid(), SIGSTOP), 0);
  int status = 0;
  ASSERT_EQ(waitpid(run.pid(), &status, WUNTRACED), run.pid());
  ASSERT_TRUE(WIFSTOPPED(status));
  const std::string shown = ReadWholeFile(out);
  ASSERT_FALSE(Has(shown, " 100 ")) << "the file was read before the run was held:\n" << shown;
  ASSERT_EQ(kill(run.pid(), GetParam()), 0);
  ASSERT_EQ(kill(run.pid(), SIGCONT), 0);
  const ProgramOutput ended = run.Finish(dir);

  EXPECT_EQ(ended.exitCode, 1) << ended.out;
  EXPECT_TRUE(Has(ended.out, "\n\nError: ABORTED\n\n")) << ended.out;
  EXPECT_FALSE(Has(ended.out, "Connecting")) << ended.out;
  EXPECT_TRUE(ReadWholeFile(device_) == device) << "the device was opened";
}

INSTANTIATE_TEST_SUITE_P(EachStopRequest, PxkStopWhilePreparingTest, ::testing::Values(SIGINT, SIGTERM, SIGHUP),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return std::string(info.param == SIGINT    ? "CtrlC"
                                              : info.param == SIGTERM ? "SIGTERM"
                                                                      : "SIGHUP");
                         });

}  // namespace
}  // namespace VTX_PXK
