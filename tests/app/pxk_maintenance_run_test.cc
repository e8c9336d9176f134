// Black-box runs of the maintenance commands through the built pxk against
// simulated devices made by pxk-sim: NUKE, FRESH, the HIS modes,
// HASHBOOTROM in its three forms, USBMS, GETLOG, the security wipes and WIPE.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <openssl/sha.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "core/message_table.h"
#include "fixtures/bootrom_image_fixtures.h"
#include "fixtures/hwv_fixtures.h"
#include "fixtures/metrics_fixtures.h"
#include "fixtures/plant_fixtures.h"
#include "program_run.h"
#include "sim/device_file.h"
#include "sim_action_log.h"
#include "support/captured_file.h"
#include "support/temp_dir.h"

namespace VTX_PXK {
namespace {

using test_support::ReadWholeFile;

using ProgramRun = test_support::ProgramOutput;

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

std::string HexOf(const uint8_t* digest, size_t n) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    out += kDigits[digest[i] >> 4];
    out += kDigits[digest[i] & 0xF];
  }
  return out;
}

std::string Sha1Hex(const std::vector<uint8_t>& bytes) {
  uint8_t digest[SHA_DIGEST_LENGTH];
  SHA1(bytes.data(), bytes.size(), digest);
  return HexOf(digest, sizeof(digest));
}

/// One fault on the replies to the handshakes that fetch a 20 KiB debug
/// log's pieces (the device sends 4096 bytes a packet), and what GETLOG and
/// INFO make of it.
struct LogTransferCase {
  const char* fault;
  int exitCode;     // of GETLOG
  size_t kept;      // the log's first bytes GETLOG leaves in its file (kWholeLog: all)
  size_t infoKept;  // the same for INFO, which takes the log as it comes and goes on
};
constexpr size_t kWholeLog = SIZE_MAX;

class PxkMaintenanceRunTest : public test_support::SimRunTest {
 protected:
  PxkMaintenanceRunTest() {
    serial = 1;
    pxkOptions = {"-ig"};
  }
  /// pxk without any device-manager service.
  ProgramRun PxkAlone(const std::vector<std::string>& args) { return Pxk(args, std::string()); }
  std::string Sim(const std::vector<std::string>& args) {
    const ProgramRun run = RunSim(args);
    EXPECT_EQ(run.exitCode, 0) << run.out;
    return run.out;
  }
  std::string History(const std::string& device) { return Sim({"show", device, "--history"}); }
  void CheckLogTransfers(const std::vector<LogTransferCase>& cases);
  /// The action-log entries of the device whose tag is `tag`.
  int CountEntries(const std::string& path, const std::string& tag) {
    std::string error;
    int n = 0;
    for (const std::string& entry : test_support::ActionLogEntries(path, &error)) {
      // TIME:VERSION:TAG[:TEXT][--CODE]
      const std::string fromTag = test_support::EntryFromTag(entry);
      if (fromTag.size() == entry.size() || fromTag.compare(0, tag.size(), tag) != 0) continue;
      const char next = tag.size() < fromTag.size() ? fromTag[tag.size()] : '\0';
      if (next == ':' || next == '-' || next == '\0') ++n;
    }
    EXPECT_EQ(error, "");
    return n;
  }
  static std::vector<uint8_t> Pattern(size_t n, uint8_t seed) {
    std::vector<uint8_t> out(n);
    for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(seed + i * 7);
    return out;
  }
  static bool Erased(const sim::SimDeviceFile& d, uint64_t offset, uint64_t n, uint8_t value) {
    std::vector<uint8_t> bytes(n);
    if (!d.contents.Read(offset, bytes.data(), n)) return false;
    for (uint8_t b : bytes)
      if (b != value) return false;
    return true;
  }
};

// ------------------------------------------------------------------- NUKE

TEST_F(PxkMaintenanceRunTest, NukeConnectsForTheNukeAndTheDeviceErasesItself) {
  const std::string device = MakeDevice("nor");
  const ProgramRun run = Pxk({"NUKE"}, device);
  EXPECT_EQ(run.exitCode, 0) << run.out;
  EXPECT_TRUE(Has(run.out, "\nConnecting for Nuke:")) << run.out;
  EXPECT_TRUE(Has(run.out,
                  "\nYour device is currently being erased. Please wait for\nthe LED to extinguish before attempting "
                  "to reload code.\nThis operation may take several minutes.\n\n"))
      << run.out;
  EXPECT_TRUE(Has(History(device), "nuke: flash erased")) << History(device);
}

// ------------------------------------------------------------------ FRESH

TEST_F(PxkMaintenanceRunTest, FreshSealsTheFullFeaturedModel) {
  const std::string device = MakeDevice("nor-full");
  const ProgramRun run = Pxk({"FRESH"}, device);
  EXPECT_EQ(run.exitCode, 0) << run.out;
  EXPECT_TRUE(Has(run.out,
                  "\nIf the LED is flashing, your device is charging\nand it must be removed from the cradle before "
                  "the\nfreshness seal will be triggered.\n\n"))
      << run.out;
  EXPECT_TRUE(EndsDone(run)) << run.out;
  EXPECT_TRUE(Has(History(device), "freshness seal applied")) << History(device);
}

TEST_F(PxkMaintenanceRunTest, FreshWithoutTheFeatureEndsWith32) {
  const std::string device = MakeDevice("nor");
  const ProgramRun run = Pxk({"FRESH"}, device);
  EXPECT_EQ(run.exitCode, 32) << run.out;
  EXPECT_FALSE(Has(run.out, "freshness seal will be triggered")) << run.out;
  EXPECT_FALSE(Has(History(device), "freshness seal applied"));
}

// -------------------------------------------------------------- HIS modes

TEST_F(PxkMaintenanceRunTest, HISModesPrintThePreviousModeTheDeviceReports) {
  const std::string device = MakeDevice("nor-full");
  ProgramRun run = Pxk({"GETHISMODE"}, device);
  EXPECT_EQ(run.exitCode, 0) << run.out;
  EXPECT_TRUE(Has(run.out, "\nHISMode: was in default mode.\n")) << run.out;

  Sim({"set", device, "loader.his_mode", "0xBACD00A1"});
  run = Pxk({"SETHISMODE", "HOS"}, device);
  EXPECT_EQ(run.exitCode, 0) << run.out;
  EXPECT_TRUE(Has(run.out, "\nHISMode: was in user mode.\n")) << run.out;
  EXPECT_FALSE(Has(run.out, "The device is in default mode now.")) << "HOS prints only the previous mode";

  run = Pxk({"SETHISMODE", "HIS"}, device);
  EXPECT_EQ(run.exitCode, 0) << run.out;
  EXPECT_TRUE(Has(run.out,
                  "\nHISMode: was in developer mode.\n\nThe device is in default mode now. The HIS behaviour of the "
                  "device is now based on the OS loaded on it."))
      << run.out;

  run = Pxk({"GETHISMODE"}, device);
  EXPECT_TRUE(Has(run.out, "\nHISMode: was in default mode.\n")) << run.out;
}

TEST_F(PxkMaintenanceRunTest, HOSWithoutTheHISFeatureEndsBeforeAnyActionLogEntry) {
  const std::string device = MakeDevice("nor-nohis");
  const ProgramRun run = Pxk({"SETHISMODE", "HOS"}, device);
  EXPECT_EQ(run.exitCode, 32) << run.out;
  EXPECT_FALSE(Has(run.out, "HISMode:")) << run.out;
  EXPECT_TRUE(Has(Sim({"show", device}), "Action log:    0 bytes")) << Sim({"show", device});
  // Querying and setting HIS still reach the loader there.
  EXPECT_EQ(Pxk({"GETHISMODE"}, device).exitCode, 0);
  EXPECT_EQ(Pxk({"HIS"}, device).exitCode, 0);
  EXPECT_TRUE(Has(History(device), "HIS mode set")) << History(device);
}

// ------------------------------------------------------------ HASHBOOTROM

TEST_F(PxkMaintenanceRunTest, HashBootromOfTheDevice) {
  const std::string device = MakeDevice("nor");
  // The simulated bootrom: the 64 KiB bootrom entry of the table, here 12 KiB
  // of bytes and the rest erased.
  std::vector<uint8_t> bootrom = Pattern(0x3000, 1);
  EditSimDevice(device, [&](sim::SimDeviceFile& d) { d.contents.Write(0, bootrom.data(), bootrom.size()); });
  bootrom.resize(0x10000, 0xFF);
  const std::string expect = Sha1Hex(bootrom);
  const ProgramRun run = Pxk({"HASHBOOTROM"}, device);
  EXPECT_EQ(run.exitCode, 0) << run.out;
  EXPECT_TRUE(Has(run.out, "\nSHA-1 hash of Bootrom (device):  " + expect + "\n")) << run.out;
  EXPECT_TRUE(Has(Sim({"show", device, "--action-log"}), "DONE:HBR")) << "bracketed in the action log";
}

/// A metrics 4.3 bootrom (no size of its own) and the SHA-1 a device takes of
/// it once placed in a bootrom region of `region` bytes: the file without the
/// band-map word and the HWV/MCT area, its last byte and the rest 0xFF.
std::vector<uint8_t> BootromFile(uint32_t region, std::string* hash) {
  const std::vector<uint8_t> a = fixtures::BareBootrom(fixtures::MetricsWithMct(), 0x1000);
  std::vector<uint8_t> seq(a.begin(), a.begin() + 0x400 + 128);
  seq.insert(seq.end(), a.begin() + 0x400 + 132, a.begin() + 0x400 + 160);
  const size_t mctWords = a[0x400 + 152];
  seq.insert(seq.end(), a.begin() + 0x400 + 168 + 4 * static_cast<long>(mctWords), a.end() - 1);
  seq.insert(seq.end(), region - (a.size() - 1), 0xFF);
  *hash = Sha1Hex(seq);
  return a;
}

TEST_F(PxkMaintenanceRunTest, HashBootromFileWithAnHWVFileNeedsNoDeviceService) {
  std::string expect;
  // The HWV file's chip starts with 8 KiB boot sectors: a 16 KiB bootrom region.
  const std::string bootrom = dir.Write("bootrom.bin", BootromFile(0x4000, &expect));
  const std::string hwv = dir.File("nor.hwv");
  std::ofstream(hwv) << fixtures::HwvText::NorBase().Text();
  const ProgramRun run = PxkAlone({"HASHBOOTROM", bootrom, hwv});
  EXPECT_EQ(run.exitCode, 0) << run.out;
  EXPECT_TRUE(Has(run.out, "\nSHA-1 hash of Bootrom (file):  " + expect + "\n")) << run.out;
  EXPECT_TRUE(EndsDone(run)) << run.out;
}

TEST_F(PxkMaintenanceRunTest, HashBootromTakesTheBootromOutOfAPlantImage) {
  std::string expect;
  const std::vector<uint8_t> bare = BootromFile(0x4000, &expect);
  const std::string plant = dir.Write("with.sfi", fixtures::BuildPlantFile({{1, bare}}));
  const std::string hwv = dir.File("nor.hwv");
  std::ofstream(hwv) << fixtures::HwvText::NorBase().Text();
  ProgramRun run = PxkAlone({"HASHBOOTROM", plant, hwv});
  EXPECT_EQ(run.exitCode, 0) << run.out;
  EXPECT_TRUE(Has(run.out, "\nSHA-1 hash of Bootrom (file):  " + expect + "\n")) << run.out;

  // A plant image without a bootrom has nothing to hash.
  const std::string without = dir.Write("without.sfi", fixtures::BuildPlantFile({}));
  run = PxkAlone({"HASHBOOTROM", without, hwv});
  EXPECT_EQ(run.exitCode, 16) << run.out;
  EXPECT_EQ(run.out.rfind("ERROR: ", 0), 0u) << run.out;
}

TEST_F(PxkMaintenanceRunTest, HashBootromFileThroughTheDeviceMap) {
  std::string expect;
  const std::string bootrom = dir.Write("bootrom.bin", BootromFile(0x4000, &expect));
  const std::string device = MakeDevice("nor");
  const ProgramRun run = Pxk({"HASHBOOTROM", bootrom}, device);
  EXPECT_EQ(run.exitCode, 0) << run.out;
  EXPECT_TRUE(Has(run.out, "\n\nSHA-1 hash of Bootrom (file):  " + expect + "\n")) << run.out;
}

TEST_F(PxkMaintenanceRunTest, HashBootromRefusesBadFilesBeforeAnyDevice) {
  std::string unused;
  const std::string bootrom = dir.Write("bootrom.bin", BootromFile(0x4000, &unused));
  const std::string hwv = dir.Write("bad.hwv", {'n', 'o', 't', '\n'});
  ProgramRun run = PxkAlone({"HASHBOOTROM", bootrom, hwv});
  EXPECT_EQ(run.exitCode, 144) << run.out;
  EXPECT_TRUE(Has(run.out, ") " + hwv + " is not a valid HWV file\n")) << run.out;
  EXPECT_EQ(run.out.rfind("ERROR: (", 0), 0u) << run.out;

  run = PxkAlone({"HASHBOOTROM", dir.File("missing.bin")});
  EXPECT_EQ(run.exitCode, 17) << run.out;
  EXPECT_EQ(run.out.rfind("ERROR: ", 0), 0u) << run.out;
  EXPECT_FALSE(Has(run.out, "ERROR:No")) << "no device was looked for";

  // A file that cannot be used ends the process at once: the run's closing
  // message (level 5) never comes.
  const struct {
    std::vector<std::string> files;
    int exitCode;
  } kUnusable[] = {{{bootrom, hwv}, 144}, {{dir.File("missing.bin")}, 17}};
  for (const auto& c : kUnusable) {
    std::vector<std::string> args = {"-v5", "HASHBOOTROM"};
    args.insert(args.end(), c.files.begin(), c.files.end());
    run = PxkAlone(args);
    EXPECT_EQ(run.exitCode, c.exitCode) << run.out;
    EXPECT_TRUE(Has(run.out, "\nERROR: ")) << run.out;
    EXPECT_FALSE(Has(run.out, "Exiting application.")) << run.out;
  }
}

// ------------------------------------------------------------------ USBMS

TEST_F(PxkMaintenanceRunTest, USBMSIsSetClearedAndReported) {
  const std::string device = MakeDevice("nand");
  EXPECT_EQ(Pxk({"USBMS", "-s"}, device).exitCode, 0);
  ProgramRun run = Pxk({"USBMS", "-i"}, device);
  EXPECT_EQ(run.exitCode, 0) << run.out;
  EXPECT_TRUE(Has(run.out, "\nUSBMS: is Enabled.\n")) << run.out;
  EXPECT_EQ(Pxk({"USBMS", "-c"}, device).exitCode, 0);
  run = Pxk({"USBMS", "-i"}, device);
  EXPECT_TRUE(Has(run.out, "\nUSBMS: is Disabled.\n")) << run.out;
  // Without an option the mode is not one the loader takes.
  EXPECT_EQ(Pxk({"USBMS"}, device).exitCode, 4);
}

// ----------------------------------------------------------------- GETLOG

TEST_F(PxkMaintenanceRunTest, GetLogWritesTheDeviceDebugLog) {
  const std::string device = MakeDevice("nor");
  std::string log;
  for (int i = 0; i < 700; ++i) log += "debug line " + std::to_string(i) + "\n";  // more than one piece
  const std::string given = dir.File("crash.log");
  std::ofstream(given, std::ios::binary) << log;
  Sim({"debug-log", device, given});
  const ProgramRun run = Pxk({"GETLOG", "out.log"}, device);
  EXPECT_EQ(run.exitCode, 0) << run.out;
  EXPECT_EQ(ReadWholeFile(dir.File("out.log")), log);
  EXPECT_EQ(access(dir.File("log.bug").c_str(), F_OK), -1) << "the name given replaces the default";
}

TEST_F(PxkMaintenanceRunTest, InfoAndGetLogWithoutANameWriteLogBugHere) {
  const std::string device = MakeDevice("nor");
  const std::string given = dir.File("crash.log");
  std::ofstream(given, std::ios::binary) << "first log\n";
  Sim({"debug-log", device, given});
  EXPECT_EQ(Pxk({"INFO"}, device).exitCode, 0);
  EXPECT_EQ(ReadWholeFile(dir.File("log.bug")), "first log\n");
  std::ofstream(given, std::ios::binary | std::ios::trunc) << "second log\n";
  Sim({"debug-log", device, given});
  EXPECT_EQ(Pxk({"GETLOG"}, device).exitCode, 0);
  EXPECT_EQ(ReadWholeFile(dir.File("log.bug")), "second log\n");
}

/// Runs GETLOG and INFO, each on a device of its own holding the log with
/// the case's fault: GETLOG ends with its code and keeps its bytes; INFO
/// keeps its bytes and connects (0).
void PxkMaintenanceRunTest::CheckLogTransfers(const std::vector<LogTransferCase>& cases) {
  std::string log;
  for (int i = 0; log.size() < 20 * 1024; ++i) log += "debug line " + std::to_string(i) + "\n";
  const std::string given = dir.File("crash.log");
  std::ofstream(given, std::ios::binary) << log;
  auto logDevice = [&](const char* fault) {
    const std::string path = NewSimDevice("nor");
    Sim({"debug-log", path, given});
    Sim({"fault", path, fault});
    return path;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fault);
    ProgramRun run = Pxk({"GETLOG", "out.log"}, logDevice(c.fault));
    EXPECT_EQ(run.exitCode, c.exitCode) << run.out;
    const std::string tail = c.exitCode == 0 ? std::string("\nDone.\n\n")
                                             : std::string("\n\nError: ") + GetResultMessage(c.exitCode) + "\n\n";
    EXPECT_TRUE(run.out.size() >= tail.size() && run.out.compare(run.out.size() - tail.size(), tail.size(), tail) == 0)
        << run.out;
    const size_t kept = std::min(c.kept, log.size());
    std::string saved = ReadWholeFile(dir.File("out.log"));
    EXPECT_EQ(saved.size(), kept);
    EXPECT_TRUE(saved == log.substr(0, kept));
    // INFO connects as before: the loader counts as connected after the packet.
    run = Pxk({"INFO"}, logDevice(c.fault));
    EXPECT_EQ(run.exitCode, 0) << run.out;
    saved = ReadWholeFile(dir.File("log.bug"));
    EXPECT_EQ(saved.size(), c.infoKept);
    EXPECT_TRUE(saved == log.substr(0, c.infoKept));
  }
}

// A log transfer that ends on a damaged packet, or on none in time, is cut
// short: GETLOG keeps the pieces that came before it and ends with the code
// of that packet's status. Another command takes the log as it came and goes on.
TEST_F(PxkMaintenanceRunTest, GetLogCutShortByABadPacketKeepsWhatCameAndFails) {
  CheckLogTransfers({
      {"corrupt_crc n=2 cmd=0xB0", 108, 4096, 4096},
      {"corrupt_length n=3 cmd=0xB0", 108, 8192, 8192},
      {"drop n=2 cmd=0xB0", 15, 4096, 4096},
  });
}

// Between two pieces of the log GETLOG takes the loader's other packets as
// every command does: log lines and idle notices pass and a resend request
// is answered, so the whole log comes. Any other reply ends GETLOG with its
// code and the pieces before it. INFO ends the log at the first such packet.
TEST_F(PxkMaintenanceRunTest, GetLogTakesTheLoadersOtherPacketsAndFailsOnAnyOtherReply) {
  CheckLogTransfers({
      {"log burst=3 cmd=0xB0 channel=1 n=2", 0, kWholeLog, 4096},
      {"idle burst=2 cmd=0xB0 channel=1 n=3", 0, kWholeLog, 8192},
      {"resend cmd=0xB0 channel=1 n=2", 0, kWholeLog, 4096},
      {"resend count=0 cmd=0xB0 channel=1 n=2", 108, 4096, 4096},  // asked past the retry count
      {"nak status=4 cmd=0xB0 channel=1 n=2", 32, 4096, 4096},
      {"nak status=3 cmd=0xB0 channel=1 n=3", 142, 8192, 8192},
      {"nak status=9 cmd=0xB0 channel=1 n=2", 108, 4096, 4096},
      {"wrong_code cmd=0xB0 channel=1 n=2", 108, 4096, 4096},
  });
}

// -------------------------------------------------------- security wipes

TEST_F(PxkMaintenanceRunTest, SecurityRecordWipes) {
  const std::string device = MakeDevice("nor");
  ProgramRun run = Pxk({"SETNFC_LOCK_FLAG"}, device);
  EXPECT_EQ(run.exitCode, 0) << run.out;
  EXPECT_TRUE(Has(History(device), "security record wiped, mask 0x8")) << History(device);
  run = Pxk({"RESETDYROSREGION"}, device);
  EXPECT_EQ(run.exitCode, 0) << run.out;
  EXPECT_TRUE(Has(run.out, "\nDYR OSREGION NVRAM record cleared.\n")) << run.out;
  EXPECT_TRUE(Has(History(device), "security record wiped, mask 0x4"));
}

// ------------------------------------------------------- action-log dump

// The entries a device already holds, as the dump at verbosity 4 shows them:
// a time field becomes a date unless it is 16 or less or no time at all, and
// a result code of 0 to 169 at the end becomes its message.
TEST_F(PxkMaintenanceRunTest, TheActionLogDumpShowsDatesAndKnownResultCodes) {
  const std::string device = MakeDevice("nor");
  const std::string stamp = "6B223E5E";
  const struct {
    std::string entry;
    bool dated;        // the time field is replaced by a date
    std::string rest;  // what follows the date, or the whole line
  } cases[] = {
      {"10:3.10.0.15:LI", false, "10:3.10.0.15:LI"},
      {stamp + "::X", false, stamp + "::X"},
      {stamp + ":3.10.0.15:LI:PXK LOAD a.sfi", true, ":3.10.0.15:LI:PXK LOAD a.sfi"},
      {stamp + ":3.10.0.15:DONE:LI--0", true, ":3.10.0.15:DONE:LI--ErrorCode:0-Success!"},
      {stamp + ":3.10.0.15:DONE:E--169", true,
       std::string(":3.10.0.15:DONE:E--ErrorCode:169-") + GetResultMessage(169)},
      {stamp + ":3.10.0.15:DONE:EF--170", true, ":3.10.0.15:DONE:EF--170"},
      {stamp + ":3.10.0.15:DONE:WF--5x", true, ":3.10.0.15:DONE:WF--5x"},
      {stamp + ":3.10.0.15:DONE:MS--", true, ":3.10.0.15:DONE:MS--"},
  };
  EditSimDevice(device, [&](sim::SimDeviceFile& d) {
    d.actionLog.clear();
    for (const auto& c : cases) {
      d.actionLog.insert(d.actionLog.end(), c.entry.begin(), c.entry.end());
      d.actionLog.push_back(0);
    }
  });
  const ProgramRun run = Pxk({"-V4", "INFO"}, device);
  ASSERT_EQ(run.exitCode, 0) << run.out;
  const size_t dump = run.out.find("Dumping the Loader Action Log:\n");
  ASSERT_NE(dump, std::string::npos) << run.out;
  std::vector<std::string> lines;
  std::istringstream in(run.out.substr(dump));
  std::string line;
  std::getline(in, line);
  for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]) && std::getline(in, line); ++i) {
    const size_t text = line.find("> ");
    lines.push_back(text == std::string::npos ? line : line.substr(text + 2));
  }
  ASSERT_EQ(lines.size(), sizeof(cases) / sizeof(cases[0])) << run.out;
  for (size_t i = 0; i < lines.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.entry);
    if (!c.dated) {
      EXPECT_EQ(lines[i], c.rest);
      continue;
    }
    // "Www Mmm dd hh:mm:ss yyyy", then the entry after its time field.
    ASSERT_EQ(lines[i].size(), 24 + c.rest.size()) << lines[i];
    EXPECT_EQ(lines[i].substr(24), c.rest);
    EXPECT_TRUE(std::isalpha(static_cast<unsigned char>(lines[i][0])) && lines[i][3] == ' ') << lines[i];
  }
}

// ------------------------------------------------------------------- WIPE

TEST_F(PxkMaintenanceRunTest, WipeOnNorErasesTheOSAndTheFileSystemInOneBracket) {
  const std::string device = MakeDevice("nor");
  // Flash offsets of the NOR model (flash at 0x01000000): bootrom at 0, the
  // OS from 0x10000, the file system up to 0xFDFFFF, OS NV at 0xFE0000.
  const std::vector<uint8_t> data = Pattern(0x1000, 3);
  EditSimDevice(device, [&](sim::SimDeviceFile& d) {
    for (uint64_t offset : {0x0ull, 0x10000ull, 0x400000ull, 0xFD0000ull, 0xFE0000ull})
      d.contents.Write(offset, data.data(), data.size());
  });
  const ProgramRun run = Pxk({"WIPE"}, device);
  EXPECT_EQ(run.exitCode, 0) << run.out;
  const sim::SimDeviceFile d = LoadSimDevice(device);
  EXPECT_TRUE(Erased(d, 0x10000, data.size(), 0xFF)) << "OS";
  EXPECT_TRUE(Erased(d, 0x400000, data.size(), 0xFF)) << "file system";
  EXPECT_TRUE(Erased(d, 0xFD0000, data.size(), 0xFF)) << "end of the file system";
  std::vector<uint8_t> kept(data.size());
  d.contents.Read(0, kept.data(), kept.size());
  EXPECT_EQ(kept, data) << "the bootrom stays";
  d.contents.Read(0xFE0000, kept.data(), kept.size());
  EXPECT_EQ(kept, data) << "OS NV stays";
  EXPECT_EQ(CountEntries(device, "E"), 1);
  EXPECT_EQ(CountEntries(device, "DONE:E"), 1);
}

TEST_F(PxkMaintenanceRunTest, WipeAlsoErasesTheSecondaryProcessor) {
  const std::string device = MakeDevice("corvel-ostrel");
  const ProgramRun run = Pxk({"WIPE"}, device);
  EXPECT_EQ(run.exitCode, 0) << run.out;
  EXPECT_FALSE(Has(run.out, "Retrying.")) << run.out;
  EXPECT_TRUE(Has(History(device), "corvel: erased sector")) << History(device);
}

TEST_F(PxkMaintenanceRunTest, WipeTriesTheSecondaryProcessorThreeTimes) {
  const std::string device = MakeDevice("corvel-ostrel");
  Sim({"set", device, "loader.corvel.fault.erase_nak", "-1"});  // every erase refused
  const ProgramRun run = Pxk({"WIPE"}, device);
  EXPECT_NE(run.exitCode, 0) << run.out;
  size_t lines = 0;
  for (size_t at = run.out.find("\nCorvel wipe failed with error: "); at != std::string::npos;
       at = run.out.find("\nCorvel wipe failed with error: ", at + 1)) {
    const size_t end = run.out.find('\n', at + 1);
    ASSERT_NE(end, std::string::npos);
    EXPECT_EQ(run.out.compare(end - 11, 11, ". Retrying."), 0) << run.out.substr(at, end - at);
    ++lines;
  }
  EXPECT_EQ(lines, 3u) << run.out;
  EXPECT_TRUE(Has(run.out, "\n\nError: ")) << run.out;
}

TEST_F(PxkMaintenanceRunTest, WipeFileSystemOnlyKeepsTheOSOnNand) {
  const std::string device = MakeDevice("nand");
  // An OS the loader reports, and data in the OS (blocks 8-199) and in the
  // file system (blocks 296-2031); blocks are 128 KiB.
  fixtures::OsMetricsFields os;
  os.hardwareId = 0x7E001100;
  os.start = 8;
  os.end = 199;
  std::ostringstream hex;
  for (uint8_t b : fixtures::BuildOsMetrics(os)) hex << "0123456789abcdef"[b >> 4] << "0123456789abcdef"[b & 0xF];
  Sim({"set", device, "loader.os_metrics", hex.str()});
  const std::vector<uint8_t> data = Pattern(0x800, 9);
  EditSimDevice(device, [&](sim::SimDeviceFile& d) {
    for (uint64_t block : {8ull, 199ull, 296ull, 2031ull}) d.contents.Write(block * 0x20000, data.data(), data.size());
  });
  ProgramRun info = Pxk({"INFO"}, device);
  ASSERT_EQ(info.exitCode, 0) << info.out;
  ASSERT_TRUE(Has(info.out, "OS Version:")) << info.out;

  const ProgramRun run = Pxk({"WIPE", "-F"}, device);
  EXPECT_EQ(run.exitCode, 0) << run.out;
  const sim::SimDeviceFile d = LoadSimDevice(device);
  EXPECT_TRUE(Erased(d, 296ull * 0x20000, data.size(), 0xFF));
  EXPECT_TRUE(Erased(d, 2031ull * 0x20000, data.size(), 0xFF));
  for (uint64_t block : {8ull, 199ull}) {
    std::vector<uint8_t> kept(data.size());
    d.contents.Read(block * 0x20000, kept.data(), kept.size());
    EXPECT_EQ(kept, data) << "OS block " << block;
  }
  info = Pxk({"INFO"}, device);
  EXPECT_EQ(info.exitCode, 0) << info.out;
  EXPECT_TRUE(Has(info.out, "OS Version:")) << info.out;
}

TEST_F(PxkMaintenanceRunTest, NukeAllErasesTheFirstSectorOfEachImageRegionFirst) {
  // The full-featured model has an OS, a DSP OS and an OS-extension region
  // and an installer; the nuke then erases the whole device (and its log),
  // so the history tells what came before it.
  const std::string device = MakeDevice("nor-full");
  const ProgramRun run = Pxk({"NUKE", "-A"}, device);
  EXPECT_EQ(run.exitCode, 0) << run.out;
  EXPECT_TRUE(Has(run.out, "\nConnecting for Nuke:")) << run.out;
  const std::string history = History(device);
  size_t erases = 0;
  for (size_t at = history.find(":DONE:EF:"); at != std::string::npos; at = history.find(":DONE:EF:", at + 1)) {
    ++erases;
  }
  EXPECT_EQ(erases, 3u) << history;
  const size_t nuke = history.find("nuke: flash erased");
  ASSERT_NE(nuke, std::string::npos) << history;
  EXPECT_LT(history.find("installer removed"), nuke) << history;
  EXPECT_LT(history.rfind(":DONE:EF:"), nuke) << history;
}

TEST_F(PxkMaintenanceRunTest, NukeAllStopsErasingAtTheFirstFailureAndStillNukes) {
  const std::string device = MakeDevice("nor-full");
  // The DSP OS region refuses to be erased.
  Sim({"set", device, "loader.write_protect", "0xC00000-0xC0FFFF"});
  const ProgramRun run = Pxk({"-v2", "NUKE", "-A"}, device);
  EXPECT_EQ(run.exitCode, 0) << run.out;
  EXPECT_TRUE(Has(run.out, "Erasing before the nuke failed: ")) << run.out;
  const std::string history = History(device);
  size_t erases = 0;
  for (size_t at = history.find(":DONE:EF:"); at != std::string::npos; at = history.find(":DONE:EF:", at + 1)) ++erases;
  EXPECT_EQ(erases, 2u) << "the OS, then the refused DSP OS: " << history;
  EXPECT_FALSE(Has(history, "installer removed")) << history;
  EXPECT_TRUE(Has(history, "nuke: flash erased")) << history;
}

TEST_F(PxkMaintenanceRunTest, WipeInstallerRemovesItFromTheDevice) {
  const std::string device = MakeDevice("nor-full");
  ProgramRun info = Pxk({"INFO"}, device);
  ASSERT_EQ(info.exitCode, 0) << info.out;
  ASSERT_TRUE(Has(info.out, "Installer:")) << info.out;
  const ProgramRun run = Pxk({"WIPE", "-I"}, device);
  EXPECT_EQ(run.exitCode, 0) << run.out;
  EXPECT_TRUE(Has(History(device), "installer removed")) << History(device);
  info = Pxk({"INFO"}, device);
  EXPECT_EQ(info.exitCode, 0) << info.out;
  EXPECT_FALSE(Has(info.out, "Installer:")) << info.out;
}

}  // namespace
}  // namespace VTX_PXK
