// Digests of messages of 2 GiB and more: the 64-bit lengths inside must never
// wrap into a negative length or the digest of the empty message. The
// expected digests are fixed (OpenSSL's, of the same zero bytes), so each
// test hashes its gigabytes once; one test per routine lets them run in
// parallel.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "crypto/sha1.h"
#include "crypto/tovlib_sha1.h"
#include "crypto/tovlib_sha256.h"
#include "crypto/tovlib_sha512.h"
#include "openssl_digest.h"

namespace VTX_PXK {
namespace {

using Bytes = std::vector<uint8_t>;

/// 2 GiB + 100 bytes: past every signed 32-bit length.
constexpr uint64_t kLongLength = (uint64_t(1) << 31) + 100;
const char kSha1OfLongZeros[] = "f90aff96bd21b0095d18f3f835c3b50cf2c27f7a";
const char kSha256OfLongZeros[] = "87c6a3138336c0c8a779f0e4f65c03b557220ffd26841038603e00e39ac85f7c";
/// 512 MiB + 3 bytes: the bit count no longer fits 32 bits.
constexpr uint32_t kSha512Length = (512u << 20) + 3;
const char kSha512OfZeros[] =
    "3bafe8be7ad46f6d84f47f4d1da9a72b58fc01332b644444456f01e6bd632fa7"
    "e7d2b8e81133ccb641f71c503204b1bd5ff6bb35410709e5493bcd16ec978066";

std::string Hex(const uint8_t* p, size_t n) {
  static const char kDigits[] = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s += kDigits[p[i] >> 4];
    s += kDigits[p[i] & 15];
  }
  return s;
}

/// A read-only view of `length` zero bytes without the memory: one small
/// zero-filled memory file mapped over and over, its page tables filled at
/// once (a fault for every 4 KiB page costs more than hashing it). Falls
/// back to a plain anonymous mapping.
class ZeroMapping {
 public:
  explicit ZeroMapping(size_t length) : length_((length + kPiece - 1) / kPiece * kPiece) {
    void* p = mmap(nullptr, length_, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (p == MAP_FAILED) return;
    base_ = static_cast<uint8_t*>(p);
    const int fd = static_cast<int>(syscall(SYS_memfd_create, "pxk-zeros", 0));
    if (fd >= 0 && ftruncate(fd, static_cast<off_t>(kPiece)) == 0) {
      for (size_t at = 0; at < length_; at += kPiece) {
        if (mmap(base_ + at, kPiece, PROT_READ, MAP_SHARED | MAP_FIXED | MAP_POPULATE, fd, 0) == MAP_FAILED)
          break;  // the rest stays anonymous zeros
      }
    }
    if (fd >= 0) close(fd);
  }
  ~ZeroMapping() {
    if (base_ != nullptr) munmap(base_, length_);
  }
  const uint8_t* data() const { return base_; }

 private:
  static constexpr size_t kPiece = size_t(512) << 10;  // stays in the cache
  size_t length_;
  uint8_t* base_ = nullptr;
};

class LongDigestTest : public testing::Test {
 protected:
  void SetUp() override { ASSERT_NE(zeros_.data(), nullptr); }
  const uint8_t* zeros() const { return zeros_.data(); }

 private:
  ZeroMapping zeros_{kLongLength};
};

TEST(LongDigestFixedValuesTest, AreNotThoseOfTheEmptyMessage) {
  const uint8_t none[1] = {0};
  const Bytes sha1 = OpenSslDigest(EVP_sha1(), none, 0);
  const Bytes sha256 = OpenSslDigest(EVP_sha256(), none, 0);
  const Bytes sha512 = OpenSslDigest(EVP_sha512(), none, 0);
  EXPECT_NE(Hex(sha1.data(), sha1.size()), kSha1OfLongZeros);
  EXPECT_NE(Hex(sha256.data(), sha256.size()), kSha256OfLongZeros);
  EXPECT_NE(Hex(sha512.data(), sha512.size()), kSha512OfZeros);
}

TEST_F(LongDigestTest, Sha1Digest64) {
  uint8_t d[20];
  Sha1Digest64(zeros(), kLongLength, d);
  EXPECT_EQ(Hex(d, 20), kSha1OfLongZeros);
}

TEST_F(LongDigestTest, Sha1Update64InTwoPieces) {
  Sha1Context plain;
  Sha1Init(&plain);
  Sha1Update64(&plain, zeros(), 7);
  Sha1Update64(&plain, zeros() + 7, kLongLength - 7);
  uint8_t d[20];
  Sha1Final(&plain, d, static_cast<int64_t>(kLongLength));
  EXPECT_EQ(Hex(d, 20), kSha1OfLongZeros);
}

TEST_F(LongDigestTest, TovlibSha1Update64) {
  Tovlib_SHA1_Context c1;
  Tovlib_SHA1_init(&c1);
  ASSERT_EQ(Tovlib_SHA1_update64(&c1, zeros(), kLongLength), 1);
  uint8_t d[20];
  Tovlib_SHA1_getDigest(&c1, d, 0);
  EXPECT_EQ(Hex(d, 20), kSha1OfLongZeros);
}

TEST_F(LongDigestTest, TovlibSha256LargestUpdateThenUpdate64) {
  Tovlib_SHA256_Context c;
  Tovlib_SHA256_init(&c);
  ASSERT_EQ(Tovlib_SHA256_update(&c, zeros(), 0x7FFFFFFF), 1);
  ASSERT_EQ(Tovlib_SHA256_update64(&c, zeros(), kLongLength - 0x7FFFFFFF), 1);
  uint8_t d[32];
  Tovlib_SHA256_getDigest(&c, d, 0);
  EXPECT_EQ(Hex(d, 32), kSha256OfLongZeros);
}

TEST_F(LongDigestTest, Sha512BitCountPast32Bits) {
  uint8_t d[64];
  Tovlib_SHA512_hash(kSha512Length, zeros(), d);
  EXPECT_EQ(Hex(d, 64), kSha512OfZeros);
}

}  // namespace
}  // namespace VTX_PXK
