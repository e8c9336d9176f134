// Device files the simulated device cannot use or keep: names that are not
// regular files are refused at once (never read without end), a lock that
// cannot be made refuses the device as a busy one, and a flash write whose
// bytes cannot be written to the device files fails the run, told once.
// The flash file: bounded by the data it holds after a long history, read
// in the memory of its live chunks (and refused with a reason where that
// memory is not there), an unfinished append at its end left out and
// damage refused; maintenance kept before it is answered, a description cut
// short refused, a device replaced by create --force that loads old or new,
// long device names that keep their changes, and no temporary file a killed
// writer left.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "program_run.h"

namespace VTX_PXK {
namespace {

using test_support::CountOf;
using test_support::ProgramOptions;
using test_support::ProgramOutput;
using test_support::ReadWholeFile;
using test_support::WriteWholeFile;

constexpr uint32_t kAddress = 0x1100000;
constexpr uint64_t kChunk = sim::FlashContents::kChunk;
constexpr uint64_t kHead = 8 + 8 + 1 + 8;
constexpr uint64_t kRecord = 8 + 4 + kChunk + 4;
constexpr uint64_t kCommit = 8 + 8 + 8 + 4;
constexpr uint32_t kBase = 0x1000000;  // the nor profile's flash base
// Long enough for any loaded machine; a run that would hang is ended by it.
constexpr unsigned kRunSeconds = 240;
const char kBusyLine[] =
    "\n\nError: USB loader channel busy -- if you aren't running another instance of PXK, reset your device";

std::string Pattern(size_t n, uint8_t seed) {
  std::string b(n, '\0');
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<char>(seed + i * 7 + (i >> 8));
  return b;
}

// Run options that end a run that outlasts kRunSeconds and, with `maxFileBytes`,
// let it write no file past that size (as a full disk would stop it; the
// limit holds for root too).
ProgramOptions Bounded(rlim_t maxFileBytes = 0) {
  ProgramOptions options;
  options.setUp = [maxFileBytes] {
    alarm(kRunSeconds);
    if (maxFileBytes == 0) return;
    signal(SIGXFSZ, SIG_IGN);  // a write past the limit fails with EFBIG instead
    const struct rlimit limit = {maxFileBytes, maxFileBytes};
    if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(127);
  };
  return options;
}

/// A record of the flash file's present form for chunk `index` filled with
/// `fill`, from the format's rules (its check word the zlib CRC-32).
std::string Record(uint64_t index, uint8_t fill) {
  std::string s;
  for (int i = 0; i < 8; ++i) s.push_back(static_cast<char>((index * kChunk) >> (8 * i)));
  for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>(kChunk >> (8 * i)));
  s.append(kChunk, static_cast<char>(fill));
  const uLong crc = crc32(0, reinterpret_cast<const Bytef*>(s.data()), static_cast<uInt>(s.size()));
  for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>(crc >> (8 * i)));
  return s;
}

/// The commit record that closes the records appended to the flash file
/// `file` from byte `start` on, from the format's rules (the file's number
/// is in its header).
std::string Commit(const std::string& file, uint64_t start) {
  std::string s = "PXKSFLCM" + file.substr(17, 8);
  for (int i = 0; i < 8; ++i) s.push_back(static_cast<char>(start >> (8 * i)));
  const uLong crc = crc32(0, reinterpret_cast<const Bytef*>(s.data()), static_cast<uInt>(s.size()));
  for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>(crc >> (8 * i)));
  return s;
}

class PxkSimDeviceFilesRunTest : public test_support::SimRunTest {
 protected:
  void SetUp() override {
    SimRunTest::SetUp();
    if (IsSkipped()) return;
    MakeDevice("nor");
    ASSERT_TRUE(WriteWholeFile(Path("data.bin"), data_));
  }
  ProgramOutput WriteData(const std::string& devices, const ProgramOptions& options) const {
    return Pxk({"-IG", "WRITE", "0x1100000", "data.bin"}, devices, options);
  }
  // The bytes the device file keeps where the data is written.
  std::string Flash() const {
    const sim::SimDeviceFile d = LoadSimDevice(device_);
    std::string bytes(data_.size(), '\0');
    d.contents.Read(kAddress - d.flash.base, reinterpret_cast<uint8_t*>(&bytes[0]), bytes.size());
    return bytes;
  }

  const std::string data_ = Pattern(0x1000, 5);
};

// A FIFO or a device named as the device file, or a FIFO beside it as its
// flash, would be read without end (a FIFO without a writer never even
// opens): each is refused at once with a line naming it, as an unreadable
// device file is.
TEST_F(PxkSimDeviceFilesRunTest, DeviceFilesThatAreNotRegularFilesAreRefusedAtOnce) {
  const std::string fifo = Path("fifo.pxksim");
  ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
  const std::string withFifoFlash = NewSimDevice("nor");
  const std::string flash = sim::SimDeviceFile::ContentsPath(withFifoFlash);
  unlink(flash.c_str());
  ASSERT_EQ(0, mkfifo(flash.c_str(), 0600));
  struct Case {
    const char* what;
    std::string devices, named;
  };
  const Case cases[] = {
      {"a FIFO", fifo, fifo},
      {"a device without end", "/dev/zero", "/dev/zero"},
      {"a FIFO as its flash", withFifoFlash, flash},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const ProgramOutput run = WriteData(c.devices, Bounded());
    EXPECT_EQ(36, run.exitCode) << run.out;
    EXPECT_EQ(1u, CountOf(run.out, "cannot read " + c.named + ": not a regular file")) << run.out;
  }
  // A device file that was never made ends alike, with the cause.
  const std::string missing = Path("missing.pxksim");
  const ProgramOutput run = WriteData(missing, Bounded());
  EXPECT_EQ(36, run.exitCode) << run.out;
  EXPECT_NE(std::string::npos, run.out.find("cannot read " + missing + ": " + strerror(ENOENT))) << run.out;
}

// Where the lock file cannot be made, two programs could share the device:
// it is refused as a busy one, with the lock file and the cause, and keeps
// its bytes; a pxk-sim change is refused alike and writes nothing. (A
// folder without write permission would show it too, but not to root, who
// may write there.)
TEST_F(PxkSimDeviceFilesRunTest, ALockFileThatCannotBeMadeRefusesTheDeviceAsBusy) {
  const std::string lock = sim::SimDeviceFile::LockPath(device_);
  const std::string flashBefore = ReadWholeFile(sim::SimDeviceFile::ContentsPath(device_));
  struct Case {
    const char* what;
    std::string target;  // of the symbolic link made as the lock file
    int cause;
  };
  const Case cases[] = {
      {"a link into a missing folder", Path("gone/device.lock"), ENOENT},
      {"a link to itself", lock, ELOOP},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    unlink(lock.c_str());
    ASSERT_EQ(0, symlink(c.target.c_str(), lock.c_str()));
    const ProgramOutput run = WriteData(device_, Bounded());
    EXPECT_EQ(35, run.exitCode) << run.out;
    EXPECT_NE(std::string::npos, run.out.find(kBusyLine)) << run.out;
    EXPECT_EQ(1u, CountOf(run.out, "cannot make the lock file " + lock + ": " + strerror(c.cause))) << run.out;
    EXPECT_TRUE(ReadWholeFile(sim::SimDeviceFile::ContentsPath(device_)) == flashBefore);
    const std::string description = ReadWholeFile(device_);
    const ProgramOutput set = RunSim({"set", device_, "loader.k", "v"});
    EXPECT_EQ(1, set.exitCode) << set.out;
    EXPECT_EQ(1u, CountOf(set.out, "cannot make the lock file " + lock + ": " + strerror(c.cause))) << set.out;
    EXPECT_EQ(description, ReadWholeFile(device_));
  }
  unlink(lock.c_str());
  const ProgramOutput run = WriteData(device_, Bounded());
  EXPECT_EQ(0, run.exitCode) << run.out;
  EXPECT_TRUE(Flash() == data_);
}

// A write whose flash the device cannot write to its files fails the run
// (the region's completion is refused), and the trouble is told once however
// often the device tries again. The size limit lets the description through
// but not a flash file that holds data, as a disk with little room left.
TEST_F(PxkSimDeviceFilesRunTest, AFlashWriteTheDeviceCannotKeepFailsTheRunAndIsToldOnce) {
  const std::string flash = sim::SimDeviceFile::ContentsPath(device_);
  const std::string description = ReadWholeFile(device_);
  ASSERT_LT(description.size() + 0x1000, 0x8000u) << "the description fits under the limit";
  const ProgramOutput run = WriteData(device_, Bounded(0x8000));
  EXPECT_NE(0, run.exitCode) << run.out;
  EXPECT_EQ(1u, CountOf(run.out, "cannot write " + flash + ": " + strerror(EFBIG))) << run.out;
  EXPECT_FALSE(Flash() == data_);

  // With room again the same write goes through.
  const ProgramOutput again = WriteData(device_, Bounded());
  EXPECT_EQ(0, again.exitCode) << again.out;
  EXPECT_TRUE(Flash() == data_);
}

// ------------------------------------------------------------ the flash file

class PxkSimFlashFileRunTest : public test_support::SimRunTest {
 protected:
  std::string FlashPath() const { return sim::SimDeviceFile::ContentsPath(device_); }
  /// The device's flash bytes at address `address` (from the flash's start on eMMC).
  std::string FlashAt(uint32_t address, size_t n) const {
    const sim::SimDeviceFile d = LoadSimDevice(device_);
    std::string bytes(n, '\0');
    d.contents.Read(address - d.flash.base, reinterpret_cast<uint8_t*>(&bytes[0]), n);
    return bytes;
  }
  /// WRITEs `data` at `address` (a block number on eMMC); a failure with pxk's output.
  void Write(uint32_t address, const std::string& data) const {
    ASSERT_TRUE(WriteWholeFile(Path("data.bin"), data));
    char at[16];
    snprintf(at, sizeof(at), "0x%X", address);
    const ProgramOutput run = Pxk({"-IG", "WRITE", at, "data.bin"});
    ASSERT_EQ(0, run.exitCode) << run.out;
  }
  /// The device's flash file size and the bound its live chunks give it.
  void ExpectWithinBound(const std::string& when) const {
    const sim::SimDeviceFile d = LoadSimDevice(device_);
    EXPECT_LE(ReadWholeFile(FlashPath()).size(), kHead + kCommit + 2 * d.contents.LiveChunks() * kChunk) << when;
  }
};

// A long history of small writes, to one place and to neighbouring blocks,
// leaves a flash file within twice its live data.
TEST_F(PxkSimFlashFileRunTest, ALongHistoryOfSmallWritesStaysWithinTwiceTheLiveData) {
  MakeDevice("nor");
  for (int i = 0; i < 12; ++i) {
    const uint32_t address = i % 2 == 0 ? kAddress : kAddress + 0x10000u * (1 + i / 2);
    Write(address, test_support::Pattern(0x1000, static_cast<uint8_t>(i)));
    ExpectWithinBound("after write " + std::to_string(i));
  }
  EXPECT_TRUE(FlashAt(kAddress, 0x1000) == test_support::Pattern(0x1000, 10));
}

// A flash file grown by a long history (every record of one chunk) is read
// as a stream: INFO runs in far less memory than the file holds.
TEST_F(PxkSimFlashFileRunTest, AGrownFlashFileLoadsInTheMemoryOfItsLiveData) {
  if (!test_support::kCanLimitAddressSpace) GTEST_SKIP() << "sanitizers reserve more address space";
  MakeDevice("nor");
  Write(kAddress, test_support::Pattern(0x1000, 3));
  {
    // Appended on disk: a run forked from a test holding the file would count its pages.
    const std::string saved = ReadWholeFile(FlashPath());
    std::ofstream file(FlashPath(), std::ios::binary | std::ios::app);
    const std::string history = Record((kAddress - kBase) / kChunk, 0x77);
    for (int i = 0; i < 1200; ++i) file << history;  // 78 MB
    file << Commit(saved, saved.size());
    ASSERT_TRUE(file.good());
  }
  const ProgramOutput run = Pxk({"-IG", "INFO"}, device_, test_support::AddressSpaceLimit(100000000));
  EXPECT_EQ(0, run.exitCode) << run.out;
  EXPECT_LT(run.maxResidentKb, 40000) << "a file of 78 MB";
  EXPECT_TRUE(FlashAt(kAddress, 16) == std::string(16, '\x77'));
}

// Live data the memory cannot hold is refused with the reason and the file,
// by pxk (36, the reason shown at -v3) and by pxk-sim show, never a crash.
TEST_F(PxkSimFlashFileRunTest, AFlashFileTheMemoryCannotHoldIsRefusedWithItsReason) {
  if (!test_support::kCanLimitAddressSpace) GTEST_SKIP() << "sanitizers reserve more address space";
  MakeDevice("emmc");
  {
    const std::string saved = ReadWholeFile(FlashPath());
    std::ofstream file(FlashPath(), std::ios::binary | std::ios::app);
    for (uint64_t i = 0; i < 1600; ++i) file << Record(0x1000 + i, static_cast<uint8_t>(i | 1));  // 105 MB live
    file << Commit(saved, saved.size());
    ASSERT_TRUE(file.good());
  }
  const std::string reason = "cannot read " + FlashPath() + ": out of memory";
  const ProgramOutput run = Pxk({"-IG", "-v3", "INFO"}, device_, test_support::AddressSpaceLimit(100000000));
  EXPECT_EQ(36, run.exitCode) << run.out;
  EXPECT_EQ(1u, CountOf(run.out, reason)) << run.out;
  ProgramOptions limited = test_support::AddressSpaceLimit(100000000);
  const ProgramOutput show =
      test_support::RunProgramIn(dir, test_support::SimToolPath(), {"show", device_}, {}, limited);
  EXPECT_EQ(1, show.exitCode) << show.out;
  EXPECT_EQ(1u, CountOf(show.out, reason)) << show.out;
}

// An append of several records that did not finish (cut short, its pages
// zero or written as a crash may leave them, its commit failing) leaves
// the device as the last commit says, and pxk (its INFO ending with 0) and
// pxk-sim show each tell once that they dropped the tail; a bad record
// with a good commit after it is damage, refused by both with its place.
TEST_F(PxkSimFlashFileRunTest, AnUnfinishedTailKeepsTheLastGoodStateAndDamageIsRefused) {
  // Whole 512 KiB blocks of the emmc profile: a block written in one region
  // appends a record for each of its eight chunks.
  constexpr uint32_t kBlock = 0x80000, kFirst = 2, kOther = 4;  // block numbers
  const std::string first = test_support::Pattern(kBlock, 1), second = test_support::Pattern(kBlock, 2);
  // The file as a crash leaves it: the append's bytes [from, to) as written, the rest zero.
  auto written = [](uint64_t from, uint64_t to) {
    return [from, to](const std::string& b, const std::string& a) {
      return b + std::string(from, '\0') + a.substr(b.size() + from, to - from) +
             std::string(a.size() - b.size() - to, '\0');
    };
  };
  struct Case {
    const char* what;
    std::function<std::string(const std::string& before, const std::string& after)> edit;
    int64_t damageAt;  // where the refusal names the damage, from the append's start (-1: none)
  };
  const Case cases[] = {
      {"cut short", [](const std::string&, const std::string& a) { return a.substr(0, a.size() - 1000); }, -1},
      {"zero-filled", written(0, 0), -1},
      {"its first 5000 bytes written", written(0, 5000), -1},
      {"a middle record whole", written(3 * kRecord, 4 * kRecord), -1},
      {"its last record cut in half", written(0, 7 * kRecord + kRecord / 2), -1},
      {"its commit's check word failing",
       [](const std::string&, std::string a) {
         a.back() ^= 0x01;
         return a;
       },
       -1},
      {"a record of the append damaged before its commit",
       [](const std::string& b, std::string a) {
         a[b.size() + kRecord + 100] ^= 0x01;
         return a;
       },
       static_cast<int64_t>(kRecord)},
      {"damage before the last commit",
       [](const std::string& b, std::string a) {
         a[b.size() - kCommit - 100] ^= 0x01;
         return a;
       },
       -static_cast<int64_t>(kCommit + kRecord)},
  };
  MakeDevice("emmc");
  Write(kFirst, first);
  const std::string before = ReadWholeFile(FlashPath());
  Write(kOther, second);
  const std::string after = ReadWholeFile(FlashPath()), description = ReadWholeFile(device_);
  ASSERT_EQ(before.size() + 8 * kRecord + kCommit, after.size()) << "eight records and their commit appended";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(WriteWholeFile(device_, description));
    ASSERT_TRUE(WriteWholeFile(FlashPath(), c.edit(before, after)));
    const ProgramOutput show = RunSim({"show", device_});
    const ProgramOutput info = Pxk({"-IG", "INFO"});
    if (c.damageAt != -1) {
      const std::string reason =
          FlashPath() + ": check word mismatch at byte " + std::to_string(before.size() + c.damageAt) + "\n";
      EXPECT_EQ(1, show.exitCode) << show.out;
      EXPECT_EQ(1u, CountOf(show.out, reason)) << show.out;
      EXPECT_EQ(36, info.exitCode) << info.out;
      EXPECT_EQ(1u, CountOf(info.out, reason)) << info.out;
      continue;
    }
    const std::string dropped = FlashPath() + ": dropped an unfinished tail of " +
                                std::to_string(ReadWholeFile(FlashPath()).size() - before.size()) +
                                " bytes (an append that did not finish)\n";
    EXPECT_EQ(0, show.exitCode) << show.out;
    EXPECT_EQ(1u, CountOf(show.out, "Flash file:    " + dropped)) << show.out;
    EXPECT_EQ(0, info.exitCode) << info.out;
    EXPECT_EQ(1u, CountOf(info.out, "pxk-sim: " + dropped)) << info.out;
    EXPECT_EQ(1u, CountOf(info.out, "dropped an unfinished tail")) << info.out;
    EXPECT_TRUE(FlashAt(kFirst * kBlock, first.size()) == first);
    EXPECT_TRUE(FlashAt(kOther * kBlock, second.size()) == std::string(second.size(), '\0'))
        << "the unfinished write is not there";
    // The next change writes the file whole, without the tail.
    Write(kOther, second);
    EXPECT_TRUE(FlashAt(kOther * kBlock, second.size()) == second);
    EXPECT_EQ(0u, CountOf(RunSim({"show", device_}).out, "unfinished tail"));
    EXPECT_EQ(0u, CountOf(Pxk({"-IG", "INFO"}).out, "unfinished tail"));
  }
}

// With no room for what they change (a file-size limit, as a folder with
// that little room left), WIPE, WIPE -F, ERASE and NUKE fail as a failed
// flash operation (142) and the device keeps its old flash; where their
// result fits it is kept whole: the flash is what the same command leaves
// on a copy of the device with room.
TEST_F(PxkSimFlashFileRunTest, MaintenanceWithoutRoomFailsWith142AndKeepsTheOldFlashOrTheNewWhole) {
  struct Case {
    std::vector<std::string> args;
    rlim_t room;
    int code;
  };
  const Case cases[] = {
      {{"WIPE"}, 8 << 10, 142},
      {{"WIPE"}, 300 << 10, 0},
      {{"WIPE", "-F"}, 8 << 10, 142},
      {{"ERASE", "0x1100000,0x30000"}, 8 << 10, 142},
      {{"ERASE", "0x1100000,0x30000"}, 300 << 10, 142},
      {{"NUKE"}, 1 << 10, 142},
      {{"NUKE"}, 8 << 10, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : "") + ", room " + std::to_string(c.room));
    MakeDevice("nor");
    Write(kAddress, test_support::Pattern(0x60000, 9));
    // Bytes no WIPE erases (the top of the flash): its result holds data.
    EditSimDevice(device_, [](sim::SimDeviceFile& d) {
      const std::string top = test_support::Pattern(0x20000, 5);
      d.contents.Write(d.flash.size - top.size(), reinterpret_cast<const uint8_t*>(top.data()), top.size());
    });
    const std::string copy = Path("copy" + std::to_string(&c - cases) + ".pxksim");
    ASSERT_TRUE(WriteWholeFile(copy, ReadWholeFile(device_)));
    ASSERT_TRUE(WriteWholeFile(sim::SimDeviceFile::ContentsPath(copy), ReadWholeFile(FlashPath())));
    const std::string flashBefore = UsedFlash(device_);
    std::vector<std::string> args{"-IG"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const ProgramOutput run = Pxk(args, device_, Bounded(c.room));
    EXPECT_EQ(c.code, run.exitCode) << run.out;
    const ProgramOutput roomy = Pxk(args, copy);
    ASSERT_EQ(0, roomy.exitCode) << roomy.out;
    ASSERT_FALSE(UsedFlash(copy) == flashBefore) << "the command changes the flash";
    EXPECT_TRUE(UsedFlash(device_) == (run.exitCode == 0 ? UsedFlash(copy) : flashBefore));
  }
}

// A description cut short (here at 30%, where a password device would
// otherwise load without its password) is refused by pxk-sim show and pxk
// with the reason, as a damaged flash record is.
TEST_F(PxkSimFlashFileRunTest, ACutDescriptionIsRefusedWithItsReason) {
  MakeDevice("nor-password", {"--password", "secret"});
  const std::string text = ReadWholeFile(device_);
  struct Case {
    const char* what;
    size_t keep;
  };
  const Case cases[] = {
      {"at 30%", text.size() * 3 / 10},
      {"at a line's end", text.find('\n', text.size() / 2) + 1},
      {"before its last line break", text.size() - 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(WriteWholeFile(device_, text.substr(0, c.keep)));
    const ProgramOutput show = RunSim({"show", device_});
    EXPECT_EQ(1, show.exitCode) << show.out;
    EXPECT_EQ(1u, CountOf(show.out, device_ + ": ")) << show.out;
    EXPECT_NE(std::string::npos, show.out.find("cut short")) << show.out;
    const ProgramOutput run = Pxk({"-IG", "INFO"});
    EXPECT_EQ(36, run.exitCode) << run.out;
    EXPECT_NE(std::string::npos, run.out.find("cut short")) << run.out;
  }
}

// create --force writes the new description before the new flash file: a
// writer killed between the two leaves the new description beside the old
// flash file, which is not the new device's, and the new device loads.
TEST_F(PxkSimFlashFileRunTest, ADeviceReplacedByCreateForceLoadsAsTheOldOrTheNew) {
  for (const char* profile : {"nor", "emmc"}) {
    SCOPED_TRACE(profile);
    MakeDevice("nor");
    Write(kAddress, test_support::Pattern(0x1000, 4));
    const std::string oldFlash = ReadWholeFile(FlashPath());
    ASSERT_TRUE(SimSucceeds({"create", device_, profile, "--force"}));
    ASSERT_TRUE(test_support::ClearResetDelay(device_));
    ASSERT_TRUE(WriteWholeFile(FlashPath(), oldFlash));  // as the killed writer left it
    const ProgramOutput show = RunSim({"show", device_});
    EXPECT_EQ(0, show.exitCode) << show.out;
    EXPECT_EQ(1u, CountOf(show.out, "it belongs to a device this file replaced")) << show.out;
    const sim::SimDeviceFile d = LoadSimDevice(device_);
    EXPECT_EQ(profile, d.profile);
    EXPECT_EQ(0u, d.contents.LiveChunks());
    EXPECT_EQ(0, Pxk({"-IG", "INFO"}).exitCode);
  }
}

// A device file whose name is near the longest a folder takes keeps its
// changes: its temporary names fit.
TEST_F(PxkSimFlashFileRunTest, ALongDeviceFileNameKeepsItsChanges) {
  for (size_t length : {246u, 249u}) {
    SCOPED_TRACE(length);
    device_ = Path(std::string(length - 7, 'n') + ".pxksim");
    ASSERT_TRUE(MakeSimDevice(device_, "nor"));
    const std::string data = test_support::Pattern(0x1000, static_cast<uint8_t>(length));
    Write(kAddress, data);
    EXPECT_TRUE(FlashAt(kAddress, data.size()) == data);
  }
}

// What a writer killed between naming a file and renaming it left beside
// the device's files is removed by the next run that takes the device.
TEST_F(PxkSimFlashFileRunTest, TheNextRunRemovesWhatAKilledWriterLeft) {
  MakeDevice("nor");
  const pid_t child = fork();
  if (child == 0) _exit(0);
  ASSERT_GT(child, 0);
  ASSERT_EQ(child, waitpid(child, nullptr, 0));
  const std::vector<std::string> left = {sim::TemporaryName(device_, child, 0),
                                         sim::TemporaryName(FlashPath(), child, 1)};
  for (const std::string& path : left) ASSERT_TRUE(WriteWholeFile(path, "left"));
  const ProgramOutput run = Pxk({"-IG", "INFO"});
  EXPECT_EQ(0, run.exitCode) << run.out;
  for (const std::string& path : left) EXPECT_NE(0, access(path.c_str(), F_OK)) << path;
}

}  // namespace
}  // namespace VTX_PXK
