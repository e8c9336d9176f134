// The simulated flash's side file: bounded by the data it holds whatever
// the history, read record by record, an unfinished append at its end left
// out and damage before good records refused; and the temporary files its
// writers make: names that fit, and none left by a writer that died.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "sim/device_file.h"
#include "sim/flash_contents.h"
#include "sim_test_support.h"

namespace VTX_PXK {
namespace {

using namespace simtest;
using sim::FlashContents;

constexpr uint64_t kChunk = FlashContents::kChunk;
constexpr uint64_t kHead = 8 + 8 + 1 + 8;
constexpr uint64_t kRecord = 8 + 4 + kChunk + 4;

void PutLe(std::string& s, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) s.push_back(static_cast<char>(v >> (8 * i)));
}

/// A side file's header of the present form, from the format's rules.
std::string Head(uint64_t flashBytes, uint8_t eraseValue, uint64_t id = 0) {
  std::string s = "PXKSFL03";
  PutLe(s, flashBytes, 8);
  s.push_back(static_cast<char>(eraseValue));
  PutLe(s, id, 8);
  return s;
}

/// A record of chunk `index` holding `fill` (none: an erased chunk), its check word the zlib CRC-32.
std::string Record(uint64_t index, int fill) {
  std::string s;
  PutLe(s, index * kChunk, 8);
  PutLe(s, fill < 0 ? 0 : kChunk, 4);
  if (fill >= 0) s.append(kChunk, static_cast<char>(fill));
  PutLe(s, crc32(0, reinterpret_cast<const Bytef*>(s.data()), static_cast<uInt>(s.size())), 4);
  return s;
}

std::string FileOf(const std::string& path) {
  std::string s;
  EXPECT_TRUE(sim::ReadWholeFile(path, &s));
  return s;
}

// Whatever the history (one chunk written again and again, neighbouring
// chunks, scattered ones, erases between), the file stays within twice the
// bytes of its live chunks and its header, and holds what the flash holds.
TEST(FlashFile, AnyHistoryLeavesAFileWithinTwiceItsLiveData) {
  struct Step {
    uint64_t offset;
    uint64_t bytes;
    bool erase;
  };
  struct Case {
    const char* what;
    std::vector<Step> steps;
    int repeats;
  };
  const Case cases[] = {
      {"one place written again", {{3 * kChunk + 10, 4096, false}}, 200},
      {"neighbouring small writes", {{0, 4096, false}}, 300},
      {"a large write to one place", {{kChunk, 16 * kChunk, false}}, 12},
      {"writes and erases", {{5 * kChunk, 3 * kChunk, false}, {5 * kChunk, 2 * kChunk, true}}, 60},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const std::string path = dir.File("flash");
    FlashContents f(256 * kChunk, 0xFF);
    std::string error;
    uint64_t most = 0;
    for (int i = 0; i < c.repeats; ++i) {
      for (const Step& step : c.steps) {
        // Neighbouring writes move on by 4 KiB each time.
        const uint64_t at = std::string(c.what) == "neighbouring small writes" ? i * 4096u : step.offset;
        if (step.erase) {
          ASSERT_TRUE(f.Erase(at, step.bytes));
        } else {
          const std::vector<uint8_t> bytes(step.bytes, static_cast<uint8_t>(i));
          ASSERT_TRUE(f.Write(at, bytes.data(), bytes.size()));
        }
        ASSERT_TRUE(f.SaveChanges(path, &error)) << error;
        const uint64_t size = FileOf(path).size();
        ASSERT_LE(size, kHead + 2 * f.LiveChunks() * kChunk) << "after step " << i;
        most = std::max(most, size);
      }
    }
    FlashContents back(256 * kChunk, 0xFF);
    ASSERT_TRUE(back.Load(path, &error)) << error;
    std::vector<uint8_t> want(256 * kChunk), got(256 * kChunk);
    f.Read(0, want.data(), want.size());
    back.Read(0, got.data(), got.size());
    EXPECT_TRUE(want == got);
    EXPECT_EQ(0u, back.DroppedTailBytes());
    EXPECT_GT(most, kHead) << "the file held data";
  }
}

// A rewrite of the same bytes, or an erase of erased bytes, is no change:
// the file gets no record for it.
TEST(FlashFile, ARecordIsAppendedOnlyForAChunkWhoseBytesChanged) {
  TempDir dir;
  const std::string path = dir.File("flash");
  FlashContents f(16 * kChunk, 0xFF);
  const std::vector<uint8_t> bytes(3 * kChunk, 0x5A);
  std::string error;
  ASSERT_TRUE(f.Write(kChunk, bytes.data(), bytes.size()));
  ASSERT_TRUE(f.SaveChanges(path, &error)) << error;
  const std::string before = FileOf(path);
  ASSERT_TRUE(f.Write(kChunk, bytes.data(), bytes.size()));
  ASSERT_TRUE(f.Erase(8 * kChunk, 4 * kChunk));
  ASSERT_TRUE(f.SaveChanges(path, &error)) << error;
  EXPECT_TRUE(FileOf(path) == before);
}

// A tail that is not a whole good record is an append that did not finish:
// the flash keeps what the records before it say, the dropped bytes are
// told, and the next save writes the file whole. A bad record with good
// records after it is damage, refused with its reason and place.
TEST(FlashFile, AnUnfinishedTailIsLeftOutAndDamageBeforeGoodRecordsIsRefused) {
  const std::string good = Head(8 * kChunk, 0xFF) + Record(1, 0x11) + Record(2, 0x22);
  const std::string next = Record(1, 0x33);  // the append that did not finish
  std::string badCheck = next;
  badCheck[100] ^= 0x01;
  std::string badLength = next;
  badLength[8] = 0x07;
  struct Case {
    const char* what;
    std::string file;
    uint64_t dropped;  // bytes left out; with `refusal` empty
    const char* refusal;
  };
  const Case cases[] = {
      {"cut in its header", good + next.substr(0, 7), 7, ""},
      {"cut in its bytes", good + next.substr(0, 40000), 40000, ""},
      {"cut before its check word", good + next.substr(0, next.size() - 4), next.size() - 4, ""},
      {"zero-filled, one record long", good + std::string(kRecord, '\0'), kRecord, ""},
      {"zero-filled, longer than a record", good + std::string(3 * kRecord + 5, '\0'), 3 * kRecord + 5, ""},
      {"a last check word that fails", good + badCheck, kRecord, ""},
      {"a bad length in the last record", good + badLength, kRecord, ""},
      {"a bad check word before a good record", Head(8 * kChunk, 0xFF) + Record(1, 0x11) + badCheck + Record(2, 0x22),
       0, "check word mismatch at byte 65577"},
      {"a bad length before a good record", Head(8 * kChunk, 0xFF) + Record(1, 0x11) + badLength + Record(2, 0x22), 0,
       "bad record at byte 65577"},
      {"zeros before a good record",
       Head(8 * kChunk, 0xFF) + Record(1, 0x11) + std::string(kRecord, '\0') + Record(2, 0x22), 0,
       "check word mismatch at byte 65577"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const std::string path = dir.File("flash");
    std::string error;
    ASSERT_TRUE(sim::WriteFileAtomically(path, c.file, &error)) << error;
    FlashContents f(8 * kChunk, 0xFF);
    if (*c.refusal != '\0') {
      EXPECT_FALSE(f.Load(path, &error));
      EXPECT_EQ(path + ": " + c.refusal, error);
      continue;
    }
    ASSERT_TRUE(f.Load(path, &error)) << error;
    EXPECT_EQ(c.dropped, f.DroppedTailBytes());
    uint8_t one = 0, two = 0;
    f.Read(kChunk + 5, &one, 1);
    f.Read(2 * kChunk + 5, &two, 1);
    EXPECT_EQ(0x11, one) << "the chunk keeps what the good records say";
    EXPECT_EQ(0x22, two);
    const uint8_t b = 0x44;
    ASSERT_TRUE(f.Write(5 * kChunk, &b, 1));
    ASSERT_TRUE(f.SaveChanges(path, &error)) << error;
    EXPECT_EQ(kHead + 3 * kRecord, FileOf(path).size()) << "written whole, without the tail";
    FlashContents back(8 * kChunk, 0xFF);
    ASSERT_TRUE(back.Load(path, &error)) << error;
    EXPECT_EQ(0u, back.DroppedTailBytes());
    EXPECT_EQ(f.UsedRanges(), back.UsedRanges());
  }
}

// A side file of another device (its number differs: one a replaced device
// left) holds none of this device's bytes; one without a number matches any.
TEST(FlashFile, AFileOfAnotherDeviceLoadsAsAnErasedFlash) {
  TempDir dir;
  const std::string path = dir.File("flash");
  std::string error;
  struct Case {
    uint64_t fileId, deviceId;
    bool held;
  };
  const Case cases[] = {{7, 7, true}, {7, 9, false}, {0, 9, true}, {7, 0, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.fileId) + " " + std::to_string(c.deviceId));
    ASSERT_TRUE(sim::WriteFileAtomically(path, Head(4 * kChunk, 0xFF, c.fileId) + Record(1, 0x11), &error)) << error;
    FlashContents f(4 * kChunk, 0xFF);
    f.SetFileId(c.deviceId);
    ASSERT_TRUE(f.Load(path, &error)) << error;
    EXPECT_EQ(c.held ? 1u : 0u, f.LiveChunks());
    EXPECT_EQ(!c.held, f.IgnoredOtherFile());
  }
}

// The temporary name of a file whose name is near the longest a folder
// takes is shortened to fit, and such a file is written.
TEST(FlashFile, TemporaryNamesFitInAFileName) {
  TempDir dir;
  for (size_t length : {1u, 200u, 246u, 249u, 255u}) {
    SCOPED_TRACE(length);
    const std::string name(length, 'd');
    const std::string temporary = sim::TemporaryName(dir.File(name), 4194304, 99);
    const std::string last = temporary.substr(temporary.rfind('/') + 1);
    EXPECT_LE(last.size(), 255u);
    EXPECT_EQ(".tmp4194304.99", last.substr(last.size() - 14));
    std::string error;
    EXPECT_TRUE(sim::WriteFileAtomically(dir.File(name), "text", &error)) << error;
    EXPECT_EQ("text", FileOf(dir.File(name)));
  }
}

// What a writer killed between naming its file and the rename left is
// removed by the next holder of the device's lock; a running writer's
// file, another file's and a file of another form are kept.
TEST(FlashFile, TheTemporaryFilesOfDeadWritersAreRemoved) {
  TempDir dir;
  const pid_t child = fork();
  if (child == 0) _exit(0);
  ASSERT_GT(child, 0);
  ASSERT_EQ(child, waitpid(child, nullptr, 0));  // a process id no writer has now
  const std::string device = dir.File(std::string(249, 'v'));
  const std::string flash = sim::SimDeviceFile::ContentsPath(device);
  const std::vector<std::string> dead = {sim::TemporaryName(device, child, 0), sim::TemporaryName(flash, child, 3)};
  std::string otherForm = dead[0];
  otherForm.back() = 'x';
  const std::vector<std::string> kept = {sim::TemporaryName(device, getpid(), 1), otherForm,
                                         sim::TemporaryName(dir.File("other"), child, 0)};
  std::string error;
  for (const std::string& path : dead) ASSERT_TRUE(sim::WriteFileAtomically(path, "x", &error)) << error;
  for (const std::string& path : kept) ASSERT_TRUE(sim::WriteFileAtomically(path, "x", &error)) << error;
  sim::RemoveDeadWritersFiles({device, flash});
  for (const std::string& path : dead) EXPECT_NE(0, access(path.c_str(), F_OK)) << path;
  for (const std::string& path : kept) EXPECT_EQ(0, access(path.c_str(), F_OK)) << path;
}

}  // namespace
}  // namespace VTX_PXK
