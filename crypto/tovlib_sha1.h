#pragma once
#include <cstdint>

#include "crypto/tovlib_status.h"

namespace VTX_PXK {

/// Running SHA-1 state of the crypto library, allocated by the caller (the
/// plain SHA-1 of sha1.h has other conventions). 64-bit total length.
struct Tovlib_SHA1_Context {
  uint32_t state[5];
  uint8_t block[64];
  uint32_t count;        // bytes buffered in `block`
  uint64_t totalLength;  // bytes fed since init
};

// All routines answer 1 for success and 0 for failure.
int Tovlib_SHA1_init(Tovlib_SHA1_Context* context);
int Tovlib_SHA1_update(Tovlib_SHA1_Context* context, const uint8_t* data, int32_t length);
/// 64-bit form of the update, for buffers of 2 GiB and more.
int Tovlib_SHA1_update64(Tovlib_SHA1_Context* context, const uint8_t* data, uint64_t length);
int Tovlib_SHA1_getDigest(Tovlib_SHA1_Context* context, uint8_t* digest, int reset);
int Tovlib_SHA1_hash(Tovlib_SHA1_Context* context, const uint8_t* data, int32_t length, uint8_t* digest);
/// init, update, then the raw finish: the buffered bytes zero-filled to one
/// block (no 0x80, no length) and compressed once on a copy of the state;
/// the G function of FIPS 186-2.
int Tovlib_SHA1_hashRaw(Tovlib_SHA1_Context* context, const uint8_t* data, int32_t length, uint8_t* digest);

}  // namespace VTX_PXK
