// The simulated flash's side file: bounded by the data it holds whatever
// the history, read record by record, an unfinished append at its end left
// out whatever of it a crash wrote, and damage before a good commit (or,
// in the form without commits, a good record) refused; and the temporary
// files its writers make: names that fit, and none left by a writer that
// died.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <cstring>
#include <functional>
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
constexpr uint64_t kCommit = 8 + 8 + 8 + 4;
constexpr uint64_t kPage = 4096;

void PutLe(std::string& s, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) s.push_back(static_cast<char>(v >> (8 * i)));
}

/// A side file's header of the form without commits, from the format's rules.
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

/// A commit record of file number `id` closing the records from byte `start` on.
std::string Commit(uint64_t id, uint64_t start) {
  std::string s = "PXKSFLCM";
  PutLe(s, id, 8);
  PutLe(s, start, 8);
  PutLe(s, crc32(0, reinterpret_cast<const Bytef*>(s.data()), static_cast<uInt>(s.size())), 4);
  return s;
}

std::string FileOf(const std::string& path) {
  std::string s;
  EXPECT_TRUE(sim::ReadWholeFile(path, &s));
  return s;
}

/// All the bytes of a flash.
std::vector<uint8_t> BytesOf(const FlashContents& f) {
  std::vector<uint8_t> bytes(f.Size());
  f.Read(0, bytes.data(), bytes.size());
  return bytes;
}

/// The next save of `f` (one byte changed) writes the file whole: its
/// header, a record per live chunk and a commit; it loads as `f` holds it.
void ExpectWrittenWhole(FlashContents& f, const std::string& path) {
  const uint8_t b = 0x44;
  ASSERT_TRUE(f.Write(f.Size() - 1, &b, 1));
  std::string error;
  ASSERT_TRUE(f.SaveChanges(path, &error)) << error;
  EXPECT_EQ(kHead + f.LiveChunks() * kRecord + kCommit, FileOf(path).size()) << "written whole, without the tail";
  FlashContents back(f.Size(), f.EraseValue());
  ASSERT_TRUE(back.Load(path, &error)) << error;
  EXPECT_EQ(0u, back.DroppedTailBytes());
  EXPECT_TRUE(BytesOf(f) == BytesOf(back));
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
        ASSERT_LE(size, kHead + kCommit + 2 * f.LiveChunks() * kChunk) << "after step " << i;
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
    EXPECT_GT(most, kHead + kCommit) << "the file held data";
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

// In the form without commits a tail that is not a whole good record is
// an append that did not finish where it is the last record, zeros or
// anything from which no good record follows: the flash keeps what the
// records before it say, the dropped bytes are told, and the next save
// writes the file whole. A bad record with a good record after it, where
// its length says or anywhere else, is damage, refused with its reason and
// place.
TEST(FlashFile, AnUnfinishedTailIsLeftOutAndDamageBeforeGoodRecordsIsRefused) {
  const std::string good = Head(8 * kChunk, 0xFF) + Record(1, 0x11) + Record(2, 0x22);
  const std::string next = Record(1, 0x33);  // the append that did not finish
  const std::string three = next + Record(3, 0x55) + Record(4, 0x66);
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
      {"three records, their first 5000 bytes written",
       good + three.substr(0, 5000) + std::string(three.size() - 5000, '\0'), 3 * kRecord, ""},
      {"the last record cut in half, zeros after",
       good + next.substr(0, kRecord / 2) + std::string(kRecord / 2 + kRecord, '\0'), 2 * kRecord, ""},
      {"a cut header, zeros after", good + next.substr(0, 7) + std::string(40, '\0'), 47, ""},
      {"a bad check word before a good record", Head(8 * kChunk, 0xFF) + Record(1, 0x11) + badCheck + Record(2, 0x22),
       0, "check word mismatch at byte 65577"},
      {"a bad length before a good record", Head(8 * kChunk, 0xFF) + Record(1, 0x11) + badLength + Record(2, 0x22), 0,
       "bad record at byte 65577"},
      {"zeros before a good record",
       Head(8 * kChunk, 0xFF) + Record(1, 0x11) + std::string(kRecord, '\0') + Record(2, 0x22), 0,
       "check word mismatch at byte 65577"},
      {"a cut record before a good one where its length does not say",
       Head(8 * kChunk, 0xFF) + Record(1, 0x11) + badLength.substr(0, 1001) + Record(2, 0x22), 0,
       "bad record at byte 65577"},
      {"a bad record before a good erased one", Head(8 * kChunk, 0xFF) + Record(1, 0x11) + badCheck + Record(2, -1), 0,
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
    if (!f.Load(path, &error)) {
      ADD_FAILURE() << error;
      continue;
    }
    EXPECT_EQ(c.dropped, f.DroppedTailBytes());
    EXPECT_EQ(path + ": dropped an unfinished tail of " + std::to_string(c.dropped) +
                  " bytes (an append that did not finish)",
              f.DroppedTailNotice(path));
    uint8_t one = 0, two = 0;
    f.Read(kChunk + 5, &one, 1);
    f.Read(2 * kChunk + 5, &two, 1);
    EXPECT_EQ(0x11, one) << "the chunk keeps what the good records say";
    EXPECT_EQ(0x22, two);
    EXPECT_EQ(2u, f.LiveChunks());
    ExpectWrittenWhole(f, path);
  }
}

/// A side file as the product writes it: chunks 1 and 2 saved whole, chunk
/// 3 appended (`*before`), then chunks 1, 4 and 5 changed and appended
/// (`*after`); `*last` holds the flash as `*before` leaves it.
void WriteHistory(const std::string& path, std::string* before, std::string* after, std::vector<uint8_t>* last) {
  FlashContents f(16 * kChunk, 0xFF);
  std::string error;
  auto fill = [&f](uint64_t index, uint8_t value) {
    const std::vector<uint8_t> bytes(kChunk, value);
    ASSERT_TRUE(f.Write(index * kChunk, bytes.data(), bytes.size()));
  };
  fill(1, 0x11);
  fill(2, 0x22);
  ASSERT_TRUE(f.Save(path, &error)) << error;
  fill(3, 0x33);
  ASSERT_TRUE(f.SaveChanges(path, &error)) << error;
  *before = FileOf(path);
  *last = BytesOf(f);
  fill(1, 0x71);
  fill(4, 0x44);
  fill(5, 0x55);
  ASSERT_TRUE(f.SaveChanges(path, &error)) << error;
  *after = FileOf(path);
  ASSERT_EQ(before->size() + 3 * kRecord + kCommit, after->size()) << "three records and their commit appended";
}

// The pages of an append that did not finish reach the disk in any order,
// each whole or zero, and the file may end anywhere in them: whatever of
// them a crash leaves, the flash is what the last commit says, the append
// is told as dropped, and the next save writes the file whole.
TEST(FlashFile, WhateverPagesOfAnUnfinishedAppendACrashLeavesTheLastCommitHolds) {
  struct Range {
    uint64_t from, to;  // bytes of the append, counted from its start
  };
  struct Case {
    const char* what;
    std::vector<Range> written;  // as written; the rest of the append zero
    uint64_t kept;               // bytes of the append the file holds
  };
  // Where the append starts, and the pages of the file over its bytes
  // [from, to); its commit is written once its records are on the disk.
  constexpr uint64_t start = kHead + 3 * kRecord + 2 * kCommit, records = 3 * kRecord, append = records + kCommit;
  auto pages = [](uint64_t from, uint64_t to) {
    return Range{(start + from) / kPage * kPage - start, (start + to + kPage - 1) / kPage * kPage - start};
  };
  std::vector<Range> everyOtherPage;
  for (uint64_t at = pages(0, 1).to; at < records; at += 2 * kPage)
    everyOtherPage.push_back({at, std::min(at + kPage, records)});
  const Case cases[] = {
      {"its first 5000 bytes written", {{0, 5000}}, append},
      {"the pages of its middle record written", {pages(kRecord, 2 * kRecord)}, append},
      {"its last record cut in half", {{0, 2 * kRecord + kRecord / 2}}, append},
      {"its last header cut, zeros after", {{0, 2 * kRecord + 7}}, append},
      {"every other page written", everyOtherPage, append},
      {"all but its first record", {{kRecord, records}}, append},
      {"its records whole, no commit", {{0, 3 * kRecord}}, append},
      {"nothing written", {}, append},
      {"its records whole, cut in the commit", {{0, append}}, append - 10},
      {"cut in its second record", {{0, append}}, kRecord + 300},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const std::string path = dir.File("flash");
    std::string before, after;
    std::vector<uint8_t> last;
    WriteHistory(path, &before, &after, &last);
    ASSERT_EQ(start, before.size());
    std::string tail(append, '\0');
    for (const Range& r : c.written) tail.replace(r.from, r.to - r.from, after, start + r.from, r.to - r.from);
    tail.resize(c.kept);
    std::string error;
    ASSERT_TRUE(sim::WriteFileAtomically(path, before + tail, &error)) << error;
    FlashContents f(16 * kChunk, 0xFF);
    if (!f.Load(path, &error)) {
      ADD_FAILURE() << error;
      continue;
    }
    EXPECT_EQ(c.kept, f.DroppedTailBytes());
    EXPECT_TRUE(BytesOf(f) == last) << "the flash the last commit closes";
    ExpectWrittenWhole(f, path);
  }
}

// A bad record or commit with a good commit after it is damage, not a
// crash (the records of an append are on the disk before its commit is
// written): refused with its reason and place.
TEST(FlashFile, DamageBeforeAGoodCommitIsRefused) {
  TempDir dir;
  const std::string path = dir.File("flash");
  std::string before, after;
  std::vector<uint8_t> last;
  WriteHistory(path, &before, &after, &last);
  const uint64_t firstCommit = kHead + 2 * kRecord, append = before.size();
  struct Case {
    const char* what;
    std::function<void(std::string&)> damage;
    uint64_t at;
    const char* refusal;
  };
  const Case cases[] = {
      {"a byte of a saved record", [](std::string& f) { f[kHead + 100] ^= 0x01; }, kHead, "check word mismatch"},
      {"a saved record's length", [](std::string& f) { f[kHead + kRecord + 8] = 0x07; }, kHead + kRecord, "bad record"},
      {"a record of the append zeroed, its commit written",
       [=](std::string& f) { f.replace(append + kRecord, kRecord, kRecord, '\0'); }, append + kRecord,
       "check word mismatch"},
      {"a commit's check word", [=](std::string& f) { f[firstCommit + kCommit - 1] ^= 0x01; }, firstCommit,
       "bad commit record"},
      {"a commit of other records",
       [=](std::string& f) { f.replace(firstCommit, kCommit, Commit(0, kHead + kRecord)); }, firstCommit,
       "bad commit record"},
      {"a commit of another file", [=](std::string& f) { f.replace(firstCommit, kCommit, Commit(9, kHead)); },
       firstCommit, "bad commit record"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string file = after;
    c.damage(file);
    std::string error;
    ASSERT_TRUE(sim::WriteFileAtomically(path, file, &error)) << error;
    FlashContents f(16 * kChunk, 0xFF);
    EXPECT_FALSE(f.Load(path, &error));
    EXPECT_EQ(path + ": " + c.refusal + " at byte " + std::to_string(c.at), error);
  }
  // The commit rebuilt from the format's rules is the one the product writes.
  ASSERT_EQ(Commit(0, kHead), after.substr(firstCommit, kCommit));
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
