/*
 * Checks how Bootrom loads a metrics record, which records it refuses, and what its getters answer
 * when a field is absent. Tests build record bytes from BootromFields, often damage one value,
 * load them, and compare the result code, IsValid and the getters. A field counts as present only
 * if the record's version is new enough and its length reaches the field; otherwise the getter
 * gives a fixed default or an error code. The later tests cover HWV pairs and memory tables,
 * embedded or passed separately, and the device records, which can be set without a metrics
 * record.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "fixtures/bootrom_fixtures.h"
#include "fixtures/metrics_fixtures.h"
#include "hardware/bootrom.h"
#include "support/recording_notifier.h"

namespace VTX_PXK {
namespace {

using fixtures::BootromFields;
using fixtures::BootromMetrics;
using fixtures::BuildMct;
using fixtures::MctWords;

// Packs the version with the major number on top, so V(4, 1) is 0x00040001 and versions compare
// and count down as integers.
constexpr uint32_t V(uint32_t major, uint32_t minor) { return major << 16 | minor; }

// Callers may pass a temporary vector, which is gone when this returns, so the getters they call
// next must read from a copy held by the Bootrom.
ResultCode Load(Bootrom& b, const std::vector<uint8_t>& bytes) { return b.LoadMetrics(bytes.data(), bytes.size()); }

// Leaves the remaining fields at the fixture's defaults, so a test sets only what it is about.
BootromFields Fields(uint32_t version, uint32_t length) {
  BootromFields s;
  s.version = version;
  s.length = length;
  return s;
}

// An MCT entry with the tag 11 carries one HWV pair as two bytes, class then value.
fixtures::MctEntry Hwv(uint8_t cls, uint8_t value) { return fixtures::MctEntry{11, {cls, value}}; }

// A version-4.1-or-later record holding `mct` at offset 256 and `pairs`
// at offset 224.
BootromFields WithMctAndPairs(uint32_t version, const std::vector<uint8_t>& mct,
                              const std::vector<std::pair<uint8_t, uint8_t>>& pairs) {
  // Pairs take two bytes each, so the area from 224 to 256 has room for 16 before it would run
  // into the MCT.
  BootromFields s = Fields(version, 256 + static_cast<uint32_t>(mct.size()));
  // Tests change these words by index: 0 is the pair offset, 1 the pair count, 2 the MCT offset
  // and 3 the MCT size in 32-bit words. Reordering them would make those tests damage the wrong
  // field.
  s.words = {
      {140, 224}, {144, static_cast<uint32_t>(pairs.size())}, {148, 256}, {152, static_cast<uint32_t>(mct.size() / 4)}};
  // The MCT has to stay the second blob, because the damage cases reach its bytes through
  // blobs[1].
  s.blobs = {{224, fixtures::HwvPairs(pairs)}, {256, mct}};
  return s;
}

TEST(BootromTest, MinimalVersionOneRecordAnswersEveryDefault) {
  Bootrom b;
  ASSERT_EQ(0, Load(b, BootromMetrics(Fields(V(1, 0), 128))));
  ASSERT_TRUE(b.IsValid());
  EXPECT_EQ(V(1, 0), b.GetMetricsVersion());
  EXPECT_EQ(0x01020304u, b.GetVersion());
  EXPECT_EQ(0x400u, b.GetHardwareID());
  EXPECT_EQ(0u, b.GetHardwareOSID());
  EXPECT_EQ(0xFF000000u, b.GetBootromID());
  EXPECT_EQ(0u, b.GetSupportedOptions());
  EXPECT_EQ(1u, b.GetDrivers());
  EXPECT_EQ(0xFFFFFFFFu, b.GetProcessor());
  // Starts at 7 to show that a failing GetFlashID leaves the caller's variable alone.
  uint32_t flash = 7;
  EXPECT_EQ(109, b.GetFlashID(&flash));
  EXPECT_EQ(7u, flash);
  EXPECT_EQ(0xFFFFFFFFu, b.GetLDRBlocks());
  EXPECT_EQ(0xFFFFFFFFu, b.GetBootromSize());
  EXPECT_EQ(0xFFFFFFFFu, b.GetPersistDataAddress());
  uint32_t a = 0, c = 0;
  EXPECT_EQ(2, b.GetTrustzoneWords(&a, &c));
  // Null outputs are accepted here, since without a date there is nothing to write.
  EXPECT_FALSE(b.GetOldestAllowedMFIDate(nullptr, nullptr, nullptr));
  EXPECT_FALSE(b.GetOldestAllowedSFIDate(nullptr, nullptr, nullptr));
  // Having no pairs is reported in two ways: GetHWVEntryCount answers the marker kNoHWVPairs,
  // while CountHWVPairs answers a plain 0. Callers must not mix them up.
  EXPECT_EQ(kNoHWVPairs, b.GetHWVEntryCount(nullptr, false));
  EXPECT_EQ(kNoHWVPairs, b.GetHWVEntryCount(nullptr, true));
  EXPECT_EQ(0u, b.CountHWVPairs(nullptr, false));
  HWVPair pair;
  EXPECT_FALSE(b.GetHWVEntry(0, nullptr, false, &pair));
  EXPECT_FALSE(b.IsSecurityEnabled());  // not asked below 2.1
  EXPECT_TRUE(b.IsSecurityEnabledUngated());
  const MemoryConfigTable* mct = nullptr;
  // Starts at 1 so that the 0 expected below proves GetMCT cleared it on failure.
  uint32_t bytes = 1;
  EXPECT_EQ(43, b.GetMCT(&mct, &bytes));
  EXPECT_EQ(nullptr, mct);
  EXPECT_EQ(0u, bytes);
  // A null table pointer is a bad argument and gets 4, distinct from the 43 for a record without
  // an MCT.
  EXPECT_EQ(4, b.GetMCT(nullptr, &bytes));
  EXPECT_EQ("Test board", b.GetHardwareDescription());
  EXPECT_EQ("builder", b.GetBuildUser());
  EXPECT_EQ("Jan  1 2026", b.GetBuildDate());
  EXPECT_EQ("12:34:56", b.GetBuildTime());
  // Byte 0 is the lowest, so byte 1 of 0x400 is 0x04.
  EXPECT_EQ(0x04, b.GetHardwareIDByte(1));
}

// A Bootrom with nothing loaded answers differently from one holding an old record. The OS ID and
// drivers are all ones here but 0 and 1 there, and GetFlashID returns 2 instead of 109.
TEST(BootromTest, NotValidAnswers) {
  Bootrom b;
  EXPECT_FALSE(b.IsValid());
  EXPECT_EQ(5, b.ValidateMetrics());
  EXPECT_EQ(0xFFFFFFFFu, b.GetMetricsVersion());
  EXPECT_EQ(0xFFFFFFFFu, b.GetVersion());
  EXPECT_EQ(0xFFFFFFFFu, b.GetHardwareID());
  EXPECT_EQ(0xFFFFFFFFu, b.GetHardwareOSID());
  EXPECT_EQ(0xFFFFFFFFu, b.GetBootromID());
  EXPECT_EQ(0u, b.GetSupportedOptions());
  EXPECT_EQ(0xFFFFFFFFu, b.GetDrivers());
  EXPECT_EQ(0xFFFFFFFFu, b.GetProcessor());
  uint32_t flash;
  EXPECT_EQ(2, b.GetFlashID(&flash));
  EXPECT_EQ(0xFFFFFFFFu, b.GetLDRBlocks());
  EXPECT_EQ(0xFFFFFFFFu, b.GetBootromSize());
  EXPECT_EQ(0xFFFFFFFFu, b.GetPersistDataAddress());
  EXPECT_EQ(2, b.GetTrustzoneWords(&flash, &flash));
  EXPECT_FALSE(b.HasExternalMCT());
  EXPECT_TRUE(b.HasSupportedBands());
  EXPECT_FALSE(b.IsSecurityEnabled());
  EXPECT_FALSE(b.IsSecurityEnabledUngated());
  EXPECT_EQ(kNoHWVPairs, b.GetHWVEntryCount(nullptr, false));
  EXPECT_TRUE(b.GetShowSecureInfo());
  RecordingNotifier n;
  // Printing is allowed in this state and gives no text, even at level 2.
  b.Print(&n, 2, 0, 0, false);
  EXPECT_EQ("", n.printed);
}

// One row for each field that arrived with a later version: its offset, the first version that has
// it, and the answer expected before that. The getter is wrapped to return a single uint32_t, so
// that one loop can check them all.
TEST(BootromTest, VersionGatedFields) {
  struct Gate {
    const char* name;
    uint32_t offset;
    uint32_t major, minor;
    uint32_t absent;
    std::function<uint32_t(const Bootrom&)> get;
  };
  const Gate gates[] = {
      {"options", 132, 6, 6, 0, [](const Bootrom& b) { return b.GetSupportedOptions(); }},
      {"drivers", 156, 4, 5, 1, [](const Bootrom& b) { return b.GetDrivers(); }},
      {"ldr", 160, 4, 8, 0xFFFFFFFF, [](const Bootrom& b) { return b.GetLDRBlocks(); }},
      {"size", 164, 4, 13, 0xFFFFFFFF, [](const Bootrom& b) { return b.GetBootromSize(); }},
      {"processor", 172, 6, 7, 0xFFFFFFFF, [](const Bootrom& b) { return b.GetProcessor(); }},
      {"flash", 176, 6, 17, 109,
       [](const Bootrom& b) {
         uint32_t id = 0;
         ResultCode rc = b.GetFlashID(&id);
         // Folds the result code into the value, so a missing field shows up as 109 in the
         // comparison.
         return rc == 0 ? id : static_cast<uint32_t>(rc);
       }},
      {"hwosid", 184, 6, 27, 0, [](const Bootrom& b) { return b.GetHardwareOSID(); }},
      {"brid", 188, 6, 29, 0xFF000000, [](const Bootrom& b) { return b.GetBootromID(); }},
      {"persist", 192, 6, 36, 0xFFFFFFFF, [](const Bootrom& b) { return b.GetPersistDataAddress(); }},
      {"tzA", 196, 6, 38, 2,
       [](const Bootrom& b) {
         uint32_t a = 0, c = 0;
         ResultCode rc = b.GetTrustzoneWords(&a, &c);
         return rc == 0 ? a : static_cast<uint32_t>(rc);
       }},
      {"tzB", 200, 6, 38, 2,
       [](const Bootrom& b) {
         uint32_t a = 0, c = 0;
         ResultCode rc = b.GetTrustzoneWords(&a, &c);
         return rc == 0 ? c : static_cast<uint32_t>(rc);
       }},
      {"mfi", 204, 6, 43, 0xDEAD,
       [](const Bootrom& b) {
         uint8_t x = 0, y = 0;
         uint16_t z = 0;
         // Puts the three date parts back at the positions they were taken from. For 0x07E90C1F
         // they are 0x1F, 0x0C and 0x07E9, so a correct split gives the original word again.
         return b.GetOldestAllowedMFIDate(&x, &y, &z) ? (uint32_t(z) << 16 | y << 8 | x) : 0xDEAD;
       }},
      {"sfi", 208, 6, 43, 0xDEAD,
       [](const Bootrom& b) {
         uint8_t x = 0, y = 0;
         uint16_t z = 0;
         return b.GetOldestAllowedSFIDate(&x, &y, &z) ? (uint32_t(z) << 16 | y << 8 | x) : 0xDEAD;
       }},
  };
  for (const Gate& g : gates) {
    SCOPED_TRACE(g.name);
    const uint32_t value = 0x07E90C1F;  // distinct from every default
    // Tries the last version without the field, the first with it, and a later one. Subtracting 1
    // lowers just the minor number, as none of the rows has minor 0: V(6, 6) - 1 is version 6.5.
    for (uint32_t version : {V(g.major, g.minor) - 1, V(g.major, g.minor), V(6, 50)}) {
      BootromFields s = Fields(version, 256);
      s.words = {{g.offset, value}};
      Bootrom b;
      ASSERT_EQ(0, Load(b, BootromMetrics(s)));
      EXPECT_EQ(version >= V(g.major, g.minor) ? value : g.absent, g.get(b)) << std::hex << version;
    }
    // A record that claims the version but ends before the field: default.
    BootromFields shortRecord = Fields(V(6, 50), 128);
    Bootrom b;
    ASSERT_EQ(0, Load(b, BootromMetrics(shortRecord)));
    // The lowest offset in the table is 132, past the end of a 128-byte record, so each getter
    // must give its default despite the new version.
    EXPECT_EQ(g.absent, g.get(b));
  }
}

TEST(BootromTest, RecordLengthChecks) {
  struct Case {
    size_t bufferSize;
    int64_t lengthWord;
    ResultCode want;
  };
  // A buffer under 128 bytes is a bad argument, 4. A length word below 128 or beyond the buffer
  // makes the record itself bad, 2. A length word smaller than the buffer is fine, as 128 in 200
  // shows.
  const Case cases[] = {
      {127, 127, 4}, {128, 129, 2}, {200, 127, 2}, {200, 0xFFFFFFFF, 2}, {200, 128, 0}, {200, 200, 0},
  };
  for (const Case& c : cases) {
    BootromFields s = Fields(V(1, 0), 200);
    s.lengthWord = c.lengthWord;
    std::vector<uint8_t> bytes = BootromMetrics(s);
    // Resizing after the bytes are built lets the buffer size and the length word disagree.
    bytes.resize(c.bufferSize);
    Bootrom b;
    EXPECT_EQ(c.want, Load(b, bytes)) << c.bufferSize << " " << c.lengthWord;
    EXPECT_EQ(c.want == 0, b.IsValid());
  }
  Bootrom b;
  // A null pointer gets the same code as a buffer that is too short.
  EXPECT_EQ(4, b.LoadMetrics(nullptr, 200));
}

TEST(BootromTest, LengthWordBoundsTheCopy) {
  // Version 6.17 claims a flash id at 176, but the record ends at 176.
  BootromFields s = Fields(V(6, 17), 180);
  // The buffer does hold the flash ID in bytes 176 to 179. Only the shorter length word puts it
  // out of reach, so a copy sized by the buffer would fail this test.
  s.lengthWord = 176;
  s.words = {{176, 0x1234}};
  Bootrom b;
  ASSERT_EQ(0, Load(b, BootromMetrics(s)));
  uint32_t id = 0;
  EXPECT_EQ(109, b.GetFlashID(&id));
}

TEST(BootromTest, LoadingAgainReplacesTheRecord) {
  Bootrom b;
  ASSERT_EQ(0, Load(b, BootromMetrics(WithMctAndPairs(V(4, 1), BuildMct({Hwv(2, 3)}), {}))));
  // The record lists no pairs of its own, so this one comes from the MCT.
  EXPECT_EQ(1u, b.CountHWVPairs(nullptr, false));
  ASSERT_EQ(0, Load(b, BootromMetrics(Fields(V(1, 0), 128))));
  EXPECT_EQ(V(1, 0), b.GetMetricsVersion());
  const MemoryConfigTable* mct = nullptr;
  uint32_t bytes = 0;
  EXPECT_EQ(43, b.GetMCT(&mct, &bytes));
  // A record refused before it is copied leaves the held one in place; one
  // refused after the copy leaves the bootrom not valid.
  BootromFields bad = Fields(V(1, 0), 128);
  // The length 999 is larger than the 128-byte buffer, which is noticed before anything is copied.
  bad.lengthWord = 999;
  EXPECT_EQ(2, Load(b, BootromMetrics(bad)));
  EXPECT_TRUE(b.IsValid());
  EXPECT_EQ(V(1, 0), b.GetMetricsVersion());
  BootromFields lying = Fields(V(4, 0), 160);
  // Eight pairs from offset 150 would end at 166, past the 160 bytes. This is found only after the
  // new record has replaced the old one.
  lying.words = {{140, 150}, {144, 8}};
  EXPECT_EQ(2, Load(b, BootromMetrics(lying)));
  EXPECT_FALSE(b.IsValid());
}

TEST(BootromTest, EmbeddedMctCases) {
  const std::vector<uint8_t> mct = BuildMct({Hwv(1, 2)});
  // Each case damages one thing in a good record. Without the magic at the given offset, or with
  // an offset outside the record, there is simply no MCT and loading succeeds. Once the magic is
  // found, a wrong size, position or CRC refuses the record.
  struct Case {
    const char* name;
    std::function<void(BootromFields&)> tweak;
    ResultCode want;
    bool valid;
    bool hasMct;
  };
  // Adding 0x40000000 to the word count adds exactly 2^32 bytes. In 32-bit arithmetic that
  // vanishes and the size looks right again, so the check has to be made without wrapping.
  const Case cases[] = {
      {"good", [](BootromFields&) {}, 0, true, true},
      {"version 4.0 ignores it", [](BootromFields& s) { s.version = V(4, 0); }, 0, true, false},
      {"no magic at the offset", [](BootromFields& s) { s.blobs[1].second[0] ^= 0xFF; }, 0, true, false},
      {"magic at offset 128",
       [](BootromFields& s) {
         // Moves the MCT offset to 128 and puts the magic there, so that the position alone is at
         // fault.
         s.words[2].second = 128;
         s.blobs.push_back({128, {0x4A, 0x56, 0xBE, 0x92}});
       },
       2, false, false},
      {"words run past the record", [](BootromFields& s) { s.words[3].second += 1; }, 2, false, false},
      {"word count overflowing 32 bits", [](BootromFields& s) { s.words[3].second = 0x40000000u + s.words[3].second; },
       2, false, false},
      {"offset outside the record", [](BootromFields& s) { s.words[2].second = 0xFFFFFFFE; }, 0, true, false},
      {"bad CRC", [](BootromFields& s) { s.blobs[1].second[9] ^= 1; }, 43, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BootromFields s = WithMctAndPairs(V(4, 1), mct, {});
    c.tweak(s);
    Bootrom b;
    EXPECT_EQ(c.want, Load(b, BootromMetrics(s)));
    EXPECT_EQ(c.valid, b.IsValid());
    const MemoryConfigTable* table = nullptr;
    uint32_t bytes = 0;
    // GetMCT answers 43 both for a valid record without an MCT and for a refused one, so IsValid
    // is needed to tell them apart.
    EXPECT_EQ(c.hasMct ? 0 : 43, b.GetMCT(&table, &bytes));
    if (c.hasMct) {
      ASSERT_NE(nullptr, table);
      EXPECT_TRUE(table->IsValid());
      EXPECT_EQ(mct.size(), bytes);
    }
  }
}

TEST(BootromTest, PairsFromTheMctComeFirst) {
  // The first entry has another tag and holds words, not a pair, so it must be skipped when pairs
  // are counted: the MCT gives two.
  const std::vector<uint8_t> mct = BuildMct({MctWords(3, {0x01000000, 0x01FFFFFF}), Hwv(1, 0x11), Hwv(2, 0x22)});
  Bootrom b;
  ASSERT_EQ(0, Load(b, BootromMetrics(WithMctAndPairs(V(4, 1), mct, {{3, 0x33}, {4, 0x44}, {5, 0x55}}))));
  EXPECT_EQ(5u, b.GetHWVEntryCount(nullptr, false));
  // With the flag set, the MCT's pairs are left out and the three from the record's own table
  // remain.
  EXPECT_EQ(3u, b.GetHWVEntryCount(nullptr, true));
  const uint8_t want[5][2] = {{1, 0x11}, {2, 0x22}, {3, 0x33}, {4, 0x44}, {5, 0x55}};
  for (int i = 0; i < 5; ++i) {
    HWVPair p{0, 0};
    ASSERT_TRUE(b.GetHWVEntry(i, nullptr, false, &p)) << i;
    EXPECT_EQ(want[i][0], p.classId);
    EXPECT_EQ(want[i][1], p.value);
  }
  HWVPair p{0, 0};
  // Valid indexes run from 0 to 4. The first one past the end and a negative one are both refused.
  EXPECT_FALSE(b.GetHWVEntry(5, nullptr, false, &p));
  EXPECT_FALSE(b.GetHWVEntry(-1, nullptr, false, &p));
  // The flag also shifts the numbering: index 0 is now the first pair of the record's table, class
  // 3.
  ASSERT_TRUE(b.GetHWVEntry(0, nullptr, true, &p));
  EXPECT_EQ(3, p.classId);
  EXPECT_FALSE(b.GetHWVEntry(3, nullptr, true, &p));

  // Another MCT given in place of the embedded one.
  MemoryConfigTable other;
  const std::vector<uint8_t> otherBytes = BuildMct({Hwv(9, 0x99)});
  ASSERT_EQ(0, other.Load(otherBytes.data(), static_cast<uint32_t>(otherBytes.size()), 0));
  // The table passed in replaces the embedded MCT and its two pairs, giving 1 + 3 = 4. The
  // record's own pairs now start at index 1.
  EXPECT_EQ(4u, b.GetHWVEntryCount(&other, false));
  ASSERT_TRUE(b.GetHWVEntry(0, &other, false, &p));
  EXPECT_EQ(9, p.classId);
  ASSERT_TRUE(b.GetHWVEntry(1, &other, false, &p));
  EXPECT_EQ(3, p.classId);
}

TEST(BootromTest, LyingPairTablesAreRefused) {
  struct Case {
    const char* name;
    uint32_t offset;
    uint32_t count;
    ResultCode want;
  };
  // The table starts at 224 in a 256-byte record, so 16 pairs end exactly at 256 and 17 would end
  // at 258. The count 0x7FFFFFFF is there for overflow: doubled and added to 224 it wraps to 222
  // in 32 bits, which would look as if it fitted. With a count of 0 the offset is not checked.
  const Case cases[] = {
      {"negative count", 224, 0xFFFFFFFF, 2},
      {"count past the record", 224, 17, 2},
      {"huge count", 224, 0x7FFFFFFF, 2},
      {"offset inside the header", 128, 1, 2},
      {"offset past the record", 0xFFFFFFFF, 1, 2},
      {"fills the record exactly", 224, 16, 0},
      {"no pairs, any offset", 0, 0, 0},
  };
  for (const Case& c : cases) {
    BootromFields s = Fields(V(4, 0), 256);
    s.words = {{140, c.offset}, {144, c.count}};
    Bootrom b;
    EXPECT_EQ(c.want, Load(b, BootromMetrics(s))) << c.name;
    if (c.want == 0) {
      EXPECT_EQ(c.count, b.CountHWVPairs(nullptr, true)) << c.name;
    }
  }
}

TEST(BootromTest, ValidateMetricsRanges) {
  struct Case {
    const char* name;
    uint32_t version;
    uint32_t bootromVersion;
    uint32_t hardwareId;
    uint16_t bandHeader;
    ResultCode want;
  };
  // Each limit is tried on both sides: bootrom version top byte 5 passes and 6 fails, band header
  // 0x1FF passes and 0x200 fails. The last row shows that the band header is ignored when the
  // hardware ID has no band map.
  const Case cases[] = {
      {"plain", V(6, 0), 0x05FFFFFF, 0x400, 0, 0},
      {"metrics 7.0", V(7, 0), 0x01000000, 0x400, 0, 10},
      {"bootrom top byte 6", V(6, 0), 0x06000000, 0x400, 0, 10},
      {"band header 0x1FF", V(3, 0), 0x01000000, 0x80000400, 0x01FF, 0},
      {"band header 0x200", V(3, 0), 0x01000000, 0x80000400, 0x0200, 10},
      {"band header 0x200 without a band map", V(3, 0), 0x01000000, 0x400, 0x0200, 0},
  };
  for (const Case& c : cases) {
    BootromFields s = Fields(c.version, 160);
    s.bootromVersion = c.bootromVersion;
    s.hardwareId = c.hardwareId;
    s.bandHeader = c.bandHeader;
    s.bands = 1;
    Bootrom b;
    EXPECT_EQ(c.want, Load(b, BootromMetrics(s))) << c.name;
    EXPECT_TRUE(b.IsValid()) << c.name;  // range errors leave the metrics loaded
    // Asking again gives the same code as loading did, so a caller can repeat the check later.
    EXPECT_EQ(c.want, b.ValidateMetrics()) << c.name;
  }
}

TEST(BootromTest, SecurityAndBands) {
  struct Case {
    uint32_t version;
    uint32_t securityDisabled;
    bool enabled;
    bool ungated;
  };
  // In version 2.0 the gated answer is false even though the word does not disable security. From
  // 2.1 both answers follow the word, where 1 means disabled.
  const Case cases[] = {{V(2, 0), 0, false, true}, {V(2, 1), 0, true, true}, {V(2, 1), 1, false, false}};
  for (const Case& c : cases) {
    BootromFields s = Fields(c.version, 128);
    s.securityDisabled = c.securityDisabled;
    Bootrom b;
    ASSERT_EQ(0, Load(b, BootromMetrics(s)));
    EXPECT_EQ(c.enabled, b.IsSecurityEnabled());
    EXPECT_EQ(c.ungated, b.IsSecurityEnabledUngated());
  }
  struct Bands {
    uint32_t hardwareId;
    uint16_t bands;
    bool has;
    bool valid;
  };
  // The maps 0 and 0xFFFF are not valid for hardware that has bands. Without bands there is
  // nothing to judge, so the map 0 counts as valid.
  const Bands bandCases[] = {{0x80000000, 0, true, false},
                             {0x80000000, 0xFFFF, true, false},
                             {0x80000000, 5, true, true},
                             {0x00000400, 0, false, true}};
  for (const Bands& c : bandCases) {
    BootromFields s = Fields(V(3, 0), 160);
    s.hardwareId = c.hardwareId;
    s.bands = c.bands;
    Bootrom b;
    // A band map that is not valid does not make loading fail; callers have to ask IsBandMapValid.
    ASSERT_EQ(0, Load(b, BootromMetrics(s)));
    EXPECT_EQ(c.has, b.HasSupportedBands());
    EXPECT_EQ(c.valid, b.IsBandMapValid());
  }
}

TEST(BootromTest, ExternalMctAndPairs) {
  const std::vector<uint8_t> mct = BuildMct({Hwv(1, 7)});
  const std::vector<uint8_t> pairs = fixtures::HwvPairs({{2, 8}, {3, 9}});
  BootromFields s = Fields(V(6, 6), 256 + static_cast<uint32_t>(mct.size()));
  // Bit 0 of the options word at 132 marks the MCT and pairs as external. No blobs are added, so
  // the record only describes the tables, and their bytes arrive in separate buffers.
  s.words = {{132, 1}, {140, 224}, {144, 2}, {148, 256}, {152, static_cast<uint32_t>(mct.size() / 4)}};
  const std::vector<uint8_t> record = BootromMetrics(s);

  Bootrom b;
  ASSERT_EQ(0, b.LoadMetricsExternal(record.data(), record.size(), mct.data(), mct.size(), pairs.data(), pairs.size()));
  EXPECT_TRUE(b.HasExternalMCT());
  // One pair from the external MCT and two from the external pair buffer.
  EXPECT_EQ(3u, b.GetHWVEntryCount(nullptr, false));
  HWVPair p{0, 0};
  ASSERT_TRUE(b.GetHWVEntry(2, nullptr, false, &p));
  EXPECT_EQ(3, p.classId);
  EXPECT_EQ(9, p.value);
  const MemoryConfigTable* table = nullptr;
  uint32_t bytes = 0;
  ASSERT_EQ(0, b.GetMCT(&table, &bytes));
  EXPECT_EQ(mct.size(), bytes);

  struct Case {
    const char* name;
    size_t mctSize;
    size_t pairsSize;
    uint32_t hwvOffset;
    uint32_t hwvCount;
    ResultCode want;
  };
  // Two pairs need 4 bytes, so a 3-byte buffer is refused. A pair offset inside the header is
  // refused here even with a count of 0, unlike in LoadMetrics, where offset 0 with no pairs is
  // accepted.
  const Case cases[] = {
      {"pair area shorter than the count", mct.size(), 3, 224, 2, 2},
      {"mct blob shorter than its words", mct.size() - 1, 4, 224, 2, 2},
      {"pair offset inside the header, no pairs", mct.size(), 4, 100, 0, 2},
      {"negative pair count", mct.size(), 4, 224, 0xFFFFFFFE, 2},
      {"pairs past the record", mct.size(), 4, 0xFFFFFFFF, 2, 2},
  };
  for (const Case& c : cases) {
    // Works on a copy, so the damage of one case does not carry over to the next.
    BootromFields t = s;
    t.words[1].second = c.hwvOffset;
    t.words[2].second = c.hwvCount;
    const std::vector<uint8_t> r = BootromMetrics(t);
    Bootrom e;
    EXPECT_EQ(c.want, e.LoadMetricsExternal(r.data(), r.size(), mct.data(), c.mctSize, pairs.data(), c.pairsSize))
        << c.name;
    EXPECT_FALSE(e.IsValid()) << c.name;
  }
  Bootrom e;
  // A missing buffer is a bad argument, 4, while the sizes that do not match the record gave 2.
  EXPECT_EQ(4, e.LoadMetricsExternal(record.data(), record.size(), nullptr, 0, pairs.data(), 4));
  EXPECT_EQ(4, e.LoadMetricsExternal(record.data(), record.size(), mct.data(), mct.size(), nullptr, 0));
  // A blob without the magic leaves the record without an MCT.
  const std::vector<uint8_t> noMagic(8, 0);
  ASSERT_EQ(0, e.LoadMetricsExternal(record.data(), record.size(), noMagic.data(), noMagic.size(), pairs.data(),
                                     pairs.size()));
  // The pairs remain usable without the MCT: both external ones are still counted.
  EXPECT_EQ(43, e.GetMCT(&table, &bytes));
  EXPECT_EQ(2u, e.GetHWVEntryCount(nullptr, false));
}

TEST(BootromTest, OverrideAndDeviceRecords) {
  Bootrom b;
  // An override needs an ID and OS types together; one without the other is refused with 2. Zero
  // for both is the way to clear it.
  EXPECT_EQ(2, b.SetHardwareIDOverride(0x1234, 0));
  EXPECT_EQ(0u, b.GetHardwareIDOverride());
  EXPECT_EQ(2, b.SetHardwareIDOverride(0, 4));
  EXPECT_EQ(0, b.SetHardwareIDOverride(0x1234, 4));
  EXPECT_EQ(0x1234u, b.GetHardwareIDOverride());
  EXPECT_EQ(4u, b.GetHardwareIDOverrideOSTypes());
  EXPECT_EQ(0, b.SetHardwareIDOverride(0, 0));
  EXPECT_EQ(0u, b.GetHardwareIDOverride());

  fixtures::Bytes mode;
  mode.U32(1).U32(5);
  // A boot mode is two 32-bit words, so 7 bytes is one short. The refused call must not leave a
  // half-filled record behind.
  EXPECT_EQ(2, b.SetBootMode(mode.Data(), 7));
  EXPECT_EQ(nullptr, b.GetBootMode());
  ASSERT_EQ(0, b.SetBootMode(mode.Data(), mode.Size()));
  ASSERT_NE(nullptr, b.GetBootMode());
  EXPECT_EQ(1u, b.GetBootMode()->mode);
  EXPECT_EQ(5u, b.GetBootMode()->remainingBootCount);
  // Null with size 0 removes the boot mode and counts as success.
  EXPECT_EQ(0, b.SetBootMode(nullptr, 0));
  EXPECT_EQ(nullptr, b.GetBootMode());

  fixtures::Bytes count(24, 0);
  // The regions' counts are 16-bit values at 6 and 8, with the maximum at 10. Distinct counts 2
  // and 4 show that region 1 is read from its own place.
  count.PutU32(0, 3).PutU8(4, 1).PutU8(5, 0).PutU16(6, 2).PutU16(8, 4).PutU16(10, 4);
  EXPECT_EQ(2, b.SetBootCountInfo(count.Data(), 23));
  ASSERT_EQ(0, b.SetBootCountInfo(count.Data(), count.Size()));
  EXPECT_EQ(4u, b.GetBootCountInfo()->region1Count);
  EXPECT_EQ(4u, b.GetBootCountInfo()->maximum);

  fixtures::Bytes secure(76, 0);
  secure.PutU32(0, 0xA).PutU32(4, 0xB).PutU32(8, 0xC);
  EXPECT_EQ(2, b.SetSecureBootInfo(secure.Data(), 75));
  ASSERT_EQ(0, b.SetSecureBootInfo(secure.Data(), secure.Size()));
  EXPECT_EQ(0xCu, b.GetSecureBootInfo()->retryCount);
  // Here null is reported as a bad argument, 4, unlike for the boot mode, yet the record held
  // before is dropped all the same.
  EXPECT_EQ(4, b.SetSecureBootInfo(nullptr, 0));
  EXPECT_EQ(nullptr, b.GetSecureBootInfo());
}

}  // namespace
}  // namespace VTX_PXK
