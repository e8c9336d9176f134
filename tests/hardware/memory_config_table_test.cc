/*
 * Checks how a memory config table is chosen, validated, walked and printed. Load takes a blob
 * that starts with the magic, or else a built-in table picked by hardware id; version and CRC then
 * decide whether the object is valid, and the finders, getters and Print work on what was
 * accepted. Result 0 means loaded, 8 no table for the id, 10 a major version above 1, and 43 a
 * table that fails the walk or the CRC. The rule ids that pick a built-in table are shared state,
 * set before and emptied after each fixture test.
 */
#include "hardware/memory_config_table.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "data/model_rules.h"
#include "fixtures/metrics_fixtures.h"
#include "support/recording_notifier.h"

namespace VTX_PXK {
namespace {

using fixtures::BuildMct;
using fixtures::MctEntry;
using fixtures::MctWords;
using fixtures::ZlibCrc32;

// Hardware ids used with the model rules: families 0x41/0x42 choose table A
// (0x4233 excluded), family 0x51 chooses table B.
class MctTest : public ::testing::Test {
 protected:
  // A family is compared with bits 8 to 15 of the hardware id, so 0x12344301 belongs to family
  // 0x43 whatever its upper half holds. The excluded list wins over the family list: 0x4233 gets
  // no table although family 0x42 is listed, while 0x4234 gets table A.
  void SetUp() override {
    SetModelRuleIds(kMctRuleTableAFamilies, {0x41, 0x42, 0x43});
    SetModelRuleIds(kMctRuleTableAExcluded, {0x4233});
    SetModelRuleIds(kMctRuleTableBFamilies, {0x51});
  }
  // The rule lists live outside the fixture object, so they have to be emptied here; ids left
  // behind would let a later test fall back to a built-in table it does not expect.
  void TearDown() override {
    SetModelRuleIds(kMctRuleTableAFamilies, {});
    SetModelRuleIds(kMctRuleTableAExcluded, {});
    SetModelRuleIds(kMctRuleTableBFamilies, {});
  }
};

// The layout that the offset arithmetic in the tests relies on: 8 bytes of magic and version, then
// entries of 12, 8, 12 and 4 bytes, which puts the CRC entry at offset 44. That entry takes 8
// bytes and 4 more follow it, 56 bytes in all. MctWords puts two single bytes behind type and
// length and then the 32-bit words, while MctEntry takes the raw payload behind type and length.
std::vector<uint8_t> SampleTable() {
  return BuildMct({
      MctWords(MCT_FLASH_CHIP, {0x01000000, 0x01FFFFFF}),
      MctEntry{MCT_ERASED, {0, 0, 0, 0, 0, 0}},
      MctWords(MCT_OS_FIXED, {0x01010000, 0x017FFFFF}),
      MctWords(MCT_HWV_ENTRY, {}, 0x05, 0x11),
  });
}

// The 72 covered bytes are the 8-byte header plus entries of 12, 8, 16, 8 and 20 bytes. The CRC
// entry starts right behind them, with its type at 72 and its value at 76, after two fill bytes.
TEST_F(MctTest, BuiltinTablesCarryTheCrcOfTheirFirst72Bytes) {
  struct Case {
    const uint8_t* table;
    uint32_t crc;
  } cases[] = {{MemoryConfigTable::kBuiltinTableA, 0xD00BFA97}, {MemoryConfigTable::kBuiltinTableB, 0x4DA3FC56}};
  for (const Case& c : cases) {
    EXPECT_EQ(ZlibCrc32(c.table, 72), c.crc);
    EXPECT_EQ(c.table[72], MCT_CRC);
    uint32_t stored;
    std::memcpy(&stored, c.table + 76, 4);  // little-endian host in the test only
    EXPECT_EQ(stored, c.crc);
    // Equal CRCs of two four-byte inputs stand in for a byte comparison: the tail behind the CRC
    // entry must be all 0xFF.
    EXPECT_EQ(ZlibCrc32(c.table + 80, 4), ZlibCrc32("\xFF\xFF\xFF\xFF", 4));
  }
}

// Load gets no blob here, so the id alone decides. 0x5233 shows that an id needs a listed family:
// 0x52 is in neither list, so the result is 8 and the getters answer 0.
TEST_F(MctTest, HardwareIdChoosesTheBuiltinTable) {
  struct Case {
    uint32_t hardwareId;
    ResultCode result;
    uint32_t crc;
  } cases[] = {
      {0x00004100, 0, 0xD00BFA97}, {0x12344301, 0, 0xD00BFA97}, {0x00004234, 0, 0xD00BFA97}, {0x00004233, 8, 0},
      {0x00005100, 0, 0x4DA3FC56}, {0x00005233, 8, 0},          {0x00000000, 8, 0},
  };
  for (const Case& c : cases) {
    MemoryConfigTable t;
    EXPECT_EQ(t.Load(nullptr, 0, c.hardwareId), c.result) << std::hex << c.hardwareId;
    EXPECT_EQ(t.IsValid(), c.result == 0);
    EXPECT_EQ(t.GetCRC(), c.crc);
    EXPECT_EQ(t.GetSize(), c.result == 0 ? kMctBuiltinSize : 0u);
    if (c.result == 0) {
      EXPECT_EQ(t.GetVersion(), 0x00010000u);
      // The count includes the CRC entry itself: five entries with data plus the CRC.
      EXPECT_EQ(t.CountEntries(MCT_ANY), 6u);
    }
  }
}

TEST_F(MctTest, BlobWithoutMagicFallsBackToTheBuiltinTable) {
  std::vector<uint8_t> blob = SampleTable();
  // One flipped bit in the first byte is enough to lose the magic, so the rest of the blob is
  // ignored and the hardware id decides.
  blob[0] ^= 1;
  MemoryConfigTable t;
  EXPECT_EQ(t.Load(blob.data(), static_cast<uint32_t>(blob.size()), 0x5100), 0);
  EXPECT_EQ(t.GetCRC(), 0x4DA3FC56u);
  // The same object is loaded again. A family without a rule leaves no table to fall back to, so
  // the result is 8 and not a complaint about the blob.
  EXPECT_EQ(t.Load(blob.data(), static_cast<uint32_t>(blob.size()), 0x9900), 8);
  // Fewer than 4 bytes hold no magic.
  const uint8_t threeBytes[] = {0x4A, 0x56, 0xBE};
  EXPECT_EQ(t.Load(threeBytes, sizeof(threeBytes), 0x4100), 0);
  EXPECT_EQ(t.GetCRC(), 0xD00BFA97u);
  // An intact table, so only the size of 0 can be what makes Load turn to the built-in table.
  const std::vector<uint8_t> good = SampleTable();
  EXPECT_EQ(t.Load(good.data(), 0, 0x4100), 0) << "size 0 means no blob";
  EXPECT_EQ(t.GetCRC(), 0xD00BFA97u);
}

// The major version is the upper half of the version word. 0x00020000 has major 2 and is refused
// with 10, while 0x0001FFFF has major 1 and is accepted however large its lower half is. The
// refusal holds even though family 0x41 has a built-in table, because a blob with the magic is
// never replaced by one.
TEST_F(MctTest, MajorVersionAboveOneIsRefused) {
  std::vector<uint8_t> v2 = BuildMct({MctWords(MCT_PASSWORD, {0x1000})}, 0x00020000);
  MemoryConfigTable t(v2.data(), static_cast<uint32_t>(v2.size()), 0x4100);
  EXPECT_FALSE(t.IsValid());
  EXPECT_EQ(t.Load(v2.data(), static_cast<uint32_t>(v2.size()), 0x4100), 10);
  EXPECT_FALSE(t.IsValid());
  EXPECT_EQ(t.GetSize(), 0u);
  EXPECT_EQ(t.FindEntry(MCT_ANY), nullptr);
  std::vector<uint8_t> v1 = BuildMct({MctWords(MCT_PASSWORD, {0x1000})}, 0x0001FFFF);
  EXPECT_EQ(t.Load(v1.data(), static_cast<uint32_t>(v1.size()), 0), 0);
  EXPECT_EQ(t.GetVersion(), 0x0001FFFFu);
}

// Flips one bit at each offset in turn and predicts the result from the position. In the CRC
// entry, a changed type hides the entry, a changed length (8 becomes 0x48) runs past the end, and
// a changed value no longer matches, so all three end with 43. Hardware id 0 matches no rule,
// which makes a lost magic show up as 8 instead of a silent fallback.
TEST_F(MctTest, EveryByteBeforeTheCrcEntryIsCovered) {
  const std::vector<uint8_t> good = SampleTable();
  // The 8-byte CRC entry and the 4 bytes behind it make up the last 12 bytes.
  const size_t crcAt = good.size() - 12;
  ASSERT_EQ(good[crcAt], MCT_CRC);
  for (size_t i = 0; i < good.size(); ++i) {
    std::vector<uint8_t> blob = good;
    blob[i] ^= 0x40;
    MemoryConfigTable t;
    ResultCode r = t.Load(blob.data(), static_cast<uint32_t>(blob.size()), 0);
    // The default covers the lower version half, the entries and the CRC entry's type, length and
    // value. A changed major version also breaks the CRC, so its result of 10 shows that the
    // version is checked first.
    ResultCode want = 43;
    if (i < 4) {
      want = 8;  // no magic and no built-in table for id 0
    } else if (i == 6 || i == 7) {
      want = 10;  // the major version rose above 1
    } else if (i == crcAt + 2 || i == crcAt + 3 || i >= crcAt + 8) {
      want = 0;  // the CRC entry's fill bytes and what follows it are not covered
    }
    EXPECT_EQ(r, want) << i;
    EXPECT_EQ(t.IsValid(), want == 0) << i;
  }
}

// Each blob starts with the magic and breaks the walk towards the CRC entry in a different way.
// They are loaded with an id that does have a built-in table, so 43 also shows that a broken table
// is not replaced. Afterwards the object must behave as empty.
TEST_F(MctTest, MalformedWalksEndWithAnError) {
  struct Case {
    const char* name;
    std::vector<uint8_t> blob;
  };
  // The third member overrides the length byte. A walk that trusted a length of 0 would stay on
  // this entry forever.
  std::vector<uint8_t> zeroLength = BuildMct({MctEntry{MCT_PASSWORD, {0, 0, 0, 0, 0, 0}, 0}});
  std::vector<uint8_t> endFirst = BuildMct({MctEntry{MCT_END, {0, 0}}});
  std::vector<uint8_t> noCrc = BuildMct({MctWords(MCT_PASSWORD, {1})}, 0x0001001C, false, true);
  // The last two arguments leave out the CRC entry and the bytes after it, so the table is the
  // 8-byte header and one 8-byte entry. Byte 9 is that entry's length: claiming 40 bytes from
  // offset 8 reaches 48 in a table of 16.
  std::vector<uint8_t> pastEnd = BuildMct({MctWords(MCT_PASSWORD, {1})}, 0x0001001C, false, false);
  pastEnd[9] = 40;  // the entry claims more bytes than the table has
  std::vector<uint8_t> shortCrc = BuildMct({}, 0x0001001C, false, false);
  // Six bytes hold type, length, two fill bytes and only half of the 4-byte CRC, so the value must
  // not be read.
  shortCrc.insert(shortCrc.end(), {MCT_CRC, 6, 0, 0, 0, 0});
  std::vector<uint8_t> lengthByteMissing = BuildMct({}, 0x0001001C, false, false);
  // The table ends at the type byte, at offset 8, so reading a length at offset 9 would already
  // leave the buffer.
  lengthByteMissing.push_back(MCT_PASSWORD);
  const Case cases[] = {{"zero length before crc", zeroLength},
                        {"end before crc", endFirst},
                        {"no crc", noCrc},
                        {"entry past end", pastEnd},
                        {"crc entry too short", shortCrc},
                        {"length byte missing", lengthByteMissing}};
  for (const Case& c : cases) {
    MemoryConfigTable t;
    EXPECT_EQ(t.Load(c.blob.data(), static_cast<uint32_t>(c.blob.size()), 0x4100), 43) << c.name;
    EXPECT_FALSE(t.IsValid());
    EXPECT_EQ(t.FindEntry(MCT_ANY), nullptr);
    EXPECT_EQ(t.CountEntries(MCT_ANY), 0u);
    EXPECT_EQ(t.GetCRC(), 0u);
  }
}

TEST_F(MctTest, EveryTruncationIsRefusedOrFallsBack) {
  const std::vector<uint8_t> good = SampleTable();
  // From here on the CRC entry is whole. With the 56-byte sample this is 52: sizes 1 to 3 hold no
  // magic (8), 4 to 51 lose the CRC entry or part of it (43), and 52 to 55 miss only uncovered
  // tail bytes (0).
  const size_t crcEnd = good.size() - 4;
  for (size_t n = 1; n < good.size(); ++n) {
    std::vector<uint8_t> blob(good.begin(), good.begin() + n);  // exact size, so ASan sees overreads
    MemoryConfigTable t;
    ResultCode r = t.Load(blob.data(), static_cast<uint32_t>(n), 0);
    EXPECT_EQ(r, n < 4 ? 8 : (n < crcEnd ? 43 : 0)) << n;
  }
}

// A blob that starts with the magic is the table, however short: it is
// copied and refused by its CRC check, never replaced by a built-in table.
TEST_F(MctTest, ShortBlobWithTheMagicIsCopiedAndRefused) {
  // At full length the blob holds three of the four version bytes. Result 43 instead of 10 shows
  // that a version is not judged until all of it is present.
  const uint8_t bytes[] = {0x4A, 0x56, 0xBE, 0x92, 0x00, 0x00, 0x02};  // a major byte 2 that is not whole
  for (uint32_t n = 4; n <= sizeof(bytes); ++n) {
    // The first id has a built-in table and the second has none; the result must be the same for
    // both.
    for (uint32_t hardwareId : {0x4100u, 0x9900u}) {
      std::vector<uint8_t> blob(bytes, bytes + n);  // exact size, so ASan sees overreads
      MemoryConfigTable t;
      EXPECT_EQ(t.Load(blob.data(), n, hardwareId), 43) << n << " " << std::hex << hardwareId;
      EXPECT_FALSE(t.IsValid());
      EXPECT_EQ(t.GetSize(), 0u);
      EXPECT_EQ(t.GetCRC(), 0u);
    }
  }
}

TEST_F(MctTest, FindEntryVisitsEveryEntryAndStopsAtTheEnd) {
  std::vector<uint8_t> blob = SampleTable();
  MemoryConfigTable t(blob.data(), static_cast<uint32_t>(blob.size()), 0);
  ASSERT_TRUE(t.IsValid());
  std::vector<int> types;
  // A null start gives the first entry, and passing an entry gives the next one. The walk ends
  // with null after the CRC entry, because the end marker is not reported as an entry.
  for (const uint8_t* e = t.FindEntry(MCT_ANY); e; e = t.FindEntry(MCT_ANY, e)) types.push_back(e[0]);
  EXPECT_EQ(types, (std::vector<int>{MCT_FLASH_CHIP, MCT_ERASED, MCT_OS_FIXED, MCT_HWV_ENTRY, MCT_CRC}));
  EXPECT_EQ(t.CountEntries(MCT_ERASED), 1u);
  EXPECT_EQ(t.CountEntries(MCT_END), 0u);
  const uint8_t* os = t.FindEntry(MCT_OS_FIXED);
  ASSERT_NE(os, nullptr);
  // The view covers the whole entry, head included, so the words start at offset 4 and the size is
  // 4 + 2 * 4 = 12.
  ByteView v = MemoryConfigTable::GetEntryView(os);
  EXPECT_EQ(v.Size(), 12u);
  EXPECT_EQ(v.U32(4), 0x01010000u);
  EXPECT_EQ(v.U32(8), 0x017FFFFFu);
  // The search resumes behind the given entry, so the only entry of this type is not found twice.
  EXPECT_EQ(t.FindEntry(MCT_OS_FIXED, os), nullptr);
  EXPECT_EQ(t.GetCRC(), ZlibCrc32(blob.data(), blob.size() - 12));
  // A pointer that is not inside the table answers nothing.
  uint8_t outside[12] = {MCT_OS_FIXED, 12};
  EXPECT_EQ(t.FindEntry(MCT_ANY, outside), nullptr);
}

// The CRC covers only what comes before its own entry, so this table is valid in spite of its
// broken tail. Header, password entry and CRC entry take 24 bytes; the tail entry claims 12 more
// but the table has 30 bytes, so finding, counting and printing all stop after two entries.
TEST_F(MctTest, EntriesAfterTheCrcThatRunPastTheTableEndTheWalk) {
  std::vector<uint8_t> blob = BuildMct({MctWords(MCT_PASSWORD, {0x2000})}, 0x0001001C, true, false);
  blob.insert(blob.end(), {MCT_OS_FIXED, 12, 0, 0, 0x00, 0x10});  // claims 12 bytes, holds 6
  MemoryConfigTable t(blob.data(), static_cast<uint32_t>(blob.size()), 0);
  ASSERT_TRUE(t.IsValid());
  EXPECT_EQ(t.CountEntries(MCT_ANY), 2u);
  EXPECT_EQ(t.FindEntry(MCT_OS_FIXED), nullptr);
  RecordingNotifier rec;
  t.Print(&rec, 2, nullptr);
  EXPECT_EQ(rec.printed.find("OS Fixed"), std::string::npos);
}

// The report appears at exactly level 2; lower and higher levels print nothing. An end that the
// entry does not fix is shown as question marks: the start of a dynamic file system and the end of
// a dynamic OS.
TEST_F(MctTest, PrintOfTableAAtLevelTwoOnly) {
  MemoryConfigTable t(nullptr, 0, 0);
  ASSERT_EQ(t.Load(nullptr, 0, 0x4100), 0);
  for (int level : {-1, 0, 1, 3, 4}) {
    RecordingNotifier rec;
    t.Print(&rec, level, "Device");
    EXPECT_EQ(rec.printed, "") << level;
  }
  RecordingNotifier rec;
  t.Print(&rec, 2, nullptr);
  // The escaped question mark in the expected text keeps two question marks and a dash from
  // forming a trigraph, which would turn into a tilde. The sector count is the range divided by
  // the virtual size: 0x4000 / 8192 = 2.
  EXPECT_EQ(rec.printed,
            "\n    Mem Config Table (ver 1.0):\n"
            "        Flash Chip:   0x01000000-0x017FFFFF Chip 0, Sub 0\n"
            "        Password:     0x017F4000\n"
            "        FS Dynamic:   0x???????\?-0x017EFFFF Virt 65536, Phys 65536\n"
            "        OS Dynamic:   0x01010000-0x????????\n"
            "        OS NV:        0x017F0000-0x017F3FFF Virt 8192, Phys 8192, Sectors 2\n"
            "        CRC:          0xD00BFA97\n"
            "\n");
  RecordingNotifier labelled;
  t.Print(&labelled, 2, "Device");
  EXPECT_EQ(labelled.printed.substr(0, 45), "\n    Mem Config Table (ver 1.0) (Device):\n   ");
  // An object that was never loaded prints nothing, not even the heading.
  MemoryConfigTable empty;
  RecordingNotifier none;
  empty.Print(&none, 2, nullptr);
  EXPECT_EQ(none.printed, "");
}

// Returns just the text printed for one entry, by cutting off the heading and everything from the
// CRC line on. The bracketed return values match no expected line, so a failure before the
// comparison shows its cause in the test output. The heading says 1.28 because the builder's
// default version has 0x1C in its lower half.
std::string PrintOne(const MctEntry& entry) {
  std::vector<uint8_t> blob = BuildMct({entry});
  MemoryConfigTable t(blob.data(), static_cast<uint32_t>(blob.size()), 0);
  if (!t.IsValid()) return "<invalid>";
  RecordingNotifier rec;
  t.Print(&rec, 2, nullptr);
  const std::string head = "\n    Mem Config Table (ver 1.28):\n";
  std::string s = rec.printed;
  if (s.compare(0, head.size(), head) != 0) return "<bad head>";
  s = s.substr(head.size());
  size_t crc = s.find("        CRC:");
  return crc == std::string::npos ? "<no crc>" : s.substr(0, crc);
}

// Ends are inclusive throughout. OS Fixed 0x01010000-0x017FFFFF is 0x7F0000 bytes, printed as
// 8128kB, and blocks 4-9 total 6. Byte ranges count sectors by the virtual size where the entry
// has one (256 / 128 = 2) and otherwise by the physical size (256 / 64 = 4). A size of 0 must give
// 0 sectors rather than a division by zero.
TEST_F(MctTest, PrintFormatsEveryEntryType) {
  const uint32_t a = 0x100, b = 0x1FF;  // a range of 256 bytes
  // Payload of the entry with a name: type, flags, 12 name bytes, then the first and last block.
  // The name fills its field completely, so printing has to stop after 12 characters or it would
  // run into the block numbers.
  std::vector<uint8_t> dyr = {0x07, 0x81};
  for (char c : std::string("ABCDEFGHIJKL")) dyr.push_back(static_cast<uint8_t>(c));  // no terminator
  fixtures::Bytes dyrWords;
  dyrWords.Raw(dyr).U32(10).U32(19);
  // The two bytes after type and length are printed in different ways. Some entries show them as
  // separate numbers, others join them into one value with the low byte first: 2, 1 gives type 258
  // and 0x34, 0x12 gives flags 0x1234. The last three cases are shorter than their layout needs,
  // for example an OS NV entry of 12 bytes that has room for two of its four words.
  struct Case {
    MctEntry entry;
    const char* line;
  } cases[] = {
      {MctEntry{MCT_ERASED, {0, 0}}, "        Erased Entry\n"},
      {MctWords(MCT_OS_FIXED, {0x01010000, 0x017FFFFF}), "        OS Fixed:     0x01010000-0x017FFFFF Size 8128kB\n"},
      {MctWords(MCT_OS_DYNAMIC, {0x01010000}), "        OS Dynamic:   0x01010000-0x????????\n"},
      {MctWords(MCT_FLASH_CHIP, {a, b}, 2, 3), "        Flash Chip:   0x00000100-0x000001FF Chip 2, Sub 3\n"},
      {MctWords(MCT_MAPPING, {a, b, 0x8000}), "        Mapping:      0x00000100-0x000001FF -> 0x00008000\n"},
      {MctWords(MCT_OS_NV, {0x40, a, b, 0x80}),
       "        OS NV:        0x00000100-0x000001FF Virt 128, Phys 64, Sectors 2\n"},
      {MctWords(MCT_QC_NV, {0x40, a, b, 0x80}),
       "        QualComm NV:  0x00000100-0x000001FF Virt 128, Phys 64, Sectors 2\n"},
      {MctWords(MCT_FS_FIXED, {0x40, a, b, 0}),
       "        FS Fixed:     0x00000100-0x000001FF Virt 0, Phys 64, Sectors 0\n"},
      {MctWords(MCT_FS_DYNAMIC, {0x40, b, 0x80}), "        FS Dynamic:   0x???????\?-0x000001FF Virt 128, Phys 64\n"},
      {MctWords(MCT_PASSWORD, {0x4000}), "        Password:     0x00004000\n"},
      {MctWords(MCT_HWV_ENTRY, {}, 0x0A, 0xF1), "        HWV Entry:    0x0A - 0xF1\n"},
      {MctWords(MCT_BRANDING, {a, b}), "        Branding:     0x00000100-0x000001FF\n"},
      {MctWords(MCT_APPSTORE, {a, b, 0x40}), "        AppStore:     0x00000100-0x000001FF Phys 64, Sectors 4\n"},
      {MctWords(MCT_BESSART, {a, b, 0}), "        Bessart:      0x00000100-0x000001FF Phys 0, Sectors 0\n"},
      {MctWords(MCT_INSTALLER, {a, b}), "        OS Installer: 0x00000100-0x000001FF\n"},
      {MctWords(MCT_DSP_OS, {a, b}), "        DSP OS:       0x00000100-0x000001FF\n"},
      {MctWords(MCT_OS_EXTENDED, {a, b}), "        OS Extended:  0x00000100-0x000001FF\n"},
      {MctWords(MCT_BSN_REGION, {a, b}), "        BSNRegion:    0x00000100-0x000001FF\n"},
      {MctWords(MCT_FS_DYNAMIC_MINSTART, {0x40, b, 0x80, 0x180}),
       "        FS Dyn Min:   0x???????\?-0x000001FF Virt 128, Phys 64, start >= 0x00000180\n"},
      {MctWords(MCT_FS_FIXED_MINSTART, {0x40, a, b, 0x80, 0x180}),
       "        FS Fix Min:   0x00000100-0x000001FF Virt 128, Phys 64, Sectors 2, start >= 0x00000180\n"},
      {MctWords(MCT_BOOTROM_START, {a, b}), "        Bootrom:      0x00000100-0x000001FF\n"},
      {MctWords(MCT_BOOTROM_NAND, {0, 3}), "        Bootrom:      blocks 0-3\n"},
      {MctWords(MCT_OS_DYNAMIC_NAND, {4}), "        OS Dynamic:   blocks 4-????\n"},
      {MctWords(MCT_FS_DYNAMIC_NAND, {99}), "        FS Dynamic:   blocks ???\?-99\n"},
      {MctWords(MCT_OS_FIXED_NAND, {4, 9}), "        OS Fixed:     blocks 4-9\n"},
      {MctWords(MCT_FS_FIXED_NAND, {4, 9}), "        FS Fixed:     blocks 4-9, total = 6\n"},
      {MctWords(MCT_FLASH_CHIP_NAND, {0, 1023}, 1, 0), "        Flash Chip:   blocks 0-1023, Chip 1, Sub 0\n"},
      {MctWords(MCT_OS_NV_NAND, {4, 9}), "        OS NV:        blocks 4-9, total 6\n"},
      {MctWords(MCT_INSTALLER_NAND, {4, 9}), "        OS Installer: blocks 4-9\n"},
      {MctWords(MCT_EFS_MODEM_PARTITION, {4, 9}), "        Modem EFS:    blocks 4-9, total = 6\n"},
      {MctWords(MCT_EFS_APPS_PARTITION, {4, 9}), "        Apps EFS:     blocks 4-9, total = 6\n"},
      {MctWords(MCT_FAT_FS_NAND, {4, 9}), "        FS Nand FAT:  blocks 4-9, total = 6\n"},
      {MctWords(MCT_RAM_CHIP, {0x80000000, 0x8FFFFFFF}, 0xF4, 0),
       "        RAM Chip:     0x80000000-8FFFFFFF, Bank Size 1048576\n"},
      {MctWords(MCT_UMP_FIXED_NAND, {4, 9}), "        UMP Fixed:    blocks 4-9, total = 6\n"},
      {MctWords(MCT_ENHANCED_NAND, {4, 9}), "        MMC Enhanced: blocks 4-9, total 6\n"},
      {MctWords(MCT_NAND_CFG, {0xAB, 0xCDEF}, 2, 1), "        NAND Config:  type 258, data 0x000000ab 0x0000cdef\n"},
      {MctWords(MCT_FS_NATIVE_NAND, {4, 9}), "        FS Native:    blocks 4-9\n"},
      {MctWords(MCT_TEST_NAND, {4, 9}), "        NAND Test:    blocks 4-9\n"},
      {MctWords(MCT_BOOTROM_SEC_NAND, {4, 9}), "        Bootrom 2nd:  blocks 4-9\n"},
      {MctWords(MCT_BOOTROM_RESERVED, {4, 9}), "        Bootrom RSRV: blocks 4-9\n"},
      {MctWords(MCT_BOOT0_MMC, {4, 9}, 0x34, 0x12), "        Boot0 MMC:    blocks 4-9, total = 6, flags = 0x1234\n"},
      {MctWords(MCT_BOOT1_MMC, {4, 9}), "        Boot1 MMC:    blocks 4-9, total = 6, flags = 0x0000\n"},
      {MctWords(MCT_GP0_MMC, {4, 9}), "        GP0 MMC:      blocks 4-9, total = 6, flags = 0x0000\n"},
      {MctWords(MCT_GP1_MMC, {4, 9}), "        GP1 MMC:      blocks 4-9, total = 6, flags = 0x0000\n"},
      {MctWords(MCT_GP2_MMC, {4, 9}), "        GP2 MMC:      blocks 4-9, total = 6, flags = 0x0000\n"},
      {MctWords(MCT_GP3_MMC, {4, 9}), "        GP3 MMC:      blocks 4-9, total = 6, flags = 0x0000\n"},
      {MctWords(MCT_USR_MMC, {4, 9}), "        User MMC:     blocks 4-9, total = 6, flags = 0x0000\n"},
      {MctWords(MCT_HWV_NAND, {3}), "        MCT:          block 3\n"},
      {MctWords(MCT_MFG_NAND, {4, 9}), "        MFG Data:     blocks 4-9, total = 6\n"},
      {MctWords(MCT_MBR_NAND, {4, 9}), "        MBR:          blocks 4-9\n"},
      {MctWords(MCT_OS_DYR, {4, 9}, 9, 2), "        DYR region 2: blocks 4-9, total = 6\n"},
      {MctWords(MCT_BRANDING_NAND, {4, 9}), "        Branding:     blocks 4-9\n"},
      {MctWords(MCT_CAL_WORKING, {4, 9}), "        Cal Working:  blocks 4-9, total = 6\n"},
      {MctWords(MCT_CAL_BACKUP, {4, 9}), "        Cal Backup:   blocks 4-9, total = 6\n"},
      {MctEntry{MCT_DYR, dyrWords.Vec()},
       "        DYR Partition: type=0x07, flags=0x81, blocks 10-19, total = 10, \"ABCDEFGHIJKL\"\n"},
      {MctWords(MCT_RADIO_FIXED_NAND, {4, 9}), "        Radio Fixed:  blocks 4-9\n"},
      {MctWords(MCT_OS_EXTENDED_NAND, {4, 9}), "        OS Extended:  blocks 4-9\n"},
      {MctWords(13, {4, 9}), "        Unknown Entry: 13\n"},
      {MctWords(17, {}), "        Unknown Entry: 17\n"},
      {MctWords(60, {1}), "        Unknown Entry: 60\n"},
      {MctWords(254, {}), "        Unknown Entry: 254\n"},
      // Entries too short for their layout are named but not read past their end.
      {MctWords(MCT_OS_NV, {0x40, a}), "        Short Entry:  type 5, length 12\n"},
      {MctWords(MCT_OS_FIXED, {a}), "        Short Entry:  type 1, length 8\n"},
      {MctEntry{MCT_HWV_ENTRY, {1}}, "        Short Entry:  type 11, length 3\n"},
  };
  for (const Case& c : cases) {
    // Each entry is built into a table of its own, so a broken case cannot disturb the ones after
    // it.
    EXPECT_EQ(PrintOne(c.entry), c.line) << "type " << int(c.entry.type);
  }
}

}  // namespace
}  // namespace VTX_PXK
