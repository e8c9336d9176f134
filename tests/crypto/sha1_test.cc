/*
 * Compares Sha1Digest and the Init, Update, Final sequence with OpenSSL and with fixed vectors.
 * The parameterised tests run once for each path that the shared instantiation supplies, while the
 * negative-length test runs once by itself. The random generators have fixed seeds, so a failing
 * length or split comes back on the next run.
 */
#include "crypto/sha1.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "crypto_paths.h"
#include "openssl_digest.h"

namespace VTX_PXK {
namespace {

std::vector<uint8_t> Digest(const uint8_t* p, size_t n) {
  std::vector<uint8_t> d(20);
  Sha1Digest(p, static_cast<int32_t>(n), d.data());
  return d;
}

using Sha1PathTest = EveryPathTest;
PXK_INSTANTIATE_EVERY_PATH(Sha1PathTest);

TEST_P(Sha1PathTest, OneShotMatchesOpenSsl) {
  std::mt19937_64 rng(10);
  std::vector<uint8_t> buffer = RandomBytes(rng, 300001);
  for (size_t length : InterestingLengths(rng)) {
    // Offset 1 starts one byte further on, so the result must not depend on alignment; the buffer
    // has to exceed the longest length by that byte.
    for (size_t offset : {size_t(0), size_t(1)}) {
      ASSERT_EQ(Digest(buffer.data() + offset, length), OpenSslDigest(EVP_sha1(), buffer.data() + offset, length))
          << "length " << length << " offset " << offset;
    }
  }
}

TEST_P(Sha1PathTest, StreamingInAnySplitEqualsOneShot) {
  std::mt19937_64 rng(11);
  for (int round = 0; round < 300; ++round) {
    const size_t length = rng() % 2000;
    std::vector<uint8_t> data = RandomBytes(rng, length);
    Sha1Context context;
    Sha1Init(&context);
    size_t at = 0;
    while (at < length) {
      // A piece can be 0 to 149 bytes, so the split includes empty updates and pieces that cross
      // one or more 64-byte blocks.
      const size_t piece = std::min<size_t>(length - at, rng() % 150);
      Sha1Update(&context, data.data() + at, static_cast<int32_t>(piece));
      at += piece;
    }
    uint8_t digest[20];
    // Final is told the total length, which must equal the sum of the pieces.
    Sha1Final(&context, digest, static_cast<int64_t>(length));
    ASSERT_EQ(std::vector<uint8_t>(digest, digest + 20), OpenSslDigest(EVP_sha1(), data.data(), length))
        << "length " << length;
  }
}

TEST_P(Sha1PathTest, FipsVectors) {
  struct Case {
    const char* text;
    const char* hex;
  } cases[] = {
      {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
  };
  for (const Case& c : cases) {
    uint8_t d[20];
    Sha1Digest(c.text, static_cast<int32_t>(strlen(c.text)), d);
    char hex[41];
    for (int i = 0; i < 20; ++i) snprintf(hex + 2 * i, 3, "%02x", d[i]);
    EXPECT_STREQ(hex, c.hex);
  }
}

TEST(Sha1Test, NegativeLengthHashesNothingAndLeavesStreamAlone) {
  uint8_t data[64] = {1};
  EXPECT_EQ(Digest(data, 0), OpenSslDigest(EVP_sha1(), data, 0));
  uint8_t d[20];
  Sha1Digest(data, -5, d);
  EXPECT_EQ(std::vector<uint8_t>(d, d + 20), OpenSslDigest(EVP_sha1(), data, 0));
  Sha1Context context;
  Sha1Init(&context);
  Sha1Update(&context, data, 10);
  // A negative update must change nothing, so Final still gets 10, the length of the first update.
  Sha1Update(&context, data, -1);
  Sha1Final(&context, d, 10);
  EXPECT_EQ(std::vector<uint8_t>(d, d + 20), OpenSslDigest(EVP_sha1(), data, 10));
}

}  // namespace
}  // namespace VTX_PXK
