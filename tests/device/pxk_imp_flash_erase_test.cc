// The engine's erases, end to end against the simulated devices: the erase
// of a range (bytes on NOR, sectors on NAND), the erase of the device's
// image partitions, with their action-log brackets, and the erase of the
// file-system sectors a file-system image leaves free.
#include <string>
#include <vector>

#include "engine_fixture.h"
#include "fixtures/fs_image_fixtures.h"
#include "fixtures/metrics_fixtures.h"
#include "images/file_system_image.h"
#include "sim/le_bytes.h"

namespace VTX_PXK {
namespace {

using Bytes = std::vector<uint8_t>;

class EngineEraseTest : public EngineSimTest {
 protected:
  // Protocol time-outs keep a margin a loaded machine cannot eat: time runs
  // only a few times faster than the wall clock here. The clock is the
  // base's, so it outlives the engine and the simulator's threads.
  EngineEraseTest() : EngineSimTest(5) {}

  /// A device of `profile` whose flash holds 0x00 in `ranges` (offset,
  /// length), connected to its loader. Only the ranges a test looks at are
  /// filled: the simulated flash keeps written chunks only.
  void ConnectFilled(const std::string& profile, const std::vector<std::pair<uint64_t, uint64_t>>& ranges) {
    AddDevice(profile, [&](sim::SimDeviceFile& file) {
      for (const auto& range : ranges) {
        Bytes bytes(static_cast<size_t>(range.second), 0x00);
        file.contents.Write(range.first, bytes.data(), bytes.size());
      }
    });
    ASSERT_EQ(engine->ConnectToDefaultRamImage(20000, -1, DeviceOSMetrics::kRead, RamImageHWVCheck::kCheck), 0)
        << AllMessages(notifier);
  }
  /// True when every byte of [offset, offset + n) of the device's flash is `value`.
  bool FlashIs(uint64_t offset, uint64_t n, uint8_t value) {
    const sim::SimDeviceFile state = device->Snapshot();
    Bytes bytes(static_cast<size_t>(n));
    state.contents.Read(offset, bytes.data(), n);
    for (uint8_t b : bytes)
      if (b != value) return false;
    return true;
  }
  /// The device's action-log entries, in order.
  std::vector<std::string> ActionLog() {
    const sim::SimDeviceFile state = device->Snapshot();
    std::vector<std::string> entries;
    std::string current;
    for (uint8_t c : state.actionLog) {
      if (c == 0) {
        entries.push_back(current);
        current.clear();
      } else {
        current.push_back(static_cast<char>(c));
      }
    }
    return entries;
  }
  /// Whether an entry ends with `suffix` (entries carry a time stamp first).
  bool LogHas(const std::string& suffix) {
    for (const std::string& e : ActionLog())
      if (e.size() >= suffix.size() && e.compare(e.size() - suffix.size(), suffix.size(), suffix) == 0) return true;
    return false;
  }
};

TEST_F(EngineEraseTest, RangeOnNorErasesItsSectorsOnly) {
  ConnectFilled("nor", {{0x0F0000u, 0x40000u}});
  const MemoryRegion region(0x01100000u, 0x20000u, false);
  ASSERT_EQ(engine->EraseFlashRegion(&region, SecureRanges::kEnforce), 0) << AllMessages(notifier);
  EXPECT_TRUE(FlashIs(0x100000u, 0x20000u, 0xFF));
  EXPECT_TRUE(FlashIs(0x0F0000u, 0x10000u, 0x00));
  EXPECT_TRUE(FlashIs(0x120000u, 0x10000u, 0x00));
}

TEST_F(EngineEraseTest, RangeOnNandCountsSectors) {
  ConnectFilled("nand", {{299u * 0x20000u, 4u * 0x20000u}});
  // Sectors 300 and 301: the range's numbers are sector numbers on NAND.
  const MemoryRegion region(300u, 2u, false);
  ASSERT_EQ(engine->EraseFlashRegion(&region, SecureRanges::kEnforce), 0) << AllMessages(notifier);
  const uint64_t sector = 0x20000u;
  EXPECT_TRUE(FlashIs(300 * sector, 2 * sector, 0xFF));
  EXPECT_TRUE(FlashIs(299 * sector, sector, 0x00));
  EXPECT_TRUE(FlashIs(302 * sector, sector, 0x00));
}

TEST_F(EngineEraseTest, RangeRefusalsSendNothing) {
  ConnectFilled("nand", {{2040u * 0x20000u, 8u * 0x20000u}});
  const MemoryRegion invalid;
  EXPECT_EQ(engine->EraseFlashRegion(&invalid, SecureRanges::kEnforce), 4);
  EXPECT_EQ(engine->EraseFlashRegion(nullptr, SecureRanges::kEnforce), 4);
  // Past the 2048 sectors of the flash: refused by the memory map with its message.
  const MemoryRegion past(2040u, 100u, false);
  const size_t before = notifier.Messages().size();
  EXPECT_NE(engine->EraseFlashRegion(&past, SecureRanges::kEnforce), 0);
  bool printed = false;
  const auto messages = notifier.Messages();
  for (size_t i = before; i < messages.size(); ++i)
    if (messages[i].first == 1 && !messages[i].second.empty()) printed = true;
  EXPECT_TRUE(printed) << AllMessages(notifier);
  EXPECT_TRUE(FlashIs(2040u * 0x20000u, 8u * 0x20000u, 0x00));
  EXPECT_FALSE(LogHas("EF--170"));
}

TEST_F(EngineEraseTest, RangeNeedsTheLoader) {
  AddDevice("nor");
  const MemoryRegion region(0x01100000u, 0x10000u, false);
  EXPECT_EQ(engine->EraseFlashRegion(&region, SecureRanges::kEnforce), 6);
  EXPECT_EQ(engine->Erase(EraseScope::kEverything), 6);
}

TEST_F(EngineEraseTest, RangeIsBracketedInTheActionLog) {
  ConnectFilled("nor", {});
  const MemoryRegion region(0x01100000u, 0x10000u, false);
  ASSERT_EQ(engine->EraseFlashRegion(&region, SecureRanges::kEnforce), 0) << AllMessages(notifier);
  const std::vector<std::string> log = ActionLog();
  if (log.empty()) GTEST_SKIP() << "the simulated loader keeps no action log";
  ASSERT_GE(log.size(), 2u);
  EXPECT_NE(log[log.size() - 2].find("EF"), std::string::npos) << log[log.size() - 2];
  EXPECT_NE(log.back().find("DONE:EF"), std::string::npos) << log.back();
}

TEST_F(EngineEraseTest, EverythingOnNandErasesTheImagePartitionsAndKeepsTheRest) {
  const uint64_t sector = 0x20000u;
  ConnectFilled(
      "nand",
      {{0, 10 * sector}, {198 * sector, 20 * sector}, {294 * sector, 4 * sector}, {2029 * sector, 19 * sector}});
  ASSERT_EQ(engine->Erase(EraseScope::kEverything), 0) << AllMessages(notifier);
  EXPECT_TRUE(FlashIs(0, 8 * sector, 0x00));           // bootrom and MCT blocks kept
  EXPECT_TRUE(FlashIs(8 * sector, 2 * sector, 0xFF));  // OS fixed: 8..199
  EXPECT_TRUE(FlashIs(198 * sector, 2 * sector, 0xFF));
  EXPECT_TRUE(FlashIs(200 * sector, 16 * sector, 0x00));  // OS NV kept
  EXPECT_TRUE(FlashIs(216 * sector, 2 * sector, 0xFF));   // UMP fixed: 216..295
  EXPECT_TRUE(FlashIs(294 * sector, 4 * sector, 0xFF));   // file system: 296..2031
  EXPECT_TRUE(FlashIs(2029 * sector, 3 * sector, 0xFF));
  EXPECT_TRUE(FlashIs(2032 * sector, 16 * sector, 0x00));
  // One erase total for the whole list: the progress never runs backwards.
  uint32_t last = 0;
  bool monotonic = true;
  for (const auto& p : notifier.ProgressCalls()) {
    if (p.phase != kPhaseErasing) continue;
    if (p.percent < last) monotonic = false;
    last = p.percent;
  }
  EXPECT_TRUE(monotonic);
}

TEST_F(EngineEraseTest, EverythingOnNorLeavesOutTheDynamicFileSystemItCannotPlace) {
  ConnectFilled("nor", {{0, 0x30000u}, {0x800000u, 0x10000u}, {0xFC0000u, 0x40000u}});
  ASSERT_EQ(engine->Erase(EraseScope::kEverything), 0) << AllMessages(notifier);
  // The OS region runs from 0x01010000 to the end of the dynamic file system.
  EXPECT_TRUE(FlashIs(0, 0x10000u, 0x00));
  EXPECT_TRUE(FlashIs(0x10000u, 0x20000u, 0xFF));
  EXPECT_TRUE(FlashIs(0x800000u, 0x10000u, 0xFF));
  EXPECT_TRUE(FlashIs(0xFC0000u, 0x20000u, 0xFF));
  EXPECT_TRUE(FlashIs(0xFE0000u, 0x20000u, 0x00));  // OS NV and password sector kept
}

}  // namespace
}  // namespace VTX_PXK

namespace VTX_PXK {
namespace {

struct FileSystemOnlyCase {
  uint32_t metricsVersion;
  ResultCode expected;
  bool fileSystemErased;
};

class EngineFileSystemEraseTest : public EngineEraseTest, public ::testing::WithParamInterface<FileSystemOnlyCase> {};

TEST_P(EngineFileSystemEraseTest, WithAnOSOnlyTheFileSystemGoes) {
  const uint64_t sector = 0x20000u;
  fixtures::OsMetricsFields fields;
  fields.version = GetParam().metricsVersion;
  fields.hardwareId = 0x7E001100u;
  const std::vector<uint8_t> metrics = fixtures::BuildOsMetrics(fields);
  AddDevice("nand", [&](sim::SimDeviceFile& file) {
    file.loader["os_metrics"] = sim::ToHex(metrics);
    Bytes zeros(4 * sector, 0x00);
    file.contents.Write(8 * sector, zeros.data(), zeros.size());
    file.contents.Write(296 * sector, zeros.data(), zeros.size());
  });
  // The connection leaves the OS metrics out: a damaged OS would refuse it.
  ASSERT_EQ(engine->ConnectToDefaultRamImage(20000, -1, DeviceOSMetrics::kSkip, RamImageHWVCheck::kCheck), 0)
      << AllMessages(notifier);
  EXPECT_EQ(engine->Erase(EraseScope::kFileSystem), GetParam().expected) << AllMessages(notifier);
  if (GetParam().expected == 0) {
    EXPECT_TRUE(engine->GetDeviceOS().IsPresent());
  }
  EXPECT_TRUE(FlashIs(8 * sector, 4 * sector, 0x00));  // the OS stays
  EXPECT_EQ(FlashIs(296 * sector, 4 * sector, 0xFF), GetParam().fileSystemErased);
}

INSTANTIATE_TEST_SUITE_P(Metrics, EngineFileSystemEraseTest,
                         ::testing::Values(FileSystemOnlyCase{0x00030011u, 0, true},
                                           FileSystemOnlyCase{0x00040000u, 10, false}),
                         [](const ::testing::TestParamInfo<FileSystemOnlyCase>& info) {
                           return info.param.expected == 0 ? std::string("SoundOS") : std::string("DamagedOS");
                         });

// The sectors past a two-sector file system are erased from the top, and
// the bar runs over their bytes: on NAND the sectors are device blocks.
TEST_F(EngineEraseTest, FileSystemDeltaOnNandShowsItsProgressByTheBlocksErased) {
  ConnectFilled("nand", {});
  fixtures::FsImageFields f;
  f.sectorCount = 2;
  const std::vector<uint8_t> file = fixtures::BuildFsImageFile(f, fixtures::BuildFsSectors(2, f.sectorSize));
  FileSystemImage fs;
  ASSERT_EQ(fs.LoadImageBuffer(file.data(), file.size(), false, false), 0);
  const size_t before = notifier.ProgressCalls().size();
  ASSERT_EQ(engine->EraseFileSystemDelta(&fs), 0) << AllMessages(notifier);
  std::vector<uint32_t> percents;
  const auto calls = notifier.ProgressCalls();
  for (size_t i = before; i < calls.size(); ++i)
    if (calls[i].phase == kPhaseErasing) percents.push_back(calls[i].percent);
  ASSERT_GE(percents.size(), 3u);
  EXPECT_EQ(percents.front(), 0u);
  EXPECT_EQ(percents.back(), 100u);
  size_t between = 0;
  for (size_t i = 1; i < percents.size(); ++i) {
    EXPECT_GE(percents[i], percents[i - 1]) << "call " << i;
    between += percents[i] > 0 && percents[i] < 100;
  }
  EXPECT_GT(between, percents.size() / 2) << "the bar reached its end early";
}

}  // namespace
}  // namespace VTX_PXK
