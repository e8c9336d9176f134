/*
 * Implements unsigned arithmetic on heap-allocated arrays of 32-bit words, with the least
 * significant word at index 0. Byte strings enter and leave in big-endian order, so both
 * conversions index from the far end. ModExp drives the rest: it multiplies, then reduces with %,
 * which itself works by comparing, subtracting and shifting right. Arithmetic results are
 * normalized, but a number may still hold high zero words after Resize or construction from a
 * single value, so comparison has to tolerate them.
 */
#include "crypto/big_integer.h"

#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace VTX_PXK {

BigInteger::BigInteger() : count_(0), words_(nullptr) {}

BigInteger::BigInteger(uint32_t value) : count_(1), words_(new uint32_t[1]) { words_[0] = value; }

BigInteger::BigInteger(const std::string& bytes) : count_(0), words_(nullptr) {
  // Throwing here leaks nothing: words_ is still null, and the destructor does not run for an
  // object whose constructor throws.
  if (bytes.size() % 4 != 0) throw std::runtime_error("BigInteger() input array length not DWORD aligned");
  Resize(static_cast<uint32_t>(bytes.size() / 4));
  for (uint32_t i = 0; i < count_; ++i) {
    // Word i (from the least significant) is read from the far end.
    const size_t at = bytes.size() - 4 * (i + 1);
    // The uint8_t casts stop a negative char from sign-extending into the higher bytes. For 8
    // input bytes, word 0 comes from offsets 4 to 7 and word 1 from offsets 0 to 3.
    words_[i] = (uint32_t(uint8_t(bytes[at])) << 24) | (uint32_t(uint8_t(bytes[at + 1])) << 16) |
                (uint32_t(uint8_t(bytes[at + 2])) << 8) | uint32_t(uint8_t(bytes[at + 3]));
  }
  Normalize();
}

BigInteger::BigInteger(const BigInteger& other)
    : count_(other.count_), words_(other.count_ ? new uint32_t[other.count_] : nullptr) {
  if (count_) std::memcpy(words_, other.words_, count_ * sizeof(uint32_t));
}

BigInteger& BigInteger::operator=(const BigInteger& other) {
  if (this == &other) return *this;
  // The new array is allocated and filled before the old one is freed, so a failed allocation
  // leaves this number unchanged.
  uint32_t* words = other.count_ ? new uint32_t[other.count_] : nullptr;
  if (other.count_) std::memcpy(words, other.words_, other.count_ * sizeof(uint32_t));
  delete[] words_;
  words_ = words;
  count_ = other.count_;
  return *this;
}

BigInteger::~BigInteger() { delete[] words_; }

std::string BigInteger::ToBytes() const {
  std::string out(4 * size_t(count_), '\0');
  for (uint32_t i = 0; i < count_; ++i) {
    const size_t at = out.size() - 4 * (i + 1);
    out[at] = char(words_[i] >> 24);
    out[at + 1] = char(words_[i] >> 16);
    out[at + 2] = char(words_[i] >> 8);
    out[at + 3] = char(words_[i]);
  }
  return out;
}

void BigInteger::Resize(uint32_t n) {
  delete[] words_;
  words_ = n ? new uint32_t[n]() : nullptr;
  count_ = n;
}

// Only the count shrinks; the array keeps its size until it is replaced. Zero ends up with no
// words at all.
void BigInteger::Normalize() {
  while (count_ > 0 && words_[count_ - 1] == 0) --count_;
}

bool BigInteger::operator>=(const BigInteger& other) const {
  // A number of no words is decided first: on the right it answers true, on
  // the left (with words on the right, even zero ones) false. Otherwise high
  // zero words are skipped on both sides.
  if (other.count_ == 0) return true;
  if (count_ == 0) return false;
  uint32_t a = count_, b = other.count_;
  while (a > 0 && words_[a - 1] == 0) --a;
  while (b > 0 && other.words_[b - 1] == 0) --b;
  if (a != b) return a > b;
  for (uint32_t i = a; i-- > 0;) {
    if (words_[i] != other.words_[i]) return words_[i] > other.words_[i];
  }
  return true;
}

BigInteger& BigInteger::operator-=(const BigInteger& other) {
  if (!(*this >= other)) throw std::runtime_error("operator -= generating a negative number");
  uint64_t borrow = 0;
  for (uint32_t i = 0; i < count_; ++i) {
    // The sum can reach 2^32 (word 0xFFFFFFFF plus a borrow), so it needs 64 bits. With w = 0 that
    // case stores 0 and borrows 1 again.
    const uint64_t sub = uint64_t(i < other.count_ ? other.words_[i] : 0) + borrow;
    const uint64_t w = words_[i];
    words_[i] = static_cast<uint32_t>(w - sub);
    borrow = w < sub ? 1 : 0;
  }
  Normalize();
  return *this;
}

BigInteger& BigInteger::operator>>=(uint32_t n) {
  if (n > BITS_IN_A_BLOCK) throw std::runtime_error("Shifting over BITS_IN_A_BLOCK (32 bits) not implemented.");
  // A 32-bit word shifted by 32 is undefined in C++: shifts by 0 and by a
  // whole word are done without one.
  if (n == 0) {
    Normalize();
    return *this;
  }
  if (n == BITS_IN_A_BLOCK) {
    for (uint32_t i = 0; i + 1 < count_; ++i) words_[i] = words_[i + 1];
    if (count_ > 0) words_[count_ - 1] = 0;
    Normalize();
    return *this;
  }
  // Going upwards, each word takes its high bits from a neighbour that has not been shifted yet.
  // Words {0, 1}, which is 2^32, shifted by 1 become {0x80000000, 0}, and the top word is then
  // dropped.
  for (uint32_t i = 0; i + 1 < count_; ++i) words_[i] = (words_[i + 1] << (32 - n)) | (words_[i] >> n);
  if (count_ > 0) words_[count_ - 1] >>= n;
  Normalize();
  return *this;
}

BigInteger operator*(const BigInteger& a, const BigInteger& b) {
  BigInteger product;
  if (a.count_ == 0 || b.count_ == 0) return product;
  product.Resize(a.count_ + b.count_);
  for (uint32_t i = 0; i < a.count_; ++i) {
    uint64_t carry = 0;
    for (uint32_t j = 0; j < b.count_; ++j) {
      // This cannot overflow: (2^32-1)^2 plus two further terms of 2^32-1 is exactly 2^64-1.
      const uint64_t t = uint64_t(a.words_[i]) * b.words_[j] + product.words_[i + j] + carry;
      product.words_[i + j] = static_cast<uint32_t>(t);
      carry = t >> 32;
    }
    // Assignment is enough because no earlier row has reached this word.
    product.words_[i + b.count_] = static_cast<uint32_t>(carry);
  }
  product.Normalize();
  return product;
}

BigInteger& BigInteger::operator*=(const BigInteger& other) {
  *this = *this * other;
  return *this;
}

BigInteger operator%(const BigInteger& a, const BigInteger& m) {
  // From here on a is at least m, so after normalizing r has no fewer words than the modulus and
  // the unsigned subtractions below cannot wrap.
  if (a < m) return a;
  BigInteger modulus = m;
  modulus.Normalize();
  // A zero modulus gives zero instead of an exception.
  if (modulus.count_ == 0) return modulus;
  BigInteger r = a;
  r.Normalize();
  // The divisor starts one word above r's top word and walks down one bit
  // per step until it is the modulus again.
  BigInteger d;
  d.Resize(r.count_ + 1);
  const uint32_t offset = d.count_ - modulus.count_;
  for (uint32_t i = 0; i < modulus.count_; ++i) d.words_[offset + i] = modulus.words_[i];
  // One step for each bit the divisor was raised. With r of 2 words and a modulus of 1, the offset
  // is 2 words and the loop takes 64 steps.
  const uint32_t steps = (r.count_ - modulus.count_ + 1) * 32;
  for (uint32_t step = 0; step < steps; ++step) {
    if (r >= d) r -= d;
    d >>= 1;
  }
  // The loop shifts after its last comparison, so the unshifted modulus still has to be tried
  // once.
  if (r >= d) r -= d;
  r.Normalize();
  return r;
}

BigInteger& BigInteger::operator%=(const BigInteger& modulus) {
  *this = *this % modulus;
  return *this;
}

// Square-and-multiply from the top bit down, reducing after each product to keep the operands
// short. Leading zero bits merely square 1. For exponent 5 (binary 101) the result goes base,
// base^2, base^4, base^5.
BigInteger BigInteger::ModExp(const BigInteger& exponent, const BigInteger& modulus) const {
  BigInteger result(1u);
  const BigInteger base = *this % modulus;
  for (uint32_t i = exponent.count_; i-- > 0;) {
    for (int bit = 31; bit >= 0; --bit) {
      result = (result * result) % modulus;
      if ((exponent.words_[i] >> bit) & 1) result = (result * base) % modulus;
    }
  }
  return result;
}

std::string BigInteger::ToString() const {
  std::string out = "0x";
  char word[16];
  for (uint32_t i = count_; i-- > 0;) {
    std::snprintf(word, sizeof(word), "%08x ", words_[i]);
    out += word;
  }
  return out;
}

}  // namespace VTX_PXK
