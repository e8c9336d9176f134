/*
 * Checks a table of blocked version ranges, each with a mask of type bits, through lookup, raw
 * import and export, and printing. Make lays the ranges out as the 120-byte table that SetRanges
 * takes and sets the count separately, so a test can offer more ranges than the count admits. A
 * version is blocked when it lies in a counted range whose mask has the requested bit.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fixtures/metrics_fixtures.h"
#include "hardware/blocked_os_list.h"
#include "support/recording_notifier.h"

namespace VTX_PXK {
namespace {

struct Range {
  uint32_t from, to, mask;
};

// Ten slots of 12 bytes give the 120 bytes, with from, to and mask at offsets 0, 4 and 8 of each
// slot. Slots without a range stay zero, and more than ten ranges would not fit.
BlockedOSList Make(uint32_t count, const std::vector<Range>& ranges) {
  fixtures::Bytes b(120, 0);
  for (size_t i = 0; i < ranges.size(); ++i) {
    b.PutU32(12 * i, ranges[i].from).PutU32(12 * i + 4, ranges[i].to).PutU32(12 * i + 8, ranges[i].mask);
  }
  BlockedOSList list;
  list.SetCount(count);
  EXPECT_EQ(0, list.SetRanges(b.Data(), b.Size()));
  return list;
}

TEST(BlockedOSListTest, IsBlockedByTypeBitAndInclusiveRange) {
  BlockedOSList list = Make(2, {{100, 200, 0x8}, {300, 400, 0x10 | 0x4}});
  struct Case {
    uint32_t version, bit;
    bool blocked;
  };
  // Both ends of a range are inclusive. Bit numbers wrap at 32, so bit 35 tests bit 3 (mask 0x8),
  // 34 tests bit 2 and 36 tests bit 4.
  const Case cases[] = {
      {100, 3, true}, {200, 3, true}, {99, 3, false},  {201, 3, false}, {150, 2, false}, {300, 3, false},
      {300, 2, true}, {400, 4, true}, {401, 4, false}, {150, 35, true}, {350, 34, true}, {350, 36, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.blocked, list.IsBlocked(c.version, c.bit)) << c.version << " bit " << c.bit;
  }
}

TEST(BlockedOSListTest, OnlyTheFirstCountRangesAtMostTenCount) {
  std::vector<Range> ranges(10, Range{0, 0, 0});
  ranges[1] = {5, 5, 1};
  ranges[9] = {9, 9, 1};
  // The matching range sits in slot 1, so a count of 1 stops just before it and a count of 2
  // reaches it.
  EXPECT_FALSE(Make(1, ranges).IsBlocked(5, 0));
  EXPECT_TRUE(Make(2, ranges).IsBlocked(5, 0));
  EXPECT_FALSE(Make(9, ranges).IsBlocked(9, 0));
  EXPECT_TRUE(Make(10, ranges).IsBlocked(9, 0));
  EXPECT_TRUE(Make(0xFFFFFFFF, ranges).IsBlocked(9, 0));  // a count above ten reads ten
  // The limit of ten applies to the lookup; the stored count is returned as it was set.
  EXPECT_EQ(0xFFFFFFFFu, Make(0xFFFFFFFF, ranges).GetCount());
}

TEST(BlockedOSListTest, RangesInAndOut) {
  BlockedOSList list = Make(1, {{1, 2, 3}});
  std::vector<uint8_t> out(124, 0xEE);
  list.CopyTo(out.data(), out.size());
  EXPECT_EQ(1, out[0]);
  EXPECT_EQ(2, out[4]);
  EXPECT_EQ(3, out[8]);
  // Everything after the first range is zero: nine unused slots make 108 bytes, and the 4 bytes
  // beyond the table are cleared as well.
  EXPECT_EQ(std::vector<uint8_t>(112, 0), std::vector<uint8_t>(out.begin() + 12, out.end()));
  std::vector<uint8_t> small(119, 0xEE);
  list.CopyTo(small.data(), small.size());
  // One byte less than the table needs leaves the output untouched instead of partly filled.
  EXPECT_EQ(std::vector<uint8_t>(119, 0xEE), small);
  list.CopyTo(nullptr, 200);

  std::vector<uint8_t> shortReply(119, 0xAA);
  // A short table gives code 2 and a null one code 4, and neither replaces the ranges already
  // held.
  EXPECT_EQ(2, list.SetRanges(shortReply.data(), shortReply.size()));
  EXPECT_EQ(4, list.SetRanges(nullptr, 120));
  EXPECT_TRUE(list.IsBlocked(1, 0));  // unchanged
  BlockedOSList empty;
  EXPECT_EQ(0u, empty.GetCount());
  EXPECT_FALSE(empty.IsBlocked(0, 0));
}

TEST(BlockedOSListTest, Print) {
  RecordingNotifier n;
  BlockedOSList none;
  // An empty list prints nothing, not even its title, at level 2.
  none.Print(&n, "Blocked OS", 2);
  EXPECT_EQ("", n.printed);
  // Masks below 0x10000 print their versions in layout 8, others in layout 0.
  BlockedOSList list = Make(2, {{0x0102A003, 0x0102A004, 0x8}, {0x01020304, 0x05060708, 0x10000}});
  list.Print(&n, "Blocked OS", 0);
  EXPECT_EQ("", n.printed);
  list.Print(&n, "Blocked OS", 1);
  // The first mask, 0x8, selects layout 8 and the second, 0x10000, is just at the limit and
  // selects layout 0, where 0x01020304 reads byte by byte as 1.2.3.4.
  EXPECT_EQ(
      "Blocked OS:\n"
      "   range:              From 1.0.9.3 PROD To 1.0.9.4 PROD\n"
      "    type:              RMA_OS\n"
      "   range:              From 1.2.3.4 To 5.6.7.8\n"
      "    type:              PXK\n"
      "\n",
      n.printed);
}

TEST(BlockedOSListTest, WidestVersionPrintsInFull) {
  // 0xFFFFFFFF in layout 8 needs 19 characters.
  BlockedOSList list = Make(1, {{0xFFFFFFFF, 0xFFFFFFFF, 0x2}});
  RecordingNotifier n;
  list.Print(&n, "B", 1);
  // Comparing the whole text means that a cut at either end of the range, or a lost line break,
  // fails the test.
  EXPECT_EQ(
      "B:\n"
      "   range:              From 255.31.31.8191 PROD To 255.31.31.8191 PROD\n"
      "    type:              FACTORY_OS\n\n",
      n.printed);
}

}  // namespace
}  // namespace VTX_PXK
