#pragma once
#include <cstdint>

namespace VTX_PXK {

/// Streaming SHA-1 state. It keeps no total length: Sha1Final is given it.
struct Sha1Context {
  uint32_t state[5];
  int32_t count;  // bytes buffered in `block`
  uint8_t block[64];
};

/// One-shot SHA-1 (FIPS 180-1). A negative length hashes nothing.
void Sha1Digest(const void* data, int32_t length, uint8_t digest[20]);
/// 64-bit form of the one-shot digest, for buffers of 2 GiB and more.
void Sha1Digest64(const void* data, uint64_t length, uint8_t digest[20]);
void Sha1Init(Sha1Context* context);
/// Feeds bytes; a negative length feeds nothing.
void Sha1Update(Sha1Context* context, const void* data, int32_t length);
/// 64-bit form of Sha1Update.
void Sha1Update64(Sha1Context* context, const void* data, uint64_t n);
/// Pads the buffered bytes and writes the digest of `totalLength` bytes.
void Sha1Final(Sha1Context* context, uint8_t digest[20], int64_t totalLength);

}  // namespace VTX_PXK
