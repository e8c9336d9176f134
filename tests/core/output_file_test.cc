#include "core/output_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "support/temp_dir.h"

namespace VTX_PXK {
namespace {

using test_support::FileExists;
using test_support::ReadFileBytes;
using test_support::TempDir;
using test_support::WriteFileBytes;

std::vector<uint8_t> Bytes(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }

void Put(OutputFile* out, const std::string& s) { ASSERT_EQ(fwrite(s.data(), 1, s.size(), out->Stream()), s.size()); }

TEST(OutputFile, ReplacedFileChangesOnlyOnCommit) {
  TempDir dir;
  std::string target = dir.File("out.bin");
  WriteFileBytes(target, Bytes("old contents"));
  OutputFile out;
  ASSERT_TRUE(out.Open(target, false));
  Put(&out, "new");
  EXPECT_EQ(ReadFileBytes(target), Bytes("old contents"));
  ASSERT_TRUE(out.Commit());
  EXPECT_EQ(ReadFileBytes(target), Bytes("new"));
  EXPECT_EQ(dir.List(), std::vector<std::string>{"out.bin"});
}

TEST(OutputFile, AbandonLeavesNoTrace) {
  TempDir dir;
  std::string existing = dir.File("kept.bin");
  WriteFileBytes(existing, Bytes("keep me"));
  {
    OutputFile out;
    ASSERT_TRUE(out.Open(existing, false));
    Put(&out, "partial");
    out.Abandon();
  }
  {
    OutputFile out;  // destroyed without Commit
    ASSERT_TRUE(out.Open(dir.File("new.bin"), false));
    Put(&out, "partial");
  }
  EXPECT_EQ(ReadFileBytes(existing), Bytes("keep me"));
  EXPECT_EQ(dir.List(), std::vector<std::string>{"kept.bin"});
}

// A commit that finds the abort set ends with 1 and leaves every output as
// before it: a replaced file keeps its old bytes, an appended one its old
// length, a new one is not made; unset, the same commit puts the bytes in place.
TEST(OutputFile, CommitWatchingAnAbortLeavesEveryOutputAsBefore) {
  TempDir dir;
  const std::string replaced = dir.File("replaced.bin"), appended = dir.File("appended.bin");
  WriteFileBytes(replaced, Bytes("old"));
  WriteFileBytes(appended, Bytes("head"));
  AbortSignal abort;
  abort.Set();
  const struct {
    std::string path;
    bool append;
  } outputs[] = {{replaced, false}, {appended, true}, {dir.File("new.bin"), false}};
  for (const auto& o : outputs) {
    SCOPED_TRACE(o.path);
    OutputFile out;
    ASSERT_TRUE(out.Open(o.path, o.append));
    Put(&out, std::string(3 << 20, 'x'));
    EXPECT_EQ(out.Commit(&abort), Result::kAborted);
  }
  EXPECT_EQ(ReadFileBytes(replaced), Bytes("old"));
  EXPECT_EQ(ReadFileBytes(appended), Bytes("head"));
  EXPECT_EQ(dir.List(), (std::vector<std::string>{"appended.bin", "replaced.bin"}));

  const AbortSignal unset;
  OutputFile out;
  ASSERT_TRUE(out.Open(replaced, false));
  Put(&out, "new");
  EXPECT_EQ(out.Commit(&unset), kSuccess);
  EXPECT_EQ(ReadFileBytes(replaced), Bytes("new"));
}

TEST(OutputFile, AppendAbandonRestoresOldLength) {
  TempDir dir;
  std::string target = dir.File("log.bin");
  WriteFileBytes(target, Bytes("head"));
  {
    OutputFile out;
    ASSERT_TRUE(out.Open(target, true));
    Put(&out, "-tail");
    out.Abandon();
  }
  EXPECT_EQ(ReadFileBytes(target), Bytes("head"));
  {
    OutputFile out;
    ASSERT_TRUE(out.Open(target, true));
    Put(&out, "-tail");
    ASSERT_TRUE(out.Commit());
  }
  EXPECT_EQ(ReadFileBytes(target), Bytes("head-tail"));
  {
    OutputFile out;  // appending to a file that did not exist
    ASSERT_TRUE(out.Open(dir.File("fresh.bin"), true));
    Put(&out, "x");
  }
  EXPECT_FALSE(FileExists(dir.File("fresh.bin")));
}

TEST(OutputFile, KeepsModeAndWritesThroughLinks) {
  TempDir dir;
  std::string target = dir.File("real.bin");
  WriteFileBytes(target, Bytes("a"));
  ASSERT_EQ(chmod(target.c_str(), 0640), 0);
  std::string link = dir.File("link.bin");
  ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
  OutputFile out;
  ASSERT_TRUE(out.Open(link, false));
  Put(&out, "via link");
  ASSERT_TRUE(out.Commit());
  struct stat st;
  ASSERT_EQ(lstat(link.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  ASSERT_EQ(stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(ReadFileBytes(target), Bytes("via link"));
}

// A link whose target does not exist yet, a chain of links and relative
// targets (from the link's folder, not the working one): the links stay and
// the last target gets the bytes on Commit, not before.
TEST(OutputFile, WritesThroughLinksToTargetsNotYetMade) {
  TempDir dir;
  ASSERT_EQ(mkdir(dir.File("sub").c_str(), 0777), 0);
  ASSERT_EQ(symlink("sub/hop", dir.File("first").c_str()), 0);
  ASSERT_EQ(symlink("made.bin", dir.File("sub/hop").c_str()), 0);
  OutputFile out;
  ASSERT_TRUE(out.Open(dir.File("first"), false));
  Put(&out, "through two links");
  EXPECT_FALSE(FileExists(dir.File("sub/made.bin")));
  ASSERT_TRUE(out.Commit());
  EXPECT_EQ(ReadFileBytes(dir.File("sub/made.bin")), Bytes("through two links"));
  struct stat st;
  for (const char* link : {"first", "sub/hop"}) {
    ASSERT_EQ(lstat(dir.File(link).c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode)) << link;
  }
  EXPECT_EQ(dir.List(), (std::vector<std::string>{"first", "sub"}));
}

// A loop of links is no file: Open fails with ELOOP and nothing is made.
TEST(OutputFile, RefusesALoopOfLinks) {
  TempDir dir;
  ASSERT_EQ(symlink("b", dir.File("a").c_str()), 0);
  ASSERT_EQ(symlink("a", dir.File("b").c_str()), 0);
  OutputFile out;
  errno = 0;
  EXPECT_FALSE(out.Open(dir.File("a"), false));
  EXPECT_EQ(errno, ELOOP);
  EXPECT_EQ(out.Stream(), nullptr);
  EXPECT_EQ(dir.List(), (std::vector<std::string>{"a", "b"}));
}

TEST(OutputFile, NewFileGetsUmaskMode) {
  TempDir dir;
  mode_t old = umask(022);
  OutputFile out;
  ASSERT_TRUE(out.Open(dir.File("n.bin"), false));
  ASSERT_TRUE(out.Commit());
  umask(old);
  struct stat st;
  ASSERT_EQ(stat(dir.File("n.bin").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST(OutputFile, FailsWithoutDirectory) {
  TempDir dir;
  OutputFile out;
  EXPECT_FALSE(out.Open(dir.File("none/x.bin"), false));
  EXPECT_FALSE(out.Open("", false));
  EXPECT_EQ(out.Stream(), nullptr);
}

// A name that can never be made is refused by the open itself (17), in
// either mode, before a byte could be written, and nothing is left in the
// folder; the longest name the folder takes is made.
TEST(OutputFile, ANameThatCannotExistIsRefusedAtTheOpen) {
  TempDir dir;
  const size_t nameMax = static_cast<size_t>(pathconf(dir.path().c_str(), _PC_NAME_MAX));
  const std::string tooLong(nameMax + 1, 'n');
  std::string deep;  // folders of names within the limit, together over the path limit
  while (deep.size() < PATH_MAX) deep += std::string(200, 'p') + "/";
  const struct {
    const char* what;
    std::string path;
  } cases[] = {
      {"a name over the folder's limit", dir.File(tooLong)},
      {"a folder name over the limit", dir.File(tooLong + "/x.bin")},
      {"a path over the path limit", dir.File(deep + "x.bin")},
      {"a missing folder", dir.File("missing/x.bin")},
  };
  for (const auto& c : cases) {
    for (const bool append : {false, true}) {
      SCOPED_TRACE(std::string(c.what) + (append ? ", appending" : ""));
      OutputFile out;
      EXPECT_EQ(out.Open(c.path, append, nullptr), 17);
      EXPECT_EQ(out.Stream(), nullptr);
      EXPECT_TRUE(dir.List().empty());
    }
  }
  const std::string longest = dir.File(std::string(nameMax, 'n'));
  OutputFile out;
  ASSERT_EQ(out.Open(longest, false, nullptr), 0);
  Put(&out, "bytes");
  ASSERT_TRUE(out.Commit());
  EXPECT_EQ(ReadFileBytes(longest), Bytes("bytes"));
  EXPECT_EQ(dir.List().size(), 1u);
}

// Opening a pipe waits for its reader: with the abort set and no reader the
// open ends with 1 and the pipe stays as it was; with a reader the bytes go
// through it.
TEST(OutputFile, APipeWithoutAReaderEndsItsOpenOnAnAbort) {
  TempDir dir;
  const std::string pipe = dir.File("out.fifo");
  ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
  AbortSignal abort;
  abort.Set();
  for (const bool append : {false, true}) {
    OutputFile out;
    EXPECT_EQ(out.Open(pipe, append, &abort), 1);
    EXPECT_EQ(out.Stream(), nullptr);
  }
  struct stat st;
  ASSERT_EQ(stat(pipe.c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
  EXPECT_EQ(dir.List(), std::vector<std::string>{"out.fifo"});

  const int reader = open(pipe.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  OutputFile out;
  ASSERT_EQ(out.Open(pipe, false, &abort), 0);
  Put(&out, "through");
  EXPECT_TRUE(out.Commit());
  char got[16] = {};
  EXPECT_EQ(read(reader, got, sizeof(got)), 7);
  EXPECT_STREQ(got, "through");
  close(reader);
}

TEST(OutputFile, DeviceTargetIsWrittenDirectly) {
  OutputFile out;
  ASSERT_TRUE(out.Open("/dev/null", false));
  Put(&out, "discarded");
  EXPECT_TRUE(out.Commit());
  struct stat st;
  ASSERT_EQ(stat("/dev/null", &st), 0);
  EXPECT_TRUE(S_ISCHR(st.st_mode));
}

}  // namespace
}  // namespace VTX_PXK
