/*
 * Exercises FileImage from its empty start to its saved output, with numeric result codes where 0
 * is success. An image gets its size from SetSize or from a load that fits it to the file; its
 * bytes then sit in its own memory, in caller memory or in a backing data file, and some tests
 * repeat the same steps for memory and data file. Files live in a temporary directory per test,
 * and refused saves are followed by a look at what the target still holds. The last tests divide
 * the image's bytes into regions, with FakeMap supplying flash layout and range checks.
 */
#include "core/file_image.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "file_image_test_util.h"
#include "support/recording_notifier.h"
#include "support/temp_dir.h"

namespace VTX_PXK {
namespace {

using test_support::FileExists;
using test_support::FileSize;
using test_support::FileSizeLimit;
using test_support::ReadFileBytes;
using test_support::TempDir;
using test_support::WriteFileBytes;

// A linear congruential generator, so equal seeds give equal bytes on each run and a mismatch can
// be repeated. The byte comes from bits 16 to 23 because the low bits of such a generator repeat
// after short cycles. Unsigned overflow wraps by definition and is part of the sequence. With seed
// 1 the first x is 0x41C67EA6, which gives the byte 0xC6.
std::vector<uint8_t> Pattern(size_t n, uint32_t seed = 1) {
  std::vector<uint8_t> v(n);
  uint32_t x = seed;
  for (size_t i = 0; i < n; ++i) {
    x = x * 1103515245u + 12345u;
    v[i] = static_cast<uint8_t>(x >> 16);
  }
  return v;
}

// Copies the bytes out for comparison. This works for images held in memory; with a data file
// GetData returns null, and tests read the bytes back through SaveFile instead.
std::vector<uint8_t> ImageBytes(FileImage& image) {
  return std::vector<uint8_t>(image.GetData(), image.GetData() + image.GetSize());
}

// ------------------------------------------------------------------ storage

TEST(FileImage, StartsEmptyAndNotValid) {
  // Later tests build on these defaults, above all on the fill byte 0xFF: IsBlank compares with
  // it, and SetSize and short loads fill with it.
  FileImage image;
  EXPECT_FALSE(image.IsValid());
  EXPECT_EQ(image.GetSize(), 0u);
  EXPECT_EQ(image.GetData(), nullptr);
  EXPECT_EQ(image.GetFillByte(), 0xFF);
  EXPECT_FALSE(image.IsEncrypted());
  EXPECT_FALSE(image.UsesUnits());
  EXPECT_EQ(image.GetNumRegions(), 0u);
  EXPECT_FALSE(image.IsDataFileEnabled());
  EXPECT_FALSE(image.IsHardwareMismatch(0x1234));
}

// Once the watched abort is set, sizing, loading and saving a large image end
// with 1: the image holds no storage and the output file is not made.
TEST(FileImage, AnAbortEndsFillLoadAndSave) {
  TempDir dir;
  const std::string input = dir.File("in.bin");
  WriteFileBytes(input, std::vector<uint8_t>(1 << 20, 0x5A));
  AbortSignal abort;
  FileImage image;
  image.WatchAbort(&abort);
  // Sized before the signal is set, which shows that watching alone changes nothing and gives the
  // save real data to refuse.
  ASSERT_EQ(image.SetSize(64 << 20, DataStorage::kAllocate), kSuccess);
  abort.Set();
  EXPECT_EQ(image.SaveFile(dir.File("out.bin").c_str(), OutputFileMode::kReplace), Result::kAborted);
  EXPECT_EQ(image.LoadFileQuiet(input.c_str(), ImageSize::kFitFile, 0, 0), Result::kAborted);
  EXPECT_EQ(image.SetSize(64 << 20, DataStorage::kAllocate), Result::kAborted);
  EXPECT_EQ(image.GetData(), nullptr);
  EXPECT_FALSE(image.IsValid());
  // Listing the whole directory also catches a temporary file left under another name.
  EXPECT_EQ(dir.List(), std::vector<std::string>{"in.bin"});
}

// An accepted size does not by itself make an image valid: zero bytes, and a data file sized with
// kRelease, return 0 but leave no storage. The expected byte count is compared just for accepted
// sizes, and a valid image must come up blank.
TEST(FileImage, SetSizeRules) {
  struct Case {
    const char* name;
    uint64_t size;
    uint32_t unitSize;
    bool dataFile;
    ResultCode rc;
    bool valid;
    uint64_t bytes;
  };
  const Case cases[] = {
      {"bytes", 100, 0, false, 0, true, 100},
      {"units", 3, 512, false, 0, true, 1536},
      {"zero", 0, 0, false, 0, false, 0},
      {"4 GiB in memory", 0x100000000ull, 0, false, 4, false, 0},
      {"4 GiB of units in memory: cannot be allocated", 0x200000, 0x800, false, 3, false, 0},
      {"above 4 GiB in a data file, without storage", 0x100000001ull, 0, true, 0, false, 0x100000001ull},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FileImage image;
    // Unit size and data file are chosen first because SetSize depends on both: 3 units of 512
    // bytes become 1536 bytes.
    if (c.unitSize != 0) image.SetUnitSize(c.unitSize);
    if (c.dataFile) {
      ASSERT_EQ(image.EnableDataFile(), 0);
    }
    EXPECT_EQ(image.SetSize(c.size, c.dataFile ? DataStorage::kRelease : DataStorage::kAllocate), c.rc);
    EXPECT_EQ(image.IsValid(), c.valid);
    if (c.rc == 0) {
      EXPECT_EQ(image.GetSize(), c.bytes);
    }
    if (c.valid) {
      EXPECT_TRUE(image.IsBlank());
    }
  }
}

// Resizing an image with a single region rewrites that region's length too. The length 1 given at
// first is replaced by 0x200, and the inclusive end becomes 0x1000 + 0x200 - 1 = 0x11FF.
TEST(FileImage, SizeFollowsIntoSingleRegionAndEncryptedSize) {
  FileImage image;
  ASSERT_EQ(image.SetNumRegions(1), 0);
  ASSERT_EQ(image.SetRegion(0, MemoryRegion(0x1000, 1, false)), 0);
  ASSERT_EQ(image.SetSize(0x200, DataStorage::kAllocate), 0);
  MemoryRegion r;
  ASSERT_EQ(image.GetRegion(0, &r), 0);
  EXPECT_EQ(r.GetLength(), 0x200u);
  EXPECT_EQ(r.GetEnd(), 0x11FFu);
  EXPECT_FALSE(r.IsInUnits());

  // From here SetSize counts units: the region gets length 4 and the unit flag, while GetSize
  // still reports bytes, 4 * 0x800 = 0x2000.
  image.SetUnitSize(0x800);
  ASSERT_EQ(image.SetSize(4, DataStorage::kAllocate), 0);
  ASSERT_EQ(image.GetRegion(0, &r), 0);
  EXPECT_TRUE(r.IsInUnits());
  EXPECT_EQ(r.GetLength(), 4u);
  EXPECT_EQ(image.GetSize(), 0x2000u);

  FileImage encrypted;
  encrypted.SetEncrypted(true);
  EXPECT_EQ(encrypted.SetSize(77, DataStorage::kRelease), 0);
  EXPECT_EQ(encrypted.GetDataSize(), 77u);
}

// A region flagged as being in units makes the whole image count in units although no unit size
// was set. Units cannot be turned into bytes then, so SetSize and the load both fail, each with
// its own code. Region slots alone make an image valid, as RegionSlots shows, so the final check
// proves that the failures took that state away.
TEST(FileImage, UnitsWithoutUnitSize) {
  FileImage image;
  ASSERT_EQ(image.SetNumRegions(1), 0);
  ASSERT_EQ(image.SetRegion(0, MemoryRegion(0, 4, true)), 0);
  EXPECT_TRUE(image.UsesUnits());
  EXPECT_EQ(image.SetSize(4, DataStorage::kAllocate), 5);
  TempDir dir;
  WriteFileBytes(dir.File("in.bin"), Pattern(10));
  EXPECT_EQ(image.LoadFileQuiet(dir.File("in.bin").c_str(), ImageSize::kFitFile, 0, 0), 77);
  EXPECT_FALSE(image.IsValid());
}

// kRelease records the size without allocating, and the caller's buffer is attached afterwards; an
// image that already owns memory refuses one with 4. The inner scope destroys the image while the
// vector is still alive, so an image that freed the buffer would collide with the vector's own
// release.
TEST(FileImage, CallerMemoryIsUsedButNeverFreed) {
  std::vector<uint8_t> buffer(256, 0);
  {
    FileImage image;
    EXPECT_EQ(image.SetExternalBuffer(nullptr), 4);
    ASSERT_EQ(image.SetSize(buffer.size(), DataStorage::kRelease), 0);
    ASSERT_EQ(image.SetExternalBuffer(buffer.data()), 0);
    EXPECT_TRUE(image.IsValid());
    EXPECT_EQ(image.GetData(), buffer.data());
    // The fill goes straight into the caller's vector, whose last byte turns from 0 to 0xFF.
    ASSERT_EQ(image.FillBlank(), 0);
    EXPECT_TRUE(image.IsBlank());
    EXPECT_EQ(buffer[255], 0xFF);
  }
  FileImage owned;
  ASSERT_EQ(owned.SetSize(16, DataStorage::kAllocate), 0);
  EXPECT_EQ(owned.SetExternalBuffer(buffer.data()), 4);
}

TEST(FileImage, WriteDataAndBlankness) {
  TempDir dir(true);
  for (bool dataFile : {false, true}) {
    SCOPED_TRACE(dataFile ? "data file" : "memory");
    FileImage image;
    const uint8_t bytes[4] = {1, 2, 3, 4};
    EXPECT_EQ(image.WriteData(0, 4, bytes), 2);  // no data yet
    if (dataFile) {
      ASSERT_EQ(image.EnableDataFile(), 0);
    }
    ASSERT_EQ(image.SetSize(64, DataStorage::kAllocate), 0);
    EXPECT_TRUE(image.IsBlank());
    // The four bytes must fit entirely: 61 + 4 is 65, one past the 64-byte image, while offset 60
    // ends exactly at 64. The huge offset checks that the sum is not allowed to wrap, since
    // UINT64_MAX + 4 would come out as 3.
    EXPECT_EQ(image.WriteData(61, 4, bytes), 2);
    EXPECT_EQ(image.WriteData(UINT64_MAX, 4, bytes), 2);
    ASSERT_EQ(image.WriteData(60, 4, bytes), 0);
    EXPECT_FALSE(image.IsBlank());
    ASSERT_EQ(image.SaveFile(dir.File("out.bin").c_str(), OutputFileMode::kReplace), 0);
    std::vector<uint8_t> expected(64, 0xFF);
    std::memcpy(expected.data() + 60, bytes, 4);
    EXPECT_EQ(ReadFileBytes(dir.File("out.bin")), expected);
    // Cutting at 60 drops the four written bytes, so what remains is blank again. Truncate can
    // shrink an image but not grow it, and a length of 0 leaves it not valid.
    image.Truncate(60);
    EXPECT_EQ(image.GetSize(), 60u);
    EXPECT_TRUE(image.IsBlank());
    image.Truncate(100);
    EXPECT_EQ(image.GetSize(), 60u);
    // The output must shrink along with the image: the first save put 64 bytes at this path, and
    // 60 may remain now.
    ASSERT_EQ(image.SaveFile(dir.File("out.bin").c_str(), OutputFileMode::kReplace), 0);
    EXPECT_EQ(ReadFileBytes(dir.File("out.bin")), std::vector<uint8_t>(60, 0xFF));
    image.Truncate(0);
    EXPECT_FALSE(image.IsValid());
  }
}

// ------------------------------------------------------------------ round trips

TEST(FileImage, OwnMemoryRoundTripWithOffsets) {
  TempDir dir;
  std::vector<uint8_t> content = Pattern(5000);
  WriteFileBytes(dir.File("in.bin"), content);
  FileImage image;
  RecordingNotifier notifier;
  ASSERT_EQ(image.LoadFile(dir.File("in.bin").c_str(), &notifier, ImageSize::kFitFile, 0, 0), 0);
  EXPECT_TRUE(image.IsValid());
  EXPECT_EQ(ImageBytes(image), content);
  // A file this small reports the opening 0 and the closing 100 with nothing between; the chunked
  // test below sees a step in the middle.
  ASSERT_EQ(notifier.ProgressCalls().size(), 2u);
  EXPECT_EQ(notifier.ProgressCalls()[0].phase, kPhaseReadingFile);
  EXPECT_EQ(notifier.ProgressCalls()[0].percent, 0u);
  EXPECT_EQ(notifier.ProgressCalls()[1].percent, 100u);
  ASSERT_EQ(image.SaveFile(dir.File("out.bin").c_str(), OutputFileMode::kReplace), 0);
  EXPECT_EQ(ReadFileBytes(dir.File("out.bin")), content);
  ASSERT_EQ(image.SaveFile(dir.File("out.bin").c_str(), OutputFileMode::kAppend), 0);
  EXPECT_EQ(FileSize(dir.File("out.bin")), 10000);

  // File offset skips the head; image offset places the rest after room left free.
  FileImage offsetImage;
  // With both offsets at 1000, bytes 1000 to 4999 of the file land at the same positions in the
  // image, and the first 1000 bytes keep the fill value.
  ASSERT_EQ(offsetImage.SetSize(5000, DataStorage::kAllocate), 0);
  ASSERT_EQ(offsetImage.LoadFileQuiet(dir.File("in.bin").c_str(), ImageSize::kFitFile, 1000, 1000), 0);
  std::vector<uint8_t> expected = content;
  std::fill(expected.begin(), expected.begin() + 1000, 0xFF);
  EXPECT_EQ(ImageBytes(offsetImage), expected);
  // Starting one byte earlier leaves 4001 bytes, which from image offset 1000 would end at 5001,
  // one past the 5000 bytes of the image.
  EXPECT_EQ(offsetImage.LoadFileQuiet(dir.File("in.bin").c_str(), ImageSize::kFitFile, 999, 1000), 4);
}

TEST(FileImage, CallerMemoryRoundTrip) {
  TempDir dir;
  std::vector<uint8_t> content = Pattern(300, 7);
  WriteFileBytes(dir.File("in.bin"), content);
  std::vector<uint8_t> buffer(300, 0);
  FileImage image;
  ASSERT_EQ(image.SetSize(buffer.size(), DataStorage::kRelease), 0);
  ASSERT_EQ(image.SetExternalBuffer(buffer.data()), 0);
  // kKeep holds the image at the 300 bytes that the caller's buffer provides, and the load writes
  // into that buffer.
  ASSERT_EQ(image.LoadFileQuiet(dir.File("in.bin").c_str(), ImageSize::kKeep, 0, 0), 0);
  EXPECT_EQ(buffer, content);
  ASSERT_EQ(image.SaveFile(dir.File("out.bin").c_str(), OutputFileMode::kReplace), 0);
  EXPECT_EQ(ReadFileBytes(dir.File("out.bin")), content);
  image.FreeData();
  EXPECT_FALSE(image.IsValid());
  EXPECT_EQ(image.GetData(), nullptr);
  EXPECT_EQ(buffer, content);  // forgotten, not freed or cleared
}

TEST(FileImage, DataFileRoundTripAcrossChunks) {
  TempDir dir(true);
  // One full chunk plus 5000 bytes forces a second, shorter transfer when loading and saving.
  const uint64_t length = uint64_t(kFileImageTransferChunk) + 5000;
  std::string in = dir.File("in.bin");
  // A sparse input with marks around the chunk boundary.
  int fd = open(in.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(ftruncate(fd, static_cast<off_t>(length)), 0);
  const uint64_t marks[] = {
      0, 1, kFileImageTransferChunk - 1, kFileImageTransferChunk, kFileImageTransferChunk + 1, length - 1};
  for (uint64_t at : marks) {
    // The value depends on the offset, 7 at offset 0 and 38 at offset 1, so a misplaced byte
    // stands out from the zeros that ftruncate left. Marks on both sides of the boundary show a
    // byte lost or doubled there.
    uint8_t b = static_cast<uint8_t>(at * 31 + 7);
    ASSERT_EQ(pwrite(fd, &b, 1, static_cast<off_t>(at)), 1);
  }
  close(fd);

  // Declared outside the inner scope so that the name is still known once the image is destroyed,
  // when its backing file must be gone.
  std::string dataFileName;
  {
    FileImage image;
    ASSERT_EQ(image.EnableDataFile(), 0);
    EXPECT_EQ(image.EnableDataFile(), 2);
    RecordingNotifier notifier;
    ASSERT_EQ(image.LoadFile(in.c_str(), &notifier, ImageSize::kFitFile, 0, 0), 0);
    EXPECT_EQ(image.GetSize(), length);
    EXPECT_EQ(image.GetData(), nullptr);
    ASSERT_NE(image.GetDataFileHandle(), nullptr);
    dataFileName = image.GetDataFileName();
    // rfind with position 0 tests for a prefix, so the backing file has to lie inside the
    // temporary directory.
    EXPECT_EQ(dataFileName.rfind(dir.path() + "/", 0), 0u) << dataFileName;
    struct stat st;
    ASSERT_EQ(stat(dataFileName.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(static_cast<uint64_t>(st.st_size), length);
    // After the opening 0 there is one report per transfer: the full chunk brings 99 percent and
    // the short rest 100.
    ASSERT_EQ(notifier.ProgressCalls().size(), 3u);
    EXPECT_EQ(notifier.ProgressCalls()[0].percent, 0u);
    EXPECT_EQ(notifier.ProgressCalls()[1].percent, 99u);
    EXPECT_EQ(notifier.ProgressCalls()[2].percent, 100u);
    for (const auto& s : notifier.ProgressCalls()) EXPECT_EQ(s.phase, kPhaseReadingFile);

    ASSERT_EQ(image.SaveFile(dir.File("out.bin").c_str(), OutputFileMode::kReplace), 0);
    EXPECT_EQ(ReadFileBytes(dir.File("out.bin")), ReadFileBytes(in));
    // Hashing is refused with 2 while the bytes live in a data file.
    EXPECT_EQ(image.WriteHashFile(dir.File("out.sha").c_str()), 2);
  }
  EXPECT_FALSE(FileExists(dataFileName));
}

// FreeData deletes the backing file but leaves the data-file mode on, which is why the next
// SetSize makes a file without another EnableDataFile. DisableDataFile deletes the file, ends the
// mode and resets the size to 0.
TEST(FileImage, DataFileLifecycle) {
  TempDir dir(true);
  FileImage image;
  ASSERT_EQ(image.EnableDataFile(), 0);
  ASSERT_EQ(image.SetSize(1000, DataStorage::kAllocate), 0);
  std::string name = image.GetDataFileName();
  ASSERT_TRUE(FileExists(name));
  image.FreeData();
  EXPECT_FALSE(FileExists(name));
  EXPECT_FALSE(image.IsValid());
  ASSERT_EQ(image.SetSize(1000, DataStorage::kAllocate), 0);
  // Read again because the new backing file need not have the name of the deleted one.
  name = image.GetDataFileName();
  image.DisableDataFile();
  EXPECT_FALSE(FileExists(name));
  EXPECT_FALSE(image.IsDataFileEnabled());
  EXPECT_EQ(image.GetSize(), 0u);
  EXPECT_EQ(dir.List(), std::vector<std::string>());
}

// The size is rounded up to whole units: 100 bytes need two units of 64, so the image has 128
// bytes and its last 28 hold the fill byte. Both kinds of storage must pad alike.
TEST(FileImage, LoadIntoUnitsPadsWithFillByte) {
  TempDir dir(true);
  std::vector<uint8_t> content = Pattern(100, 3);
  WriteFileBytes(dir.File("in.bin"), content);
  for (bool dataFile : {false, true}) {
    SCOPED_TRACE(dataFile ? "data file" : "memory");
    FileImage image;
    if (dataFile) {
      ASSERT_EQ(image.EnableDataFile(), 0);
    }
    image.SetUnitSize(64);
    ASSERT_EQ(image.LoadFileQuiet(dir.File("in.bin").c_str(), ImageSize::kFitFile, 0, 0), 0);
    EXPECT_EQ(image.GetSize(), 128u);
    ASSERT_EQ(image.SaveFile(dir.File("out.bin").c_str(), OutputFileMode::kReplace), 0);
    std::vector<uint8_t> expected = content;
    expected.resize(128, 0xFF);
    EXPECT_EQ(ReadFileBytes(dir.File("out.bin")), expected);
  }
}

// kKeep fixes the size at 4096 and demands that many bytes from the file: 1000 are too few, while
// of 5000 the first 4096 are used and the rest is ignored. The refused load leaves the size alone,
// so the next one can still fill it.
TEST(FileImage, LoadWithoutResizeNeedsEnoughFile) {
  TempDir dir;
  std::vector<uint8_t> big = Pattern(5000, 9);
  WriteFileBytes(dir.File("small.bin"), Pattern(1000));
  WriteFileBytes(dir.File("big.bin"), big);
  FileImage image;
  ASSERT_EQ(image.SetSize(4096, DataStorage::kAllocate), 0);
  EXPECT_EQ(image.LoadFileQuiet(dir.File("small.bin").c_str(), ImageSize::kKeep, 0, 0), 4);
  ASSERT_EQ(image.LoadFileQuiet(dir.File("big.bin").c_str(), ImageSize::kKeep, 0, 0), 0);
  EXPECT_EQ(ImageBytes(image), std::vector<uint8_t>(big.begin(), big.begin() + 4096));
  // The room after an image offset past the end is refused, not wrapped.
  EXPECT_EQ(image.LoadFileQuiet(dir.File("big.bin").c_str(), ImageSize::kKeep, 0, 5000), 4);
}

// Each case starts from a valid 10-byte image, so the last check proves that a failed load
// withdraws validity and old bytes cannot pass for the file's content. UINT64_MAX probes the
// offset arithmetic for wrap-around.
TEST(FileImage, LoadFailures) {
  TempDir dir;
  WriteFileBytes(dir.File("in.bin"), Pattern(100));
  struct Case {
    const char* name;
    const char* path;
    uint64_t fileOffset;
    ResultCode rc;
  };
  std::string in = dir.File("in.bin");
  std::string missing = dir.File("missing.bin");
  const Case cases[] = {
      {"null path", nullptr, 0, 4},
      {"missing file", missing.c_str(), 0, 17},
      {"offset past the end", in.c_str(), 101, 4},
      {"offset far past the end", in.c_str(), UINT64_MAX, 4},
      {"offset at the end leaves nothing", in.c_str(), 100, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FileImage image;
    ASSERT_EQ(image.SetSize(10, DataStorage::kAllocate), 0);
    EXPECT_EQ(image.LoadFileQuiet(c.path, ImageSize::kFitFile, c.fileOffset, 0), c.rc);
    EXPECT_FALSE(image.IsValid());
  }
  FileImage image;
  EXPECT_EQ(image.LoadStreamQuiet(nullptr, ImageSize::kFitFile, 0, 0), 4);
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // A pipe cannot be seeked, so its length cannot be found in advance, and the load ends with 18.
  // fclose also closes fds[0], which leaves the write end for close.
  FILE* pipeStream = fdopen(fds[0], "rb");
  EXPECT_EQ(image.LoadStreamQuiet(pipeStream, ImageSize::kFitFile, 0, 0), 18);
  fclose(pipeStream);
  close(fds[1]);
}

// ------------------------------------------------------------------ hash file

TEST(FileImage, HashFileIsUpperCaseSha1) {
  TempDir dir;
  FileImage abc;
  ASSERT_EQ(abc.SetSize(3, DataStorage::kAllocate), 0);
  ASSERT_EQ(abc.WriteData(0, 3, reinterpret_cast<const uint8_t*>("abc")), 0);
  ASSERT_EQ(abc.WriteHashFile(dir.File("abc.sha").c_str()), 0);
  std::vector<uint8_t> text = ReadFileBytes(dir.File("abc.sha"));
  // The whole file is compared, so it must hold the 40 digits alone, with no newline or file name
  // after them.
  EXPECT_EQ(std::string(text.begin(), text.end()), "A9993E364706816ABA3E25717850C26C9CD0D89D");

  // A larger buffer against OpenSSL.
  std::vector<uint8_t> content = Pattern(1 << 20, 5);
  FileImage image;
  ASSERT_EQ(image.SetSize(content.size(), DataStorage::kAllocate), 0);
  ASSERT_EQ(image.WriteData(0, content.size(), content.data()), 0);
  ASSERT_EQ(image.WriteHashFile(dir.File("big.sha").c_str()), 0);
  uint8_t digest[SHA_DIGEST_LENGTH];
  SHA1(content.data(), content.size(), digest);
  // Room for 40 digits and a terminator. Each snprintf writes two digits and a zero that the next
  // call overwrites; the last zero lands on hex[40].
  char hex[41];
  for (int i = 0; i < 20; ++i) snprintf(hex + 2 * i, 3, "%02X", digest[i]);
  text = ReadFileBytes(dir.File("big.sha"));
  EXPECT_EQ(std::string(text.begin(), text.end()), std::string(hex, 40));

  EXPECT_EQ(image.WriteHashFile(nullptr), 4);
  EXPECT_EQ(image.WriteHashFile(dir.File("no/such/dir.sha").c_str()), 17);
}

// ------------------------------------------------------------------ saving

TEST(FileImage, DataFileSaveRefusesAppendAndStaysUsable) {
  TempDir dir(true);
  std::string target = dir.File("out.bin");
  WriteFileBytes(target, {1, 2, 3});
  FileImage image;
  ASSERT_EQ(image.EnableDataFile(), 0);
  ASSERT_EQ(image.SetSize(4096, DataStorage::kAllocate), 0);
  EXPECT_EQ(image.SaveFile(target.c_str(), OutputFileMode::kAppend), 4);
  EXPECT_EQ(ReadFileBytes(target), (std::vector<uint8_t>{1, 2, 3}));
  const uint8_t mark = 0x5A;
  ASSERT_EQ(image.WriteData(100, 1, &mark), 0);
  EXPECT_FALSE(image.IsBlank());
  ASSERT_EQ(image.SaveFile(target.c_str(), OutputFileMode::kReplace), 0);
  std::vector<uint8_t> expected(4096, 0xFF);
  expected[100] = mark;
  EXPECT_EQ(ReadFileBytes(target), expected);

  // Encryption together with a data file gives 4, whereas the encrypted in-memory images of the
  // next test give 2.
  image.SetEncrypted(true);
  EXPECT_EQ(image.SaveFile(target.c_str(), OutputFileMode::kReplace), 4);
  EXPECT_EQ(ReadFileBytes(target), expected);
}

TEST(FileImage, RefusedSaveLeavesExistingFileWhole) {
  TempDir dir;
  std::string target = dir.File("out.bin");
  const std::vector<uint8_t> old = {9, 8, 7, 6};
  // Each prepare step gets a filled 16-byte image and spoils it in one respect, so the result code
  // can be put down to that step. Lambdas without captures convert to this function pointer type.
  struct Case {
    const char* name;
    bool append;
    ResultCode rc;
    void (*prepare)(FileImage*);
  };
  const Case cases[] = {
      {"not valid", false, 4, [](FileImage* i) { i->Truncate(0); }},
      {"not valid, appending", true, 4, [](FileImage* i) { i->Truncate(0); }},
      {"encrypted without dump", false, 2, [](FileImage* i) { i->SetEncrypted(true); }},
      {"encrypted without key", false, 2,
       [](FileImage* i) {
         i->SetEncrypted(true);
         const uint8_t b = 1;
         (void)i->AppendDump(&b, 1);  // setup; the checks below read the outcome
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFileBytes(target, old);
    FileImage image;
    ASSERT_EQ(image.SetSize(16, DataStorage::kAllocate), 0);
    c.prepare(&image);
    EXPECT_EQ(image.SaveFile(target.c_str(), c.append ? OutputFileMode::kAppend : OutputFileMode::kReplace), c.rc);
    EXPECT_EQ(ReadFileBytes(target), old);
    EXPECT_EQ(dir.List(), std::vector<std::string>{"out.bin"});
  }
  // An image that never had a size gives 2, unlike the 4 of one truncated to 0.
  FileImage empty;
  EXPECT_EQ(empty.SaveFile(target.c_str(), OutputFileMode::kReplace), 2);
  EXPECT_EQ(empty.SaveFile(nullptr, OutputFileMode::kReplace), 4);
  EXPECT_EQ(empty.WriteStream(nullptr), 4);
  EXPECT_EQ(ReadFileBytes(target), old);
}

TEST(FileImage, OutputFailingPartWayIsRemoved) {
  TempDir dir(true);
  const std::vector<uint8_t> old = {1, 2, 3, 4, 5};
  WriteFileBytes(dir.File("existing.bin"), old);
  WriteFileBytes(dir.File("appended.bin"), old);
  FileImage memory;
  ASSERT_EQ(memory.SetSize(1 << 20, DataStorage::kAllocate), 0);
  FileImage backed;
  ASSERT_EQ(backed.EnableDataFile(), 0);
  ASSERT_EQ(backed.SetSize(1 << 20, DataStorage::kAllocate), 0);
  {
    // Output files may not grow past 64 KiB in this scope, so saving 1 MiB fails after a part is
    // written. Both images are sized before it, since the backing file of 1 MiB would meet the
    // limit too, and the scope ends before the results are read.
    FileSizeLimit limit(64 * 1024);
    EXPECT_EQ(memory.SaveFile(dir.File("new.bin").c_str(), OutputFileMode::kReplace), 20);
    EXPECT_EQ(memory.SaveFile(dir.File("existing.bin").c_str(), OutputFileMode::kReplace), 20);
    EXPECT_EQ(memory.SaveFile(dir.File("appended.bin").c_str(), OutputFileMode::kAppend), 20);
    EXPECT_EQ(backed.SaveFile(dir.File("copy.bin").c_str(), OutputFileMode::kReplace), 20);
  }
  EXPECT_FALSE(FileExists(dir.File("new.bin")));
  EXPECT_FALSE(FileExists(dir.File("copy.bin")));
  EXPECT_EQ(ReadFileBytes(dir.File("existing.bin")), old);
  // A failed append has to be undone back to the original 5 bytes, not merely stopped where the
  // limit struck.
  EXPECT_EQ(ReadFileBytes(dir.File("appended.bin")), old);
  std::vector<std::string> left = dir.List();
  EXPECT_EQ(left.size(), 3u);  // the two old files and the backing data file
}

TEST(FileImage, ZeroFillKeepsDataFileSize) {
  TempDir dir(true);
  FileImage image;
  ASSERT_EQ(image.EnableDataFile(), 0);
  ASSERT_EQ(image.SetSize(100000, DataStorage::kAllocate), 0);
  ASSERT_EQ(image.ZeroFill(), 0);
  // Filling overwrites the bytes in place; the file must neither grow nor be cut.
  EXPECT_EQ(FileSize(image.GetDataFileName()), 100000);
  // IsBlank compares with the current fill byte, so changing that byte alone, without touching the
  // data, makes the 100000 zeros count as blank. After Fill(0xA5) it is still 0, hence the image
  // is not blank until it is changed again.
  image.SetFillByte(0);
  EXPECT_TRUE(image.IsBlank());
  ASSERT_EQ(image.SaveFile(dir.File("zeros.bin").c_str(), OutputFileMode::kReplace), 0);
  EXPECT_EQ(ReadFileBytes(dir.File("zeros.bin")), std::vector<uint8_t>(100000, 0));
  ASSERT_EQ(image.Fill(0xA5), 0);
  EXPECT_EQ(FileSize(image.GetDataFileName()), 100000);
  EXPECT_FALSE(image.IsBlank());
  image.SetFillByte(0xA5);
  EXPECT_TRUE(image.IsBlank());
}

// ------------------------------------------------------------------ regions

/// A memory map with fixed flash regions and a range check that refuses
/// regions starting at a chosen address.
class FakeMap : public FlashRegionMap {
 public:
  // Slot count and regions are given separately so that a test can make them disagree.
  FakeMap(uint32_t slots, std::vector<MemoryRegion> regions) : slots_(slots), regions_(std::move(regions)) {}
  uint32_t GetSectorSize(uint32_t) const override { return 0x1000; }
  uint32_t GetFlashChipSlotCount() const override { return slots_; }
  // An index past the list returns 43 and leaves *region untouched. SetRegionsFromMap meets this
  // when the map has more slots than regions.
  ResultCode GetFlashRegion(uint32_t n, MemoryRegion* region) const override {
    if (n >= regions_.size()) return 43;
    *region = regions_[n];
    return 0;
  }
  // The result is 4 here and 25 in the secure check, and the text shows ignoreSecure, so a test
  // can tell which check ran and which flag reached it.
  ResultCode CheckCommandRange(const MemoryRegion& region, char* text, size_t size, bool ignoreSecure) const override {
    ++checks;
    if (region.GetStart() != refused) return 0;
    snprintf(text, size, "refused%s", ignoreSecure ? " (ignoring secure)" : "");
    return 4;
  }
  ResultCode CheckSecureCommandRange(const MemoryRegion& region, char* text, size_t size) const override {
    ++checks;
    if (region.GetStart() != refused) return 0;
    snprintf(text, size, "secure refused");
    return 25;
  }
  // No region checked in these tests starts at this address, so nothing is refused until a test
  // sets another one.
  uint32_t refused = 0xFFFFFFFF;
  // Counts the calls of both checks together; mutable because they are const methods.
  mutable int checks = 0;

 private:
  uint32_t slots_;
  std::vector<MemoryRegion> regions_;
};

TEST(FileImage, RegionSlots) {
  FileImage image;
  EXPECT_EQ(image.SetNumRegions(0), 4);
  EXPECT_FALSE(image.IsValid());
  ASSERT_EQ(image.SetNumRegions(3), 0);
  // Region slots alone make an image valid, before it has data.
  EXPECT_TRUE(image.IsValid());
  MemoryRegion r;
  EXPECT_EQ(image.GetRegion(3, &r), 4);
  EXPECT_EQ(image.SetRegion(3, r), 4);
  EXPECT_FALSE(image.IsRegionValid(0));
  ASSERT_EQ(image.SetRegion(0, MemoryRegion(0x1000, 0x100, false)), 0);
  ASSERT_EQ(image.SetRegion(1, MemoryRegion(0x8000, 0x200, false)), 0);
  EXPECT_TRUE(image.IsRegionValid(1));
  EXPECT_EQ(image.GetRegionLength(1), 0x200u);
  EXPECT_EQ(image.GetRegionLength(7), 0u);
  ASSERT_EQ(image.SetRegionLength(2, 0x10), 0);
  EXPECT_EQ(image.SetRegionLength(3, 0x10), 4);
  EXPECT_EQ(image.GetRegionData(0), nullptr);  // no data yet

  // Region data is packed in slot order, whatever the flash addresses are: the lengths 0x100,
  // 0x200 and 0x10 put the slots at offsets 0, 0x100 and 0x300 and add up to the size 0x310.
  ASSERT_EQ(image.SetSize(0x310, DataStorage::kAllocate), 0);
  EXPECT_EQ(image.GetRegionData(0), image.GetData());
  EXPECT_EQ(image.GetRegionData(1), image.GetData() + 0x100);
  EXPECT_EQ(image.GetRegionData(2), image.GetData() + 0x300);
  EXPECT_EQ(image.GetRegionData(3), nullptr);

  // End alignment looks at the address after the last byte. Region 1 covers 0x8000 to 0x81FF, so
  // its end counts as 0x8200, a multiple of 0x200 but not of 0x1000. A slot that does not exist is
  // reported as unaligned even for an alignment of 1.
  EXPECT_TRUE(image.IsRegionStartAligned(1, 0x1000));
  EXPECT_FALSE(image.IsRegionEndAligned(1, 0x1000));
  EXPECT_TRUE(image.IsRegionEndAligned(1, 0x200));
  EXPECT_FALSE(image.IsRegionStartAligned(9, 1));
  FakeMap map(1, {});
  // FakeMap's sectors are 0x1000 bytes long: region 0 starts on a sector boundary at 0x1000 but
  // ends inside that sector at 0x1100.
  EXPECT_TRUE(image.IsRegionStartSectorAligned(0, &map));
  EXPECT_FALSE(image.IsRegionEndSectorAligned(0, &map));
  EXPECT_FALSE(image.IsRegionStartSectorAligned(0, nullptr));

  // Setting a unit size flags the existing regions, and a region stored later is flagged on entry:
  // the one passed with false below comes back in units.
  image.SetUnitSize(0x800);
  EXPECT_TRUE(image.UsesUnits());
  for (uint32_t i = 0; i < 3; ++i) {
    ASSERT_EQ(image.GetRegion(i, &r), 0);
    EXPECT_TRUE(r.IsInUnits());
  }
  ASSERT_EQ(image.SetRegion(0, MemoryRegion(0, 1, false)), 0);
  ASSERT_EQ(image.GetRegion(0, &r), 0);
  EXPECT_TRUE(r.IsInUnits());
}

TEST(FileImage, RegionsFromMap) {
  const std::vector<MemoryRegion> flash = {MemoryRegion(0, 0x100000, false), MemoryRegion(0x4000000, 0x200000, false)};
  FileImage image;
  EXPECT_EQ(image.SetRegionsFromMap(nullptr), 4);
  FakeMap twoSlots(2, flash);
  ASSERT_EQ(image.SetRegionsFromMap(&twoSlots), 0);
  ASSERT_EQ(image.GetNumRegions(), 2u);
  MemoryRegion r;
  ASSERT_EQ(image.GetRegion(1, &r), 0);
  EXPECT_EQ(r.GetStart(), 0x4000000u);
  EXPECT_EQ(r.GetLength(), 0x200000u);
  EXPECT_FALSE(r.IsInUnits());

  FakeMap threeSlots(3, flash);  // a slot more than regions: left default
  ASSERT_EQ(image.SetRegionsFromMap(&threeSlots), 0);
  EXPECT_EQ(image.GetNumRegions(), 3u);
  EXPECT_FALSE(image.IsRegionValid(2));

  // One slot has no room for the second region, so the map is refused instead of being cut short;
  // a map without slots is refused as well.
  FakeMap oneSlot(1, flash);
  EXPECT_EQ(image.SetRegionsFromMap(&oneSlot), 4);
  FakeMap noSlot(0, flash);
  EXPECT_EQ(image.SetRegionsFromMap(&noSlot), 4);

  // The map's regions are not in units, but the image's unit size makes them so when they are
  // taken over.
  FileImage units;
  units.SetUnitSize(0x20000);
  ASSERT_EQ(units.SetRegionsFromMap(&twoSlots), 0);
  ASSERT_EQ(units.GetRegion(0, &r), 0);
  EXPECT_TRUE(r.IsInUnits());
}

TEST(FileImage, CommandRangeChecksStopAtFirstRefusal) {
  FileImage image;
  ASSERT_EQ(image.SetNumRegions(3), 0);
  for (uint32_t i = 0; i < 3; ++i) ASSERT_EQ(image.SetRegion(i, MemoryRegion(0x1000 * (i + 1), 0x10, false)), 0);
  FakeMap map(3, {});
  char text[64] = "";
  EXPECT_EQ(image.CheckCommandRanges(&map, text, sizeof(text), false), 0);
  EXPECT_EQ(map.checks, 3);
  // The regions start at 0x1000, 0x2000 and 0x3000, so the second one is refused and the third is
  // not asked about: 2 calls instead of 3. The code and text of the refusing check must reach the
  // caller unchanged. The counter is reset before each walk because it would otherwise add up.
  map.refused = 0x2000;
  map.checks = 0;
  EXPECT_EQ(image.CheckCommandRanges(&map, text, sizeof(text), true), 4);
  EXPECT_EQ(map.checks, 2);
  EXPECT_STREQ(text, "refused (ignoring secure)");
  map.checks = 0;
  EXPECT_EQ(image.CheckSecureCommandRanges(&map, text, sizeof(text)), 25);
  EXPECT_EQ(map.checks, 2);
  EXPECT_STREQ(text, "secure refused");
  EXPECT_EQ(image.CheckCommandRanges(nullptr, text, sizeof(text), false), 4);
  EXPECT_EQ(image.CheckSecureCommandRanges(nullptr, text, sizeof(text)), 4);
}

}  // namespace
}  // namespace VTX_PXK
