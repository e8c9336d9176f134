// Four 128-bit lanes are folded 64 bytes at a time; the last lane's bits
// are a 16-byte message with the same remainder, which zlib finishes.
#include "sim/sim_crc32.h"

#include <zlib.h>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace VTX_PXK {
namespace sim {

uint32_t SimCrc32Plain(uint32_t crc, const uint8_t* data, size_t n) {
  uLong c = crc;
  while (n > 0) {
    const uInt part = n > 0x40000000u ? 0x40000000u : static_cast<uInt>(n);
    c = crc32(c, data, part);
    data += part;
    n -= part;
  }
  return static_cast<uint32_t>(c);
}

#if defined(__x86_64__)

namespace {

#define PXK_SIM_CLMUL __attribute__((target("pclmul,sse4.1")))

// x^(d+32) and x^(d-32) mod the CRC polynomial, bit-reflected and shifted
// left once, for the folding distances d = 512 and 128 bits.
PXK_SIM_CLMUL inline __m128i Fold(__m128i lane, __m128i k, __m128i data) {
  return _mm_xor_si128(_mm_xor_si128(_mm_clmulepi64_si128(lane, k, 0x00), _mm_clmulepi64_si128(lane, k, 0x11)), data);
}

PXK_SIM_CLMUL uint32_t Clmul(uint32_t crc, const uint8_t* p, size_t n) {
  const __m128i k512 = _mm_set_epi64x(0x1c6e41596LL, 0x154442bd4LL);
  const __m128i k128 = _mm_set_epi64x(0x0ccaa009eLL, 0x1751997d0LL);
  auto load = [](const uint8_t* q) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(q)); };
  // The register enters inverted, as zlib's does.
  __m128i a = _mm_xor_si128(load(p), _mm_cvtsi32_si128(static_cast<int>(~crc)));
  __m128i b = load(p + 16), c = load(p + 32), d = load(p + 48);
  size_t at = 64;
  for (; at + 64 <= n; at += 64) {
    a = Fold(a, k512, load(p + at));
    b = Fold(b, k512, load(p + at + 16));
    c = Fold(c, k512, load(p + at + 32));
    d = Fold(d, k512, load(p + at + 48));
  }
  a = Fold(Fold(Fold(a, k128, b), k128, c), k128, d);
  alignas(16) uint8_t folded[16];
  _mm_store_si128(reinterpret_cast<__m128i*>(folded), a);
  // The folded lane from a zero register, in zlib's inverted form, then the tail.
  const uint32_t reg = ~static_cast<uint32_t>(crc32(0xFFFFFFFFuL, folded, 16));
  return SimCrc32Plain(~reg, p + at, n - at);
}

#undef PXK_SIM_CLMUL

bool HasClmul() {
  static const bool has = __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1");
  return has;
}

}  // namespace

uint32_t SimCrc32(uint32_t crc, const uint8_t* data, size_t n) {
  if (n >= 256 && HasClmul()) return Clmul(crc, data, n);
  return SimCrc32Plain(crc, data, n);
}

#else

uint32_t SimCrc32(uint32_t crc, const uint8_t* data, size_t n) { return SimCrc32Plain(crc, data, n); }

#endif

}  // namespace sim
}  // namespace VTX_PXK
