/*
 * Runs the hardware version checks against records built in memory and compares result codes and,
 * in many cases, notifier texts. Small helpers turn class and value pairs into a Bootrom and
 * four-byte rules into a rule source, a RamImageMetrics or an OS. The tests pass these to
 * CheckHWV, CheckRamImageHWV, CheckOSCompatibility and CheckDSPOSHardwareID, where 0 means
 * accepted. A MemoryConfigTable can be passed beside the bootrom to change what it reports. Model
 * rule lists are set through free functions and outlive the objects of a test, so a test that
 * fills one empties it again.
 */
#include "hardware/hwv_checks.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "data/model_rules.h"
#include "fixtures/bootrom_fixtures.h"
#include "fixtures/metrics_fixtures.h"
#include "support/recording_notifier.h"

namespace VTX_PXK {
namespace {

using fixtures::BootromFields;
using Pairs = std::vector<std::pair<uint8_t, uint8_t>>;
using Rule = std::vector<uint8_t>;

/// A rule list held in a vector, for the checks.
class VectorRules : public HWVInterface {
 public:
  // A count of -2 means "use the real size"; another value is reported as it stands, so a test can
  // claim more rules than it holds. The size is read from the member because the parameter has
  // already been moved from.
  explicit VectorRules(std::vector<Rule> rules, int32_t count = -2) : rules_(std::move(rules)) {
    count_ = count == -2 ? static_cast<int32_t>(rules_.size()) : count;
  }
  int32_t GetCount() const override { return count_; }
  // An index outside the vector gives null even when it is below the reported count. The pointer
  // leads into the stored rule, so it holds only while this object lives.
  const uint8_t* GetEntry(int32_t i) const override {
    return i >= 0 && i < static_cast<int32_t>(rules_.size()) ? rules_[i].data() : nullptr;
  }

 private:
  std::vector<Rule> rules_;
  int32_t count_;
};

// Byte 3 is 0x84, byte 2 is 0x00, byte 1 is 0x12 and byte 0 is 0x03. Tests XOR a mask into this id
// to make it differ in one chosen byte.
constexpr uint32_t kHwid = 0x84001203;

/// A metrics 4.3 bootrom reporting `pairs` from its metrics table.
Bootrom MakeBootrom(const Pairs& pairs, uint32_t version = 0x00040003, uint32_t hwid = kHwid, uint16_t bands = 0x0003) {
  BootromFields desc;
  desc.version = version;
  desc.length = 176;
  desc.hardwareId = hwid;
  desc.bands = bands;
  // The word at 140 holds the offset of the pair table and the word at 144 its number of pairs.
  // The table starts at 160 in a record of 176 bytes, which leaves 16 bytes for pairs.
  desc.words = {{140, 160}, {144, static_cast<uint32_t>(pairs.size())}, {148, 0}};
  desc.blobs = {{160, fixtures::HwvPairs(pairs)}};
  Bootrom b;
  (void)b.LoadMetrics(fixtures::BootromMetrics(desc).data(), 176);  // setup; the checks below read the outcome
  // An ASSERT macro cannot be used in a function that returns a value, so a bad record is noted as
  // a failure and the test carries on.
  EXPECT_TRUE(b.IsValid());
  return b;
}

// Returns the message texts in the order they were reported, and fails the test if one has a level
// other than 1.
std::vector<std::string> Texts(const RecordingNotifier& rec) {
  std::vector<std::string> out;
  for (const auto& m : rec.leveled) {
    EXPECT_EQ(1, m.level);
    out.push_back(m.text);
  }
  return out;
}

// One run of CheckHWV: the pairs the bootrom reports, the rules applied to them, and the code and
// exact messages expected. A rule is class, flag, lowest value, highest value.
struct RangeCase {
  const char* name;
  Pairs pairs;
  std::vector<Rule> rules;
  ResultCode code;
  std::vector<std::string> messages;
};

TEST(CheckHWVTest, RangeAndPresencePhases) {
  // Bounds are inclusive, and several rules for one class act as alternatives. With ranges 1-3 and
  // 7-9, value 8 passes, while 5 lies in the gap and gives 130. A value under the lowest range
  // gives 67 and one over the highest gives 68, as 0x10 does against 1-3 and 4-8. Class 0xFF ends
  // both lists: the rule 1-1 placed after it cannot rescue value 1 from range 2-3, and a forbidden
  // class 4 placed after it in the pairs goes unseen. A rule for class 0 is skipped.
  const std::vector<RangeCase> cases = {
      {"end rule first accepts anything", {{2, 5}, {1, 9}, {14, 3}}, {{0xFF, 0, 0, 0}, {2, 1, 7, 7}}, 0, {}},
      {"between two ranges",
       {{2, 5}},
       {{2, 0, 1, 3}, {2, 0, 7, 9}},
       130,
       {"HWV class version mismatch. Class Name: 'CPU Version         ' (ID=0002).", "Bootrom value is 0x05.",
        "Valid ranges are:", "0x01-0x03", "0x07-0x09"}},
      {"below the range",
       {{2, 0}},
       {{2, 0, 1, 3}},
       67,
       {"HWV class version mismatch. Class Name: 'CPU Version         ' (ID=0002).", "Bootrom value is 0x00.",
        "Valid range is 0x01-0x03."}},
      {"zero range holds zero", {{2, 0}}, {{2, 0, 0, 0}}, 0, {}},
      {"above the range",
       {{1, 0x10}},
       {{1, 0, 1, 3}, {1, 0, 4, 8}},
       68,
       {"HWV class version mismatch. Class Name: 'Board Revision      ' (ID=0001).", "Bootrom value is 0x10.",
        "Valid ranges are:", "0x01-0x03", "0x04-0x08"}},
      {"second range holds the value", {{2, 8}}, {{2, 0, 1, 3}, {2, 0, 7, 9}}, 0, {}},
      {"class no rule names", {{9, 200}, {0, 0}}, {{2, 0, 1, 3}}, 0, {}},
      {"required class missing",
       {{1, 1}},
       {{4, HWVRule::kRequired, 2, 3}},
       66,
       {"HWV class required but not found in bootrom. Class Name: 'POP Revision        ' (ID=0004). Valid range is "
        "0x02-0x03\n"}},
      {"required class present", {{4, 2}}, {{4, HWVRule::kRequired, 2, 3}}, 0, {}},
      {"class 14 not allowed",
       {{14, 1}},
       {{14, HWVRule::kNotAllowed, 0, 0xFF}},
       122,
       {"HWV class is not allowed but was found in bootrom. Class Name: 'RAMImage Compat     ' (ID=000E).\n"}},
      {"class 7 not allowed",
       {{7, 1}},
       {{7, HWVRule::kNotAllowed, 0, 0xFF}},
       55,
       {"HWV class is not allowed but was found in bootrom. Class Name: 'Power Mgt Hardware  ' (ID=0007).\n"}},
      {"pairs end at class 0xFF", {{0xFF, 0}, {4, 2}}, {{4, HWVRule::kNotAllowed, 0, 0xFF}}, 0, {}},
      {"empty rule skipped", {{1, 1}}, {{0, 1, 0, 0}, {1, 0, 0, 1}}, 0, {}},
      {"rules end before their count",
       {{1, 1}},
       {{1, 0, 2, 3}, {0xFF, 0, 0, 0}, {1, 0, 1, 1}},
       67,
       {"HWV class version mismatch. Class Name: 'Board Revision      ' (ID=0001).", "Bootrom value is 0x01.",
        "Valid range is 0x02-0x03."}},
  };
  for (const RangeCase& c : cases) {
    Bootrom b = MakeBootrom(c.pairs);
    VectorRules rules(c.rules);
    // A fresh recorder for each case keeps messages of earlier cases out of the comparison.
    RecordingNotifier rec;
    EXPECT_EQ(c.code, CheckHWV(b, &rules, nullptr, &rec)) << c.name;
    EXPECT_EQ(c.messages, Texts(rec)) << c.name;
    // The same call without a notifier must give the same code, so reporting has no influence on
    // the result.
    EXPECT_EQ(c.code, CheckHWV(b, &rules, nullptr, nullptr)) << c.name;
  }
}

TEST(CheckHWVTest, ShortListsAnswer2) {
  Bootrom b = MakeBootrom({{1, 1}});
  EXPECT_EQ(2, CheckHWV(b, nullptr, nullptr, nullptr));
  // Three rules are claimed but one exists, so index 1 yields null and the check answers 2,
  // although the one real rule accepts the bootrom's value.
  VectorRules tooShort({{1, 0, 1, 1}}, 3);
  EXPECT_EQ(2, CheckHWV(b, &tooShort, nullptr, nullptr));
}

TEST(CheckHWVTest, PairsOfTheMctComeFirst) {
  Bootrom b = MakeBootrom({{2, 8}});
  // The table says class 2 is 5 while the bootrom says 8. Against range 7-9 the bootrom alone
  // passes, but with the table the 5 is used and falls below the range, giving 67.
  std::vector<uint8_t> blob = fixtures::BuildMct({fixtures::MctEntry{MCT_HWV_ENTRY, {2, 5}}});
  MemoryConfigTable mct(blob.data(), static_cast<uint32_t>(blob.size()), 0);
  ASSERT_TRUE(mct.IsValid());
  VectorRules rules({{2, 0, 7, 9}});
  EXPECT_EQ(0, CheckHWV(b, &rules, nullptr, nullptr));
  RecordingNotifier rec;
  EXPECT_EQ(67, CheckHWV(b, &rules, &mct, &rec));
  // Stops the test before index 1 is read if fewer than two messages arrived.
  ASSERT_GE(rec.leveled.size(), 2u);
  EXPECT_EQ("Bootrom value is 0x05.", rec.leveled[1].text);
}

// Wraps the rules in a RAM image record. The default version is one for which the rules are
// applied; 0x00010008 is used below for a record whose rules are not.
RamImageMetrics MakeRamImage(const std::vector<Rule>& rules, uint32_t version = 0x00010009) {
  fixtures::RamImageFields f;
  f.version = version;
  f.hwv = rules;
  RamImageMetrics m;
  std::vector<uint8_t> bytes = fixtures::BuildRamImageMetrics(f);
  EXPECT_EQ(0, m.SetMetrics(ByteView(bytes.data(), bytes.size()), -1));
  return m;
}

TEST(CheckRamImageHWVTest, OnlyClasses1And14CountAndCodesAreMapped) {
  Bootrom b = MakeBootrom({{2, 5}, {1, 2}, {14, 1}});
  struct Case {
    const char* name;
    std::vector<Rule> rules;
    ResultCode code;
  };
  // The bootrom has class 1 at 2, class 2 at 5 and class 14 at 1. The first case would fail under
  // CheckHWV, since 5 is outside 7-9 and required class 4 is absent, but only classes 1 and 14 are
  // looked at here. Class 1 failures get their own codes: 67 becomes 121, 68 becomes 122 and 130
  // becomes 131. Unlike in CheckHWV, an empty rule before the end marker is an error, 2.
  const std::vector<Case> cases = {
      {"other classes ignored", {{2, 0, 7, 9}, {4, HWVRule::kRequired, 0, 1}}, 0},
      {"class 14 not allowed", {{14, HWVRule::kNotAllowed, 0, 0xFF}}, 122},
      {"class 1 not allowed", {{1, HWVRule::kNotAllowed, 0, 0xFF}}, 119},
      {"class 1 below", {{1, 0, 3, 4}}, 121},
      {"class 1 above", {{1, 0, 0, 1}}, 122},
      {"class 1 between", {{1, 0, 0, 1}, {1, 0, 3, 4}}, 131},
      {"empty rule before the end", {{2, 0, 7, 9}, {0, 0, 0, 0}, {0xFF, 0, 0, 0}}, 2},
      {"ranges hold the values", {{1, 0, 1, 3}, {14, HWVRule::kRequired, 1, 1}, {0xFF, 0, 0, 0}}, 0},
  };
  for (const Case& c : cases) {
    RamImageMetrics m = MakeRamImage(c.rules);
    EXPECT_EQ(c.code, CheckRamImageHWV(b, &m, nullptr, nullptr)) << c.name;
  }
  // A required class 14 that the bootrom does not report gives 120, where CheckHWV answers 66 for
  // a missing class.
  Bootrom missing14 = MakeBootrom({{1, 2}});
  RamImageMetrics required = MakeRamImage({{14, HWVRule::kRequired, 1, 1}});
  EXPECT_EQ(120, CheckRamImageHWV(missing14, &required, nullptr, nullptr));
}

TEST(CheckRamImageHWVTest, WithoutTablesItPasses) {
  Bootrom b = MakeBootrom({{1, 9}});
  // Value 9 is above the range 0-1, so the 0 results show that the rules were not applied: first
  // because of the RAM image version, then because of the bootrom version.
  RamImageMetrics old = MakeRamImage({{1, 0, 0, 1}}, 0x00010008);
  EXPECT_EQ(0, CheckRamImageHWV(b, &old, nullptr, nullptr));
  Bootrom oldBootrom = MakeBootrom({{1, 9}}, 0x00030005);
  RamImageMetrics m = MakeRamImage({{1, 0, 0, 1}});
  EXPECT_EQ(0, CheckRamImageHWV(oldBootrom, &m, nullptr, nullptr));
  EXPECT_EQ(5, CheckRamImageHWV(b, nullptr, nullptr, nullptr));
  // A record that was never filled, like a null one or an empty bootrom, gives 5 and not a pass.
  RamImageMetrics empty;
  EXPECT_EQ(5, CheckRamImageHWV(b, &empty, nullptr, nullptr));
  EXPECT_EQ(5, CheckRamImageHWV(Bootrom(), &m, nullptr, nullptr));
}

TEST(FilteredHWVTest, KeepsPointersToAcceptedRules) {
  // Class 2 is dropped, classes 14 and 1 are kept in order, and the end marker hides the last
  // rule, leaving two entries.
  VectorRules source({{2, 0, 1, 1}, {14, 1, 2, 2}, {1, 0, 3, 3}, {0xFF, 0, 0, 0}, {14, 0, 9, 9}});
  FilteredHWV f;
  EXPECT_EQ(-1, f.GetHardwareID());
  ASSERT_EQ(0, f.Build(0x1234, &source));
  EXPECT_EQ(0x1234, f.GetHardwareID());
  ASSERT_EQ(2, f.GetCount());
  // The addresses are compared, not the bytes: the filter hands out the source's own entries, so
  // the source must outlive it.
  EXPECT_EQ(source.GetEntry(1), f.GetEntry(0));
  EXPECT_EQ(source.GetEntry(2), f.GetEntry(1));
  EXPECT_EQ(nullptr, f.GetEntry(2));
  EXPECT_EQ(nullptr, f.GetEntry(-1));
  EXPECT_EQ(2, f.Build(1, nullptr));
}

// The defaults describe an OS that passes against the default bootrom, so a test changes only the
// field it is about. The low digit of stp is the OS type that the override test selects by.
OS MakeOS(uint32_t hwid, uint32_t version = 0x00030011, uint16_t bands = 0x0001, std::vector<Rule> rules = {},
          uint32_t stp = 0x01000204) {
  fixtures::OsMetricsFields f;
  f.version = version;
  f.hardwareId = hwid;
  f.bands = bands;
  f.hwv = std::move(rules);
  f.stp = stp;
  std::vector<uint8_t> bytes = fixtures::BuildOsMetrics(f);
  OS os;
  (void)os.SetMetrics(ByteView(bytes.data(), bytes.size()), -1);  // setup; the checks below read the outcome
  EXPECT_TRUE(os.IsValid());
  return os;
}

TEST(CheckOSCompatibilityTest, HardwareIdBandsAndClasses) {
  Bootrom b = MakeBootrom({{2, 5}});
  RecordingNotifier rec;
  OS same = MakeOS(kHwid ^ 0x00FF0000);  // byte 2 is not compared
  EXPECT_EQ(0, CheckOSCompatibility(b, &same, nullptr, false, &rec));
  // The same recorder serves the next check, so it must be empty here for the later count of one
  // to hold.
  EXPECT_TRUE(rec.leveled.empty());

  OS other = MakeOS(kHwid ^ 0x100);
  EXPECT_EQ(21, CheckOSCompatibility(b, &other, nullptr, false, &rec));
  ASSERT_EQ(1u, rec.leveled.size());
  EXPECT_EQ("Hardware ID Mismatch. OS Hardware ID: 0x84001303, Bootrom Hardware ID: 0x84001203", rec.leveled[0].text);

  RecordingNotifier bands;
  // Mask 4 shares no bit with the bootrom's 3. The default OS mask 1 differs from 3 too but
  // overlaps it, and passes.
  OS otherBands = MakeOS(kHwid, 0x00030011, 0x0004);
  EXPECT_EQ(52, CheckOSCompatibility(b, &otherBands, nullptr, false, &bands));
  ASSERT_EQ(1u, bands.leveled.size());
  EXPECT_EQ("Supported network frequencies mask value does not match. OS is 4, Bootrom is: 3", bands.leveled[0].text);

  OS strict = MakeOS(kHwid, 0x00030011, 0x0001, {{2, 0, 7, 9}});
  EXPECT_EQ(67, CheckOSCompatibility(b, &strict, nullptr, false, nullptr));
  // With the fourth argument true the class rules are left out, so value 5 against range 7-9 no
  // longer gives 67.
  EXPECT_EQ(0, CheckOSCompatibility(b, &strict, nullptr, true, nullptr));
  EXPECT_EQ(5, CheckOSCompatibility(b, nullptr, nullptr, false, nullptr));
  OS cleared;
  (void)cleared.Clear();  // setup; the checks below read the outcome
  EXPECT_EQ(5, CheckOSCompatibility(b, &cleared, nullptr, false, nullptr));
}

TEST(CheckOSCompatibilityTest, OldRecordsAndExemptions) {
  Bootrom b42 = MakeBootrom({}, 0x00040002);
  OS os34 = MakeOS(kHwid, 0x00030004);
  EXPECT_EQ(54, CheckOSCompatibility(b42, &os34, nullptr, false, nullptr));
  // Listing the hardware id lifts the version refusal, 54. The list is emptied afterwards so that
  // later tests do not inherit the exemption; EXPECT does not leave the test on failure, so the
  // reset is still reached.
  SetModelRuleIds(kOldOSExemptRule, {kHwid});
  EXPECT_EQ(0, CheckOSCompatibility(b42, &os34, nullptr, false, nullptr));
  SetModelRuleIds(kOldOSExemptRule, {});

  // Bootrom metrics below 3.0 compare the whole id.
  Bootrom b2 = MakeBootrom({}, 0x00020001);
  // Only byte 2 differs, which newer bootrom metrics would ignore.
  OS nearly = MakeOS(kHwid ^ 0x00010000);
  RecordingNotifier rec;
  EXPECT_EQ(21, CheckOSCompatibility(b2, &nearly, nullptr, false, &rec));
  ASSERT_EQ(1u, rec.leveled.size());
  EXPECT_EQ("Hardware ID does not match. OS is: 0x84011203, Bootrom is: 0x84001203", rec.leveled[0].text);
  OS exact = MakeOS(kHwid);
  EXPECT_EQ(0, CheckOSCompatibility(b2, &exact, nullptr, false, nullptr));

  // OS metrics below 3.0 on a 3.x bootrom: only the listed combinations.
  Bootrom b3 = MakeBootrom({}, 0x00030001);
  OS os2 = MakeOS(kHwid, 0x00020005);
  EXPECT_EQ(21, CheckOSCompatibility(b3, &os2, nullptr, false, nullptr));
  // The band list is given 3, the bootrom's mask, not the 1 held by the OS. Both lists are filled
  // before the pair is accepted.
  SetModelRuleIds(kLegacyOSBandsRule, {0x0003});
  SetModelRuleIds(kLegacyOSHardwareIdRule, {kHwid});
  EXPECT_EQ(0, CheckOSCompatibility(b3, &os2, nullptr, false, nullptr));
  SetModelRuleIds(kLegacyOSBandsRule, {});
  SetModelRuleIds(kLegacyOSHardwareIdRule, {});
}

TEST(CheckOSCompatibilityTest, LcdEntryInvertsBit26) {
  Bootrom b = MakeBootrom({});
  std::vector<uint8_t> blob = fixtures::BuildMct({fixtures::MctEntry{MCT_HWV_ENTRY, {17, 1}}});
  MemoryConfigTable mct(blob.data(), static_cast<uint32_t>(blob.size()), 0);
  ASSERT_TRUE(mct.IsValid());
  // The mask is bit 26, which lies in byte 3 and is therefore compared. An entry of class 17 with
  // value 1 flips that bit for the comparison; with value 0 the mismatch stays.
  OS lcd = MakeOS(kHwid ^ 0x4000000);
  EXPECT_EQ(21, CheckOSCompatibility(b, &lcd, nullptr, false, nullptr));
  EXPECT_EQ(0, CheckOSCompatibility(b, &lcd, &mct, false, nullptr));
  std::vector<uint8_t> blob0 = fixtures::BuildMct({fixtures::MctEntry{MCT_HWV_ENTRY, {17, 0}}});
  MemoryConfigTable mct0(blob0.data(), static_cast<uint32_t>(blob0.size()), 0);
  EXPECT_EQ(21, CheckOSCompatibility(b, &lcd, &mct0, false, nullptr));
}

TEST(CheckOSCompatibilityTest, OverrideAppliesToListedOSTypes) {
  Bootrom b = MakeBootrom({});
  // The second argument is a mask of OS types. Bit 4 covers the OS whose stp ends in 4, while the
  // one ending in 5 is still compared with the bootrom's own id and gives 21.
  ASSERT_EQ(0, b.SetHardwareIDOverride(0x84005503, 1u << 4));
  OS type4 = MakeOS(0x84005503, 0x00030011, 0x0001, {}, 0x01000204);
  OS type5 = MakeOS(0x84005503, 0x00030011, 0x0001, {}, 0x01000205);
  EXPECT_EQ(0, CheckOSCompatibility(b, &type4, nullptr, false, nullptr));
  EXPECT_EQ(21, CheckOSCompatibility(b, &type5, nullptr, false, nullptr));
}

TEST(CheckDSPOSHardwareIDTest, ComparesBytes013) {
  Bootrom b = MakeBootrom({});
  fixtures::DspMetricsFields f;
  std::vector<uint8_t> rec = fixtures::BuildDspMetrics(f);
  // Builds a DSPOS whose hardware id comes from the kernel record; the first record is the same
  // for each call.
  auto make = [&](uint32_t hwid) {
    DSPOS d;
    (void)d.SetMetrics(ByteView(rec.data(), rec.size()), -1);  // setup; the checks below read the outcome
    std::vector<uint8_t> kernel = fixtures::BuildKernelMetrics(0x00010000, 1, hwid);
    (void)d.SetKernelMetrics(ByteView(kernel.data(), kernel.size()), -1);  // setup; the checks below read the outcome
    return d;
  };
  // This id differs in byte 2 alone and passes; the next differs in bit 24, part of byte 3, and
  // gives 21.
  DSPOS same = make(kHwid ^ 0x00770000);
  DSPOS other = make(kHwid ^ 0x01000000);
  EXPECT_EQ(0, CheckDSPOSHardwareID(b, &same));
  EXPECT_EQ(21, CheckDSPOSHardwareID(b, &other));
  EXPECT_EQ(5, CheckDSPOSHardwareID(b, nullptr));
  DSPOS unparsed;
  EXPECT_EQ(5, CheckDSPOSHardwareID(b, &unparsed));
}

}  // namespace
}  // namespace VTX_PXK

namespace VTX_PXK {
namespace {

TEST(HWVClassNamesTest, OSReportNamesTheClassesByDefault) {
  // Class 2 has a name to print and class 6 has none, so its name column must stay blank with the
  // numbers still aligned. After the class come the range and then the flag byte, 0x01 for class
  // 6.
  OS os = MakeOS(kHwid, 0x00030011, 0x0001, {{2, 0, 1, 3}, {6, 1, 0, 0}});
  RecordingNotifier rec;
  os.Print(&rec, 2, false, "OS");
  EXPECT_NE(std::string::npos, rec.printed.find("        CPU Version          0x02 - [0x01 - 0x03], 0x00\n"))
      << rec.printed;
  EXPECT_NE(std::string::npos, rec.printed.find("                             0x06 - [0x00 - 0x00], 0x01\n"));
}

}  // namespace
}  // namespace VTX_PXK
