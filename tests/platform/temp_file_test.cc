/*
 * Checks where temporary files go and how they are created: the directory comes from TMPDIR, and
 * each file gets a unique name, owner-only access and an open read-write stream.
 */
#include "platform/temp_file.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>

#include "support/temp_dir.h"

namespace VTX_PXK {
namespace {

using test_support::TempDir;

TEST(TempFile, TempDirectoryFollowsTmpdir) {
  TempDir dir(true);
  EXPECT_EQ(GetTempDirectory(), dir.path());
  // Trailing slashes are dropped, so joining a file name gives a single separator.
  setenv("TMPDIR", (dir.path() + "//").c_str(), 1);
  EXPECT_EQ(GetTempDirectory(), dir.path());
  // An empty TMPDIR counts as unset.
  setenv("TMPDIR", "", 1);
  EXPECT_EQ(GetTempDirectory(), "/tmp");
}

TEST(TempFile, CreatesDistinctPrivateFilesWithPrefix) {
  TempDir dir(true);
  std::set<std::string> names;
  for (int i = 0; i < 5; ++i) {
    std::string path;
    FILE* f = CreateTempFile("csavefs.", &path);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(path.rfind(dir.path() + "/csavefs.", 0), 0u) << path;
    // One slash, the 8 characters of "csavefs." and a 6-character unique suffix.
    EXPECT_EQ(path.size(), dir.path().size() + 1 + 8 + 6);
    struct stat st;
    ASSERT_EQ(fstat(fileno(f), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_size, 0);
    // Readable and writable.
    ASSERT_EQ(fwrite("xyz", 1, 3, f), 3u);
    // C requires repositioning between a write and a read on the same stream.
    rewind(f);
    char back[3];
    ASSERT_EQ(fread(back, 1, 3, f), 3u);
    EXPECT_EQ(std::string(back, 3), "xyz");
    fclose(f);
    names.insert(path);
  }
  EXPECT_EQ(names.size(), 5u);
}

TEST(TempFile, FailsInMissingDirectory) {
  TempDir dir;
  std::string path = "unchanged";
  EXPECT_EQ(CreateTempFileIn(dir.File("absent"), "x.", &path), nullptr);
  // A failed creation leaves the caller's path untouched.
  EXPECT_EQ(path, "unchanged");
}

}  // namespace
}  // namespace VTX_PXK
