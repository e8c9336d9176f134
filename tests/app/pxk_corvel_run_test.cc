// Black-box runs of the CORVEL sub-commands (and of the secondary processor's
// part of LOAD and WIPE) through the built pxk against simulated devices with
// a secondary processor of each kind.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "fixtures/corvel_file_fixtures.h"
#include "program_run.h"
#include "run_test_models.h"

namespace VTX_PXK {
namespace {

using test_support::ProgramOutput;
using test_support::ReadWholeFile;
using test_support::WriteWholeFile;
typedef std::vector<uint8_t> Bytes;

Bytes Pattern(size_t n, uint8_t seed) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + i * 7 + (i >> 8));
  return b;
}

std::string Str(const Bytes& b) { return std::string(b.begin(), b.end()); }

std::string Hex(const uint8_t* p, size_t n) {
  std::string out;
  char two[3];
  for (size_t i = 0; i < n; ++i) {
    std::snprintf(two, sizeof(two), "%02x", p[i]);
    out += two;
  }
  return out;
}

// The device file as the simulator keeps it: loader values and history.
struct DeviceView {
  std::map<std::string, std::string> values;
  std::vector<std::string> history;
};

class PxkCorvelRunTest : public test_support::SimRunTest {
 protected:
  PxkCorvelRunTest() {
    keepResetDelays = true;
    banner = true;
    pxkOptions = {"-IG"};
  }

  DeviceView View() const {
    DeviceView view;
    std::istringstream in(ReadWholeFile(device_));
    std::string line;
    while (std::getline(in, line)) {
      const size_t eq = line.find(" = ");
      if (eq == std::string::npos) continue;
      const std::string key = line.substr(0, eq), value = line.substr(eq + 3);
      if (key == "history")
        view.history.push_back(value);
      else if (key.rfind("loader.corvel.", 0) == 0)
        view.values[key.substr(14)] = value;
    }
    return view;
  }

  // History lines added since `before`.
  std::vector<std::string> NewHistory(const DeviceView& before) const {
    const DeviceView after = View();
    std::vector<std::string> lines;
    for (size_t i = before.history.size(); i < after.history.size(); ++i) lines.push_back(after.history[i]);
    return lines;
  }

  // Reads `length` bytes of the radio's flash back through CORVEL READ.
  std::string ReadBack(uint32_t start, uint32_t length) {
    char range[64];
    std::snprintf(range, sizeof(range), "0x%X,0x%X", start, length);
    const ProgramOutput r = Pxk({"CORVEL", "READ", range, "back.bin"});
    EXPECT_EQ(0, r.exitCode) << r.out;
    return ReadWholeFile(dir.File("back.bin"));
  }
};

size_t Count(const std::vector<std::string>& lines, const std::string& part) {
  size_t n = 0;
  for (const std::string& l : lines) n += l.find(part) != std::string::npos;
  return n;
}

size_t Count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

struct VariantCase {
  const char* profile;
  bool digest;
};
const VariantCase kVariants[] = {{"corvel-ostrel", false}, {"corvel-pellam", false}, {"corvel-fennet", true}};

TEST_F(PxkCorvelRunTest, InfoPrintsTheReportOfEachVariant) {
  for (const VariantCase& c : kVariants) {
    SCOPED_TRACE(c.profile);
    MakeDevice(c.profile);
    const ProgramOutput r = Pxk({"CORVEL", "INFO"});
    EXPECT_EQ(0, r.exitCode) << r.out;
    EXPECT_NE(std::string::npos, r.out.find("\nCorvel loader version          : 3.10.0.15\n")) << r.out;
    EXPECT_NE(std::string::npos, r.out.find("Device Corvel tunnel version   : 2.1.0.3\n"));
    EXPECT_NE(std::string::npos, r.out.find("Device Corvel last load        : successful\n"));
    EXPECT_NE(std::string::npos, r.out.find("Battery Voltage                 : (4100 mV) good\n"));
    if (c.digest) {
      EXPECT_NE(std::string::npos, r.out.find("Corvel Grelling version      : G03.02.01\n"));
      EXPECT_NE(std::string::npos, r.out.find("Corvel code version            : A01.02.03\n"));
      EXPECT_NE(std::string::npos,
                r.out.find("Digest                          : FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF\n"));
    } else {
      EXPECT_NE(std::string::npos, r.out.find("Corvel code version            : A01.02.03 (0x0C010203)\n"));
      EXPECT_EQ(std::string::npos, r.out.find("Digest"));
    }
  }
}

TEST_F(PxkCorvelRunTest, BatteryClassesOfTheInfoReport) {
  MakeDevice("corvel-pellam");
  const struct {
    const char* millivolts;
    const char* line;
  } cases[] = {{"3000", "(3000 mV) invalid\n"},
               {"3500", "(3500 mV) too low to program flash\n"},
               {"4999", "(4999 mV) good\n"},
               {"-1", "(-1 mV) unknown\n"}};
  for (const auto& c : cases) {
    SetLoader("corvel.battery", c.millivolts);
    const ProgramOutput r = Pxk({"CORVEL", "INFO"});
    EXPECT_EQ(0, r.exitCode) << r.out;
    EXPECT_NE(std::string::npos, r.out.find(std::string("Battery Voltage                 : ") + c.line)) << r.out;
  }
}

TEST_F(PxkCorvelRunTest, EraseWriteReadRoundTripOnEachVariant) {
  const Bytes data = Pattern(3000, 5);
  WriteWholeFile(dir.File("data.bin"), Str(data));
  for (const VariantCase& c : kVariants) {
    SCOPED_TRACE(c.profile);
    MakeDevice(c.profile);
    ProgramOutput r = Pxk({"CORVEL", "ERASE", "0x10000-0x1FFFF"});
    ASSERT_EQ(0, r.exitCode) << r.out;
    r = Pxk({"CORVEL", "WRITE", "0x10000", "data.bin"});
    ASSERT_EQ(0, r.exitCode) << r.out;
    EXPECT_EQ(Str(data), ReadBack(0x10000, 3000));
    // WRITE does not erase: different bytes over programmed ones fail.
    WriteWholeFile(dir.File("other.bin"), Str(Pattern(1024, 99)));
    r = Pxk({"CORVEL", "WRITE", "0x10000", "other.bin"});
    EXPECT_NE(0, r.exitCode) << r.out;
  }
}

TEST_F(PxkCorvelRunTest, UnalignedEraseClearsEverySectorItTouches) {
  MakeDevice("corvel-fennet");
  // Bytes over 8 KiB sectors 3 and 4 (0x6000-0x9FFF) and the first 64 KiB sector.
  WriteWholeFile(dir.File("data.bin"), Str(Pattern(0xA000, 1)));
  ASSERT_EQ(0, Pxk({"CORVEL", "WRITE", "0x6000", "data.bin"}).exitCode);
  // 0x7000..0x8003 lies in sectors 3 and 4.
  const ProgramOutput r = Pxk({"CORVEL", "ERASE", "0x7000-0x8003"});
  ASSERT_EQ(0, r.exitCode) << r.out;
  EXPECT_EQ(std::string(0x4000, '\xFF'), ReadBack(0x6000, 0x4000));
  EXPECT_EQ(Str(Pattern(0xA000, 1)).substr(0x4000), ReadBack(0xA000, 0x6000));
  // A read past the flash is refused before anything is sent.
  EXPECT_EQ(4, Pxk({"CORVEL", "READ", "0x7FFF00,0x200", "x.bin"}).exitCode);
}

// An erase past the chip's end asks the radio for the sectors it lacks and
// ends with its answer; only a range reaching 16 MiB, where the sector
// numbers wrap onto the lowest sectors, is refused before anything is sent.
TEST_F(PxkCorvelRunTest, EraseRunsPastTheChipsEndButNotToSixteenMiB) {
  MakeDevice("corvel-ostrel");
  WriteWholeFile(dir.File("data.bin"), Str(Pattern(0x10000, 7)));
  ASSERT_EQ(0, Pxk({"CORVEL", "WRITE", "0x3F0000", "data.bin"}).exitCode);
  DeviceView before = View();
  ProgramOutput r = Pxk({"CORVEL", "ERASE", "0x3F0000-0x40FFFF"});
  EXPECT_EQ(0, r.exitCode) << r.out;
  EXPECT_EQ(std::string(0x10000, '\xFF'), ReadBack(0x3F0000, 0x10000));
  std::vector<std::string> lines = NewHistory(before);
  EXPECT_EQ(1u, Count(lines, "erased sector 70 at 0x3F0000"));
  EXPECT_EQ(1u, Count(lines, "erase of sector 71 past the chip's end"));
  EXPECT_EQ(2u, Count(lines, "erase")) << "the two sectors the range touches";
  // The radio's answer is the command's: a refused erase fails it.
  SetLoader("corvel.fault.erase_nak", "-1");
  r = Pxk({"CORVEL", "ERASE", "0x400000-0x40FFFF"});
  EXPECT_EQ(14, r.exitCode) << r.out;
  SetLoader("corvel.fault.erase_nak", "-");
  for (const char* range : {"0xFF0000-0x1000000", "0x1000000,0x100"}) {
    SCOPED_TRACE(range);
    before = View();
    r = Pxk({"CORVEL", "ERASE", range});
    EXPECT_EQ(4, r.exitCode) << r.out;
    EXPECT_EQ(0u, Count(NewHistory(before), "erase")) << r.out;
  }
}

// Erasing goes by whole sectors: a range of any start and length erases every
// sector it touches, down to a single byte.
TEST_F(PxkCorvelRunTest, EraseOfAnyAlignmentErasesTheWholeSectorsItTouches) {
  MakeDevice("corvel-ostrel");
  WriteWholeFile(dir.File("data.bin"), Str(Pattern(0xA000, 3)));
  const struct {
    const char* range;
    uint32_t erasedStart, erasedLength;  // the sectors it must clear, inside 0x6000-0xFFFF
  } cases[] = {{"0x7001-0x8002", 0x6000, 0x4000}, {"0x6003,1", 0x6000, 0x2000}, {"0x9FFF-0x9FFF", 0x8000, 0x2000}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.range);
    ASSERT_EQ(0, Pxk({"CORVEL", "WRITE", "0x6000", "data.bin"}).exitCode);
    const ProgramOutput r = Pxk({"CORVEL", "ERASE", c.range});
    ASSERT_EQ(0, r.exitCode) << r.out;
    std::string expected = Str(Pattern(0xA000, 3));
    expected.replace(c.erasedStart - 0x6000, c.erasedLength, std::string(c.erasedLength, '\xFF'));
    EXPECT_EQ(expected, ReadBack(0x6000, 0xA000));
  }
}

TEST_F(PxkCorvelRunTest, WriteOfAFileThatDoesNotLoadWritesNothing) {
  MakeDevice("corvel-pellam");
  const DeviceView before = View();
  const ProgramOutput r = Pxk({"CORVEL", "WRITE", "0x10000", "missing.bin"});
  EXPECT_NE(0, r.exitCode);
  // The road's own line, then the run's.
  EXPECT_EQ(2u, Count(r.out, "\n\nError: ")) << r.out;
  EXPECT_EQ(0u, Count(NewHistory(before), "programmed"));
}

// A flash file for `platform`: a Grelling block at the Grelling region's
// start, a code block with an all-0xFF middle kilobyte, and one more block.
Bytes LoadFile(uint32_t platform, const Bytes& code) {
  CorvelFileFixture f;
  f.CodeVersion(0x0C010203)
      .Configuration({platform}, {{0x0, 0x6000, 4}, {0x10000, 0x100000, 1}, {0x200000, 0x10000, 2}}, 2)
      .Data(0x0, Pattern(256, 3))
      .Data(0x10000, code)
      .Data(0x200000, Pattern(512, 9))
      .End();
  return f.bytes();
}

Bytes CodeWithBlankKilobyte() {
  Bytes code = Pattern(3072, 4);
  for (size_t i = 1024; i < 2048; ++i) code[i] = 0xFF;
  return code;
}

TEST_F(PxkCorvelRunTest, LoadProgramsEveryBlockButTheGrellingOneAndSkipsAnEqualDigest) {
  MakeDevice("corvel-fennet");
  const Bytes code = CodeWithBlankKilobyte();
  WriteWholeFile(dir.File("radio.bin"), Str(LoadFile(kFennetId, code)));
  DeviceView before = View();
  ProgramOutput r = Pxk({"CORVEL", "LOAD", "radio.bin"});
  ASSERT_EQ(0, r.exitCode) << r.out;
  std::vector<std::string> lines = NewHistory(before);
  EXPECT_EQ(1u, Count(lines, "programmed 0x400 bytes at 0x010000"));
  EXPECT_EQ(0u, Count(lines, "at 0x010400")) << "an all-0xFF chunk was sent";
  EXPECT_EQ(1u, Count(lines, "programmed 0x400 bytes at 0x010800"));
  EXPECT_EQ(1u, Count(lines, "programmed 0x200 bytes at 0x200000"));
  EXPECT_EQ(0u, Count(lines, "at 0x000000"));
  EXPECT_EQ(1u, Count(lines, "loader flag set"));
  EXPECT_EQ(1u, Count(lines, "loader flag cleared"));
  EXPECT_EQ(Str(code), ReadBack(0x10000, 3072));
  EXPECT_EQ(std::string(256, '\xFF'), ReadBack(0x0, 256));
  uint8_t digest[20];
  SHA1(code.data(), code.size(), digest);
  before = View();
  EXPECT_EQ(Hex(digest, 20), before.values["digest"]);
  const std::string stored = before.values["digest"];

  // Again, without -f: nothing is erased or written, the digest stays.
  r = Pxk({"CORVEL", "LOAD", "radio.bin"});
  EXPECT_EQ(0, r.exitCode) << r.out;
  lines = NewHistory(before);
  EXPECT_EQ(0u, Count(lines, "programmed"));
  EXPECT_EQ(0u, Count(lines, "erased"));
  EXPECT_EQ(0u, Count(lines, "digest erased"));
  EXPECT_EQ(stored, View().values["digest"]);

  // With -f it programs again.
  before = View();
  r = Pxk({"CORVEL", "LOAD", "-f", "radio.bin"});
  EXPECT_EQ(0, r.exitCode) << r.out;
  EXPECT_EQ(3u, Count(NewHistory(before), "programmed"));
}

TEST_F(PxkCorvelRunTest, LoadOnTheOtherVariants) {
  const Bytes code = CodeWithBlankKilobyte();
  const struct {
    const char* profile;
    uint32_t id;
  } cases[] = {{"corvel-ostrel", kOstrelId}, {"corvel-pellam", kPellamId}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.profile);
    MakeDevice(c.profile);
    WriteWholeFile(dir.File("radio.bin"), Str(LoadFile(c.id, code)));
    const DeviceView before = View();
    const ProgramOutput r = Pxk({"-V3", "CORVEL", "LOAD", "radio.bin"});
    ASSERT_EQ(0, r.exitCode) << r.out;
    const std::vector<std::string> lines = NewHistory(before);
    EXPECT_EQ(0u, Count(lines, "at 0x010400"));
    EXPECT_EQ(Str(code), ReadBack(0x10000, 3072));
    if (std::string(c.profile) == "corvel-ostrel") {
      EXPECT_EQ(1u, Count(lines, "Grelling library initialised"));
      EXPECT_NE(std::string::npos, r.out.find("Warning:  There is no attached Dobbet script to run.\n"));
    }
  }
}

// On the first kind the load ends with the script the file carries. A step
// whose answer never comes fails the load with 15 and leaves the loader flag
// set, so INFO then reports the last load unsuccessful and no code version.
// The failed step waits for its time-out, so it is a test of its own.
std::string ScriptedLoadFile(const char* script) {
  CorvelFileFixture f;
  f.CodeVersion(0x0C010203)
      .Configuration({kOstrelId}, {{0x0, 0x6000, 4}, {0x10000, 0x100000, 1}}, 1)
      .Data(0x10000, Pattern(256, 2))
      .Script(script)
      .End();
  return Str(f.bytes());
}

TEST_F(PxkCorvelRunTest, LoadRunsTheAttachedScript) {
  MakeDevice("corvel-ostrel");
  WriteWholeFile(dir.File("good.bin"), ScriptedLoadFile("PRO RES\nPRO RES : PASSED\nPHO SUB\n\n"));
  DeviceView before = View();
  ProgramOutput r = Pxk({"CORVEL", "LOAD", "good.bin"});
  ASSERT_EQ(0, r.exitCode) << r.out;
  std::vector<std::string> lines = NewHistory(before);
  EXPECT_EQ(1u, Count(lines, "Dobbet command: PRO RES"));
  EXPECT_EQ(1u, Count(lines, "Dobbet command: PHO SUB"));
  EXPECT_EQ("0", View().values["loadflag"]);
}

TEST_F(PxkCorvelRunTest, AFailedStepOfTheAttachedScriptLeavesTheLoaderFlagSet) {
  MakeDevice("corvel-ostrel");
  WriteWholeFile(dir.File("bad.bin"), ScriptedLoadFile("PRO RES\nnever\n"));
  ProgramOutput r = Pxk({"-v3", "CORVEL", "LOAD", "bad.bin"});
  EXPECT_EQ(15, r.exitCode) << r.out;
  EXPECT_NE(std::string::npos, r.out.find("DobbetCommands failed:0x0000000F")) << r.out;
  EXPECT_NE(std::string::npos, r.out.find("\n\nError: Communications timed out\n\n")) << r.out;
  EXPECT_EQ(std::string::npos, r.out.find("Clearing loader flag on device.")) << r.out;
  EXPECT_EQ("1", View().values["loadflag"]);
  r = Pxk({"CORVEL", "INFO"});
  EXPECT_EQ(0, r.exitCode) << r.out;
  EXPECT_NE(std::string::npos, r.out.find("Corvel code version            : old D00.00.00 (0x00000000)\n")) << r.out;
  EXPECT_NE(std::string::npos, r.out.find("Device Corvel last load        : unsuccessful\n")) << r.out;
}

TEST_F(PxkCorvelRunTest, LoadOfAFileForOtherPlatformsGives72BeforeTheLoaderFlag) {
  MakeDevice("corvel-pellam");
  WriteWholeFile(dir.File("radio.bin"), Str(LoadFile(0x12345678u, Pattern(1024, 1))));
  const DeviceView before = View();
  const ProgramOutput r = Pxk({"CORVEL", "LOAD", "radio.bin"});
  EXPECT_EQ(72, r.exitCode) << r.out;
  EXPECT_EQ(0u, Count(NewHistory(before), "loader flag"));
}

TEST_F(PxkCorvelRunTest, DoubleBufferingViolationEndsTheWriteWith14) {
  MakeDevice("corvel-ostrel");
  WriteWholeFile(dir.File("data.bin"), Str(Pattern(4096, 2)));
  SetLoader("corvel.fault.double_buffer", "-1");
  const ProgramOutput r = Pxk({"CORVEL", "WRITE", "0x10000", "data.bin"});
  EXPECT_EQ(14, r.exitCode) << r.out;
  EXPECT_NE(std::string::npos, r.out.find("Attempt to use more than double buffering.")) << r.out;
}

// LOCKSTATUS, RESETLOG and MEMTEST on each variant, a test per variant (the
// memory test waits for the radio's silence).
TEST_F(PxkCorvelRunTest, LockStatusResetLogAndMemTestOnOstrel) {
  MakeDevice("corvel-ostrel");
  ProgramOutput r = Pxk({"CORVEL", "LOCKSTATUS"});
  EXPECT_EQ(0, r.exitCode) << r.out;
  EXPECT_NE(std::string::npos, r.out.find("\nSector 0 of the FLASH is not locked\n"));
  SetLoader("corvel.lock", "1");
  r = Pxk({"CORVEL", "LOCKSTATUS"});
  EXPECT_NE(std::string::npos, r.out.find("\nSector 0 of the FLASH is locked\n"));
  SetLoader("corvel.lock", "3");
  EXPECT_EQ(59, Pxk({"CORVEL", "LOCKSTATUS"}).exitCode);
  EXPECT_EQ(32, Pxk({"CORVEL", "RESETLOG"}).exitCode);
  EXPECT_EQ(55, Pxk({"CORVEL", "MEMTEST", "1"}).exitCode);
}

TEST_F(PxkCorvelRunTest, LockStatusResetLogAndMemTestOnPellam) {
  MakeDevice("corvel-pellam");
  EXPECT_EQ(55, Pxk({"CORVEL", "LOCKSTATUS"}).exitCode);
  EXPECT_EQ(55, Pxk({"CORVEL", "MEMTEST"}).exitCode);
  // A reset log: signature, offset, flags, then records of four words.
  Bytes log = {0xCA, 0xFE, 0x00, 0x01, 0x00, 0x00, 0x00, 0x20, 0x00, 0x00, 0x00, 0x03, 0x00, 0x00,
               0x00, 0x42, 0x00, 0x12, 0x34, 0x56, 0x00, 0xAB, 0xCD, 0xEF, 0x07, 0x0E, 0x00, 0x00};
  log.resize(64, 0xFF);
  WriteWholeFile(dir.File("log.bin"), Str(log));
  ASSERT_EQ(0, Pxk({"CORVEL", "ERASE", "0x6000-0x7FFF"}).exitCode);
  ASSERT_EQ(0, Pxk({"CORVEL", "WRITE", "0x6000", "log.bin"}).exitCode);
  const ProgramOutput r = Pxk({"CORVEL", "RESETLOG"});
  EXPECT_EQ(0, r.exitCode) << r.out;
  EXPECT_NE(std::string::npos,
            r.out.find(" Corvel reset log information:\n  Signature: CAFE0001\n  Offset:    00000020\n"
                       "  Flags:     00000003\n  Reset #1:\n   Reason:       0042\n   Task address: 00123456\n"
                       "   Code address: 00ABCDEF\n   Date:         7/1806\n"))
      << r.out;
  EXPECT_EQ(std::string::npos, r.out.find("Reset #2"));
}

TEST_F(PxkCorvelRunTest, LockStatusResetLogAndMemTestOnFennet) {
  MakeDevice("corvel-fennet");
  // Each test reads until the radio stays silent for 10 s.
  const ProgramOutput r = Pxk({"CORVEL", "MEMTEST", "1"});
  EXPECT_EQ(0, r.exitCode) << r.out;
  EXPECT_NE(std::string::npos, r.out.find("\nStarting Corvel memory tests\n\nNote: Each test will take 10 seconds\n"));
  EXPECT_NE(std::string::npos, r.out.find("Command: 1\nResponse:\nMemory test 1\r\nPASS\r\n")) << r.out;
}

TEST_F(PxkCorvelRunTest, DobbetScriptRunsOnEachVariant) {
  WriteWholeFile(dir.File("test.scr"), "PRO RES\nPRO RES : PASSED\nPHO SUB\n\nRES\n");
  for (const VariantCase& c : kVariants) {
    SCOPED_TRACE(c.profile);
    MakeDevice(c.profile);
    const DeviceView before = View();
    const ProgramOutput r = Pxk({"CORVEL", "DOBBET", "test.scr"});
    EXPECT_EQ(0, r.exitCode) << r.out;
    const std::vector<std::string> lines = NewHistory(before);
    EXPECT_EQ(1u, Count(lines, "Dobbet command: PRO RES"));
    EXPECT_EQ(1u, Count(lines, "Dobbet command: PHO SUB"));
    EXPECT_EQ(1u, Count(lines, "Dobbet command: RES"));
  }
  EXPECT_EQ(17, Pxk({"CORVEL", "DOBBET", "missing.scr"}).exitCode);
}

// A script file that cannot be read or holds no command ends the run with
// its code before anything reaches the radio's monitor.
TEST_F(PxkCorvelRunTest, DobbetScriptFilesThatCannotBeRun) {
  MakeDevice("corvel-ostrel");
  WriteWholeFile(dir.File("empty.scr"), "");
  WriteWholeFile(dir.File("blank.scr"), "\n \t\r\n\n");
  ASSERT_EQ(0, mkdir(dir.File("folder.scr").c_str(), 0700));
  const struct {
    const char* file;
    int code;
    const char* message;
  } cases[] = {{"missing.scr", 17, "Could not open Dobbet script file."},
               {"folder.scr", 17, "Could not open Dobbet script file."},
               {"empty.scr", 76, "Error parsing Dobbet strings."},
               {"blank.scr", 76, "Error parsing Dobbet strings."}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const DeviceView before = View();
    const ProgramOutput r = Pxk({"CORVEL", "DOBBET", c.file});
    EXPECT_EQ(c.code, r.exitCode) << r.out;
    EXPECT_NE(std::string::npos, r.out.find(c.message)) << r.out;
    EXPECT_EQ(0u, Count(NewHistory(before), "Dobbet command"));
  }
}

TEST_F(PxkCorvelRunTest, WipeErasesTheErasableRangesOnly) {
  for (const char* profile : {"corvel-ostrel", "corvel-fennet"}) {
    SCOPED_TRACE(profile);
    MakeDevice(profile);
    WriteWholeFile(dir.File("data.bin"), Str(Pattern(0x10000, 6)));
    ASSERT_EQ(0, Pxk({"CORVEL", "WRITE", "0x6000", "data.bin"}).exitCode);
    const ProgramOutput r = Pxk({"CORVEL", "WIPE"});
    ASSERT_EQ(0, r.exitCode) << r.out;
    const std::string back = ReadBack(0x6000, 0x10000);
    EXPECT_EQ(std::string(0x8000, '\xFF'), back.substr(0, 0x8000));
    EXPECT_EQ(Str(Pattern(0x10000, 6)).substr(0x8000, 0x2000), back.substr(0x8000, 0x2000));
    EXPECT_EQ(std::string(0x6000, '\xFF'), back.substr(0xA000));
  }
}

// A CORVEL sub-command connects to the default flash loader; on a device
// whose radio is reached only through the radio's own loader that loader has
// no tunnel, so the command ends with 3 before anything reaches the radio.
TEST_F(PxkCorvelRunTest, SubCommandsOnADeviceWithoutATunnelEndWithThree) {
  MakeDevice("corvel-type8");
  const DeviceView before = View();
  const ProgramOutput r = Pxk({"CORVEL", "INFO"});
  EXPECT_EQ(3, r.exitCode) << r.out;
  EXPECT_NE(std::string::npos, r.out.find("ERROR: ")) << r.out;
  EXPECT_EQ(0u, Count(NewHistory(before), "corvel:"));
}

TEST_F(PxkCorvelRunTest, ALoaderThatRefusesTheTunnelEndsTheConnectWithItsCode) {
  MakeDevice("corvel-pellam");
  ASSERT_TRUE(SimSucceeds({"fault", device_, "nak cmd=0xB8 count=0 status=4"}));
  const ProgramOutput r = Pxk({"CORVEL", "INFO"});
  EXPECT_EQ(14, r.exitCode) << r.out;
  EXPECT_NE(std::string::npos, r.out.find("ERROR: ")) << r.out;
  EXPECT_EQ(std::string::npos, r.out.find("Corvel loader version"));
}

// Longest a memory-test run may take before the test ends it: a terminal
// that never ends fails its test instead of hanging it.
constexpr unsigned kMemTestHardLimitS = 60;

// pxk CORVEL MEMTEST (interactive) with standard input the read end of a
// pipe; `keys` receives its write end. SIGALRM ends the run past the limit.
pid_t StartMemTestTerminal(const test_support::TempDir& dir, const std::string& device, int* keys) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return -1;
  signal(SIGPIPE, SIG_IGN);  // a run that ended early must not end the test with it
  test_support::ProgramOptions options;
  options.setUp = [fds] {
    if (dup2(fds[0], 0) < 0) _exit(126);
    alarm(kMemTestHardLimitS);
  };
  const pid_t pid =
      test_support::StartProgramIn(dir, PXK_EXE, {"-IG", "CORVEL", "MEMTEST"}, {"PXK_SIM_DEVICES=" + device}, options);
  close(fds[0]);
  *keys = fds[1];
  return pid;
}

// Waits until the run's output holds `text` (or the run has ended).
bool WaitForRunOutput(const test_support::TempDir& dir, pid_t pid, const std::string& text) {
  for (unsigned i = 0; i < kMemTestHardLimitS * 20; ++i) {
    if (ReadWholeFile(dir.File(".stdout")).find(text) != std::string::npos) return true;
    siginfo_t info = {};
    if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid)
      return false;
    usleep(50 * 1000);
  }
  return false;
}

// With standard input a pipe, the terminal reads the keys as they come and
// ends, as on Esc, at the Esc or at the end of the input.
TEST_F(PxkCorvelRunTest, TheMemoryTestTerminalReadsKeysFromAPipeAndEndsWithIt) {
  MakeDevice("corvel-fennet");
  for (const char* typed : {"2\x1b", "2"}) {
    SCOPED_TRACE(typed);
    int keys = -1;
    const pid_t pid = StartMemTestTerminal(dir, device_, &keys);
    ASSERT_GT(pid, 0);
    EXPECT_EQ(static_cast<ssize_t>(std::strlen(typed)), write(keys, typed, std::strlen(typed)));
    close(keys);
    const ProgramOutput r = test_support::FinishProgram(dir, pid);
    EXPECT_EQ(0, r.exitCode) << r.out;
    EXPECT_NE(std::string::npos, r.out.find("Hit Esc to finish.\n")) << r.out;
    EXPECT_NE(std::string::npos, r.out.find("\nDone.\n")) << r.out;
  }
  // A key typed once the terminal runs is sent and answered; the input's end
  // then ends the test.
  int keys = -1;
  const pid_t pid = StartMemTestTerminal(dir, device_, &keys);
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(WaitForRunOutput(dir, pid, "Hit Esc to finish.\n"));
  EXPECT_EQ(1, write(keys, "3", 1));
  EXPECT_TRUE(WaitForRunOutput(dir, pid, "Memory test 3\r\nPASS\r\n"));
  close(keys);
  const ProgramOutput r = test_support::FinishProgram(dir, pid);
  EXPECT_EQ(0, r.exitCode) << r.out;
  EXPECT_NE(std::string::npos, r.out.find("\nDone.\n")) << r.out;
}

TEST_F(PxkCorvelRunTest, CtrlCEndsTheMemoryTestTerminalWithOne) {
  MakeDevice("corvel-fennet");
  // Input that stays open: the terminal runs until it is ended.
  int keys = -1;
  const pid_t pid = StartMemTestTerminal(dir, device_, &keys);
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(WaitForRunOutput(dir, pid, "Hit Esc to finish.\n"));
  kill(pid, SIGINT);
  const ProgramOutput r = test_support::FinishProgram(dir, pid);
  close(keys);
  EXPECT_EQ(1, r.exitCode) << r.out;
  EXPECT_NE(std::string::npos, r.out.find("\n\nError: ABORTED\n")) << r.out;
}

}  // namespace
}  // namespace VTX_PXK
