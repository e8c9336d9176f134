// SHA-1 and SHA-256 compression with the SHA extensions. Each function
// carries its own target attribute, so the rest of the program needs no
// special compiler flags; callers reach these only when cpuid reports them.
#include "crypto/cpu_dispatch.h"
#include "crypto/sha_blocks.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace VTX_PXK {

#if defined(__x86_64__) || defined(__i386__)

#define PXK_SHA_TARGET __attribute__((target("sha,sse4.1,ssse3")))

PXK_SHA_TARGET void Sha1CompressShaNi(uint32_t state[5], const uint8_t* data, uint64_t blocks) {
  // Lane 3 holds a, lane 0 holds d; the message words are byte-reversed
  // as a whole 16-byte vector so that word 0 lands in lane 3.
  const __m128i reverse = _mm_set_epi64x(0x0001020304050607LL, 0x08090a0b0c0d0e0fLL);
  __m128i abcd = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(state)), 0x1B);
  __m128i e0 = _mm_set_epi32(static_cast<int>(state[4]), 0, 0, 0);
  for (; blocks > 0; --blocks, data += 64) {
    const __m128i abcdSave = abcd, eSave = e0;
    __m128i w[4];
    for (int i = 0; i < 4; ++i)
      w[i] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(data + 16 * i)), reverse);
    // Group k covers rounds 4k..4k+3 with message vector W[k]; W[k] for
    // k >= 4 comes from W[k-4..k-1]. `prev` is abcd before the last group.
    __m128i e = _mm_add_epi32(e0, w[0]);
    __m128i prev = abcd;
    abcd = _mm_sha1rnds4_epu32(abcd, e, 0);
#define PXK_SHA1_GROUP(k, f)                                                                                    \
  do {                                                                                                          \
    if ((k) >= 4)                                                                                               \
      w[(k) % 4] = _mm_sha1msg2_epu32(                                                                          \
          _mm_xor_si128(_mm_sha1msg1_epu32(w[(k) % 4], w[((k) + 1) % 4]), w[((k) + 2) % 4]), w[((k) + 3) % 4]); \
    e = _mm_sha1nexte_epu32(prev, w[(k) % 4]);                                                                  \
    prev = abcd;                                                                                                \
    abcd = _mm_sha1rnds4_epu32(abcd, e, f);                                                                     \
  } while (0)
    PXK_SHA1_GROUP(1, 0);
    PXK_SHA1_GROUP(2, 0);
    PXK_SHA1_GROUP(3, 0);
    PXK_SHA1_GROUP(4, 0);
    PXK_SHA1_GROUP(5, 1);
    PXK_SHA1_GROUP(6, 1);
    PXK_SHA1_GROUP(7, 1);
    PXK_SHA1_GROUP(8, 1);
    PXK_SHA1_GROUP(9, 1);
    PXK_SHA1_GROUP(10, 2);
    PXK_SHA1_GROUP(11, 2);
    PXK_SHA1_GROUP(12, 2);
    PXK_SHA1_GROUP(13, 2);
    PXK_SHA1_GROUP(14, 2);
    PXK_SHA1_GROUP(15, 3);
    PXK_SHA1_GROUP(16, 3);
    PXK_SHA1_GROUP(17, 3);
    PXK_SHA1_GROUP(18, 3);
    PXK_SHA1_GROUP(19, 3);
#undef PXK_SHA1_GROUP
    e0 = _mm_sha1nexte_epu32(prev, eSave);
    abcd = _mm_add_epi32(abcd, abcdSave);
  }
  abcd = _mm_shuffle_epi32(abcd, 0x1B);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(state), abcd);
  state[4] = static_cast<uint32_t>(_mm_extract_epi32(e0, 3));
}

PXK_SHA_TARGET void Sha256CompressShaNi(uint32_t state[8], const uint8_t* data, uint64_t blocks) {
  const __m128i swap = _mm_set_epi64x(0x0c0d0e0f08090a0bLL, 0x0405060700010203LL);
  // The instructions keep the state as ABEF and CDGH.
  __m128i tmp = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(state)), 0xB1);
  __m128i s1 = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(state + 4)), 0x1B);
  __m128i s0 = _mm_alignr_epi8(tmp, s1, 8);
  s1 = _mm_blend_epi16(s1, tmp, 0xF0);
  for (; blocks > 0; --blocks, data += 64) {
    const __m128i s0Save = s0, s1Save = s1;
    // Fully unrolled so that the four message vectors stay in registers.
    __m128i w0 = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(data)), swap);
    __m128i w1 = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(data + 16)), swap);
    __m128i w2 = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(data + 32)), swap);
    __m128i w3 = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(data + 48)), swap);
    // Four rounds with message vector `w` (W[k]).
#define PXK_SHA256_ROUNDS(k, w)                                                                              \
  do {                                                                                                       \
    const __m128i msg =                                                                                      \
        _mm_add_epi32(w, _mm_load_si128(reinterpret_cast<const __m128i*>(kSha256RoundConstants + 4 * (k)))); \
    s1 = _mm_sha256rnds2_epu32(s1, s0, msg);                                                                 \
    s0 = _mm_sha256rnds2_epu32(s0, s1, _mm_shuffle_epi32(msg, 0x0E));                                        \
  } while (0)
    // W[k] = msg2(msg1(W[k-4], W[k-3]) + (words 1..4 of W[k-2]:W[k-1]), W[k-1]),
    // computed into the register of W[k-4].
#define PXK_SHA256_NEXT(wk4, wk3, wk2, wk1)                                                        \
  do {                                                                                             \
    const __m128i t = _mm_add_epi32(_mm_sha256msg1_epu32(wk4, wk3), _mm_alignr_epi8(wk1, wk2, 4)); \
    wk4 = _mm_sha256msg2_epu32(t, wk1);                                                            \
  } while (0)
    PXK_SHA256_ROUNDS(0, w0);
    PXK_SHA256_ROUNDS(1, w1);
    PXK_SHA256_ROUNDS(2, w2);
    PXK_SHA256_ROUNDS(3, w3);
    for (int k = 4; k < 16; k += 4) {
      PXK_SHA256_NEXT(w0, w1, w2, w3);
      PXK_SHA256_ROUNDS(k, w0);
      PXK_SHA256_NEXT(w1, w2, w3, w0);
      PXK_SHA256_ROUNDS(k + 1, w1);
      PXK_SHA256_NEXT(w2, w3, w0, w1);
      PXK_SHA256_ROUNDS(k + 2, w2);
      PXK_SHA256_NEXT(w3, w0, w1, w2);
      PXK_SHA256_ROUNDS(k + 3, w3);
    }
#undef PXK_SHA256_NEXT
#undef PXK_SHA256_ROUNDS
    s0 = _mm_add_epi32(s0, s0Save);
    s1 = _mm_add_epi32(s1, s1Save);
  }
  tmp = _mm_shuffle_epi32(s0, 0x1B);
  s1 = _mm_shuffle_epi32(s1, 0xB1);
  s0 = _mm_blend_epi16(tmp, s1, 0xF0);
  s1 = _mm_alignr_epi8(s1, tmp, 8);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(state), s0);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(state + 4), s1);
}

#undef PXK_SHA_TARGET

#else

void Sha1CompressShaNi(uint32_t state[5], const uint8_t* data, uint64_t blocks) {
  Sha1CompressPortable(state, data, blocks);
}
void Sha256CompressShaNi(uint32_t state[8], const uint8_t* data, uint64_t blocks) {
  Sha256CompressPortable(state, data, blocks);
}

#endif

}  // namespace VTX_PXK
