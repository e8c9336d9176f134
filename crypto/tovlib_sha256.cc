/*
 * Computes SHA-256 and SHA-224 over one shared context type. The variants differ in their initial
 * state and in the number of words written out; updating and padding are common and go through the
 * sha_blocks templates with Sha256Compress. An init call must come before updates, since it sets
 * the state, the counters and the variant flag. Taking a digest leaves the running state alone
 * unless a reset is asked for.
 */
#include "crypto/tovlib_sha256.h"

#include <cstring>

#include "crypto/cpu_dispatch.h"
#include "crypto/sha_blocks.h"
#include "crypto/tovlib_progress.h"

namespace VTX_PXK {

// The 16-byte alignment is required: Sha256CompressShaNi reads this table with _mm_load_si128,
// which faults on unaligned addresses. Its group k takes the four constants from index 4k.
alignas(16) const uint32_t kSha256RoundConstants[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

namespace {

const uint32_t kInit256[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                              0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
const uint32_t kInit224[8] = {0xc1059ed8, 0x367cd507, 0x3070dd17, 0xf70e5939,
                              0xffc00b31, 0x68581511, 0x64f98fa7, 0xbefa4fa4};

void Reset(Tovlib_SHA256_Context* c, bool sha224) {
  std::memcpy(c->state, sha224 ? kInit224 : kInit256, sizeof(c->state));
  std::memset(c->block, 0, sizeof(c->block));
  c->count = 0;
  c->totalLength = 0;
  // Remembered so that a reset after a digest can restore the same variant's initial state.
  c->isSha224 = sha224 ? 1 : 0;
}

int Update(Tovlib_SHA256_Context* c, const uint8_t* p, uint64_t n) {
  // No bytes is the empty input whatever the pointer (an empty buffer may have none).
  if (c == nullptr || (p == nullptr && n > 0)) return kTovlibRefused;
  if (n == 0) return kTovlibDone;
  c->totalLength += n;
  // Must precede Absorb, which receives a pointer to count and may change it. With 40 bytes
  // buffered, 24 more complete a block and report progress, while 23 do not. One update reports at
  // most once, however many blocks it completes.
  if (c->count + n >= 64) Tovlib_reportProgress();
  sha_blocks::Absorb<64, uint32_t, Sha256Compress>(c->state, c->block, &c->count, p, n);
  return kTovlibDone;
}

int GetDigest(Tovlib_SHA256_Context* c, uint8_t* digest, int reset, int words) {
  if (c == nullptr || digest == nullptr) return kTovlibRefused;
  // Padding is done in the context's scratch fields, so state, block and count survive and more
  // data can follow. The scratch fields are shared by all digest calls on a context, so two such
  // calls must not overlap in time.
  std::memcpy(c->scratchState, c->state, sizeof(c->state));
  // Copies just the buffered bytes; what lies beyond them in the scratch block may be left from an
  // earlier digest.
  std::memcpy(c->scratchBlock, c->block, c->count);
  sha_blocks::Finish<64, 8, uint32_t, Sha256Compress>(c->scratchState, c->scratchBlock, c->count, c->totalLength);
  sha_blocks::StoreBigEndian(c->scratchState, words, digest);
  // The variant comes from the context's flag, not from the number of words requested.
  if (reset) Reset(c, c->isSha224 != 0);
  return kTovlibDone;
}

}  // namespace

void Sha256CompressPortable(uint32_t h[8], const uint8_t* p, uint64_t blocks) {
  // Blocks are chained through h, so they must be processed in input order; zero blocks leave h
  // unchanged.
  for (; blocks > 0; --blocks, p += 64) sha_blocks::CompressBlock<sha_blocks::Sha256Shape>(h, p, kSha256RoundConstants);
}

int Tovlib_SHA256_init(Tovlib_SHA256_Context* context) {
  if (context == nullptr) return kTovlibRefused;
  Reset(context, false);
  return kTovlibDone;
}

int Tovlib_SHA256_update(Tovlib_SHA256_Context* context, const uint8_t* data, int32_t length) {
  if (length < 0) return kTovlibRefused;
  return Update(context, data, static_cast<uint64_t>(length));
}

int Tovlib_SHA256_update64(Tovlib_SHA256_Context* context, const uint8_t* data, uint64_t length) {
  return Update(context, data, length);
}

int Tovlib_SHA256_getDigest(Tovlib_SHA256_Context* context, uint8_t* digest, int reset) {
  // Eight words make 32 bytes, and digest must have room for them. The count is fixed by the
  // function called, whichever init was used.
  return GetDigest(context, digest, reset, 8);
}

int Tovlib_SHA256_hash(Tovlib_SHA256_Context* context, const uint8_t* data, int32_t length, uint8_t* digest) {
  if (!Tovlib_SHA256_init(context)) return kTovlibRefused;
  const int updated = Tovlib_SHA256_update(context, data, length);
  // Finishing also follows a refused update, to reset the context, and the answer is then still 0.
  const int finished = Tovlib_SHA256_getDigest(context, digest, 1);
  return updated && finished ? 1 : 0;
}

int Tovlib_SHA224_init(Tovlib_SHA256_Context* context) {
  if (context == nullptr) return kTovlibRefused;
  Reset(context, true);
  return kTovlibDone;
}

int Tovlib_SHA224_update(Tovlib_SHA256_Context* context, const uint8_t* data, int32_t length) {
  // The variants absorb data identically, so the SHA-256 update serves both.
  return Tovlib_SHA256_update(context, data, length);
}

int Tovlib_SHA224_getDigest(Tovlib_SHA256_Context* context, uint8_t* digest, int reset) {
  // SHA-224 drops the eighth state word, which gives 28 bytes.
  return GetDigest(context, digest, reset, 7);
}

int Tovlib_SHA224_hash(Tovlib_SHA256_Context* context, const uint8_t* data, int32_t length, uint8_t* digest) {
  if (!Tovlib_SHA224_init(context)) return kTovlibRefused;
  const int updated = Tovlib_SHA224_update(context, data, length);
  const int finished = Tovlib_SHA224_getDigest(context, digest, 1);
  return updated && finished ? 1 : 0;
}

}  // namespace VTX_PXK
