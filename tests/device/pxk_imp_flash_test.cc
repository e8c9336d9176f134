// The engine's writes, reads, CRC verification and dumps, end to end against
// the simulated devices.
#include <cstring>
#include <string>
#include <vector>

#include <unistd.h>
#include <zlib.h>

#include "core/file_image.h"
#include "data/ram_image_library.h"
#include "engine_fixture.h"
#include "fixtures/metrics_fixtures.h"
#include "images/file_system_image.h"
#include "sim/le_bytes.h"

namespace VTX_PXK {
namespace {

using Bytes = std::vector<uint8_t>;

// Bytes in one NAND unit. A region given in units starts at device offset index * kNandSector, so
// unit 300 is at 0x2580000 in the simulated contents.
constexpr uint32_t kNandSector = 0x20000;

// The same seed gives the same bytes on each run, so a failure can be repeated. The arithmetic is
// unsigned and wraps modulo 2^32 by design.
Bytes Pattern(size_t n, uint32_t seed) {
  Bytes b(n);
  uint32_t x = seed * 2654435761u + 1;
  for (uint8_t& v : b) {
    x = x * 1103515245u + 12345u;
    // Bits 16 to 23 are taken because the low bits of such a generator repeat quickly: the lowest
    // just alternates. This byte repeats only after 2^24 steps, well beyond the two sectors that
    // are the longest buffer here.
    v = static_cast<uint8_t>(x >> 16);
  }
  return b;
}

// Gives the tests two views of one device: the engine's calls, and direct access to the
// simulator's state through Store, Flash and ActionLogSize. The direct helpers go through
// `device`, so AddDevice or Connect has to come first.
class EngineFlashTest : public EngineSimTest {
 protected:
  // Protocol time-outs keep a margin a loaded machine cannot eat: time runs
  // only a few times faster than the wall clock here. The clock is the
  // base's, so it outlives the engine and the simulator's threads.
  EngineFlashTest() : EngineSimTest(5) {}

  // Returns void because the ASSERT_ macros need it. A failed assertion ends this helper alone:
  // the failure is recorded, but the calling test goes on.
  void Connect(const std::string& profile) {
    AddDevice(profile);
    ASSERT_EQ(engine->ConnectToDefaultRamImage(20000, -1, DeviceOSMetrics::kRead, RamImageHWVCheck::kCheck), 0)
        << AllMessages(notifier);
  }
  /// An image of `bytes` in one region (`start`, `length`, in units when `units`).
  static void MakeImage(FileImage* image, const Bytes& bytes, uint32_t start, uint32_t length, bool units) {
    // The size is set before the data is written, so that the buffer exists. SetSize gets a byte
    // count here because no unit size was set; a test that calls SetUnitSize first passes a count
    // of units instead.
    ASSERT_EQ(image->SetNumRegions(1), 0);
    ASSERT_EQ(image->SetSize(bytes.size(), DataStorage::kAllocate), 0);
    ASSERT_EQ(image->WriteData(0, bytes.size(), bytes.data()), 0);
    ASSERT_EQ(image->SetRegion(0, MemoryRegion(start, length, units)), 0);
  }
  /// Puts `bytes` in the device's flash at `offset` behind the engine's back.
  void Store(uint64_t offset, const Bytes& bytes) {
    // `offset` counts from the start of the simulated contents and is no engine address: on the
    // NOR device address 0x01100000 is offset 0x100000.
    device->Modify([&](sim::SimDeviceFile& file) { file.contents.Write(offset, bytes.data(), bytes.size()); });
  }
  // Reads from a snapshot taken at the moment of the call, so bytes fetched before an operation
  // can be compared with bytes fetched after it.
  Bytes Flash(uint64_t offset, size_t n) {
    const sim::SimDeviceFile state = device->Snapshot();
    Bytes out(n);
    state.contents.Read(offset, out.data(), n);
    return out;
  }
  // Compared before and after a call to show whether the call appended anything to the device's
  // log.
  size_t ActionLogSize() { return device->Snapshot().actionLog.size(); }
  /// Makes the selected loader lack `bits` (a copy of the built-in library).
  void TakeAwayFeatures(uint32_t bits) {
    // Called after Connect, when the loader is already selected. The built-in rows are copied
    // first, so the change stays out of the table that other tests read.
    const uint32_t count = GetRamImageLibraryRowCount();
    rows.assign(GetRamImageLibrary(), GetRamImageLibrary() + count);
    // A set bit in the mask withholds the feature. Each row gets the bits, so it does not matter
    // which one was selected, and OR keeps the restrictions a row already had.
    for (HardwareStruct& row : rows) row.restrictionMask |= bits;
    ASSERT_EQ(engine->GetHardwareSpecifics().SetLibrary(rows.data(), count, GetRamImageLibraryVersion()), 0);
  }
  // A member and not a local, so that the array whose address goes to SetLibrary is still alive
  // when the test uses the engine afterwards.
  std::vector<HardwareStruct> rows;
};

// Checks a write in three ways: the simulator's own contents, the engine's CRC check and the
// engine's read. A fault shared by the engine's write and read would still show in the first.
TEST_F(EngineFlashTest, WriteThenReadBackOnNor) {
  Connect("nor");
  const Bytes data = Pattern(0x3000, 1);
  FileImage image;
  MakeImage(&image, data, 0x01100000u, 0x3000u, false);
  ASSERT_EQ(engine->WriteFlashImage(&image, SecureRanges::kEnforce, UnchangedBlocks::kSkip), 0)
      << AllMessages(notifier);
  EXPECT_EQ(Flash(0x100000u, data.size()), data);
  EXPECT_EQ(engine->VerifyRegionCRC(&image, 0, nullptr), 0) << AllMessages(notifier);

  FileImage back;
  // The buffer starts as zeros, so the pattern found in it later can only have come from the read.
  MakeImage(&back, Bytes(0x3000, 0), 0x01100000u, 0x3000u, false);
  ASSERT_EQ(engine->ReadFlash(&back, ReadRanges::kCommand, SecureRanges::kEnforce), 0) << AllMessages(notifier);
  EXPECT_EQ(Bytes(back.GetData(), back.GetData() + back.GetSize()), data);
}

// Two requests fail on alignment with 71: a length of 0x101 from an aligned start, and a start of
// 0x01100100 with an even length. An empty image and a null pointer both give 4.
TEST_F(EngineFlashTest, WriteRefusalsComeBeforeAnyEntry) {
  Connect("nor");
  // Taken after connecting, so whatever the connect itself may log is not counted against the
  // refusals.
  const size_t before = ActionLogSize();
  FileImage odd;
  MakeImage(&odd, Pattern(0x101, 2), 0x01100000u, 0x101u, false);
  EXPECT_EQ(engine->WriteFlashImage(&odd, SecureRanges::kEnforce, UnchangedBlocks::kWrite), 71);
  FileImage unaligned;
  MakeImage(&unaligned, Pattern(0x100, 2), 0x01100100u, 0x100u, false);
  EXPECT_EQ(engine->WriteFlashImage(&unaligned, SecureRanges::kEnforce, UnchangedBlocks::kWrite), 71);
  FileImage invalid;
  EXPECT_EQ(engine->WriteFlashImage(&invalid, SecureRanges::kEnforce, UnchangedBlocks::kWrite), 4);
  EXPECT_EQ(engine->WriteFlashImage(nullptr, SecureRanges::kEnforce, UnchangedBlocks::kWrite), 4);
  EXPECT_EQ(ActionLogSize(), before);
}

// `offset` and `start` must name the same place, once for the simulator and once for the engine:
// 300 * kNandSector with unit 300, or 0x100000 with address 0x01100000.
struct FillCase {
  const char* profile;
  uint64_t offset;  // device offset of the region
  uint32_t start;   // region start (sector index in units)
  uint32_t length;  // region length
  bool units;
  bool sameFill;  // the device holds the fill value past the image's 100 bytes, else its complement
  ResultCode expected;
};

class EngineFillTest : public EngineFlashTest, public ::testing::WithParamInterface<FillCase> {};

const FillCase kFillCases[] = {
    // NAND: 100 bytes in one sector, compared with the bytes followed by
    // 0x00 (configuration type 2) or 0xFF.
    {"nand", 300ull * kNandSector, 300, 1, true, true, 0},
    {"nand", 300ull * kNandSector, 300, 1, true, false, 50},
    // NOR: the region is the image's 100 bytes alone.
    {"nor", 0x100000u, 0x01100000u, 100, false, false, 0},
};

// A region in units is checked over the whole sector: 100 image bytes and 130972 bytes of fill. A
// region in bytes is checked over its 100 bytes, so what follows them on the device must not
// matter.
TEST_P(EngineFillTest, CrcVerificationFillsNandRegionsOnly) {
  const FillCase& c = GetParam();
  {
    Connect(c.profile);
    const uint8_t* config = engine->GetMemoryMap().GetFlashConfig();
    ASSERT_NE(config, nullptr);
    // Compares the first four configuration bytes with a little-endian 2. The value is taken from
    // the connected map, so the test follows the profile's configuration.
    const uint8_t fillValue = config[0] == 2 && config[1] == 0 && config[2] == 0 && config[3] == 0 ? 0x00 : 0xFF;
    const Bytes data = Pattern(100, 3);
    Bytes onDevice = data;
    // resize keeps the 100 pattern bytes and appends the rest. The NOR case gets the complement on
    // purpose: a check that read past the region would fail. The cast is needed because ~ yields
    // an int.
    onDevice.resize(c.units ? kNandSector : 0x10000, c.sameFill ? fillValue : static_cast<uint8_t>(~fillValue));
    Store(c.offset, onDevice);
    FileImage image;
    ASSERT_EQ(image.SetNumRegions(1), 0);
    ASSERT_EQ(image.SetSize(data.size(), DataStorage::kAllocate), 0);
    ASSERT_EQ(image.WriteData(0, data.size(), data.data()), 0);
    ASSERT_EQ(image.SetRegion(0, MemoryRegion(c.start, c.length, c.units)), 0);
    // Messages from connecting are left out of the search for a failure text below.
    const size_t messagesBefore = notifier.Messages().size();
    EXPECT_EQ(engine->VerifyRegionCRC(&image, 0, nullptr), c.expected) << AllMessages(notifier);

    // The local CRC over the bytes and the fill, as zlib computes it.
    uLong file = crc32(0, data.data(), static_cast<uInt>(data.size()));
    if (c.units) {
      const Bytes fill(kNandSector - data.size(), fillValue);
      // Passing the earlier CRC as the first argument continues it, so this equals one CRC over
      // the bytes and the fill together.
      file = crc32(file, fill.data(), static_cast<uInt>(fill.size()));
    }
    const uLong dev = crc32(0, onDevice.data(), static_cast<uInt>(c.units ? kNandSector : data.size()));
    if (c.expected == 50) {
      // %8x pads with spaces and not zeros, so a CRC of 0xABC appears as "0x     abc". The text
      // has to match the engine's message exactly.
      char text[128];
      std::snprintf(text, sizeof(text), "Flash verification failed. File CRC: 0x%8x, Device CRC: 0x%8x",
                    static_cast<unsigned>(file), static_cast<unsigned>(dev));
      EXPECT_TRUE(notifier.HasMessage(text, 1)) << text << "\n" << AllMessages(notifier);
    } else {
      // Confirms the premise of the passing cases: the two CRCs computed here agree, so the
      // engine's 0 is the right answer.
      EXPECT_EQ(file, dev);
      const auto messages = notifier.Messages();
      for (size_t i = messagesBefore; i < messages.size(); ++i)
        EXPECT_EQ(messages[i].second.find("verification failed"), std::string::npos);
    }
    // Phase 9 from 0 to 100.
    bool sawStart = false, sawEnd = false;
    // The phase has to reach 100 in the failing case too, since a mismatch is found only after the
    // comparison has run.
    for (const auto& p : notifier.ProgressCalls()) {
      if (p.phase != kPhaseVerifyingLoad) continue;
      if (p.percent == 0) sawStart = true;
      if (p.percent == 100) sawEnd = true;
    }
    EXPECT_TRUE(sawStart && sawEnd);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, EngineFillTest, ::testing::ValuesIn(kFillCases),
                         [](const ::testing::TestParamInfo<FillCase>& info) {
                           // gtest needs unique names made of letters, digits and underscores. The
                           // fill suffix separates the two nand cases, and a profile name with a
                           // hyphen could not be used here as it is.
                           return std::string(info.param.profile) + (info.param.sameFill ? "SameFill" : "OtherFill");
                         });

// The image's region starts at 0 while its data lies at sector 296, so the check has to place the
// image at the partition's start.
TEST_F(EngineFlashTest, FileSystemVerifyStopsWhereTheImageEnds) {
  Connect("nand");
  // Two sectors of a file system on the first partition (296..2031).
  const Bytes data = Pattern(2 * kNandSector, 4);
  Store(296ull * kNandSector, data);
  FileImage image;
  MakeImage(&image, data, 0, 2, true);
  EXPECT_EQ(engine->VerifyImagesCRC(&image, 0, nullptr), 0) << AllMessages(notifier);
  Bytes changed = data;
  // One flipped bit in the second sector, which shows that the check goes beyond the first.
  changed[kNandSector + 5] ^= 1;
  Store(296ull * kNandSector, changed);
  EXPECT_EQ(engine->VerifyImagesCRC(&image, 0, nullptr), 50);
  FileImage invalid;
  EXPECT_EQ(engine->VerifyImagesCRC(&invalid, 0, nullptr), 5);
  EXPECT_EQ(engine->VerifyRegionCRC(&invalid, 0, nullptr), 5);
}

// The feature is removed after connecting, and four different reading calls must then answer 32.
// The encrypted read at the end shows that the loader still works.
TEST_F(EngineFlashTest, PlainReadsNeedTheLoadersPlainReadFeature) {
  Connect("nand");
  TakeAwayFeatures(kFeaturePlainReads);
  FileImage plain;
  MakeImage(&plain, Bytes(kNandSector, 0), 400, 1, true);
  EXPECT_EQ(engine->ReadFlash(&plain, ReadRanges::kCommand, SecureRanges::kEnforce), 32);
  FileSystemImage fs;
  EXPECT_EQ(engine->ReadFileSystem(&fs, FileSystemDump::kSectors), 32);
  EXPECT_EQ(engine->EncryptedDump(&plain), 32);
  // The buffered road is a plain read as well: refused, no file made.
  const std::string bufferedOut = dir.File("buffered.bin");
  EXPECT_EQ(engine->ReadFlashBuffered(bufferedOut.c_str(), 400, 401, OutputFileMode::kReplace), 32);
  EXPECT_NE(access(bufferedOut.c_str(), F_OK), 0);

  // An encrypted read is what such a loader allows.
  const Bytes data = Pattern(kNandSector, 5);
  Store(400ull * kNandSector, data);
  FileImage encrypted;
  encrypted.SetEncrypted(true);
  // Set before SetSize, which then counts in units: the 1 below means one whole sector.
  encrypted.SetUnitSize(kNandSector);
  ASSERT_EQ(encrypted.SetNumRegions(1), 0);
  ASSERT_EQ(encrypted.SetSize(1, DataStorage::kAllocate), 0);
  ASSERT_EQ(encrypted.SetRegion(0, MemoryRegion(400, 1, true)), 0);
  ASSERT_EQ(engine->ReadFlash(&encrypted, ReadRanges::kCommand, SecureRanges::kEnforce), 0) << AllMessages(notifier);
  // Only a lower bound is checked, because encrypted output need not have the sector's exact size,
  // and its bytes cannot be compared with the plain data.
  EXPECT_GE(encrypted.GetDataSize(), data.size());
}

// The device is added but never connected. UpdateMCT gets a null table and still answers 6, so the
// loader is checked before the arguments.
TEST_F(EngineFlashTest, OperationsNeedTheLoader) {
  AddDevice("nor");
  FileImage image;
  MakeImage(&image, Pattern(0x100, 6), 0x01100000u, 0x100u, false);
  EXPECT_EQ(engine->WriteFlashImage(&image, SecureRanges::kEnforce, UnchangedBlocks::kWrite), 6);
  EXPECT_EQ(engine->ReadVerify(MemoryRegion(0x01100000u, 0x100u, false), 0xFF), 6);
  EXPECT_EQ(engine->RemoveMCT(), 6);
  EXPECT_EQ(engine->UpdateMCT(nullptr, 0), 6);
  EXPECT_EQ(engine->DumpRam(&image), 6);
}

TEST_F(EngineFlashTest, ReadVerifyComparesWithOneByte) {
  Connect("nor");
  Store(0x200000u, Bytes(0x400, 0x5A));
  EXPECT_EQ(engine->ReadVerify(MemoryRegion(0x01200000u, 0x400u, false), 0x5A), 0) << AllMessages(notifier);
  // One byte more than Store filled: the region now ends at 0x01200400, where the device no longer
  // holds 0x5A.
  EXPECT_EQ(engine->ReadVerify(MemoryRegion(0x01200000u, 0x401u, false), 0x5A), 169);
}

TEST_F(EngineFlashTest, UpdateMCTWithTheDevicesOwnTableKeepsTheMap) {
  Connect("nor");
  const MemoryConfigTable& mct = engine->GetMemoryMap().GetMCT();
  // Copied before the update, because `mct` refers to the map's own table. The comparison below
  // fetches the table afresh.
  const Bytes table(mct.GetData(), mct.GetData() + mct.GetSize());
  ASSERT_EQ(engine->UpdateMCT(table.data(), static_cast<uint32_t>(table.size())), 0) << AllMessages(notifier);
  EXPECT_TRUE(notifier.HasMessage("Backing up and updating active MCT via device-side command", 3));
  EXPECT_EQ(Bytes(engine->GetMemoryMap().GetMCT().GetData(),
                  engine->GetMemoryMap().GetMCT().GetData() + engine->GetMemoryMap().GetMCT().GetSize()),
            table);
}

// No connect is made beforehand: ReadImage connects by itself, and the loader stays connected
// after the refusal.
TEST_F(EngineFlashTest, WholeImageReadNeedsANandMap) {
  AddDevice("nor");
  FileImage image;
  EXPECT_EQ(engine->ReadImage(&image, 20000), 105) << AllMessages(notifier);
  EXPECT_EQ(engine->GetState(), LoaderConnected);
}

}  // namespace
}  // namespace VTX_PXK

namespace VTX_PXK {
namespace {

struct HeaderCase {
  const char* name;
  uint32_t fsCode;
  bool withApp;  // an application with AppFS version 0x0A010203
  uint32_t expectedFsCode;
  uint8_t expectedCompat1;
};

class EngineFileSystemHeaderTest : public EngineFlashTest, public ::testing::WithParamInterface<HeaderCase> {};

const HeaderCase kHeaderCases[] = {
    {"PlainOS", 0x04000000u, false, 0x04000000u, 0},
    // An AppFS part below FS code version 0x0A000000 raises it (family 10 first).
    {"AppBelowTen", 0x04000000u, true, 0x0A000000u, 0},
    {"AppFromTen", 0x0B000000u, true, 0x0B000000u, 0},
};

// The device is fully prepared in the callback before connecting, because the metrics are read
// during the connect.
TEST_P(EngineFileSystemHeaderTest, SectorDumpTakesTheDevicesOSVersions) {
  const HeaderCase& c = GetParam();
  fixtures::OsMetricsFields os;
  os.fsCode = c.fsCode;
  os.hardwareId = 0x7E001155u;
  os.appStart = c.withApp ? 0x01400000u : 0;
  AddDevice("nand", [&](sim::SimDeviceFile& file) {
    file.loader["os_metrics"] = sim::ToHex(fixtures::BuildOsMetrics(os));
    if (c.withApp) file.loader["app_metrics"] = sim::ToHex(fixtures::BuildAppMetrics(fixtures::AppMetricsFields()));
    Bytes marked = Pattern(kNandSector, 7);
    // These two leading bytes mark the sector for the dump. Just one sector in the partition
    // carries them, so the image must come out one sector long.
    marked[0] = 0x7A;
    marked[1] = 0xDA;
    file.contents.Write(297ull * kNandSector, marked.data(), marked.size());
  });
  ASSERT_EQ(engine->ConnectToDefaultRamImage(20000, -1, DeviceOSMetrics::kRead, RamImageHWVCheck::kCheck), 0)
      << AllMessages(notifier);
  // The dump's waits are reply time-outs nothing races: they need not be slow.
  fast.SetGear(100);
  FileSystemImage image;
  ASSERT_EQ(engine->ReadFileSystem(&image, FileSystemDump::kSectors), 0) << AllMessages(notifier);
  EXPECT_EQ(image.GetSize(), kNandSector);
  EXPECT_EQ(image.GetFsCodeVersion(), c.expectedFsCode);
  EXPECT_EQ(image.GetAppFsCodeVersion(), c.withApp ? 0x0A010203u : 0u);
  EXPECT_EQ(image.GetHardwareID(), 0x7E001155u);
  // Entry 0 is the top byte of the resulting version: 0x0A000000 gives 0x0A, 0x04000000 gives
  // 0x04.
  EXPECT_EQ(image.GetCompatInfo(0), static_cast<uint8_t>(c.expectedFsCode >> 24));
  EXPECT_EQ(image.GetCompatInfo(1), c.expectedCompat1);
}

INSTANTIATE_TEST_SUITE_P(Cases, EngineFileSystemHeaderTest, ::testing::ValuesIn(kHeaderCases),
                         [](const ::testing::TestParamInfo<HeaderCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace VTX_PXK
