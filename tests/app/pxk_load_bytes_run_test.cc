// LOAD end to end, judged by the bytes it leaves in the simulated device's
// flash: where each part lands, which file-system sectors past the image are
// cleared (and how), and what a reload and the verify option do, on the NOR
// variants, on NAND with UMP packages and on eMMC.
#include <gtest/gtest.h>

#include <unistd.h>
#include <zlib.h>

#include <fstream>
#include <string>
#include <vector>

#include "fixtures/fs_image_fixtures.h"
#include "fixtures/image_fixtures.h"
#include "fixtures/plant_fixtures.h"
#include "fixtures/small_image_fixtures.h"
#include "fixtures/ump_fixtures.h"
#include "program_run.h"
#include "sim/flash_contents.h"
#include "support/captured_file.h"
#include "support/temp_dir.h"

namespace VTX_PXK {
namespace {

using test_support::ReadWholeFile;
using ToolRun = test_support::ProgramOutput;
using Bytes = std::vector<uint8_t>;

constexpr uint32_t kOSStart = 0x01010000u;
/// The NOR models map their flash from here; the side file starts at offset 0.
constexpr uint32_t kNorBase = 0x01000000u;
/// File-system code versions whose free sectors get a zero word, and older ones.
constexpr uint32_t kZeroingOSFs = 0x0A000000u;
constexpr uint32_t kZeroingFs = 0x0A010000u;
constexpr uint32_t kErasingOSFs = 0x04000000u;
constexpr uint32_t kErasingFs = 0x04010203u;

/// An unsigned OS image at the simulated models' OS start whose metrics
/// name `hardwareId` and the file-system code `osFsCode` (and, with `ndk`,
/// an NDK ABI version, which UMP packages need), of `bodySize` bytes before
/// its trailer.
Bytes OSImage(uint32_t hardwareId, uint32_t osFsCode, bool ndk = false, uint32_t bodySize = 0x6000) {
  fixtures::TrailerDesc trailer;
  trailer.signature = fixtures::TrailerDesc::kUnsigned;
  fixtures::OsImageFields os;
  os.trailers.push_back(trailer);
  os.start = kOSStart;
  os.bodySize = bodySize;
  os.metrics.bands = 1;
  os.metrics.osVersion = 0x01020304;
  os.metrics.fsCode = osFsCode;
  os.metrics.hardwareId = hardwareId;
  if (ndk) os.metrics.versions.push_back({0x00010002u, 11, 0});
  return fixtures::BuildOsImage(os);
}

Bytes FileSystem(uint32_t sectors, uint32_t sectorSize, uint32_t fsCode) {
  fixtures::FsImageFields fs;
  fs.sectorCount = sectors;
  fs.sectorSize = sectorSize;
  fs.fsCode = fsCode;
  fs.compat[0] = static_cast<uint8_t>(fsCode >> 24);
  return fixtures::BuildFsImageFile(fs, fixtures::BuildFsSectors(sectors, sectorSize));
}

class PxkLoadBytesRunTest : public test_support::SimRunTest {
 protected:
  PxkLoadBytesRunTest() {
    serial = 9;
    pxkOptions = {"-IG"};
  }
  /// A file `name` in the test directory holding `bytes`; its path.
  std::string Put(const std::string& name, const Bytes& bytes) {
    const std::string path = dir.File(name);
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return path;
  }
  /// Loads a plant image of `segments`; the run's output on failure.
  void Load(const std::string& device, const std::vector<fixtures::PlantSegment>& segments,
            const std::vector<std::string>& options = {}) {
    const std::string name = Put("part" + std::to_string(++plants) + ".sfi", fixtures::BuildPlantFile(segments));
    std::vector<std::string> args{"-v3", "LOAD", name};
    args.insert(args.end(), options.begin(), options.end());
    last = Pxk(args, device);
    ASSERT_EQ(last.exitCode, 0) << last.out;
  }
  /// The device's flash as its side file holds it (`size` bytes erased to
  /// `eraseValue` where nothing was written).
  static sim::FlashContents Flash(const std::string& device, uint64_t size, uint8_t eraseValue) {
    sim::FlashContents contents(size, eraseValue);
    std::string error;
    EXPECT_TRUE(contents.Load(device + ".flash", &error)) << error;
    return contents;
  }
  static sim::FlashContents NorFlash(const std::string& device) { return Flash(device, 0x01000000u, 0xFF); }
  /// `length` bytes at `offset` of the flash; empty outside it.
  static Bytes At(const sim::FlashContents& flash, uint64_t offset, uint64_t length) {
    Bytes bytes(length);
    if (!flash.Read(offset, bytes.data(), length)) return {};
    return bytes;
  }
  ToolRun last;
  int plants = 0;
};

// The 128 KiB file-system sectors of the nor-fs128 model over its 64 KiB
// flash sectors: a 64 KiB-sector image is re-laid one old sector per file-
// system sector, and the free file-system sectors behind a smaller image are
// cleared whole file-system sectors at a time, up to the partition's end and
// no further: by a zero word at each one's start, or by erasing them.
TEST_F(PxkLoadBytesRunTest, FreeSectorsOfTheFs128ModelAreClearedByFileSystemSectors) {
  struct Case {
    const char* name;
    uint32_t osFs;
    uint32_t fs;
    bool zeroed;
  };
  const Case cases[] = {{"zeroed", kZeroingOSFs, kZeroingFs, true}, {"erased", kErasingOSFs, kErasingFs, false}};
  constexpr uint32_t kFsStart = 0x01020000u - kNorBase, kFsSector = 0x20000u, kFsEnd = 0x01FE0000u - kNorBase;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string device = MakeDevice("nor-fs128");
    const Bytes os = OSImage(0x7E000100u, c.osFs);
    ASSERT_NO_FATAL_FAILURE(Load(device, {{2, os}, {3, FileSystem(12, 0x10000, c.fs)}}));
    const sim::FlashContents before = NorFlash(device);
    ASSERT_NO_FATAL_FAILURE(Load(device, {{2, os}, {3, FileSystem(4, 0x10000, c.fs)}}, {"-v"}));
    EXPECT_NE(last.out.find(c.zeroed ? "ZeroFileSystemDelta for FS." : "EraseFileSystemDelta for FS."),
              std::string::npos)
        << last.out;
    const sim::FlashContents flash = NorFlash(device);
    // The image: each old sector, then the fill byte to the next file-system sector.
    for (uint32_t s = 0; s < 4; ++s) {
      const Bytes sector = At(flash, kFsStart + s * kFsSector, kFsSector);
      ASSERT_EQ(sector.size(), kFsSector);
      EXPECT_EQ(sector[0], fixtures::FsFixtureByte(s, 0)) << "sector " << s;
      EXPECT_EQ(sector[0xFFFF], fixtures::FsFixtureByte(s, 0xFFFF)) << "sector " << s;
      EXPECT_EQ(sector[0x10000], 0xFF) << "sector " << s;
    }
    // Every free file-system sector, up to the last one of the partition.
    for (uint32_t at = kFsStart + 4 * kFsSector; at < kFsEnd; at += kFsSector) {
      const Bytes sector = At(flash, at, kFsSector);
      ASSERT_EQ(sector.size(), kFsSector);
      if (c.zeroed) {
        EXPECT_EQ(At(flash, at, 4), Bytes(4, 0x00)) << std::hex << at;
        // Written without erasing: the rest of the sector is what it held.
        EXPECT_EQ(At(flash, at + 4, kFsSector - 4), At(before, at + 4, kFsSector - 4)) << std::hex << at;
      } else {
        EXPECT_EQ(sector, Bytes(kFsSector, 0xFF)) << std::hex << at;
      }
    }
    // Nothing past the partition, nor the OS in front of it, changes.
    EXPECT_EQ(At(flash, kFsEnd, flash.Size() - kFsEnd), At(before, kFsEnd, before.Size() - kFsEnd));
    EXPECT_EQ(At(flash, 0, kFsStart), At(before, 0, kFsStart));
    EXPECT_NE(last.out.find("Verifing Load"), std::string::npos) << last.out;
  }
}

// A file system of no sectors is an empty one: every sector of the partition
// is free and cleared the way the sectors past a smaller image are, nothing
// is programmed into it, and FILEINFO shows it.
TEST_F(PxkLoadBytesRunTest, AFileSystemOfNoSectorsClearsTheWholePartition) {
  struct Case {
    const char* name;
    uint32_t osFs, fs;
    const char* road;
    uint8_t head;  // the first four bytes of every file-system sector afterwards
  };
  const Case cases[] = {{"erased", kErasingOSFs, kErasingFs, "EraseFileSystemDelta for FS.", 0xFF},
                        {"zeroed", kZeroingOSFs, kZeroingFs, "ZeroFileSystemDelta for FS.", 0x00}};
  constexpr uint32_t kFsStart = 0x01020000u - kNorBase, kFsSector = 0x10000u;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string device = MakeDevice("nor");
    const Bytes os = OSImage(0x7E000100u, c.osFs);
    ASSERT_NO_FATAL_FAILURE(Load(device, {{2, os}, {3, FileSystem(4, kFsSector, c.fs)}}));
    ASSERT_EQ(At(NorFlash(device), kFsStart + 3 * kFsSector, 1), Bytes(1, fixtures::FsFixtureByte(3, 0)));
    const std::vector<fixtures::PlantSegment> empty = {{2, os}, {3, FileSystem(0, kFsSector, c.fs)}};
    const ToolRun info = Pxk({"-v3", "FILEINFO", Put("empty.sfi", fixtures::BuildPlantFile(empty))}, device);
    EXPECT_EQ(info.exitCode, 0) << info.out;
    EXPECT_NE(info.out.find("    Sectors Loaded:    0\n"), std::string::npos) << info.out;
    ASSERT_NO_FATAL_FAILURE(Load(device, empty));
    EXPECT_NE(last.out.find(c.road), std::string::npos) << last.out;
    const sim::FlashContents flash = NorFlash(device);
    for (uint32_t s = 0; s < 4; ++s) EXPECT_EQ(At(flash, kFsStart + s * kFsSector, 4), Bytes(4, c.head)) << s;
  }
}

// On the models with an OS-extension region the file system's free sectors
// end where its partition ends: the extension (loaded before the delta is
// cleared, into the partition the loader adds at the top of the file system
// on nor-nohis, or its own region on nor-full) and the DSP OS behind it keep
// their bytes, while the partition's last sector gets its zero word.
TEST_F(PxkLoadBytesRunTest, TheDeltaStopsAtThePartitionEndBeforeTheExtensionAndTheDSPOS) {
  const std::string sample = PXK_SAMPLE_EXE;
  if (access(sample.c_str(), X_OK) != 0) GTEST_SKIP() << "pxk-sample not built";
  struct Case {
    const char* profile;
    uint32_t hardwareId;
    uint32_t extStart;
    uint32_t lastFsSector;
    bool dsp;
  };
  const Case cases[] = {{"nor-full", 0x7E000300u, 0x01D00000u, 0x01BF0000u, true},
                        {"nor-nohis", 0x7E000400u, 0x01EE0000u, 0x01ED0000u, false}};
  const Bytes ext = fixtures::BuildOsExtImage(fixtures::OsExtFields());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.profile);
    const std::string device = MakeDevice(c.profile);
    Bytes dsp;
    if (c.dsp) {
      const ToolRun made =
          test_support::RunProgramIn(dir, sample, {"--plant", dir.File("dsp.sfi"), c.profile, "--dsp"}, {});
      ASSERT_EQ(made.exitCode, 0) << made.out;
      const ToolRun loaded = Pxk({"LOAD", "dsp.sfi"}, device);
      ASSERT_EQ(loaded.exitCode, 0) << loaded.out;
      dsp = At(NorFlash(device), 0x01C00000u - kNorBase, 0x1000);
      ASSERT_NE(dsp, Bytes(0x1000, 0xFF));
    }
    const Bytes os = OSImage(c.hardwareId, kZeroingOSFs);
    ASSERT_NO_FATAL_FAILURE(Load(device, {{2, os}, {15, ext}, {3, FileSystem(4, 0x10000, kZeroingFs)}}, {"-v"}));
    EXPECT_NE(last.out.find("ZeroFileSystemDelta for FS."), std::string::npos) << last.out;
    const sim::FlashContents flash = NorFlash(device);
    EXPECT_EQ(At(flash, c.extStart - kNorBase, ext.size()), ext);
    EXPECT_EQ(At(flash, c.lastFsSector - kNorBase, 8), Bytes({0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF}));
    if (c.dsp) {
      EXPECT_EQ(At(flash, 0x01C00000u - kNorBase, dsp.size()), dsp);
    }
    // A second load finds everything in place.
    ASSERT_NO_FATAL_FAILURE(Load(device, {{2, os}, {15, ext}, {3, FileSystem(4, 0x10000, kZeroingFs)}}, {"-v"}));
    EXPECT_EQ(At(NorFlash(device), c.extStart - kNorBase, ext.size()), ext);
  }
}

/// The flash byte offsets of the parts a load programmed, in its order.
std::vector<std::pair<uint64_t, uint64_t>> ProgrammedRanges(const std::string& out) {
  std::vector<std::pair<uint64_t, uint64_t>> ranges;
  const std::string key = "Programming Flash: 0x";
  for (size_t at = out.find(key); at != std::string::npos; at = out.find(key, at + 1)) {
    const uint64_t first = std::stoull(out.substr(at + key.size(), 8), nullptr, 16);
    const uint64_t last = std::stoull(out.substr(at + key.size() + 8 + 5, 8), nullptr, 16);
    ranges.emplace_back(first, last);
  }
  return ranges;
}

/// The simulated loader's "region complete" lines of a history, in order.
std::vector<std::string> RegionLines(const std::string& history) {
  std::vector<std::string> lines;
  const std::string key = "region complete";
  for (size_t at = history.find(key); at != std::string::npos; at = history.find(key, at + 1))
    lines.push_back(history.substr(at, history.find('\n', at) - at));
  return lines;
}

/// A UMP package as the store holds it: its last word the CRC-32 of the rest.
Bytes WithCrcWord(Bytes package) {
  const uint32_t crc = static_cast<uint32_t>(crc32(0, package.data(), static_cast<uInt>(package.size() - 4)));
  for (int i = 0; i < 4; ++i) package[package.size() - 4 + i] = static_cast<uint8_t>(crc >> (8 * i));
  return package;
}

// NAND with UMP packages: the UMP partition shrinks to the packages' whole
// blocks and holds them in name order (a package without its CRC word gets
// it), the file system follows it at once, and the blocks of the grown
// partition past the image are erased, the old file system's included.
// Loading it all again programs nothing.
TEST_F(PxkLoadBytesRunTest, UmpPackagesAndTheMovedFileSystemLandWhereTheResizedTableSays) {
  constexpr uint64_t kBlock = 0x20000, kFlash = 0x10000000;
  constexpr uint64_t kOldFsStart = 296 * kBlock, kFsEnd = 2032 * kBlock;
  const std::string device = MakeDevice("nand");
  const Bytes os = OSImage(0x7E001100u, kErasingOSFs, true);
  // Eight blocks of the file system where the table first puts it.
  ASSERT_NO_FATAL_FAILURE(Load(device, {{2, os}, {3, FileSystem(8, kBlock, kErasingFs)}}));
  ASSERT_EQ(At(Flash(device, kFlash, 0xFF), kOldFsStart, 1)[0], fixtures::FsFixtureByte(0, 0));

  fixtures::UmpPackageFields alpha, beta;
  alpha.name = "alpha";
  alpha.crc = false;
  beta.name = "beta";
  beta.elf = fixtures::BuildUmpElf(3, 0x50);
  const Bytes a = fixtures::BuildUmpPackage(alpha), b = fixtures::BuildUmpPackage(beta);
  const std::vector<fixtures::PlantSegment> plant = {{2, os}, {17, b}, {17, a}, {3, FileSystem(2, kBlock, kErasingFs)}};
  ASSERT_NO_FATAL_FAILURE(Load(device, plant, {"-v"}));
  const auto ranges = ProgrammedRanges(last.out);
  ASSERT_EQ(ranges.size(), 3u) << last.out;  // the OS, the UMP store, the file system
  const uint64_t ump = ranges[1].first, fs = ranges[2].first;
  EXPECT_EQ(ump % kBlock, 0u);
  EXPECT_EQ(ranges[1].second - ump + 1, a.size() + b.size());
  EXPECT_EQ(fs, ump + kBlock) << "the file system follows the one block of packages";

  const sim::FlashContents flash = Flash(device, kFlash, 0xFF);
  Bytes store = WithCrcWord(a);
  store.insert(store.end(), b.begin(), b.end());
  EXPECT_EQ(At(flash, ump, store.size()), store);
  EXPECT_EQ(At(flash, ump + store.size(), kBlock - store.size()), Bytes(kBlock - store.size(), 0xFF));
  EXPECT_EQ(At(flash, fs, 2 * kBlock), fixtures::BuildFsSectors(2, kBlock));
  for (uint64_t at = fs + 2 * kBlock; at < kFsEnd; at += kBlock) {
    ASSERT_EQ(At(flash, at, kBlock), Bytes(kBlock, 0xFF)) << std::hex << at;
  }
  EXPECT_NE(last.out.find("Verifing Load"), std::string::npos) << last.out;

  ASSERT_NO_FATAL_FAILURE(Load(device, plant, {"-v"}));
  const std::string history = ReadWholeFile(device);
  const std::string lastRun = history.substr(history.rfind("channel 1 opened"));
  // The OS and the UMP store, each inside one block, are found in place; of
  // the file system's blocks only the first is compared before it is erased.
  const std::vector<std::string> regions = RegionLines(lastRun);
  ASSERT_EQ(regions.size(), 3u) << lastRun;
  EXPECT_NE(regions[0].find(": 0 erases, 1 unchanged, 0 data packets, 0 bytes"), std::string::npos) << lastRun;
  EXPECT_NE(regions[1].find(": 0 erases, 1 unchanged, 0 data packets, 0 bytes"), std::string::npos) << lastRun;
  EXPECT_NE(regions[2].find(" 1 unchanged, "), std::string::npos) << lastRun;
}

// eMMC: erased blocks read 0x00. A smaller file system leaves nothing of the
// larger one behind it: the freed blocks read erased up to the end of the
// partition (the end of the flash); the OS, which ends inside its block, is
// found in place by a second load and nothing of it is sent again.
TEST_F(PxkLoadBytesRunTest, OnEmmcTheFreedBlocksReadErasedAndAnUnchangedOSIsNotSentAgain) {
  constexpr uint64_t kBlock = 0x80000, kFlash = 0x40000000, kFsStart = 208 * kBlock;
  const std::string device = MakeDevice("emmc");
  const Bytes os = OSImage(0x7E002100u, kErasingOSFs);
  ASSERT_NO_FATAL_FAILURE(Load(device, {{2, os}, {3, FileSystem(4, kBlock, kErasingFs)}}));
  ASSERT_EQ(At(Flash(device, kFlash, 0x00), kFsStart + 3 * kBlock, 1)[0], fixtures::FsFixtureByte(3, 0));
  const std::vector<fixtures::PlantSegment> plant = {{2, os}, {3, FileSystem(1, kBlock, kErasingFs)}};
  ASSERT_NO_FATAL_FAILURE(Load(device, plant, {"-v"}));
  const sim::FlashContents flash = Flash(device, kFlash, 0x00);
  EXPECT_EQ(At(flash, kFsStart, kBlock), fixtures::BuildFsSectors(1, kBlock));
  // What holds anything but the erase value: the OS's block and the one
  // file-system block.
  const auto ranges = ProgrammedRanges(last.out);
  ASSERT_EQ(ranges.size(), 2u) << last.out;
  EXPECT_EQ(At(flash, ranges[0].first, os.size()), os);
  for (const auto& [start, end] : flash.UsedRanges()) {
    const bool inOS = start >= ranges[0].first && end <= ranges[0].first + kBlock;
    const bool inFs = start >= kFsStart && end <= kFsStart + kBlock;
    EXPECT_TRUE(inOS || inFs) << std::hex << start << "-" << end;
  }
  ASSERT_NO_FATAL_FAILURE(Load(device, plant, {"-v"}));
  const std::string history = ReadWholeFile(device);
  const std::vector<std::string> regions = RegionLines(history.substr(history.rfind("channel 1 opened")));
  ASSERT_EQ(regions.size(), 2u) << history;
  EXPECT_NE(regions[0].find(": 0 erases, 1 unchanged, 0 data packets, 0 bytes"), std::string::npos) << history;
  EXPECT_NE(regions[1].find(" 1 unchanged, 0 data packets, 0 bytes"), std::string::npos) << history;
}

// LOAD -v of an OS that ends inside a block, on eMMC and NAND, with the
// file system read where it lies in the plant file, inflated into memory
// from a compressed plant file, or loaded from a file of its own: the load
// and its verify pass, the OS's bytes stand over blocks that held other
// bytes, the rest of its last block reads erased (0x00 on eMMC, 0xFF on
// NAND), and the file system's blocks hold its sectors. A second load finds
// the OS's first block in place.
struct OSBlockProfile {
  const char* name;
  uint32_t hardwareId;
  uint64_t block, flash, osStart;
  uint8_t erased;
};
const OSBlockProfile kEmmcOSBlocks = {"emmc", 0x7E002100u, 0x80000, 0x40000000, 0x800000, 0x00};
const OSBlockProfile kNandOSBlocks = {"nand", 0x7E001100u, 0x20000, 0x10000000, 0x100000, 0xFF};

/// One test per block kind.
class PxkLoadBytesBlockEndTest : public PxkLoadBytesRunTest, public ::testing::WithParamInterface<OSBlockProfile> {};

TEST_P(PxkLoadBytesBlockEndTest, AVerifiedLoadOfAnOSEndingInsideABlockLeavesTheBlocksRestErased) {
  enum class Road { kPlantFile, kCompressedPlant, kSeparateFiles };
  const OSBlockProfile& p = GetParam();
  // The OS's bytes past its body: trailer and end words.
  const uint64_t overhead = OSImage(kEmmcOSBlocks.hardwareId, kErasingOSFs, false, 0x3000).size() - 0x3000;
  struct Case {
    Road road;
    uint64_t body;  // the OS's body bytes
  };
  const Case cases[] = {
      {Road::kPlantFile, 0x3000},
      {Road::kPlantFile, p.block + 0x2000},
      {Road::kPlantFile, p.block - overhead},  // ends at its block's end
      {Road::kCompressedPlant, 0x3000},
      {Road::kCompressedPlant, p.block + 0x2000},
      {Road::kSeparateFiles, 0x3000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(p.name) + " road " + std::to_string(static_cast<int>(c.road)) + " body " +
                 std::to_string(c.body));
    const Bytes os = OSImage(p.hardwareId, kErasingOSFs, false, static_cast<uint32_t>(c.body));
    const Bytes fs = FileSystem(2, static_cast<uint32_t>(p.block), kErasingFs);
    const uint64_t osBlocksBytes = (os.size() + p.block - 1) / p.block * p.block;
    const std::string device = MakeDevice(p.name);
    // The OS's blocks hold other bytes before the load.
    EditSimDevice(device, [&](sim::SimDeviceFile& d) {
      Bytes junk(osBlocksBytes);
      for (size_t i = 0; i < junk.size(); ++i) junk[i] = static_cast<uint8_t>(i * 13 + 0x5B);
      ASSERT_TRUE(d.contents.Write(p.osStart, junk.data(), junk.size()));
    });
    std::vector<std::string> files;
    const Bytes plant = fixtures::BuildPlantFile({{2, os}, {3, fs}});
    switch (c.road) {
      case Road::kPlantFile:
        files = {Put("plant.sfi", plant)};
        break;
      case Road::kCompressedPlant:
        files = {Put("packed.sfi", fixtures::BuildCompressedPlantFile(plant))};
        break;
      case Road::kSeparateFiles:
        files = {Put("os.bin", os), Put("fs.bin", fs)};
        break;
    }
    for (int load = 1; load <= 2; ++load) {
      SCOPED_TRACE("load " + std::to_string(load));
      std::vector<std::string> args{"-v3", "LOAD"};
      args.insert(args.end(), files.begin(), files.end());
      args.push_back("-v");
      last = Pxk(args, device);
      ASSERT_EQ(last.exitCode, 0) << last.out;
      EXPECT_NE(last.out.find("Verifing Load"), std::string::npos) << last.out;
      const auto ranges = ProgrammedRanges(last.out);
      ASSERT_EQ(ranges.size(), 2u) << last.out;
      EXPECT_EQ(ranges[0], std::make_pair(p.osStart, p.osStart + os.size() - 1));
      const sim::FlashContents flash = Flash(device, p.flash, p.erased);
      EXPECT_TRUE(At(flash, p.osStart, os.size()) == os);
      EXPECT_TRUE(At(flash, p.osStart + os.size(), osBlocksBytes - os.size()) ==
                  Bytes(osBlocksBytes - os.size(), p.erased));
      EXPECT_TRUE(At(flash, ranges[1].first, 2 * p.block) ==
                  fixtures::BuildFsSectors(2, static_cast<uint32_t>(p.block)));
    }
    const std::string history = ReadWholeFile(device);
    const std::vector<std::string> regions = RegionLines(history.substr(history.rfind("channel 1 opened")));
    ASSERT_FALSE(regions.empty()) << history;
    EXPECT_NE(regions[0].find(" 1 unchanged, "), std::string::npos) << regions[0];
  }
}

INSTANTIATE_TEST_SUITE_P(EachBlockKind, PxkLoadBytesBlockEndTest, ::testing::Values(kEmmcOSBlocks, kNandOSBlocks),
                         [](const ::testing::TestParamInfo<OSBlockProfile>& info) { return info.param.name; });

// LOAD -v compares the device's CRC of every part with the file's: a part the
// device stores wrongly (the first data packet after the OS's two) fails the
// load: the re-laid file system of the nor-fs128 model with 50 and no line of
// its own, the UMP store on NAND with 139 after the two CRCs.
TEST_F(PxkLoadBytesRunTest, TheVerifyOptionFindsAPartStoredWrongly) {
  const std::string sample = PXK_SAMPLE_EXE;
  if (access(sample.c_str(), X_OK) != 0) GTEST_SKIP() << "pxk-sample not built";
  struct Case {
    const char* profile;
    std::vector<std::string> plant;
    int exitCode;
    bool crcLine;
    const char* error;
  };
  const Case cases[] = {
      {"nor-fs128", {"nor"}, 50, false, "\n\nError: Flash verification error\n\n"},
      {"nand", {"nand", "--ump"}, 139, true, "\n\nError: Flash verification failed for the UMP partition.\n\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.profile);
    std::vector<std::string> args{"--plant", dir.File(std::string(c.profile) + ".sfi")};
    args.insert(args.end(), c.plant.begin(), c.plant.end());
    const ToolRun made = test_support::RunProgramIn(dir, sample, args, {});
    ASSERT_EQ(made.exitCode, 0) << made.out;
    const std::string device = MakeDevice(c.profile);
    const ToolRun faulted =
        test_support::RunProgramIn(dir, test_support::SimToolPath(), {"fault", device, "store_wrong cmd=0xFD n=3"}, {});
    ASSERT_EQ(faulted.exitCode, 0) << faulted.out;
    const ToolRun load = Pxk({"LOAD", std::string(c.profile) + ".sfi", "-v"}, device);
    EXPECT_EQ(load.exitCode, c.exitCode) << load.out;
    EXPECT_EQ(load.out.find("Flash verification failed. File CRC: 0x") != std::string::npos, c.crcLine) << load.out;
    EXPECT_NE(load.out.find(c.error), std::string::npos) << load.out;
  }
}

}  // namespace
}  // namespace VTX_PXK
