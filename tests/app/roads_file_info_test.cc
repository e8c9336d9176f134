// The FILEINFO road: each file under the cursor in turn, stopping at the first that fails.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "app/cmd_line_options.h"
#include "app/command_roads.h"
#include "app/command_table.h"
#include "core/notifier.h"

namespace VTX_PXK {
namespace {

std::vector<std::string> gSeen;

// Records each file it is asked about and its detail level; "bad" fails with 17.
ResultCode RecordingPrinter(Notifier&, const char* path, int32_t detail) {
  gSeen.push_back(std::string(path) + "@" + std::to_string(detail));
  return std::string(path) == "bad" ? 17 : 0;
}

// The command line parsed as `pxk` parses it, then the road when parsing succeeded.
struct FileInfoRun {
  explicit FileInfoRun(std::vector<const char*> w) : words(std::move(w)) {
    words.push_back(nullptr);  // like argv
    options = std::make_unique<CmdLineOptions>(static_cast<int32_t>(words.size() - 1), words.data());
    parsed = options->ParseCommand(notifier);
    if (parsed == kSuccess) result = RunFileInfoRoad(*options, notifier, RecordingPrinter);
  }
  std::vector<const char*> words;
  std::unique_ptr<CmdLineOptions> options;
  NullNotifier notifier;
  ResultCode parsed = -1;
  ResultCode result = -1;
};

TEST(FileInfoRoadTest, StopsAtTheFirstFailingFile) {
  gSeen.clear();
  FileInfoRun ok({"FILEINFO", "a", "b"});
  EXPECT_EQ(ok.parsed, 0);
  EXPECT_EQ(ok.result, 0);
  EXPECT_EQ(ok.options->commandRow, kCmdFileInfo);
  EXPECT_EQ(ok.options->remaining, 0);
  FileInfoRun bad({"FILEINFO", "a", "bad", "c"});
  EXPECT_EQ(bad.parsed, 0);
  EXPECT_EQ(bad.result, 17);
  EXPECT_STREQ(bad.options->CurrentWord(), "c");
  FileInfoRun none({"FILEINFO"});
  EXPECT_EQ(none.parsed, 145);
  EXPECT_EQ(gSeen, (std::vector<std::string>{"a@2", "b@2", "a@2", "bad@2"}));
}

}  // namespace
}  // namespace VTX_PXK
