// Engine cases of LOAD, its action log and its verification that the front
// end cannot set up on its own: a device that still has an installer, a
// loader without an action log, an end entry carrying the start code, a
// file-system check on a table of two file-system partitions, and the UMP
// store check of a plant without packages.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/file_image.h"
#include "engine_fixture.h"
#include "image_fixtures.h"
#include "images/os_file_image.h"
#include "images/plant_file_image.h"
#include "sim/bootrom_record.h"

namespace VTX_PXK {
namespace {

using Bytes = std::vector<uint8_t>;

class EngineEdgeLoadTest : public EngineSimTest {
 protected:
  std::string AllMessages() const {
    std::string all;
    for (auto& m : notifier.Messages()) all += std::to_string(m.first) + ": " + m.second + "\n";
    return all;
  }
  /// Messages recorded since `from` that contain `part`.
  std::vector<std::string> MessagesWith(size_t from, const std::string& part) const {
    std::vector<std::string> found;
    const auto messages = notifier.Messages();
    for (size_t i = from; i < messages.size(); ++i)
      if (messages[i].second.find(part) != std::string::npos) found.push_back(messages[i].second);
    return found;
  }
  size_t EntriesWritten() {
    size_t n = 0;
    for (const std::string& line : device->Snapshot().history)
      n += line.find("action log entry") != std::string::npos;
    return n;
  }
  Bytes Flash(uint64_t offset, size_t n) {
    const sim::SimDeviceFile state = device->Snapshot();
    Bytes out(n);
    EXPECT_TRUE(state.contents.Read(offset, out.data(), n));
    return out;
  }
};

// A plant OS on a device that still holds an installer partition is refused
// with 87 before the load's start entry; nothing is programmed. (The LOAD
// road removes the installer before it calls the engine.)
TEST_F(EngineEdgeLoadTest, AnInstallerPartitionRefusesTheOSBeforeTheStartEntry) {
  AddDevice("nor-full");
  ASSERT_EQ(engine->ConnectToDefaultRamImage(20000, -1, true, false), 0) << AllMessages();
  const Bytes bytes = fixtures::BuildOsImage(fixtures::UnsignedOsFields(0x7E000300u, 0x01010000u, 0x4000));
  OSFileImage os;
  ASSERT_EQ(os.LoadImageBuffer(bytes.data(), bytes.size(), false), 0);
  PlantFileImage plant;
  ASSERT_EQ(plant.SetOS(&os), 0);
  const Bytes before = Flash(0x10000u, bytes.size());
  const size_t entries = EntriesWritten();
  EXPECT_EQ(engine->LoadFlashImage(&plant, true, false, false), 87) << AllMessages();
  EXPECT_TRUE(notifier.HasMessage("Found installer partition when trying to load an OS.", 1)) << AllMessages();
  EXPECT_EQ(EntriesWritten(), entries);
  EXPECT_EQ(Flash(0x10000u, bytes.size()), before);
  // Once the installer is removed the same plant loads.
  ASSERT_EQ(engine->RemoveInstaller(), 0) << AllMessages();
  EXPECT_EQ(engine->LoadFlashImage(&plant, true, false, false), 0) << AllMessages();
  EXPECT_EQ(Flash(0x10000u, bytes.size()), bytes);
}

// A loader without the action-log feature (the radio's own loader): entries
// are neither written nor read, the bracket's calls answer 0 and the dump
// prints nothing, though the device holds entries of earlier runs.
TEST_F(EngineEdgeLoadTest, WithoutTheActionLogFeatureNothingIsWrittenReadOrDumped) {
  const std::string earlier = "6B223E5E:3.10.0.15:LI";
  AddDevice("corvel-type8", [&](sim::SimDeviceFile& file) {
    file.actionLog.assign(earlier.begin(), earlier.end());
    file.actionLog.push_back(0);
  });
  engine.reset(new PXK_Imp(driver.get(), &notifier, 8, nullptr, 0));
  ASSERT_EQ(engine->ConnectToDefaultRamImage(20000, -1, false, false), 0) << AllMessages();
  EXPECT_EQ(engine->AppendActionLog("EF", 170), 0);
  EXPECT_EQ(engine->AppendActionLog("DONE:EF", 0), 0);

  const sim::SimDeviceFile state = device->Snapshot();
  EXPECT_EQ(std::string(state.actionLog.begin(), state.actionLog.end()), earlier + std::string(1, '\0'));
  EXPECT_EQ(EntriesWritten(), 0u);
  EXPECT_TRUE(MessagesWith(0, "Loader Action Log").empty()) << AllMessages();
  uint32_t length = 1;
  (void)engine->GetActionLog(&length);  // only the length is of interest
  EXPECT_EQ(length, 0u);
  const size_t before = notifier.Messages().size();
  engine->DumpActionLog();
  EXPECT_EQ(notifier.Messages().size(), before) << AllMessages();
}

// An end entry whose code is the start code has no "--" part: it reads
// like a start entry of its tag.
TEST_F(EngineEdgeLoadTest, AnEndEntryWithTheStartCodeIsWrittenLikeAStartEntry) {
  AddDevice("nor");
  ASSERT_EQ(engine->ConnectToDefaultRamImage(20000, -1, false, false), 0) << AllMessages();
  ASSERT_EQ(engine->SetActionLogText(nullptr), 0);
  const struct {
    const char* tag;
    ResultCode code;
    const char* tail;
  } cases[] = {{"DONE:EF", 170, ":3.10.0.15:DONE:EF"}, {"DONE:EF", 0, ":3.10.0.15:DONE:EF--0"},
               {"DONE:EF", 169, ":3.10.0.15:DONE:EF--169"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    ASSERT_EQ(engine->AppendActionLog(c.tag, c.code), 0) << AllMessages();
    const Bytes& log = device->Snapshot().actionLog;
    ASSERT_FALSE(log.empty());
    ASSERT_EQ(log.back(), 0);
    size_t start = log.size() - 1;
    while (start > 0 && log[start - 1] != 0) --start;
    const std::string entry(log.begin() + static_cast<long>(start), log.end() - 1);
    ASSERT_NE(entry.find(':'), std::string::npos) << entry;
    EXPECT_EQ(entry.substr(entry.find(':')), c.tail);
  }
}

// A file-system image smaller than the first of two file-system partitions
// is checked over its own sectors of that partition; the second partition
// is never asked for. A larger image goes on into the second one.
TEST_F(EngineEdgeLoadTest, AFileSystemCheckStopsInsideTheFirstOfTwoPartitions) {
  constexpr uint64_t kBlock = 0x80000u;
  AddDevice("emmc", [](sim::SimDeviceFile& file) {
    sim::MctBuilder b;
    b.BytesWords(29, 0, 0, {0u, 2047u});
    b.BytesWords(43, 0, 0, {0u, 3u});
    b.BytesWords(44, 0, 0, {0u, 3u});
    b.Words(41, {4u, 7u});
    b.BytesWords(49, 0, 0, {0u, 2047u});
    b.Words(52, {0u, 15u});
    b.Words(27, {16u, 207u});
    b.Words(28, {208u, 211u});  // first file-system partition: 4 blocks
    b.Words(28, {212u, 2047u});
    b.BytesWords(38, 3, 0, {0x200u, 0x80000u});
    b.Entry(11, {0x01, 0x03});
    file.mct = b.Finish();
  });
  ASSERT_EQ(engine->ConnectToDefaultRamImage(20000, -1, false, false), 0) << AllMessages();
  ASSERT_EQ(engine->GetMemoryMap().GetFSPartitionCount(), 2u);
  Bytes data(6 * kBlock);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7 + (i >> 19));
  device->Modify([&](sim::SimDeviceFile& file) { file.contents.Write(208 * kBlock, data.data(), data.size()); });
  const struct {
    uint32_t blocks;
    std::vector<std::string> requests;
  } cases[] = {
      {2, {"Requesting DO_CRC_VERIFY 0x000000d0-0x000000D1"}},
      {6, {"Requesting DO_CRC_VERIFY 0x000000d0-0x000000D3", "Requesting DO_CRC_VERIFY 0x000000d4-0x000000D5"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.blocks);
    const Bytes part(data.begin(), data.begin() + static_cast<long>(c.blocks * kBlock));
    FileImage image;
    image.SetUnitSize(static_cast<uint32_t>(kBlock));
    ASSERT_EQ(image.SetNumRegions(1), 0);
    ASSERT_EQ(image.SetSize(c.blocks, true), 0);
    ASSERT_EQ(image.WriteData(0, part.size(), part.data()), 0);
    ASSERT_EQ(image.SetRegion(0, MemoryRegion(208, c.blocks, true)), 0);
    const size_t from = notifier.Messages().size();
    EXPECT_EQ(engine->VerifyImagesCRC(&image, 0, nullptr), 0) << AllMessages();
    EXPECT_EQ(MessagesWith(from, "Requesting DO_CRC_VERIFY"), c.requests) << AllMessages();
  }
}

// With a total of 0 a CRC check of three regions announces the phase at
// 0 % and then counts its own regions: a third, two thirds, all of them,
// each at the end address of the region just compared.
TEST_F(EngineEdgeLoadTest, ACrcCheckWithoutATotalCountsItsOwnRegionsToTheLast) {
  AddDevice("nor");
  ASSERT_EQ(engine->ConnectToDefaultRamImage(20000, -1, false, false), 0) << AllMessages();
  const Bytes data(0x300, 0xA5);
  device->Modify([&](sim::SimDeviceFile& file) { file.contents.Write(0x100000u, data.data(), data.size()); });
  FileImage image;
  ASSERT_EQ(image.SetNumRegions(3), 0);
  ASSERT_EQ(image.SetSize(data.size(), true), 0);
  ASSERT_EQ(image.WriteData(0, data.size(), data.data()), 0);
  for (uint32_t i = 0; i < 3; ++i)
    ASSERT_EQ(image.SetRegion(i, MemoryRegion(0x01100000u + 0x100u * i, 0x100u, false)), 0);
  const size_t from = notifier.ProgressCalls().size();
  ASSERT_EQ(engine->VerifyRegionCRC(&image, 0, nullptr), 0) << AllMessages();
  std::vector<std::pair<uint32_t, int32_t>> shown;
  const auto calls = notifier.ProgressCalls();
  for (size_t i = from; i < calls.size(); ++i)
    if (calls[i].phase == kPhaseVerifyingLoad) shown.push_back({calls[i].percent, calls[i].value});
  const std::vector<std::pair<uint32_t, int32_t>> expected = {
      {0, 0}, {33, 0x011000FF}, {66, 0x011001FF}, {100, 0x011002FF}};
  EXPECT_EQ(shown, expected);
}

// The UMP store check of a plant without packages answers 0 without a
// request to the device.
TEST_F(EngineEdgeLoadTest, TheUmpStoreCheckWithoutPackagesAsksNothing) {
  AddDevice("nand");
  ASSERT_EQ(engine->ConnectToDefaultRamImage(20000, -1, false, false), 0) << AllMessages();
  PlantFileImage plant;
  const size_t from = notifier.Messages().size();
  EXPECT_EQ(engine->VerifyUMPStore(&plant), 0);
  EXPECT_EQ(notifier.Messages().size(), from) << AllMessages();
}

}  // namespace
}  // namespace VTX_PXK
