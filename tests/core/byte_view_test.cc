/*
 * Checks that views over a byte array read and write little-endian values and refuse an access
 * that does not fit whole, through a false result, a null pointer, an empty view or the fallback
 * value.
 */
#include "core/byte_view.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace VTX_PXK {
namespace {

TEST(ByteView, ReadsLittleEndianInsideAndRefusesOutside) {
  const uint8_t bytes[] = {0x78, 0x56, 0x34, 0x12, 0xAA};
  ByteView v(bytes, sizeof(bytes));
  uint32_t w = 0;
  EXPECT_TRUE(v.ReadU32(0, &w));
  EXPECT_EQ(w, 0x12345678u);
  EXPECT_TRUE(v.ReadU32(1, &w));
  EXPECT_EQ(w, 0xAA123456u);
  EXPECT_FALSE(v.ReadU32(2, &w));
  EXPECT_EQ(v.U16(3), 0xAA12u);
  EXPECT_EQ(v.U16(4, 0xBEEF), 0xBEEFu);
  EXPECT_EQ(v.U8(5, 7), 7u);
  EXPECT_EQ(v.U32(~0ull), 0u);
}

TEST(ByteView, HasNeverOverflows) {
  const uint8_t bytes[8] = {};
  ByteView v(bytes, sizeof(bytes));
  EXPECT_TRUE(v.Has(8, 0));
  EXPECT_FALSE(v.Has(9, 0));
  // 4 + (2^64 - 1) wraps to 3, which would pass a plain offset + length <= 8 test; the next line
  // wraps to 1 in the same way.
  EXPECT_FALSE(v.Has(4, ~0ull));
  EXPECT_FALSE(v.Has(~0ull, 2));
  EXPECT_EQ(v.At(6, 3), nullptr);
  EXPECT_EQ(v.Sub(2, 7).Size(), 0u);
  EXPECT_EQ(v.Sub(2, 6).Size(), 6u);
  ByteView none(nullptr, 100);
  EXPECT_TRUE(none.Empty());
}

TEST(MutableByteView, WritesLittleEndianAndRefusesOutside) {
  uint8_t bytes[6] = {};
  MutableByteView m(bytes, sizeof(bytes));
  EXPECT_TRUE(m.PutU32(2, 0x01020304));
  EXPECT_FALSE(m.PutU32(3, 0xFFFFFFFF));
  EXPECT_TRUE(m.PutU16(0, 0xA0B0));
  // The refused write at offset 3 would have covered bytes 3 to 5, so no 0xFF may show up here.
  const uint8_t want[] = {0xB0, 0xA0, 0x04, 0x03, 0x02, 0x01};
  for (int i = 0; i < 6; ++i) EXPECT_EQ(bytes[i], want[i]) << i;
}

}  // namespace
}  // namespace VTX_PXK
