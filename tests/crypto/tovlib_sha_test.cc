/*
 * Checks the Tovlib SHA-1, SHA-224, SHA-256 and SHA-512 routines mainly by comparing their digests
 * with OpenSSL's over the same bytes. Stream wraps one init, update and get-digest trio and Family
 * stores it as plain function pointers, so a loop over kFamilies runs one check on three
 * algorithms. SHA-512 is tested through its one-shot calls and through its compression kernels
 * directly. Other tests pin what callers rely on besides the digest: refused arguments, reset,
 * empty input, the progress callback and the unpadded finish.
 */
#define OPENSSL_SUPPRESS_DEPRECATED  // SHA1_Transform is the oracle of the raw finish
#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <cstring>
#include <iterator>
#include <random>
#include <vector>

#include "crypto/tovlib_progress.h"
#include "crypto/tovlib_sha1.h"
#include "crypto/tovlib_sha256.h"
#include "crypto/tovlib_sha512.h"
#include "crypto_paths.h"
#include "openssl_digest.h"

namespace VTX_PXK {
namespace {

using Bytes = std::vector<uint8_t>;

/// One digest routine family behind a common face, so a table of cases
/// covers SHA-1, SHA-224 and SHA-256 alike.
/// One streaming family (init, update, get digest) and what the tests do with it.
struct Family {
  const char* name;
  size_t digestLength;
  const EVP_MD* (*md)();
  /// The digest of `data` fed in pieces cut at `cuts`.
  Bytes (*hashSplit)(const Bytes& data, const std::vector<size_t>& cuts);
  /// Zero bytes at `data` streamed into `digest`; what the routines answered.
  int (*streamEmpty)(const uint8_t* data, uint8_t* digest);
  /// The digest of `fed` bytes of `data` with an update of no bytes and no
  /// buffer after them.
  Bytes (*withEmptyUpdate)(const Bytes& data, size_t fed);
};

// The routines are template arguments, so the static members below need no object and convert to
// the plain pointers Family holds. N is the digest size in bytes and sizes the output buffers.
template <typename Ctx, int (*Init)(Ctx*), int (*Update)(Ctx*, const uint8_t*, int32_t),
          int (*Get)(Ctx*, uint8_t*, int), size_t N>
struct Stream {
  // Cuts must be ascending and no larger than data.size(), since each piece is cut - at in
  // unsigned arithmetic and would wrap. Cuts {3, 3, 10} of 12 bytes give updates of 3, 0, 7 and 2
  // bytes, so a repeated cut also exercises an empty update.
  static Bytes HashSplit(const Bytes& data, const std::vector<size_t>& cuts) {
    Ctx ctx;
    EXPECT_EQ(Init(&ctx), 1);
    size_t at = 0;
    for (size_t cut : cuts) {
      EXPECT_EQ(Update(&ctx, data.data() + at, static_cast<int32_t>(cut - at)), 1);
      at = cut;
    }
    EXPECT_EQ(Update(&ctx, data.data() + at, static_cast<int32_t>(data.size() - at)), 1);
    Bytes out(N);
    EXPECT_EQ(Get(&ctx, out.data(), 1), 1);
    return out;
  }
  // Stops at the first routine that answers 0, and && turns the outcome into 1 or 0. The pointer
  // is passed on unread, so it may be null.
  static int Empty(const uint8_t* data, uint8_t* digest) {
    Ctx ctx;
    return Init(&ctx) && Update(&ctx, data, 0) && Get(&ctx, digest, 1);
  }
  static Bytes WithEmptyUpdate(const Bytes& data, size_t fed) {
    Ctx ctx;
    Init(&ctx);
    Update(&ctx, data.data(), static_cast<int32_t>(fed));
    EXPECT_EQ(Update(&ctx, nullptr, 0), 1);
    Bytes out(N);
    Get(&ctx, out.data(), 0);
    return out;
  }
  static Family Named(const char* name, const EVP_MD* (*md)()) {
    return {name, N, md, HashSplit, Empty, WithEmptyUpdate};
  }
};

// SHA-224 and SHA-256 share a context type and differ in their routines and digest size. A new row
// is picked up by each test that loops over this table.
const Family kFamilies[] = {
    Stream<Tovlib_SHA1_Context, Tovlib_SHA1_init, Tovlib_SHA1_update, Tovlib_SHA1_getDigest, 20>::Named("SHA-1",
                                                                                                        EVP_sha1),
    Stream<Tovlib_SHA256_Context, Tovlib_SHA224_init, Tovlib_SHA224_update, Tovlib_SHA224_getDigest, 28>::Named(
        "SHA-224", EVP_sha224),
    Stream<Tovlib_SHA256_Context, Tovlib_SHA256_init, Tovlib_SHA256_update, Tovlib_SHA256_getDigest, 32>::Named(
        "SHA-256", EVP_sha256),
};

using TovlibShaPathTest = EveryPathTest;
PXK_INSTANTIATE_EVERY_PATH(TovlibShaPathTest);

TEST_P(TovlibShaPathTest, EveryFamilyMatchesOpenSslInRandomSplits) {
  std::mt19937_64 rng(20);
  for (const Family& f : kFamilies) {
    for (size_t length : InterestingLengths(rng)) {
      Bytes data = RandomBytes(rng, length);
      data.reserve(1);  // a real pointer even for the empty message
      std::vector<size_t> cuts;
      const int pieces = static_cast<int>(rng() % 4);
      // Zero to three cuts, thus one to four updates. The modulus is length + 1, so a cut may fall
      // on the very end and leave an empty last update.
      for (int i = 0; i < pieces && length > 0; ++i) cuts.push_back(rng() % (length + 1));
      std::sort(cuts.begin(), cuts.end());
      ASSERT_EQ(f.hashSplit(data, cuts), OpenSslDigest(f.md(), data.data(), length)) << f.name << " length " << length;
    }
  }
}

TEST_P(TovlibShaPathTest, OneShotFormsMatchOpenSsl) {
  std::mt19937_64 rng(21);
  // With 64-byte blocks, 55 bytes are the most that fit beside the 0x80 byte and the 8-byte length
  // (55 + 1 + 8 = 64); 56 pushes the padding into a second block.
  for (size_t length : {0, 55, 56, 63, 64, 111, 112, 127, 128, 1000}) {
    Bytes data = RandomBytes(rng, length + 1);  // never a null pointer
    Tovlib_SHA256_Context c256;
    Tovlib_SHA1_Context c1;
    uint8_t d[64];
    ASSERT_EQ(Tovlib_SHA256_hash(&c256, data.data(), static_cast<int32_t>(length), d), 1);
    EXPECT_EQ(Bytes(d, d + 32), OpenSslDigest(EVP_sha256(), data.data(), length));
    ASSERT_EQ(Tovlib_SHA224_hash(&c256, data.data(), static_cast<int32_t>(length), d), 1);
    EXPECT_EQ(Bytes(d, d + 28), OpenSslDigest(EVP_sha224(), data.data(), length));
    ASSERT_EQ(Tovlib_SHA1_hash(&c1, data.data(), static_cast<int32_t>(length), d), 1);
    EXPECT_EQ(Bytes(d, d + 20), OpenSslDigest(EVP_sha1(), data.data(), length));
  }
}

TEST_P(TovlibShaPathTest, Sha512MatchesOpenSslAroundItsBlockBoundaries) {
  // The vector kernel takes blocks four at a time: lengths around every
  // count of whole blocks up to nine, then random ones, at an odd address too.
  std::mt19937_64 rng(22);
  // SHA-512 blocks are 128 bytes with a 16-byte length field, so 111 is the last length padded
  // within one block (111 + 1 + 16 = 128) and 112 needs another. 239 and 240 are the same edge one
  // block on.
  std::vector<size_t> lengths = {0, 1, 55, 56, 63, 64, 111, 112, 113, 127, 128, 129, 239, 240, 256};
  for (size_t blocks = 2; blocks <= 9; ++blocks)
    for (size_t delta : {size_t(0), size_t(1), size_t(111), size_t(112)}) lengths.push_back(128 * blocks + delta);
  for (int i = 0; i < 50; ++i) lengths.push_back(rng() % 5000);
  lengths.push_back(300000 + 5);
  for (size_t length : lengths) {
    for (size_t offset : {size_t(0), size_t(3)}) {
      Bytes data = RandomBytes(rng, length + offset + 1);
      uint8_t d[64];
      Tovlib_SHA512_hash(static_cast<uint32_t>(length), data.data() + offset, d);
      ASSERT_EQ(Bytes(d, d + 64), OpenSslDigest(EVP_sha512(), data.data() + offset, length))
          << "length " << length << " offset " << offset;
    }
  }
}

TEST(TovlibSha512Test, VectorKernelsMatchThePortableKernelOnEveryBlockCount) {
  // Each kernel called directly, from a random state, where the processor has it.
  struct Kernel {
    const char* name;
    bool present;
    void (*compress)(uint64_t*, const uint8_t*, uint64_t);
  };
  const Kernel kernels[] = {{"AVX2", DetectedCpuFeatures().avx2, Sha512CompressAvx2},
                            {"AVX-512", DetectedCpuFeatures().avx512vl, Sha512CompressAvx512}};
  std::mt19937_64 rng(24);
  // Eleven blocks plus one byte, because both kernels read from data() + 1; without it the last
  // block would run one byte past the end.
  Bytes data = RandomBytes(rng, 128 * 11 + 1);
  for (const Kernel& kernel : kernels) {
    // Running a kernel whose instructions the processor lacks would end the whole test program, so
    // it is passed over.
    if (!kernel.present) continue;
    // For a kernel that takes four blocks at a time, 1 to 3 are remainders alone, 4 and 8 are
    // whole groups, and 11 is two groups with three left over.
    for (uint64_t blocks = 1; blocks <= 11; ++blocks) {
      uint64_t portable[8], vector[8];
      for (int i = 0; i < 8; ++i) portable[i] = vector[i] = rng();
      Sha512CompressPortable(portable, data.data() + 1, blocks);
      kernel.compress(vector, data.data() + 1, blocks);
      ASSERT_EQ(std::vector<uint64_t>(vector, vector + 8), std::vector<uint64_t>(portable, portable + 8))
          << kernel.name << ", " << blocks << " blocks";
    }
  }
}

// A digest taken with 0 must not disturb the running state. After 100 bytes the context stands one
// compressed block and 36 buffered bytes into the message; padding left in it would spoil the
// digest of all 300 taken next.
TEST_P(TovlibShaPathTest, DigestWithoutResetLetsUpdatingGoOn) {
  std::mt19937_64 rng(23);
  Bytes data = RandomBytes(rng, 300);
  Tovlib_SHA256_Context c;
  Tovlib_SHA256_init(&c);
  Tovlib_SHA256_update(&c, data.data(), 100);
  uint8_t d[32];
  ASSERT_EQ(Tovlib_SHA256_getDigest(&c, d, 0), 1);
  EXPECT_EQ(Bytes(d, d + 32), OpenSslDigest(EVP_sha256(), data.data(), 100));
  Tovlib_SHA256_update(&c, data.data() + 100, 200);
  ASSERT_EQ(Tovlib_SHA256_getDigest(&c, d, 1), 1);
  EXPECT_EQ(Bytes(d, d + 32), OpenSslDigest(EVP_sha256(), data.data(), 300));
  // Reset re-initialised the context as SHA-256.
  Tovlib_SHA256_getDigest(&c, d, 0);
  EXPECT_EQ(Bytes(d, d + 32), OpenSslDigest(EVP_sha256(), data.data(), 0));

  Tovlib_SHA1_Context c1;
  Tovlib_SHA1_init(&c1);
  Tovlib_SHA1_update(&c1, data.data(), 70);
  Tovlib_SHA1_getDigest(&c1, d, 0);
  EXPECT_EQ(Bytes(d, d + 20), OpenSslDigest(EVP_sha1(), data.data(), 70));
  Tovlib_SHA1_update(&c1, data.data() + 70, 230);
  Tovlib_SHA1_getDigest(&c1, d, 1);
  EXPECT_EQ(Bytes(d, d + 20), OpenSslDigest(EVP_sha1(), data.data(), 300));
}

// SHA-224 and SHA-256 use the same context type, so a reset that put back the SHA-256 initial
// state would show in the second digest. So would bytes left over from the first message.
TEST(TovlibShaTest, Sha224ResetKeepsSha224) {
  Bytes data(10, 'x');
  Tovlib_SHA256_Context c;
  Tovlib_SHA224_init(&c);
  Tovlib_SHA224_update(&c, data.data(), 10);
  uint8_t d[32];
  Tovlib_SHA224_getDigest(&c, d, 1);
  Tovlib_SHA224_update(&c, data.data(), 3);
  Tovlib_SHA224_getDigest(&c, d, 1);
  EXPECT_EQ(Bytes(d, d + 28), OpenSslDigest(EVP_sha224(), data.data(), 3));
}

// Field by field: the context has padding, which a copy need not keep.
bool SameContext(const Tovlib_SHA256_Context& a, const Tovlib_SHA256_Context& b) {
  // The scratch fields count as well: a refused call may not touch even those.
  return std::memcmp(a.state, b.state, sizeof(a.state)) == 0 && std::memcmp(a.block, b.block, sizeof(a.block)) == 0 &&
         a.count == b.count && a.totalLength == b.totalLength && a.isSha224 == b.isSha224 &&
         std::memcmp(a.scratchState, b.scratchState, sizeof(a.scratchState)) == 0 &&
         std::memcmp(a.scratchBlock, b.scratchBlock, sizeof(a.scratchBlock)) == 0;
}

TEST(TovlibShaTest, BadArgumentsAnswerZeroAndLeaveTheContextUnchanged) {
  uint8_t data[100] = {7};
  uint8_t d[32];
  Tovlib_SHA256_Context c;
  EXPECT_EQ(Tovlib_SHA256_init(nullptr), 0);
  EXPECT_EQ(Tovlib_SHA224_init(nullptr), 0);
  Tovlib_SHA256_init(&c);
  Tovlib_SHA256_update(&c, data, 30);
  Tovlib_SHA256_Context before = c;
  EXPECT_EQ(Tovlib_SHA256_update(&c, data, -1), 0);
  EXPECT_EQ(Tovlib_SHA256_update(&c, nullptr, 10), 0);
  EXPECT_EQ(Tovlib_SHA256_update(nullptr, data, 10), 0);
  // Compared before the getDigest and hash calls, which are checked only for their answer.
  EXPECT_TRUE(SameContext(before, c));
  EXPECT_EQ(Tovlib_SHA256_getDigest(&c, nullptr, 0), 0);
  EXPECT_EQ(Tovlib_SHA256_getDigest(nullptr, d, 0), 0);
  EXPECT_EQ(Tovlib_SHA256_hash(&c, data, -3, d), 0);

  Tovlib_SHA1_Context c1;
  Tovlib_SHA1_init(&c1);
  Tovlib_SHA1_update(&c1, data, 30);
  Tovlib_SHA1_Context before1 = c1;
  EXPECT_EQ(Tovlib_SHA1_update(&c1, data, -1), 0);
  EXPECT_EQ(Tovlib_SHA1_update(&c1, nullptr, 10), 0);
  EXPECT_EQ(std::memcmp(&before1, &c1, sizeof(c1)), 0);
  EXPECT_EQ(Tovlib_SHA1_getDigest(&c1, nullptr, 0), 0);
  EXPECT_EQ(Tovlib_SHA1_hash(&c1, nullptr, 5, d), 0);

  // The 64-bit SHA-512 form answers too: signature checks refuse a digest it could not make.
  uint8_t d512[64];
  std::memset(d512, 0xA5, sizeof(d512));
  EXPECT_EQ(Tovlib_SHA512_hash64(10, nullptr, d512), 0);
  EXPECT_EQ(Bytes(d512, d512 + 64), Bytes(64, 0xA5));
  EXPECT_EQ(Tovlib_SHA512_hash64(10, data, nullptr), 0);
  EXPECT_EQ(Tovlib_SHA512_hash64(10, data, d512), 1);
  EXPECT_EQ(Bytes(d512, d512 + 64), OpenSslDigest(EVP_sha512(), data, 10));
}

/// One way of hashing zero bytes handed over at `data`, into `digest`;
/// answers what the routine answered.
struct EmptyRoute {
  const char* name;
  const EVP_MD* (*md)();
  int (*hash)(const uint8_t* data, uint8_t* digest);
};

// Gives a one-shot routine the EmptyRoute signature by supplying a context. The context is handed
// over uninitialised, so the routine must set it up by itself.
template <typename Ctx, int (*Hash)(Ctx*, const uint8_t*, int32_t, uint8_t*)>
int OneShotEmpty(const uint8_t* data, uint8_t* digest) {
  Ctx ctx;
  return Hash(&ctx, data, 0, digest);
}

/// The one-shot routines; the streaming ones are those of kFamilies.
const EmptyRoute kEmptyRoutes[] = {
    {"SHA-1 hash", EVP_sha1, OneShotEmpty<Tovlib_SHA1_Context, Tovlib_SHA1_hash>},
    {"SHA-224 hash", EVP_sha224, OneShotEmpty<Tovlib_SHA256_Context, Tovlib_SHA224_hash>},
    {"SHA-256 hash", EVP_sha256, OneShotEmpty<Tovlib_SHA256_Context, Tovlib_SHA256_hash>},
    {"SHA-512 hash", EVP_sha512,
     [](const uint8_t* data, uint8_t* digest) {
       // The answer of this form is not looked at; the constant 1 satisfies the check and the
       // digest comparison alone decides.
       Tovlib_SHA512_hash(0, data, digest);
       return 1;
     }},
    {"SHA-512 hash64", EVP_sha512,
     [](const uint8_t* data, uint8_t* digest) { return Tovlib_SHA512_hash64(0, data, digest); }},
};

TEST(TovlibShaTest, ZeroBytesHashAsTheEmptyMessageWhateverThePointer) {
  const uint8_t some[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  std::vector<EmptyRoute> routes(std::begin(kEmptyRoutes), std::end(kEmptyRoutes));
  for (const Family& f : kFamilies) routes.push_back({f.name, f.md, f.streamEmpty});
  for (const EmptyRoute& r : routes) {
    const Bytes expected = OpenSslDigest(r.md(), "", 0);
    for (const uint8_t* data : {static_cast<const uint8_t*>(nullptr), some}) {
      uint8_t d[64];
      std::memset(d, 0xA5, sizeof(d));
      EXPECT_EQ(r.hash(data, d), 1) << r.name << (data ? " with a buffer" : " without one");
      EXPECT_EQ(Bytes(d, d + expected.size()), expected) << r.name << (data ? " with a buffer" : " without one");
    }
  }
}

// Thirty bytes leave a part-filled block, while 64 end exactly on a block edge with nothing
// buffered. The empty update must be accepted and change the digest in neither case.
TEST(TovlibShaTest, AnEmptyUpdateWithoutABufferLeavesARunningDigestAsItWas) {
  const Bytes data(100, 0x3C);
  for (const Family& f : kFamilies)
    for (size_t fed : {size_t{30}, size_t{64}})
      EXPECT_EQ(f.withEmptyUpdate(data, fed), OpenSslDigest(f.md(), data.data(), fed)) << f.name << " " << fed;
}

int g_progressCalls = 0;
void CountProgress() { ++g_progressCalls; }

TEST(TovlibShaTest, ProgressCallbackRunsOncePerUpdateThatCompresses) {
  Tovlib_setProgressCallback(CountProgress);
  Bytes data(1000, 1);
  // Whether an update compresses depends on the bytes already buffered. They run 10, 63, then 64
  // fills a block (1 call); 0, 63, then 64 again (1 call). 500 is seven blocks and 52 over, yet
  // still 1 call; 52 + 11 = 63 gives none; 63 + 64 = 127 gives 1. Changing one step can shift the
  // expected counts after it.
  struct Step {
    int32_t length;
    int calls;  // expected calls for this update
  } steps[] = {{10, 0}, {53, 0}, {1, 1}, {0, 0}, {63, 0}, {1, 1}, {500, 1}, {11, 0}, {64, 1}};
  Tovlib_SHA256_Context c;
  Tovlib_SHA1_Context c1;
  Tovlib_SHA256_init(&c);
  Tovlib_SHA1_init(&c1);
  for (const Step& s : steps) {
    g_progressCalls = 0;
    Tovlib_SHA256_update(&c, data.data(), s.length);
    EXPECT_EQ(g_progressCalls, s.calls) << "SHA-256 length " << s.length;
    g_progressCalls = 0;
    Tovlib_SHA1_update(&c1, data.data(), s.length);
    EXPECT_EQ(g_progressCalls, s.calls) << "SHA-1 length " << s.length;
  }
  // The callback is not tied to a context, so it would stay set for later tests. The 500 bytes
  // that follow do compress, 63 + 500 being eight blocks and 51 over, and must count nothing.
  Tovlib_setProgressCallback(nullptr);
  g_progressCalls = 0;
  Tovlib_SHA256_update(&c, data.data(), 500);
  EXPECT_EQ(g_progressCalls, 0);
}

TEST_P(TovlibShaPathTest, RawFinishIsOneCompressionOfTheZeroFilledBlock) {
  // G(t, c) of FIPS 186-2: the standard initial state, c zero-filled to a
  // block, one compression, no padding or length.
  std::mt19937_64 rng(24);
  for (size_t length : {0, 1, 20, 55, 56, 63, 64, 65, 100}) {
    Bytes data = RandomBytes(rng, length + 1);
    SHA_CTX oracle;
    SHA1_Init(&oracle);
    size_t at = 0;
    for (; at + 64 <= length; at += 64) SHA1_Transform(&oracle, data.data() + at);
    // An exact multiple of 64 needs no extra block, but an empty message still gets one block of
    // zeros. So 64 bytes take one compression and 65 take two, the second on 1 byte and 63 zeros.
    if (at < length || length == 0) {
      uint8_t block[64] = {0};
      std::memcpy(block, data.data() + at, length - at);
      SHA1_Transform(&oracle, block);
    }
    // The state is read straight from the context because SHA1_Final would add padding and a
    // length.
    const uint32_t words[5] = {oracle.h0, oracle.h1, oracle.h2, oracle.h3, oracle.h4};
    Bytes expected;
    // High byte first, as SHA-1 writes its digest: 0x01020304 becomes 01 02 03 04.
    for (uint32_t w : words)
      for (int s = 24; s >= 0; s -= 8) expected.push_back(uint8_t(w >> s));
    Tovlib_SHA1_Context c;
    uint8_t d[20];
    ASSERT_EQ(Tovlib_SHA1_hashRaw(&c, data.data(), static_cast<int32_t>(length), d), 1);
    EXPECT_EQ(Bytes(d, d + 20), expected) << length;
  }
}

}  // namespace
}  // namespace VTX_PXK
