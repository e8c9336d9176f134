// LOAD and the secondary processor seen from outside: the built pxk against
// simulated devices, each run judged by its exit code, its exact texts and
// the bytes and history the simulator keeps.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "corvel_file_fixture.h"
#include "fs_image_fixture.h"
#include "image_fixtures.h"
#include "plant_fixture.h"
#include "program_run.h"

namespace VTX_PXK {
namespace {

using pxktest::ProgramOutput;
using pxktest::ReadWholeFile;
typedef std::vector<uint8_t> Bytes;

constexpr uint32_t kNorId = 0x7E000100u;
constexpr uint32_t kFennetId = 0x7C0E0005u;

size_t Count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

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

class PxkLoadAndRadioFromOutsideTest : public pxktest::SimRunTest {
 protected:
  std::string MakeDevice(const std::string& profile) {
    device_ = NewSimDevice(profile, {"--serial", "7"});
    return device_;
  }
  void Sim(const std::vector<std::string>& args) { ASSERT_TRUE(SimSucceeds(args)); }
  void SetLoader(const std::string& name, const std::string& value) {
    ASSERT_TRUE(SimSet(device_, "loader." + name, value));
  }
  ProgramOutput Pxk(const std::vector<std::string>& args, const pxktest::ProgramOptions& options = {}) {
    return pxktest::FinishProgram(dir, Start(args, options));
  }
  pid_t Start(const std::vector<std::string>& args, const pxktest::ProgramOptions& options = {}) {
    const std::vector<std::string> all = pxktest::Joined({"-nologo", "-IG"}, args);
    return pxktest::StartProgramIn(dir, PXK_EXE, all, {"PXK_SIM_DEVICES=" + device_}, options);
  }
  std::string Put(const std::string& name, const Bytes& bytes) {
    pxktest::WriteWholeFile(dir.File(name), std::string(bytes.begin(), bytes.end()));
    return name;
  }
  /// The simulator's history lines (one per device event) as one text.
  std::string History() const {
    std::string lines;
    const std::string text = ReadWholeFile(device_);
    for (size_t at = text.find("history = "); at != std::string::npos; at = text.find("history = ", at + 1))
      lines += text.substr(at + 10, text.find('\n', at) - at - 10) + "\n";
    return lines;
  }
  /// Waits (without a deadline a loaded machine could miss) for `text` in
  /// the output of a started run.
  bool WaitForOutput(const std::string& text) {
    for (int i = 0; i < 1200; ++i) {
      if (ReadWholeFile(dir.File(".stdout")).find(text) != std::string::npos) return true;
      usleep(50 * 1000);
    }
    return false;
  }

  std::string device_;
};

// A plant OS on NOR: INFO at -v4 shows the load's start entry and its end
// entry with the success word on one line; the verify option after the
// file ends with 0 once the verification's progress bar is full.
TEST_F(PxkLoadAndRadioFromOutsideTest, AnOSLoadLeavesItsBracketAndVerifiesAfterTheFile) {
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
TEST_F(PxkLoadAndRadioFromOutsideTest, ADeviceLeavingMidLoadEndsWithTheTransportsCode) {
  MakeDevice("nor");
  Sim({"fault", device_, "detach cmd=0xFD n=1"});
  const ProgramOutput load = Pxk({"LOAD", Put("os.sfi", fixtures::BuildPlantFile({{2, NorOS(0x01020304)}}))});
  EXPECT_EQ(37, load.exitCode) << load.out;
  EXPECT_NE(std::string::npos, load.out.find("\n\nError: USB Channel closed unexpectedly\n")) << load.out;
  const ProgramOutput log = RunSim({"show", device_, "--action-log"});
  ASSERT_EQ(0, log.exitCode) << log.out;
  EXPECT_NE(std::string::npos, log.out.find(":LI:PXK -IG LOAD ")) << log.out;
  EXPECT_EQ(std::string::npos, log.out.find("DONE:LI")) << log.out;
}

// A plant holding only a file system, on a device without an OS: 22 before
// anything is erased or written.
TEST_F(PxkLoadAndRadioFromOutsideTest, AFileSystemWithoutAnOSOnTheDeviceErasesNothing) {
  MakeDevice("nor");
  fixtures::FsImageFields fs;
  fs.sectorCount = 4;
  fs.sectorSize = 0x10000;
  const std::string sfi =
      Put("fs.sfi", fixtures::BuildPlantFile({{3, fixtures::BuildFsImageFile(fs, fixtures::BuildFsSectors(4, 0x10000))}}));
  const std::string flashBefore = ReadWholeFile(device_ + ".flash");
  const size_t historyBefore = History().size();
  const ProgramOutput load = Pxk({"LOAD", sfi});
  EXPECT_EQ(22, load.exitCode) << load.out;
  const std::string history = History().substr(historyBefore);
  EXPECT_EQ(std::string::npos, history.find("region complete")) << history;
  EXPECT_EQ(std::string::npos, history.find("erased")) << history;
  EXPECT_TRUE(ReadWholeFile(device_ + ".flash") == flashBefore);
}

// On NAND the sectors a smaller file system leaves free are erased, even
// where a file-system code of 10 or later would have them zero-worded on NOR.
TEST_F(PxkLoadAndRadioFromOutsideTest, TheFreedFileSystemSectorsAreErasedOnNand) {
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
TEST_F(PxkLoadAndRadioFromOutsideTest, APlantsRadioPartThatAlwaysFailsIsTriedThreeTimes) {
  MakeDevice("corvel-fennet");
  const std::string sfi = Put("radio.sfi", fixtures::BuildPlantFile({{4, RadioFile(kFennetId, fixtures::PatternBody(3072))}}));
  SetLoader("corvel.fault.write_error", "-1");
  const ProgramOutput load = Pxk({"-v2", "LOAD", sfi});
  ASSERT_NE(0, load.exitCode) << load.out;
  char line[96];
  std::snprintf(line, sizeof(line), "Corvel Load failed with error: %i. Retrying.", load.exitCode);
  EXPECT_EQ(3u, Count(load.out, line)) << load.out;
  EXPECT_EQ(3u, Count(load.out, "Corvel Load failed with error: ")) << load.out;
}

// Faults of the simulated radio through the CORVEL sub-commands: repeated on
// every try they end with the operation's code, never 0; once, inside the
// retry budget, the run ends with 0 after the retry line.
TEST_F(PxkLoadAndRadioFromOutsideTest, RadioFaultsEndWithTheirCodeOrAreRetriedAway) {
  Put("data.bin", fixtures::PatternBody(2048));
  const struct {
    const char* profile;
    const char* fault;
    const char* count;
    std::vector<std::string> args;
    int exitCode;
    const char* line;
  } cases[] = {
      {"corvel-ostrel", "erase_nak", "1", {"ERASE", "0x10000-0x1FFFF"}, 0, "Unable to erase corvel flash sector. Retrying."},
      {"corvel-ostrel", "erase_nak", "-1", {"ERASE", "0x10000-0x1FFFF"}, 14, "Expected Erase ACK, got a NAK"},
      {"corvel-pellam", "erase_error", "1", {"ERASE", "0x10000-0x1FFFF"}, 0, "Unable to erase corvel flash sector. Retrying."},
      {"corvel-pellam", "erase_error", "-1", {"ERASE", "0x10000-0x1FFFF"}, 14, "Got IFC erase error code: Block Erase Error"},
      {"corvel-fennet", "write_error", "1", {"WRITE", "0x10000", "data.bin"}, 0, "Unable to write Corvel flash block. Retrying. msgType=27"},
      {"corvel-fennet", "write_error", "-1", {"WRITE", "0x10000", "data.bin"}, 14, "Got IFC write error code: Program Error"},
      {"corvel-pellam", "bad_checksum", "-1", {"READ", "0x10000,0x800", "back.bin"}, 14, "Received SBEP message with bad checksum."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.profile) + " " + c.fault + " " + c.count);
    MakeDevice(c.profile);
    SetLoader(std::string("corvel.fault.") + c.fault, c.count);
    std::vector<std::string> args = {"-v3", "CORVEL"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const ProgramOutput r = Pxk(args);
    EXPECT_EQ(c.exitCode, r.exitCode) << r.out;
    EXPECT_NE(std::string::npos, r.out.find(c.line)) << r.out;
    if (c.exitCode == 0) {
      EXPECT_EQ(std::string::npos, r.out.find("Error: ")) << r.out;
    }
  }
}

// Each sub-command on the kinds that have it does its job; on the others it
// ends with its refusal code before the radio is asked.
TEST_F(PxkLoadAndRadioFromOutsideTest, SubCommandsAreRefusedOnTheKindsWithoutThem) {
  const struct {
    const char* profile;
    const char* command;
    int exitCode;
  } cases[] = {
      {"corvel-ostrel", "LOCKSTATUS", 0}, {"corvel-pellam", "LOCKSTATUS", 55}, {"corvel-fennet", "LOCKSTATUS", 55},
      {"corvel-ostrel", "RESETLOG", 32},  {"corvel-pellam", "RESETLOG", 0},    {"corvel-fennet", "RESETLOG", 0},
      {"corvel-ostrel", "MEMTEST", 55},   {"corvel-pellam", "MEMTEST", 55},    {"corvel-ostrel", "WIPE", 0},
      {"corvel-pellam", "WIPE", 0},       {"corvel-fennet", "WIPE", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.profile) + " " + c.command);
    MakeDevice(c.profile);
    const ProgramOutput r = Pxk({"CORVEL", c.command});
    EXPECT_EQ(c.exitCode, r.exitCode) << r.out;
  }
}

// A CORVEL WRITE whose file does not load prints the road's error line and
// ends with the load's own code, with nothing programmed.
TEST_F(PxkLoadAndRadioFromOutsideTest, AWriteOfAFileThatDoesNotLoadEndsWithTheLoadsCode) {
  MakeDevice("corvel-pellam");
  const size_t historyBefore = History().size();
  const ProgramOutput r = Pxk({"CORVEL", "WRITE", "0x10000", "missing.bin"});
  EXPECT_EQ(17, r.exitCode) << r.out;
  EXPECT_EQ(2u, Count(r.out, "\n\nError: Can't open file/File not found\n")) << r.out;
  EXPECT_EQ(std::string::npos, History().substr(historyBefore).find("programmed"));
}

// WIPE tries the radio three times: a tunnel the loader refuses fails each
// connect, which is retried without the erase's retry line, and the last
// connect's code ends the run.
TEST_F(PxkLoadAndRadioFromOutsideTest, WipeRetriesAFailedRadioConnectSilently) {
  MakeDevice("corvel-ostrel");
  Sim({"fault", device_, "nak cmd=0xB8 count=0 status=4"});
  const ProgramOutput r = Pxk({"WIPE"});
  EXPECT_EQ(14, r.exitCode) << r.out;
  EXPECT_EQ(0u, Count(r.out, "Corvel wipe failed with error: ")) << r.out;
  EXPECT_EQ(3u, Count(History(), "fault: nak")) << History();
}

// Ctrl-C while a sub-command waits for a radio that stopped answering ends
// the run with 1.
TEST_F(PxkLoadAndRadioFromOutsideTest, CtrlCEndsEverySubCommandWithOne) {
  pxktest::WriteWholeFile(dir.File("test.scr"), "PRO RES\nPRO RES : PASSED\n");
  const struct {
    const char* profile;
    std::vector<std::string> args;
  } cases[] = {{"corvel-ostrel", {"LOCKSTATUS"}},
               {"corvel-pellam", {"RESETLOG"}},
               {"corvel-fennet", {"DOBBET", "test.scr"}},
               {"corvel-ostrel", {"WIPE"}},
               {"corvel-fennet", {"INFO"}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.profile) + " " + c.args[0]);
    MakeDevice(c.profile);
    SetLoader("corvel.fault.drop_reply", "-1");
    std::vector<std::string> args = {"CORVEL"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const pid_t pid = Start(args);
    ASSERT_GT(pid, 0);
    // The RAM image is up: the radio's silence comes next.
    EXPECT_TRUE(WaitForOutput("100 ##############]"));
    usleep(300 * 1000);
    kill(pid, SIGINT);
    const ProgramOutput r = pxktest::FinishProgram(dir, pid);
    EXPECT_EQ(1, r.exitCode) << r.out;
    EXPECT_NE(std::string::npos, r.out.find("ABORTED")) << r.out;
  }
}

// The memory-test terminal on a console: Esc is the terminal's own end key
// and ends the run with 0.
TEST_F(PxkLoadAndRadioFromOutsideTest, EscEndsTheMemoryTestTerminalWithZero) {
  MakeDevice("corvel-fennet");
  const int master = posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(0, grantpt(master));
  ASSERT_EQ(0, unlockpt(master));
  const std::string slave = ptsname(master);
  pxktest::ProgramOptions options;
  options.setUp = [slave] {
    // Standard input becomes a terminal; the output stays in the file.
    setsid();
    const int fd = open(slave.c_str(), O_RDWR);
    if (fd < 0 || dup2(fd, 0) < 0) _exit(126);
  };
  const pid_t pid = Start({"CORVEL", "MEMTEST"}, options);
  ASSERT_GT(pid, 0);
  const bool started = WaitForOutput("Hit Esc to finish.\n");
  EXPECT_TRUE(started);
  if (!started) kill(pid, SIGKILL);
  // A key typed before the terminal polls may be flushed: Esc again until
  // the run ends.
  siginfo_t info = {};
  for (int i = 0; i < 600 && started; ++i) {
    info.si_pid = 0;
    if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid) break;
    ASSERT_EQ(1, write(master, "\x1b", 1));
    usleep(100 * 1000);
  }
  const ProgramOutput r = pxktest::FinishProgram(dir, pid);
  close(master);
  EXPECT_EQ(0, r.exitCode) << r.out;
  EXPECT_NE(std::string::npos, r.out.find("\nDone.\n")) << r.out;
}

}  // namespace
}  // namespace VTX_PXK
