// File arguments of the command parsers: a word that begins with '/' and
// holds another '/' is a path; '/x' words stay options.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/cmd_line_options.h"
#include "app/command_table.h"
#include "core/notifier.h"

namespace VTX_PXK {
namespace {

// Feeds whole command lines to the option parser and checks which words it takes as files and
// which as options. A table covers the commands with one file argument, with its refused rows
// last, and a separate test covers LOAD, which takes several files. Nothing is opened or run, so
// the paths need not exist.
struct ParseCase {
  std::vector<const char*> words;
  ResultCode result;
  const char* fileName;  // null: no file expected
  bool bigFile;
  bool verify;
};

TEST(FileArgumentTest, SlashPathsAreFilesAndSlashLettersAreOptions) {
  const ParseCase cases[] = {
      {{"READ", "0x0,0x100", "/tmp/out.bin"}, 0, "/tmp/out.bin", false, false},
      {{"READ", "0x0,0x100", "/b", "/tmp/out.bin"}, 0, "/tmp/out.bin", true, false},
      {{"CREAD", "0,4", "/work/x/y.bin"}, 0, "/work/x/y.bin", false, false},
      {{"WRITE", "0x1100000", "/tmp/f.bin", "/v"}, 0, "/tmp/f.bin", false, true},
      {{"WRITE", "0x1100000", "-b", "/tmp/f.bin", "-v"}, 0, "/tmp/f.bin", true, true},
      {{"SAVEFS", "/x", "/tmp/fs.bin"}, 0, "/tmp/fs.bin", false, false},
      {{"CSAVEFS", "/tmp/fs.bin"}, 0, "/tmp/fs.bin", false, false},
      // A lone '/x' word is still an option, and an unknown one is refused.
      {{"READ", "0x0,0x100", "/q", "/tmp/out.bin"}, 148, nullptr, false, false},
      {{"READ", "0x0,0x100", "/out.bin"}, 148, nullptr, false, false},
  };
  for (const ParseCase& c : cases) {
    // Each row gets a fresh parser, so flags set by one command line cannot leak into the next.
    CmdLineOptions options(static_cast<int32_t>(c.words.size()), c.words.data());
    NullNotifier notifier;
    const std::string label = std::string(c.words[0]) + " " + c.words.back();
    ASSERT_EQ(options.ParseCommand(notifier), c.result) << label;
    // Refused rows carry a null file name, so they stop here; the checks below hold for accepted
    // lines.
    if (c.result != 0) continue;
    ASSERT_NE(options.fileName, nullptr) << label;
    EXPECT_STREQ(options.fileName, c.fileName) << label;
    EXPECT_EQ(options.bigFile, c.bigFile) << label;
    EXPECT_EQ(options.verify, c.verify) << label;
    // No word may be left over once the command, its file and its options have been taken.
    EXPECT_EQ(options.remaining, 0) << label;
  }
}

TEST(FileArgumentTest, LoadTakesSlashPathsAsFiles) {
  // Options stand on both sides of the two paths: both flags must be set, and the files must keep
  // their order on the line.
  const char* words[] = {"LOAD", "/p", "/tmp/a.bin", "/tmp/b.bin", "/v"};
  CmdLineOptions options(5, words);
  NullNotifier notifier;
  ASSERT_EQ(options.ParseCommand(notifier), 0);
  EXPECT_TRUE(options.preserveUmps);
  EXPECT_TRUE(options.verify);
  ASSERT_EQ(options.fileCount, 2);
  EXPECT_STREQ(options.files[0], "/tmp/a.bin");
  EXPECT_STREQ(options.files[1], "/tmp/b.bin");
}

}  // namespace
}  // namespace VTX_PXK
