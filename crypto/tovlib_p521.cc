/*
 * Verifies ECDSA signatures over P-521 and decodes the keys, signatures and numbers involved. Two
 * kinds of arithmetic share one 17-word number: field values go through the Fe helpers, which fold
 * modulo p and keep results in [0, p), while scalars use MulWide and the bitwise ReduceBits modulo
 * n. Verification checks ranges, inverts s, recodes two scalars into signed digits, runs one
 * doubling chain over Jacobian points and compares the affine x with r. The curve constants and
 * the generator table are built on first use and only read afterwards.
 */
#include "crypto/tovlib_p521.h"

#include <cstring>

#include "crypto/p521_curve.h"

namespace VTX_PXK {
namespace {

using Num = Tovlib_P521_Number;
// 17 words hold 544 bits, 23 more than a field element needs, so the sum of two reduced values
// never carries out of the top word.
constexpr int kWords = 17;

// ---- 544-bit unsigned helpers ----

Num Zero() {
  Num r;
  std::memset(r.word, 0, sizeof(r.word));
  return r;
}

Num Small(uint32_t v) {
  Num r = Zero();
  r.word[0] = v;
  return r;
}

bool IsZero(const Num& a) {
  // Tests the stored words, not the residue: p itself would count as non-zero, which is why Fold
  // turns p into zero.
  uint32_t acc = 0;
  for (int i = 0; i < kWords; ++i) acc |= a.word[i];
  return acc == 0;
}

int Compare(const Num& a, const Num& b) {
  for (int i = kWords - 1; i >= 0; --i)
    if (a.word[i] != b.word[i]) return a.word[i] > b.word[i] ? 1 : -1;
  return 0;
}

// Returns the carry out of bit 543. Each word is read before it is written, so r may be a or b;
// the same holds for SubFrom.
uint32_t AddTo(Num& r, const Num& a, const Num& b) {
  uint64_t carry = 0;
  for (int i = 0; i < kWords; ++i) {
    carry += uint64_t(a.word[i]) + b.word[i];
    r.word[i] = static_cast<uint32_t>(carry);
    carry >>= 32;
  }
  return static_cast<uint32_t>(carry);
}

uint32_t SubFrom(Num& r, const Num& a, const Num& b) {
  uint64_t borrow = 0;
  for (int i = 0; i < kWords; ++i) {
    const uint64_t t = uint64_t(a.word[i]) - b.word[i] - borrow;
    r.word[i] = static_cast<uint32_t>(t);
    // A negative difference wraps in 64 bits and sets bit 32: 0 - 1 stores 0xFFFFFFFF and borrows
    // 1 from the next word.
    borrow = (t >> 32) & 1;
  }
  return static_cast<uint32_t>(borrow);
}

void ShiftRight1(Num& a) {
  // Runs upwards because word i + 1 must give its old low bit before it is shifted itself; the
  // left shift runs downwards for the same reason.
  for (int i = 0; i < kWords - 1; ++i) a.word[i] = (a.word[i] >> 1) | (a.word[i + 1] << 31);
  a.word[kWords - 1] >>= 1;
}

/// a = 2a + bit; a must stay below 2^544.
void ShiftLeft1In(Num& a, uint32_t bit) {
  for (int i = kWords - 1; i > 0; --i) a.word[i] = (a.word[i] << 1) | (a.word[i - 1] >> 31);
  a.word[0] = (a.word[0] << 1) | bit;
}

// Counts from the last byte, so bytes 01 02 give word 0 = 0x0102. With n above 68 the surplus
// leading bytes are ignored.
Num FromBigEndian(const uint8_t* p, size_t n) {
  Num r = Zero();
  for (size_t i = 0; i < n && i < 4 * kWords; ++i) r.word[i / 4] |= uint32_t(p[n - 1 - i]) << (8 * (i % 4));
  return r;
}

/// The bits of `bits` words of t (most significant first) reduced modulo m,
/// one bit at a time (m < 2^543).
Num ReduceBits(const uint32_t* t, int words, const Num& m) {
  Num r = Zero();
  for (int i = words - 1; i >= 0; --i) {
    for (int bit = 31; bit >= 0; --bit) {
      ShiftLeft1In(r, (t[i] >> bit) & 1);
      // r was below m, so 2r + 1 is below 2m and one subtraction is enough. With m = 7 and r = 5,
      // a next bit of 1 gives 11, then 4.
      if (Compare(r, m) >= 0) SubFrom(r, r, m);
    }
  }
  return r;
}

Num Reduce(const Num& a, const Num& m) { return ReduceBits(a.word, kWords, m); }

void MulWide(uint32_t t[2 * kWords], const Num& a, const Num& b) {
  std::memset(t, 0, 2 * kWords * sizeof(uint32_t));
  for (int i = 0; i < kWords; ++i) {
    uint64_t carry = 0;
    const uint64_t ai = a.word[i];
    for (int j = 0; j < kWords; ++j) {
      // Cannot overflow: (2^32 - 1)^2 plus two more values of at most 2^32 - 1 is at most 2^64 -
      // 1.
      carry += ai * b.word[j] + t[i + j];
      t[i + j] = static_cast<uint32_t>(carry);
      carry >>= 32;
    }
    t[i + kWords] = static_cast<uint32_t>(carry);
  }
}

/// a^-1 mod m for an odd modulus m and 0 < a < m, by the binary extended
/// Euclidean algorithm (shifts and subtractions only).
Num Inverse(const Num& a, const Num& m) {
  // Modulo m, a·x1 = u and a·x2 = v hold throughout, so whichever of u and v reaches 1 has the
  // inverse beside it. For a = 3, m = 7, v goes 7, 4, 2, 1 while x2 goes 0, 6, 3, 5, and 3·5 = 15
  // = 1.
  Num u = a, v = m, x1 = Small(1), x2 = Zero();
  const Num one = Small(1);
  auto halve = [&m](Num& x) {
    // An odd x gets the odd m added first, which makes it even without changing its residue; a
    // carry from that sum returns as the top bit.
    if (x.word[0] & 1) {
      const uint32_t carry = AddTo(x, x, m);
      ShiftRight1(x);
      x.word[kWords - 1] |= carry << 31;
    } else {
      ShiftRight1(x);
    }
  };
  auto subMod = [&m](Num& x, const Num& y) {
    // A borrow means x went below zero; adding m once brings it back into [0, m).
    if (SubFrom(x, x, y)) AddTo(x, x, m);
  };
  while (Compare(u, one) != 0 && Compare(v, one) != 0) {
    // Must come before the shift loops, which would never end on zero.
    if (IsZero(u) || IsZero(v)) return Zero();  // not invertible
    while ((u.word[0] & 1) == 0) {
      ShiftRight1(u);
      halve(x1);
    }
    while ((v.word[0] & 1) == 0) {
      ShiftRight1(v);
      halve(x2);
    }
    // Both are odd here, so the difference is even and can be halved in the next pass.
    if (Compare(u, v) >= 0) {
      SubFrom(u, u, v);
      subMod(x1, x2);
    } else {
      SubFrom(v, v, u);
      subMod(x2, x1);
    }
  }
  return Compare(u, one) == 0 ? x1 : x2;
}

// ---- the field modulo p = 2^521 - 1 ----

struct Curve {
  Num p, b, n, gx, gy;
  Curve() {
    p = FromBigEndian(kP521Curve.p, 66);
    b = FromBigEndian(kP521Curve.b, 66);
    n = FromBigEndian(kP521Curve.n, 66);
    gx = FromBigEndian(kP521Curve.gx, 66);
    gy = FromBigEndian(kP521Curve.gy, 66);
  }
};

const Curve& TheCurve() {
  // Initialised once, on the first call, even when several threads arrive together.
  static const Curve curve;
  return curve;
}

/// Brings a value below 2^544 into [0, p) by folding the bits above bit
/// 520 back in (2^521 = 1 mod p).
void Fold(Num& r) {
  // The addition can itself reach 2^521, hence a loop: 2^521 + (2^521 - 1) folds to 2^521 and then
  // to 1.
  while (r.word[16] >> 9) {
    const uint32_t high = r.word[16] >> 9;
    r.word[16] &= 0x1FF;
    uint64_t carry = high;
    for (int i = 0; i < kWords && carry; ++i) {
      carry += r.word[i];
      r.word[i] = static_cast<uint32_t>(carry);
      carry >>= 32;
    }
  }
  // p itself (all 521 bits set) is zero.
  uint32_t all = r.word[16] ^ 0x1FF;
  for (int i = 0; i < 16; ++i) all |= ~r.word[i];
  if (all == 0) r = Zero();
}

void FeAdd(Num& r, const Num& a, const Num& b) {
  AddTo(r, a, b);
  Fold(r);
}

/// p - a for a in [0, p), itself in [0, p): the complement within 521 bits.
Num FeNeg(const Num& a) {
  // The complement of zero would be p, which is outside the range.
  if (IsZero(a)) return a;
  Num r;
  for (int i = 0; i < 16; ++i) r.word[i] = ~a.word[i];
  r.word[16] = a.word[16] ^ 0x1FF;
  return r;
}

void FeSub(Num& r, const Num& a, const Num& b) { FeAdd(r, a, FeNeg(b)); }

void FeMul(Num& r, const Num& a, const Num& b) {
  // The product is built in a local array, so r may be a or b. Reduced operands keep it below
  // 2^1042, and each half then fits 521 bits.
  uint32_t t[2 * kWords];
  MulWide(t, a, b);
  // low = bits 0..520, high = bits 521 and up; the sum is congruent.
  Num low, high;
  std::memcpy(low.word, t, sizeof(low.word));
  low.word[16] &= 0x1FF;
  // Bit 521 is bit 9 of word 16, so each word of high takes 23 bits from one word of t and 9 from
  // the next.
  for (int k = 0; k < kWords; ++k) high.word[k] = (t[16 + k] >> 9) | (t[17 + k] << 23);
  FeAdd(r, low, high);
}

void FeSqr(Num& r, const Num& a) { FeMul(r, a, a); }

/// x^3 - 3x + b.
Num CurveRight(const Num& x) {
  Num x2, x3, t, three;
  FeSqr(x2, x);
  FeMul(x3, x2, x);
  FeAdd(three, x, x);
  FeAdd(three, three, x);
  FeSub(t, x3, three);
  FeAdd(t, t, TheCurve().b);
  return t;
}

// ---- points ----

/// Jacobian coordinates (X/Z^2, Y/Z^3); Z = 0 is the point at infinity.
struct Jacobian {
  Num x, y, z;
};

struct Affine {
  Num x, y;
};

Jacobian Infinity() { return Jacobian{Small(1), Small(1), Zero()}; }

/// 2P, with the doubling formula for a = -3.
void Double(Jacobian& r, const Jacobian& p) {
  // A point with y = 0 is its own negative, so its double is infinity.
  if (IsZero(p.z) || IsZero(p.y)) {
    r = Infinity();
    return;
  }
  // Results stay in locals until the end because callers double in place, with r and p the same
  // object.
  Num delta, gamma, beta, alpha, t1, t2, x3, y3, z3;
  FeSqr(delta, p.z);
  FeSqr(gamma, p.y);
  FeMul(beta, p.x, gamma);
  FeSub(t1, p.x, delta);
  FeAdd(t2, p.x, delta);
  FeMul(alpha, t1, t2);
  FeAdd(t1, alpha, alpha);
  FeAdd(alpha, t1, alpha);  // 3 (x - delta)(x + delta)
  FeSqr(x3, alpha);
  FeAdd(t1, beta, beta);  // 2 beta
  FeAdd(t1, t1, t1);      // 4 beta
  FeAdd(t2, t1, t1);      // 8 beta
  FeSub(x3, x3, t2);
  // (y + z)^2 - gamma - delta equals 2yz, which takes a squaring in place of a product.
  FeAdd(z3, p.y, p.z);
  FeSqr(z3, z3);
  FeSub(z3, z3, gamma);
  FeSub(z3, z3, delta);
  FeSub(t1, t1, x3);
  FeMul(y3, alpha, t1);
  FeSqr(t2, gamma);
  FeAdd(t2, t2, t2);
  FeAdd(t2, t2, t2);
  FeAdd(t2, t2, t2);  // 8 gamma^2
  FeSub(y3, y3, t2);
  r.x = x3;
  r.y = y3;
  r.z = z3;
}

/// P + Q from U1, U2, S1, S2 and the Z product, shared by both additions.
/// Returns false when the caller must double instead.
bool FinishAdd(Jacobian& r, const Num& u1, const Num& u2, const Num& s1, const Num& s2, const Num& zProduct) {
  Num h, rr, hh, hhh, v, t;
  FeSub(h, u2, u1);
  FeSub(rr, s2, s1);
  // Equal x means equal or opposite points, and rr tells them apart. The general formula would
  // give Z = 0 for both, which is right for opposite points but not for equal ones.
  if (IsZero(h)) {
    if (IsZero(rr)) return false;  // P == Q
    r = Infinity();                // P == -Q
    return true;
  }
  FeSqr(hh, h);
  FeMul(hhh, h, hh);
  FeMul(v, u1, hh);
  // Built apart from r because u1 and s1 may refer to r's own coordinates, as in AddMixed(r, r,
  // a).
  Jacobian out;
  FeSqr(out.x, rr);
  FeSub(out.x, out.x, hhh);
  FeAdd(t, v, v);
  FeSub(out.x, out.x, t);
  FeSub(t, v, out.x);
  FeMul(out.y, rr, t);
  FeMul(t, s1, hhh);
  FeSub(out.y, out.y, t);
  FeMul(out.z, zProduct, h);
  r = out;
  return true;
}

/// P + Q with Q affine (Z = 1).
void AddMixed(Jacobian& r, const Jacobian& p, const Affine& q) {
  if (IsZero(p.z)) {
    r = Jacobian{q.x, q.y, Small(1)};
    return;
  }
  Num z1z1, u2, s2;
  FeSqr(z1z1, p.z);
  FeMul(u2, q.x, z1z1);
  FeMul(s2, q.y, p.z);
  FeMul(s2, s2, z1z1);
  // Q has Z = 1, so U1 and S1 are simply p.x and p.y. On false r has not been written, so p is
  // intact for the doubling even when it is r.
  if (!FinishAdd(r, p.x, u2, p.y, s2, p.z)) Double(r, p);
}

void Add(Jacobian& r, const Jacobian& p, const Jacobian& q) {
  if (IsZero(p.z)) {
    r = q;
    return;
  }
  if (IsZero(q.z)) {
    r = p;
    return;
  }
  Num z1z1, z2z2, u1, u2, s1, s2, zz;
  FeSqr(z1z1, p.z);
  FeSqr(z2z2, q.z);
  FeMul(u1, p.x, z2z2);
  FeMul(u2, q.x, z1z1);
  FeMul(s1, p.y, q.z);
  FeMul(s1, s1, z2z2);
  FeMul(s2, q.y, p.z);
  FeMul(s2, s2, z1z1);
  FeMul(zz, p.z, q.z);
  if (!FinishAdd(r, u1, u2, s1, s2, zz)) Double(r, p);
}

/// Affine form; infinity becomes x = y = 0.
Affine ToAffine(const Jacobian& p) {
  if (IsZero(p.z)) return Affine{Zero(), Zero()};
  // One inversion serves both coordinates; Z is reduced and non-zero and p is prime, so the
  // inverse exists.
  const Num zi = Inverse(p.z, TheCurve().p);
  Num zi2, zi3;
  FeSqr(zi2, zi);
  FeMul(zi3, zi2, zi);
  Affine a;
  FeMul(a.x, p.x, zi2);
  FeMul(a.y, p.y, zi3);
  return a;
}

// ---- double scalar multiplication ----

constexpr int kWindowG = 5;  // fixed table: odd multiples 1G .. 15G
constexpr int kWindowQ = 4;  // per call: odd multiples 1Q .. 7Q
// Recoding can make a scalar one digit longer than its bit count, and 560 leaves room for that.
constexpr int kMaxDigits = 560;

/// Signed-digit (width-w NAF) recoding: every non-zero digit is odd, below
/// 2^(w-1) in size, and followed by at least w-1 zeros. Returns the count.
int RecodeNaf(Num k, int w, int8_t* digits) {
  int count = 0;
  const int full = 1 << w, half = 1 << (w - 1);
  while (!IsZero(k) && count < kMaxDigits) {
    int d = 0;
    if (k.word[0] & 1) {
      d = static_cast<int>(k.word[0] & uint32_t(full - 1));
      // Values from half upwards become negative. With w = 4, k = 15 gives -1 and leaves 16, so
      // the digits are -1, 0, 0, 0, 1, lowest first. Removing d clears the low w bits, which
      // produces the run of zeros.
      if (d >= half) d -= full;
      if (d > 0)
        SubFrom(k, k, Small(uint32_t(d)));
      else
        AddTo(k, k, Small(uint32_t(-d)));
    }
    digits[count++] = static_cast<int8_t>(d);
    ShiftRight1(k);
  }
  return count;
}

struct GeneratorTable {
  // odd[i] holds (2i + 1)G. Affine entries allow AddMixed, which needs fewer multiplications than
  // Add.
  Affine odd[1 << (kWindowG - 2)];
  GeneratorTable() {
    const Curve& c = TheCurve();
    Jacobian g{c.gx, c.gy, Small(1)}, twice, acc = g;
    Double(twice, g);
    for (int i = 0; i < (1 << (kWindowG - 2)); ++i) {
      odd[i] = ToAffine(acc);
      Add(acc, acc, twice);
    }
  }
};

const GeneratorTable& Generators() {
  static const GeneratorTable table;
  return table;
}

/// u1·G + u2·Q in one doubling chain.
Jacobian DoubleMultiply(const Num& u1, const Num& u2, const Affine& q) {
  int8_t d1[kMaxDigits], d2[kMaxDigits];
  const int n1 = RecodeNaf(u1, kWindowG, d1);
  const int n2 = RecodeNaf(u2, kWindowQ, d2);
  Jacobian qOdd[1 << (kWindowQ - 2)], qTwice;
  qOdd[0] = Jacobian{q.x, q.y, Small(1)};
  Double(qTwice, qOdd[0]);
  // These entries stay Jacobian, since making them affine would cost inversions on each call.
  for (int i = 1; i < (1 << (kWindowQ - 2)); ++i) Add(qOdd[i], qOdd[i - 1], qTwice);
  const GeneratorTable& g = Generators();
  Jacobian r = Infinity();
  // Digit i weighs 2^i, so one doubling per step serves both scalars, and the shorter one joins
  // once i drops below its count.
  for (int i = (n1 > n2 ? n1 : n2) - 1; i >= 0; --i) {
    Double(r, r);
    if (i < n1 && d1[i] != 0) {
      // For an odd digit, half its size rounded down is the table index: 5 gives index 2, which is
      // 5G. A negative digit adds the negated point, the same x with -y.
      Affine a = g.odd[(d1[i] < 0 ? -d1[i] : d1[i]) / 2];
      if (d1[i] < 0) a.y = FeNeg(a.y);
      AddMixed(r, r, a);
    }
    if (i < n2 && d2[i] != 0) {
      Jacobian j = qOdd[(d2[i] < 0 ? -d2[i] : d2[i]) / 2];
      if (d2[i] < 0) j.y = FeNeg(j.y);
      Add(r, r, j);
    }
  }
  return r;
}

}  // namespace

int Tovlib_P521_numberFromBytes(uint32_t length, const uint8_t* bytes, Tovlib_P521_Number* out) {
  if (bytes == nullptr || out == nullptr) return kTovlibRefused;
  // Stripping before the length test lets a zero-padded number longer than 68 bytes pass. Empty or
  // all-zero input gives the number zero.
  while (length > 0 && *bytes == 0) {
    ++bytes;
    --length;
  }
  if (length > 4 * kWords) return kTovlibRefused;
  *out = FromBigEndian(bytes, length);
  return kTovlibDone;
}

void Tovlib_P521_readSignature(const uint8_t bytes[136], Tovlib_P521_Point* out) {
  // s starts after the 68 bytes of r. Ranges are not tested here but in Tovlib_ECC_P521_verify.
  for (int i = 0; i < kWords; ++i) {
    const uint8_t* r = bytes + 4 * i;
    const uint8_t* s = bytes + 68 + 4 * i;
    out->x.word[i] = uint32_t(r[0]) | uint32_t(r[1]) << 8 | uint32_t(r[2]) << 16 | uint32_t(r[3]) << 24;
    out->y.word[i] = uint32_t(s[0]) | uint32_t(s[1]) << 8 | uint32_t(s[2]) << 16 | uint32_t(s[3]) << 24;
  }
}

int Tovlib_ECC_P521_importPublicKey(uint32_t length, const uint8_t* key, Tovlib_P521_Point* out) {
  if (key == nullptr) return kTovlibP521NullKey;
  if (out == nullptr) return kTovlibP521NullOutput;
  // 67 bytes is the compressed size; form 4 has its own test for 133 below, once the form byte is
  // known.
  if (length < 67) return kTovlibP521ShortKey;
  const Curve& c = TheCurve();
  const uint8_t form = key[0];
  if (form != 2 && form != 3 && form != 4) return kTovlibP521BadEncoding;
  const Num x = FromBigEndian(key + 1, 66);
  // Without this test x + p would be a second encoding of the same point.
  if (Compare(x, c.p) >= 0) return kTovlibP521BadEncoding;
  const Num right = CurveRight(x);
  Num y;
  if (form == 4) {
    if (length < 133) return kTovlibP521ShortKey;
    y = FromBigEndian(key + 67, 66);
    if (Compare(y, c.p) >= 0) return kTovlibP521BadEncoding;
  } else {
    // p = 3 mod 4: a square root is right^((p + 1) / 4) = right^(2^519).
    y = right;
    for (int i = 0; i < 519; ++i) FeSqr(y, y);
    Num check;
    FeSqr(check, y);
    // The power is a root only if right is a square; otherwise no curve point has this x.
    if (Compare(check, right) != 0) return kTovlibP521BadEncoding;
    // p is odd, so y and p - y differ in parity and negation gives the other root. Zero has no
    // such partner.
    if ((y.word[0] & 1) != (form & 1)) {
      if (IsZero(y)) return kTovlibP521BadEncoding;
      y = FeNeg(y);
    }
  }
  Num y2;
  FeSqr(y2, y);
  // This is the curve test for form 4. out is written after it, so a refused key leaves out
  // unchanged.
  if (Compare(y2, right) != 0) return kTovlibP521BadEncoding;
  out->x = x;
  out->y = y;
  return kTovlibP521Imported;
}

int Tovlib_ECC_P521_verify(const Tovlib_P521_Point* signature, const Tovlib_P521_Point* publicKey,
                           const uint8_t hash[64]) {
  if (signature == nullptr || publicKey == nullptr || hash == nullptr) return kTovlibP521NotValid;
  const Curve& c = TheCurve();
  // The order of the tests decides the answer: s = n reduces to zero and gives kTovlibP521ZeroS,
  // while s = n + 1 gives kTovlibP521NotValid.
  const Num qx = Reduce(publicKey->x, c.p);
  if (IsZero(qx)) return kTovlibP521ZeroKeyX;
  const Num qy = Reduce(publicKey->y, c.p);
  const Num& r = signature->x;
  const Num s = Reduce(signature->y, c.n);
  if (IsZero(s)) return kTovlibP521ZeroS;
  // ECDSA requires 1 <= r, s < n; other values would let several
  // signatures stand for one.
  if (IsZero(r) || Compare(r, c.n) >= 0 || Compare(signature->y, c.n) >= 0) return kTovlibP521NotValid;
  // 512 bits are fewer than the 521 of n, so the hash is used whole and is already below n.
  const Num e = FromBigEndian(hash, 64);
  const Num w = Inverse(s, c.n);
  uint32_t t[2 * kWords];
  MulWide(t, e, w);
  const Num u1 = ReduceBits(t, 2 * kWords, c.n);
  MulWide(t, r, w);
  const Num u2 = ReduceBits(t, 2 * kWords, c.n);
  // u1 is e/s and u2 is r/s modulo n. A sum at infinity comes back as x = 0, which cannot match
  // the non-zero r.
  const Affine point = ToAffine(DoubleMultiply(u1, u2, Affine{qx, qy}));
  // x is below p but may reach n, which is smaller, so it is reduced before the comparison.
  const Num x = Reduce(point.x, c.n);
  return Compare(x, r) == 0 ? kTovlibP521Valid : kTovlibP521NotValid;
}

}  // namespace VTX_PXK
