// Boundaries of the maintenance and information roads and of the secondary
// processor, through the built pxk against simulated devices made by
// pxk-sim: the metrics versions that open the second bootrom and the
// hardware-id override, the action-log limit, the HIS gate, the DDR record
// fetched before its refusal, the write-range rule of CORVEL WRITE and the
// secondary-processor flash files that FILEINFO and CORVEL LOAD read.
#include <gtest/gtest.h>

#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "core/message_table.h"
#include "corvel_file_fixture.h"
#include "program_run.h"
#include "sim_action_log.h"
#include "sim/device_file.h"
#include "sim/device_mct.h"
#include "sim/le_bytes.h"
#include "temp_dir.h"

namespace VTX_PXK {
namespace {

using ProgramRun = pxktest::ProgramOutput;
typedef std::vector<uint8_t> Bytes;

constexpr size_t kMetricsVersionOffset = 0;
constexpr uint32_t kOstrelId = 0x7C0E0001u;

std::string ErrorTail(int code) { return std::string("\n\nError: ") + GetResultMessage(code) + "\n\n"; }

Bytes Pattern(size_t n, uint8_t seed) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + i * 11 + (i >> 8));
  return b;
}

class PxkEdgeMaintTest : public pxktest::SimRunTest {
 protected:
  /// A device file of `profile` with no reset delay, changed by `edit`.
  std::string MakeDevice(const std::string& name, const std::string& profile,
                         const std::function<void(sim::SimDeviceFile&)>& edit = nullptr) {
    const std::string path = dir.File(name);
    EXPECT_TRUE(MakeSimDevice(path, profile));
    if (edit) EditSimDevice(path, edit);
    return path;
  }
  size_t HistoryCount(const std::string& path, const std::string& part) {
    size_t n = 0;
    for (const std::string& line : LoadSimDevice(path).history) n += line.find(part) != std::string::npos;
    return n;
  }
  ProgramRun Pxk(const std::vector<std::string>& args, const std::string& device = "") {
    const std::vector<std::string> all = pxktest::Joined({"-nologo"}, args);
    return device.empty() ? pxktest::RunProgramIn(dir, PXK_EXE, all, {}) : RunPxk(all, device);
  }
  std::string Put(const std::string& name, const Bytes& bytes) {
    const std::string path = dir.File(name);
    pxktest::WriteWholeFile(path, std::string(bytes.begin(), bytes.end()));
    return name;
  }
};

// ---------------------------------------------------------- connection

// Metrics version 0x60022 reads no second bootrom although the option bit
// and the secondary partition are there; 0x60023 reads it, and INFO shows
// both records.
TEST_F(PxkEdgeMaintTest, InfoShowsTheSecondBootromFromMetricsVersion0x60023On) {
  const struct {
    uint32_t version;
    size_t records;
  } cases[] = {{0x00060022u, 1}, {0x00060023u, 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version);
    const std::string device = MakeDevice("two" + std::to_string(c.version) + ".pxksim", "emmc",
                                          [&](sim::SimDeviceFile& f) {
                                            sim::ReplaceDeviceMct(f, sim::MctWith(f.mct, 41, 0, 0, {4, 7}));
                                            sim::WriteLe32(f.metrics, kMetricsVersionOffset, c.version);
                                          });
    const ProgramRun run = Pxk({"INFO"}, device);
    ASSERT_EQ(run.exitCode, 0) << run.out;
    EXPECT_EQ(pxktest::CountOf(run.out, "    BR ID:             0x7E00000"), c.records) << run.out;
  }
}

// The override is asked for from metrics version 0x6001E on. An override to
// an id no loader is built for then makes the device unknown (8); an
// override equal to the metrics' own id changes nothing.
TEST_F(PxkEdgeMaintTest, TheHardwareIdOverrideCountsFromMetricsVersion0x6001EOn) {
  const struct {
    uint32_t version;
    uint32_t override;
    int code;
  } cases[] = {
      {0x0006001Du, 0x7E00F100u, 0},
      {0x0006001Eu, 0x7E00F100u, 8},
      {0x0006001Eu, 0x7E000100u, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.version) + " " + std::to_string(c.override));
    const std::string device = MakeDevice("ovr" + std::to_string(c.version) + std::to_string(c.override) + ".pxksim",
                                          "nor", [&](sim::SimDeviceFile& f) {
                                            sim::WriteLe32(f.metrics, kMetricsVersionOffset, c.version);
                                            f.hwidOverride = c.override;
                                          });
    const ProgramRun run = Pxk({"INFO"}, device);
    EXPECT_EQ(run.exitCode, c.code) << run.out;
    if (c.code != 0) {
      EXPECT_NE(run.out.find(ErrorTail(c.code)), std::string::npos) << run.out;
    } else {
      EXPECT_NE(run.out.find("    Hardware ID:       0x7E000100 "), std::string::npos) << run.out;
    }
  }
}

// 4000 bytes of action log fit; 4001 are reported as overflow at level 2
// and cut to 4000.
TEST_F(PxkEdgeMaintTest, AnActionLogOfOneByteOverTheLimitIsAnOverflow) {
  const struct {
    size_t size;
    bool overflow;
  } cases[] = {{4000, false}, {4001, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    const std::string device = MakeDevice("log" + std::to_string(c.size) + ".pxksim", "nor", [&](sim::SimDeviceFile& f) {
      f.actionLog = pxktest::ActionLogOfSize(c.size);
    });
    const ProgramRun quiet = Pxk({"-v1", "INFO"}, device);
    ASSERT_EQ(quiet.exitCode, 0) << quiet.out;
    EXPECT_EQ(quiet.out.find("Action log overflow"), std::string::npos) << "a level-2 message";
    const ProgramRun run = Pxk({"-v2", "INFO"}, device);
    ASSERT_EQ(run.exitCode, 0) << run.out;
    EXPECT_EQ(run.out.find("--> Action log overflow\n") != std::string::npos, c.overflow) << run.out;
  }
}

// ------------------------------------------------------------ maintenance

// A loader without the HIS feature still answers the query and sets HIS;
// setting HOS ends with 32 before any action-log entry.
TEST_F(PxkEdgeMaintTest, WithoutTheHISFeatureOnlySETHISMODEHOSIsRefused) {
  const std::string device = MakeDevice("nohis.pxksim", "nor-nohis");
  const struct {
    std::vector<std::string> args;
    int code;
    const char* entry;  // the end entry on the device, or null for none
  } cases[] = {
      {{"SETHISMODE", "HOS"}, 32, nullptr},
      {{"GETHISMODE"}, 0, "DONE:HIS:PXK GETHISMODE--0"},
      {{"SETHISMODE", "HIS"}, 0, "DONE:HIS:PXK SETHISMODE HIS--0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.back());
    EditSimDevice(device, [](sim::SimDeviceFile& f) { f.actionLog.clear(); });
    const ProgramRun run = Pxk(c.args, device);
    EXPECT_EQ(run.exitCode, c.code) << run.out;
    const Bytes log = LoadSimDevice(device).actionLog;
    const std::string text(log.begin(), log.end());
    if (c.entry == nullptr) {
      EXPECT_EQ(text.find("HIS"), std::string::npos) << text;
      EXPECT_NE(run.out.find(ErrorTail(c.code)), std::string::npos) << run.out;
    } else {
      EXPECT_NE(text.find(c.entry), std::string::npos) << text;
    }
  }
  EXPECT_EQ(HistoryCount(device, "HOS mode set"), 0u);
  EXPECT_EQ(HistoryCount(device, "HIS mode set"), 1u);
}

// ----------------------------------------------------------- information

// DDRINFO asks for the record before it looks at the processor: a refused
// request ends the run with the request's code, not with the refusal's 109.
TEST_F(PxkEdgeMaintTest, DDRInfoFetchesTheRecordBeforeRefusingTheProcessor) {
  const std::string plain = MakeDevice("ddr.pxksim", "nor");
  const ProgramRun refused = Pxk({"DDRINFO"}, plain);
  EXPECT_EQ(refused.exitCode, 109) << refused.out;
  const std::string faulty = MakeDevice("ddrfault.pxksim", "nor", [](sim::SimDeviceFile& f) {
    f.faults.push_back("nak status=18 count=0 cmd=0xFF");
  });
  const ProgramRun run = Pxk({"DDRINFO"}, faulty);
  EXPECT_NE(run.exitCode, 0) << run.out;
  EXPECT_NE(run.exitCode, 109) << run.out;
  EXPECT_EQ(run.out.find("Command not supported for this device!"), std::string::npos) << run.out;
}

// ------------------------------------------------------------------ Corvel

// The write range must start on a multiple of 4 and end inside the flash
// (4 MiB on the first kind, 8 MiB on the second family); a refused range
// ends with 4 before the flash kernel is even uploaded.
TEST_F(PxkEdgeMaintTest, CorvelWriteRangeRuleBeforeAnythingIsSent) {
  Put("eight.bin", Pattern(8, 1));
  const struct {
    const char* profile;
    const char* start;
    int code;
  } cases[] = {
      {"corvel-ostrel", "0x10002", 4},
      {"corvel-ostrel", "0x3FFFFC", 4},
      {"corvel-ostrel", "0x3FFFF8", 0},
      {"corvel-pellam", "0x3FFFFC", 0},
      {"corvel-pellam", "0x7FFFFC", 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.profile) + " " + c.start);
    const std::string device = MakeDevice(std::string(c.profile) + c.start + ".pxksim", c.profile);
    const ProgramRun run = Pxk({"CORVEL", "WRITE", c.start, "eight.bin"}, device);
    EXPECT_EQ(run.exitCode, c.code) << run.out;
    if (c.code != 0) {
      EXPECT_EQ(HistoryCount(device, "flash kernel started"), 0u);
      EXPECT_EQ(HistoryCount(device, "programmed"), 0u);
      EXPECT_NE(run.out.find(ErrorTail(c.code)), std::string::npos) << run.out;
    } else {
      EXPECT_EQ(HistoryCount(device, "programmed 0x8 bytes"), 1u);
    }
  }
}

// 0x2000 bytes from 0x6000 are one 8 KiB sector; 0x10000 bytes from
// 0x10000 one 64 KiB sector.
TEST_F(PxkEdgeMaintTest, CorvelEraseOfOneSectorErasesOnlyThatSector) {
  const struct {
    const char* range;
    const char* sector;
  } cases[] = {{"0x6000,0x2000", "erased sector 3 at 0x006000"}, {"0x10000,0x10000", "erased sector 8 at 0x010000"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.range);
    const std::string device = MakeDevice(std::string("erase") + c.range + ".pxksim", "corvel-pellam");
    const ProgramRun run = Pxk({"CORVEL", "ERASE", c.range}, device);
    ASSERT_EQ(run.exitCode, 0) << run.out;
    EXPECT_EQ(HistoryCount(device, "erased sector"), 1u);
    EXPECT_EQ(HistoryCount(device, c.sector), 1u);
  }
}

// Of a 2048-byte write whose first 1024 bytes are blank, one chunk is sent.
TEST_F(PxkEdgeMaintTest, CorvelWriteSkipsABlankFirstChunk) {
  Bytes data(2048, 0xFF);
  const Bytes tail = Pattern(1024, 3);
  std::copy(tail.begin(), tail.end(), data.begin() + 1024);
  Put("half.bin", data);
  const std::string device = MakeDevice("half.pxksim", "corvel-fennet");
  const ProgramRun run = Pxk({"CORVEL", "WRITE", "0x20000", "half.bin"}, device);
  ASSERT_EQ(run.exitCode, 0) << run.out;
  EXPECT_EQ(HistoryCount(device, "programmed"), 1u);
  EXPECT_EQ(HistoryCount(device, "programmed 0x400 bytes at 0x020400"), 1u);
}

// FILEINFO of a flash file without a configuration block: the default
// layout, platforms ostrel and ostrel2plus, metrics version 00.00.00.00 and
// the 4 MiB chip. Both magics load; another magic is no flash file.
TEST_F(PxkEdgeMaintTest, FileInfoOfAFlashFileWithoutConfigurationShowsTheDefaultLayout) {
  const std::string layout =
      "    Binary File Metrics Version:\n"
      "        00.00.00.00\n"
      "    Supported hardware platforms: 2\n"
      "        0) ostrel\n"
      "        1) ostrel2plus\n"
      "    Corvel Flash:\n"
      "        FLASH_4MB_8x8KB_63x64KB\n"
      "    Number of Defined Flash Regions: 5\n"
      "        0) Address: 0x000000 to 0x005FFF, Size: 0x006000 (GRELLING)\n"
      "        1) Address: 0x006000 to 0x007FFF, Size: 0x002000 (CODE)\n"
      "        2) Address: 0x008000 to 0x00DFFF, Size: 0x006000 (CSD)\n"
      "        3) Address: 0x010000 to 0x37FFFF, Size: 0x370000 (CODE)\n"
      "        4) Address: 0x380000 to 0x3FFFFF, Size: 0x080000 (CODEPLUGS)\n"
      "    Number of Populated Data Blocks: 1\n"
      "        0) Address: 0x010000 to 0x01001F, Size: 0x000020\n";
  for (uint32_t magic : {0x3BC3D828u, 0x2AB2C717u}) {
    SCOPED_TRACE(magic);
    const std::string name =
        Put("plain" + std::to_string(magic) + ".bin",
            CorvelFileFixture(magic).CodeVersion(0x0C010203).Data(0x10000, Pattern(32, 9)).End().bytes());
    const ProgramRun run = Pxk({"-v4", "FILEINFO", name});
    EXPECT_EQ(run.exitCode, 0) << run.out;
    EXPECT_NE(run.out.find("Corvel File Image:\n    Corvel Code Version Number:\n        A01.02.03 (0x0C010203)\n" +
                           layout),
              std::string::npos)
        << run.out;
  }
  const std::string other = Put("other.bin", CorvelFileFixture(0x12345678u).Data(0x10000, Pattern(32, 9)).End().bytes());
  const ProgramRun run = Pxk({"-v4", "FILEINFO", other});
  EXPECT_EQ(run.out.find("Corvel File Image:"), std::string::npos) << run.out;
}

// A data block whose bytes lie before its own header (its stated offset
// points back into the file) loads and is programmed from there.
TEST_F(PxkEdgeMaintTest, CorvelLoadTakesABlocksBytesFromItsStatedOffset) {
  const Bytes early = Pattern(64, 21);
  CorvelFileFixture file;
  file.Configuration({kOstrelId}, {{0x0, 0x6000, 4}, {0x10000, 0x100000, 1}}, 1);
  const uint32_t earlyOffset = file.size() + 8;  // the payload of the block below
  file.Block(7, early).DataAt(0x10000, 64, earlyOffset).End();
  const std::string name = Put("early.bin", file.bytes());
  const std::string device = MakeDevice("early.pxksim", "corvel-ostrel");
  const ProgramRun run = Pxk({"CORVEL", "LOAD", name}, device);
  ASSERT_EQ(run.exitCode, 0) << run.out;
  EXPECT_EQ(HistoryCount(device, "programmed 0x40 bytes at 0x010000"), 1u);
  const ProgramRun read = Pxk({"CORVEL", "READ", "0x10000,0x40", "back.bin"}, device);
  ASSERT_EQ(read.exitCode, 0) << read.out;
  EXPECT_EQ(pxktest::ReadWholeFile(dir.File("back.bin")), std::string(early.begin(), early.end()));
}

}  // namespace
}  // namespace VTX_PXK
