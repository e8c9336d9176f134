/*
 * Checks BigInteger with fixed cases and with random operands whose results OpenSSL computes
 * independently. Operands start as big-endian byte strings, a multiple of four long except where a
 * failure is wanted, and both sides are built from the same string. Results are compared as bytes,
 * so Bn::Words has to produce the same padded form as ToBytes. The random generators have fixed
 * seeds, so a failing round number can be reproduced.
 */
#include "crypto/big_integer.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>

#include <functional>
#include <memory>
#include <random>
#include <stdexcept>

namespace VTX_PXK {
namespace {

std::string Bytes(std::initializer_list<int> list) {
  std::string s;
  for (int b : list) s.push_back(char(b));
  return s;
}

// Only std::runtime_error is turned into text; another exception type escapes and fails the test.
// The fallback text makes a missing throw show up as an ordinary mismatch.
std::string ThrownText(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "(nothing thrown)";
}

/// OpenSSL's BIGNUM as the oracle; values travel as big-endian byte strings.
struct Bn {
  BIGNUM* bn = BN_new();
  Bn() = default;
  explicit Bn(const std::string& bytes) {
    BN_bin2bn(reinterpret_cast<const uint8_t*>(bytes.data()), int(bytes.size()), bn);
  }
  // Each Bn owns its BIGNUM, so copying is deleted: two copies would free the same number twice.
  ~Bn() { BN_free(bn); }
  Bn(const Bn&) = delete;
  Bn& operator=(const Bn&) = delete;
  /// Big-endian bytes padded on the left to a multiple of 4 (the word form).
  std::string Words() const {
    const int n = BN_num_bytes(bn);
    // Rounds up to whole words: 5 bytes become 8, while zero has 0 bytes and gives an empty
    // string, just as a BigInteger without words does.
    const int width = (n + 3) / 4 * 4;
    std::string out(width, '\0');
    if (width) BN_bn2binpad(bn, reinterpret_cast<uint8_t*>(&out[0]), width);
    return out;
  }
};

// Zero words give an empty string, which stands for the number zero.
std::string RandomWords(std::mt19937_64& rng, int words) {
  std::string s(4 * words, '\0');
  for (auto& c : s) c = char(rng());
  // Clears only the top byte, so the top word usually stays nonzero but has fewer significant
  // bits. The size check comes first because an empty string has no byte to clear.
  if (words > 0 && rng() % 4 == 0) s[0] = 0;  // now and then a short top word
  return s;
}

TEST(BigIntegerTest, BytesAreReadBigEndianAndNormalized) {
  BigInteger a(Bytes({0, 0, 0, 1, 0, 0, 0, 2}));
  ASSERT_EQ(a.WordCount(), 2u);
  // Word 0 is the least significant, the reverse of the byte order in the string.
  EXPECT_EQ(a.Word(0), 2u);
  EXPECT_EQ(a.Word(1), 1u);
  BigInteger b(Bytes({0, 0, 0, 0, 0, 0, 0, 5}));
  ASSERT_EQ(b.WordCount(), 1u);
  EXPECT_EQ(b.Word(0), 5u);
  EXPECT_EQ(BigInteger(std::string(8, '\0')).WordCount(), 0u);
  EXPECT_EQ(BigInteger(1u).ToBytes(), Bytes({0, 0, 0, 1}));
  EXPECT_EQ(a.ToBytes(), Bytes({0, 0, 0, 1, 0, 0, 0, 2}));
  EXPECT_EQ(a.ToString(), "0x00000001 00000002 ");
  EXPECT_EQ(BigInteger().ToString(), "0x");
}

// The texts are compared exactly, so rewording a message in BigInteger fails here. The shift case
// uses 33 because 32 is still allowed.
TEST(BigIntegerTest, FixedFailureTexts) {
  EXPECT_EQ(ThrownText([] { BigInteger(std::string(5, '\1')); }), "BigInteger() input array length not DWORD aligned");
  EXPECT_EQ(ThrownText([] {
              BigInteger a(5u);
              a -= BigInteger(7u);
            }),
            "operator -= generating a negative number");
  EXPECT_EQ(ThrownText([] {
              BigInteger a(5u);
              a >>= 33;
            }),
            "Shifting over BITS_IN_A_BLOCK (32 bits) not implemented.");
}

TEST(BigIntegerTest, RemainderAndExponentCases) {
  // 2^64 leaves 1 when divided by 3, since 4 mod 3 is 1 and 2^64 is a power of 4. Equal operands
  // leave no words at all, hence the empty expected string.
  const std::string two64 = Bytes({0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0});
  struct Case {
    std::string a, m, expected;
  } cases[] = {
      {two64, Bytes({0, 0, 0, 3}), Bytes({0, 0, 0, 1})},
      {Bytes({0, 0, 0, 7}), Bytes({0, 0, 0, 7}), ""},
      {Bytes({0, 0, 0, 3}), Bytes({0, 0, 0, 7}), Bytes({0, 0, 0, 3})},
  };
  for (const Case& c : cases) EXPECT_EQ((BigInteger(c.a) % BigInteger(c.m)).ToBytes(), c.expected);
  // 4^13 mod 497 = 445: every one of the 32 exponent bits is walked.
  EXPECT_EQ(BigInteger(4u).ModExp(BigInteger(13u), BigInteger(497u)).ToBytes(), Bytes({0, 0, 1, 0xBD}));
  // A modulus with no words gives that modulus.
  EXPECT_EQ((BigInteger(9u) % BigInteger()).WordCount(), 0u);
}

// A number of no words on the right is never larger; one on the left is
// smaller than any number with words, a zero word included. Between numbers
// with words, high zero words do not count.
TEST(BigIntegerTest, ComparisonOfEmptyZeroAndWordNumbers) {
  const BigInteger none;
  const BigInteger zeroWord(0u);
  const BigInteger twoZeroWords = [] {
    BigInteger z;
    // Resize is used because the byte-string constructor drops high zero words and would give a
    // number without words.
    z.Resize(2);
    return z;
  }();
  const struct {
    const char* name;
    BigInteger a, b;
    bool atLeast;
  } cases[] = {
      {"3 >= none", BigInteger(3u), none, true},
      {"none >= 3", none, BigInteger(3u), false},
      {"none >= none", none, none, true},
      {"none >= zero word", none, zeroWord, false},
      {"none >= two zero words", none, twoZeroWords, false},
      {"zero word >= none", zeroWord, none, true},
      {"zero word >= two zero words", zeroWord, twoZeroWords, true},
      {"two zero words >= zero word", twoZeroWords, zeroWord, true},
      {"9 with a high zero word >= 9", BigInteger(Bytes({0, 0, 0, 0, 0, 0, 0, 9})), BigInteger(9u), true},
      {"8 >= 9", BigInteger(8u), BigInteger(9u), false},
      {"2^32 >= 2^32 - 1", BigInteger(Bytes({0, 0, 0, 1, 0, 0, 0, 0})), BigInteger(0xFFFFFFFFu), true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.a >= c.b, c.atLeast) << c.name;
    // The two operators must be exact opposites, also for numbers without words.
    EXPECT_EQ(c.a < c.b, !c.atLeast) << c.name;
  }
  BigInteger empty;
  // Both sides are zero in value, yet this throws, in line with the "none >= zero word" case
  // above.
  EXPECT_THROW(empty -= zeroWord, std::runtime_error);
}

// C++ leaves shifting a 32-bit value by 32 undefined, so a whole-word shift is a case of its own.
// Here it takes the number from two words to one and then to none. The shift by 4 checks the carry
// between words: the 8 at the end of 0x12345678 moves to the top of the lower word.
TEST(BigIntegerTest, ShiftsByZeroAndByAWholeWord) {
  const std::string v = Bytes({0x12, 0x34, 0x56, 0x78, 0x9a, 0xbc, 0xde, 0xf0});
  BigInteger a(v);
  a >>= 0;
  EXPECT_EQ(a.ToBytes(), v);
  a >>= 32;
  EXPECT_EQ(a.ToBytes(), Bytes({0x12, 0x34, 0x56, 0x78}));
  a >>= 32;
  EXPECT_EQ(a.WordCount(), 0u);
  BigInteger b(v);
  b >>= 4;
  EXPECT_EQ(b.ToBytes(), Bytes({0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef}));
}

TEST(BigIntegerTest, ArithmeticMatchesOpenSsl) {
  std::mt19937_64 rng(30);
  // The deleter frees the context even when a failed ASSERT returns early.
  std::unique_ptr<BN_CTX, decltype(&BN_CTX_free)> ctx(BN_CTX_new(), BN_CTX_free);
  for (int round = 0; round < 300; ++round) {
    const std::string as = RandomWords(rng, int(rng() % 40));
    const std::string bs = RandomWords(rng, int(rng() % 40));
    const BigInteger a(as), b(bs);
    Bn A(as), B(bs), R;

    BN_mul(R.bn, A.bn, B.bn, ctx.get());
    ASSERT_EQ((a * b).ToBytes(), R.Words()) << "mul " << round;

    // BN_mod fails on a zero divisor, so those rounds skip the remainder.
    if (!BN_is_zero(B.bn)) {
      BN_mod(R.bn, A.bn, B.bn, ctx.get());
      ASSERT_EQ((a % b).ToBytes(), R.Words()) << "mod " << round;
    }

    // Ordering the operands first keeps the subtraction from throwing on a negative result.
    BigInteger big = a >= b ? a : b, small = a >= b ? b : a;
    // Taken before the subtraction below changes big.
    Bn Big(big.ToBytes()), Small(small.ToBytes());
    BN_sub(R.bn, Big.bn, Small.bn);
    big -= small;
    ASSERT_EQ(big.ToBytes(), R.Words()) << "sub " << round;

    // Covers 0 to 32, both ends of the allowed range included.
    const uint32_t n = uint32_t(rng() % 33);
    BigInteger shifted = a;
    shifted >>= n;
    BN_rshift(R.bn, A.bn, int(n));
    ASSERT_EQ(shifted.ToBytes(), R.Words()) << "shift " << n;
  }
}

TEST(BigIntegerTest, ModExpMatchesOpenSsl) {
  std::mt19937_64 rng(31);
  std::unique_ptr<BN_CTX, decltype(&BN_CTX_free)> ctx(BN_CTX_new(), BN_CTX_free);
  for (int round = 0; round < 12; ++round) {
    std::string ms = RandomWords(rng, 1 + int(rng() % 32));
    // Sets the lowest bit of the number, so the modulus is odd and never zero.
    ms[ms.size() - 1] |= 1;
    if (BigInteger(ms).WordCount() == 0) continue;
    // Up to 33 words against a modulus of at most 32, so the base can be larger than the modulus
    // or empty.
    const std::string xs = RandomWords(rng, int(rng() % 34));
    // Odd rounds use the exponent 3, even rounds a random one of one to three words.
    const std::string es = round % 2 ? Bytes({0, 0, 0, 3}) : RandomWords(rng, 1 + int(rng() % 3));
    Bn M(ms), X(xs), E(es), R;
    BN_mod_exp(R.bn, X.bn, E.bn, M.bn, ctx.get());
    ASSERT_EQ(BigInteger(xs).ModExp(BigInteger(es), BigInteger(ms)).ToBytes(), R.Words()) << round;
  }
}

TEST(BigIntegerTest, CopiesAreDeep) {
  BigInteger a(Bytes({0, 0, 0, 9, 0, 0, 0, 8}));
  BigInteger b = a;
  BigInteger c;
  c = a;
  // Changes the low word of a from 8 to 0; storage shared with b or c would show it there.
  a -= BigInteger(8u);
  EXPECT_EQ(b.ToBytes(), Bytes({0, 0, 0, 9, 0, 0, 0, 8}));
  EXPECT_EQ(c.ToBytes(), Bytes({0, 0, 0, 9, 0, 0, 0, 8}));
  const BigInteger& same = c;  // self-assignment, through a second name
  c = same;
  EXPECT_EQ(c.WordCount(), 2u);
}

}  // namespace
}  // namespace VTX_PXK
