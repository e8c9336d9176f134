/*
 * Checks how a region keeps start, length and end consistent, both for lengths in bytes and for
 * lengths in units, where one unit is one sector. The first tests use the region alone; the later
 * ones pass in a sector map, which supplies the sector size for rounding and conversion.
 * UniformSectors is that map: one size up to a limit, and 0 beyond it to stand for addresses
 * outside flash.
 */
#include "core/memory_region.h"

#include <gtest/gtest.h>

namespace VTX_PXK {
namespace {

/// Flash of uniform sectors from 0 to `limit`; no flash above it.
class UniformSectors : public SectorSizeSource {
 public:
  // The default limit is the highest 32-bit address, so without a second argument no address lies
  // outside flash.
  UniformSectors(uint32_t size, uint32_t limit = 0xFFFFFFFF) : size_(size), limit_(limit) {}
  uint32_t GetSectorSize(uint32_t address) const override { return address <= limit_ ? size_ : 0; }

 private:
  uint32_t size_, limit_;
};

TEST(MemoryRegion, DefaultIsInvalidWithLengthOne) {
  MemoryRegion r;
  EXPECT_FALSE(r.IsValid());
  EXPECT_EQ(r.GetLength(), 1u);
  EXPECT_EQ(r.GetStart(), 0u);
  EXPECT_EQ(r.GetEnd(), 0u);
}

TEST(MemoryRegion, EndBelowStartIsInvalidWithZeroLength) {
  MemoryRegion r = MemoryRegion::FromStartEnd(0x10, 0x0F, false);
  EXPECT_FALSE(r.IsValid());
  // The end reads back as the start here, not as 0x10 + 0 - 1 = 0x0F.
  EXPECT_EQ(r.GetEnd(), 0x10u);
  EXPECT_EQ(r.GetLength(), 0u);
  MemoryRegion s(0x100, 0x10, false);
  s.SetEnd(0xFF);
  EXPECT_FALSE(s.IsValid());
  EXPECT_EQ(s.GetEnd(), 0x100u);
}

// A length of zero set directly is valid, unlike an end set below the start. The end is start +
// length - 1 in 32 bits: 0x1000 + 0 - 1 = 0xFFF.
TEST(MemoryRegion, LengthZeroEndsBeforeStartAndWraps) {
  MemoryRegion r(0x1000, 4, false);
  r.SetLength(0);
  EXPECT_TRUE(r.IsValid());
  EXPECT_EQ(r.GetEnd(), 0xFFFu);
  MemoryRegion top(0xFFFFFFF0, 0x20, false);
  EXPECT_EQ(top.GetEnd(), 0x0000000Fu);  // 32-bit wrap-around
  MemoryRegion zero(0, 0, false);
  EXPECT_EQ(zero.GetEnd(), 0xFFFFFFFFu);
}

TEST(MemoryRegion, StartWithoutKeepLengthWaitsForLength) {
  MemoryRegion r;
  r.SetStart(0x1000, false);
  EXPECT_FALSE(r.IsValid());
  r.SetLength(0x200);
  EXPECT_TRUE(r.IsValid());
  EXPECT_EQ(r.GetStart(), 0x1000u);
  EXPECT_EQ(r.GetEnd(), 0x11FFu);
  r.SetStart(0x2000, true);
  EXPECT_EQ(r.GetEnd(), 0x21FFu);
}

TEST(MemoryRegion, ContainsAndAlignment) {
  MemoryRegion outer = MemoryRegion::FromStartEnd(0x1000, 0x1FFF, false);
  EXPECT_TRUE(outer.Contains(MemoryRegion(0x1000, 0x1000, false)));
  // The last byte would be 0x1000 + 0x1001 - 1 = 0x2000, one past the outer end.
  EXPECT_FALSE(outer.Contains(MemoryRegion(0x1000, 0x1001, false)));
  EXPECT_TRUE(outer.IsStartAligned(0x1000));
  EXPECT_TRUE(outer.IsEndAligned(0x1000));
  EXPECT_FALSE(outer.IsStartAligned(0x2000));
  // A region in units passes for these sizes whatever its numbers: start 3 is no multiple of 2.
  MemoryRegion units(3, 5, true);
  for (uint32_t n : {2u, 4u, 0x1000u}) {
    EXPECT_TRUE(units.IsStartAligned(n));
    EXPECT_TRUE(units.IsEndAligned(n));
  }
}

TEST(MemoryRegion, ShrinkToSectors) {
  UniformSectors map(0x1000);
  // The start rounds up to 0x2000. The end is one byte short of closing its sector at 0x3FFF, so
  // it drops to 0x2FFF and one whole sector remains.
  MemoryRegion r = MemoryRegion::FromStartEnd(0x1001, 0x3FFE, false);
  r.ShrinkToSectors(map);
  EXPECT_EQ(r.GetStart(), 0x2000u);
  EXPECT_EQ(r.GetEnd(), 0x2FFFu);
  MemoryRegion u(0x1001, 3, true);
  u.ShrinkToSectors(map);
  EXPECT_EQ(u.GetStart(), 0x1001u);
}

TEST(MemoryRegion, UnitConversions) {
  UniformSectors map(0x1000, 0x7FFFFF);
  struct Case {
    bool inUnits;
    uint64_t bytes;
    bool valid;
    uint32_t length;
  } cases[] = {
      {true, 0x1000, true, 1},       {true, 0x1001, true, 2},           {true, 1, true, 1},
      {false, 0x1001, true, 0x1001}, {false, 0x100000000ull, false, 0},
  };
  // In units, a part sector counts as a whole one: 0x1001 bytes need 2. A byte count that does not
  // fit in 32 bits makes the region invalid.
  for (const Case& c : cases) {
    MemoryRegion r(0x4000, 1, c.inUnits);
    r.SetLengthFromBytes(c.bytes, map);
    EXPECT_EQ(r.IsValid(), c.valid) << c.bytes;
    if (c.valid) {
      EXPECT_EQ(r.GetLength(), c.length) << c.bytes;
    }
  }
  MemoryRegion units(0x4000, 1, true);
  units.SetLengthFromSectors(3, map);
  EXPECT_EQ(units.GetLength(), 3u);
  EXPECT_EQ(units.GetLengthInBytes(map), 0x3000u);
  EXPECT_EQ(units.GetLengthInSectors(map), 3u);
  MemoryRegion bytes(0x4000, 1, false);
  bytes.SetLengthFromSectors(3, map);
  EXPECT_EQ(bytes.GetLength(), 0x3000u);
  EXPECT_EQ(bytes.GetEnd(), 0x6FFFu);
  EXPECT_EQ(bytes.GetLengthInSectors(map), 3u);
  EXPECT_TRUE(bytes.IsStartSectorAligned(map));
  EXPECT_TRUE(bytes.IsEndSectorAligned(map));
  // Outside flash the sector size is 0: in-units length from bytes fails.
  MemoryRegion outside(0x800000, 1, true);
  outside.SetLengthFromBytes(0x1000, map);
  EXPECT_FALSE(outside.IsValid());
  // A sector size of 0 must give zero sectors and no alignment, not a division by zero.
  MemoryRegion outsideBytes(0x800000, 0x10, false);
  EXPECT_EQ(outsideBytes.GetLengthInSectors(map), 0u);
  EXPECT_FALSE(outsideBytes.IsStartSectorAligned(map));
}

}  // namespace
}  // namespace VTX_PXK
