// CRC-32 by carry-less multiply folding. The data is folded 128 bits at a
// time into accumulators whose polynomial value modulo P, at the right
// distance, equals that of the bytes consumed; the last accumulator is then
// fed through the table code as 16 message bytes from a zero register.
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

__attribute__((target("pclmul,sse4.1"))) inline __m128i Fold(__m128i acc, __m128i k, __m128i next) {
  __m128i lo = _mm_clmulepi64_si128(acc, k, 0x00);
  __m128i hi = _mm_clmulepi64_si128(acc, k, 0x11);
  return _mm_xor_si128(_mm_xor_si128(lo, hi), next);
}

__attribute__((target("pclmul,sse4.1"))) inline __m128i Load(const uint8_t* p) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

}  // namespace

__attribute__((target("pclmul,sse4.1"))) uint32_t Crc32UpdatePclmul(uint32_t reg,
                                                                     const uint8_t* p,
                                                                     uint64_t length) {
  if (length < 64) return Crc32UpdatePortable(reg, p, length);
  const __m128i k128 = _mm_set_epi64x(kFold128Hi, kFold128Lo);
  const __m128i k512 = _mm_set_epi64x(kFold512Hi, kFold512Lo);
  const __m128i start = _mm_cvtsi32_si128(static_cast<int>(reg));
  __m128i x0, x1, x2, x3;
  if (length >= 256) {
    const __m128i k1024 = _mm_set_epi64x(kFold1024Hi, kFold1024Lo);
    __m128i y0 = _mm_xor_si128(Load(p), start), y1 = Load(p + 16), y2 = Load(p + 32),
            y3 = Load(p + 48), y4 = Load(p + 64), y5 = Load(p + 80), y6 = Load(p + 96),
            y7 = Load(p + 112);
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
    x0 = Fold(y0, k512, y4);
    x1 = Fold(y1, k512, y5);
    x2 = Fold(y2, k512, y6);
    x3 = Fold(y3, k512, y7);
  } else {
    x0 = _mm_xor_si128(Load(p), start);
    x1 = Load(p + 16);
    x2 = Load(p + 32);
    x3 = Load(p + 48);
    p += 64;
    length -= 64;
  }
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
  uint32_t r = Crc32UpdatePortable(0, folded, 16);
  return Crc32UpdatePortable(r, p, length);
}

#else

uint32_t Crc32UpdatePclmul(uint32_t reg, const uint8_t* p, uint64_t length) {
  return Crc32UpdatePortable(reg, p, length);
}

#endif

}  // namespace VTX_PXK
