// Black-box checks of the CORVEL sub-commands against their exact texts,
// codes and progress values, through the built pxk and simulated devices.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "fixtures/corvel_file_fixtures.h"
#include "program_run.h"

namespace VTX_PXK {
namespace {

using test_support::ProgramOutput;
typedef std::vector<uint8_t> Bytes;

constexpr uint32_t kOstrelPlatform = 0x7C0E0001u;
constexpr uint32_t kFennetPlatform = 0x7C0E0005u;

class PxkCorvelCommandsTest : public test_support::SimRunTest {
 protected:
  PxkCorvelCommandsTest() {
    keepResetDelays = true;
    pxkOptions = {"-IG"};
  }
  // A fresh simulated device of `profile`, optionally with loader values.
  void NewDevice(const std::string& profile, const std::vector<std::pair<std::string, std::string>>& values = {}) {
    MakeDevice(profile);
    for (const auto& v : values) SetLoader(v.first, v.second);
  }

  // The device's history lines that mention `part`.
  size_t HistoryCount(const std::string& part) const { return SimRunTest::HistoryCount(device_, part); }
};

// The progress bar line of `phase` (as the console pads it) at 100 % with `value`.
std::string FullBar(const std::string& phase, uint32_t value) {
  char text[96];
  std::snprintf(text, sizeof(text), "%s 0x%08X ] [############## 100 ##############]", phase.c_str(), value);
  return text;
}

// A flash file whose only data block lies at the start of its Grelling
// region: nothing in it is ever erased or written.
TEST_F(PxkCorvelCommandsTest, AFileWithOnlyTheGrellingBlockLoadsWithNothingProgrammed) {
  const struct {
    const char* profile;
    uint32_t platform;
  } cases[] = {{"corvel-ostrel", kOstrelPlatform}, {"corvel-fennet", kFennetPlatform}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.profile);
    NewDevice(c.profile);
    CorvelFileFixture file;
    file.CodeVersion(0x0C010203)
        .Configuration({c.platform}, {{0x0, 0x6000, 4}, {0x10000, 0x100000, 1}}, 2)
        .Data(0x0, Bytes(256, 0x5A))
        .End();
    test_support::WriteWholeFile(dir.File("grelling.bin"), std::string(file.bytes().begin(), file.bytes().end()));
    const ProgramOutput r = Pxk({"CORVEL", "LOAD", "grelling.bin"});
    EXPECT_EQ(0, r.exitCode) << r.out;
    EXPECT_NE(std::string::npos, r.out.find("\nDone.\n\n")) << r.out;
    EXPECT_EQ(0u, HistoryCount("programmed 0x"));
    EXPECT_EQ(0u, HistoryCount("erased sector"));
    EXPECT_EQ(1u, HistoryCount("loader flag set"));
    EXPECT_EQ(1u, HistoryCount("loader flag cleared"));
  }
}

// Reads, writes and loads end their progress bar at the last byte of the
// range they covered.
TEST_F(PxkCorvelCommandsTest, TheLastProgressOfAReadWriteOrLoadNamesTheLastByte) {
  NewDevice("corvel-fennet");
  test_support::WriteWholeFile(dir.File("data.bin"), std::string(0x800, '\x11'));
  CorvelFileFixture file;
  file.CodeVersion(0x0C010203)
      .Configuration({kFennetPlatform}, {{0x0, 0x6000, 4}, {0x10000, 0x100000, 1}, {0x200000, 0x10000, 2}}, 2)
      .Data(0x10000, Bytes(0x400, 0x22))
      .Data(0x200000, Bytes(0x200, 0x33))
      .End();
  test_support::WriteWholeFile(dir.File("radio.bin"), std::string(file.bytes().begin(), file.bytes().end()));
  const struct {
    std::vector<std::string> args;
    std::vector<std::string> bars;
  } cases[] = {
      {{"CORVEL", "READ", "0x6000,0x2000", "out.bin"}, {FullBar("Reading", 0x7FFF)}},
      {{"CORVEL", "ERASE", "0x20000,0x800"}, {FullBar("Erasing", 0x20800)}},
      {{"CORVEL", "WRITE", "0x20000", "data.bin"}, {FullBar("Writing ", 0x207FF)}},
      {{"CORVEL", "LOAD", "radio.bin"}, {FullBar("Erasing", 0x2001FF), FullBar("Writing ", 0x2001FF)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[1]);
    const ProgramOutput r = Pxk(c.args);
    ASSERT_EQ(0, r.exitCode) << r.out;
    for (const std::string& bar : c.bars) EXPECT_NE(std::string::npos, r.out.find(bar)) << bar << "\n" << r.out;
  }
}

// The INFO report is one block of lines in its fixed order, closed by an
// empty line, with the code version as the radio's platform reads it.
TEST_F(PxkCorvelCommandsTest, InfoReportLinesInOrderWithThePlatformsVersionReading) {
  const std::string tail =
      "Device Corvel tunnel version   : 2.1.0.3\n"
      "Device Corvel last load        : successful\n"
      "Battery Voltage                 : (4100 mV) good\n";
  const struct {
    const char* profile;
    const char* hardwareId;  // null: the platform's own
    std::string block;
  } cases[] = {
      // Old-style decimal versions: each byte's two nibbles read as decimal digits.
      {"corvel-ostrel", nullptr, "Corvel code version            : A0C.22.38 (0x0C0C2238)\n" + tail + "\n"},
      {"corvel-ostrel", "0", "Corvel code version            : A0C.22.38 (0x0C0C2238)\n" + tail + "\n"},
      {"corvel-pellam", nullptr, "Corvel code version            : A12.34.56 (0x0C123456)\n" + tail + "\n"},
      {"corvel-fennet", nullptr,
       "Corvel Grelling version      : G03.02.01\n"
       "Corvel code version            : A12.34.56\n" +
           tail + "Digest                          : FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF\n\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.profile) + (c.hardwareId ? " hwid 0" : ""));
    std::vector<std::pair<std::string, std::string>> values = {{"corvel.app", "A12.34.56"}};
    if (c.hardwareId != nullptr) values.push_back({"corvel.hwid", c.hardwareId});
    NewDevice(c.profile, values);
    const ProgramOutput r = Pxk({"CORVEL", "INFO"});
    EXPECT_EQ(0, r.exitCode) << r.out;
    const std::string report = "\nCorvel loader version          : 3.10.0.15\n" + c.block + "\nDone.\n\n";
    EXPECT_NE(std::string::npos, r.out.find(report)) << r.out;
  }
}

// LOCKSTATUS reads the status byte of the lock reply: 0 unlocked, 1 and 2
// locked, 3 a RAM image error; any other value leaves the answer unlocked.
TEST_F(PxkCorvelCommandsTest, LockStatusByTheStatusByte) {
  const struct {
    const char* status;
    int exitCode;
    const char* text;
  } cases[] = {{"0", 0, "\nSector 0 of the FLASH is not locked\n\nDone.\n\n"},
               {"1", 0, "\nSector 0 of the FLASH is locked\n\nDone.\n\n"},
               {"2", 0, "\nSector 0 of the FLASH is locked\n\nDone.\n\n"},
               {"7", 0, "\nSector 0 of the FLASH is not locked\n\nDone.\n\n"},
               {"3", 59, "\n\nError: Corvel RAM image error.\n\n"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    NewDevice("corvel-ostrel", {{"corvel.lock", c.status}});
    const ProgramOutput r = Pxk({"CORVEL", "LOCKSTATUS"});
    EXPECT_EQ(c.exitCode, r.exitCode) << r.out;
    EXPECT_NE(std::string::npos, r.out.find(c.text)) << r.out;
    EXPECT_EQ(c.exitCode != 0, r.out.find("FLASH is") == std::string::npos) << r.out;
  }
}

// A reset log whose 8 KiB hold no end mark prints every whole record of four
// words after the three header words: 511 of them.
TEST_F(PxkCorvelCommandsTest, ResetLogWithoutAnEndMarkPrintsEveryWholeRecord) {
  NewDevice("corvel-pellam");
  std::string log(8192, '\0');
  for (uint32_t word = 0; word < 2048; ++word)
    for (int i = 0; i < 4; ++i) log[4 * word + i] = static_cast<char>(word >> (24 - 8 * i));
  test_support::WriteWholeFile(dir.File("log.bin"), log);
  ASSERT_EQ(0, Pxk({"CORVEL", "ERASE", "0x6000-0x7FFF"}).exitCode);
  ASSERT_EQ(0, Pxk({"CORVEL", "WRITE", "0x6000", "log.bin"}).exitCode);
  const ProgramOutput r = Pxk({"CORVEL", "RESETLOG"});
  ASSERT_EQ(0, r.exitCode) << r.out;
  EXPECT_NE(std::string::npos,
            r.out.find(" Corvel reset log information:\n  Signature: 00000000\n  Offset:    00000001\n"
                       "  Flags:     00000002\n  Reset #1:\n   Reason:       0003\n"))
      << r.out;
  EXPECT_NE(std::string::npos, r.out.find("  Reset #511:\n   Reason:       07FB\n   Task address: 000007FC\n"
                                          "   Code address: 000007FD\n   Date:         0/0\n\nDone.\n\n"))
      << r.out;
  EXPECT_EQ(std::string::npos, r.out.find("Reset #512"));
}

// A radio link that cannot be brought up ends the run with the front end's
// own line: no report of the sub-command, no action-log dump, no end line.
TEST_F(PxkCorvelCommandsTest, AFailedRadioConnectEndsWithItsOwnErrorLineOnly) {
  NewDevice("corvel-pellam");
  ASSERT_TRUE(SimSucceeds({"fault", device_, "nak cmd=0xB8 count=0 status=4"}));
  const ProgramOutput r = Pxk({"CORVEL", "READ", "0x6000,0x100", "out.bin"});
  EXPECT_EQ(14, r.exitCode) << r.out;
  const std::string tail = "ERROR: Communications error.\n\n";
  ASSERT_GE(r.out.size(), tail.size());
  EXPECT_EQ(tail, r.out.substr(r.out.size() - tail.size())) << r.out;
  EXPECT_EQ(std::string::npos, r.out.find("\n\nError: ")) << r.out;
  EXPECT_NE(0, access(dir.File("out.bin").c_str(), F_OK)) << "a read that never ran left its file";
}

// On the second family the kernel's own sectors (0 to 2, below 0x6000) are
// neither erased (101) nor written (2); nothing reaches the flash.
TEST_F(PxkCorvelCommandsTest, TheSecondFamilyKeepsItsGrellingSectors) {
  test_support::WriteWholeFile(dir.File("data.bin"), std::string(48, '\x44'));
  const struct {
    std::vector<std::string> args;
    int exitCode;
    const char* text;
  } cases[] = {
      {{"CORVEL", "ERASE", "0x4000,0x100"}, 101, "\n\nError: Not allowed to erase Corvel Grelling.\n\n"},
      {{"CORVEL", "WRITE", "0x5F00", "data.bin"}, 2, "\n\nError: Internal Error.\n\n"},
  };
  for (const char* profile : {"corvel-pellam", "corvel-fennet"}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(profile) + " " + c.args[1]);
      NewDevice(profile);
      const ProgramOutput r = Pxk(c.args);
      EXPECT_EQ(c.exitCode, r.exitCode) << r.out;
      EXPECT_NE(std::string::npos, r.out.find(c.text)) << r.out;
      EXPECT_EQ(0u, HistoryCount("erased sector"));
      EXPECT_EQ(0u, HistoryCount("programmed 0x"));
    }
  }
}

// Only the third kind checks its battery before it loads, wipes or runs the
// memory test; a class other than good ends the sub-command with its code
// before the loader flag or the flash is touched.
TEST_F(PxkCorvelCommandsTest, TheBatteryCheckOfTheThirdKind) {
  CorvelFileFixture file;
  file.CodeVersion(0x0C010203)
      .Configuration({kFennetPlatform, 0x7C0E0004u}, {{0x0, 0x6000, 4}, {0x10000, 0x100000, 1}}, 2)
      .Data(0x10000, Bytes(0x400, 0x21))
      .End();
  test_support::WriteWholeFile(dir.File("radio.bin"), std::string(file.bytes().begin(), file.bytes().end()));
  const std::string low = "\n\nError: Battery level too low for loading. Please charge your device first.\n\n";
  const struct {
    const char* profile;
    const char* millivolts;
    std::vector<std::string> args;
    int exitCode;
    std::string text;
  } cases[] = {
      {"corvel-fennet", "3500", {"CORVEL", "LOAD", "radio.bin"}, 56, low},
      {"corvel-fennet", "3500", {"CORVEL", "WIPE"}, 56, low},
      {"corvel-fennet", "3500", {"CORVEL", "MEMTEST", "1"}, 56, low},
      {"corvel-fennet", "5000", {"CORVEL", "LOAD", "radio.bin"}, 58, "\n\nError: Battery voltage is invalid.\n\n"},
      {"corvel-fennet",
       "-1",
       {"-V3", "CORVEL", "LOAD", "radio.bin"},
       99,
       "--> Voltage Level Check: 4294967295\n--> Corvel Voltage unknown or no battery present\n"},
      {"corvel-pellam", "3500", {"CORVEL", "LOAD", "radio.bin"}, 0, "\nDone.\n\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.profile) + " " + c.millivolts + " " + c.args[c.args.size() > 2 ? 2 : 1]);
    NewDevice(c.profile, {{"corvel.battery", c.millivolts}});
    const ProgramOutput r = Pxk(c.args);
    EXPECT_EQ(c.exitCode, r.exitCode) << r.out;
    EXPECT_NE(std::string::npos, r.out.find(c.text)) << r.out;
    if (c.exitCode != 0) {
      EXPECT_EQ(0u, HistoryCount("loader flag set"));
      EXPECT_EQ(0u, HistoryCount("erased sector"));
      EXPECT_EQ(0u, HistoryCount("memory-test kernel started"));
    }
  }
}

}  // namespace
}  // namespace VTX_PXK
