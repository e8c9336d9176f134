/*
 * Checks that an offset mapping adds its offset modulo 2^32 and that unmapping undoes it, called
 * directly and through its base.
 */
#include "hardware/mapping.h"

#include <gtest/gtest.h>

namespace VTX_PXK {
namespace {

TEST(SimpleShift, MapsAndUnmapsModulo2To32) {
  struct Case {
    uint32_t offset, address, mapped;
  } cases[] = {{0x1000, 0x20, 0x1020}, {0xFFFFFFFF, 1, 0}, {0, 0x1234, 0x1234}, {0x80000000, 0x90000000, 0x10000000}};
  // The second case wraps: 0xFFFFFFFF + 1 gives 0, and unmapping 0 must give 1 back.
  for (const Case& c : cases) {
    SimpleShift s(c.offset);
    const Mapping& m = s;
    EXPECT_EQ(m.Map(c.address), c.mapped);
    EXPECT_EQ(m.MapAddress(c.address), c.mapped);
    EXPECT_EQ(m.Unmap(c.mapped), c.address);
  }
  SimpleShift d;
  EXPECT_EQ(d.Map(7), 7u);
  d.SetOffset(0x01000000);
  EXPECT_EQ(d.Unmap(0x01000040), 0x40u) << "an offset into an image linked at 0x01000000";
}

}  // namespace
}  // namespace VTX_PXK
