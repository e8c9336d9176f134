// The LOAD engine over the simulated devices: the OS's companion (LDR)
// data, the signed-container rule of secure devices and the secondary
// processor's part (its digest, battery and load retries).
#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <vector>

#include <string>
#include "core/file_image.h"
#include "data/model_rules.h"
#include "engine_fixture.h"
#include "fake_corvel.h"
#include "fixtures/image_fixtures.h"
#include "fixtures/tesk_fixtures.h"
#include "fixtures/ump_fixtures.h"
#include "hardware/os_metrics.h"
#include "images/os_file_image.h"
#include "images/plant_file_image.h"
#include "images/tesk_file_image.h"
#include "sim/bootrom_record.h"
#include "sim/le_bytes.h"

namespace VTX_PXK {
namespace {

// The id that the nor profile's hardware is checked against: an OS built with it is accepted, one
// built with 0x7E000200 is refused as a mismatch.
constexpr uint32_t kNorId = 0x7E000100u;
// An engine address. The flash base has to be subtracted before it can be used as an offset into
// the simulated contents.
constexpr uint32_t kOSStart = 0x01010000u;
// Counted from the start of the OS image. The record takes 4 + 64 = 68 bytes, 0x1000 to 0x1043,
// which lies well inside the 0x4000-byte body the tests build.
constexpr uint32_t kSplitAt = 0x1000;

/// LDR append data: blocks {word, payload length, flags} and their payload.
std::vector<uint8_t> Companion(uint8_t seed) {
  // One block of 4 + 4 + 2 + 24 = 34 bytes, padded with zeros to 36. The length is the same for
  // every seed, so two companions with different seeds differ in their digest but not in their
  // size.
  std::vector<uint8_t> b;
  auto word = [&](uint32_t v) {
    // Lowest byte first, whatever the byte order of the machine that runs the test.
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
  };
  word(0x4C445230);
  // Must equal the number of payload bytes the loop below appends. The header and the padding are
  // not counted.
  word(24);
  b.push_back(0x00);
  b.push_back(0x80);  // the last block
  for (int i = 0; i < 24; ++i) b.push_back(static_cast<uint8_t>(seed + i));
  while (b.size() % 4) b.push_back(0);
  return b;
}

/// An unsigned OS at kOSStart for hardware `hardwareId`.
fixtures::OsImageFields UnsignedOS(uint32_t hardwareId, uint32_t bodySize) {
  fixtures::OsImageFields f;
  f.start = kOSStart;
  f.bodySize = bodySize;
  fixtures::TrailerDesc blank;
  blank.signature = fixtures::TrailerDesc::kUnsigned;
  // Replaces the whole trailer list, so the image carries this single unsigned trailer.
  f.trailers = {blank};
  f.metrics.hardwareId = hardwareId;
  return f;
}

/// An OS whose split record (size word, SHA-512 of `companion`) stands at kSplitAt.
std::vector<uint8_t> OSWithSplit(const std::vector<uint8_t>& companion, uint32_t sizeWord) {
  // The record is put in through patches: the size word at kSplitAt, then sixteen digest words
  // from kSplitAt + 4. `sizeWord` is passed separately, so a test can give a size that does not
  // belong to the digested data.
  fixtures::OsImageFields f = UnsignedOS(kNorId, 0x4000);
  f.metrics.bands = 1;
  // Tells the engine where in the image the record stands. Without it the patched bytes would be
  // ordinary body data.
  f.metrics.companion = kSplitAt;
  uint8_t digest[64];
  // An empty `companion` is allowed: the length is then 0 and the result is the digest of no
  // bytes, which one of the cases below relies on.
  SHA512(companion.data(), companion.size(), digest);
  f.patches.push_back({kSplitAt, sizeWord});
  for (uint32_t i = 0; i < 16; ++i) {
    uint32_t w = 0;
    // Packs four digest bytes lowest first: 01 02 03 04 becomes 0x04030201, and a little-endian
    // write puts them back in digest order.
    for (int k = 0; k < 4; ++k) w |= static_cast<uint32_t>(digest[4 * i + k]) << (8 * k);
    f.patches.push_back({kSplitAt + 4 + 4 * i, w});
  }
  return fixtures::BuildOsImage(f);
}

// Puts kNorId under the companion rule for the length of each test, so that an OS for this
// hardware is held to the split record.
class EngineLoadTest : public EngineSimTest {
 protected:
  void SetUp() override { SetModelRuleIds(kCompanionBinaryRule, {kNorId}); }
  // The rule list is set through a free function and outlives the fixture. If it were not emptied
  // here, later tests in the same process would run under the rule too.
  void TearDown() override { SetModelRuleIds(kCompanionBinaryRule, {}); }
};

// Runs two refusals and then a good load on one connection with the same OS object, so the result
// depends only on the companion data in the plant.
TEST_F(EngineLoadTest, CompanionDataIsRequiredCheckedAndProgrammedAfterTheOS) {
  AddDevice("nor");
  ASSERT_EQ(engine->ConnectToDefaultRamImage(5000, -1, DeviceOSMetrics::kSkip, RamImageHWVCheck::kCheck), 0);
  const std::vector<uint8_t> companion = Companion(0x30);
  const std::vector<uint8_t> osBytes = OSWithSplit(companion, static_cast<uint32_t>(companion.size()));
  OSFileImage os;
  ASSERT_EQ(os.LoadImageBuffer(osBytes.data(), osBytes.size(), false), 0);

  {
    PlantFileImage missing;
    ASSERT_EQ(missing.SetOS(&os), 0);
    EXPECT_EQ(engine->LoadFlashImage(&missing, UnchangedBlocks::kSkip, CorvelLoad::kIfChanged, Signatures::kVerify),
              117);
    EXPECT_TRUE(notifier.HasMessage("OS requires additional LDR data file to load. None found in input file.", 1));
  }
  {
    PlantFileImage wrong;
    ASSERT_EQ(wrong.SetOS(&os), 0);
    // Seed 0x31 changes the payload but not the length of 36 bytes. The size word still fits, so
    // only the digest can cause the refusal.
    const std::vector<uint8_t> other = Companion(0x31);
    FileImage ldr;
    ASSERT_EQ(ldr.SetSize(other.size(), DataStorage::kAllocate), 0);
    ASSERT_EQ(ldr.WriteData(0, other.size(), other.data()), 0);
    ASSERT_EQ(wrong.SetCompanionBinary(&ldr), 0);
    EXPECT_EQ(engine->LoadFlashImage(&wrong, UnchangedBlocks::kSkip, CorvelLoad::kIfChanged, Signatures::kVerify), 118);
    EXPECT_TRUE(notifier.HasMessage("Hash mismatch between LDR file and OS split data", 1));
  }
  // Checked before the good load below, because that load does write entries. Both refusals must
  // come before the device's log is touched.
  EXPECT_FALSE(HistoryHas("action log entry"));

  PlantFileImage plant;
  ASSERT_EQ(plant.SetOS(&os), 0);
  FileImage ldr;
  ASSERT_EQ(ldr.SetSize(companion.size(), DataStorage::kAllocate), 0);
  ASSERT_EQ(ldr.WriteData(0, companion.size(), companion.data()), 0);
  ASSERT_EQ(plant.SetCompanionBinary(&ldr), 0);
  ASSERT_EQ(engine->LoadFlashImage(&plant, UnchangedBlocks::kSkip, CorvelLoad::kIfChanged, Signatures::kVerify), 0);
  std::vector<uint8_t> expected = osBytes;
  // The companion is expected directly after the last OS byte, with no gap and no alignment in
  // between.
  expected.insert(expected.end(), companion.begin(), companion.end());
  std::vector<uint8_t> flash(expected.size());
  const sim::SimDeviceFile state = device->Snapshot();
  // Turns the engine's address into an offset by taking the base from the device's own state. A
  // range that cannot be read ends the test here, before the bytes are compared.
  ASSERT_TRUE(state.contents.Read(kOSStart - state.flash.base, flash.data(), flash.size()));
  EXPECT_EQ(flash, expected);
  // The verification covers the companion bytes with the OS's.
  EXPECT_EQ(engine->VerifyFlash(&plant, BootromAndCalibration::kSkip), 0);
}

// A split record whose size word is 0 still has its digest compared: with
// the companion the plant carries, or with no bytes when it carries none.
TEST_F(EngineLoadTest, TheCompanionDigestIsComparedWhenTheSizeWordIsZero) {
  AddDevice("nor");
  ASSERT_EQ(engine->ConnectToDefaultRamImage(5000, -1, DeviceOSMetrics::kSkip, RamImageHWVCheck::kCheck), 0);
  const std::vector<uint8_t> companion = Companion(0x40);
  const struct {
    const char* name;
    std::vector<uint8_t> digested;  // what the split record's digest is of
    bool carried;                   // the plant carries `companion`
    ResultCode expected;
  } cases[] = {
      {"digest of data, none carried", companion, false, 118},
      {"digest of other data than carried", Companion(0x41), true, 118},
      {"digest of nothing, none carried", {}, false, 0},
      {"digest of the carried data", companion, true, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Messages pile up over all four cases, so each case searches only those recorded after this
    // point.
    const size_t from = notifier.Messages().size();
    // The size word is 0 in each case. What varies is the data behind the digest and whether the
    // plant carries a companion.
    const std::vector<uint8_t> osBytes = OSWithSplit(c.digested, 0);
    OSFileImage os;
    ASSERT_EQ(os.LoadImageBuffer(osBytes.data(), osBytes.size(), false), 0);
    PlantFileImage plant;
    ASSERT_EQ(plant.SetOS(&os), 0);
    FileImage ldr;
    if (c.carried) {
      ASSERT_EQ(ldr.SetSize(companion.size(), DataStorage::kAllocate), 0);
      ASSERT_EQ(ldr.WriteData(0, companion.size(), companion.data()), 0);
      ASSERT_EQ(plant.SetCompanionBinary(&ldr), 0);
    }
    EXPECT_EQ(engine->LoadFlashImage(&plant, UnchangedBlocks::kSkip, CorvelLoad::kIfChanged, Signatures::kVerify),
              c.expected);
    // The comparison adds 0 or 1 per message. The count must be exactly one after a refusal, so a
    // message given twice would fail as well.
    size_t mismatches = 0;
    const auto messages = notifier.Messages();
    for (size_t i = from; i < messages.size(); ++i)
      mismatches += messages[i].first == 1 && messages[i].second == "Hash mismatch between LDR file and OS split data";
    EXPECT_EQ(mismatches, c.expected == 118 ? 1u : 0u);
  }
}

// A split record outside the OS image ends the load before anything is
// written: an offset past the image with the locator's refusal (4), a record
// that would run past the image's end with 2.
TEST_F(EngineLoadTest, ASplitRecordOutsideTheOSImageEndsTheLoadWithItsCode) {
  AddDevice("nor");
  ASSERT_EQ(engine->ConnectToDefaultRamImage(5000, -1, DeviceOSMetrics::kSkip, RamImageHWVCheck::kCheck), 0);
  fixtures::OsImageFields f = UnsignedOS(kNorId, 0x4000);
  f.metrics.bands = 1;
  // The image is built once without an offset just to learn its length, from which both bad
  // offsets are derived.
  const uint32_t size = static_cast<uint32_t>(fixtures::BuildOsImage(f).size());
  const std::string refusal = "Could not read LDR split info from OS binary";
  // Counts over the whole history, so each case compares the count before and after its own load.
  auto refusals = [&]() {
    size_t n = 0;
    for (const auto& m : notifier.Messages()) n += m.first == 1 && m.second == refusal;
    return n;
  };
  const struct {
    const char* name;
    uint32_t offset;
    ResultCode code;
  } cases[] = {
      {"past the image", size + 0x100, 4},
      {"running past the end", size - 8, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    f.metrics.companion = c.offset;
    const std::vector<uint8_t> bytes = fixtures::BuildOsImage(f);
    // Guards the derived offsets: if another companion offset changed the length of the image,
    // `size` would no longer mark its end.
    ASSERT_EQ(bytes.size(), size);
    OSFileImage os;
    ASSERT_EQ(os.LoadImageBuffer(bytes.data(), bytes.size(), false), 0);
    PlantFileImage plant;
    ASSERT_EQ(plant.SetOS(&os), 0);
    const size_t before = refusals();
    EXPECT_EQ(engine->LoadFlashImage(&plant, UnchangedBlocks::kSkip, CorvelLoad::kIfChanged, Signatures::kVerify),
              c.code);
    EXPECT_EQ(refusals(), before + 1);
  }
  // Looks at both traces a write would leave: an entry in the log and a finished region. Neither
  // may show after the two refused loads.
  EXPECT_FALSE(HistoryHas("action log entry"));
  EXPECT_FALSE(HistoryHas("region complete"));
}

// Connects to the bootrom only, with no loader started. The missing signature is reported first at
// level 3, and the secure device then makes it an error at level 1.
TEST_F(EngineLoadTest, UnsignedContainerOnASecureDeviceOutsideBootMode1Is27) {
  AddDevice("emmc-secure");
  ASSERT_EQ(engine->ConnectToBootrom(5000, -1, BootromPassword::kUnlock), 0);
  fixtures::TeskDesc desc;
  fixtures::TeskChunk legacy;
  legacy.blockSize = 512;
  legacy.runs = {{0, 4}};
  legacy.device = 1;
  desc.v1Chunks = {legacy};
  // Leaves out the signature, the one property this test depends on.
  desc.signatureBlock = false;
  const std::vector<uint8_t> bytes = fixtures::BuildTesk(desc);
  TESKFileImage container;
  ASSERT_EQ(container.OpenMemory(bytes.data(), bytes.size(), &notifier), 0);
  // Makes sure the container really opened without a signature. If it had one, the check below
  // would not be exercising this rule.
  ASSERT_FALSE(container.HasSignatureTrailer());
  EXPECT_EQ(engine->LoadTESKFile(&container, TESKRegion::kAlternative, BlockedOSCheck::kCheck), 27);
  EXPECT_TRUE(notifier.HasMessage("TESK file is missing signature.", 3));
  EXPECT_TRUE(notifier.HasMessage("Secure device requires signed TESK file.", 1));
}

// One plant is used in three steps, so the order matters: the check without packages has to run
// before AddUMPPartition changes the plant.
TEST_F(EngineLoadTest, UmpStoreIsComparedWithThePlantsPackages) {
  AddDevice("nand");
  ASSERT_EQ(engine->ConnectToDefaultRamImage(5000, -1, DeviceOSMetrics::kRead, RamImageHWVCheck::kCheck), 0);
  PlantFileImage plant;
  EXPECT_EQ(engine->VerifyUMPStore(&plant), 0) << "no packages: nothing asked";
  fixtures::UmpPackageFields f;
  f.name = "gamma";
  const std::vector<uint8_t> bytes = fixtures::BuildUmpPackage(f);
  UMPFileImage part;
  ASSERT_EQ(part.LoadImageBuffer(bytes.data(), bytes.size()), 0);
  // The plant is given the address of `part`, which therefore has to stay in scope as long as the
  // plant is used.
  ASSERT_EQ(plant.AddUMPPartition(&part, false), 0);
  // The device's store is empty, so the numbers already differ, 1 against 0, and the check ends
  // with the count message.
  EXPECT_EQ(engine->VerifyUMPStore(&plant), 138);
  EXPECT_TRUE(
      notifier.HasMessage("Verification of UMPStore failed: Incorrect number of UMPs. Expected: 1, Actual: 0", 1));
  EXPECT_EQ(engine->LoadFlashImage(&plant, UnchangedBlocks::kSkip, CorvelLoad::kIfChanged, Signatures::kVerify), 22)
      << "the device holds no OS";
  EXPECT_TRUE(notifier.HasMessage("Cannot load UMP fileimage without an OS.", 1));
}

// The missing partition is reported with its own code, 137, and not as a wrong number of packages,
// which gives 138 on the nand device.
TEST_F(EngineLoadTest, UmpStoreOfADeviceWithoutAUmpPartitionIs137) {
  AddDevice("emmc");
  ASSERT_EQ(engine->ConnectToDefaultRamImage(5000, -1, DeviceOSMetrics::kRead, RamImageHWVCheck::kCheck), 0);
  PlantFileImage plant;
  fixtures::UmpPackageFields f;
  const std::vector<uint8_t> bytes = fixtures::BuildUmpPackage(f);
  UMPFileImage part;
  ASSERT_EQ(part.LoadImageBuffer(bytes.data(), bytes.size()), 0);
  ASSERT_EQ(plant.AddUMPPartition(&part, false), 0);
  EXPECT_EQ(engine->VerifyUMPStore(&plant), 137);
  EXPECT_TRUE(notifier.HasMessage("Verification of UMPStore failed: Device is missing the UMP partition.", 1));
}

// `overrideTypes` is a bit mask with one bit per OS type, so 1u << 4 covers type 4. `printed` is
// the complete expected output, and an empty string means that nothing may be printed.
struct OSCheckCase {
  const char* name;
  bool anyBootrom;  ///< the bootrom id reads 0xFF000000: the override rule applies
  uint32_t overrideId;
  uint32_t overrideTypes;
  uint32_t imageId;
  ResultCode expect;
  const char* step;
  const char* printed;
};

class EngineOSCheckTest : public EngineLoadTest, public ::testing::WithParamInterface<OSCheckCase> {};

// Against the bootrom's hardware OS id, or, on a bootrom without an id, the
// override for the image's OS type (4 here), else the hardware id.
TEST_P(EngineOSCheckTest, TheOSIsCheckedAgainstTheDevice) {
  const OSCheckCase& c = GetParam();
  // The overrides and the bootrom id are set before the connect, so that the engine sees them when
  // it reads the device.
  AddDevice("nor", [&c](sim::SimDeviceFile& f) {
    if (c.anyBootrom) sim::WriteLe32(f.metrics, 188, 0xFF000000u);
    // The simulator's loader settings are text, so the numbers are handed over as decimal strings.
    f.loader["hwid_override.first"] = std::to_string(c.overrideId);
    f.loader["hwid_override.second"] = std::to_string(c.overrideTypes);
  });
  ASSERT_EQ(engine->ConnectToDefaultRamImage(5000, -1, DeviceOSMetrics::kSkip, RamImageHWVCheck::kCheck), 0);
  fixtures::OsImageFields f = UnsignedOS(c.imageId, 0x1000);
  f.metrics.stp = 0x01000204;
  const std::vector<uint8_t> bytes = fixtures::BuildOsImage(f);
  OSFileImage os;
  ASSERT_EQ(os.LoadImageBuffer(bytes.data(), bytes.size(), false), 0);
  EXPECT_EQ(engine->CheckOSAgainstDevice(&os), c.expect);
  // The level 3 message shows which of the three comparisons was chosen. The result code alone
  // could not tell them apart.
  EXPECT_TRUE(notifier.HasMessage(c.step, 3)) << c.step;
  EXPECT_EQ(Printed(), c.printed);
}

// The two mismatches against an override differ from the others. With an override for type 4 the
// result is 21 but nothing is printed. With one for type 2 only, image 0x7E000200 matches neither
// the override nor the hardware id and is still accepted, because the override step applies to
// other types.
INSTANTIATE_TEST_SUITE_P(
    Cases, EngineOSCheckTest,
    ::testing::Values(
        OSCheckCase{"OSIDMatches", false, 0, 0, kNorId, 0, "Checking OSID.", ""},
        OSCheckCase{"OSIDDiffers", false, 0, 0, 0x7E000200u, 21, "Checking OSID.",
                    "OS ID mismatch: device 0x7E000100, OS image 0x7E000200"},
        OSCheckCase{"NoOverrideHardwareIDMatches", true, 0, 0, kNorId, 0, "Checking HWID.", ""},
        OSCheckCase{"NoOverrideHardwareIDDiffers", true, 0, 0, 0x7E000200u, 21, "Checking HWID.",
                    "HWID mismatch: device 0x7E000100, OS image 0x7E000200"},
        OSCheckCase{"OverrideOfTheTypeMatches", true, 0x7E000300u, 1u << 4, 0x7E000300u, 0, "Checking HWID override.",
                    ""},
        OSCheckCase{"OverrideOfTheTypeDiffers", true, 0x7E000300u, 1u << 4, kNorId, 21, "Checking HWID override.", ""},
        OSCheckCase{"OverrideOfOtherTypes", true, 0x7E000300u, 1u << 2, 0x7E000200u, 0, "Checking HWID override.", ""}),
    [](const ::testing::TestParamInfo<OSCheckCase>& info) { return std::string(info.param.name); });

/// A secondary-processor flash file whose code digest is all `fill`.
class FixedDigestFile : public CorvelFlashFile {
 public:
  // The fill stands for the whole digest, so a test makes the file equal to the radio by filling
  // the fake driver's digest with the same byte.
  explicit FixedDigestFile(uint8_t fill) : fill_(fill) {}
  ResultCode LoadFromMemory(const uint8_t*, uint64_t) override { return 0; }
  ResultCode GetCodeDigest(uint8_t digest[kCorvelDigestSize]) const override {
    // Fills the full digest length, so that no byte is left undefined when the engine compares.
    std::memset(digest, fill_, kCorvelDigestSize);
    return 0;
  }
  // The file holds no blocks, and the two methods below agree with that: GetBlock answers null and
  // GetBlockRegion refuses any index with 4.
  uint32_t GetBlockCount() const override { return 0; }
  FileImage* GetBlock(uint32_t) const override { return nullptr; }
  ResultCode GetBlockRegion(MemoryRegion*, uint32_t) const override { return 4; }
  uint32_t GetGrellingRegionStart() const override { return 0; }
  // The assignment sets the output and is also the return value, so both say that no platform is
  // listed.
  uint32_t GetSupportedPlatforms(uint32_t* count, uint32_t*) const override { return *count = 0; }
  ResultCode GetScript(const char** text, uint32_t* length) const override {
    *text = nullptr;
    *length = 0;
    // Having no script counts as success: the text is null and the length 0, not an error code.
    return 0;
  }

 private:
  uint8_t fill_;
};

/// An engine on a device whose loader carries the secondary-processor
/// tunnel, with a scripted driver.
class EngineCorvelLoadTest : public EngineLoadTest {
 protected:
  // A test sets the driver's answers only after this call, because the driver in `factory.last` is
  // there only once the engine has connected. The last check protects the tests, which all
  // dereference it.
  void Connect() {
    AddDevice("emmc");
    ASSERT_EQ(engine->ConnectToDefaultRamImage(5000, -1, DeviceOSMetrics::kRead, RamImageHWVCheck::kCheck), 0);
    ASSERT_NE(factory.last, nullptr);
  }
  // Matches level and text exactly and counts over the whole history, so a test can also demand
  // that a message appears just once or not at all.
  int Count(int level, const std::string& text) const {
    int n = 0;
    for (auto& m : notifier.Messages()) n += m.first == level && m.second == text;
    return n;
  }
  FakeCorvelFactory factory;
};

// The two queues are used up from the front, one answer per call, and an empty queue answers 0.
// Loads of {50} therefore mean one failure followed by success.
struct CorvelLoadCase {
  const char* name;
  std::deque<ResultCode> connects;
  std::deque<ResultCode> loads;
  ResultCode expect;
  int expectLoads;
  int expectConnects;
  int expectRepairs;
  std::vector<const char*> retryLines;
};

class EngineCorvelRetryTest : public EngineCorvelLoadTest, public ::testing::WithParamInterface<CorvelLoadCase> {};

// Up to three loads, each after a connect; an over-erase (50) is repaired
// before the next try, and the third failure is the result.
TEST_P(EngineCorvelRetryTest, LoadsAreTriedThreeTimes) {
  const CorvelLoadCase& c = GetParam();
  Connect();
  // Set after Connect, so that the first queued answer goes to the first connect of the load
  // itself.
  factory.last->connectResults = c.connects;
  factory.last->loadResults = c.loads;
  FileImage raw;
  ASSERT_EQ(raw.SetSize(4, DataStorage::kAllocate), 0);
  // An invalid image is skipped with 0 and no connect, which would make the case with result 0
  // pass for the wrong reason.
  ASSERT_TRUE(raw.IsValid());
  FixedDigestFile file(0x11);
  EXPECT_EQ(engine->LoadCorvelImage(&raw, &file, CorvelLoad::kIfChanged, true), c.expect);
  EXPECT_EQ(factory.last->loads, c.expectLoads);
  EXPECT_EQ(factory.last->connects, c.expectConnects);
  EXPECT_EQ(factory.last->repairs, c.expectRepairs);
  // A load connects with the start flag set, while the decision in ShouldLoadCorvel connects with
  // it clear.
  EXPECT_TRUE(factory.last->lastConnect.startFlag);
  EXPECT_EQ(Count(3, "Loading corvel image to device via integrated tunnel."), 1);
  std::vector<std::string> retries;
  for (auto& m : notifier.Messages())
    if (m.first == 2 && m.second.find("Corvel Load failed") == 0) retries.push_back(m.second);
  // Compares the whole list, so number, order and codes of the retry lines all count. The case's C
  // strings are turned into std::string to compare text and not pointers.
  EXPECT_EQ(retries, std::vector<std::string>(c.retryLines.begin(), c.retryLines.end()));
  EXPECT_EQ(Count(1, "Attempting to repair over-erase condition."), c.expectRepairs);
}

// Each load takes one connect, and a repair takes one more: OverEraseIsRepaired has two loads and
// one repair, hence three connects. A 50 on the third try is not repaired, so the count stays at
// three. The retry line also appears after the last failure. A failed connect ends the run with
// its own code and without such a line, so 37 replaces the earlier 14.
INSTANTIATE_TEST_SUITE_P(
    Cases, EngineCorvelRetryTest,
    ::testing::Values(
        CorvelLoadCase{"LoadsAtOnce", {}, {}, 0, 1, 1, 0, {}},
        CorvelLoadCase{"FailsThrice",
                       {},
                       {14, 15, 74},
                       74,
                       3,
                       3,
                       0,
                       {"Corvel Load failed with error: 14. Retrying.", "Corvel Load failed with error: 15. Retrying.",
                        "Corvel Load failed with error: 74. Retrying."}},
        CorvelLoadCase{"OverEraseIsRepaired", {}, {50}, 0, 2, 3, 1, {"Corvel Load failed with error: 50. Retrying."}},
        CorvelLoadCase{"OverEraseOnTheLastTryIsNotRepaired",
                       {},
                       {14, 14, 50},
                       50,
                       3,
                       3,
                       0,
                       {"Corvel Load failed with error: 14. Retrying.", "Corvel Load failed with error: 14. Retrying.",
                        "Corvel Load failed with error: 50. Retrying."}},
        CorvelLoadCase{"NoConnectNoLoad", {15}, {}, 15, 0, 1, 0, {}},
        CorvelLoadCase{"AFailedReconnectEndsTheRetries",
                       {0, 37},
                       {14},
                       37,
                       1,
                       2,
                       0,
                       {"Corvel Load failed with error: 14. Retrying."}}),
    [](const ::testing::TestParamInfo<CorvelLoadCase>& info) { return std::string(info.param.name); });

// Both calls succeed with 0 although nothing was loaded: a caller cannot tell a skipped load from
// a finished one by the code. The driver's counters show that it was not even connected.
TEST_F(EngineCorvelLoadTest, NothingIsLoadedWithoutTheFlagOrValidData) {
  Connect();
  FileImage empty;
  FileImage raw;
  ASSERT_EQ(raw.SetSize(4, DataStorage::kAllocate), 0);
  FixedDigestFile file(0x11);
  EXPECT_EQ(engine->LoadCorvelImage(&raw, &file, CorvelLoad::kIfChanged, false), 0);
  EXPECT_EQ(engine->LoadCorvelImage(&empty, &file, CorvelLoad::kIfChanged, true), 0);
  EXPECT_EQ(factory.last->connects, 0);
  EXPECT_EQ(factory.last->loads, 0);
}

// The file's digest is always 0x11, so `deviceDigest` decides whether the two are equal. `battery`
// is what the driver's check answers, and `expect` is what the engine makes of it.
struct CorvelDecisionCase {
  const char* name;
  uint8_t deviceDigest;
  CorvelLoad corvel;
  ResultCode battery;
  ResultCode expect;
  bool expectLoad;
  bool expectSkipLine;
};

class EngineCorvelDecisionTest : public EngineCorvelLoadTest,
                                 public ::testing::WithParamInterface<CorvelDecisionCase> {};

// An equal digest skips the load unless forced; every battery class refuses
// with 56, and any other failure of the check is returned as it is.
TEST_P(EngineCorvelDecisionTest, DigestAndBatteryDecideTheLoad) {
  // The driver's digest and battery answers are set after connecting and before the one call under
  // test.
  const CorvelDecisionCase& c = GetParam();
  Connect();
  factory.last->digestResult = 0;
  std::memset(factory.last->digest, c.deviceDigest, kCorvelDigestSize);
  factory.last->batteryResult = c.battery;
  FixedDigestFile file(0x11);
  // Starts as the opposite of the expected answer, so an output the engine never wrote fails the
  // test.
  bool load = !c.expectLoad;
  EXPECT_EQ(engine->ShouldLoadCorvel(&file, c.corvel, &load), c.expect);
  EXPECT_EQ(load, c.expectLoad);
  // Deciding must not connect with the start flag that the load itself uses.
  EXPECT_FALSE(factory.last->lastConnect.startFlag);
  EXPECT_EQ(Count(3, "Corvel load exists but digest is same. Skipping load."), c.expectSkipLine ? 1 : 0);
}

// EqualDigestSkips carries a battery answer of 56 and still expects 0, so with an equal digest the
// battery has no say. Forcing overrides the digest but not the battery, as BatteryUnknown shows.
// The answers 56, 58 and 99 all become 56, while 14 is passed on unchanged.
INSTANTIATE_TEST_SUITE_P(
    Cases, EngineCorvelDecisionTest,
    ::testing::Values(CorvelDecisionCase{"EqualDigestSkips", 0x11, CorvelLoad::kIfChanged, 56, 0, false, true},
                      CorvelDecisionCase{"EqualDigestForced", 0x11, CorvelLoad::kForce, 0, 0, true, false},
                      CorvelDecisionCase{"OtherDigestLoads", 0x22, CorvelLoad::kIfChanged, 0, 0, true, false},
                      CorvelDecisionCase{"BatteryTooLow", 0x22, CorvelLoad::kIfChanged, 56, 56, false, false},
                      CorvelDecisionCase{"BatteryInvalid", 0x22, CorvelLoad::kIfChanged, 58, 56, false, false},
                      CorvelDecisionCase{"BatteryUnknown", 0x22, CorvelLoad::kForce, 99, 56, false, false},
                      CorvelDecisionCase{"BatteryCheckFails", 0x22, CorvelLoad::kIfChanged, 14, 14, false, false}),
    [](const ::testing::TestParamInfo<CorvelDecisionCase>& info) { return std::string(info.param.name); });

// The decision on a radio whose digest read answers `digestResult`, with a
// good battery and a file whose digest equals the buffer's fill.
class EngineCorvelNoDigestTest : public EngineCorvelLoadTest {
 protected:
  void Decide(ResultCode digestResult, ResultCode expect, bool expectLoad) {
    Connect();
    factory.last->digestResult = digestResult;
    // The driver's buffer holds the file's own digest even though the read reports a failure. An
    // engine that ignored the code and compared anyway would find them equal and skip the load,
    // which the checks below would catch.
    std::memset(factory.last->digest, 0x11, kCorvelDigestSize);
    factory.last->batteryResult = 0;
    FixedDigestFile file(0x11);
    bool load = !expectLoad;
    EXPECT_EQ(engine->ShouldLoadCorvel(&file, CorvelLoad::kIfChanged, &load), expect);
    EXPECT_EQ(load, expectLoad);
    EXPECT_EQ(Count(3, "Corvel load exists but digest is same. Skipping load."), 0);
  }
};

// A radio kind without a stored digest answers 32: there is nothing to
// compare, so the file is loaded after the battery check.
TEST_F(EngineCorvelNoDigestTest, ARadioWithoutADigestIsLoaded) { Decide(32, 0, true); }

// Any other failure of the digest read ends the decision with its code.
TEST_F(EngineCorvelNoDigestTest, AFailedDigestReadEndsTheDecision) { Decide(14, 14, false); }

}  // namespace
}  // namespace VTX_PXK

namespace VTX_PXK {
namespace {

using Bytes = std::vector<uint8_t>;

// Derives from the plain engine fixture, so the companion rule is not in force here and an OS
// loads without a split record.
class EngineLoadStepsTest : public EngineSimTest {
 protected:
  /// Messages recorded since `from` that contain `part`.
  std::vector<std::string> MessagesWith(size_t from, const std::string& part) const {
    // Searches for a part of the text at any level, and keeps the order in which the messages were
    // recorded.
    std::vector<std::string> found;
    const auto messages = notifier.Messages();
    for (size_t i = from; i < messages.size(); ++i)
      if (messages[i].second.find(part) != std::string::npos) found.push_back(messages[i].second);
    return found;
  }
  // Counts the simulator's own history lines. It therefore shows what reached the device, whatever
  // the engine reports.
  size_t EntriesWritten() {
    size_t n = 0;
    for (const std::string& line : device->Snapshot().history) n += line.find("action log entry") != std::string::npos;
    return n;
  }
  Bytes Flash(uint64_t offset, size_t n) {
    const sim::SimDeviceFile state = device->Snapshot();
    Bytes out(n);
    // A range that cannot be read is recorded as a failure, so the zeros left in the buffer are
    // not taken for flash contents.
    EXPECT_TRUE(state.contents.Read(offset, out.data(), n));
    return out;
  }
};

// A plant OS on a device that still holds an installer partition is refused
// with 87 before the load's start entry; nothing is programmed. (The LOAD
// road removes the installer before it calls the engine.)
TEST_F(EngineLoadStepsTest, AnInstallerPartitionRefusesTheOSBeforeTheStartEntry) {
  AddDevice("nor-full");
  ASSERT_EQ(engine->ConnectToDefaultRamImage(20000, -1, DeviceOSMetrics::kSkip, RamImageHWVCheck::kCheck), 0)
      << AllMessages(notifier);
  const Bytes bytes = fixtures::BuildOsImage(fixtures::UnsignedOsFields(0x7E000300u, 0x01010000u, 0x4000));
  OSFileImage os;
  ASSERT_EQ(os.LoadImageBuffer(bytes.data(), bytes.size(), false), 0);
  PlantFileImage plant;
  ASSERT_EQ(plant.SetOS(&os), 0);
  // Offset 0x10000 is where the OS, linked at 0x01010000, would go. The bytes there and the number
  // of entries are both taken before the refused load.
  const Bytes before = Flash(0x10000u, bytes.size());
  const size_t entries = EntriesWritten();
  EXPECT_EQ(engine->LoadFlashImage(&plant, UnchangedBlocks::kSkip, CorvelLoad::kIfChanged, Signatures::kVerify), 87)
      << AllMessages(notifier);
  EXPECT_TRUE(notifier.HasMessage("Found installer partition when trying to load an OS.", 1)) << AllMessages(notifier);
  EXPECT_EQ(EntriesWritten(), entries);
  EXPECT_EQ(Flash(0x10000u, bytes.size()), before);
  // Once the installer is removed the same plant loads.
  ASSERT_EQ(engine->RemoveInstaller(), 0) << AllMessages(notifier);
  // The same plant and arguments as above, so the installer partition is shown to be the only
  // reason for the refusal.
  EXPECT_EQ(engine->LoadFlashImage(&plant, UnchangedBlocks::kSkip, CorvelLoad::kIfChanged, Signatures::kVerify), 0)
      << AllMessages(notifier);
  EXPECT_EQ(Flash(0x10000u, bytes.size()), bytes);
}

// A loader without the action-log feature (the radio's own loader): entries
// are neither written nor read, the bracket's calls answer 0 and the dump
// prints nothing, though the device holds entries of earlier runs.
TEST_F(EngineLoadStepsTest, WithoutTheActionLogFeatureNothingIsWrittenReadOrDumped) {
  const std::string earlier = "6B223E5E:3.10.0.15:LI";
  AddDevice("corvel-type8", [&](sim::SimDeviceFile& file) {
    file.actionLog.assign(earlier.begin(), earlier.end());
    // Entries in the log end with a zero byte, so the earlier text is stored as one complete
    // entry.
    file.actionLog.push_back(0);
  });
  // The fixture's engine is replaced by one built with other arguments. This has to happen before
  // the connect, as a new engine starts without a connection.
  engine.reset(new PXK_Imp(driver.get(), &notifier, 8, nullptr, 0));
  ASSERT_EQ(engine->ConnectToDefaultRamImage(20000, -1, DeviceOSMetrics::kRead, RamImageHWVCheck::kCheck), 0)
      << AllMessages(notifier);
  EXPECT_EQ(engine->AppendActionLog("EF", 170), 0);
  EXPECT_EQ(engine->AppendActionLog("DONE:EF", 0), 0);

  const sim::SimDeviceFile state = device->Snapshot();
  // The expected text is built with std::string(1, '\0') because a literal "\0" would convert to
  // an empty string and lose the terminator.
  EXPECT_EQ(std::string(state.actionLog.begin(), state.actionLog.end()), earlier + std::string(1, '\0'));
  EXPECT_EQ(EntriesWritten(), 0u);
  EXPECT_TRUE(MessagesWith(0, "Loader Action Log").empty()) << AllMessages(notifier);
  // Starts at 1 so that the 0 checked below must have been written by the call.
  uint32_t length = 1;
  (void)engine->GetActionLog(&length);  // only the length is of interest
  EXPECT_EQ(length, 0u);
  const size_t before = notifier.Messages().size();
  engine->DumpActionLog();
  // The dump must not even print a heading, although the device does hold an entry.
  EXPECT_EQ(notifier.Messages().size(), before) << AllMessages(notifier);
}

// An end entry whose code is the start code has no "--" part: it reads
// like a start entry of its tag.
TEST_F(EngineLoadStepsTest, AnEndEntryWithTheStartCodeIsWrittenLikeAStartEntry) {
  AddDevice("nor");
  ASSERT_EQ(engine->ConnectToDefaultRamImage(20000, -1, DeviceOSMetrics::kRead, RamImageHWVCheck::kCheck), 0)
      << AllMessages(notifier);
  ASSERT_EQ(engine->SetActionLogText(nullptr), 0);
  // Only code 170 leaves the suffix out. Success is written like any other result, as "--0", so an
  // end entry with 0 cannot be mistaken for a start.
  const struct {
    const char* tag;
    ResultCode code;
    const char* tail;
  } cases[] = {{"DONE:EF", 170, ":3.10.0.15:DONE:EF"},
               {"DONE:EF", 0, ":3.10.0.15:DONE:EF--0"},
               {"DONE:EF", 169, ":3.10.0.15:DONE:EF--169"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    ASSERT_EQ(engine->AppendActionLog(c.tag, c.code), 0) << AllMessages(notifier);
    // The log is fetched again for each case, because the entry just appended is not in an earlier
    // snapshot.
    const Bytes& log = device->Snapshot().actionLog;
    ASSERT_FALSE(log.empty());
    ASSERT_EQ(log.back(), 0);
    // Begins at the final zero byte and walks back to the one that ends the entry before, or to
    // the start of the log. What lies between is the newest entry.
    size_t start = log.size() - 1;
    while (start > 0 && log[start - 1] != 0) --start;
    const std::string entry(log.begin() + static_cast<long>(start), log.end() - 1);
    ASSERT_NE(entry.find(':'), std::string::npos) << entry;
    // The field before the first colon is not compared, since it is not part of what the case
    // fixes.
    EXPECT_EQ(entry.substr(entry.find(':')), c.tail);
  }
}

// A file-system image smaller than the first of two file-system partitions
// is checked over its own sectors of that partition; the second partition
// is never asked for. A larger image goes on into the second one.
TEST_F(EngineLoadStepsTest, AFileSystemCheckStopsInsideTheFirstOfTwoPartitions) {
  // Must agree with the 0x80000 in the table below and with the shift by 19 in the fill, as 2^19
  // is 0x80000.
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
  ASSERT_EQ(engine->ConnectToDefaultRamImage(20000, -1, DeviceOSMetrics::kRead, RamImageHWVCheck::kCheck), 0)
      << AllMessages(notifier);
  // The premise of the test: with a single partition both cases would make one request and prove
  // nothing about stopping.
  ASSERT_EQ(engine->GetMemoryMap().GetFSPartitionCount(), 2u);
  // Six blocks: four fill the first partition, 208 to 211, and two reach into the second.
  Bytes data(6 * kBlock);
  // i * 7 alone repeats every 256 bytes, which would make all blocks equal. Adding i >> 19, the
  // number of the block, makes each differ, so a check of the wrong block gives another CRC.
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
    // Comes before SetSize, which then takes the number of blocks, while WriteData below still
    // takes bytes.
    image.SetUnitSize(static_cast<uint32_t>(kBlock));
    ASSERT_EQ(image.SetNumRegions(1), 0);
    ASSERT_EQ(image.SetSize(c.blocks, DataStorage::kAllocate), 0);
    ASSERT_EQ(image.WriteData(0, part.size(), part.data()), 0);
    ASSERT_EQ(image.SetRegion(0, MemoryRegion(208, c.blocks, true)), 0);
    const size_t from = notifier.Messages().size();
    EXPECT_EQ(engine->VerifyImagesCRC(&image, 0, nullptr), 0) << AllMessages(notifier);
    // Comparing the full list also proves that no further request was made, which is the point of
    // the two-block case.
    EXPECT_EQ(MessagesWith(from, "Requesting DO_CRC_VERIFY"), c.requests) << AllMessages(notifier);
  }
}

// With a total of 0 a CRC check of three regions announces the phase at
// 0 % and then counts its own regions: a third, two thirds, all of them,
// each at the end address of the region just compared.
TEST_F(EngineLoadStepsTest, ACrcCheckWithoutATotalCountsItsOwnRegionsToTheLast) {
  AddDevice("nor");
  ASSERT_EQ(engine->ConnectToDefaultRamImage(20000, -1, DeviceOSMetrics::kRead, RamImageHWVCheck::kCheck), 0)
      << AllMessages(notifier);
  const Bytes data(0x300, 0xA5);
  device->Modify([&](sim::SimDeviceFile& file) { file.contents.Write(0x100000u, data.data(), data.size()); });
  FileImage image;
  ASSERT_EQ(image.SetNumRegions(3), 0);
  ASSERT_EQ(image.SetSize(data.size(), DataStorage::kAllocate), 0);
  ASSERT_EQ(image.WriteData(0, data.size(), data.data()), 0);
  // Three adjoining regions of 0x100 bytes, starting at 0x01100000, 0x01100100 and 0x01100200,
  // which together use up the 0x300 bytes of data.
  for (uint32_t i = 0; i < 3; ++i)
    ASSERT_EQ(image.SetRegion(i, MemoryRegion(0x01100000u + 0x100u * i, 0x100u, false)), 0);
  // Taken after the connect, so that only progress made by this check is looked at.
  const size_t from = notifier.ProgressCalls().size();
  ASSERT_EQ(engine->VerifyRegionCRC(&image, 0, nullptr), 0) << AllMessages(notifier);
  std::vector<std::pair<uint32_t, int32_t>> shown;
  const auto calls = notifier.ProgressCalls();
  for (size_t i = from; i < calls.size(); ++i)
    if (calls[i].phase == kPhaseVerifyingLoad) shown.push_back({calls[i].percent, calls[i].value});
  // The percentages are cut and not rounded: 100 / 3 is 33 and 200 / 3 is 66. Each address is the
  // last byte of its region, such as 0x01100000 + 0xFF for the first.
  const std::vector<std::pair<uint32_t, int32_t>> expected = {
      {0, 0}, {33, 0x011000FF}, {66, 0x011001FF}, {100, 0x011002FF}};
  EXPECT_EQ(shown, expected);
}

// The UMP store check of a plant without packages answers 0 without a
// request to the device.
TEST_F(EngineLoadStepsTest, TheUmpStoreCheckWithoutPackagesAsksNothing) {
  AddDevice("nand");
  ASSERT_EQ(engine->ConnectToDefaultRamImage(20000, -1, DeviceOSMetrics::kRead, RamImageHWVCheck::kCheck), 0)
      << AllMessages(notifier);
  PlantFileImage plant;
  // Requests leave messages, so an unchanged count after the call shows that the device was not
  // asked.
  const size_t from = notifier.Messages().size();
  EXPECT_EQ(engine->VerifyUMPStore(&plant), 0);
  EXPECT_EQ(notifier.Messages().size(), from) << AllMessages(notifier);
}

}  // namespace
}  // namespace VTX_PXK
