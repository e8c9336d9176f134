// CRC-32 by carry-less multiply folding. The data is folded 128 bits at a
// time (256 or 512 bits at a time where the processor has VPCLMULQDQ with
// AVX2 or AVX-512) into accumulators whose polynomial value modulo P, at the
// right distance, equals that of the bytes consumed; the last accumulator is
// then fed through the table code as 16 message bytes from a zero register.
#include <cstring>

#include "crypto/cpu_dispatch.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace VTX_PXK {

#if defined(__x86_64__) || defined(__i386__)
namespace {

// Folding constants, reflected: the low half of an accumulator is multiplied
// by x^(d+32) mod P and the high half by x^(d-32) mod P, each bit-reflected
// and shifted left by one, where d is the folding distance in bits.
constexpr uint64_t kFold1024Lo = 0x1e88ef372, kFold1024Hi = 0x14a7fe880;
constexpr uint64_t kFold512Lo = 0x154442bd4, kFold512Hi = 0x1c6e41596;
constexpr uint64_t kFold128Lo = 0x1751997d0, kFold128Hi = 0x0ccaa009e;
constexpr uint64_t kFold2048Lo = 0x11542778a, kFold2048Hi = 0x1322d1430;

__attribute__((target("pclmul,sse4.1"))) inline __m128i Fold(__m128i acc, __m128i k, __m128i next) {
  __m128i lo = _mm_clmulepi64_si128(acc, k, 0x00);
  __m128i hi = _mm_clmulepi64_si128(acc, k, 0x11);
  return _mm_xor_si128(_mm_xor_si128(lo, hi), next);
}

__attribute__((target("pclmul,sse4.1"))) inline __m128i Load(const uint8_t* p) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

// The common end of both kernels: four accumulators holding the last 64
// bytes consumed fold on 64 bytes a round, then into one, then 16 bytes a
// round; the table code takes that accumulator and the last bytes.
__attribute__((target("pclmul,sse4.1"))) inline uint32_t FoldRest(__m128i x0, __m128i x1, __m128i x2, __m128i x3,
                                                                  const uint8_t* p, uint64_t length) {
  const __m128i k128 = _mm_set_epi64x(kFold128Hi, kFold128Lo);
  const __m128i k512 = _mm_set_epi64x(kFold512Hi, kFold512Lo);
  while (length >= 64) {
    x0 = Fold(x0, k512, Load(p));
    x1 = Fold(x1, k512, Load(p + 16));
    x2 = Fold(x2, k512, Load(p + 32));
    x3 = Fold(x3, k512, Load(p + 48));
    p += 64;
    length -= 64;
  }
  x0 = Fold(x0, k128, x1);
  x0 = Fold(x0, k128, x2);
  x0 = Fold(x0, k128, x3);
  while (length >= 16) {
    x0 = Fold(x0, k128, Load(p));
    p += 16;
    length -= 16;
  }
  uint8_t folded[16];
  _mm_storeu_si128(reinterpret_cast<__m128i*>(folded), x0);
  const uint32_t r = Crc32UpdatePortable(0, folded, 16);
  return Crc32UpdatePortable(r, p, length);
}

}  // namespace

__attribute__((target("pclmul,sse4.1"))) uint32_t Crc32UpdatePclmul(uint32_t reg, const uint8_t* p, uint64_t length) {
  if (length < 64) return Crc32UpdatePortable(reg, p, length);
  const __m128i start = _mm_cvtsi32_si128(static_cast<int>(reg));
  if (length < 256) {
    return FoldRest(_mm_xor_si128(Load(p), start), Load(p + 16), Load(p + 32), Load(p + 48), p + 64, length - 64);
  }
  const __m128i k1024 = _mm_set_epi64x(kFold1024Hi, kFold1024Lo);
  const __m128i k512 = _mm_set_epi64x(kFold512Hi, kFold512Lo);
  __m128i y0 = _mm_xor_si128(Load(p), start), y1 = Load(p + 16), y2 = Load(p + 32), y3 = Load(p + 48),
          y4 = Load(p + 64), y5 = Load(p + 80), y6 = Load(p + 96), y7 = Load(p + 112);
  p += 128;
  length -= 128;
  while (length >= 128) {
    y0 = Fold(y0, k1024, Load(p));
    y1 = Fold(y1, k1024, Load(p + 16));
    y2 = Fold(y2, k1024, Load(p + 32));
    y3 = Fold(y3, k1024, Load(p + 48));
    y4 = Fold(y4, k1024, Load(p + 64));
    y5 = Fold(y5, k1024, Load(p + 80));
    y6 = Fold(y6, k1024, Load(p + 96));
    y7 = Fold(y7, k1024, Load(p + 112));
    p += 128;
    length -= 128;
  }
  return FoldRest(Fold(y0, k512, y4), Fold(y1, k512, y5), Fold(y2, k512, y6), Fold(y3, k512, y7), p, length);
}

#define PXK_VPCLMUL256_TARGET __attribute__((target("avx2,vpclmulqdq,pclmul,sse4.1")))

namespace {

/// Two 128-bit folds at once, one per lane.
PXK_VPCLMUL256_TARGET inline __m256i Fold2(__m256i acc, __m256i k, __m256i next) {
  const __m256i lo = _mm256_clmulepi64_epi128(acc, k, 0x00);
  const __m256i hi = _mm256_clmulepi64_epi128(acc, k, 0x11);
  return _mm256_xor_si256(_mm256_xor_si256(lo, hi), next);
}

PXK_VPCLMUL256_TARGET inline __m256i Load2(const uint8_t* p) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}

PXK_VPCLMUL256_TARGET inline __m256i Constants2(uint64_t hi, uint64_t lo) {
  const long long h = static_cast<long long>(hi), l = static_cast<long long>(lo);
  return _mm256_set_epi64x(h, l, h, l);
}

}  // namespace

// Sixteen 128-bit accumulators in eight 256-bit registers fold 256 bytes per
// round (enough independent multiplies to keep the multiplier busy through
// its latency); they are then folded into two registers, whose four lanes go
// on as the four accumulators of the 128-bit kernel.
PXK_VPCLMUL256_TARGET uint32_t Crc32UpdateVpclmul256(uint32_t reg, const uint8_t* p, uint64_t length) {
  if (length < 256) return Crc32UpdatePclmul(reg, p, length);
  const __m256i k2048 = Constants2(kFold2048Hi, kFold2048Lo);
  const __m256i k1024 = Constants2(kFold1024Hi, kFold1024Lo);
  const __m256i k512 = Constants2(kFold512Hi, kFold512Lo);
  const __m256i start = _mm256_zextsi128_si256(_mm_cvtsi32_si128(static_cast<int>(reg)));
  __m256i y0 = _mm256_xor_si256(Load2(p), start), y1 = Load2(p + 32), y2 = Load2(p + 64), y3 = Load2(p + 96),
          y4 = Load2(p + 128), y5 = Load2(p + 160), y6 = Load2(p + 192), y7 = Load2(p + 224);
  p += 256;
  length -= 256;
  while (length >= 256) {
    y0 = Fold2(y0, k2048, Load2(p));
    y1 = Fold2(y1, k2048, Load2(p + 32));
    y2 = Fold2(y2, k2048, Load2(p + 64));
    y3 = Fold2(y3, k2048, Load2(p + 96));
    y4 = Fold2(y4, k2048, Load2(p + 128));
    y5 = Fold2(y5, k2048, Load2(p + 160));
    y6 = Fold2(y6, k2048, Load2(p + 192));
    y7 = Fold2(y7, k2048, Load2(p + 224));
    p += 256;
    length -= 256;
  }
  y0 = Fold2(Fold2(y0, k1024, y4), k512, Fold2(y2, k1024, y6));
  y1 = Fold2(Fold2(y1, k1024, y5), k512, Fold2(y3, k1024, y7));
  return FoldRest(_mm256_castsi256_si128(y0), _mm256_extracti128_si256(y0, 1), _mm256_castsi256_si128(y1),
                  _mm256_extracti128_si256(y1, 1), p, length);
}

#undef PXK_VPCLMUL256_TARGET

#define PXK_VPCLMUL_TARGET __attribute__((target("avx512f,avx512vl,avx512bw,vpclmulqdq,pclmul,sse4.1")))

namespace {

/// Four 128-bit folds at once, one per lane; the three-way XOR is one
/// ternary-logic instruction.
PXK_VPCLMUL_TARGET inline __m512i Fold4(__m512i acc, __m512i k, __m512i next) {
  const __m512i lo = _mm512_clmulepi64_epi128(acc, k, 0x00);
  const __m512i hi = _mm512_clmulepi64_epi128(acc, k, 0x11);
  return _mm512_ternarylogic_epi64(lo, hi, next, 0x96);
}

PXK_VPCLMUL_TARGET inline __m512i Load4(const uint8_t* p) { return _mm512_loadu_si512(p); }

PXK_VPCLMUL_TARGET inline __m512i Constants4(uint64_t hi, uint64_t lo) {
  const long long h = static_cast<long long>(hi), l = static_cast<long long>(lo);
  return _mm512_set_epi64(h, l, h, l, h, l, h, l);
}

}  // namespace

// Sixteen 128-bit accumulators in four 512-bit registers fold 256 bytes per
// round; they are then folded into one register, whose four lanes go on as
// the four accumulators of the 128-bit kernel.
PXK_VPCLMUL_TARGET uint32_t Crc32UpdateVpclmul512(uint32_t reg, const uint8_t* p, uint64_t length) {
  if (length < 256) return Crc32UpdatePclmul(reg, p, length);
  const __m512i k2048 = Constants4(kFold2048Hi, kFold2048Lo);
  const __m512i k512 = Constants4(kFold512Hi, kFold512Lo);
  const __m512i start = _mm512_inserti32x4(_mm512_setzero_si512(), _mm_cvtsi32_si128(static_cast<int>(reg)), 0);
  __m512i z0 = _mm512_xor_si512(Load4(p), start), z1 = Load4(p + 64), z2 = Load4(p + 128), z3 = Load4(p + 192);
  p += 256;
  length -= 256;
  while (length >= 256) {
    z0 = Fold4(z0, k2048, Load4(p));
    z1 = Fold4(z1, k2048, Load4(p + 64));
    z2 = Fold4(z2, k2048, Load4(p + 128));
    z3 = Fold4(z3, k2048, Load4(p + 192));
    p += 256;
    length -= 256;
  }
  z0 = Fold4(z0, k512, z1);
  z0 = Fold4(z0, k512, z2);
  z0 = Fold4(z0, k512, z3);
  alignas(64) uint8_t lanes[64];
  _mm512_store_si512(lanes, z0);
  return FoldRest(Load(lanes), Load(lanes + 16), Load(lanes + 32), Load(lanes + 48), p, length);
}

#undef PXK_VPCLMUL_TARGET

#else

uint32_t Crc32UpdatePclmul(uint32_t reg, const uint8_t* p, uint64_t length) {
  return Crc32UpdatePortable(reg, p, length);
}

uint32_t Crc32UpdateVpclmul256(uint32_t reg, const uint8_t* p, uint64_t length) {
  return Crc32UpdatePortable(reg, p, length);
}

uint32_t Crc32UpdateVpclmul512(uint32_t reg, const uint8_t* p, uint64_t length) {
  return Crc32UpdatePortable(reg, p, length);
}

#endif

}  // namespace VTX_PXK
