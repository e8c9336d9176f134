/*
 * Puts the simulated device's stored state through save and load at three levels: the text of a
 * SimDeviceFile, the sparse FlashContents with its side file, and a whole SimService restarted on
 * the same path. Most tests write with one object and read back with a fresh one, so state left in
 * memory cannot stand in for what was stored. The side-file tests also rebuild, cut or alter the
 * raw bytes by hand, which ties them to the exact record sizes. FullDevice supplies the populated
 * device where a test needs many fields set.
 */
#include "sim/device_file.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "sim/bootrom_handler.h"
#include "sim/le_bytes.h"
#include "sim_test_support.h"

namespace VTX_PXK {
namespace {

using namespace simtest;
using sim::FlashContents;
using sim::SimDeviceFile;

// Fields are moved away from what the profile gives, so that a field lost in saving shows up. The
// check is EXPECT, not ASSERT, because a fatal assertion cannot be used in a function that returns
// a value; after a failed profile the function still goes on and returns a device.
SimDeviceFile FullDevice() {
  SimDeviceFile d;
  sim::ProfileOptions o;
  o.password = "pw";
  std::string error;
  EXPECT_TRUE(sim::MakeProfileDevice("nand-secure", o, &d, &error)) << error;
  d.unsupportedCommands = {0xF00B, 0xF00E};
  d.ramImageDigests = {Bytes(20, 0xAB)};
  d.hwidOverride = 0x7E0000AA;
  d.actionLog = {1, 2, 3};
  d.debugLog = {4, 5};
  d.faults = {"drop n=2", "open_fail channel=1 code=0x80040001"};
  d.AddHistory("one");
  d.AddHistory("two");
  d.sealed = true;
  d.passwordTriesLeft = 7;
  return d;
}

// Comparing the two texts alone would miss a field that both Format and Parse leave out, as the
// texts would then still agree. Selected fields are therefore compared directly as well.
TEST(SimDeviceFile, TextFormRoundTrips) {
  SimDeviceFile d = FullDevice();
  std::string text = d.Format();
  SimDeviceFile back;
  std::string error;
  ASSERT_TRUE(back.Parse(text, &error)) << error;
  EXPECT_EQ(text, back.Format());
  EXPECT_EQ(d.metrics, back.metrics);
  EXPECT_EQ(d.passwordDigest, back.passwordDigest);
  EXPECT_EQ(d.faults, back.faults);
  EXPECT_EQ(7u, back.passwordTriesLeft);
  EXPECT_TRUE(back.flash.kind == sim::FlashKind::kNand);
}

// Each case is one edit to a text that is otherwise well formed, so a refusal can be put down to
// that edit.
TEST(SimDeviceFile, RefusesBadFilesWithAReason) {
  std::string good = FullDevice().Format();
  struct Case {
    const char* what;
    std::string text;
  };
  auto replace = [&](const std::string& key, const std::string& line) {
    const std::string& t = good;
    // The newline in front ties the key to the start of a line, so the tail of a longer key does
    // not match. When nothing is found, npos + 1 wraps to 0 and it is the first line of the text
    // that gets replaced.
    size_t at = t.find("\n" + key + " = ");
    size_t end = t.find('\n', at + 1);
    return t.substr(0, at + 1) + line + t.substr(end);
  };
  const Case cases[] = {
      {"no format line", replace("format", "# nothing")},
      {"unknown key", good + "colour = blue\n"},
      {"odd hex", replace("mct", "mct = abc")},
      {"short secure-boot record", replace("bootrom.secure_boot", "bootrom.secure_boot = 00")},
      {"too many tries", replace("password.tries_left", "password.tries_left = 11")},
      {"no flash", replace("flash.size", "flash.size = 0")},
      {"not key = value", good + "just words\n"},
      {"bad number", replace("hardware_id", "hardware_id = 12z")},
  };
  for (const Case& c : cases) {
    SimDeviceFile d;
    std::string error;
    EXPECT_FALSE(d.Parse(c.text, &error)) << c.what;
    EXPECT_FALSE(error.empty()) << c.what;
  }
}

TEST(FlashContents, HoldsBytesSparselyAcrossChunks) {
  FlashContents f(4 * FlashContents::kChunk, 0xFF);
  Bytes data(100);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i);
  // Of the 100 bytes, 50 land at the end of chunk 0 and 50 at the start of chunk 1. The read below
  // begins 100 bytes earlier, so back[0..99] is fill, back[100..199] the data and back[200]
  // onwards fill again.
  uint64_t at = FlashContents::kChunk - 50;  // straddles two chunks
  ASSERT_TRUE(f.Write(at, data.data(), data.size()));
  Bytes back(300);
  ASSERT_TRUE(f.Read(at - 100, back.data(), back.size()));
  EXPECT_EQ(0xFF, back[99]);
  EXPECT_EQ(0, memcmp(back.data() + 100, data.data(), data.size()));
  EXPECT_EQ(0xFF, back[200]);
  // A range that crosses a chunk border must come back as one, here kChunk - 50 up to but not
  // including kChunk + 50. The data runs from 0 to 99 and so holds no 0xFF, the fill value.
  auto used = f.UsedRanges();
  ASSERT_EQ(1u, used.size());
  EXPECT_EQ(at, used.begin()->first);
  EXPECT_EQ(at + data.size(), used.begin()->second);
  // The first of these two bytes would still fit; the write is refused because the second does
  // not.
  EXPECT_FALSE(f.Write(4 * FlashContents::kChunk - 1, data.data(), 2)) << "past the end";
  EXPECT_FALSE(f.Read(4 * FlashContents::kChunk, back.data(), 1));
  ASSERT_TRUE(f.Erase(0, 4 * FlashContents::kChunk));
  EXPECT_TRUE(f.UsedRanges().empty());
}

TEST(FlashContents, SideFileRoundTripsAndRejectsDamage) {
  TempDir dir;
  std::string path = dir.File("flash");
  FlashContents f(8 * FlashContents::kChunk, 0x00);
  const uint8_t a[3] = {1, 2, 3};
  f.Write(5 * FlashContents::kChunk + 7, a, 3);
  f.Write(6 * FlashContents::kChunk, a, 1);
  std::string error;
  ASSERT_TRUE(f.Save(path, &error)) << error;
  std::string file;
  ASSERT_TRUE(sim::ReadWholeFile(path, &file));
  // Two chunks of the eight were touched, so two records and their framing must stay below the
  // size of three chunks.
  EXPECT_LT(file.size(), 3 * FlashContents::kChunk) << "erased chunks are not stored";

  FlashContents g(8 * FlashContents::kChunk, 0x00);
  ASSERT_TRUE(g.Load(path, &error)) << error;
  uint8_t b[3] = {};
  g.Read(5 * FlashContents::kChunk + 7, b, 3);
  EXPECT_EQ(0, memcmp(a, b, 3));

  FlashContents other(4 * FlashContents::kChunk, 0x00);
  EXPECT_FALSE(other.Load(path, &error)) << "a flash of another size";

  file[40] ^= 0x01;  // a byte of the first of the two records
  ASSERT_TRUE(sim::WriteFileAtomically(path, file, &error));
  EXPECT_FALSE(g.Load(path, &error));
  // The position in the message is 25, not the flipped byte 40: a check word shows that something
  // in the bytes it covers is wrong, not which byte.
  EXPECT_EQ(path + ": check word mismatch at byte 25", error);

  FlashContents fresh(FlashContents::kChunk, 0xFF);
  EXPECT_TRUE(fresh.Load(dir.File("missing"), &error)) << "no side file: an erased flash";
}

// Saving what changed appends a record per changed chunk to the file last
// saved or loaded; a later record of a chunk stands for it, an erased one
// included; an append whose commit was not written is left out on load.
TEST(FlashContents, SavingChangesAppendsTheChangedChunksAlone) {
  TempDir dir;
  const std::string path = dir.File("flash");
  constexpr uint64_t kChunk = FlashContents::kChunk;
  // With 64 chunks and four in use, the file stays far below one record per chunk, so the second
  // save takes the appending path and not the whole rewrite tested at the end.
  FlashContents f(64 * kChunk, 0xFF);
  const uint8_t a[3] = {1, 2, 3}, b[2] = {9, 8};
  f.Write(2 * kChunk, a, 3);
  f.Write(9 * kChunk + 5, a, 3);
  f.Write(30 * kChunk, a, 3);
  f.Write(40 * kChunk, a, 3);
  std::string error;
  ASSERT_TRUE(f.SaveChanges(path, &error)) << error;  // a file it never saw: saved whole
  std::string whole;
  ASSERT_TRUE(sim::ReadWholeFile(path, &whole));

  f.Write(9 * kChunk + 100, b, 2);
  f.Erase(2 * kChunk, kChunk);
  ASSERT_TRUE(f.SaveChanges(path, &error)) << error;
  std::string grown;
  ASSERT_TRUE(sim::ReadWholeFile(path, &grown));
  // A full record is 12 bytes of fields, the chunk's bytes and 4 more. An erased chunk's record
  // has no chunk bytes, which leaves 8 + 4 + 4 = 16, and the commit is 28 bytes. A change to the
  // file format has to be followed here.
  const uint64_t record = 8 + 4 + kChunk + 4, commit = 8 + 8 + 8 + 4;
  EXPECT_EQ(grown.size(), whole.size() + record + 16 + commit)
      << "the changed chunk and the erased one, appended, and their commit";
  EXPECT_EQ(grown.compare(0, whole.size(), whole), 0) << "what the file held is left as it was";
  ASSERT_TRUE(f.SaveChanges(path, &error)) << error;
  std::string same;
  ASSERT_TRUE(sim::ReadWholeFile(path, &same));
  EXPECT_EQ(same.size(), grown.size()) << "nothing changed, nothing written";

  FlashContents back(64 * kChunk, 0xFF);
  ASSERT_TRUE(back.Load(path, &error)) << error;
  // Range ends are exclusive: 3 bytes at offset 5 give 5 to 8. Chunk 2 is absent although its
  // first record is still in the file, because the later erased record overrides it.
  EXPECT_EQ((std::map<uint64_t, uint64_t>{{9 * kChunk + 5, 9 * kChunk + 8},
                                          {9 * kChunk + 100, 9 * kChunk + 102},
                                          {30 * kChunk, 30 * kChunk + 3},
                                          {40 * kChunk, 40 * kChunk + 3}}),
            back.UsedRanges());

  // A cut-off commit: the append it closes (chunk 9's record and chunk 2's)
  // is left out, the flash keeps what the whole save said, and the next
  // save writes the file whole again.
  ASSERT_TRUE(sim::WriteFileAtomically(path, grown.substr(0, grown.size() - 10), &error)) << error;
  // Cutting 10 bytes leaves 18 of the commit's 28, while both records before it are complete.
  // Dropping them is thus decided by the commit alone: chunk 2 shows its three bytes again and
  // chunk 9 lacks the range at offset 100.
  FlashContents cut(64 * kChunk, 0xFF);
  ASSERT_TRUE(cut.Load(path, &error)) << error;
  EXPECT_EQ((std::map<uint64_t, uint64_t>{{2 * kChunk, 2 * kChunk + 3},
                                          {9 * kChunk + 5, 9 * kChunk + 8},
                                          {30 * kChunk, 30 * kChunk + 3},
                                          {40 * kChunk, 40 * kChunk + 3}}),
            cut.UsedRanges());
  cut.Write(20 * kChunk, b, 2);
  // Appending behind the uncommitted records could let a later commit bring them into force. The
  // reload below shows that the old erase of chunk 2 stays out.
  ASSERT_TRUE(cut.SaveChanges(path, &error)) << error;
  FlashContents again(64 * kChunk, 0xFF);
  ASSERT_TRUE(again.Load(path, &error)) << error;
  EXPECT_EQ(cut.UsedRanges(), again.UsedRanges());

  // A file that would outgrow one record per chunk of the flash is saved whole.
  FlashContents small(2 * kChunk, 0xFF);
  // The same chunk is saved five times, with values 0 to 4. Appending alone would leave five
  // records for a flash of two chunks, so the file must be rewritten on the way.
  for (int i = 0; i < 5; ++i) {
    const uint8_t v = static_cast<uint8_t>(i);
    small.Write(kChunk + 1, &v, 1);
    ASSERT_TRUE(small.SaveChanges(path, &error)) << error;
  }
  std::string compact;
  ASSERT_TRUE(sim::ReadWholeFile(path, &compact));
  // The bound is 17 bytes of header plus two full records.
  EXPECT_LE(compact.size(), 8 + 8 + 1 + 2 * record);
  FlashContents last(2 * kChunk, 0xFF);
  ASSERT_TRUE(last.Load(path, &error)) << error;
  uint8_t v = 0xFF;
  last.Read(kChunk + 1, &v, 1);
  EXPECT_EQ(v, 4);
}

// A side file of the earlier form (one check word over the whole file)
// loads, and the next save of changes writes it whole in the present form.
TEST(FlashContents, ASideFileOfTheWholeFileCheckFormLoads) {
  TempDir dir;
  const std::string path = dir.File("flash");
  constexpr uint64_t kChunk = FlashContents::kChunk;
  std::string file = std::string("PXKSFL01", 8);
  // Appends the low byte first: put(0x0102, 2) would add 0x02 and then 0x01.
  auto put = [&file](uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) file.push_back(static_cast<char>(v >> (8 * i)));
  };
  put(4 * kChunk, 8);
  file.push_back(static_cast<char>(0xFF));
  put(3 * kChunk, 8);
  put(kChunk, 4);
  std::string chunk(kChunk, static_cast<char>(0xFF));
  chunk[10] = 0x42;
  file += chunk;
  // The check word covers the bytes gathered so far, magic and header included, so it has to be
  // computed and appended last.
  put(sim::CheckWord(reinterpret_cast<const uint8_t*>(file.data()), file.size()), 4);
  std::string error;
  ASSERT_TRUE(sim::WriteFileAtomically(path, file, &error)) << error;
  FlashContents f(4 * kChunk, 0xFF);
  ASSERT_TRUE(f.Load(path, &error)) << error;
  EXPECT_EQ((std::map<uint64_t, uint64_t>{{3 * kChunk + 10, 3 * kChunk + 11}}), f.UsedRanges());
  const uint8_t b = 7;
  f.Write(1, &b, 1);
  ASSERT_TRUE(f.SaveChanges(path, &error)) << error;
  std::string now;
  ASSERT_TRUE(sim::ReadWholeFile(path, &now));
  EXPECT_EQ(now.substr(0, 8), "PXKSFL04");
  FlashContents back(4 * kChunk, 0xFF);
  ASSERT_TRUE(back.Load(path, &error)) << error;
  EXPECT_EQ(f.UsedRanges(), back.UsedRanges());
}

// A writer killed in the middle of a save (here by its file-size limit)
// leaves the file as it was and no temporary file beside it.
TEST(SimDeviceFile, AWriterKilledWhileSavingLeavesNoTemporaryFile) {
  TempDir dir;
  const std::string path = dir.File("d.pxksim");
  std::string error;
  ASSERT_TRUE(sim::WriteFileAtomically(path, "before\n", &error)) << error;
  const pid_t pid = fork();
  if (pid == 0) {
    // The child inherits signal settings. Were SIGXFSZ ignored, the oversized write would fail
    // with an error instead of killing the process, and the test would not reach the case it is
    // after.
    signal(SIGXFSZ, SIG_DFL);
    // The limit is set in the child, so the test process keeps its own. The child tries to write 1
    // MiB and may not go past 4096 bytes.
    struct rlimit limit = {4096, 4096};
    setrlimit(RLIMIT_FSIZE, &limit);
    std::string ignored;
    sim::WriteFileAtomically(path, std::string(1 << 20, 'x'), &ignored);
    // Reached only if the save was not killed. _exit skips destructors and exit handlers, so the
    // child neither removes the shared temporary directory nor flushes the parent's buffered
    // output; the parent then sees a normal exit and fails the WIFSIGNALED check.
    _exit(0);
  }
  ASSERT_GT(pid, 0);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status)) << "the writer was to be killed by its limit";
  EXPECT_EQ(WTERMSIG(status), SIGXFSZ);
  EXPECT_EQ((std::vector<std::string>{"d.pxksim"}), dir.List());
  std::string text;
  ASSERT_TRUE(sim::ReadWholeFile(path, &text));
  EXPECT_EQ(text, "before\n");
}

TEST(SimDeviceFile, SavingLeavesNoTemporaryFilesBehind) {
  TempDir dir;
  std::string path = dir.File("d.pxksim");
  SimDeviceFile d = FullDevice();
  std::string error;
  ASSERT_TRUE(d.Save(path, true, &error)) << error;
  // One field is changed between the saves, so the load below can tell the second file from the
  // first.
  d.sealed = false;
  ASSERT_TRUE(d.Save(path, true, &error)) << error;
  EXPECT_EQ((std::vector<std::string>{"d.pxksim", "d.pxksim.flash"}), dir.List());
  SimDeviceFile back;
  ASSERT_TRUE(back.Load(path, &error)) << error;
  EXPECT_FALSE(back.sealed);
}

TEST(SimDeviceFile, DeviceStateSurvivesTwoServiceInstances) {
  FastClock clock(20);
  ScopedClock scoped(&clock);
  TempDir dir;
  std::string path = dir.File("d.pxksim");
  WriteProfileDevice(
      path, "nor-password", [](SimDeviceFile& f) { f.passwordOnOpen = false; }, "pw");
  const uint8_t data[4] = {0xDE, 0xAD, 0xBE, 0xEF};
  {
    // This block ends before the second service is created, so the second has to take its state
    // from disk.
    std::shared_ptr<sim::SimService> service;
    std::string error;
    ASSERT_EQ(kServiceOk, sim::SimService::Create({path}, &service, &error)) << error;
    std::shared_ptr<Device> d = FirstDevice(*service);
    ASSERT_TRUE(d);
    RecordingChannelSink sink;
    std::shared_ptr<Channel> ch;
    ASSERT_EQ(kServiceOk, d->OpenChannel(kChannelNames[0], &sink, &ch));
    Bytes reply;
    // The wrong password comes first: it takes the count from 10 to 9, and the right one puts it
    // back to 10. The final count alone would not show that the refusal was counted, so the
    // history is searched for it too.
    ASSERT_TRUE(Exchange(*ch, sink, BootromRequest(1, 0xF006, Sha1Of("nope")), &reply));
    ASSERT_TRUE(Exchange(*ch, sink, BootromRequest(2, 0xF006, Sha1Of("pw")), &reply));
    ASSERT_TRUE(Exchange(*ch, sink, BootromRequest(3, 0xF003), &reply));
    service->DeviceAt(0)->Modify([&](SimDeviceFile& f) { f.contents.Write(0x40000, data, 4); });
    ch.reset();
  }
  {
    std::shared_ptr<sim::SimService> service;
    std::string error;
    ASSERT_EQ(kServiceOk, sim::SimService::Create({path}, &service, &error)) << error;
    SimDeviceFile s = service->DeviceAt(0)->Snapshot();
    EXPECT_TRUE(s.sealed);
    EXPECT_EQ(10u, s.passwordTriesLeft);
    uint8_t back[4] = {};
    s.contents.Read(0x40000, back, 4);
    EXPECT_EQ(0, memcmp(data, back, 4));
    std::string history;
    for (auto& h : s.history) history += h + "\n";
    EXPECT_NE(std::string::npos, history.find("password refused, tries left 9"));
    EXPECT_NE(std::string::npos, history.find("freshness seal applied"));
  }
}

// What is not a regular file of a bounded size is refused without a read
// that waits or grows without end, and the reason is given.
TEST(FlashContents, ReaderTakesOnlyRegularFilesOfBoundedSize) {
  TempDir dir;
  const std::string fifo = dir.File("fifo"), big = dir.File("big");
  // Opening a FIFO that has no writer normally blocks, so a reader that opened first and asked
  // later would hang here. /dev/zero stands for the opposite case, input without an end.
  ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
  std::string error;
  ASSERT_TRUE(sim::WriteFileAtomically(big, std::string(100, 'x'), &error)) << error;
  struct Case {
    std::string path;
    uint64_t maxBytes;
    const char* why;
  };
  const Case cases[] = {
      {fifo, sim::kMaxReadFileBytes, "not a regular file"},
      {"/dev/zero", sim::kMaxReadFileBytes, "not a regular file"},
      {dir.path(), sim::kMaxReadFileBytes, "not a regular file"},
      {big, 99, "larger than 99 bytes"},
      {dir.File("missing"), sim::kMaxReadFileBytes, "No such file or directory"},
  };
  for (const Case& c : cases) {
    // The preset text shows that a failed read leaves the caller's string alone.
    std::string data = "untouched", why;
    EXPECT_FALSE(sim::ReadWholeFile(c.path, &data, &why, c.maxBytes)) << c.path;
    EXPECT_EQ(c.why, why) << c.path;
    EXPECT_EQ("untouched", data) << c.path;
  }
  std::string data;
  // The limit is inclusive: 100 bytes pass with a limit of 100, while 99 refused the same file
  // above.
  EXPECT_TRUE(sim::ReadWholeFile(big, &data, nullptr, 100));
  EXPECT_EQ(std::string(100, 'x'), data);

  // A flash side file is read as a stream, never whole: one of another kind
  // is refused by its first bytes, and one that is not a regular file at once.
  FlashContents flash(FlashContents::kChunk, 0xFF);
  ASSERT_TRUE(sim::WriteFileAtomically(big, std::string(2 * FlashContents::kChunk, 'x'), &error)) << error;
  EXPECT_FALSE(flash.Load(big, &error));
  EXPECT_EQ(big + ": not a simulated flash file", error);
  EXPECT_FALSE(flash.Load(fifo, &error));
  EXPECT_EQ("cannot read " + fifo + ": not a regular file", error);
}

TEST(SimDeviceFile, BrokenDeviceFileFailsTheService) {
  TempDir dir;
  std::string path = dir.File("bad.pxksim");
  std::string error;
  // The first two lines are acceptable, so the third is what stops the parse, and its reason must
  // come out through Create.
  ASSERT_TRUE(sim::WriteFileAtomically(path, "format = 1\nflash.size = 0x1000\nwhat = ever\n", &error));
  std::shared_ptr<sim::SimService> service;
  EXPECT_TRUE(ServiceFailed(sim::SimService::Create({path}, &service, &error)));
  EXPECT_NE(std::string::npos, error.find("unknown key"));
  EXPECT_FALSE(service);
}

TEST(SimDeviceFile, DeviceListSplitsOnColons) {
  // Leading, doubled and trailing colons yield no empty entries, and a slash is part of a path.
  EXPECT_EQ((std::vector<std::string>{"a", "b/c", "d"}), sim::SimService::SplitDeviceList(":a::b/c:d:"));
  EXPECT_TRUE(sim::SimService::SplitDeviceList("").empty());
}

}  // namespace
}  // namespace VTX_PXK
