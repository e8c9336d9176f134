// Black-box runs of the built pxk against simulated devices: device files
// made by the pxk-sim tool, named through PXK_SIM_DEVICES.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/message_table.h"
#include "program_run.h"
#include "sim/bootrom_record.h"
#include "sim/device_file.h"
#include "sim/le_bytes.h"
#include "sim/mct_reader.h"
#include "support/captured_file.h"
#include "support/temp_dir.h"

namespace VTX_PXK {
namespace {

using test_support::ReadWholeFile;

using ProgramRun = test_support::ProgramOutput;

class PxkDeviceRunTest : public test_support::SimRunTest {
 protected:
  /// Runs pxk-sim with `create` (create FILE PROFILE [options]) and sets no
  /// reset delay; the device file's path.
  std::string MakeDeviceWith(const std::vector<std::string>& create) {
    EXPECT_TRUE(MakeSimDevice(create.at(1), create.at(2), std::vector<std::string>(create.begin() + 3, create.end())));
    return create.at(1);
  }
};

TEST_F(PxkDeviceRunTest, InfoPrintsTheDeviceAndEndsWithDone) {
  const std::string device = MakeDevice("nor", Serial(1));
  const ProgramRun run = Pxk({"INFO"}, device);
  EXPECT_EQ(run.exitCode, 0) << run.out;
  EXPECT_NE(run.out.find("Connecting to Bootrom: Connected"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("Mem Config Table"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("Branding:\n    VendorID:          "), std::string::npos) << run.out;
  const std::string done = "\nDone.\n\n";
  ASSERT_GE(run.out.size(), done.size());
  EXPECT_EQ(run.out.substr(run.out.size() - done.size()), done) << run.out;
}

TEST_F(PxkDeviceRunTest, IgnoreGuidWithTwoDevicesIsRefused) {
  const std::string a = MakeDevice("nor", Serial(1));
  const std::string b = MakeDevice("nand", Serial(2));
  const ProgramRun run = Pxk({"-ig", "INFO"}, a + ":" + b);
  EXPECT_EQ(run.exitCode, 33) << run.out;
  EXPECT_NE(run.out.find("\n\nError: More than one USB device connected, please choose\n\n"), std::string::npos)
      << run.out;
}

/// How often a device's history records that a channel was opened on it.
size_t ChannelsOpened(const std::string& path) {
  size_t n = 0;
  std::istringstream in(ReadWholeFile(path));
  for (std::string line; std::getline(in, line);)
    n += line.rfind("history = channel ", 0) == 0 && line.find(" opened") != std::string::npos;
  return n;
}

TEST_F(PxkDeviceRunTest, EveryProfileAnswersInfoSecureOnesWithTheSignedLibraryLoader) {
  // The secure profiles run the library's loaders, signed at build time
  // with the synthetic key whose public half is a placeholder key.
  struct Case {
    const char* profile;
    const char* password;
  };
  const Case cases[] = {{"nor", ""},        {"nor-password", "opensesame"}, {"nor-secure", ""},
                        {"nand", ""},       {"nand-secure", "x"},           {"emmc", ""},
                        {"emmc-secure", ""}};
  int lastSerial = 10;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.profile);
    std::vector<std::string> create = {"create", dir.File(std::string(c.profile) + ".pxksim"), c.profile, "--serial",
                                       std::to_string(++lastSerial)};
    if (*c.password) {
      create.push_back("--password");
      create.push_back(c.password);
    }
    const std::string device = MakeDeviceWith(create);
    std::vector<std::string> args = {"-nologo"};
    if (*c.password) args.push_back(std::string("-w") + c.password);
    args.push_back("INFO");
    const ProgramRun run = RunPxk(args, device);
    EXPECT_EQ(run.exitCode, 0) << run.out;
    EXPECT_EQ(run.out.find("only limited device information"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("\nDone.\n\n"), std::string::npos) << run.out;
  }
}

TEST_F(PxkDeviceRunTest, TwoDevicesOfOneProfileArePickedByGuidOrByMappedPort) {
  // Made without --serial or --hub: each gets its own GUID and hub address.
  const std::string a = MakeDeviceWith({"create", dir.File("a.pxksim"), "nor"});
  const std::string b = MakeDeviceWith({"create", dir.File("b.pxksim"), "nor"});
  auto field = [](const std::string& path, const std::string& key) {
    const std::string text = ReadWholeFile(path);
    const size_t at = text.find("\n" + key + " = ");
    if (at == std::string::npos) return std::string();
    const size_t start = at + key.size() + 4;
    return text.substr(start, text.find('\n', start) - start);
  };
  const std::string guidA = field(a, "guid"), guidB = field(b, "guid");
  const std::string hubA = field(a, "hub_address"), hubB = field(b, "hub_address");
  ASSERT_FALSE(guidA.empty());
  ASSERT_FALSE(hubA.empty());
  ASSERT_NE(guidA, guidB);
  ASSERT_NE(hubA, hubB);
  const std::string both = a + ":" + b;
  {
    const ProgramRun run = Pxk({"INFO"}, both);
    EXPECT_EQ(run.exitCode, 33) << "two devices and no choice: " << run.out;
  }
  // The registry file as the README shows it: each hub address mapped to a port.
  std::ofstream(dir.File("registry"), std::ios::binary | std::ios::trunc)
      << "PXKREGISTRY 1\n[SOFTWARE\\Vantrex\\USB Port Mappings]\ndword " << hubA << "=1\ndword " << hubB << "=2\n";
  struct Pick {
    std::string option;
    bool first;
  };
  for (const Pick& pick :
       {Pick{"-g" + guidA, true}, Pick{"-g" + guidB, false}, Pick{"-u1", true}, Pick{"-u2", false}}) {
    SCOPED_TRACE(pick.option);
    const size_t beforeA = ChannelsOpened(a), beforeB = ChannelsOpened(b);
    const ProgramRun run = Pxk({pick.option, "INFO"}, both);
    EXPECT_EQ(run.exitCode, 0) << run.out;
    EXPECT_EQ(ChannelsOpened(a) > beforeA, pick.first) << "the device picked did the work";
    EXPECT_EQ(ChannelsOpened(b) > beforeB, !pick.first);
  }
}

TEST_F(PxkDeviceRunTest, InfoOfADeviceWithTwoBootromsShowsTheBootedOneFirstWithItsSecureBootLines) {
  // The eMMC profiles carry a secondary bootrom (0x7E000002, version
  // 1.2.3.0) beside the first (0x7E000001, 1.2.3.4); the statuses'
  // selection word 0 says the device booted from the second.
  struct Case {
    const char* profile;
    const char* selection;
    const char* bootedId;
    const char* otherId;
    const char* secureFlags;
  };
  const Case cases[] = {{"emmc", "0x00000000", "0x7E000002", "0x7E000001", "0x00000000"},
                        {"emmc", "0x00000001", "0x7E000001", "0x7E000002", "0x00000000"},
                        {"emmc-secure", "0x00000000", "0x7E000002", "0x7E000001", "0x00000001"}};
  int lastSerial = 30;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.profile) + " selection " + c.selection);
    const std::string device = MakeDevice(c.profile, Serial(++lastSerial));
    ASSERT_TRUE(test_support::SetDeviceFileValue(device, "bootrom.selection", c.selection));
    const ProgramRun run = Pxk({"INFO"}, device);
    ASSERT_EQ(run.exitCode, 0) << run.out;
    const size_t booted = run.out.find(std::string("    BR ID:             ") + c.bootedId + " \n");
    const size_t other = run.out.find(std::string("    BR ID:             ") + c.otherId + " \n");
    const size_t map = run.out.find("\nFlash:\n");
    ASSERT_NE(booted, std::string::npos) << run.out;
    ASSERT_NE(other, std::string::npos) << run.out;
    EXPECT_LT(booted, other) << "the bootrom that booted comes first";
    EXPECT_LT(other, map) << "the map follows both records";
    const std::string secure = std::string("    Sec BR Flags:      ") + c.secureFlags +
                               "\n    Sec Boot Count:    0x00000000\n    Sec Retry Count:   0x00000000\n";
    const size_t lines = run.out.find(secure);
    EXPECT_TRUE(booted < lines && lines < other) << "only the booted record shows them: " << run.out;
    EXPECT_EQ(run.out.find("    Sec BR Flags:", lines + 1), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("Bootrom Version:       1.2.3.0\n"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("        Bootrom 2nd:  blocks 4-7\n"), std::string::npos) << run.out;
  }
}

TEST_F(PxkDeviceRunTest, InfoThatCannotStartTheLoaderShowsOnlyWhatTheBootromTold) {
  // The connection's code is the exit code in every case; past the bootrom
  // the limited-information line and the bootrom's own report follow, but
  // an aborted connection (the password refused at the prompt) prints none.
  const std::string limited = "\nAn error occured, only limited device information available\n\n";
  struct Case {
    const char* profile;
    const char* fault;  // a fault line for the device, or empty
    std::vector<std::string> options;
    int exitCode;
    bool bootromShown;
  };
  const Case cases[] = {
      {"nor", "nak status=0x8000000A cmd=0xF00A channel=0", {}, 24, true},
      {"nor-password", "", {"-np"}, 1, false},
  };
  int lastSerial = 40;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.profile);
    std::vector<std::string> create = {"create", dir.File(std::string(c.profile) + ".pxksim"), c.profile, "--serial",
                                       std::to_string(++lastSerial)};
    if (std::string(c.profile) == "nor-password") create.insert(create.end(), {"--password", "secret"});
    if (*c.fault) create.insert(create.end(), {"--fault", c.fault});
    const std::string device = MakeDeviceWith(create);
    std::vector<std::string> args = {"-nologo"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    args.push_back("INFO");
    const ProgramRun run = RunPxk(args, device);
    EXPECT_EQ(run.exitCode, c.exitCode) << run.out;
    const std::string error = std::string("\n\nError: ") + GetResultMessage(c.exitCode) + "\n\n";
    ASSERT_GE(run.out.size(), error.size()) << run.out;
    EXPECT_EQ(run.out.substr(run.out.size() - error.size()), error) << run.out;
    EXPECT_EQ(run.out.find("Device Info:"), std::string::npos) << run.out;
    EXPECT_EQ(run.out.find("Branding:"), std::string::npos) << run.out;
    const size_t line = run.out.find(limited);
    if (!c.bootromShown) {
      EXPECT_EQ(line, std::string::npos) << run.out;
      EXPECT_EQ(run.out.find("Bootrom Version:"), std::string::npos) << run.out;
      continue;
    }
    ASSERT_NE(line, std::string::npos) << run.out;
    EXPECT_EQ(run.out.find("Bootrom Version:       1.2.3.4\n"), line + limited.size()) << run.out;
    // No loader ran: the map is the bootrom's, without the loader's DRAM record.
    EXPECT_NE(run.out.find("\nMemory Map:\n"), std::string::npos) << run.out;
    EXPECT_EQ(run.out.find("\nDRAM:\n"), std::string::npos) << run.out;
  }
}

/// `entries` as a device file's action-log value: each NUL-terminated, in hexadecimal.
std::string ActionLogValue(const std::vector<std::string>& entries) {
  static const char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (const std::string& e : entries) {
    for (unsigned char ch : e + std::string(1, '\0')) {
      hex += kDigits[ch >> 4];
      hex += kDigits[ch & 0xF];
    }
  }
  return hex;
}

TEST_F(PxkDeviceRunTest, AnActionLogLongerThanTheHostKeepsIsCutAtItsLimit) {
  // 40 entries of 126 characters and their terminators: 5080 bytes, of which
  // the host keeps 4000, 31 whole entries and the start of the 32nd.
  const std::string entry = "6B223E5E:3.10.0.15:EF:" + std::string(101, 'x') + "--0";
  ASSERT_EQ(entry.size(), 126u);
  const std::string device = MakeDevice("nor", Serial(50));
  const std::string actionLog = ActionLogValue(std::vector<std::string>(40, entry));
  ASSERT_TRUE(test_support::SetDeviceFileValue(device, "action_log", actionLog));
  const ProgramRun run = Pxk({"-v4", "INFO"}, device);
  ASSERT_EQ(run.exitCode, 0) << run.out;
  EXPECT_NE(run.out.find("\n--> Action log overflow\n"), std::string::npos) << run.out;
  const size_t dump = run.out.find("--> Dumping the Loader Action Log:\n");
  ASSERT_NE(dump, std::string::npos) << run.out;
  std::istringstream in(run.out.substr(dump));
  std::string line;
  std::getline(in, line);
  std::vector<std::string> lines;
  while (std::getline(in, line) && line.rfind("--> ", 0) == 0) lines.push_back(line);
  ASSERT_EQ(lines.size(), 32u) << run.out;
  const std::string whole = ":3.10.0.15:EF:" + std::string(101, 'x') + "--ErrorCode:0-Success!";
  EXPECT_EQ(lines[30].substr(lines[30].size() - whole.size()), whole);
  // The cut entry: of the 4000 - 31 * 127 = 63 bytes kept, the last is
  // forced to end the text; 62 characters remain, without the code.
  const std::string cut = ":3.10.0.15:EF:" + std::string(62 - 22, 'x');
  EXPECT_EQ(lines[31].substr(lines[31].size() - cut.size()), cut) << lines[31];
}

TEST_F(PxkDeviceRunTest, InfoPrintsTheBlockedOSRangesTheDeviceReports) {
  // Three ranges: versions in the dated layout below type mask 0x10000, in
  // plain bytes from it; masks named by their one flag, or "PXK".
  auto word = [](uint32_t v) {
    char hex[9];
    snprintf(hex, sizeof(hex), "%02x%02x%02x%02x", v & 0xFF, (v >> 8) & 0xFF, (v >> 16) & 0xFF, v >> 24);
    return std::string(hex);
  };
  const std::string device = MakeDevice("nor", Serial(51));
  const std::string list = word(3) + word(0x0A01A003) + word(0x0A02A005) + word(0x4) + word(0x01020304) +
                           word(0x05060708) + word(0x10000) + word(1) + word(2) + word(0x80000000);
  ASSERT_TRUE(SimSet(device, "loader.blocked_os", list));
  const ProgramRun run = Pxk({"INFO"}, device);
  ASSERT_EQ(run.exitCode, 0) << run.out;
  const std::string expected =
      "OS Blocklist:\n"
      "   range:              From 10.0.5.3 PROD To 10.0.9.5 PROD\n"
      "    type:              STP_RAMIMAGE\n"
      "   range:              From 1.2.3.4 To 5.6.7.8\n"
      "    type:              PXK\n"
      "   range:              From 0.0.0.1 To 0.0.0.2\n"
      "    type:              PXK\n"
      "\n"
      "\n"
      "\nDone.\n\n";
  ASSERT_GE(run.out.size(), expected.size()) << run.out;
  EXPECT_EQ(run.out.substr(run.out.size() - expected.size()), expected) << run.out;
  EXPECT_EQ(run.out.find("Radio OS Blocklist"), std::string::npos) << "an empty list prints nothing";
}

TEST_F(PxkDeviceRunTest, InfoLabelsTheLoadersTableWhenItDiffersFromTheBootroms) {
  // The loader reports a table with one more entry than the bootrom's copy:
  // the bootrom's table prints unlabelled with its record, the map's as
  // "actual" in front of the map.
  const std::string device = MakeDevice("nor", Serial(52));
  sim::SimDeviceFile file;
  std::string error;
  ASSERT_TRUE(file.Load(device, &error)) << error;
  uint32_t version = 0;
  ASSERT_TRUE(sim::ReadLe32(file.mct.data(), file.mct.size(), 4, &version));
  sim::MctBuilder table(version);
  for (const sim::MctEntry& e : sim::ReadMctEntries(file.mct)) table.Entry(e.type, e.payload);
  table.Words(12, {0x01F00000u, 0x01F0FFFFu});  // branding
  file.mct = table.Finish();
  ASSERT_TRUE(file.Save(device, true, &error)) << error;
  const ProgramRun run = Pxk({"INFO"}, device);
  ASSERT_EQ(run.exitCode, 0) << run.out;
  const size_t bootrom = run.out.find("\n\n    Mem Config Table (ver 1.28):\n");
  const size_t actual = run.out.find("\n\n    Mem Config Table (ver 1.28) (actual):\n");
  const size_t branding = run.out.find("        Branding:     0x01F00000-0x01F0FFFF\n");
  const size_t map = run.out.find("\nFlash:\n");
  ASSERT_NE(bootrom, std::string::npos) << run.out;
  ASSERT_NE(actual, std::string::npos) << run.out;
  EXPECT_LT(bootrom, actual);
  EXPECT_LT(actual, branding) << "only the loader's table holds the entry";
  EXPECT_LT(branding, map);
}

TEST_F(PxkDeviceRunTest, DDRInfoPrintsTheRegisterNamesOfTheProcessorsKind) {
  // The processor word of the bootrom's metrics (offset 172) picks the
  // register names: 25 for processor 32, 26 for 0x1000001. The simulated
  // loader reports word n of its record as 0x7E002100 + n, the kind word
  // first, and zeros past its 24th word.
  struct Case {
    uint32_t processor;
    const char* first;
    const char* last;
    size_t lines;
  };
  const Case cases[] = {
      {32, " LISA_MAP_REG(DMM_BASE, 0): 0x7E002100\n", " CONTROL_LPDDR2IO2_3: 0x0\n", 25},
      {0x1000001, " CH0 DDR_DRAM_TIMING_0: 0x7E002100\n", " CH1 DDR_DRAM_TIMING_7_ALT: 0x0\n", 26},
  };
  int lastSerial = 60;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.processor);
    const std::string device = MakeDevice("emmc", Serial(++lastSerial));
    sim::SimDeviceFile file;
    std::string error;
    ASSERT_TRUE(file.Load(device, &error)) << error;
    ASSERT_GE(file.metrics.size(), 176u);
    sim::WriteLe32(file.metrics, 172, c.processor);
    ASSERT_TRUE(file.Save(device, true, &error)) << error;
    const ProgramRun run = Pxk({"DDRINFO"}, device);
    ASSERT_EQ(run.exitCode, 0) << run.out;
    const size_t first = run.out.find(std::string("\n\n\n") + c.first);
    // The record, the engine's closing line and then the run's.
    const std::string tail = std::string(c.last) + "\n\nDone.\n\n";
    ASSERT_NE(first, std::string::npos) << run.out;
    ASSERT_GE(run.out.size(), tail.size());
    EXPECT_EQ(run.out.substr(run.out.size() - tail.size()), tail) << run.out;
    const size_t end = run.out.size() - tail.size() + strlen(c.last);
    const std::string block = run.out.substr(first + 3, end - (first + 3));
    EXPECT_EQ(static_cast<size_t>(std::count(block.begin(), block.end(), '\n')), c.lines) << block;
  }
}

TEST_F(PxkDeviceRunTest, FlashInfoOnEMMCAndDDRInfoRefusal) {
  const std::string device = MakeDevice("emmc", Serial(4));
  const ProgramRun flash = Pxk({"FLASHINFO"}, device);
  EXPECT_EQ(flash.exitCode, 0) << flash.out;
  EXPECT_NE(flash.out.find("\nDone.\n\n"), std::string::npos);
  const ProgramRun ddr = Pxk({"DDRINFO"}, device);
  EXPECT_EQ(ddr.exitCode, 109) << ddr.out;
  EXPECT_NE(ddr.out.find("\nError: Command not supported for this device!\n"), std::string::npos) << ddr.out;
}

}  // namespace
}  // namespace VTX_PXK
