// The SHA-1 of no bytes, handed over without a buffer (an empty block of a
// file): the digest of the empty string, and no copy from a null pointer
// (which the sanitizer build reports).
#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <cstring>

#include "crypto/sha1.h"

namespace VTX_PXK {
namespace {

TEST(Sha1EmptyInputTest, NullPointerWithLengthZeroIsTheEmptyDigest) {
  uint8_t expected[20];
  SHA1(reinterpret_cast<const unsigned char*>(""), 0, expected);
  uint8_t digest[20] = {};
  Sha1Digest64(nullptr, 0, digest);
  EXPECT_EQ(std::memcmp(digest, expected, 20), 0);
  std::memset(digest, 0, sizeof(digest));
  Sha1Digest(nullptr, 0, digest);
  EXPECT_EQ(std::memcmp(digest, expected, 20), 0);
}

}  // namespace
}  // namespace VTX_PXK
