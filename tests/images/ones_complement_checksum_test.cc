/*
 * Compares the 16-bit and 32-bit ones' complement checksums with slow reference versions and with
 * small sums worked out by hand. The references add little-endian words in 64 bits and fold the
 * carries at the end. A checksum field inside the data counts as zero, so a stored checksum can be
 * verified in place over the same range. The last test covers the alignment that verification
 * demands.
 */
#include "images/ones_complement_checksum.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace VTX_PXK {
namespace {

// Reference: sum everything in 64 bits (the field as zero), then fold the
// carries back in until the value fits, as the Internet checksum does.
uint64_t FoldTo(uint64_t sum, int bits) {
  const uint64_t mask = (uint64_t(1) << bits) - 1;
  while (sum > mask) sum = (sum & mask) + (sum >> bits);
  return sum;
}

// Takes the data by value, so clearing the field leaves the caller's bytes alone; a field of -1
// means there is none. The seed 0xFFFF is a second form of zero in this arithmetic. It matters
// when all words are zero: the result is then 0, not 0xFFFF.
uint16_t Reference16(std::vector<uint8_t> d, int field) {
  if (field >= 0) d[field] = d[field + 1] = 0;
  uint64_t sum = 0xFFFF;
  for (size_t i = 0; i < d.size(); i += 2) sum += d[i] | (i + 1 < d.size() ? d[i + 1] << 8 : 0);
  return static_cast<uint16_t>(~FoldTo(sum, 16));
}

uint32_t Reference32(std::vector<uint8_t> d, int field) {
  if (field >= 0)
    for (int i = 0; i < 4; ++i) d[field + i] = 0;
  uint64_t sum = 0xFFFFFFFFu;
  for (size_t i = 0; i < d.size(); i += 4) {
    uint32_t w = 0;
    // Bytes missing from the last word count as zero, so a tail of one byte 0x05 adds 0x00000005.
    for (size_t k = 0; k < 4 && i + k < d.size(); ++k) w |= uint32_t(d[i + k]) << (8 * k);
    sum += w;
  }
  return static_cast<uint32_t>(~FoldTo(sum, 32));
}

TEST(OnesComplementChecksumTest, SmallCases) {
  const uint8_t four[] = {0x01, 0x00, 0x02, 0x00};
  EXPECT_EQ(OnesComplementSum16(four, 4, nullptr), 0xFFFC);
  const uint8_t carry[] = {0xFF, 0xFF, 0xFF, 0xFF, 0x01, 0x00, 0x00, 0x00};
  // 0xFFFFFFFF + 0xFFFFFFFF + 1 is 0x1FFFFFFFF. The first fold gives 0x100000000, which carries
  // again, and the second gives 1, whose complement is 0xFFFFFFFE.
  EXPECT_EQ(OnesComplementSum32(carry, 8, nullptr), 0xFFFFFFFEu);
  const uint8_t odd[] = {0x01, 0x00, 0x05};                 // last byte as 0x0005
  EXPECT_EQ(OnesComplementSum16(odd, 3, nullptr), 0xFFF9);  // 0xFFFF + 1 + 5 folds to 6
}

TEST(OnesComplementChecksumTest, FieldInsideTheDataCountsAsZero) {
  for (uint8_t x : {0x00, 0x12, 0xFF}) {
    alignas(4) uint8_t six[6] = {0x01, 0x00, 0x02, 0x00, x, static_cast<uint8_t>(x ^ 0x5A)};
    EXPECT_EQ(StoreChecksum16(six, 6, six + 4), 0xFFFC);
    // 0xFFFC is stored low byte first.
    EXPECT_EQ(six[4], 0xFC);
    EXPECT_EQ(six[5], 0xFF);
    EXPECT_TRUE(VerifyChecksum16(six, 6, six + 4));
    six[0] ^= 1;
    EXPECT_FALSE(VerifyChecksum16(six, 6, six + 4));
  }
}

TEST(OnesComplementChecksumTest, AgreesWithReferenceOverRandomRecords) {
  std::mt19937 rng(7);
  for (int round = 0; round < 200; ++round) {
    size_t n = 8 + rng() % 300;
    std::vector<uint8_t> d(n);
    for (auto& b : d) b = static_cast<uint8_t>(rng());
    if (round % 3 == 0)
      for (auto& b : d) b = 0xFF;  // many carries
    // The remainder is at most n - 2 and is rounded down to even, so both field bytes lie inside
    // the data. The 32-bit field below likewise starts at n - 4 or lower.
    int field16 = static_cast<int>(rng() % (n - 1)) & ~1;
    int field32 = static_cast<int>(rng() % (n - 3)) & ~3;
    EXPECT_EQ(OnesComplementSum16(d.data(), uint16_t(n), d.data() + field16), Reference16(d, field16));
    EXPECT_EQ(OnesComplementSum16(d.data(), uint16_t(n), nullptr), Reference16(d, -1));
    EXPECT_EQ(OnesComplementSum32(d.data(), uint16_t(n), d.data() + field32), Reference32(d, field32));
    EXPECT_EQ(OnesComplementSum32(d.data(), uint16_t(n), nullptr), Reference32(d, -1));
    std::vector<uint8_t> aligned(d);  // vector storage is suitably aligned
    StoreChecksum32(aligned.data(), uint16_t(n), aligned.data() + field32);
    EXPECT_TRUE(VerifyChecksum32(aligned.data(), uint16_t(n), aligned.data() + field32));
  }
}

TEST(OnesComplementChecksumTest, VerifyRefusesMisalignedData) {
  alignas(8) uint8_t buffer[16] = {};
  // The field sits at offset 4 of the data, as in the accepted case below; only the odd start
  // address differs.
  StoreChecksum32(buffer + 1, 8, buffer + 5);
  EXPECT_FALSE(VerifyChecksum32(buffer + 1, 8, buffer + 5));
  StoreChecksum32(buffer + 4, 8, buffer + 8);
  EXPECT_TRUE(VerifyChecksum32(buffer + 4, 8, buffer + 8));
  StoreChecksum16(buffer + 3, 4, buffer + 5);
  EXPECT_FALSE(VerifyChecksum16(buffer + 3, 4, buffer + 5));
}

}  // namespace
}  // namespace VTX_PXK
