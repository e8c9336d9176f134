// SHA-512 compression with the message schedule of four blocks computed at
// once in 256-bit registers (one block per 64-bit lane), and the rounds of
// each block in scalar registers with BMI2 rotates. The schedule words, with
// the round constants added, go to a table the rounds read. The rounds are
// one long dependency chain that leaves the vector units idle, so the
// schedule of the next four blocks is computed between them, two words
// every eight rounds of the first 64. The core is then close to the number
// of instructions it can issue a cycle, so the schedule keeps its bookkeeping
// to one pointer and the rotate by 8 is one byte shuffle.
#include <cstring>

#include "crypto/cpu_dispatch.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace VTX_PXK {

#if defined(__x86_64__) || defined(__i386__)

namespace {

/// The schedule of four blocks (block `lane` in lane `lane`): the words
/// W[i], the table of W[i] + K[i] the rounds read, and K[i] in every lane.
/// A word's three entries lie at fixed distances, so that one moving pointer
/// is all the schedule keeps out of the scalar registers the rounds need.
struct alignas(32) Schedule {
  __m256i w[80];
  __m256i wk[80];
  __m256i k[80];
};
constexpr int kToWk = 80, kToK = 160;  // from an entry of w

inline uint64_t Rotr(uint64_t x, int n) { return (x >> n) | (x << (64 - n)); }

}  // namespace

// The kernel, defined once for AVX2 (rotates from shifts) and once for
// AVX-512VL (rotate and three-way XOR instructions). ROR(x, n), ROR8(x) and
// XOR3(a, b, c) are the target's forms.
#define PXK_SHA512_KERNEL(Suffix, Target)                                                                          \
  namespace {                                                                                                      \
  /* Words 0..15 of the four blocks: byte-reversed, transposed, stored with K. */                                  \
  Target void Start##Suffix(const uint8_t* const block[4], Schedule* s) {                                          \
    const __m256i swap =                                                                                           \
        _mm256_set_epi64x(0x08090a0b0c0d0e0fLL, 0x0001020304050607LL, 0x08090a0b0c0d0e0fLL, 0x0001020304050607LL); \
    for (int q = 0; q < 4; ++q) {                                                                                  \
      __m256i v[4];                                                                                                \
      for (int lane = 0; lane < 4; ++lane)                                                                         \
        v[lane] =                                                                                                  \
            _mm256_shuffle_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(block[lane] + 32 * q)), swap); \
      /* 4x4 transpose: row `lane` holds words 4q..4q+3 of that block. */                                          \
      const __m256i t0 = _mm256_unpacklo_epi64(v[0], v[1]);                                                        \
      const __m256i t1 = _mm256_unpackhi_epi64(v[0], v[1]);                                                        \
      const __m256i t2 = _mm256_unpacklo_epi64(v[2], v[3]);                                                        \
      const __m256i t3 = _mm256_unpackhi_epi64(v[2], v[3]);                                                        \
      s->w[4 * q + 0] = _mm256_permute2x128_si256(t0, t2, 0x20);                                                   \
      s->w[4 * q + 1] = _mm256_permute2x128_si256(t1, t3, 0x20);                                                   \
      s->w[4 * q + 2] = _mm256_permute2x128_si256(t0, t2, 0x31);                                                   \
      s->w[4 * q + 3] = _mm256_permute2x128_si256(t1, t3, 0x31);                                                   \
    }                                                                                                              \
    for (int i = 0; i < 16; ++i) s->wk[i] = _mm256_add_epi64(s->w[i], s->k[i]);                                    \
  }                                                                                                                \
  /* The word at `p` (16..79) of the four blocks, and its entry in the table. */                                   \
  Target inline void Step##Suffix(__m256i* p) {                                                                    \
    const __m256i x = p[-15], y = p[-2];                                                                           \
    const __m256i s0 = XOR3(ROR(x, 1), ROR8(x), _mm256_srli_epi64(x, 7));                                          \
    const __m256i s1 = XOR3(ROR(y, 19), ROR(y, 61), _mm256_srli_epi64(y, 6));                                      \
    const __m256i v = _mm256_add_epi64(_mm256_add_epi64(p[-16], s0), _mm256_add_epi64(p[-7], s1));                 \
    p[0] = v;                                                                                                      \
    p[kToWk] = _mm256_add_epi64(v, p[kToK]);                                                                       \
  }                                                                                                                \
  /* The 80 rounds of block `lane`, with kSteps computing sixteen words of                                         \
     the next blocks from `at` on. */                                                                              \
  template <bool kSteps>                                                                                           \
  Target void Rounds##Suffix(uint64_t h[8], const uint64_t (*wk)[4], int lane, __m256i* at) {                      \
    uint64_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4], f = h[5], g = h[6], hh = h[7];                      \
    uint64_t bc = b ^ c, bandc = b & c;                                                                            \
    for (int i = 0; i < 80; i += 8) {                                                                              \
      if (kSteps && i < 64) Step##Suffix(at++);                                                                    \
      PXK_SHA512_ROUND(a, b, c, d, e, f, g, hh, i + 0);                                                            \
      PXK_SHA512_ROUND(hh, a, b, c, d, e, f, g, i + 1);                                                            \
      PXK_SHA512_ROUND(g, hh, a, b, c, d, e, f, i + 2);                                                            \
      PXK_SHA512_ROUND(f, g, hh, a, b, c, d, e, i + 3);                                                            \
      if (kSteps && i < 64) Step##Suffix(at++);                                                                    \
      PXK_SHA512_ROUND(e, f, g, hh, a, b, c, d, i + 4);                                                            \
      PXK_SHA512_ROUND(d, e, f, g, hh, a, b, c, i + 5);                                                            \
      PXK_SHA512_ROUND(c, d, e, f, g, hh, a, b, i + 6);                                                            \
      PXK_SHA512_ROUND(b, c, d, e, f, g, hh, a, i + 7);                                                            \
    }                                                                                                              \
    h[0] += a;                                                                                                     \
    h[1] += b;                                                                                                     \
    h[2] += c;                                                                                                     \
    h[3] += d;                                                                                                     \
    h[4] += e;                                                                                                     \
    h[5] += f;                                                                                                     \
    h[6] += g;                                                                                                     \
    h[7] += hh;                                                                                                    \
  }                                                                                                                \
  }                                                                                                                \
  Target void Sha512Compress##Suffix(uint64_t state[8], const uint8_t* data, uint64_t blocks) {                    \
    static const uint8_t kUnused[128] = {}; /* lanes past the last block */                                        \
    Schedule schedule[2];                                                                                          \
    const uint8_t* block[4];                                                                                       \
    auto pick = [&](const uint8_t* at, uint64_t left) {                                                            \
      for (int lane = 0; lane < 4; ++lane)                                                                         \
          block[lane] = static_cast<uint64_t>(lane) < left ? at + 128 * lane : kUnused;                            \
    };                                                                                                             \
    if (blocks == 0) return;                                                                                       \
    for (int i = 0; i < 80; ++i)                                                                                   \
      schedule[0].k[i] = _mm256_set1_epi64x(static_cast<long long>(kSha512RoundConstants[i]));                     \
    if (blocks > 4) std::memcpy(schedule[1].k, schedule[0].k, sizeof(schedule[0].k));                              \
    Schedule* current = &schedule[0];                                                                              \
    Schedule* next = &schedule[1];                                                                                 \
    pick(data, blocks);                                                                                            \
    Start##Suffix(block, current);                                                                                 \
    for (int i = 16; i < 80; ++i) Step##Suffix(current->w + i);                                                    \
    while (blocks > 0) {                                                                                           \
      const int n = blocks >= 4 ? 4 : static_cast<int>(blocks);                                                    \
      __m256i* at = nullptr;                                                                                       \
      if (blocks > 4) {                                                                                            \
        pick(data + 128 * 4, blocks - 4);                                                                          \
        Start##Suffix(block, next);                                                                                \
        at = next->w + 16;                                                                                         \
      }                                                                                                            \
      const uint64_t(*wk)[4] = reinterpret_cast<const uint64_t(*)[4]>(current->wk);                                \
      for (int lane = 0; lane < n; ++lane) {                                                                       \
        if (at)                                                                                                    \
          Rounds##Suffix<true>(state, wk, lane, at + 16 * lane);                                                   \
        else                                                                                                       \
          Rounds##Suffix<false>(state, wk, lane, nullptr);                                                         \
      }                                                                                                            \
      data += 128 * n;                                                                                             \
      blocks -= static_cast<uint64_t>(n);                                                                          \
      Schedule* const done = current;                                                                              \
      current = next;                                                                                              \
      next = done;                                                                                                 \
    }                                                                                                              \
  }

// The round in the form with the shortest dependency chains. The new e is
// d + h + W+K (known rounds ahead) + Ch(e, f, g) + Sigma1(e): two adds after
// Sigma1. Maj(a, b, c) is (b & c) + (a & (b ^ c)), two terms with no bit in
// common, where b & c and b ^ c are the last round's a & b and a ^ b; the new
// a is then the new e - d + Maj + Sigma0(a), whose chain through a is one
// AND and two adds. PXK_SHA512_PIN keeps the compiler from reordering these
// sums into longer chains.
#define PXK_SHA512_PIN(x) __asm__("" : "+r"(x))
#define PXK_SHA512_ROUND(a, b, c, d, e, f, g, h, i)    \
  do {                                                 \
    uint64_t x = d + (h + wk[i][lane]);                \
    PXK_SHA512_PIN(x);                                 \
    const uint64_t y = bandc - d;                      \
    x += g ^ (e & (f ^ g));                            \
    PXK_SHA512_PIN(x);                                 \
    d = x + (Rotr(e, 14) ^ Rotr(e, 18) ^ Rotr(e, 41)); \
    uint64_t z = d + y;                                \
    PXK_SHA512_PIN(z);                                 \
    z += a & bc;                                       \
    PXK_SHA512_PIN(z);                                 \
    bc = a ^ b;                                        \
    bandc = a & b;                                     \
    h = z + (Rotr(a, 28) ^ Rotr(a, 34) ^ Rotr(a, 39)); \
  } while (0)

#define ROR(x, n) _mm256_or_si256(_mm256_srli_epi64(x, n), _mm256_slli_epi64(x, 64 - (n)))
#define ROR8(x)        \
  _mm256_shuffle_epi8( \
      x, _mm256_set_epi64x(0x080f0e0d0c0b0a09LL, 0x0007060504030201LL, 0x080f0e0d0c0b0a09LL, 0x0007060504030201LL))
#define XOR3(a, b, c) _mm256_xor_si256(_mm256_xor_si256(a, b), c)
PXK_SHA512_KERNEL(Avx2, __attribute__((target("avx2,bmi2"))))
#undef ROR
#undef ROR8
#undef XOR3

#define ROR(x, n) _mm256_ror_epi64(x, n)
#define ROR8(x) ROR(x, 8)
#define XOR3(a, b, c) _mm256_ternarylogic_epi64(a, b, c, 0x96)
PXK_SHA512_KERNEL(Avx512, __attribute__((target("avx2,bmi2,avx512f,avx512vl"))))
#undef ROR
#undef ROR8
#undef XOR3

#undef PXK_SHA512_ROUND
#undef PXK_SHA512_PIN
#undef PXK_SHA512_KERNEL

#else

void Sha512CompressAvx2(uint64_t state[8], const uint8_t* data, uint64_t blocks) {
  Sha512CompressPortable(state, data, blocks);
}
void Sha512CompressAvx512(uint64_t state[8], const uint8_t* data, uint64_t blocks) {
  Sha512CompressPortable(state, data, blocks);
}

#endif

}  // namespace VTX_PXK
