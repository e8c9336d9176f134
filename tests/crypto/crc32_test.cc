/*
 * Compares the Crc32 class and its kernels with zlib. GetValue returns the raw running register,
 * so it is inverted before it is compared with zlib's finished CRC. The parameterised tests run
 * once per tier limit and reach the kernels through dispatch, while the last two tests check the
 * dispatch choice and call each kernel directly. For fills too large to buffer, the expected value
 * comes from ZlibRepeatedCrc, which has a test of its own.
 */
#include "crypto/crc32.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <random>
#include <vector>

#include "crypto_paths.h"

namespace VTX_PXK {
namespace {

uint32_t ZlibCrc(const uint8_t* p, size_t n) {
  uLong crc = crc32(0L, Z_NULL, 0);
  while (n > 0) {  // zlib takes 32-bit lengths
    const uInt chunk = n > (1u << 30) ? (1u << 30) : static_cast<uInt>(n);
    crc = crc32(crc, p, chunk);
    p += chunk;
    n -= chunk;
  }
  return static_cast<uint32_t>(crc);
}

/// zlib's CRC of `count` bytes of `value`, by doubling with crc32_combine64.
uint32_t ZlibRepeatedCrc(uint64_t count, uint8_t value) {
  const uint8_t one[1] = {value};
  uLong acc = crc32(0L, Z_NULL, 0);
  uint64_t accLength = 0;
  const uLong unit = crc32(0L, one, 1);
  // Reads count from its highest bit down: each step doubles the run by joining it to itself, and
  // a set bit adds one byte. For count 5, binary 101, the length goes 1, 2, 4, 5. A count of 0
  // leaves the CRC of no data.
  for (int bit = 63; bit >= 0; --bit) {
    // Needs the length before doubling, because crc32_combine64 takes the length of its second
    // operand, here one copy of the run.
    if (accLength > 0) acc = crc32_combine64(acc, acc, static_cast<z_off64_t>(accLength));
    accLength <<= 1;
    if ((count >> bit) & 1) {
      acc = accLength > 0 ? crc32_combine64(acc, unit, 1) : unit;
      ++accLength;
    }
  }
  return static_cast<uint32_t>(acc);
}

using Crc32PathTest = EveryPathTest;
PXK_INSTANTIATE_EVERY_PATH(Crc32PathTest);

TEST(Crc32Test, CheckValueOfIsoHdlc) {
  Crc32 crc;
  crc.Update("123456789", 9);
  EXPECT_EQ(~crc.GetValue(), 0xCBF43926u);
}

TEST_P(Crc32PathTest, MatchesZlibOnEveryLengthAndAlignment) {
  std::mt19937_64 rng(1);
  // The 64 spare bytes keep the largest offset, 13, plus the longest length, below 300000, inside
  // the buffer.
  std::vector<uint8_t> buffer = RandomBytes(rng, 300000 + 64);
  for (size_t length : InterestingLengths(rng)) {
    for (size_t offset : {size_t(0), size_t(1), size_t(13)}) {
      Crc32 crc;
      crc.Update(buffer.data() + offset, static_cast<uint32_t>(length));
      ASSERT_EQ(~crc.GetValue(), ZlibCrc(buffer.data() + offset, length))
          << "length " << length << " offset " << offset;
    }
  }
}

TEST_P(Crc32PathTest, SplitUpdatesEqualOneUpdate) {
  std::mt19937_64 rng(2);
  for (int round = 0; round < 200; ++round) {
    const size_t length = rng() % 5000;
    std::vector<uint8_t> data = RandomBytes(rng, length);
    Crc32 crc;
    size_t at = 0;
    while (at < length) {
      // A piece can be 0 bytes long, so updates that must leave the register alone are mixed in;
      // the loop then simply draws again.
      const size_t piece = std::min<size_t>(length - at, rng() % 700);
      crc.Update(data.data() + at, static_cast<uint32_t>(piece));
      at += piece;
    }
    ASSERT_EQ(~crc.GetValue(), ZlibCrc(data.data(), length)) << "length " << length;
  }
}

TEST_P(Crc32PathTest, StartValueIsTheRunningRegister) {
  // Crc32Update with a mid-stream register continues the stream.
  std::mt19937_64 rng(3);
  std::vector<uint8_t> data = RandomBytes(rng, 4000);
  // Takes and returns the raw register, without the final inversion, so the result can be handed
  // straight to the constructor.
  const uint32_t mid = Crc32Update(0xFFFFFFFFu, data.data(), 1234);
  Crc32 crc(mid);
  crc.Update(data.data() + 1234, 4000 - 1234);
  EXPECT_EQ(~crc.GetValue(), ZlibCrc(data.data(), 4000));
}

TEST_P(Crc32PathTest, UpdateRepeatedEqualsUpdateOverCopies) {
  std::mt19937_64 rng(4);
  for (uint32_t count : {0u, 1u, 2u, 63u, 64u, 255u, 256u, 257u, 1000u, 4096u, 100001u}) {
    for (uint8_t value : {uint8_t(0x00), uint8_t(0xFF), uint8_t(0x5A)}) {
      // A random start register shows that the fill continues any state, not just the initial one.
      // Both sides are raw registers, so neither is inverted.
      const uint32_t start = static_cast<uint32_t>(rng());
      std::vector<uint8_t> copies(count, value);
      Crc32 byCopies(start);
      byCopies.Update(copies.data(), count);
      Crc32 repeated(start);
      repeated.UpdateRepeated(count, value);
      ASSERT_EQ(repeated.GetValue(), byCopies.GetValue()) << "count " << count << " value " << int(value);
    }
  }
}

TEST_P(Crc32PathTest, UpdateRepeatedOverGigabytesMatchesZlib) {
  // 3 GiB of fill plus an odd tail: the register after fill must be found
  // without a buffer of that size.
  const uint32_t count = 3u * 1024 * 1024 * 1024 + 12345;
  for (uint8_t value : {uint8_t(0xFF), uint8_t(0x00)}) {
    Crc32 crc;
    // The count is still below 2^32, so it fits the 32-bit call.
    crc.UpdateRepeated(count, value);
    EXPECT_EQ(~crc.GetValue(), ZlibRepeatedCrc(count, value)) << int(value);
  }
  // 64-bit count, after some data.
  const uint8_t head[5] = {1, 2, 3, 4, 5};
  Crc32 crc;
  crc.Update(head, 5);
  // 20 GiB, with the low 32 bits of the count all zero: a count cut to 32 bits would add nothing
  // and leave the CRC of the head alone.
  crc.UpdateRepeated64(uint64_t(5) << 32, 0xA5);
  const uLong expected = crc32_combine64(crc32(0L, head, 5), ZlibRepeatedCrc(uint64_t(5) << 32, 0xA5),
                                         static_cast<z_off64_t>(uint64_t(5) << 32));
  EXPECT_EQ(~crc.GetValue(), static_cast<uint32_t>(expected));
}

TEST(Crc32Test, DoublingOracleAgreesWithChunkedZlib) {
  // The oracle of the gigabyte test, checked once against plain zlib.
  const uint32_t count = 64u * 1024 * 1024 + 3;
  std::vector<uint8_t> chunk(1 << 20, 0xFF);
  uLong crc = crc32(0L, Z_NULL, 0);
  uint32_t left = count;
  while (left > 0) {
    // The last pass takes only the remaining 3 bytes, since 64 MiB is a whole number of 1 MiB
    // chunks.
    const uInt n = left < chunk.size() ? left : static_cast<uInt>(chunk.size());
    crc = crc32(crc, chunk.data(), n);
    left -= n;
  }
  EXPECT_EQ(ZlibRepeatedCrc(count, 0xFF), static_cast<uint32_t>(crc));
  Crc32 ours;
  ours.UpdateRepeated(count, 0xFF);
  EXPECT_EQ(~ours.GetValue(), static_cast<uint32_t>(crc));
}

TEST(Crc32Test, FastPathIsUsedWhereTheProcessorHasIt) {
  // Each limit allows exactly the kernels at or below it that the processor has.
  const CpuFeatures& cpu = DetectedCpuFeatures();
  // One row holds a tier limit and the answer expected from each query under it. Columns tied to a
  // processor feature follow the detected flags, so the table holds on machines without the wide
  // instructions too.
  struct Case {
    CryptoTier limit;
    bool crc128, crc256, crc512, sha512, sha512Avx512;
  };
  const Case cases[] = {
      {CryptoTier::kWide, cpu.pclmul, cpu.vpclmul256, cpu.vpclmul512, cpu.avx2, cpu.avx512vl},
      {CryptoTier::kAvx2, cpu.pclmul, cpu.vpclmul256, false, cpu.avx2, false},
      {CryptoTier::kSimd128, cpu.pclmul, false, false, false, false},
      {CryptoTier::kPortable, false, false, false, false, false},
  };
  for (const Case& c : cases) {
    // The limit outlives this test, and the loop ends on the portable one. The checks are EXPECT,
    // not ASSERT, so a mismatch cannot return before the limit is put back below.
    SetCryptoTierLimit(c.limit);
    EXPECT_EQ(UsingFastCrc32(), c.crc128) << int(c.limit);
    EXPECT_EQ(UsingAvx2Crc32(), c.crc256) << int(c.limit);
    EXPECT_EQ(UsingWideCrc32(), c.crc512) << int(c.limit);
    EXPECT_EQ(UsingFastSha512(), c.sha512) << int(c.limit);
    EXPECT_EQ(UsingAvx512Sha512(), c.sha512Avx512) << int(c.limit);
  }
  SetPortableCryptoOnly(true);
  EXPECT_FALSE(UsingFastCrc32());
  EXPECT_TRUE(PortableCryptoOnly());
  // Lifting the portable-only switch also brings the limit back to kWide, which later tests in the
  // same process start from.
  SetPortableCryptoOnly(false);
  EXPECT_EQ(CryptoTierLimit(), CryptoTier::kWide);
}

TEST(Crc32Test, EveryKernelMatchesZlibWhereTheProcessorHasIt) {
  // Each kernel called directly, from a mid-stream register, so that a
  // dispatch fault cannot hide a kernel fault.
  const CpuFeatures& cpu = DetectedCpuFeatures();
  std::mt19937_64 rng(5);
  std::vector<uint8_t> data = RandomBytes(rng, 70000);
  // Three bytes through the portable code give a register that is no longer the start value. The
  // kernels then begin at data + 3, and the expected CRC covers 3 + length bytes; the longest
  // case, 69997, uses up the buffer exactly.
  const uint32_t head = Crc32UpdatePortable(0xFFFFFFFFu, data.data(), 3);
  // Every tail the wide kernels leave to the 128-bit end after one round or more.
  for (size_t length : {size_t(64), size_t(255), size_t(256), size_t(257), size_t(300), size_t(511), size_t(512),
                        size_t(513), size_t(767), size_t(831), size_t(1000), size_t(4096 + 17), size_t(69997)}) {
    const uint32_t expected = ZlibCrc(data.data(), 3 + length);
    EXPECT_EQ(~Crc32UpdatePortable(head, data.data() + 3, length), expected) << length;
    // The guards are needed because a kernel is called here without dispatch, and an instruction
    // the processor lacks would end the whole test program.
    if (cpu.pclmul) {
      EXPECT_EQ(~Crc32UpdatePclmul(head, data.data() + 3, length), expected) << length;
    }
    if (cpu.vpclmul256) {
      EXPECT_EQ(~Crc32UpdateVpclmul256(head, data.data() + 3, length), expected) << length;
    }
    if (cpu.vpclmul512) {
      EXPECT_EQ(~Crc32UpdateVpclmul512(head, data.data() + 3, length), expected) << length;
    }
  }
}

}  // namespace
}  // namespace VTX_PXK
