// A run killed while an output is being written leaves neither the output
// nor its hidden temporary file behind.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "core/output_file.h"
#include "support/captured_file.h"
#include "support/temp_dir.h"

namespace VTX_PXK {
namespace {

using test_support::ReadWholeFile;
using test_support::TempDir;
using test_support::WriteWholeFile;

class OutputFileKillTest : public ::testing::TestWithParam<int> {};

TEST_P(OutputFileKillTest, TemporaryFileIsRemovedAndTheOldFileStays) {
  TempDir dir;
  const std::string target = dir.File("dump.bin");
  ASSERT_TRUE(WriteWholeFile(target, "old"));
  const int signal = GetParam();
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    OutputFile out;
    if (!out.Open(target, false)) _exit(10);
    fputs("half of the new", out.Stream());
    fflush(out.Stream());
    kill(getpid(), signal);
    _exit(11);  // not reached: the signal ends the process
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  EXPECT_EQ(WTERMSIG(status), signal);  // the process still ends by the signal
  EXPECT_EQ(dir.List(), std::vector<std::string>{"dump.bin"});
  EXPECT_EQ(ReadWholeFile(target), "old");
}

INSTANTIATE_TEST_SUITE_P(Signals, OutputFileKillTest, ::testing::Values(SIGTERM, SIGHUP));

TEST(OutputFileSyncTest, CommittedFileIsCompleteAndNoTemporaryStays) {
  TempDir dir;
  const std::string target = dir.File("out.bin");
  OutputFile out;
  ASSERT_TRUE(out.Open(target, false));
  fputs("new bytes", out.Stream());
  ASSERT_TRUE(out.Commit());
  EXPECT_EQ(ReadWholeFile(target), "new bytes");
  EXPECT_EQ(dir.List(), std::vector<std::string>{"out.bin"});
}

}  // namespace
}  // namespace VTX_PXK
