#pragma once
#include <cstdint>
#include <string>

namespace VTX_PXK {

/// Unsigned multi-precision number on 32-bit words, least significant first,
/// under the RSA engine. Byte strings are big-endian std::strings. Failures
/// throw std::runtime_error with fixed texts.
class BigInteger {
 public:
  /// The word size; it bounds the right shift.
  static const uint32_t BITS_IN_A_BLOCK = 32;

  BigInteger();
  explicit BigInteger(uint32_t value);
  /// Reads a big-endian byte string whose length is a multiple of 4.
  explicit BigInteger(const std::string& bytes);
  BigInteger(const BigInteger& other);
  BigInteger& operator=(const BigInteger& other);
  ~BigInteger();

  /// Four bytes per word, most significant word first.
  std::string ToBytes() const;
  /// Replaces the words by n zero words.
  void Resize(uint32_t n);
  /// Drops high zero words.
  void Normalize();

  bool operator>=(const BigInteger& other) const;
  bool operator<(const BigInteger& other) const { return !(*this >= other); }
  /// Requires *this >= other.
  BigInteger& operator-=(const BigInteger& other);
  /// Right shift by up to 32 bits.
  BigInteger& operator>>=(uint32_t n);
  BigInteger& operator*=(const BigInteger& other);
  BigInteger& operator%=(const BigInteger& modulus);
  friend BigInteger operator*(const BigInteger& a, const BigInteger& b);
  friend BigInteger operator%(const BigInteger& a, const BigInteger& m);

  /// this^exponent mod modulus, walking every bit of every exponent word.
  BigInteger ModExp(const BigInteger& exponent, const BigInteger& modulus) const;

  /// "0x" then, from the most significant word, 8 hex digits and a blank each.
  std::string ToString() const;

  uint32_t WordCount() const { return count_; }
  uint32_t Word(uint32_t i) const { return words_[i]; }

 private:
  uint32_t count_;
  uint32_t* words_;
};

}  // namespace VTX_PXK
