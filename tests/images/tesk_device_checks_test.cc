/*
 * Checks a parsed TESK container against a device: whether it suits the hardware, whether its
 * blocks fit the flash partitions, and whether its regions, checksum and printed report come out
 * right. The tests build container bytes from a fixture description, open them into an image and
 * compare result codes, recorded messages and block ranges. Hardware and memory checks run first
 * against fakes with set answers, then against a real bootrom and memory map. The image carries
 * state between calls: a passed partition check or an apply can shift the ranges it reports
 * afterwards, so the order of calls within a test matters.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "fixtures/bootrom_fixtures.h"
#include "fixtures/metrics_fixtures.h"
#include "fixtures/tesk_fixtures.h"
#include "hardware/bootrom.h"
#include "hardware/memory_config_table.h"
#include "hardware/version_format.h"
#include "images/tesk_file_image.h"
#include "images/tesk_hwv_adapter.h"
#include "support/recording_notifier.h"
#include "support/temp_dir.h"

namespace VTX_PXK {
namespace {

using fixtures::BuildTesk;
using fixtures::MctWords;
using fixtures::TeskDesc;
using fixtures::TeskLayout;
using test_support::FileExists;
using test_support::ReadFileBytes;
using test_support::TempDir;
using test_support::WriteFileBytes;
typedef std::vector<uint8_t> Bytes;

/// `tail` behind `n` bytes of `fill`.
Bytes Prefixed(size_t n, uint8_t fill, const Bytes& tail) {
  // The whole vector starts as filler and the tail then overwrites it from index n, so
  // Prefixed(64, 0xEE, t) places t at offset 64. With n at zero the result equals the tail.
  Bytes out(n + tail.size(), fill);
  std::copy(tail.begin(), tail.end(), out.begin() + static_cast<std::ptrdiff_t>(n));
  return out;
}

// Keeps the order of arrival and drops the levels, so comparing the result with a list also
// catches missing, extra or reordered messages.
std::vector<std::string> Texts(const RecordingNotifier& r) {
  std::vector<std::string> out;
  for (const auto& m : r.leveled) out.push_back(m.text);
  return out;
}

// Compares the whole text, not a part of it. Other recorded messages are tolerated, which suits
// tests that share one notifier over several calls.
bool HasMessage(const RecordingNotifier& r, const std::string& text) {
  for (const auto& m : r.leveled)
    if (m.text == text) return true;
  return false;
}

/// A bootrom of metrics 6.30 with the given hardware id and hardware OS id.
Bootrom MakeBootrom(uint32_t hardwareId, uint32_t hardwareOSId, uint32_t reportedId = 0) {
  fixtures::BootromFields f;
  // The upper half 0x0006 gives the 6 and the lower half 0x001E gives the 30 of version 6.30.
  f.version = 0x0006001E;
  f.length = 256;
  f.hardwareId = hardwareId;
  // The hardware OS id has no named field in the fixture, so it is placed as a raw word at byte
  // 184 of the metrics.
  f.words = {{184, hardwareOSId}};
  const Bytes bytes = fixtures::BootromMetrics(f);
  Bootrom b;
  (void)b.LoadMetrics(bytes.data(), bytes.size());            // setup; the checks below read the outcome
  // Zero stands for "no reported id" here, which leaves the id from the metrics in force.
  if (reportedId) (void)b.SetReportedHardwareID(reportedId);  // setup; cannot fail
  return b;
}

/// Records which mappings were checked and answers a set code.
class FakeChecker : public TESKHWVChecker {
 public:
  // The mapping is logged before the set code is returned, so a test sees which mappings the image
  // picked even when the answer is a failure. The bootrom, the config table and the notifier play
  // no part.
  ResultCode CheckHWV(const Bootrom&, const TESKHWVMapping& mapping, const MemoryConfigTable*,
                      Notifier*) const override {
    checked.push_back(mapping.id);
    entries.push_back(mapping.entries.size());
    return answer;
  }
  ResultCode answer = 0;
  // Mutable because the overridden check is const and still has to record its calls.
  mutable std::vector<uint32_t> checked;
  mutable std::vector<size_t> entries;
};

/// A memory map reduced to what the container check asks.
class FakeLayout : public TESKMemoryLayout {
 public:
  // Builds a real config table from the entries, so entry lookup runs through the production table
  // code and only the surrounding map is faked.
  explicit FakeLayout(const std::vector<fixtures::MctEntry>& entries) {
    const Bytes blob = fixtures::BuildMct(entries);
    (void)mct.Load(blob.data(), static_cast<uint32_t>(blob.size()), 0);  // setup; the checks below read the outcome
  }
  bool IsFlashConfigured() const override { return configured; }
  const MemoryConfigTable& GetMCT() const override { return mct; }
  // One file system partition exists, number 0, covering blocks 100 to 499 inclusive. For another
  // number, or with hasFs off, the code is 2 and the region is left untouched.
  ResultCode GetFSPartitionRegion(int32_t n, MemoryRegion* region) const override {
    if (n != 0 || !hasFs) return 2;
    *region = MemoryRegion::FromStartEnd(100, 499, true);
    return 0;
  }
  // The two switches are public so that a test can turn one off after construction and reach a
  // failure that the table entries alone could not cause.
  bool configured = true;
  bool hasFs = true;
  MemoryConfigTable mct;
};

// Makes an entry of type 57 whose fourth and fifth words hold the first and last block of the
// partition, both inclusive. The type is matched against the chunk type, and the flags decide
// between entries of the same type.
fixtures::MctEntry Dyr(uint8_t type, uint8_t flags, uint32_t first, uint32_t last) {
  return MctWords(57, {0, 0, 0, first, last}, type, flags);
}

// Uses a non-fatal check, so a failed open is reported and the test goes on. Many callers pass a
// temporary that is gone after this call and then use just the parsed record. Tests that read the
// payload again, such as the checksum and reopen ones, keep the vector in a local or a member.
TESKFileImage* Load(const Bytes& bytes, TESKFileImage* image) {
  EXPECT_EQ(image->OpenMemory(bytes.data(), bytes.size(), nullptr), 0);
  return image;
}

// A plain pair of inclusive block numbers, so that whole lists of regions can be compared in one
// check.
struct Region {
  uint32_t start, end;
  bool operator==(const Region& o) const { return start == o.start && end == o.end; }
};
// Lets the test framework print a mismatch as ranges such as 104-105 instead of raw bytes.
std::ostream& operator<<(std::ostream& os, const Region& r) { return os << r.start << "-" << r.end; }

// Walks the indexes until the image refuses one, so a region that cannot be formed ends the list
// early and shows up as a length mismatch. The numbers include whatever base the image holds at
// that moment.
std::vector<Region> Regions(const TESKFileImage& image) {
  std::vector<Region> out;
  MemoryRegion r;
  for (uint32_t n = 0; image.GetRegion(n, &r) == 0; ++n) {
    EXPECT_TRUE(r.IsValid());
    EXPECT_TRUE(r.IsInUnits());
    out.push_back({r.GetStart(), r.GetEnd()});
  }
  return out;
}

// --- IsDeviceAppropriate ---

TEST(TeskDeviceCheckTest, MatchingMappingsAreCheckedAndEmptyOnesMatchOnTheirId) {
  // The first argument becomes the hardware id in the chunk mappings, the second the hardware id
  // in the OS metrics. Both match the bootrom below, so neither the mapping search nor the OS
  // check can fail.
  const Bytes bytes = BuildTesk(fixtures::HybridTeskDesc(0x4101, 0x4101));
  TESKFileImage image;
  Load(bytes, &image);
  FakeChecker checker;
  RecordingNotifier rec;
  const Bootrom bootrom = MakeBootrom(0x4101, 0);
  EXPECT_EQ(image.IsDeviceAppropriate(bootrom, nullptr, &rec, checker), 0);
  // The IFS mapping and the radio's second mapping carry rules; the file
  // system's mapping has none and is not checked.
  EXPECT_EQ(checker.checked, (std::vector<uint32_t>{0x4101, 0x4101}));
  // The rule counts tell the two calls apart, since both mappings carry the same id: two rules
  // came with the IFS mapping and one with the radio's.
  EXPECT_EQ(checker.entries, (std::vector<size_t>{2, 1}));
  EXPECT_TRUE(rec.leveled.empty());
}

// Walks through the ways the check can end. Chunks are judged in file order and the first one
// without a fitting mapping ends the check with 143, so the chunk type in the message shows how
// far it got.
TEST(TeskDeviceCheckTest, Outcomes) {
  struct Case {
    const char* name;
    // The two ids can differ: 0x4101 in the mappings with 0x5555 in the metrics passes the mapping
    // search and then fails the OS check, unless the bootrom's hardware OS id is 0x5555.
    uint32_t containerHw, osHw;   // container: mapping id, OS metrics hardware id
    // A non-zero reported id replaces hw in the search: with hw 0x7777 and reported 0x4101, a
    // container for 0x4101 is accepted.
    uint32_t hw, hwOs, reported;  // bootrom
    // Type 1 is looked up by hwOs instead of the hardware id. In the last case the first chunk
    // therefore matches 0x5555, and the type 5 chunk behind it, which seeks 0x4101, is the one
    // that fails.
    uint32_t firstChunkType;
    // Passed on unchanged as the result: an answer of 67 gives a return code of 67 and a message
    // with the same number.
    ResultCode checkerAnswer;
    ResultCode rc;
    // The complete list in order. It is empty where the container is accepted, so a stray warning
    // fails the case too.
    std::vector<std::string> messages;
  } cases[] = {
      {"no mapping for the device",
       0x4101,
       0x4101,
       0x4202,
       0,
       0,
       8,
       0,
       143,
       {"TESKFileImage::IsDeviceAppropriate() - No ID found matching this device in chunk type: 8",
        "Valid IDs:", "ID: 0x00004101", "You probably need a newer version of this file."}},
      {"HWV failure passes through",
       0x4101,
       0x4101,
       0x4101,
       0,
       0,
       8,
       67,
       67,
       {"TESKFileImage::IsDeviceAppropriate() - HWV verification failed. error: 67"}},
      {"unpatched id wins over the record's", 0x4101, 0x4101, 0x7777, 0, 0x4101, 8, 0, 0, {}},
      {"OS of other hardware",
       0x4101,
       0x5555,
       0x4101,
       0,
       0,
       8,
       0,
       143,
       {"OS does not match hardware. (C: 0X00005555 H: 0X00004101 O: 0X00000000 )"}},
      {"OS of the hardware OS id", 0x4101, 0x5555, 0x4101, 0x5555, 0, 8, 0, 0, {}},
      {"type 1 chunk seeks the hardware OS id",
       0x5555,
       0x5555,
       0x4101,
       0x5555,
       0,
       1,
       0,
       143,
       {"TESKFileImage::IsDeviceAppropriate() - No ID found matching this device in chunk type: 5",
        "Valid IDs:", "ID: 0x00005555", "You probably need a newer version of this file."}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TeskDesc desc = fixtures::HybridTeskDesc(c.containerHw, c.osHw);
    desc.v2Chunks[0].type = c.firstChunkType;
    if (c.firstChunkType != 8) {
      // Keep an IFS chunk so the OS check still has metrics.
      desc.v2Chunks.push_back(desc.v2Chunks[0]);
      desc.v2Chunks.back().type = 8;
      // The copy stands last and brings no mappings, so the original type 5 chunk stays the first
      // possible mismatch and the expected message keeps naming it.
      desc.v2Chunks.back().mappings.clear();
    }
    const Bytes bytes = BuildTesk(desc);
    TESKFileImage image;
    Load(bytes, &image);
    FakeChecker checker;
    checker.answer = c.checkerAnswer;
    RecordingNotifier rec;
    EXPECT_EQ(image.IsDeviceAppropriate(MakeBootrom(c.hw, c.hwOs, c.reported), nullptr, &rec, checker), c.rc);
    // An exact comparison of the list, so the heading, the valid ids and the closing advice have
    // to arrive in this order.
    EXPECT_EQ(Texts(rec), c.messages);
    for (const auto& m : rec.leveled) EXPECT_EQ(m.level, 1);
  }
}

// One checker serves all three containers, so the final look at its log covers every call made
// here.
TEST(TeskDeviceCheckTest, InvalidBootromAndVersionOneContainers) {
  FakeChecker checker;
  RecordingNotifier rec;
  TESKFileImage hybrid;
  Load(BuildTesk(fixtures::HybridTeskDesc()), &hybrid);
  // A default-constructed bootrom has no metrics loaded. It is refused with 5 before any mapping
  // is considered.
  EXPECT_EQ(hybrid.IsDeviceAppropriate(Bootrom(), nullptr, &rec, checker), 5);
  EXPECT_TRUE(HasMessage(rec, "TESKFileImage::IsDeviceAppropriate() - bootrom not initialized."));

  // Version 1, and a version-2 part below 2.0: no test at all.
  TESKFileImage legacy;
  Load(BuildTesk(fixtures::LegacyTeskDesc()), &legacy);
  // 0x9999 appears in no mapping, so a result of 0 can come only from skipping the test, not from
  // a match.
  EXPECT_EQ(legacy.IsDeviceAppropriate(MakeBootrom(0x9999, 0), nullptr, &rec, checker), 0);
  TeskDesc old = fixtures::HybridTeskDesc();
  // Reads as version 1.5. The container still opens, but its mappings are not consulted.
  old.v2Version = 0x00010005;
  TESKFileImage early;
  Load(BuildTesk(old), &early);
  EXPECT_EQ(early.IsDeviceAppropriate(MakeBootrom(0x9999, 0), nullptr, &rec, checker), 0);
  EXPECT_TRUE(checker.checked.empty());
}

// --- CheckMemoryConfiguration ---

TEST(TeskMemoryCheckTest, DyrRuleBasesEveryChunkOnItsPartition) {
  TESKFileImage image;
  Load(BuildTesk(fixtures::HybridTeskDesc()), &image);
  // Before any check the numbers are relative to the container. The first two ranges belong to the
  // type 8 chunk, the next to type 5 and the last to type 11; the empty run of the file system
  // chunk yields no region.
  EXPECT_EQ(Regions(image), (std::vector<Region>{{0, 0}, {4, 5}, {3, 3}, {20, 22}}));
  FakeLayout map({Dyr(8, 0, 100, 199), Dyr(5, 0, 200, 299), Dyr(11, 0, 300, 399)});
  RecordingNotifier rec;
  EXPECT_EQ(image.CheckMemoryConfiguration(map, &rec), 0);
  // A passed check leaves a base per chunk in the image: 4-5 plus 100 gives 104-105, 3 plus 200
  // gives 203, and 20-22 plus 300 gives 320-322.
  EXPECT_EQ(Regions(image), (std::vector<Region>{{100, 100}, {104, 105}, {203, 203}, {320, 322}}));
  EXPECT_TRUE(rec.leveled.empty());
}

// Type 8 has a second entry flagged 0x40, which displaces the first. Neither type 5 entry has that
// flag, so the first stays in use although it carries 0x01.
TEST(TeskMemoryCheckTest, DyrEntryWithFlag40WinsEvenWhenSecond) {
  TESKFileImage image;
  Load(BuildTesk(fixtures::HybridTeskDesc()), &image);
  FakeLayout map(
      {Dyr(8, 0, 100, 199), Dyr(8, 0x40, 500, 599), Dyr(5, 0x01, 200, 299), Dyr(5, 0, 900, 999), Dyr(11, 0, 300, 399)});
  EXPECT_EQ(image.CheckMemoryConfiguration(map, nullptr), 0);
  // The type 8 ranges move to base 500, not 100. The type 5 range becomes 203 and not 903, which
  // shows that the later unflagged entry was passed over.
  EXPECT_EQ(Regions(image), (std::vector<Region>{{500, 500}, {504, 505}, {203, 203}, {320, 322}}));
}

TEST(TeskMemoryCheckTest, DyrRuleFaults) {
  TESKFileImage image;
  Load(BuildTesk(fixtures::HybridTeskDesc()), &image);
  RecordingNotifier rec;
  FakeLayout missing({Dyr(8, 0, 100, 199), Dyr(11, 0, 300, 399)});
  // Type 8 finds its partition and type 5 does not. The check stops there with one message and 43,
  // without going on to type 11.
  EXPECT_EQ(image.CheckMemoryConfiguration(missing, &rec), 43);
  EXPECT_EQ(Texts(rec),
            std::vector<std::string>{"Could not find MCT_DYR entry for type 5 on device. Cannot validate."});

  // The same image and notifier serve the next check, so old messages have to go before the exact
  // comparison.
  rec.leveled.clear();
  FakeLayout tight({Dyr(8, 0, 100, 199), Dyr(5, 0, 200, 299), Dyr(11, 0, 300, 321)});
  // The type 11 blocks 20-22 land on 320-322 while the partition ends at 321, so a single block
  // too many is enough for 128. The message gives both the container's numbers and the device's.
  EXPECT_EQ(image.CheckMemoryConfiguration(tight, &rec), 128);
  EXPECT_EQ(Texts(rec), (std::vector<std::string>{
                            "Invalid block range found in chunk with type 11: 20-22 (Logical blocks: 320-322)",
                            "Allowed Range: (300-321)"}));

  FakeLayout unconfigured({Dyr(8, 0, 100, 199)});
  // The table is present and readable, yet an unconfigured flash alone gives 2.
  unconfigured.configured = false;
  EXPECT_EQ(image.CheckMemoryConfiguration(unconfigured, nullptr), 2);
}

// Type 52 holds the MBR at 50-59 and type 27 the OS at 60-99. Together with the fake's file system
// at 100-499 they form one gapless span, which lets version 1 blocks count from the start of the
// MBR.
std::vector<fixtures::MctEntry> V1Entries() { return {MctWords(52, {50, 59}), MctWords(27, {60, 99})}; }

TEST(TeskMemoryCheckTest, VersionOneRuleAndItsBaseBlock) {
  TESKFileImage image;
  Load(BuildTesk(fixtures::LegacyTeskDesc()), &image);
  FakeLayout map(V1Entries());
  RecordingNotifier rec;
  EXPECT_EQ(image.CheckMemoryConfiguration(map, &rec), 0);
  EXPECT_EQ(Regions(image), (std::vector<Region>{{0, 1}, {8, 8}, {100, 103}}));  // the check keeps no base
  // Unlike the check, this call stores the base, here 50, the first block of the MBR.
  EXPECT_EQ(image.ApplyMemoryConfiguration(map, &rec), 0);
  // 0-1 and 8 move to 50-51 and 58 inside the MBR range, and 100-103 moves to 150-153 inside the
  // file system range.
  EXPECT_EQ(Regions(image), (std::vector<Region>{{50, 51}, {58, 58}, {150, 153}}));
  EXPECT_TRUE(rec.leveled.empty());
}

TEST(TeskMemoryCheckTest, VersionTwoWithoutDyrFallsBackToVersionOne) {
  TESKFileImage image;
  Load(BuildTesk(fixtures::HybridTeskDesc()), &image);
  FakeLayout map(V1Entries());
  RecordingNotifier rec;
  EXPECT_EQ(image.CheckMemoryConfiguration(map, &rec), 0);
  // Fatal on purpose, because the next lines index the first message.
  ASSERT_FALSE(rec.leveled.empty());
  // Level 2 marks a notice that goes with a successful result; the refusals in the hardware tests
  // use level 1.
  EXPECT_EQ(rec.leveled[0].level, 2);
  EXPECT_EQ(rec.leveled[0].text, "Device does not support TESKv2 files, falling-back to TESKv1\n");
}

// Each of the three areas is taken away in turn. A missing one gives 43 with a message of its own,
// while blocks outside all of them give 128.
TEST(TeskMemoryCheckTest, VersionOneRuleFaults) {
  TESKFileImage image;
  Load(BuildTesk(fixtures::LegacyTeskDesc()), &image);
  struct Case {
    const char* name;
    std::vector<fixtures::MctEntry> entries;
    bool fs;
    std::string message;
  } cases[] = {
      {"no MBR", {MctWords(27, {60, 99})}, true, "Device is missing MBR mct entry. Cannot validate."},
      {"no OS", {MctWords(52, {50, 59})}, true, "Device is missing OS mct entry. Cannot validate."},
      {"no FS", V1Entries(), false, "Could not find FS region. Cannot validate."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeLayout map(c.entries);
    // The file system range does not come from these entries, so it is removed by the switch and
    // not by leaving an entry out.
    map.hasFs = c.fs;
    RecordingNotifier rec;
    EXPECT_EQ(image.CheckMemoryConfiguration(map, &rec), 43);
    EXPECT_EQ(Texts(rec), std::vector<std::string>{c.message});
  }

  TeskDesc desc = fixtures::LegacyTeskDesc();
  desc.v1Chunks[1].runs = {{448, 4}};  // 448-451: past the FS range 50-449
  TESKFileImage outside;
  Load(BuildTesk(desc), &outside);
  FakeLayout map(V1Entries());
  RecordingNotifier rec;
  EXPECT_EQ(outside.CheckMemoryConfiguration(map, &rec), 128);
  // Device ranges are turned back into file numbers by taking off the base of 50: 60-99 becomes
  // 10-49 and 100-499 becomes 50-449. The run 448-451 lands on 498-501, two blocks beyond the end.
  EXPECT_EQ(Texts(rec),
            (std::vector<std::string>{"Invalid block range found in file: 448-451 (Logical block: 498-501)",
                                      "Allowed Ranges: ", "0-9 (Logical block range: 50-59)",
                                      "10-49 (Logical block range: 60-99)", "50-449 (Logical block range: 100-499)"}));
}

// --- Regions ---

TEST(TeskRegionTest, MissingAndOverflowingRegions) {
  TESKFileImage image;
  MemoryRegion r;
  EXPECT_EQ(image.GetRegion(0, &r), 2);  // not loaded
  Load(BuildTesk(fixtures::HybridTeskDesc()), &image);
  // The container has four regions with indexes 0 to 3, so 4 is the first index out of range.
  EXPECT_EQ(image.GetRegion(4, &r), 2);
  EXPECT_EQ(image.GetRegion(0, nullptr), 2);
  TeskDesc desc = fixtures::LegacyTeskDesc();
  // Two blocks from 0xFFFFFFFF would end at 0x100000000, which does not fit in 32 bits. The
  // container still opens, and the region is refused when it is asked for.
  desc.v1Chunks[1].runs = {{0xFFFFFFFF, 2}};
  TESKFileImage wraps;
  Load(BuildTesk(desc), &wraps);
  EXPECT_EQ(wraps.GetRegion(2, &r), 2);
  // The first chunk's regions, 0 and 1, come before the wrapping one and stay usable.
  EXPECT_EQ(wraps.GetRegion(1, &r), 0);
}

// Holds a container that lies inside a larger file together with the layout its builder reported,
// so copied regions can be compared with the source bytes.
class TeskWriteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tesk_ = BuildTesk(fixtures::HybridTeskDesc(), &lay_);
    // The container sits 64 bytes into its file.
    WriteFileBytes(dir_.File("c.bin"), Prefixed(64, 0xEE, tesk_));
    // The third argument is the container's offset in the file. The zero length lets it run to the
    // end of the file.
    ASSERT_EQ(image_.OpenFile(dir_.File("c.bin").c_str(), nullptr, 64, 0), 0);
  }
  // The layout stores an offset and a size for each run, counted from the start of the container.
  // The 64 bytes in front of it on disk are therefore left out here.
  Bytes RunBytes(size_t n) const {
    return Bytes(tesk_.begin() + lay_.runData[n].first, tesk_.begin() + lay_.runData[n].first + lay_.runData[n].second);
  }
  TempDir dir_;
  Bytes tesk_;
  TeskLayout lay_;
  TESKFileImage image_;
};

TEST_F(TeskWriteTest, EveryRegionLandsAtItsOffset) {
  for (uint32_t n = 0; n < 4; ++n) {
    SCOPED_TRACE(n);
    const std::string path = dir_.File("dest" + std::to_string(n));
    FILE* dest = fopen(path.c_str(), "wb");
    RecordingNotifier rec;
    EXPECT_EQ(image_.WriteRegionToFile(dest, 100, n, &rec), 0);
    fclose(dest);
    const Bytes out = ReadFileBytes(path);
    // The destination starts empty and the copy goes to offset 100, so the size is 100 plus the
    // run. Fatal, because the next line steps 100 bytes into the vector.
    ASSERT_EQ(out.size(), 100 + lay_.runData[n].second);
    EXPECT_EQ(Bytes(out.begin() + 100, out.end()), RunBytes(n));
    // A successful copy leaves exactly one notice, at level 2.
    ASSERT_EQ(rec.leveled.size(), 1u);
    EXPECT_EQ(rec.leveled[0].level, 2);
  }
  RecordingNotifier rec;
  FILE* dest = fopen(dir_.File("d").c_str(), "wb");
  (void)image_.WriteRegionToFile(dest, 7, 1, &rec);  // only the record is checked
  fclose(dest);
  // Region 1 covers blocks 4 and 5. At 1024 bytes a block that makes the 2048 in the text.
  EXPECT_EQ(rec.leveled[0].text,
            "VTX_PXK::TESKFileImage::WriteRegionToFile: index 1, blocks 0x4-0x5, offset 7, size 2048\n");
}

TEST_F(TeskWriteTest, Faults) {
  RecordingNotifier rec;
  // A missing destination gives 4 and a region that does not exist gives 2, so a caller can tell
  // the two apart.
  EXPECT_EQ(image_.WriteRegionToFile(nullptr, 0, 0, &rec), 4);
  EXPECT_TRUE(HasMessage(rec, "TESKFileImage::WriteRegionToFile: NULL dest provided"));
  FILE* dest = fopen(dir_.File("d").c_str(), "wb");
  EXPECT_EQ(image_.WriteRegionToFile(dest, 0, 9, &rec), 2);
  fclose(dest);

  // Read from memory: no file to copy from.
  TESKFileImage memory;
  Load(tesk_, &memory);
  dest = fopen(dir_.File("d").c_str(), "wb");
  EXPECT_EQ(memory.WriteRegionToFile(dest, 0, 0, &rec), 17);
  fclose(dest);
  EXPECT_TRUE(
      HasMessage(rec, "TESKFileImage::WriteRegionToFile: Failed to open TESK image.  Cannot inject TESK data."));

  // The container file shrank after it was parsed.
  Bytes cut = ReadFileBytes(dir_.File("c.bin"));
  // Keeps the 64 leading bytes, everything up to the last region's data and 10 bytes of that data.
  // The region is still known from the parsed record, and its read starts well and then runs
  // short.
  cut.resize(64 + lay_.runData[3].first + 10);
  WriteFileBytes(dir_.File("c.bin"), cut);
  dest = fopen(dir_.File("d").c_str(), "wb");
  EXPECT_EQ(image_.WriteRegionToFile(dest, 0, 3, &rec), 19);
  fclose(dest);
  EXPECT_TRUE(
      HasMessage(rec, "TESKFileImage::WriteRegionToFile: Failed to read from TESK file.  TESK data injection failed."));
}

// A failed extraction must leave the target path as it was: absent if it was absent, unchanged if
// it held an earlier result. Writing straight to the target would break the last check.
TEST_F(TeskWriteTest, ExtractedFilesAreCompleteOrAbsent) {
  const std::string out = dir_.File("region.bin");
  EXPECT_EQ(image_.ExtractRegionToFile(out, 3, nullptr), 0);
  EXPECT_EQ(ReadFileBytes(out), RunBytes(3));

  // The unknown index is refused without creating an empty file.
  EXPECT_EQ(image_.ExtractRegionToFile(dir_.File("none.bin"), 7, nullptr), 2);
  EXPECT_FALSE(FileExists(dir_.File("none.bin")));

  Bytes cut = ReadFileBytes(dir_.File("c.bin"));
  cut.resize(64 + lay_.runData[3].first + 10);
  WriteFileBytes(dir_.File("c.bin"), cut);
  EXPECT_EQ(image_.ExtractRegionToFile(dir_.File("half.bin"), 3, nullptr), 19);
  EXPECT_FALSE(FileExists(dir_.File("half.bin")));
  EXPECT_EQ(image_.ExtractRegionToFile(out, 3, nullptr), 19);
  EXPECT_EQ(ReadFileBytes(out), RunBytes(3));  // the earlier output stands
}

// --- Payload CRC and reopening ---

TEST(TeskPayloadCrcTest, DataChecksumOverTheWholeContainer) {
  TeskDesc desc = fixtures::HybridTeskDesc();
  // Leaves the container without a trailer, so bytes near its end are payload data.
  desc.signatureBlock = false;
  Bytes bytes = BuildTesk(desc);
  // Patches the checksum in place, so it has to run before the bytes are opened or copied.
  ASSERT_TRUE(fixtures::FixTeskDataChecksum(&bytes));
  TESKFileImage image;
  Load(bytes, &image);
  EXPECT_EQ(image.CheckPayloadCrc(), 0);

  TempDir dir;
  // Puts the container at an odd offset, which makes the checksum fail if it is taken from the
  // start of the file.
  WriteFileBytes(dir.File("t"), Prefixed(33, 0, bytes));
  TESKFileImage fromFile;
  ASSERT_EQ(fromFile.OpenFile(dir.File("t").c_str(), nullptr, 33, 0), 0);
  EXPECT_EQ(fromFile.CheckPayloadCrc(), 0);

  Bytes changed = bytes;
  // Flips one bit in the data of the last run. No header changes, so the container still opens,
  // and the damage shows in the checksum result.
  changed[changed.size() - 5] ^= 0x10;
  TESKFileImage tampered;
  Load(changed, &tampered);
  EXPECT_EQ(tampered.CheckPayloadCrc(), 128);

  // Version 1 always passes.
  TESKFileImage legacy;
  Load(BuildTesk(fixtures::LegacyTeskDesc()), &legacy);
  EXPECT_EQ(legacy.CheckPayloadCrc(), 0);
}

TEST(TeskPayloadCrcTest, ReopenStreamGivesTheBytesAgain) {
  const Bytes bytes = BuildTesk(fixtures::LegacyTeskDesc());
  TESKFileImage memory;
  Load(bytes, &memory);
  std::unique_ptr<std::istream> s;
  ASSERT_EQ(memory.ReopenStream(&s), 0);
  // The extra parentheses around the first iterator keep this from being read as a function
  // declaration.
  std::string all((std::istreambuf_iterator<char>(*s)), std::istreambuf_iterator<char>());
  // The whole container comes back, so the new stream starts at the beginning and not where
  // parsing stopped.
  EXPECT_EQ(Bytes(all.begin(), all.end()), bytes);

  std::istringstream caller(std::string(bytes.begin(), bytes.end()));
  TESKFileImage streamed;
  ASSERT_EQ(streamed.OpenStream(caller, nullptr), 0);
  // A stream belongs to the caller and cannot be opened a second time by the image, so the result
  // is 17, the same as for a file that cannot be opened.
  EXPECT_EQ(streamed.ReopenStream(&s), 17);
}

// --- Report ---

const char* ClassName(uint32_t id) { return id == 2 ? "CPU Version" : "Other"; }

// Takes the expected text from the library's own formatter, so the report tests pin where a
// version appears and not how it is spelled.
std::string Version(uint32_t value, uint32_t layout) {
  char text[kVersionTextSize];
  (void)FormatVersion(value, layout, text,
                      sizeof(text));  // on a too-small buffer the text is left empty, which the checks see
  return text;
}

TEST(TeskPrintTest, HybridAtLevel1) {
  TeskLayout lay;
  TESKFileImage image;
  const Bytes bytes = BuildTesk(fixtures::HybridTeskDesc(), &lay);
  Load(bytes, &image);
  RecordingNotifier rec;
  image.Print(&rec, 1, ClassName);
  // The default fields supply the versions expected below. This holds as long as the hybrid
  // fixture builds its OS metrics from the same defaults.
  fixtures::OsMetricsFields os;
  const std::string expected =
      "\nTESKv1/v2 Hybrid File\n"
      "    containing: IFS, OS, Radio, User File System\n\n"
      "    IFS/OS Version:        " +
      Version(os.osVersion, 8) +
      "\n"
      "        Hardware ID:       0x00004101 Test Board\n"
      "        Metrics Version:   " +
      Version(os.version, 1) +
      "\n"
      "        Build Date:        Jan 02 2025\n"
      "        Build Time:        12:34:56\n"
      "        Build User:        builder\n"
      "        STP Protocol Ver:  " +
      Version(os.stp, 3) + " (" + GetOSTypeName(os.stp) +
      ")\n"
      "\n"
      "    Header Version:        " +
      Version(0x00020000, 1) +
      "\n"
      "       Num Chunk Headers:  3\n"
      "       Headers Length:     " +
      std::to_string(lay.headersLength) +
      "\n"
      "\n"
      "    Chunk Header:\n       Type:          0x08\n"
      "    Chunk Header:\n       Type:          0x05\n"
      "    Chunk Header:\n       Type:          0x0B\n"
      "    Signature Trailer:\n"
      "       EC521_512 Signer: 0x4845534F (Test EC521-512 signer)\n"
      "       EC521_256 Signer: 0x4C45534F (Test EC521-256 signer)\n";
  // Compares the full report, so spacing and blank lines count as well. At level 1 a chunk shows
  // its type but neither its mappings nor its runs.
  EXPECT_EQ(rec.printed, expected);
}

TEST(TeskPrintTest, DetailsAndLegacyHeadersAtLevel2) {
  TESKFileImage image;
  Load(BuildTesk(fixtures::HybridTeskDesc()), &image);
  RecordingNotifier rec;
  // A rule prints as class, range and flag: class 2, range 0 to 5, flag 1 becomes "CPU Version
  // 0002 - [0x00 - 0x05], 0x01".
  image.Print(&rec, 2, ClassName);
  for (const char* part :
       {"    Chunk Header:\n       Type:          0x08\n       Header Length: ",
        "       Num Records:   2\n       Block Size:    1024\n          HWV Mapping:\n            ID: 0x00004101\n"
        "            HWV Entries:\n        CPU Version 0002 - [0x00 - 0x05], 0x01\n"
        "        Other 0007 - [0x01 - 0x03], 0x00\n"
        "          Run Rec Block: 0, (1 block)\n          Run Rec Block: 4, (2 blocks)\n",
        "          Run Rec Block: 0, (0 blocks)\n",
        "\n ** Legacy Headers **\n\n    Header Version:        1\n       Num Chunk Headers:  1\n",
        "       Data Checksum:      0\n\n    Chunk Header:\n       Num Records: 2\n       Block Size:  512\n"
        "       Device/Part: 1/2\n       Checksum:    0\n       Flags:       0x00000000\n"
        "          Run Rec Block: 0 (2 blocks)\n          Run Rec Block: 10 (1 block)\n    Signature Trailer:\n"}) {
    EXPECT_NE(rec.printed.find(part), std::string::npos) << part;
  }
  // Past level 2 a hybrid leaves its legacy headers out.
  RecordingNotifier level3;
  image.Print(&level3, 3, ClassName);
  EXPECT_EQ(level3.printed.find("Legacy"), std::string::npos);
  // The version 2 runs are still printed at level 3, so the missing legacy part is a choice of
  // section and not an empty report.
  EXPECT_NE(level3.printed.find("Run Rec Block: 4, (2 blocks)"), std::string::npos);
}

TEST(TeskPrintTest, UnsignedLegacyContainer) {
  TeskDesc desc = fixtures::LegacyTeskDesc();
  desc.signatureBlock = false;
  TESKFileImage image;
  Load(BuildTesk(desc), &image);
  RecordingNotifier rec;
  // Leaves out the class name callback, which is optional. The 144 bytes of headers are 32 for the
  // main header, 40 for each of two chunks and 8 for each of four runs.
  image.Print(&rec, 1);
  EXPECT_EQ(rec.printed,
            "\nTESKv1 File\n\n ** Legacy Headers **\n\n    Header Version:        1\n"
            "       Num Chunk Headers:  2\n       Headers Length:     144\n       Data Checksum:      0\n"
            "    Signature Trailer:\n       unsigned\n");
  // An image that was not opened prints nothing, not even a title.
  TESKFileImage empty;
  RecordingNotifier none;
  empty.Print(&none, 2);
  EXPECT_EQ(none.printed, "");
}

}  // namespace
}  // namespace VTX_PXK

#include "fixtures/flash_config_fixtures.h"
#include "hardware/memory_map.h"

namespace VTX_PXK {
namespace {

// A NAND map as the engine sets it up: from the bootrom, then the MCT with
// the flash configuration.
void SetUpNandMap(MemoryMap* map, const Bytes& mct, const Bytes& cfg) {
  (void)map->InitFromBootrom(MakeBootrom(0x4101, 0), false);  // setup; the checks below read the outcome
  // The flash configuration is handed over together with the table, after the bootrom setup. A
  // failed fatal check leaves this helper only, so the calling test would still continue.
  ASSERT_EQ(map->LoadMCT(mct.data(), static_cast<uint32_t>(mct.size()), 0, cfg.data()), 0);
  ASSERT_TRUE(map->IsFlashConfigured());
}

// The device's own memory map: a NAND map whose MCT holds the partitions.
TEST(TeskMemoryMapTest, ChecksAgainstTheDeviceMap) {
  const Bytes cfg = fixtures::NandFlashConfig(0x0000BCEC, 0x40000, 2047, 3);
  MemoryMap unconfigured(nullptr);
  TESKFileImage legacy;
  Load(BuildTesk(fixtures::LegacyTeskDesc()), &legacy);
  // The real map answers like the fake with its switch off: no configured flash gives 2.
  EXPECT_EQ(legacy.CheckMemoryConfiguration(unconfigured, nullptr), 2);

  // Here the file system is an entry in the table, where the fake had a fixed range. The ranges
  // are the same, so the regions below equal those of the fake-based test.
  const Bytes v1Mct =
      fixtures::BuildMct({MctWords(MCT_FLASH_CHIP_NAND, {0, 2047}), MctWords(MCT_MBR_NAND, {50, 59}),
                          MctWords(MCT_OS_FIXED_NAND, {60, 99}), MctWords(MCT_FS_FIXED_NAND, {100, 499})});
  MemoryMap v1Map(nullptr);
  SetUpNandMap(&v1Map, v1Mct, cfg);
  EXPECT_EQ(legacy.ApplyMemoryConfiguration(v1Map, nullptr), 0);
  EXPECT_EQ(Regions(legacy), (std::vector<Region>{{50, 51}, {58, 58}, {150, 153}}));

  // A single entry per type is picked with or without flag 0x40; the flag matters when several
  // entries compete.
  const Bytes dyrMct = fixtures::BuildMct(
      {MctWords(MCT_FLASH_CHIP_NAND, {0, 2047}), Dyr(8, 0, 100, 199), Dyr(5, 0, 200, 299), Dyr(11, 0x40, 300, 399)});
  MemoryMap dyrMap(nullptr);
  SetUpNandMap(&dyrMap, dyrMct, cfg);
  TESKFileImage hybrid;
  Load(BuildTesk(fixtures::HybridTeskDesc()), &hybrid);
  EXPECT_EQ(hybrid.CheckMemoryConfiguration(dyrMap, nullptr), 0);
  EXPECT_EQ(Regions(hybrid), (std::vector<Region>{{100, 100}, {104, 105}, {203, 203}, {320, 322}}));
}

}  // namespace
}  // namespace VTX_PXK

namespace VTX_PXK {
namespace {

/// A bootrom of metrics 6.30 reporting HWV pairs, with an embedded MCT.
Bootrom BootromWithPairs(uint32_t hardwareId, const std::vector<std::pair<uint8_t, uint8_t>>& pairs) {
  // The table is built first because its size goes into the record's length and into the word at
  // 152.
  const Bytes mct = fixtures::BuildMct({MctWords(MCT_FLASH_CHIP_NAND, {0, 2047})});
  fixtures::BootromFields f;
  f.version = 0x0006001E;
  f.length = 256 + static_cast<uint32_t>(mct.size());
  f.hardwareId = hardwareId;
  // Words 140 and 144 give the offset and number of the pairs, 148 and 152 the offset and size of
  // the table. That size is counted in 32-bit words, hence the division by 4.
  f.words = {{140, 224},
             {144, static_cast<uint32_t>(pairs.size())},
             {148, 256},
             {152, static_cast<uint32_t>(mct.size() / 4)},
             {184, 0}};
  // The pairs start at 224 and the table at 256, so a longer list of pairs must still end before
  // 256.
  f.blobs = {{224, fixtures::HwvPairs(pairs)}, {256, mct}};
  const Bytes bytes = fixtures::BootromMetrics(f);
  Bootrom b;
  EXPECT_EQ(b.LoadMetrics(bytes.data(), bytes.size()), 0);
  return b;
}

// The bootrom's own rule check over the container's mappings.
TEST(TeskDeviceCheckTest, RealHWVCheckOverTheMappings) {
  TESKFileImage image;
  Load(BuildTesk(fixtures::HybridTeskDesc(0x4101, 0x4101)), &image);
  struct Case {
    // Each pair is a class and the value the device reports. The IFS mapping wants class 2 within
    // 0 to 5 and class 7 within 1 to 3, so 6 is too high and gives 68, and 0 is too low and gives
    // 67.
    std::vector<std::pair<uint8_t, uint8_t>> pairs;
    ResultCode rc;
  } cases[] = {
      {{{2, 3}, {7, 2}}, 0},
      {{{2, 6}, {7, 2}}, 68},  // the IFS mapping allows class 2 up to 5
      {{{2, 3}, {7, 0}}, 67},
      {{{7, 2}}, 66},  // class 2 is required by the IFS mapping
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rc);
    RecordingNotifier rec;
    // Without a fourth argument the image uses its default checker, which reads the pairs from the
    // bootrom.
    EXPECT_EQ(image.IsDeviceAppropriate(BootromWithPairs(0x4101, c.pairs), nullptr, &rec), c.rc);
    // Works in both directions: the message has to be there with the same code on failure, and
    // must be absent on success.
    EXPECT_EQ(c.rc == 0, !HasMessage(rec, "TESKFileImage::IsDeviceAppropriate() - HWV verification failed. error: " +
                                              std::to_string(c.rc)));
  }
}

TEST(TeskHWVAdapterTest, CountsAndIndexes) {
  TESKHWVMapping mapping;
  mapping.entries = {HWVRule{2, 1, 0, 5}, HWVRule{7, 0, 1, 3}};
  TESKHWVAdapter rules(&mapping);
  EXPECT_EQ(rules.GetCount(), 2);
  ASSERT_NE(rules.GetEntry(1), nullptr);
  // An entry is handed out as four consecutive bytes in the order class, flag, minimum, maximum.
  EXPECT_EQ(Bytes(rules.GetEntry(1), rules.GetEntry(1) + 4), (Bytes{7, 0, 1, 3}));
  EXPECT_EQ(rules.GetEntry(2), nullptr);
  EXPECT_EQ(rules.GetEntry(-1), nullptr);
  // A null mapping behaves like one without rules, so a caller can loop over the count without a
  // test of its own.
  TESKHWVAdapter none(nullptr);
  EXPECT_EQ(none.GetCount(), 0);
  EXPECT_EQ(none.GetEntry(0), nullptr);
}

}  // namespace
}  // namespace VTX_PXK
