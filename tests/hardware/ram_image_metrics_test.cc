/*
 * Checks how a metrics record is accepted, how its version gates the fields and how its length
 * bounds the table. Each test fills a RamImageFields, turns it into bytes with
 * BuildRamImageMetrics and passes them through View to SetMetrics, then reads the getters. Most
 * byte vectors are temporaries that die with their statement, so the later reads depend on the
 * metrics object not pointing into them.
 */
#include "hardware/ram_image_metrics.h"

#include <gtest/gtest.h>

#include <vector>

#include "fixtures/metrics_fixtures.h"

namespace VTX_PXK {
namespace {

using fixtures::BuildRamImageMetrics;
using fixtures::RamImageFields;

ByteView View(const std::vector<uint8_t>& v) { return ByteView(v.data(), v.size()); }

TEST(RamImageMetrics, FormatVersionGatesTheFields) {
  struct Case {
    uint32_t version;
    uint32_t auth, pxk, blockMap;
    bool tunnel, hwvTable;
    int32_t hwvCount;
  } cases[] = {
      {0x00010000, 0, 0, 0, false, false, -1},          {0x00010005, 3, 0, 0, false, false, -1},
      {0x00010006, 3, 0x030A0000, 0, false, false, -1}, {0x00010007, 3, 0x030A0000, 0, true, false, -1},
      {0x00010008, 3, 0x030A0000, 4, true, false, -1},  {0x00010009, 3, 0x030A0000, 4, true, true, 2},
      {0x0001FFFF, 3, 0x030A0000, 4, true, true, 2},
  };
  for (const Case& c : cases) {
    RamImageFields f;
    f.version = c.version;
    // Two table entries are given at every version, so the -1 expected below 0x00010009 comes from
    // the version and not from an empty table.
    f.hwv = {{0x0E, 1, 1, 3}, {0x02, 0, 0, 0xFF}};
    RamImageMetrics m;
    ASSERT_EQ(m.SetMetrics(View(BuildRamImageMetrics(f)), -1), 0);
    SCOPED_TRACE(c.version);
    EXPECT_EQ(m.GetAuthType(), c.auth);
    EXPECT_EQ(m.GetPXKVersion(), c.pxk);
    EXPECT_EQ(m.GetBlockMapVersion(), c.blockMap);
    EXPECT_EQ(m.HasCorvelTunnel(), c.tunnel);
    EXPECT_EQ(m.HasHWVTable(), c.hwvTable);
    EXPECT_EQ(m.GetHWVCount(), c.hwvCount);
    EXPECT_EQ(m.GetProtocolVersion(), 0x00020001u);
    EXPECT_EQ(m.GetRAMSize(), 0x40000u);
    EXPECT_FALSE(m.IsInsecureImage());
  }
}

TEST(RamImageMetrics, RefusalsKeepTheHeldRecord) {
  RamImageMetrics m;
  EXPECT_FALSE(m.IsValid());
  EXPECT_EQ(m.GetHWVCount(), -1);
  RamImageFields good;
  good.imageType = RAMIMAGE_INSECURE;
  ASSERT_EQ(m.SetMetrics(View(BuildRamImageMetrics(good)), -1), 0);
  EXPECT_TRUE(m.IsInsecureImage());
  // These records keep the default image type, which does not read as insecure. If a refused
  // record replaced the held one, the IsInsecureImage check after the loop would fail.
  for (uint32_t version : {0x00020000u, 0x0000FFFFu, 0u}) {
    RamImageFields bad;
    bad.version = version;
    EXPECT_EQ(m.SetMetrics(View(BuildRamImageMetrics(bad)), -1), 16) << version;
  }
  EXPECT_EQ(m.SetMetrics(ByteView(), -1), 4);
  EXPECT_EQ(m.SetMetrics(View(BuildRamImageMetrics(good)), 0), 4);
  EXPECT_TRUE(m.IsValid());
  EXPECT_TRUE(m.IsInsecureImage());
  // Cleared differs from never set: IsValid stays true here but is false on the new object above,
  // and IsPresent tells that no record is held.
  ASSERT_EQ(m.Clear(), 0);
  EXPECT_TRUE(m.IsValid());
  EXPECT_FALSE(m.IsPresent());
  EXPECT_FALSE(m.IsInsecureImage());
  RamImageMetrics constructed(View(BuildRamImageMetrics(good)), -1);
  EXPECT_TRUE(constructed.IsPresent());
}

TEST(RamImageMetrics, HWVEntriesAreReadOnlyInsideTheRecord) {
  RamImageFields f;
  f.hwv = {{0x0E, 1, 1, 3}, {0x02, 0, 0, 0xFF}, {0x05, 1, 2, 2}};
  RamImageMetrics m;
  ASSERT_EQ(m.SetMetrics(View(BuildRamImageMetrics(f)), -1), 0);
  ASSERT_EQ(m.GetHWVCount(), 3);
  EXPECT_EQ(m.GetHWVEntry(2)[0], 0x05);
  EXPECT_EQ(m.GetHWVEntry(3), nullptr);
  EXPECT_EQ(m.GetHWVEntry(-1), nullptr);
  // The fields are 64 bits wide so that -1, which keeps the usual value, stays distinct from
  // 0xFFFFFFFF. The cut case leaves 7 bytes after the first 48: one whole 4-byte entry and 3 spare
  // bytes, hence 1. For offset 0xFFFFFFFC, adding 3 * 4 in 32 bits would wrap to 8 and seem to lie
  // inside the record.
  struct Case {
    const char* name;
    int64_t offset, count, length;
    int32_t expect;
  } cases[] = {
      {"count near 2^32", -1, 0xFFFFFFFF, -1, 3},        {"count 0x80000000 is not negative", -1, 0x80000000, -1, 3},
      {"offset past the record", 200, 3, -1, 0},         {"offset near 2^32", 0xFFFFFFFC, 3, -1, 0},
      {"record cut inside the table", -1, 3, 48 + 7, 1}, {"length field beyond the bytes there", -1, 3, 0xFFFF, 3},
  };
  for (const Case& c : cases) {
    RamImageFields l = f;
    l.hwvOffset = c.offset;
    l.hwvCount = c.count;
    std::vector<uint8_t> block = BuildRamImageMetrics(l);
    RamImageMetrics lying;
    ASSERT_EQ(lying.SetMetrics(View(block), c.length), 0) << c.name;
    EXPECT_EQ(lying.GetHWVCount(), c.expect) << c.name;
    for (int32_t i = 0; i < lying.GetHWVCount(); ++i) EXPECT_NE(lying.GetHWVEntry(i), nullptr) << c.name;
  }
}

TEST(RamImageMetrics, RecordLongerThan128BytesIsCut) {
  RamImageFields f;
  for (int i = 0; i < 30; ++i) f.hwv.push_back({static_cast<uint8_t>(i), 0, 0, 0});
  std::vector<uint8_t> block = BuildRamImageMetrics(f);
  ASSERT_GT(block.size(), 128u);
  RamImageMetrics m;
  ASSERT_EQ(m.SetMetrics(View(block), -1), 0);
  // Of the 128 bytes kept, 48 come before the table, which leaves room for 20 of the 30 entries.
  EXPECT_EQ(m.GetHWVCount(), (128 - 48) / 4);
}

}  // namespace
}  // namespace VTX_PXK
