// Digests of messages of 2 GiB and more: the 64-bit lengths inside must never
// wrap into a negative length or the digest of the empty message.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <vector>

#include "crypto/sha1.h"
#include "crypto/tovlib_sha1.h"
#include "crypto/tovlib_sha256.h"
#include "crypto/tovlib_sha512.h"
#include "openssl_digest.h"

namespace VTX_PXK {
namespace {

using Bytes = std::vector<uint8_t>;

/// A read-only zero-filled mapping: gigabytes without touching memory.
class ZeroMapping {
 public:
  explicit ZeroMapping(size_t length) : length_(length) {
    void* p = mmap(nullptr, length, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    data_ = p == MAP_FAILED ? nullptr : static_cast<const uint8_t*>(p);
  }
  ~ZeroMapping() {
    if (data_ != nullptr) munmap(const_cast<uint8_t*>(data_), length_);
  }
  const uint8_t* data() const { return data_; }

 private:
  size_t length_;
  const uint8_t* data_;
};

TEST(LongDigestTest, MessagesOfMoreThan2GiB) {
  const uint64_t length = (uint64_t(1) << 31) + 100;
  ZeroMapping zeros(length);
  ASSERT_NE(zeros.data(), nullptr);
  const Bytes sha1 = OpenSslDigest(EVP_sha1(), zeros.data(), length);
  const Bytes sha256 = OpenSslDigest(EVP_sha256(), zeros.data(), length);
  ASSERT_NE(sha1, OpenSslDigest(EVP_sha1(), zeros.data(), 0));
  uint8_t d[64];

  Sha1Digest64(zeros.data(), length, d);
  EXPECT_EQ(Bytes(d, d + 20), sha1) << "Sha1Digest64";

  Sha1Context plain;
  Sha1Init(&plain);
  Sha1Update64(&plain, zeros.data(), 7);
  Sha1Update64(&plain, zeros.data() + 7, length - 7);
  Sha1Final(&plain, d, static_cast<int64_t>(length));
  EXPECT_EQ(Bytes(d, d + 20), sha1) << "Sha1Update64";

  Tovlib_SHA256_Context c;
  Tovlib_SHA256_init(&c);
  ASSERT_EQ(Tovlib_SHA256_update(&c, zeros.data(), 0x7FFFFFFF), 1);
  ASSERT_EQ(Tovlib_SHA256_update64(&c, zeros.data(), length - 0x7FFFFFFF), 1);
  Tovlib_SHA256_getDigest(&c, d, 0);
  EXPECT_EQ(Bytes(d, d + 32), sha256) << "Tovlib_SHA256";

  Tovlib_SHA1_Context c1;
  Tovlib_SHA1_init(&c1);
  ASSERT_EQ(Tovlib_SHA1_update64(&c1, zeros.data(), length), 1);
  Tovlib_SHA1_getDigest(&c1, d, 0);
  EXPECT_EQ(Bytes(d, d + 20), sha1) << "Tovlib_SHA1";
}

TEST(LongDigestTest, Sha512BitCountPast32Bits) {
  // More than 512 MiB: the bit count no longer fits 32 bits.
  const uint32_t length = (512u << 20) + 3;
  ZeroMapping zeros(length);
  ASSERT_NE(zeros.data(), nullptr);
  uint8_t d[64];
  Tovlib_SHA512_hash(length, zeros.data(), d);
  EXPECT_EQ(Bytes(d, d + 64), OpenSslDigest(EVP_sha512(), zeros.data(), length));
}

}  // namespace
}  // namespace VTX_PXK
