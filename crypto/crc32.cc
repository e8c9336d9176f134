#include "crypto/crc32.h"

#include <cstring>

#include "crypto/cpu_dispatch.h"

namespace VTX_PXK {
namespace {

constexpr uint32_t kPoly = 0xEDB88320u;

/// Slicing-by-8 tables: entry[0] is the classic byte table; entry[k][n] is
/// the register contribution of byte n followed by k zero bytes.
struct Crc32Tables {
  uint32_t entry[8][256];
  Crc32Tables() {
    for (uint32_t n = 0; n < 256; ++n) {
      uint32_t c = n;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ kPoly : c >> 1;
      entry[0][n] = c;
    }
    for (uint32_t n = 0; n < 256; ++n)
      for (int k = 1; k < 8; ++k) entry[k][n] = (entry[k - 1][n] >> 8) ^ entry[0][entry[k - 1][n] & 0xFF];
  }
};

const Crc32Tables& Tables() {
  static const Crc32Tables tables;
  return tables;
}

// GF(2) polynomials modulo the CRC polynomial, in the reflected bit order of
// the register: bit 31 is the coefficient of x^0.
uint32_t MulModP(uint32_t a, uint32_t b) {
  uint32_t product = 0;
  for (uint32_t m = 1u << 31; m != 0; m >>= 1) {
    if (a & m) product ^= b;
    b = (b & 1) ? (b >> 1) ^ kPoly : b >> 1;
  }
  return product;
}

/// x^(8·n) mod P: the multiplier that moves a register past n zero bytes.
uint32_t XPow8nModP(uint64_t n) {
  // x2n[k] = x^(2^k) mod P, built once.
  struct Powers {
    uint32_t x2n[64];
    Powers() {
      x2n[0] = 1u << 30;  // x^1
      for (int k = 1; k < 64; ++k) x2n[k] = MulModP(x2n[k - 1], x2n[k - 1]);
    }
  };
  static const Powers powers;
  uint32_t p = 1u << 31;  // x^0
  int k = 3;              // 8·n = n·2^3
  while (n != 0) {
    if (n & 1) p = MulModP(powers.x2n[k & 63], p);
    n >>= 1;
    ++k;
  }
  return p;
}

/// The register `reg` carried past n zero bytes.
uint32_t ShiftZeros(uint32_t reg, uint64_t n) { return reg == 0 ? 0 : MulModP(XPow8nModP(n), reg); }

}  // namespace

uint32_t Crc32UpdatePortable(uint32_t reg, const uint8_t* p, uint64_t length) {
  const Crc32Tables& t = Tables();
  while (length >= 8) {
    uint32_t lo = reg ^ (uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24);
    reg = t.entry[7][lo & 0xFF] ^ t.entry[6][(lo >> 8) & 0xFF] ^ t.entry[5][(lo >> 16) & 0xFF] ^ t.entry[4][lo >> 24] ^
          t.entry[3][p[4]] ^ t.entry[2][p[5]] ^ t.entry[1][p[6]] ^ t.entry[0][p[7]];
    p += 8;
    length -= 8;
  }
  while (length-- > 0) reg = (reg >> 8) ^ t.entry[0][(reg ^ *p++) & 0xFF];
  return reg;
}

uint32_t Crc32Update(uint32_t reg, const void* data, uint64_t length) {
  const uint8_t* p = static_cast<const uint8_t*>(data);
  if (length >= 256 && UsingWideCrc32()) return Crc32UpdateVpclmul512(reg, p, length);
  if (length >= 256 && UsingAvx2Crc32()) return Crc32UpdateVpclmul256(reg, p, length);
  if (length >= 64 && UsingFastCrc32()) return Crc32UpdatePclmul(reg, p, length);
  return Crc32UpdatePortable(reg, p, length);
}

uint32_t Crc32UpdateRepeated(uint32_t reg, uint64_t count, uint8_t value) {
  if (count <= 256) {
    uint8_t block[256];
    std::memset(block, value, sizeof(block));
    return Crc32Update(reg, block, count);
  }
  // The register is affine in its start value: after n bytes it is
  // shift(reg, n) XOR fill(n), where fill(n) is the register that n bytes of
  // `value` leave behind from a zero start. fill(2m) = shift(fill(m), m) ^
  // fill(m) and fill(m + 1) = shift(fill(m), 1) ^ fill(1).
  const uint32_t fill1 = Tables().entry[0][value];
  uint32_t fill = 0;
  uint64_t done = 0;
  for (int bit = 63 - __builtin_clzll(count); bit >= 0; --bit) {
    fill = ShiftZeros(fill, done) ^ fill;
    done <<= 1;
    if ((count >> bit) & 1) {
      fill = ShiftZeros(fill, 1) ^ fill1;
      ++done;
    }
  }
  return ShiftZeros(reg, count) ^ fill;
}

uint32_t Crc32::Update(const void* data, uint32_t length) {
  value_ = Crc32Update(value_, data, length);
  return value_;
}

uint32_t Crc32::Update64(const void* data, uint64_t length) {
  value_ = Crc32Update(value_, data, length);
  return value_;
}

void Crc32::UpdateRepeated(uint32_t count, uint8_t value) { value_ = Crc32UpdateRepeated(value_, count, value); }

void Crc32::UpdateRepeated64(uint64_t count, uint8_t value) { value_ = Crc32UpdateRepeated(value_, count, value); }

}  // namespace VTX_PXK
