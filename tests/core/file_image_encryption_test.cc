/*
 * Pins down, by exact bytes and result codes, how an encrypted dump and its key become one
 * container. Appended bytes gather in two scratch files, one for the dump and one for the key, and
 * saving the image or writing the container joins them behind a common header. The tests cover
 * padding, the 32-bit length limits, failed writes and the lifetime of the scratch files. Several
 * depend on TMPDIR, which is shared by the whole process, so a test that changes it must not leave
 * it changed for the next one.
 */
#include "core/file_image_encryption.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "core/file_image.h"
#include "core/scratch_file.h"
#include "file_image_test_util.h"
#include "fixtures/form_container_fixtures.h"
#include "support/temp_dir.h"

namespace VTX_PXK {
namespace {

using fixtures::BuildFormContainer;
using test_support::FileExists;
using test_support::FileSizeLimit;
using test_support::ReadFileBytes;
using test_support::TempDir;
using test_support::WriteFileBytes;

/// An encrypted image that shows where its scratch files are.
class ScratchImage : public FileImage {
 public:
  ScratchImage() { SetEncrypted(true); }
  std::string DumpPath() const { return GetDumpScratch() ? GetDumpScratch()->GetPath() : ""; }
  std::string KeyPath() const { return GetKeyScratch() ? GetKeyScratch()->GetPath() : ""; }
};

// Values wrap at 256, so long dumps repeat; different starting values keep dump and key bytes
// apart in the short cases.
std::vector<uint8_t> Counting(size_t n, uint8_t from) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(from + i);
  return v;
}

// The last piece may be shorter: 5 bytes in pieces of 2 are appended as 2, 2 and 1. A failed
// ASSERT leaves just this helper, not the test that called it.
void AppendInPieces(FileImageEncryption* e, const std::vector<uint8_t>& bytes, bool key, size_t piece) {
  for (size_t at = 0; at < bytes.size(); at += piece) {
    uint32_t n = static_cast<uint32_t>(std::min(piece, bytes.size() - at));
    ASSERT_EQ(key ? e->AppendKey(bytes.data() + at, n) : e->AppendDump(bytes.data() + at, n), 0);
  }
}

TEST(FileImageEncryption, ContainerBytes) {
  struct Case {
    const char* name;
    size_t dump, key, piece;
  };
  // Parity matters because a section of odd length is followed by a pad byte. The last case
  // appends its 1048579 dump bytes in four calls, three of 300000 and one of 148579.
  const Case cases[] = {
      {"odd dump, even key", 5, 4, 2},
      {"even dump, odd key", 6, 3, 4},
      {"dump past the copy chunk", 1048576 + 3, 1, 300000},
  };
  TempDir dir(true);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> dump = Counting(c.dump, 0x10), key = Counting(c.key, 0xA0);
    std::vector<uint8_t> expected = BuildFormContainer(dump, key);
    ScratchImage image;
    AppendInPieces(&image, dump, false, c.piece);
    AppendInPieces(&image, key, true, c.piece);
    ASSERT_EQ(image.SetNumRegions(1), 0);  // an encrypted dump is valid without plain data
    image.SetDataSize(c.dump);
    std::string out = dir.File("dump.vxd");
    ASSERT_EQ(image.SaveFile(out.c_str(), OutputFileMode::kReplace), 0);
    std::vector<uint8_t> got = ReadFileBytes(out);
    EXPECT_TRUE(got == expected);
    // A second save writes the same container again.
    ASSERT_EQ(image.SaveFile(out.c_str(), OutputFileMode::kReplace), 0);
    // This matches only if the first save left the scratch contents intact and the second reads
    // them from their start again.
    EXPECT_TRUE(ReadFileBytes(out) == expected);
  }
}

TEST(FileImageEncryption, SmallContainerLayout) {
  // 8 + 4 + (8 + 5 + 1) + (8 + 4) = 38 bytes, the length field holding 30.
  FileImageEncryption e;
  const uint8_t dump[5] = {1, 2, 3, 4, 5}, key[4] = {6, 7, 8, 9};
  ASSERT_EQ(e.AppendDump(dump, 5), 0);
  ASSERT_EQ(e.AppendKey(key, 4), 0);
  FILE* f = tmpfile();
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(e.WriteContainer(f), 0);
  EXPECT_EQ(ftell(f), 38);
  rewind(f);
  uint8_t got[38];
  ASSERT_EQ(fread(got, 1, 38, f), 38u);
  fclose(f);
  // Spelled out by hand, so the layout is checked independently of BuildFormContainer. The dump's
  // length field says 5 without its pad byte, while the outer 30 counts that byte: 4 + 14 + 12.
  const uint8_t expected[38] = {'F', 'O', 'R', 'M', 0, 0, 0, 30,  'V', 'X', 'D', 'M', 'E', 'D', 'M', 'P', 0, 0, 0,
                                5,   1,   2,   3,   4, 5, 0, 'E', 'K', 'E', 'Y', 0,   0,   0,   4,   6,   7, 8, 9};
  EXPECT_EQ(std::vector<uint8_t>(got, got + 38), std::vector<uint8_t>(expected, expected + 38));
}

TEST(FileImageEncryption, NothingToWrite) {
  FileImageEncryption e;
  FILE* f = tmpfile();
  ASSERT_NE(f, nullptr);
  // The null file is reported even though there is also nothing to write, so that check takes
  // precedence over the empty one.
  EXPECT_EQ(e.WriteContainer(nullptr), 4);
  EXPECT_EQ(e.WriteContainer(f), 2);
  const uint8_t b = 1;
  // A key without a dump is still nothing to write: the result stays 2 and the file position stays
  // at 0.
  ASSERT_EQ(e.AppendKey(&b, 1), 0);
  EXPECT_EQ(e.WriteContainer(f), 2);
  EXPECT_EQ(ftell(f), 0);
  fclose(f);
  EXPECT_EQ(e.AppendDump(nullptr, 1), 4);
  // A null pointer is refused only when bytes are expected from it; a zero length makes it a valid
  // no-op.
  EXPECT_EQ(e.AppendDump(nullptr, 0), 0);
}

TEST(FileImageEncryption, ScratchFilesLiveInTempDirUntilDestroyed) {
  TempDir dir(true);
  std::string dumpPath, keyPath;
  {
    // The enclosing block ends the image's life, so the checks after it see the directory once the
    // destructor has run.
    ScratchImage image;
    const uint8_t b = 1;
    ASSERT_EQ(image.AppendDump(&b, 1), 0);
    ASSERT_EQ(image.AppendKey(&b, 1), 0);
    dumpPath = image.DumpPath();
    keyPath = image.KeyPath();
    // rfind with position 0 can match only at the start, which makes this a prefix test.
    EXPECT_EQ(dumpPath.rfind(dir.path() + "/csavefs.", 0), 0u) << dumpPath;
    EXPECT_EQ(keyPath.rfind(dir.path() + "/csavefs.", 0), 0u) << keyPath;
    EXPECT_NE(dumpPath, keyPath);
    EXPECT_EQ(dir.List().size(), 2u);
    ASSERT_EQ(image.SetNumRegions(1), 0);
    image.FreeData();  // an encrypted image stays valid and keeps its scratch files
    EXPECT_TRUE(image.IsValid());
    EXPECT_TRUE(FileExists(dumpPath));
  }
  EXPECT_FALSE(FileExists(dumpPath));
  EXPECT_FALSE(FileExists(keyPath));
  EXPECT_EQ(dir.List(), std::vector<std::string>());
}

TEST(FileImageEncryption, ScratchFileUnavailable) {
  TempDir dir;
  const char* old = getenv("TMPDIR");
  // Copied into a string because the pointer from getenv may no longer be valid after setenv.
  std::string saved = old != nullptr ? old : "";
  setenv("TMPDIR", dir.File("missing").c_str(), 1);
  FileImageEncryption e;
  const uint8_t b = 1;
  // EXPECT rather than ASSERT, since an early return would skip the restoring of TMPDIR below.
  EXPECT_EQ(e.AppendDump(&b, 1), 3);
  EXPECT_EQ(e.AppendKey(&b, 1), 3);
  if (old != nullptr)
    setenv("TMPDIR", saved.c_str(), 1);
  else
    unsetenv("TMPDIR");
}

TEST(FileImageEncryption, RefusesSectionsOf4GiB) {
  TempDir dir(true);
  const uint8_t b = 1;
  ScratchImage image;
  ASSERT_EQ(image.SetNumRegions(1), 0);
  image.SetDataSize(0xFFFFFFFF);
  ASSERT_EQ(image.AppendDump(&b, 1), 0);
  ASSERT_EQ(image.AppendKey(&b, 1), 0);
  // Grow the dump scratch file to 4 GiB - 1 without writing it (sparse).
  ASSERT_EQ(truncate(image.DumpPath().c_str(), 0xFFFFFFFFll), 0);
  // The section is already at the largest 32-bit length, so one more byte cannot be described. The
  // growth by truncate counts because the size comes from the file itself, not from a tally of
  // appended bytes.
  EXPECT_EQ(image.AppendDump(&b, 1), Result::kDumpOverflow);
  // 4 GiB - 1 of dump fits its section but not the container's length.
  FILE* f = tmpfile();
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(image.WriteContainer(f), Result::kDumpOverflow);
  // The overflow is found before the first byte goes out, which is also why the existing output
  // file below keeps its old contents.
  EXPECT_EQ(ftell(f), 0);
  fclose(f);
  std::string out = dir.File("dump.vxd");
  const std::vector<uint8_t> old = {1, 2, 3};
  WriteFileBytes(out, old);
  EXPECT_EQ(image.SaveFile(out.c_str(), OutputFileMode::kReplace), Result::kDumpOverflow);
  EXPECT_EQ(ReadFileBytes(out), old);

  // The largest dump whose container length still fits, with a one-byte key:
  // 4 + (8 + d) + (8 + 1 + 1) = 0xFFFFFFFE. One byte more needs a pad byte too.
  ScratchImage edge;
  ASSERT_EQ(edge.AppendDump(&b, 1), 0);
  ASSERT_EQ(edge.AppendKey(&b, 1), 0);
  const uint64_t largest = 0xFFFFFFE8ull;
  ASSERT_EQ(truncate(edge.DumpPath().c_str(), static_cast<off_t>(largest)), 0);
  EXPECT_EQ(edge.CheckContainer(), 0);
  // The odd length adds a pad byte, so the sum grows by two, from 0xFFFFFFFE to 0x100000000, one
  // more than 32 bits can hold.
  ASSERT_EQ(truncate(edge.DumpPath().c_str(), static_cast<off_t>(largest + 1)), 0);
  EXPECT_EQ(edge.CheckContainer(), Result::kDumpOverflow);
}

TEST(FileImageEncryption, ContainerFailingPartWayIsRemoved) {
  TempDir dir(true);
  ScratchImage image;
  ASSERT_EQ(image.SetNumRegions(1), 0);
  std::vector<uint8_t> dump = Counting(200000, 1);
  image.SetDataSize(dump.size());
  ASSERT_EQ(image.AppendDump(dump.data(), static_cast<uint32_t>(dump.size())), 0);
  ASSERT_EQ(image.AppendKey(dump.data(), 16), 0);
  {
    // 200000 bytes are already stored and 150000 more would make 350000, so this append can write
    // just part of its data before it hits the limit.
    FileSizeLimit limit(300000);
    std::vector<uint8_t> more = Counting(150000, 2);
    EXPECT_EQ(image.AppendDump(more.data(), static_cast<uint32_t>(more.size())), 20);
    EXPECT_EQ(test_support::FileSize(image.DumpPath()), 200000);  // the failed append is undone
  }
  {
    // The finished container would take 200044 bytes, so the save breaks off after output has
    // begun and has a partial file to remove.
    FileSizeLimit limit(100000);
    EXPECT_EQ(image.SaveFile(dir.File("c.vxd").c_str(), OutputFileMode::kReplace), 20);
  }
  EXPECT_FALSE(FileExists(dir.File("c.vxd")));
  // With the limit lifted, the same image saves in full, which shows that neither failure damaged
  // the scratch files.
  ASSERT_EQ(image.SaveFile(dir.File("c.vxd").c_str(), OutputFileMode::kReplace), 0);
  std::vector<uint8_t> key(dump.begin(), dump.begin() + 16);
  EXPECT_TRUE(ReadFileBytes(dir.File("c.vxd")) == BuildFormContainer(dump, key));
}

TEST(ScratchFile, AppendsMeasuresAndReadsBack) {
  TempDir dir(true);
  std::string path;
  {
    ScratchFile scratch;
    path = scratch.GetPath();
    EXPECT_EQ(path.rfind(dir.path() + "/csavefs.", 0), 0u);
    EXPECT_EQ(scratch.Measure(), 0u);
    scratch.Append("hello ", 6);
    scratch.Append("world", 5);
    EXPECT_EQ(scratch.Measure(), 11u);
    // The appends leave the position at the end, so without this the read would find nothing.
    scratch.Rewind();
    char text[16] = {};
    // Asks for 16 bytes and gets the 11 there are; the zeroed rest of the array ends the string
    // for the comparison below.
    EXPECT_EQ(scratch.Read(text, sizeof(text)), 11u);
    EXPECT_STREQ(text, "hello world");
    scratch.Append("!", 1);  // appending after reading still goes to the end
    EXPECT_EQ(scratch.Measure(), 12u);
  }
  EXPECT_FALSE(FileExists(path));
}

TEST(ScratchFile, ThrowsWhenItCannotBeCreated) {
  TempDir dir(true);
  setenv("TMPDIR", dir.File("missing").c_str(), 1);
  // A try block instead of EXPECT_THROW, because the message is checked as well; FAIL is reached
  // only when the constructor returns normally.
  try {
    ScratchFile scratch;
    FAIL() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Failed to allocate temporary scratch file");
  }
}

}  // namespace
}  // namespace VTX_PXK
