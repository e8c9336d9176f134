/*
 * Covers parsing of a single UMP partition header and the name-ordered list that holds the parsed
 * results. UmpHeader builds the header bytes, and Parse combines them with three words giving the
 * block range and offset. Parse can fail with 115 and still leave the offset and extent set, so
 * IsParsed, not the getters, tells whether an entry is usable. The list tests get their entries
 * from Parsed and then check order, replacement, removal and printing.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fixtures/bootrom_fixtures.h"
#include "hardware/ump_partition_info.h"
#include "hardware/ump_partition_list.h"
#include "support/recording_notifier.h"

namespace VTX_PXK {
namespace {

using fixtures::UmpHeader;

// First block, last block and offset, in that order; Print shows them as "blocks 10-20, offset
// 1024".
const uint32_t kWords[3] = {10, 20, 0x400};

TEST(UMPPartitionInfoTest, HeaderLengthCases) {
  struct Case {
    uint32_t version;
    uint32_t headerLength;
    size_t bytesSent;
    ResultCode want;
  };
  // The length tests come before the test for an old version: 0x10001 with 39 of 40 bytes gives 2,
  // and only with all 40 bytes does it get as far as 115.
  const Case cases[] = {
      {0x10001, 48, 52, 115},  // short header of an old minor passes the length test
      {0x10003, 48, 52, 2},    // short header of a new minor
      {0x10002, 60, 60, 2},    // long header needs minor 3
      {0x10003, 60, 60, 0},    // long header, 52 bytes kept
      {0x10002, 52, 52, 0},   {0x10000, 52, 52, 115},
      {0x10003, 52, 51, 2},  // reply shorter than the header it describes
      {0x10001, 40, 40, 115}, {0x10001, 40, 39, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.version << " L=" << std::dec << c.headerLength
                                    << " sent=" << c.bytesSent);
    std::vector<uint8_t> h = UmpHeader(c.version, c.headerLength, 1000, "app", 16, c.bytesSent);
    UMPPartitionInfo info;
    EXPECT_EQ(c.want, info.Parse(kWords, h.data(), h.size()));
    EXPECT_EQ(c.want == 0, info.IsParsed());
  }
}

TEST(UMPPartitionInfoTest, LongHeaderKeepsFiftyTwoBytes) {
  std::vector<uint8_t> h = UmpHeader(0x10003, 60, 1000, "app", 16, 60);
  for (size_t i = 52; i < 60; ++i) h[i] = 0xEE;
  UMPPartitionInfo info;
  ASSERT_EQ(0, info.Parse(kWords, h.data(), h.size()));
  EXPECT_EQ(std::vector<uint8_t>(h.begin(), h.begin() + 52),
            std::vector<uint8_t>(info.GetHeader().GetBytes(), info.GetHeader().GetBytes() + 52));
  // The extent counts the header length the device stated, 60, and not the 52 bytes kept: 1000 +
  // 60 + 16 = 1076.
  EXPECT_EQ(1000u + 60 + 16, info.GetEnd());
  EXPECT_EQ(10u, info.GetRegion().GetStart());
  EXPECT_EQ(20u, info.GetRegion().GetEnd());
  EXPECT_TRUE(info.GetRegion().IsInUnits());
  EXPECT_EQ(0x400u, info.GetOffset());
  EXPECT_EQ("app", info.GetName());
}

TEST(UMPPartitionInfoTest, OldVersionSetsOffsetAndExtentButStaysInvalid) {
  std::vector<uint8_t> h = UmpHeader(0x10001, 52, 1000, "old", 16);
  UMPPartitionInfo info;
  EXPECT_EQ(115, info.Parse(kWords, h.data(), h.size()));
  EXPECT_FALSE(info.IsParsed());
  EXPECT_EQ(0x400u, info.GetOffset());
  EXPECT_EQ(1052u, info.GetEnd());  // no additional length below 0x10002
  RecordingNotifier n;
  info.Print(&n);
  // Print writes nothing for an entry that is not parsed, although its offset and end are filled
  // in.
  EXPECT_EQ("", n.printed);
}

TEST(UMPPartitionInfoTest, ShortHeaderFieldsPastTheLengthReadZero) {
  // Header length 48 leaves the additional-length word out of the copy.
  std::vector<uint8_t> h = UmpHeader(0x10001, 48, 100, "x", 0x7777);
  UMPPartitionInfo info;
  EXPECT_EQ(115, info.Parse(kWords, h.data(), h.size()));
  // This is the check that proves the word was left out. The end below would be 100 + 48 = 148
  // either way, since versions under 0x10002 do not add the additional length.
  EXPECT_EQ(0u, info.GetHeader().GetAdditionalLength());
  EXPECT_EQ(148u, info.GetEnd());
}

TEST(UMPPartitionInfoTest, BadMagicVersionFamilyAndLyingSizes) {
  UMPPartitionInfo info;
  std::vector<uint8_t> h = UmpHeader(0x20002, 52, 1, "a", 0);
  EXPECT_EQ(4, info.Parse(kWords, h.data(), h.size()));
  h = UmpHeader(0x10002, 52, 1, "a", 0);
  h[0] ^= 1;
  EXPECT_EQ(4, info.Parse(kWords, h.data(), h.size()));
  EXPECT_EQ(4, info.Parse(kWords, h.data(), 0));
  EXPECT_EQ(4, info.Parse(kWords, nullptr, 52));
  // Extents that do not fit in 32 bits are refused, not wrapped.
  h = UmpHeader(0x10002, 52, 0xFFFFFFF0u, "a", 0);
  // 0xFFFFFFF0 + 52 would wrap to 0x24.
  EXPECT_EQ(2, info.Parse(kWords, h.data(), h.size()));
  h = UmpHeader(0x10002, 52, 0xFFFFFF00u, "a", 0x1000);
  // Here data and header still fit, at 0xFFFFFF34, and it is the additional 0x1000 that passes 32
  // bits, so both additions need the check.
  EXPECT_EQ(2, info.Parse(kWords, h.data(), h.size()));
  EXPECT_FALSE(info.IsParsed());
}

TEST(UMPPartitionInfoTest, PrintBoundsAnUnterminatedName) {
  // The word after the name field reads "ZZZZ": it must not join the name.
  std::vector<uint8_t> h = UmpHeader(0x10002, 52, 4096, std::string(32, 'N'), 0x5A5A5A5A);
  // The name fills all 32 bytes with no terminator, and the additional length follows it directly
  // in the header. The huge length still parses because the sum stays below 2^32, and the printed
  // size is the data size alone.
  UMPPartitionInfo info;
  ASSERT_EQ(0, info.Parse(kWords, h.data(), h.size()));
  RecordingNotifier n;
  info.Print(&n);
  EXPECT_EQ("    Name:              " + std::string(32, 'N') +
                "\n    Size:              4096 bytes, blocks 10-20, offset 1024\n\n",
            n.printed);
  EXPECT_EQ(32u, info.GetName().size());
}

// Builds a list entry with version 0x10002, the lowest these tests parse successfully. It uses
// EXPECT_EQ because the ASSERT macros return without a value and cannot be used in a function that
// returns one.
UMPPartitionInfo Parsed(const std::string& name, uint32_t dataSize = 100) {
  std::vector<uint8_t> h = UmpHeader(0x10002, 52, dataSize, name, 0);
  UMPPartitionInfo info;
  EXPECT_EQ(0, info.Parse(kWords, h.data(), h.size()));
  return info;
}

TEST(UMPPartitionListTest, NameOrderReplaceAndDuplicates) {
  UMPPartitionList list;
  for (const char* name : {"b", "a", "c"}) {
    // This object dies at the end of each pass, so the list has to keep entries that do not depend
    // on it.
    UMPPartitionInfo info = Parsed(name);
    ASSERT_EQ(0, list.Add(&info, false));
  }
  ASSERT_EQ(3u, list.Count());
  EXPECT_EQ("a", list.At(0)->GetName());
  EXPECT_EQ("b", list.At(1)->GetName());
  EXPECT_EQ("c", list.At(2)->GetName());
  EXPECT_EQ(nullptr, list.At(3));

  UMPPartitionInfo again = Parsed("a", 555);
  // Without the replace flag a known name gives 110 and the old entry, with data size 100, stays.
  // With the flag the entry is exchanged at the same place and the count remains 3.
  EXPECT_EQ(110, list.Add(&again, false));
  EXPECT_EQ(100u, list.Find("a")->GetHeader().GetDataSize());
  EXPECT_EQ(0, list.Add(&again, true));
  EXPECT_EQ(3u, list.Count());
  EXPECT_EQ("a", list.At(0)->GetName());
  EXPECT_EQ(555u, list.At(0)->GetHeader().GetDataSize());
  EXPECT_EQ(2, list.Add(nullptr, true));

  EXPECT_EQ(0, list.Remove("b"));
  EXPECT_EQ(nullptr, list.Find("b"));
  EXPECT_EQ("c", list.At(1)->GetName());
}

TEST(UMPPartitionListTest, NamesCompareAsUnsignedBytes) {
  UMPPartitionList list;
  // The first bytes are 0xE9, 0x7A and 0x5A. Compared as signed characters, 0xE9 would be -23 and
  // sort first instead of last.
  for (const std::string& name : {std::string("\xE9t\xE9"), std::string("zeta"), std::string("Z")}) {
    UMPPartitionInfo info = Parsed(name);
    ASSERT_EQ(0, list.Add(&info, false));
  }
  EXPECT_EQ("Z", list.At(0)->GetName());
  EXPECT_EQ("zeta", list.At(1)->GetName());
  EXPECT_EQ("\xE9t\xE9", list.At(2)->GetName());
}

TEST(UMPPartitionListTest, PrintEmptyAndFilledAndDestroyed) {
  UMPPartitionList list;
  RecordingNotifier n;
  list.Print(&n);
  EXPECT_EQ("UMP:                   *empty*\n\n", n.printed);
  UMPPartitionInfo b = Parsed("b", 7), a = Parsed("a", 9);
  (void)list.Add(&b, false);  // setup; the checks below read the outcome
  (void)list.Add(&a, false);  // setup; the checks below read the outcome
  n.printed.clear();
  list.Print(&n);
  EXPECT_EQ(
      "UMP:\n"
      "    Name:              a\n    Size:              9 bytes, blocks 10-20, offset 1024\n\n"
      "    Name:              b\n    Size:              7 bytes, blocks 10-20, offset 1024\n\n",
      n.printed);
  list.Clear();
  EXPECT_EQ(0u, list.Count());
  // Unlike an empty list, a destroyed one refuses new entries, as the last check shows.
  list.Destroy();
  EXPECT_EQ(0u, list.Count());
  EXPECT_EQ(nullptr, list.At(0));
  EXPECT_NE(0, list.Add(&a, false));
}

}  // namespace
}  // namespace VTX_PXK
