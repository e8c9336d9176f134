/*
 * Computes SHA-1 incrementally in a context owned by the caller. Init must come first; updates
 * then compress whole blocks through Sha1Compress and keep the remainder, fewer than 64 bytes, in
 * the context's block. Both finishing routes work on a copy of the state: getDigest applies the
 * standard padding, while hashRaw only zero-fills the last block.
 */
#include "crypto/tovlib_sha1.h"

#include <cstring>

#include "crypto/cpu_dispatch.h"
#include "crypto/tovlib_progress.h"

namespace VTX_PXK {
namespace {

void WriteWords(const uint32_t h[5], uint8_t* digest) {
  for (int i = 0; i < 5; ++i) {
    digest[4 * i] = uint8_t(h[i] >> 24);
    digest[4 * i + 1] = uint8_t(h[i] >> 16);
    digest[4 * i + 2] = uint8_t(h[i] >> 8);
    digest[4 * i + 3] = uint8_t(h[i]);
  }
}

int Update(Tovlib_SHA1_Context* c, const uint8_t* p, uint64_t n) {
  // No bytes is the empty input whatever the pointer (an empty buffer may have none).
  if (c == nullptr || (p == nullptr && n > 0)) return kTovlibRefused;
  if (n == 0) return kTovlibDone;
  c->totalLength += n;
  // Too little for a block: the bytes are just buffered, and the progress callback is not called.
  if (c->count + n < 64) {
    std::memcpy(c->block + c->count, p, n);
    c->count += static_cast<uint32_t>(n);
    return kTovlibDone;
  }
  Tovlib_reportProgress();
  // The buffer is filled and compressed first to keep byte order; later whole blocks are
  // compressed straight from the input. With 10 bytes buffered and 200 new ones, 54 complete the
  // block, 128 go directly and 18 remain.
  const uint32_t take = 64 - c->count;
  std::memcpy(c->block + c->count, p, take);
  Sha1Compress(c->state, c->block, 1);
  p += take;
  n -= take;
  const uint64_t blocks = n / 64;
  if (blocks > 0) Sha1Compress(c->state, p, blocks);
  p += blocks * 64;
  n -= blocks * 64;
  std::memcpy(c->block, p, n);
  c->count = static_cast<uint32_t>(n);
  return kTovlibDone;
}

}  // namespace

int Tovlib_SHA1_init(Tovlib_SHA1_Context* context) {
  if (context == nullptr) return kTovlibRefused;
  static const uint32_t kInit[5] = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0xC3D2E1F0};
  std::memcpy(context->state, kInit, sizeof(kInit));
  std::memset(context->block, 0, sizeof(context->block));
  context->count = 0;
  context->totalLength = 0;
  return kTovlibDone;
}

int Tovlib_SHA1_update(Tovlib_SHA1_Context* context, const uint8_t* data, int32_t length) {
  if (length < 0) return kTovlibRefused;
  return Update(context, data, static_cast<uint64_t>(length));
}

int Tovlib_SHA1_update64(Tovlib_SHA1_Context* context, const uint8_t* data, uint64_t length) {
  return Update(context, data, length);
}

int Tovlib_SHA1_getDigest(Tovlib_SHA1_Context* context, uint8_t* digest, int reset) {
  if (context == nullptr || digest == nullptr) return kTovlibRefused;
  uint32_t h[5];
  uint8_t block[128];
  // Working on a copy lets the caller read a digest and go on updating when reset is 0.
  std::memcpy(h, context->state, sizeof(h));
  std::memset(block, 0, sizeof(block));
  std::memcpy(block, context->block, context->count);
  block[context->count] = 0x80;
  // The 0x80 byte and the 8 length bytes must fit after the data: 55 buffered bytes fill one block
  // exactly, 56 need a second.
  const uint32_t blocks = context->count >= 56 ? 2 : 1;
  const uint64_t bits = context->totalLength << 3;
  for (int i = 0; i < 8; ++i) block[64 * blocks - 8 + i] = uint8_t(bits >> (56 - 8 * i));
  Sha1Compress(h, block, blocks);
  WriteWords(h, digest);
  if (reset) Tovlib_SHA1_init(context);
  return kTovlibDone;
}

int Tovlib_SHA1_hash(Tovlib_SHA1_Context* context, const uint8_t* data, int32_t length, uint8_t* digest) {
  if (!Tovlib_SHA1_init(context)) return kTovlibRefused;
  const int updated = Tovlib_SHA1_update(context, data, length);
  // Runs even after a refused update, so that the context is reset; the result still reports the
  // failure.
  const int finished = Tovlib_SHA1_getDigest(context, digest, 1);
  return updated && finished ? 1 : 0;
}

int Tovlib_SHA1_hashRaw(Tovlib_SHA1_Context* context, const uint8_t* data, int32_t length, uint8_t* digest) {
  if (!Tovlib_SHA1_init(context)) return kTovlibRefused;
  const int updated = Tovlib_SHA1_update(context, data, length);
  if (digest == nullptr) return kTovlibRefused;
  uint32_t h[5];
  std::memcpy(h, context->state, sizeof(h));
  // A partial block is zero-filled and compressed; an input of exactly one
  // whole block has been compressed by the update already.
  if (context->count > 0 || context->totalLength == 0) {
    // Empty input also comes here and compresses one block of zeros. An input of 100 bytes has its
    // first 64 compressed already and the last 36 zero-filled here.
    uint8_t block[64];
    std::memset(block, 0, sizeof(block));
    std::memcpy(block, context->block, context->count);
    Sha1Compress(h, block, 1);
  }
  WriteWords(h, digest);
  // The context is not reset, unlike in Tovlib_SHA1_hash.
  return updated;
}

}  // namespace VTX_PXK
