#pragma once
// What SHA-256 and SHA-512 have in common: the portable compression round
// (same shape, other word size and rotations), input cut into whole blocks
// for a compression function with the partial block kept aside, and the
// final padding (0x80, zeros, the big-endian bit length).
#include <cstdint>
#include <cstring>

namespace VTX_PXK {

/// The SHA-256 round constants, shared by its kernels (SHA-512: cpu_dispatch.h).
extern const uint32_t kSha256RoundConstants[64];

namespace sha_blocks {

/// Word size, round count and rotations of SHA-256.
struct Sha256Shape {
  using Word = uint32_t;
  static constexpr int kRounds = 64;
  // Schedule sigmas: two rotates and a shift; round sigmas: three rotates.
  static constexpr int kS0[3] = {7, 18, 3}, kS1[3] = {17, 19, 10};
  static constexpr int kE[3] = {6, 11, 25}, kA[3] = {2, 13, 22};
};

/// Word size, round count and rotations of SHA-512.
struct Sha512Shape {
  using Word = uint64_t;
  static constexpr int kRounds = 80;
  static constexpr int kS0[3] = {1, 8, 7}, kS1[3] = {19, 61, 6};
  static constexpr int kE[3] = {14, 18, 41}, kA[3] = {28, 34, 39};
};

template <typename Word>
inline Word Ror(Word x, int n) {
  return (x >> n) | (x << (8 * sizeof(Word) - n));
}

/// One block of portable compression of `Shape` into `h`, with the round
/// constants `k`.
template <typename Shape>
inline void CompressBlock(typename Shape::Word h[8], const uint8_t* p, const typename Shape::Word* k) {
  using Word = typename Shape::Word;
  constexpr int kBytes = sizeof(Word);
  Word w[Shape::kRounds];
  for (int i = 0; i < 16; ++i) {
    Word v = 0;
    for (int j = 0; j < kBytes; ++j) v = (v << 8) | p[kBytes * i + j];
    w[i] = v;
  }
  for (int i = 16; i < Shape::kRounds; ++i) {
    const Word s0 = Ror(w[i - 15], Shape::kS0[0]) ^ Ror(w[i - 15], Shape::kS0[1]) ^ (w[i - 15] >> Shape::kS0[2]);
    const Word s1 = Ror(w[i - 2], Shape::kS1[0]) ^ Ror(w[i - 2], Shape::kS1[1]) ^ (w[i - 2] >> Shape::kS1[2]);
    w[i] = w[i - 16] + s0 + w[i - 7] + s1;
  }
  Word a = h[0], b = h[1], c = h[2], d = h[3], e = h[4], f = h[5], g = h[6], hh = h[7];
  for (int i = 0; i < Shape::kRounds; ++i) {
    const Word t1 =
        hh + (Ror(e, Shape::kE[0]) ^ Ror(e, Shape::kE[1]) ^ Ror(e, Shape::kE[2])) + ((e & f) ^ (~e & g)) + k[i] + w[i];
    const Word t2 =
        (Ror(a, Shape::kA[0]) ^ Ror(a, Shape::kA[1]) ^ Ror(a, Shape::kA[2])) + ((a & b) ^ (a & c) ^ (b & c));
    hh = g;
    g = f;
    f = e;
    e = d + t1;
    d = c;
    c = b;
    b = a;
    a = t1 + t2;
  }
  h[0] += a;
  h[1] += b;
  h[2] += c;
  h[3] += d;
  h[4] += e;
  h[5] += f;
  h[6] += g;
  h[7] += hh;
}

/// Feeds `n` bytes at `p` to `state`. `block` holds `*count` buffered bytes
/// (fewer than kBlock); it is completed first, whole blocks then go to
/// `Compress` straight from the input, and the rest is buffered.
template <uint32_t kBlock, typename Word, void (*Compress)(Word*, const uint8_t*, uint64_t)>
inline void Absorb(Word* state, uint8_t* block, uint32_t* count, const uint8_t* p, uint64_t n) {
  if (*count > 0) {
    if (*count + n < kBlock) {
      std::memcpy(block + *count, p, n);
      *count += static_cast<uint32_t>(n);
      return;
    }
    const uint32_t take = kBlock - *count;
    std::memcpy(block + *count, p, take);
    Compress(state, block, 1);
    p += take;
    n -= take;
  }
  const uint64_t blocks = n / kBlock;
  if (blocks > 0) Compress(state, p, blocks);
  p += blocks * kBlock;
  n -= blocks * kBlock;
  if (n > 0) std::memcpy(block, p, n);
  *count = static_cast<uint32_t>(n);
}

/// Pads the `count` bytes buffered in `block` after `totalLength` bytes in
/// all and compresses the last block or two into `state`. The length field
/// takes the last kLengthBytes (8 or 16) bytes of the block; its high part
/// holds only what a 64-bit byte count gives.
template <uint32_t kBlock, uint32_t kLengthBytes, typename Word, void (*Compress)(Word*, const uint8_t*, uint64_t)>
inline void Finish(Word* state, uint8_t* block, uint32_t count, uint64_t totalLength) {
  static_assert(kLengthBytes == 8 || kLengthBytes == 16, "length field of 8 or 16 bytes");
  block[count] = 0x80;
  std::memset(block + count + 1, 0, kBlock - count - 1);
  if (count >= kBlock - kLengthBytes) {
    Compress(state, block, 1);
    std::memset(block, 0, kBlock);
  }
  const uint64_t bits = totalLength << 3;
  if (kLengthBytes > 8) block[kBlock - 9] = uint8_t(totalLength >> 61);
  for (int i = 0; i < 8; ++i) block[kBlock - 8 + i] = uint8_t(bits >> (56 - 8 * i));
  Compress(state, block, 1);
}

/// The first `words` words of `state`, big-endian, into `digest`.
template <typename Word>
inline void StoreBigEndian(const Word* state, int words, uint8_t* digest) {
  for (int i = 0; i < words; ++i)
    for (int j = 0; j < int(sizeof(Word)); ++j)
      digest[sizeof(Word) * i + j] = uint8_t(state[i] >> (8 * (sizeof(Word) - 1 - j)));
}

}  // namespace sha_blocks
}  // namespace VTX_PXK
