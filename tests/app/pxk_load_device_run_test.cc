// LOAD seen from outside: the built pxk against simulated devices, each run
// judged by its exit code, its exact texts and the bytes and history the
// simulator keeps: a device leaving mid-load, the OS bracket and verify, the
// file-system sectors erased or kept, a plant's radio part retried.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "fixtures/corvel_file_fixtures.h"
#include "fixtures/fs_image_fixtures.h"
#include "fixtures/image_fixtures.h"
#include "fixtures/plant_fixtures.h"
#include "program_run.h"
#include "run_test_models.h"

namespace VTX_PXK {
namespace {

using test_support::CountOf;
using test_support::ProgramOutput;
using test_support::ReadWholeFile;
typedef std::vector<uint8_t> Bytes;

/// An unsigned OS image for the simulated NOR model, at the OS region's start.
Bytes NorOS(uint32_t version) {
  fixtures::OsImageFields os;
  os.trailers = {fixtures::TrailerDesc()};
  os.trailers[0].signature = fixtures::TrailerDesc::kUnsigned;
  os.metrics.hardwareId = kNorId;
  os.metrics.osVersion = version;
  os.metrics.bands = 1;
  return fixtures::BuildOsImage(os);
}

/// A secondary-processor flash file of one code block at 0x10000 for `platform`.
Bytes RadioFile(uint32_t platform, const Bytes& code) {
  CorvelFileFixture f;
  f.CodeVersion(0x0C010203)
      .Configuration({platform}, {{0x0, 0x6000, 4}, {0x10000, 0x100000, 1}, {0x200000, 0x10000, 2}}, 2)
      .Data(0x10000, code)
      .End();
  return f.bytes();
}

using PxkLoadDeviceTest = test_support::AnyDeviceRunTest;

// A plant OS on NOR: INFO at -v4 shows the load's start entry and its end
// entry with the success word on one line; the verify option after the
// file ends with 0 once the verification's progress bar is full.
TEST_F(PxkLoadDeviceTest, AnOSLoadLeavesItsBracketAndVerifiesAfterTheFile) {
  MakeDevice("nor");
  const std::string sfi = Put("os.sfi", fixtures::BuildPlantFile({{2, NorOS(0x05060708)}}));
  const ProgramOutput load = Pxk({"LOAD", sfi});
  ASSERT_EQ(0, load.exitCode) << load.out;
  const ProgramOutput info = Pxk({"-v4", "INFO"});
  ASSERT_EQ(0, info.exitCode) << info.out;
  const size_t done = info.out.find("DONE:LI");
  ASSERT_NE(std::string::npos, done) << info.out;
  const std::string line = info.out.substr(done, info.out.find('\n', done) - done);
  EXPECT_NE(std::string::npos, line.find("Success!")) << line;
  EXPECT_NE(std::string::npos, info.out.rfind(":LI", done)) << "the start entry before the end: " << info.out;

  const ProgramOutput verify = Pxk({"LOAD", sfi, "-v"});
  EXPECT_EQ(0, verify.exitCode) << verify.out;
  const size_t bar = verify.out.find("Verifing Load");
  ASSERT_NE(std::string::npos, bar) << verify.out;
  EXPECT_NE(std::string::npos, verify.out.find("100", bar)) << verify.out;
}

// A device that leaves in the middle of the load: the run ends with the
// transport's code for a departed device, and the action log keeps the
// load's start entry without its end.
TEST_F(PxkLoadDeviceTest, ADeviceLeavingMidLoadEndsWithTheTransportsCode) {
  MakeDevice("nor");
  Fault("detach ms=300 cmd=0xFD n=1");
  const ProgramOutput load = Pxk({"LOAD", Put("os.sfi", fixtures::BuildPlantFile({{2, NorOS(0x01020304)}}))});
  EXPECT_EQ(40, load.exitCode) << load.out;
  EXPECT_NE(std::string::npos, load.out.find("\n\nError: Internal Error: device disappeared\n")) << load.out;
  const ProgramOutput log = RunSim({"show", device_, "--action-log"});
  ASSERT_EQ(0, log.exitCode) << log.out;
  EXPECT_NE(std::string::npos, log.out.find(":LI:PXK -IG LOAD ")) << log.out;
  EXPECT_EQ(std::string::npos, log.out.find("DONE:LI")) << log.out;
}

// A plant holding only a file system, on a device without an OS: 22 before
// anything is erased or written.
TEST_F(PxkLoadDeviceTest, AFileSystemWithoutAnOSOnTheDeviceErasesNothing) {
  MakeDevice("nor");
  fixtures::FsImageFields fs;
  fs.sectorCount = 4;
  fs.sectorSize = 0x10000;
  const std::string sfi = Put(
      "fs.sfi", fixtures::BuildPlantFile({{3, fixtures::BuildFsImageFile(fs, fixtures::BuildFsSectors(4, 0x10000))}}));
  const std::string flashBefore = ReadWholeFile(device_ + ".flash");
  const size_t historyBefore = HistoryLines().size();
  const ProgramOutput load = Pxk({"LOAD", sfi});
  EXPECT_EQ(22, load.exitCode) << load.out;
  const std::string history = HistoryLines().substr(historyBefore);
  EXPECT_EQ(std::string::npos, history.find("region complete")) << history;
  EXPECT_EQ(std::string::npos, history.find("erased")) << history;
  EXPECT_TRUE(ReadWholeFile(device_ + ".flash") == flashBefore);
}

// On NAND the sectors a smaller file system leaves free are erased, even
// where a file-system code of 10 or later would have them zero-worded on NOR.
TEST_F(PxkLoadDeviceTest, TheFreedFileSystemSectorsAreErasedOnNand) {
  MakeDevice("nand");
  fixtures::OsImageFields os;
  os.trailers = {fixtures::TrailerDesc()};
  os.trailers[0].signature = fixtures::TrailerDesc::kUnsigned;
  os.metrics.hardwareId = 0x7E001100u;
  os.metrics.bands = 1;
  os.metrics.fsCode = 0x0A000000u;
  const Bytes image = fixtures::BuildOsImage(os);
  // The file system starts at block 216 once the OS partition fits the OS.
  const uint32_t sector = 0x20000, fsStart = 216 * sector;
  auto plant = [&](uint32_t sectors) {
    fixtures::FsImageFields fs;
    fs.sectorCount = sectors;
    fs.sectorSize = sector;
    fs.fsCode = 0x0A010000u;
    return fixtures::BuildPlantFile(
        {{2, image}, {3, fixtures::BuildFsImageFile(fs, fixtures::BuildFsSectors(sectors, sector))}});
  };
  // The first two bytes of sector `s` of the file system, as pxk-sim shows them.
  auto head = [&](uint32_t s) {
    const ProgramOutput shown = RunSim({"show", device_, "--flash", std::to_string(fsStart + s * sector), "16"});
    EXPECT_EQ(0, shown.exitCode) << shown.out;
    const size_t at = shown.out.rfind("\n  0");
    return at == std::string::npos ? std::string() : shown.out.substr(at + 13, 5);
  };
  auto bytes = [](uint8_t a, uint8_t b) {
    char text[8];
    std::snprintf(text, sizeof(text), "%02X %02X", a, b);
    return std::string(text);
  };
  const ProgramOutput big = Pxk({"LOAD", Put("big.sfi", plant(12))});
  ASSERT_EQ(0, big.exitCode) << big.out;
  ASSERT_EQ(bytes(fixtures::FsFixtureByte(11, 0), fixtures::FsFixtureByte(11, 1)), head(11));
  const ProgramOutput small = Pxk({"-v3", "LOAD", Put("small.sfi", plant(4))});
  ASSERT_EQ(0, small.exitCode) << small.out;
  // The zeroing road is chosen; on NAND it erases.
  EXPECT_NE(std::string::npos, small.out.find("ZeroFileSystemDelta for FS.")) << small.out;
  EXPECT_EQ(bytes(fixtures::FsFixtureByte(3, 0), fixtures::FsFixtureByte(3, 1)), head(3));
  for (uint32_t s : {4u, 11u}) EXPECT_EQ(bytes(0xFF, 0xFF), head(s)) << "sector " << s;
}

// The secondary-processor part of a plant LOAD is tried three times: each
// failure prints its retry line at -v2 and the run ends with the last code.
TEST_F(PxkLoadDeviceTest, APlantsRadioPartThatAlwaysFailsIsTriedThreeTimes) {
  MakeDevice("corvel-fennet");
  const std::string sfi =
      Put("radio.sfi", fixtures::BuildPlantFile({{4, RadioFile(kFennetId, fixtures::PatternBody(3072))}}));
  SetLoader("corvel.fault.write_error", "-1");
  const ProgramOutput load = Pxk({"-v2", "LOAD", sfi});
  ASSERT_NE(0, load.exitCode) << load.out;
  char line[96];
  std::snprintf(line, sizeof(line), "Corvel Load failed with error: %i. Retrying.", load.exitCode);
  EXPECT_EQ(3u, CountOf(load.out, line)) << load.out;
  EXPECT_EQ(3u, CountOf(load.out, "Corvel Load failed with error: ")) << load.out;
}

// A CORVEL WRITE whose file does not load prints the road's error line and
// ends with the load's own code, with nothing programmed.
TEST_F(PxkLoadDeviceTest, AWriteOfAFileThatDoesNotLoadEndsWithTheLoadsCode) {
  MakeDevice("corvel-pellam");
  const size_t historyBefore = HistoryLines().size();
  const ProgramOutput r = Pxk({"CORVEL", "WRITE", "0x10000", "missing.bin"});
  EXPECT_EQ(17, r.exitCode) << r.out;
  EXPECT_EQ(2u, CountOf(r.out, "\n\nError: Can't open file/File not found\n")) << r.out;
  EXPECT_EQ(std::string::npos, HistoryLines().substr(historyBefore).find("programmed"));
}

}  // namespace
}  // namespace VTX_PXK
