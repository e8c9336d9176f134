// LOAD, WIPE -F and their checks through the built pxk against simulated
// devices, judged by the exact lines, the exit code, the action-log entries
// and the flash left behind: a UMP package whose trailing CRC does not
// match its bytes, and a file-system wipe on a table of two file-system
// partitions, with a sound and with a damaged OS.
#include <gtest/gtest.h>
#include <zlib.h>

#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "core/message_table.h"
#include "fixtures/image_fixtures.h"
#include "fixtures/metrics_fixtures.h"
#include "fixtures/plant_fixtures.h"
#include "fixtures/ump_fixtures.h"
#include "program_run.h"
#include "run_test_models.h"
#include "sim/bootrom_record.h"
#include "sim/device_file.h"
#include "sim/le_bytes.h"
#include "sim_action_log.h"
#include "support/temp_dir.h"

namespace VTX_PXK {
namespace {

using ToolRun = test_support::ProgramOutput;
using Bytes = std::vector<uint8_t>;

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

constexpr uint64_t kNandBlock = 0x20000u;

class PxkLoadUmpTest : public test_support::SimRunTest {
 protected:
  PxkLoadUmpTest() { pxkOptions = {"-IG"}; }
  /// The device's action-log entries from their tag on.
  std::vector<std::string> ActionLog(const std::string& path) {
    std::string error;
    std::vector<std::string> entries = test_support::ActionLogEntries(path, &error);
    EXPECT_TRUE(error.empty()) << error;
    for (std::string& e : entries) e = test_support::EntryFromTag(e);
    return entries;
  }
};

// A UMP package whose trailing word is the CRC-32 of the bytes before it
// loads; one changed byte makes LOAD fail with 140 before the load's start
// entry, naming the package, the stored word and the computed CRC.
TEST_F(PxkLoadUmpTest, AUmpPackageWithAChangedByteFailsWithBothCrcValues) {
  const std::string device = NewSimDevice("nand");
  fixtures::OsImageFields os = fixtures::UnsignedOsFields(kNandId, 0x01010000u, 0x6000);
  os.metrics.stp = 0x01000204u;
  os.metrics.versions = {{0x00010002u, 11, 0}};  // the NDK ABI version UMP packages need
  ASSERT_EQ(
      Pxk({"LOAD", dir.Write("os.sfi", fixtures::BuildPlantFile({{2, fixtures::BuildOsImage(os)}}))}, device).exitCode,
      0);

  fixtures::UmpPackageFields f;
  f.name = "delta";
  const Bytes sound = fixtures::BuildUmpPackage(f);
  ASSERT_GT(sound.size(), 64u);
  uint32_t stored = 0;
  ASSERT_TRUE(sim::ReadLe32(sound.data(), sound.size(), sound.size() - 4, &stored));
  ASSERT_EQ(stored, static_cast<uint32_t>(crc32(0, sound.data(), static_cast<uInt>(sound.size() - 4))));
  const ToolRun loaded = Pxk({"LOAD", dir.Write("sound.ump", sound)}, device);
  ASSERT_EQ(loaded.exitCode, 0) << loaded.out;

  Bytes changed = sound;
  changed[changed.size() - 5] ^= 0x01;
  const uint32_t actual = static_cast<uint32_t>(crc32(0, changed.data(), static_cast<uInt>(changed.size() - 4)));
  const size_t entries = ActionLog(device).size();
  const std::string flash = test_support::ReadWholeFile(device + ".flash");
  const ToolRun refused = Pxk({"LOAD", dir.Write("changed.ump", changed)}, device);
  EXPECT_EQ(refused.exitCode, 140) << refused.out;
  char line[128];
  std::snprintf(line, sizeof(line), "Invalid CRC in UMP data delta. Expected: 0x%08X, Actual: 0x%08X.\n", stored,
                actual);
  EXPECT_TRUE(Has(refused.out, line)) << line << refused.out;
  EXPECT_TRUE(Has(refused.out, std::string("\n\nError: ") + GetResultMessage(140) + "\n\n")) << refused.out;
  EXPECT_EQ(ActionLog(device).size(), entries) << "no start entry";
  EXPECT_TRUE(test_support::ReadWholeFile(device + ".flash") == flash);
}

// WIPE -F on a NAND table of two fixed file-system partitions with an OS:
// the installer goes first, then both partitions in their order under one
// "E" bracket, and the OS stays. A damaged OS (metrics of major version 4)
// fails the state read of the connection with 10: nothing is removed or
// erased and no bracket is opened.
TEST_F(PxkLoadUmpTest, WipeFileSystemOnlyErasesThePartitionsInOrderUnderOneBracket) {
  const struct {
    const char* name;
    uint32_t metricsVersion;
    bool sound;
  } cases[] = {{"sound OS", 0x00030011u, true}, {"damaged OS", 0x00040000u, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string device = NewSimDevice("nand");
    fixtures::OsMetricsFields os;
    os.version = c.metricsVersion;
    os.hardwareId = kNandId;
    os.start = 8;
    os.end = 199;
    const Bytes data(0x800, 0x3C);
    {
      sim::SimDeviceFile d = LoadSimDevice(device);
      d.loader["os_metrics"] = sim::ToHex(fixtures::BuildOsMetrics(os));
      sim::MctBuilder b;
      b.BytesWords(29, 0, 0, {0u, 2047u});
      b.Words(24, {0u, 3u});
      b.Words(50, {4u});
      b.Words(27, {8u, 199u});
      b.Words(30, {200u, 215u});
      b.Words(36, {216u, 295u});
      b.Words(28, {296u, 999u});
      b.Words(28, {1000u, 2031u});
      b.BytesWords(38, 1, 0, {0x800u, 0x20000u});
      b.Entry(11, {0x01, 0x02});
      d.mct = b.Finish();
      for (uint64_t block : {8ull, 296ull, 999ull, 1000ull, 2031ull})
        d.contents.Write(block * kNandBlock, data.data(), data.size());
      std::string error;
      ASSERT_TRUE(d.Save(device, true, &error)) << error;
    }
    const ToolRun run = Pxk({"-v4", "WIPE", "-F"}, device);
    const sim::SimDeviceFile d = LoadSimDevice(device);
    auto holds = [&](uint64_t block, uint8_t value) {
      Bytes now(data.size());
      return d.contents.Read(block * kNandBlock, now.data(), now.size()) && now == Bytes(data.size(), value);
    };
    EXPECT_TRUE(holds(8, 0x3C)) << "the OS stays";
    const std::vector<std::string> log = ActionLog(device);
    size_t starts = 0, ends = 0;
    for (const std::string& e : log) {
      starts += e.rfind("E:", 0) == 0;
      ends += e.rfind("DONE:E:", 0) == 0;
    }
    if (!c.sound) {
      EXPECT_EQ(run.exitCode, 10) << run.out;
      EXPECT_FALSE(Has(run.out, "Requesting REMOVE_INSTALLER")) << run.out;
      EXPECT_TRUE(Has(run.out, std::string("\n\nError: ") + GetResultMessage(run.exitCode) + "\n\n")) << run.out;
      EXPECT_FALSE(Has(run.out, "Requesting ERASE_SECTOR")) << run.out;
      EXPECT_EQ(starts + ends, 0u);
      for (uint64_t block : {296ull, 999ull, 1000ull, 2031ull}) EXPECT_TRUE(holds(block, 0x3C)) << block;
      continue;
    }
    ASSERT_EQ(run.exitCode, 0) << run.out;
    EXPECT_EQ(starts, 1u);
    EXPECT_EQ(ends, 1u);
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.back(), "DONE:E:PXK -IG -v4 WIPE -F--0");
    const size_t removal = run.out.find("Requesting REMOVE_INSTALLER");
    const size_t first = run.out.find("Requesting ERASE_SECTOR 0x00000128:");
    const size_t second = run.out.find("Requesting ERASE_SECTOR 0x000003E8:");
    ASSERT_NE(removal, std::string::npos) << run.out;
    ASSERT_NE(first, std::string::npos) << run.out;
    ASSERT_NE(second, std::string::npos) << run.out;
    EXPECT_LT(removal, first);
    EXPECT_LT(first, second);
    for (uint64_t block : {296ull, 999ull, 1000ull, 2031ull}) EXPECT_TRUE(holds(block, 0xFF)) << block;
  }
}

}  // namespace
}  // namespace VTX_PXK
