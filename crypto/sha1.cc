/*
 * Computes SHA-1 either in one call or as a stream, passing whole 64-byte blocks straight from the
 * input to Sha1Compress. A stream runs Sha1Init, any number of updates, then Sha1Final; between
 * updates the context holds the chaining state and fewer than 64 leftover bytes. Both routes end
 * in Finish, which pads the leftover and writes the digest.
 */
#include "crypto/sha1.h"

#include <cstring>

#include "crypto/cpu_dispatch.h"

namespace VTX_PXK {
namespace {

// `n` must stay within 1 to 31, since a shift by 32 is undefined.
inline uint32_t Rol(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

inline uint32_t LoadBe32(const uint8_t* p) {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}

// Expects `restLength` below 64 and changes `h` in place; `totalLength` counts all message bytes,
// not just the rest.
void Finish(uint32_t h[5], const uint8_t* rest, uint32_t restLength, uint64_t totalLength, uint8_t digest[20]) {
  uint8_t block[128];
  std::memset(block, 0, sizeof(block));
  // An empty input may come without bytes at all (a null pointer).
  if (restLength > 0) std::memcpy(block, rest, restLength);
  block[restLength] = 0x80;
  // The 0x80 byte and the 8-byte length need 9 bytes: a rest of 55 just fills one block, 56 spills
  // into a second.
  const uint32_t blocks = restLength >= 56 ? 2 : 1;
  const uint64_t bits = totalLength << 3;
  // The bit length ends the last block, at offset 56 or 120. A 3-byte message gives 24 bits, so
  // the final byte is 0x18.
  for (int i = 0; i < 8; ++i) block[64 * blocks - 8 + i] = uint8_t(bits >> (56 - 8 * i));
  Sha1Compress(h, block, blocks);
  for (int i = 0; i < 5; ++i) {
    digest[4 * i] = uint8_t(h[i] >> 24);
    digest[4 * i + 1] = uint8_t(h[i] >> 16);
    digest[4 * i + 2] = uint8_t(h[i] >> 8);
    digest[4 * i + 3] = uint8_t(h[i]);
  }
}

}  // namespace

void Sha1CompressPortable(uint32_t h[5], const uint8_t* block, uint64_t blocks) {
  for (; blocks > 0; --blocks, block += 64) {
    uint32_t w[80];
    for (int i = 0; i < 16; ++i) w[i] = LoadBe32(block + 4 * i);
    for (int i = 16; i < 80; ++i) w[i] = Rol(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1);
    uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4];
    for (int i = 0; i < 80; ++i) {
      uint32_t f, k;
      if (i < 20) {
        f = (b & c) | (~b & d);
        k = 0x5A827999;
      } else if (i < 40) {
        f = b ^ c ^ d;
        k = 0x6ED9EBA1;
      } else if (i < 60) {
        f = (b & c) | (b & d) | (c & d);
        k = 0x8F1BBCDC;
      } else {
        f = b ^ c ^ d;
        k = 0xCA62C1D6;
      }
      // Computed before the variables shift down, because it needs the old `a` and `e`.
      uint32_t t = Rol(a, 5) + f + e + k + w[i];
      e = d;
      d = c;
      c = Rol(b, 30);
      b = a;
      a = t;
    }
    h[0] += a;
    h[1] += b;
    h[2] += c;
    h[3] += d;
    h[4] += e;
  }
}

void Sha1Init(Sha1Context* context) {
  context->state[0] = 0x67452301;
  context->state[1] = 0xEFCDAB89;
  context->state[2] = 0x98BADCFE;
  context->state[3] = 0x10325476;
  context->state[4] = 0xC3D2E1F0;
  context->count = 0;
  std::memset(context->block, 0, sizeof(context->block));
}

void Sha1Update64(Sha1Context* context, const void* data, uint64_t n) {
  if (n == 0) return;
  const uint8_t* p = static_cast<const uint8_t*>(data);
  if (context->count > 0) {
    // With 60 bytes buffered and 100 coming in, 4 complete the block, 64 are compressed directly
    // and 32 are buffered.
    uint64_t take = 64 - static_cast<uint32_t>(context->count);
    if (take > n) take = n;
    std::memcpy(context->block + context->count, p, take);
    context->count += static_cast<int32_t>(take);
    p += take;
    n -= take;
    if (context->count < 64) return;
    Sha1Compress(context->state, context->block, 1);
    context->count = 0;
  }
  const uint64_t blocks = n / 64;
  if (blocks > 0) Sha1Compress(context->state, p, blocks);
  p += blocks * 64;
  n -= blocks * 64;
  // The buffer is empty by now, so the tail goes to its start.
  std::memcpy(context->block, p, n);
  context->count = static_cast<int32_t>(n);
}

void Sha1Update(Sha1Context* context, const void* data, int32_t length) {
  if (length <= 0) return;
  Sha1Update64(context, data, static_cast<uint64_t>(length));
}

// `totalLength` must equal the bytes fed, as the context doesn't count them. The state is left
// holding the finished hash, so call Sha1Init before reusing the context.
void Sha1Final(Sha1Context* context, uint8_t digest[20], int64_t totalLength) {
  uint32_t h[5];
  std::memcpy(h, context->state, sizeof(h));
  Finish(h, context->block, static_cast<uint32_t>(context->count), static_cast<uint64_t>(totalLength), digest);
  std::memcpy(context->state, h, sizeof(h));
}

void Sha1Digest64(const void* data, uint64_t length, uint8_t digest[20]) {
  uint32_t h[5] = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0xC3D2E1F0};
  const uint8_t* p = static_cast<const uint8_t*>(data);
  const uint64_t blocks = length / 64;
  if (blocks > 0) Sha1Compress(h, p, blocks);
  Finish(h, p + blocks * 64, static_cast<uint32_t>(length - blocks * 64), length, digest);
}

void Sha1Digest(const void* data, int32_t length, uint8_t digest[20]) {
  // Clamping comes before the cast, which would turn -1 into a huge unsigned length.
  Sha1Digest64(data, length < 0 ? 0 : static_cast<uint64_t>(length), digest);
}

}  // namespace VTX_PXK
