// LOAD end to end: plant images and signed containers written by the
// fixture generators, loaded through the built pxk onto simulated devices
// made by pxk-sim, then read back, verified and shown.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "fixtures/corvel_file_fixtures.h"
#include "fixtures/fs_image_fixtures.h"
#include "fixtures/image_fixtures.h"
#include "fixtures/plant_fixtures.h"
#include "fixtures/signed_image_fixtures.h"
#include "fixtures/small_image_fixtures.h"
#include "fixtures/tesk_fixtures.h"
#include "fixtures/ump_fixtures.h"
#include "program_run.h"
#include "run_test_models.h"
#include "support/captured_file.h"
#include "support/temp_dir.h"

namespace VTX_PXK {
namespace {

using test_support::ReadWholeFile;

using ToolRun = test_support::ProgramOutput;

constexpr uint32_t kNorOSStart = 0x01010000u;

/// An unsigned OS image for a simulated model, of version `version`.
fixtures::OsImageFields OSFields(uint32_t hardwareId, uint32_t start, uint32_t version) {
  fixtures::OsImageFields f;
  f.start = start;
  f.bodySize = 0x6000;
  fixtures::TrailerDesc unsignedRsa;
  unsignedRsa.signature = fixtures::TrailerDesc::kUnsigned;
  f.trailers = {unsignedRsa};
  f.metrics.hardwareId = hardwareId;
  f.metrics.osVersion = version;
  f.metrics.bands = 0x0001;
  return f;
}

std::vector<uint8_t> PlantOf(const std::vector<fixtures::PlantSegment>& segments) {
  return fixtures::BuildPlantFile(segments);
}

/// A file-system image of `sectors` sectors of `sectorSize` bytes, code version `fsCode`.
std::vector<uint8_t> FileSystem(uint32_t sectors, uint32_t sectorSize, uint32_t fsCode) {
  fixtures::FsImageFields fs;
  fs.sectorCount = sectors;
  fs.sectorSize = sectorSize;
  fs.fsCode = fsCode;
  return fixtures::BuildFsImageFile(fs, fixtures::BuildFsSectors(sectors, sectorSize));
}

/// The bytes `pxk-sim show --flash` prints for [address, address + length).
std::vector<uint8_t> FlashAt(const std::string& hexdump) {
  std::vector<uint8_t> out;
  std::istringstream in(hexdump);
  std::string line;
  while (std::getline(in, line)) {
    if (line.size() < 12 || line[0] != ' ' || line[1] != ' ' || line[10] != ' ') continue;
    std::istringstream words(line.substr(11, 16 * 3));
    std::string byte;
    while (words >> byte) out.push_back(static_cast<uint8_t>(std::stoul(byte, nullptr, 16)));
  }
  return out;
}

class PxkLoadRunTest : public test_support::SimRunTest {
 protected:
  PxkLoadRunTest() {
    serial = 7;
    pxkOptions = {"-IG"};
  }
  std::vector<uint8_t> Flash(const std::string& device, uint32_t address, uint32_t length) {
    const ToolRun shown = RunSim({"show", device, "--flash", std::to_string(address), std::to_string(length)});
    EXPECT_EQ(shown.exitCode, 0) << shown.out;
    return FlashAt(shown.out.substr(shown.out.find("\n  0")));
  }
};

TEST_F(PxkLoadRunTest, PlantWithAnOSLoadsOnNorReadsBackAndVerifies) {
  const std::string device = MakeDevice("nor");
  const std::vector<uint8_t> os = fixtures::BuildOsImage(OSFields(kNorId, kNorOSStart, 0x05060708));
  const std::string sfi = Put("os.sfi", PlantOf({{2, os}}));

  const ToolRun load = Pxk({"LOAD", sfi}, device);
  ASSERT_EQ(load.exitCode, 0) << load.out;
  EXPECT_NE(load.out.find("\nDone.\n\n"), std::string::npos) << load.out;

  char range[64];
  snprintf(range, sizeof(range), "0x%X-0x%X", kNorOSStart, kNorOSStart + static_cast<uint32_t>(os.size()) - 1);
  const ToolRun read = Pxk({"READ", range, "back.bin"}, device);
  ASSERT_EQ(read.exitCode, 0) << read.out;
  const std::string back = ReadWholeFile(dir.File("back.bin"));
  EXPECT_EQ(std::vector<uint8_t>(back.begin(), back.end()), os);

  const ToolRun info = Pxk({"-v4", "INFO"}, device);
  ASSERT_EQ(info.exitCode, 0) << info.out;
  EXPECT_NE(info.out.find("OS Version:            5.6.0.1800"), std::string::npos) << info.out;
  // The device reports the range the OS occupies in flash.
  char osRange[64];
  snprintf(osRange, sizeof(osRange), "OS Address:        0x%08X-0x%08X", kNorOSStart,
           kNorOSStart + static_cast<uint32_t>(os.size()) - 1);
  EXPECT_NE(info.out.find(osRange), std::string::npos) << info.out;
  EXPECT_NE(info.out.find("LI"), std::string::npos) << info.out;
  EXPECT_NE(info.out.find("DONE:LI"), std::string::npos) << info.out;
  EXPECT_NE(info.out.find("Success!"), std::string::npos) << info.out;

  // The verify option after the file name: the flash CRC of every part.
  const ToolRun verify = Pxk({"LOAD", sfi, "-v"}, device);
  EXPECT_EQ(verify.exitCode, 0) << verify.out;
  EXPECT_NE(verify.out.find("Verifing Load"), std::string::npos) << verify.out;
}

TEST_F(PxkLoadRunTest, AnIdenticalReloadSendsNoFlashData) {
  const std::string device = MakeDevice("nor");
  const std::vector<uint8_t> os = fixtures::BuildOsImage(OSFields(kNorId, kNorOSStart, 0x01020304));
  const std::string sfi = Put("os.sfi", PlantOf({{2, os}}));
  ASSERT_EQ(Pxk({"LOAD", sfi}, device).exitCode, 0);
  const std::string before = ReadWholeFile(device);
  const ToolRun again = Pxk({"LOAD", sfi}, device);
  ASSERT_EQ(again.exitCode, 0) << again.out;
  const std::string after = ReadWholeFile(device);
  // The second load's history: every sector unchanged, no data packet.
  const std::string history = after.substr(after.find("region complete", before.rfind("region complete") + 1));
  EXPECT_NE(history.find(" 0 data packets, 0 bytes"), std::string::npos) << history << again.out;
}

/// The bytes the host wrote on the RAM loader's channel in the last session of `history`.
uint64_t LastLoaderChannelBytes(const std::string& history) {
  const std::string key = "channel 1 closed, ";
  const size_t at = history.rfind(key);
  if (at == std::string::npos) return 0;
  return std::stoull(history.substr(at + key.size()));
}

TEST_F(PxkLoadRunTest, AnIdenticalReloadOfTwoMegabytesSendsAlmostNothing) {
  const std::string device = MakeDevice("nor");
  fixtures::OsImageFields f = OSFields(kNorId, kNorOSStart, 0x01020304);
  f.bodySize = 0x200000;
  const std::vector<uint8_t> os = fixtures::BuildOsImage(f);
  const std::string sfi = Put("big.sfi", PlantOf({{2, os}}));
  ASSERT_EQ(Pxk({"LOAD", sfi}, device).exitCode, 0);
  ASSERT_EQ(Pxk({"INFO"}, device).exitCode, 0);
  const uint64_t connection = LastLoaderChannelBytes(ReadWholeFile(device));
  const ToolRun again = Pxk({"LOAD", sfi}, device);
  ASSERT_EQ(again.exitCode, 0) << again.out;
  const uint64_t reload = LastLoaderChannelBytes(ReadWholeFile(device));
  ASSERT_GT(connection, 0u);
  // Beyond what a connection and its state reads send: the erase requests
  // with their digests, the completions and the action-log entries.
  EXPECT_LE(reload, connection + os.size() / 200) << "connection " << connection << ", reload " << reload;
}

TEST_F(PxkLoadRunTest, FileSystemWithoutAnOSOnTheDeviceIs22) {
  const std::string device = MakeDevice("nor");
  fixtures::FsImageFields fs;
  fs.sectorCount = 4;
  fs.sectorSize = 0x10000;
  const std::string sfi =
      Put("fs.sfi", PlantOf({{3, fixtures::BuildFsImageFile(fs, fixtures::BuildFsSectors(4, 0x10000))}}));
  const ToolRun load = Pxk({"LOAD", sfi}, device);
  EXPECT_EQ(load.exitCode, 22) << load.out;
  EXPECT_NE(load.out.find("No OS found on device.\n"), std::string::npos) << load.out;
  EXPECT_NE(load.out.find("\n\nError: Sorry, without an OS, I can't save or load the file system\n\n"),
            std::string::npos)
      << load.out;
  EXPECT_EQ(load.out.find("\"LI\""), std::string::npos);
}

// The OS is checked against the bootrom's hardware OS id before the action
// log is touched; the device value is printed first.
TEST_F(PxkLoadRunTest, AnOSForAnotherModelIs21BeforeAnythingIsWritten) {
  const std::string device = MakeDevice("nor");
  const std::string sfi =
      Put("other.sfi", PlantOf({{2, fixtures::BuildOsImage(OSFields(0x7E000200u, kNorOSStart, 0x01020304))}}));
  const ToolRun load = Pxk({"LOAD", sfi}, device);
  EXPECT_EQ(load.exitCode, 21) << load.out;
  EXPECT_NE(load.out.find("OS ID mismatch: device 0x7E000100, OS image 0x7E000200"), std::string::npos) << load.out;
  EXPECT_NE(load.out.find("\n\nError: This OS does not match this device!\n\n"), std::string::npos) << load.out;
  EXPECT_EQ(ReadWholeFile(device).find(":LI:"), std::string::npos) << "no action-log entry";
  EXPECT_EQ(Flash(device, kNorOSStart, 64), std::vector<uint8_t>(64, 0xFF)) << "nothing programmed";
}

TEST_F(PxkLoadRunTest, TheSamplePlantImageLoadsVerifiesAndShowsItsOS) {
  const std::string sample = test_support::SampleToolPath();
  if (access(sample.c_str(), X_OK) != 0) GTEST_SKIP() << "pxk-sample not built";
  const std::string device = MakeDevice("nor");
  ASSERT_EQ(test_support::RunProgramIn(dir, sample, {"--plant", "sample.sfi", "nor"}, {}).exitCode, 0);
  const ToolRun load = Pxk({"LOAD", "sample.sfi"}, device);
  ASSERT_EQ(load.exitCode, 0) << load.out;
  const ToolRun info = Pxk({"INFO"}, device);
  ASSERT_EQ(info.exitCode, 0) << info.out;
  EXPECT_NE(info.out.find("OS Version:            3.10.0.1"), std::string::npos) << info.out;
  EXPECT_EQ(test_support::RunProgramIn(dir, sample, {"--plant", "x.sfi", "floppy"}, {}).exitCode, 2);

  // The NAND variant with UMP packages.
  const std::string nand = MakeDevice("nand");
  ASSERT_EQ(test_support::RunProgramIn(dir, sample, {"--plant", "ump.sfi", "nand", "--ump"}, {}).exitCode, 0);
  const ToolRun withUmps = Pxk({"LOAD", "ump.sfi", "-v"}, nand);
  ASSERT_EQ(withUmps.exitCode, 0) << withUmps.out;
  const ToolRun nandInfo = Pxk({"INFO"}, nand);
  EXPECT_NE(nandInfo.out.find("sample-app"), std::string::npos) << nandInfo.out;
  EXPECT_NE(nandInfo.out.find("sample-lib"), std::string::npos) << nandInfo.out;
}

// The eMMC table names its flash chip as every device's does, so an OS can
// be placed there: the sample loads with verification, shows its version
// and loads again unchanged.
TEST_F(PxkLoadRunTest, TheSamplePlantImageLoadsOnEmmcAndAgain) {
  const std::string sample = test_support::SampleToolPath();
  if (access(sample.c_str(), X_OK) != 0) GTEST_SKIP() << "pxk-sample not built";
  const std::string device = MakeDevice("emmc");
  ASSERT_EQ(test_support::RunProgramIn(dir, sample, {"--plant", "sample.sfi", "emmc"}, {}).exitCode, 0);
  const ToolRun load = Pxk({"LOAD", "sample.sfi", "-v"}, device);
  ASSERT_EQ(load.exitCode, 0) << load.out;
  EXPECT_NE(load.out.find("Verifing Load"), std::string::npos) << load.out;
  const ToolRun info = Pxk({"-v2", "INFO"}, device);
  ASSERT_EQ(info.exitCode, 0) << info.out;
  EXPECT_NE(info.out.find("OS Version:            3.10.0.1"), std::string::npos) << info.out;
  EXPECT_NE(info.out.find("    Number of chips:       1\n"), std::string::npos) << info.out;
  const ToolRun again = Pxk({"LOAD", "sample.sfi", "-v"}, device);
  EXPECT_EQ(again.exitCode, 0) << again.out;
}

/// The payload of the first segment of `type` in a plant image; empty without one.
std::vector<uint8_t> PlantSegment(const std::string& plant, uint32_t type) {
  auto word = [&](size_t at) {
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<uint8_t>(plant[at + i]);
    return v;
  };
  for (size_t at = 8; at + 12 <= plant.size();) {
    const uint32_t length = word(at + 4);
    if (length < 16 || at + length - 4 > plant.size()) break;
    if (word(at) == type) return std::vector<uint8_t>(plant.begin() + at + 12, plant.begin() + at + length - 4);
    at += length - 4;
  }
  return {};
}

// The sample's DSP OS part goes to the DSP OS region of the full-featured
// model, verified, reads back as the part's bytes and is what INFO shows.
TEST_F(PxkLoadRunTest, TheSampleDSPOSLoadsIntoItsRegion) {
  const std::string sample = test_support::SampleToolPath();
  if (access(sample.c_str(), X_OK) != 0) GTEST_SKIP() << "pxk-sample not built";
  const std::string device = MakeDevice("nor-full");
  ASSERT_EQ(test_support::RunProgramIn(dir, sample, {"--plant", "dsp.sfi", "nor-full", "--dsp"}, {}).exitCode, 0);
  const std::vector<uint8_t> dsp = PlantSegment(ReadWholeFile(dir.File("dsp.sfi")), 14);
  ASSERT_GT(dsp.size(), 1024u);
  const ToolRun load = Pxk({"LOAD", "dsp.sfi", "-v"}, device);
  ASSERT_EQ(load.exitCode, 0) << load.out;
  EXPECT_NE(load.out.find("Verifing Load"), std::string::npos) << load.out;
  EXPECT_EQ(Flash(device, 0x01C00000u, static_cast<uint32_t>(dsp.size())), dsp);
  // The device reports the DSP OS its region holds.
  const ToolRun info = Pxk({"INFO"}, device);
  ASSERT_EQ(info.exitCode, 0) << info.out;
  EXPECT_NE(info.out.find("DSPOS Version:         2.1.0.5"), std::string::npos) << info.out;
  // A DSP OS has a region on that model alone.
  EXPECT_EQ(test_support::RunProgramIn(dir, sample, {"--plant", "x.sfi", "nor", "--dsp"}, {}).exitCode, 2);
}

TEST_F(PxkLoadRunTest, FileSystemOfOtherSectorSizeIsReLaidOnNorAndRefusedOnNand) {
  const std::string nor = MakeDevice("nor-fs128");
  const std::vector<uint8_t> os = fixtures::BuildOsImage(OSFields(kNorId, kNorOSStart, 0x01020304));
  const std::string norSfi = Put("nor.sfi", PlantOf({{2, os}, {3, FileSystem(4, 0x10000, 0x04010203)}}));
  const ToolRun onNor = Pxk({"LOAD", norSfi}, nor);
  EXPECT_EQ(onNor.exitCode, 0) << onNor.out;
  // The 64 KiB sectors stand each at the start of a 128 KiB file-system sector.
  const std::vector<uint8_t> second = Flash(nor, 0x01040000, 16);
  ASSERT_EQ(second.size(), 16u);
  EXPECT_EQ(second[0], fixtures::FsFixtureByte(1, 0));

  const std::string nand = MakeDevice("nand");
  const std::vector<uint8_t> nandOS = fixtures::BuildOsImage(OSFields(kNandId, 0x01010000, 0x01020304));
  const std::string nandSfi = Put("nand.sfi", PlantOf({{2, nandOS}, {3, FileSystem(2, 0x10000, 0x04010203)}}));
  const ToolRun onNand = Pxk({"LOAD", nandSfi}, nand);
  EXPECT_EQ(onNand.exitCode, 77) << onNand.out;
  EXPECT_NE(onNand.out.find("Could not set mappings on FS image."), std::string::npos) << onNand.out;
  EXPECT_NE(onNand.out.find("\n\nError: The specified file system is incompatible with this device (sector size "
                            "mismatch).\n\n"),
            std::string::npos)
      << onNand.out;
}

// The sectors a smaller file system leaves free: four zero bytes at the start
// of each (file-system code 10 or later with the loader's capability 0x20),
// or erased.
TEST_F(PxkLoadRunTest, FileSystemDeltaIsZeroWordedOrErased) {
  struct Case {
    uint32_t osFsCode;
    uint32_t fsCode;
    bool zeroed;
  };
  for (const Case& c : {Case{0x0A000000u, 0x0A010000u, true}, Case{0x04000000u, 0x04010203u, false}}) {
    SCOPED_TRACE(c.zeroed ? "zeroed" : "erased");
    const std::string device = MakeDevice("nor");
    fixtures::OsImageFields f = OSFields(kNorId, kNorOSStart, 0x01020304);
    f.metrics.fsCode = c.osFsCode;
    const std::vector<uint8_t> os = fixtures::BuildOsImage(f);
    const std::string big = Put("big.sfi", PlantOf({{2, os}, {3, FileSystem(12, 0x10000, c.fsCode)}}));
    ASSERT_EQ(Pxk({"LOAD", big}, device).exitCode, 0);
    const std::string small = Put("small.sfi", PlantOf({{2, os}, {3, FileSystem(4, 0x10000, c.fsCode)}}));
    const ToolRun load = Pxk({"-v3", "LOAD", small}, device);
    ASSERT_EQ(load.exitCode, 0) << load.out;
    EXPECT_NE(load.out.find(c.zeroed ? "ZeroFileSystemDelta for FS." : "EraseFileSystemDelta for FS."),
              std::string::npos)
        << load.out;
    // The file system starts at the sector after the OS; sector 4 is the first free one.
    const uint32_t fsStart = 0x01020000u;
    const std::vector<uint8_t> kept = Flash(device, fsStart + 3 * 0x10000, 8);
    ASSERT_EQ(kept.size(), 8u);
    EXPECT_EQ(kept[0], fixtures::FsFixtureByte(3, 0));
    for (uint32_t sector : {4u, 11u}) {
      const std::vector<uint8_t> head = Flash(device, fsStart + sector * 0x10000, 8);
      ASSERT_EQ(head.size(), 8u);
      for (int i = 0; i < 4; ++i) EXPECT_EQ(head[i], c.zeroed ? 0x00 : 0xFF) << "sector " << sector;
      // Zeroing writes without erasing: the old bytes after the word stay.
      EXPECT_EQ(head[4], c.zeroed ? fixtures::FsFixtureByte(sector, 4) : 0xFF) << "sector " << sector;
    }
    // The last sector of the partition is part of the delta as well.
    const std::vector<uint8_t> last = Flash(device, 0x01FD0000u, 4);
    ASSERT_EQ(last.size(), 4u);
    EXPECT_EQ(last[0], c.zeroed ? 0x00 : 0xFF);
  }
}

TEST_F(PxkLoadRunTest, PlantImageWithAnApplicationIsUnloadable) {
  const std::string device = MakeDevice("nor");
  const std::vector<uint8_t> os = fixtures::BuildOsImage(OSFields(kNorId, kNorOSStart, 0x01020304));
  fixtures::AppImageFields app;
  const std::string sfi = Put("app.sfi", PlantOf({{2, os}, {10, fixtures::BuildAppImage(app)}}));
  const ToolRun load = Pxk({"LOAD", sfi}, device);
  EXPECT_EQ(load.exitCode, 16) << load.out;
  EXPECT_NE(load.out.find("\nThis SFI is unloadable.\n\n"), std::string::npos) << load.out;
  EXPECT_EQ(load.out.find("Done."), std::string::npos) << load.out;
}

// Plant files that give the road nothing to program: the road refuses them on
// the device road, after the device is chosen, and ends without the action-log
// dump and without the closing line.
TEST_F(PxkLoadRunTest, UnloadableAndEmptyPlantImagesEndOnTheDeviceRoadWithoutTheReport) {
  const std::vector<uint8_t> os = fixtures::BuildOsImage(OSFields(kNorId, kNorOSStart, 0x01020304));
  fixtures::AppImageFields app;
  const std::string withApp = Put("app.sfi", PlantOf({{2, os}, {10, fixtures::BuildAppImage(app)}}));
  // Only an import API table: a valid plant file without a loadable part.
  const std::string empty = Put("empty.sfi", PlantOf({{11, {'a', 'p', 'i', '\n'}}}));
  struct Case {
    const char* name;
    std::string file;
    int exitCode;
    bool connects;
  };
  const Case cases[] = {
      {"application", withApp, 16, false},
      {"no part", empty, 2, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string device = MakeDevice("nor");
    const ToolRun load = Pxk({"-v4", "LOAD", c.file}, device);
    EXPECT_EQ(load.exitCode, c.exitCode) << load.out;
    // The device is chosen before the road runs.
    const size_t chosen = load.out.find("USBDriver::Open called");
    EXPECT_NE(chosen, std::string::npos) << load.out;
    EXPECT_EQ(load.out.find("Connecting to Bootrom") != std::string::npos, c.connects) << load.out;
    const size_t refused = load.out.find("\nThis SFI is unloadable.\n\n");
    EXPECT_EQ(refused != std::string::npos, c.exitCode == 16) << load.out;
    if (refused != std::string::npos) {
      EXPECT_LT(chosen, refused) << load.out;
    }
    EXPECT_EQ(load.out.find("Dumping the Loader Action Log"), std::string::npos) << load.out;
    EXPECT_EQ(load.out.find("Done."), std::string::npos) << load.out;
    EXPECT_EQ(load.out.find("Error:"), std::string::npos) << load.out;
    const ToolRun shown = RunSim({"show", device, "--action-log"});
    EXPECT_EQ(shown.out.find(":LI"), std::string::npos) << shown.out;
  }
  // Without a device the unloadable file ends with the device selection's failure.
  const ToolRun alone = RunPxk({"-nologo", "-IG", "LOAD", withApp}, dir.File("absent.pxksim"));
  EXPECT_NE(alone.exitCode, 16) << alone.out;
  EXPECT_NE(alone.exitCode, 0) << alone.out;
  EXPECT_NE(alone.out.find("ERROR:"), std::string::npos) << alone.out;
  EXPECT_EQ(alone.out.find("unloadable"), std::string::npos) << alone.out;
}

TEST_F(PxkLoadRunTest, DuplicateOSImagesEndTheRunBeforeTheDevice) {
  const std::string device = MakeDevice("nor");
  const std::vector<uint8_t> os = fixtures::BuildOsImage(OSFields(kNorId, kNorOSStart, 0x01020304));
  const std::string single = Put("os.bin", os);
  const std::string sfi = Put("os.sfi", PlantOf({{2, os}}));
  const ToolRun load = Pxk({"LOAD", single, sfi}, device);
  EXPECT_NE(load.exitCode, 0) << load.out;
  EXPECT_NE(load.out.find("ERROR: cannot specify duplicate OS images.\n"), std::string::npos) << load.out;
  EXPECT_EQ(load.out.find("Connecting to Bootrom"), std::string::npos) << load.out;
}

// A second part of a kind already given, as a file of its own or inside a
// plant file, ends the run with that kind's message before the device.
TEST_F(PxkLoadRunTest, DuplicatePartsOfEachKindEndTheRunBeforeTheDevice) {
  const std::string device = MakeDevice("nor");
  fixtures::TrailerDesc unsignedTrailer;
  unsignedTrailer.signature = fixtures::TrailerDesc::kUnsigned;
  const std::vector<uint8_t> dsp =
      fixtures::BuildSignedImage(fixtures::BuildDspOsBody(fixtures::DspImageFields()), {unsignedTrailer});
  const std::vector<uint8_t> ext = fixtures::BuildOsExtImage(fixtures::OsExtFields());
  const std::vector<uint8_t> ldr = fixtures::BuildLdrChain({{4, 0x8000, {1, 2, 3, 4}}});
  const std::string fs = Put("fs.bin", FileSystem(4, 0x10000, 0x04000000));
  const std::string ump = Put("ump.bin", fixtures::BuildUmpPackage(fixtures::UmpPackageFields()));
  const std::string dspFile = Put("dsp.bin", dsp);
  const std::string extPlant = Put("ext.sfi", PlantOf({{15, ext}}));
  const std::string ldrPlant = Put("ldr.sfi", PlantOf({{18, ldr}}));
  const std::string umpPlant = Put("ump.sfi", PlantOf({{17, fixtures::BuildUmpPackage(fixtures::UmpPackageFields())}}));
  struct Case {
    std::vector<std::string> files;
    const char* message;
  };
  const Case cases[] = {
      {{fs, fs}, "ERROR: cannot specify duplicate FS images.\n"},
      {{ump, ump}, "ERROR: cannot specify duplicate UMP images.\n"},
      {{ump, umpPlant}, "ERROR: cannot specify duplicate UMP images.\n"},
      {{dspFile, dspFile}, "ERROR: cannot specify duplicate DSPOS images.\n"},
      {{extPlant, extPlant}, "ERROR: cannot specify duplicate OSExt images.\n"},
      {{ldrPlant, ldrPlant}, "ERROR: cannot specify duplicate LDRAppend images.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    std::vector<std::string> args{"LOAD"};
    args.insert(args.end(), c.files.begin(), c.files.end());
    const ToolRun load = Pxk(args, device);
    EXPECT_NE(load.exitCode, 0) << load.out;
    EXPECT_NE(load.out.find(c.message), std::string::npos) << load.out;
    EXPECT_EQ(load.out.find("Connecting to Bootrom"), std::string::npos) << load.out;
  }
}

// A file system the OS given with it cannot use is refused while the parts
// are collected: the end-of-files line breaks (shown at every verbosity),
// then the message, and the code as the exit code, before the device.
TEST_F(PxkLoadRunTest, APartThatCannotBeAddedEndsTheRunWithItsCode) {
  const std::string device = MakeDevice("nor");
  const std::string os = Put("os.bin", fixtures::BuildOsImage(OSFields(kNorId, kNorOSStart, 1)));
  fixtures::FsImageFields other;
  other.fsCode = 0x07000000;
  other.compat[0] = 7;
  other.compat[1] = 0;
  const std::string fs = Put("fs.bin", fixtures::BuildFsImageFile(other, fixtures::BuildFsSectors(2, 0x10000)));
  const char kRefusal[] =
      "\n\nERROR: The specified file system is incompatible with this device (OS FS version mismatch).\n";
  const ToolRun load = Pxk({"LOAD", os, fs}, device);
  EXPECT_EQ(load.exitCode, 79) << load.out;
  EXPECT_NE(load.out.find(kRefusal), std::string::npos) << load.out;
  EXPECT_EQ(load.out.find("Connecting to Bootrom"), std::string::npos) << load.out;
  const ToolRun quiet = Pxk({"-vd", "LOAD", os, fs}, device);
  EXPECT_EQ(quiet.exitCode, 79) << quiet.out;
  EXPECT_EQ(quiet.out, "\n\n");
}

TEST_F(PxkLoadRunTest, DeviceLeavingDuringTheLoadEndsWithTheTransportCode) {
  const std::string device = MakeDevice("nor");
  const ToolRun fault = RunSim({"fault", device, "detach cmd=0xFD n=2"});
  ASSERT_EQ(fault.exitCode, 0) << fault.out;
  const std::vector<uint8_t> os = fixtures::BuildOsImage(OSFields(kNorId, kNorOSStart, 0x01020304));
  const std::string sfi = Put("os.sfi", PlantOf({{2, os}}));
  const ToolRun load = Pxk({"LOAD", sfi}, device);
  EXPECT_NE(load.exitCode, 0) << load.out;
  EXPECT_NE(load.exitCode, 109) << load.out;
  const ToolRun shown = RunSim({"show", device, "--action-log"});
  EXPECT_NE(shown.out.find(":LI:"), std::string::npos) << shown.out;
  EXPECT_EQ(shown.out.find("DONE:LI"), std::string::npos) << shown.out;
}

// A UMP package larger than the UMP partition grows it and moves the file
// system behind it: with no file system of its own the load wipes the
// moved file-system region after saying so.
TEST_F(PxkLoadRunTest, AGrownUmpPartitionWipesTheFileSystemItMoved) {
  const std::string sample = PXK_SAMPLE_EXE;
  if (access(sample.c_str(), X_OK) != 0) GTEST_SKIP() << "pxk-sample not built";
  const std::string device = MakeDevice("nand");
  const ToolRun made = test_support::RunProgramIn(dir, sample, {"--plant", dir.File("ump.sfi"), "nand", "--ump"}, {});
  ASSERT_EQ(made.exitCode, 0) << made.out;
  const ToolRun first = Pxk({"LOAD", "ump.sfi"}, device);
  ASSERT_EQ(first.exitCode, 0) << first.out;

  fixtures::UmpPackageFields big;
  big.name = "gamma";
  big.elf.resize(0x50000, 0);
  const ToolRun grown = Pxk({"-v3", "LOAD", "-p", Put("big.ump", fixtures::BuildUmpPackage(big)), "-v"}, device);
  EXPECT_EQ(grown.exitCode, 0) << grown.out;
  EXPECT_NE(grown.out.find("Wiping corrupted partitions."), std::string::npos) << grown.out;
  const size_t moved = grown.out.find(
      "\n\n*** The FS region has been moved and therefore is corrupted. The FS region will be wiped. ***\n*** You will "
      "need to reload the FS on your device. ***\n\n");
  ASSERT_NE(moved, std::string::npos) << grown.out;
  // The region is erased after the notice, inside the load's bracket.
  const size_t erased = grown.out.find(":DONE:EF:", moved);
  EXPECT_NE(erased, std::string::npos) << grown.out;
  EXPECT_LT(erased, grown.out.find(":DONE:LI:")) << grown.out;
}

// UMP packages need a NAND map and an OS that names its NDK ABI version.
TEST_F(PxkLoadRunTest, UmpPackagesLoadKeepEachOtherWithPreserveAndAreCrcChecked) {
  const std::string device = MakeDevice("nand");
  fixtures::OsImageFields f = OSFields(kNandId, 0x01010000, 0x01020304);
  f.metrics.versions = {{0x00010002u, 11, 0}};
  const std::string sfi = Put("os.sfi", PlantOf({{2, fixtures::BuildOsImage(f)}}));
  const ToolRun os = Pxk({"LOAD", sfi}, device);
  ASSERT_EQ(os.exitCode, 0) << os.out;

  fixtures::UmpPackageFields a;
  a.name = "alpha";
  fixtures::UmpPackageFields b;
  b.name = "beta";
  b.elf = fixtures::BuildUmpElf(3, 0x50);
  const ToolRun first = Pxk({"LOAD", Put("a.ump", fixtures::BuildUmpPackage(a))}, device);
  ASSERT_EQ(first.exitCode, 0) << first.out;
  const ToolRun second = Pxk({"LOAD", "-p", Put("b.ump", fixtures::BuildUmpPackage(b))}, device);
  ASSERT_EQ(second.exitCode, 0) << second.out;
  const ToolRun info = Pxk({"INFO"}, device);
  ASSERT_EQ(info.exitCode, 0) << info.out;
  EXPECT_NE(info.out.find("alpha"), std::string::npos) << info.out;
  EXPECT_NE(info.out.find("beta"), std::string::npos) << info.out;

  // A trailing CRC word that is wrong (not 0 or 0xFFFFFFFF, which the load
  // fills in): refused before the load's start entry, nothing programmed.
  std::vector<uint8_t> bad = fixtures::BuildUmpPackage(b);
  bad[bad.size() - 4] ^= 0x5A;
  const std::string before = ReadWholeFile(device + ".flash");
  const ToolRun refused = Pxk({"-v3", "LOAD", Put("bad.ump", bad)}, device);
  EXPECT_EQ(refused.exitCode, 140) << refused.out;
  EXPECT_NE(refused.out.find("Invalid CRC in UMP data beta. Expected: 0x"), std::string::npos) << refused.out;
  EXPECT_EQ(refused.out.find(":LI:"), std::string::npos) << refused.out;
  EXPECT_EQ(ReadWholeFile(device + ".flash"), before);
}

/// A version-2 chunk of `type` for the simulated eMMC model: one run of
/// `blocks` 512-byte blocks from block 0.
fixtures::TeskChunk EmmcChunk(uint32_t type, uint32_t blocks) {
  fixtures::TeskChunk chunk;
  chunk.type = type;
  chunk.blockSize = 512;
  chunk.runs = {{0, blocks}};
  chunk.mappings = {{0x7E002100u, {}, 4}};
  return chunk;
}

/// A container of one user file-system chunk for the simulated eMMC model.
fixtures::TeskDesc EmmcContainer() { return fixtures::FileSystemTeskDesc(0x7E002100u); }

TEST_F(PxkLoadRunTest, ContainersLoadOnEmmcAndReadBack) {
  const std::string device = MakeDevice("emmc");
  fixtures::TeskLayout layout;
  const std::vector<uint8_t> container = fixtures::BuildTesk(EmmcContainer(), &layout);
  const ToolRun load = Pxk({"LOAD", Put("a.tesk", container)}, device);
  ASSERT_EQ(load.exitCode, 0) << load.out;
  ASSERT_FALSE(layout.runData.empty());
  const std::vector<uint8_t> run(container.begin() + static_cast<long>(layout.runData[0].first),
                                 container.begin() + static_cast<long>(layout.runData[0].first + 4 * 512));
  EXPECT_EQ(Flash(device, 0, 4 * 512), run);
  // Two containers: both are opened before the device is touched, then loaded in turn.
  const ToolRun two = Pxk({"LOAD", "a.tesk", Put("b.tesk", container)}, device);
  EXPECT_EQ(two.exitCode, 0) << two.out;
}

TEST_F(PxkLoadRunTest, AContainerLoadRecordsTheDeviceAndTheLoadInTheStatisticsFile) {
  // The device (serial 7: PIN 0x7E210007, and the same number as its BSN),
  // then the load: 4 blocks of 512 bytes are 2 KiB, at a rate that depends
  // on the machine.
  const std::string device = MakeDevice("emmc");
  const std::vector<uint8_t> container = fixtures::BuildTesk(EmmcContainer(), nullptr);
  const ToolRun load = Pxk({"-slstats.csv", "LOAD", Put("a.tesk", container)}, device);
  ASSERT_EQ(load.exitCode, 0) << load.out;
  const std::string stats = ReadWholeFile(dir.File("stats.csv"));
  const std::string head =
      "PXKSTATS, VALID\r\n"
      "PXK_VERSION, 3.10.0.15\r\n"
      "BOOTROM_VERSION, 1.2.3.4\r\n"
      "SECURE, 0\r\n"
      "BRID, 7e000001\r\n"
      "HWID, 7e002100\r\n"
      "PIN, 7e210007\r\n"
      "BSN, 7e210007\r\n"
      "TESK_LOAD_SIZE, 2\r\n"
      "TESK_LOAD_RATE, ";
  ASSERT_EQ(stats.substr(0, head.size()), head) << stats;
  const std::string rate = stats.substr(head.size());
  ASSERT_GE(rate.size(), 3u) << stats;
  EXPECT_EQ(rate.substr(rate.size() - 2), "\r\n") << stats;
  EXPECT_EQ(rate.find_first_not_of("0123456789"), rate.size() - 2) << "one decimal number: " << stats;
}

// The two line breaks after the last LOAD file go straight to standard output:
// at verbosity -1 they are all a successful LOAD shows, for plant parts and
// for containers alike.
TEST_F(PxkLoadRunTest, TheLineBreaksAfterTheLastFileShowAtEveryVerbosity) {
  const std::string emmc = MakeDevice("emmc");
  const std::string nor = MakeDevice("nor");
  const std::string tesk = Put("a.tesk", fixtures::BuildTesk(EmmcContainer()));
  const std::string sfi = Put("os.sfi", PlantOf({{2, fixtures::BuildOsImage(OSFields(kNorId, kNorOSStart, 1))}}));
  const struct {
    std::vector<std::string> files;
    std::string device;
  } cases[] = {{{sfi}, nor}, {{tesk}, emmc}, {{tesk, tesk}, emmc}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.files.front() + " x" + std::to_string(c.files.size()));
    std::vector<std::string> args{"-vd", "LOAD"};
    args.insert(args.end(), c.files.begin(), c.files.end());
    const ToolRun load = Pxk(args, c.device);
    EXPECT_EQ(load.exitCode, 0) << load.out;
    EXPECT_EQ(load.out, "\n\n");
  }
}

// A container carrying OS metrics is tested against the device's blocked-OS
// list: a blocked version ends with 162 before anything is sent, and -f
// loads it all the same.
TEST_F(PxkLoadRunTest, ContainerOfABlockedOSVersionIsRefusedUnlessForced) {
  const std::string device = MakeDevice("emmc");
  fixtures::TeskDesc desc = EmmcContainer();
  fixtures::OsMetricsFields os;
  os.hardwareId = 0x7E002100u;
  os.osVersion = 0x05060708u;
  std::vector<uint8_t> metrics = fixtures::BuildOsMetrics(os);
  metrics.resize(464);
  desc.osMetrics = metrics;
  desc.v2Chunks.insert(desc.v2Chunks.begin(), EmmcChunk(8, 2));
  const std::string tesk = Put("os.tesk", fixtures::BuildTesk(desc));
  // One blocked range, 5.6.7.0 to 5.6.8.0, for every OS type.
  std::vector<uint8_t> list(124, 0);
  const uint32_t words[] = {1, 0x05060700u, 0x05060800u, 0xFFFFFFFFu};
  for (size_t i = 0; i < 4; ++i)
    for (size_t b = 0; b < 4; ++b) list[4 * i + b] = static_cast<uint8_t>(words[i] >> (8 * b));
  std::string hex;
  for (uint8_t byte : list) {
    static const char kDigits[] = "0123456789abcdef";
    hex += kDigits[byte >> 4];
    hex += kDigits[byte & 0xF];
  }
  const ToolRun set = RunSim({"set", device, "loader.blocked_os", hex});
  ASSERT_EQ(set.exitCode, 0) << set.out;

  const ToolRun refused = Pxk({"LOAD", tesk}, device);
  EXPECT_EQ(refused.exitCode, 162) << refused.out;
  EXPECT_NE(refused.out.find("\n\nError: This OS version is blocked from device.\n\n"), std::string::npos)
      << refused.out;
  const ToolRun forced = Pxk({"-slstats.csv", "LOAD", "-f", tesk}, device);
  EXPECT_EQ(forced.exitCode, 0) << forced.out;
  EXPECT_NE(forced.out.find("\nDone.\n\n"), std::string::npos) << forced.out;
  // The container road records the bootrom's figures in the statistics file.
  const std::string stats = ReadWholeFile(dir.File("stats.csv"));
  EXPECT_EQ(stats.rfind("PXKSTATS, VALID\r\nPXK_VERSION, 3.10.0.15\r\nBOOTROM_VERSION, ", 0), 0u) << stats;
  EXPECT_NE(stats.find("\r\nSECURE, 0\r\nBRID, "), std::string::npos) << stats;
  EXPECT_NE(stats.find("\r\nHWID, 7e002100\r\n"), std::string::npos) << stats;
}

// The full-featured NOR model has an installer and an OS-extension region:
// LOAD removes the installer first, then programs the OS and the extension.
TEST_F(PxkLoadRunTest, OSAndExtensionLoadOnTheFullFeaturedModelAfterTheInstallerGoes) {
  const std::string device = MakeDevice("nor-full");
  const std::vector<uint8_t> os = fixtures::BuildOsImage(OSFields(0x7E000300u, kNorOSStart, 0x01020304));
  const std::vector<uint8_t> ext = fixtures::BuildOsExtImage(fixtures::OsExtFields());
  const std::string sfi = Put("ext.sfi", PlantOf({{2, os}, {15, ext}}));
  const ToolRun load = Pxk({"LOAD", sfi, "-v"}, device);
  ASSERT_EQ(load.exitCode, 0) << load.out;
  const std::vector<uint8_t> placed = Flash(device, 0x01D00000u, static_cast<uint32_t>(ext.size()));
  EXPECT_EQ(placed, ext);
  // Once the installer is gone an OS load goes through again.
  const ToolRun again = Pxk({"LOAD", sfi}, device);
  EXPECT_EQ(again.exitCode, 0) << again.out;
}

// On a model whose loader may add the OS-extension partition, LOAD has it
// added: the table the loader and the bootrom report gains the region (taken
// from the top of the file system), the extension lands there, and a second
// LOAD finds it. Where the loader may not, the extension has no place (2).
TEST_F(PxkLoadRunTest, AnOSExtensionGetsItsPartitionWhereTheLoaderMayAddIt) {
  const std::vector<uint8_t> ext = fixtures::BuildOsExtImage(fixtures::OsExtFields());
  struct Case {
    const char* profile;
    uint32_t hardwareId;
    int exitCode;
  };
  for (const Case& c : {Case{"nor-nohis", 0x7E000400u, 0}, Case{"nor", kNorId, 2}}) {
    SCOPED_TRACE(c.profile);
    const std::string device = MakeDevice(c.profile);
    const std::vector<uint8_t> os = fixtures::BuildOsImage(OSFields(c.hardwareId, kNorOSStart, 0x01020304));
    const std::string sfi = Put(std::string(c.profile) + ".sfi", PlantOf({{2, os}, {15, ext}}));
    const ToolRun load = Pxk({"LOAD", sfi, "-v"}, device);
    ASSERT_EQ(load.exitCode, c.exitCode) << load.out;
    const ToolRun info = Pxk({"-v2", "INFO"}, device);
    ASSERT_EQ(info.exitCode, 0) << info.out;
    if (c.exitCode != 0) {
      EXPECT_EQ(info.out.find("OS Extended:"), std::string::npos) << info.out;
      continue;
    }
    EXPECT_NE(info.out.find("OS Extended:  0x01EE0000-0x01FDFFFF"), std::string::npos) << info.out;
    EXPECT_NE(info.out.find("FS Dynamic:   0x???????\?-0x01EDFFFF"), std::string::npos) << info.out;
    EXPECT_EQ(Flash(device, 0x01EE0000u, static_cast<uint32_t>(ext.size())), ext);
    const ToolRun again = Pxk({"LOAD", sfi, "-v"}, device);
    EXPECT_EQ(again.exitCode, 0) << again.out;
  }
}

// An OS linked to run from RAM is run as the loader rather than programmed:
// on a device with a password both connections get the one given with -w.
// The OS type is the STP word's low byte: the protocol version above it
// does not make a RAM program a flash load.
TEST_F(PxkLoadRunTest, ARamResidentOSRunsAsTheLoaderWithThePresetPasswordEachTime) {
  for (const uint32_t stp : {0x00000002u, 0x01000002u, 0x02010003u}) {
    SCOPED_TRACE(stp);
    const std::string device = MakeDevice("nor-password", {"--password", "sesame"});
    fixtures::OsImageFields f = OSFields(kNorId, 0x80000000u, 0x01020304);
    f.metrics.stp = stp;
    f.metrics.versions = {{0x00010000u, 9, 0}};  // the key generation of its loader operations
    const std::string sfi = Put("ram.sfi", PlantOf({{2, fixtures::BuildOsImage(f)}}));
    const ToolRun run = Pxk({"-wsesame", "LOAD", sfi}, device);
    EXPECT_EQ(run.exitCode, 0) << run.out;
    EXPECT_EQ(run.out.find("assword"), std::string::npos) << "no prompt: " << run.out;
    EXPECT_EQ(Flash(device, kNorOSStart, 64), std::vector<uint8_t>(64, 0xFF)) << "nothing programmed";
  }
}

// A plant image's secondary-processor file goes through the loader's tunnel;
// a second LOAD finds the radio's digest equal and leaves it alone.
TEST_F(PxkLoadRunTest, SecondaryProcessorPartLoadsThroughTheTunnelAndIsSkippedWhenEqual) {
  const std::string device = MakeDevice("corvel-fennet");
  std::vector<uint8_t> code(3072);
  for (size_t i = 0; i < code.size(); ++i) code[i] = static_cast<uint8_t>(4 + i * 7 + (i >> 8));
  CorvelFileFixture f;
  f.CodeVersion(0x0C010203)
      .Configuration({0x7C0E0005u}, {{0x0, 0x6000, 4}, {0x10000, 0x100000, 1}, {0x200000, 0x10000, 2}}, 2)
      .Data(0x10000, code)
      .End();
  const std::string sfi = Put("radio.sfi", PlantOf({{4, f.bytes()}}));
  const ToolRun load = Pxk({"LOAD", sfi}, device);
  ASSERT_EQ(load.exitCode, 0) << load.out;
  const std::string after = ReadWholeFile(device);
  EXPECT_NE(after.find("programmed 0x400 bytes at 0x010000"), std::string::npos);
  const ToolRun again = Pxk({"-v3", "LOAD", sfi}, device);
  EXPECT_EQ(again.exitCode, 0) << again.out;
  EXPECT_NE(again.out.find("Corvel load exists but digest is same. Skipping load."), std::string::npos) << again.out;
}

// A file without a block at the start of its code region has an all-zero
// digest, which never matches: a radio holding an all-zero digest still
// gets the load.
TEST_F(PxkLoadRunTest, SecondaryProcessorPartWithoutACodeDigestLoadsOverAnAllZeroDigest) {
  const std::string device = MakeDevice("corvel-fennet");
  ASSERT_TRUE(SimSet(device, "loader.corvel.digest", std::string(40, '0')));
  std::vector<uint8_t> code(3072);
  for (size_t i = 0; i < code.size(); ++i) code[i] = static_cast<uint8_t>(6 + i * 13 + (i >> 8));
  CorvelFileFixture f;
  f.CodeVersion(0x0C010203)
      .Configuration({0x7C0E0005u}, {{0x0, 0x6000, 4}, {0x10000, 0x100000, 1}, {0x200000, 0x10000, 2}}, 2)
      .Data(0x20000, code)
      .End();
  const std::string sfi = Put("radio.sfi", PlantOf({{4, f.bytes()}}));
  const ToolRun load = Pxk({"-v3", "LOAD", sfi}, device);
  ASSERT_EQ(load.exitCode, 0) << load.out;
  EXPECT_EQ(load.out.find("Corvel load exists but digest is same. Skipping load."), std::string::npos) << load.out;
  EXPECT_NE(ReadWholeFile(device).find("programmed 0x400 bytes at 0x020000"), std::string::npos);
}

// The radio kinds that keep no digest have nothing to compare: a plant
// image's secondary-processor part is programmed on them every time.
TEST_F(PxkLoadRunTest, SecondaryProcessorPartLoadsOnTheRadiosWithoutADigest) {
  std::vector<uint8_t> code(3072);
  for (size_t i = 0; i < code.size(); ++i) code[i] = static_cast<uint8_t>(3 + i * 11 + (i >> 8));
  const struct {
    const char* profile;
    uint32_t platform;
  } cases[] = {{"corvel-ostrel", 0x7C0E0001u}, {"corvel-pellam", 0x7C0E0004u}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.profile);
    const std::string device = MakeDevice(c.profile);
    CorvelFileFixture f;
    f.CodeVersion(0x0C010203)
        .Configuration({c.platform}, {{0x0, 0x6000, 4}, {0x10000, 0x100000, 1}, {0x200000, 0x10000, 2}}, 2)
        .Data(0x10000, code)
        .End();
    const std::string sfi = Put(std::string(c.profile) + ".sfi", PlantOf({{4, f.bytes()}}));
    const ToolRun load = Pxk({"LOAD", sfi}, device);
    ASSERT_EQ(load.exitCode, 0) << load.out;
    EXPECT_EQ(load.out.find("Could not validate corvel."), std::string::npos) << load.out;
    EXPECT_NE(ReadWholeFile(device).find("programmed 0x400 bytes at 0x010000"), std::string::npos);
  }
}

// A device whose flash loader has no tunnel reaches its secondary processor
// through a loader of the processor's own: the flash loader exits before it
// runs, so a good load still ends with 0 and its end entry is left out.
TEST_F(PxkLoadRunTest, SecondaryProcessorPartLoadsThroughItsOwnLoaderAndEndsWithZero) {
  std::vector<uint8_t> code(3072);
  for (size_t i = 0; i < code.size(); ++i) code[i] = static_cast<uint8_t>(9 + i * 5 + (i >> 8));
  CorvelFileFixture f;
  f.CodeVersion(0x0C010203)
      .Configuration({0x7C0E0005u}, {{0x0, 0x6000, 4}, {0x10000, 0x100000, 1}, {0x200000, 0x10000, 2}}, 2)
      .Data(0x10000, code)
      .End();
  // -v after the file verifies the plant after the load, with the flash
  // loader gone.
  const struct {
    const char* name;
    bool verify;
  } cases[] = {{"plain", false}, {"verified", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string device = MakeDevice("corvel-type8");
    const std::string sfi = Put("radio.sfi", PlantOf({{4, f.bytes()}}));
    std::vector<std::string> args = {"-v3", "LOAD", sfi};
    if (c.verify) args.push_back("-v");
    const ToolRun load = Pxk(args, device);
    ASSERT_EQ(load.exitCode, 0) << load.out;
    EXPECT_NE(load.out.find("Loading corvel image to device via corvel image."), std::string::npos) << load.out;
    EXPECT_NE(load.out.find("The end of the load is not entered in the action log: the RAM loader has exited."),
              std::string::npos)
        << load.out;
    EXPECT_NE(load.out.find("The action-log entry \"CVL\" is left out: the running loader keeps no action log."),
              std::string::npos)
        << load.out;
    const std::string after = ReadWholeFile(device);
    EXPECT_NE(after.find("programmed 0x400 bytes at 0x010000"), std::string::npos);
    EXPECT_NE(after.find("channel 3 opened in ramloader mode"), std::string::npos) << "the radio's loader did not run";
    // The action log holds the start entry and no end entry.
    const ToolRun log = RunSim({"show", device, "--action-log"});
    EXPECT_NE(log.out.find("LI"), std::string::npos) << log.out;
    EXPECT_EQ(log.out.find("DONE:LI"), std::string::npos) << log.out;
  }
}

/// The simulator's flash file as it is now.
std::string FlashFile(const std::string& device) { return ReadWholeFile(device + ".flash"); }

// On a secure device pxk sends a container without a signature only in boot
// mode 1: with the boot-mode record missing (the query refused) or another
// mode it is refused with 27 before anything is sent.
TEST_F(PxkLoadRunTest, UnsignedContainerOnASecureEmmcIsSentOnlyInBootMode1) {
  fixtures::TeskDesc desc = EmmcContainer();
  desc.v2Chunks[0].mappings = {{0x7E002200u, {}, 4}};
  desc.signatureBlock = false;
  Put("u.tesk", fixtures::BuildTesk(desc));
  struct Case {
    const char* name;
    const char* setting;  // loader.boot_mode, or a fault line when it starts with "nak"
  };
  const Case refused[] = {{"mode 0", "0"}, {"mode 2", "2"}, {"record missing", "nak cmd=0xDE status=4"}};
  for (const Case& c : refused) {
    SCOPED_TRACE(c.name);
    const std::string device = MakeDevice("emmc-secure");
    const bool fault = std::string(c.setting).rfind("nak", 0) == 0;
    const ToolRun set =
        fault ? RunSim({"fault", device, c.setting}) : RunSim({"set", device, "loader.boot_mode", c.setting});
    ASSERT_EQ(set.exitCode, 0) << set.out;
    const std::string before = FlashFile(device);
    const ToolRun load = Pxk({"-v3", "LOAD", "u.tesk"}, device);
    EXPECT_EQ(load.exitCode, 27) << load.out;
    EXPECT_NE(load.out.find("TESK file is missing signature."), std::string::npos) << load.out;
    EXPECT_NE(load.out.find("Secure device requires signed TESK file."), std::string::npos) << load.out;
    EXPECT_EQ(load.out.find("\nDone.\n"), std::string::npos) << load.out;
    EXPECT_TRUE(FlashFile(device) == before);
  }

  // In boot mode 1 pxk lets the container through; the secure loader itself
  // then refuses the missing signature at the end, and nothing is stored.
  const std::string device = MakeDevice("emmc-secure");
  ASSERT_EQ(RunSim({"set", device, "loader.boot_mode", "1"}).exitCode, 0);
  const std::string before = FlashFile(device);
  const ToolRun load = Pxk({"-v3", "LOAD", "u.tesk"}, device);
  EXPECT_NE(load.out.find("TESK file is missing signature."), std::string::npos) << load.out;
  EXPECT_EQ(load.out.find("Secure device requires signed TESK file."), std::string::npos) << load.out;
  EXPECT_NE(load.out.find("Programming Flash. Filesize: "), std::string::npos) << load.out;
  EXPECT_NE(load.exitCode, 0) << load.out;
  EXPECT_NE(load.exitCode, 27) << load.out;
  EXPECT_EQ(load.out.find("\nDone.\n"), std::string::npos) << load.out;
  EXPECT_TRUE(FlashFile(device) == before);
}

// A plant image's OS on a secure device must carry a valid signature; only
// in boot mode 1 does an OS of STP protocol type 6 load without the check.
TEST_F(PxkLoadRunTest, PlantOSOnASecureNorIsSignatureCheckedOutsideTheBootMode1Rule) {
  constexpr uint32_t kNorSecureId = 0x7E000200u;
  const std::string device = MakeDevice("nor-secure");
  const std::vector<uint8_t> os = fixtures::BuildOsImage(OSFields(kNorSecureId, kNorOSStart, 0x05060708));
  Put("os.sfi", PlantOf({{2, os}}));
  const std::string before = FlashFile(device);
  const ToolRun load = Pxk({"-v3", "LOAD", "os.sfi"}, device);
  EXPECT_NE(load.exitCode, 0) << load.out;
  EXPECT_NE(load.out.find("Verifying OS Signature."), std::string::npos) << load.out;
  EXPECT_NE(load.out.find("Could not verify OS signature."), std::string::npos) << load.out;
  // An unsigned OS image on a secure device: the signature check's code ends the run.
  EXPECT_EQ(load.exitCode, 27) << load.out;
  EXPECT_NE(load.out.find("\n\nError: OS is not crypto signed\n\n"), std::string::npos) << load.out;
  EXPECT_EQ(load.out.find("\nDone.\n"), std::string::npos) << load.out;
  EXPECT_TRUE(FlashFile(device) == before);

  // Boot mode 1 and an OS whose STP protocol version has type 6: no check.
  fixtures::OsImageFields stp6 = OSFields(kNorSecureId, kNorOSStart, 0x05060709);
  stp6.metrics.stp = 0x01000206;
  const std::vector<uint8_t> os6 = fixtures::BuildOsImage(stp6);
  Put("os6.sfi", PlantOf({{2, os6}}));
  // Outside boot mode 1 the type-6 OS is checked like any other.
  const ToolRun checked = Pxk({"-v3", "LOAD", "os6.sfi"}, device);
  EXPECT_NE(checked.exitCode, 0) << checked.out;
  EXPECT_NE(checked.out.find("Verifying OS Signature."), std::string::npos) << checked.out;
  ASSERT_EQ(RunSim({"set", device, "loader.boot_mode", "1"}).exitCode, 0);
  const ToolRun factory = Pxk({"-v3", "LOAD", "os6.sfi"}, device);
  ASSERT_EQ(factory.exitCode, 0) << factory.out;
  EXPECT_EQ(factory.out.find("Verifying OS Signature."), std::string::npos) << factory.out;
  EXPECT_EQ(Flash(device, kNorOSStart, static_cast<uint32_t>(os6.size())), os6);
}

}  // namespace
}  // namespace VTX_PXK
