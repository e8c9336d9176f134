#pragma once
#include <cstdint>

#include "crypto/tovlib_status.h"

namespace VTX_PXK {

/// Running SHA-224/SHA-256 state of the crypto library, allocated by the
/// caller. The digest is finished in the scratch fields, so updating may go
/// on after it. The total length is 64-bit: no length wraps or turns negative.
struct Tovlib_SHA256_Context {
  uint32_t state[8];
  uint8_t block[64];
  uint32_t count;        // bytes buffered in `block`
  uint64_t totalLength;  // bytes fed since init
  uint32_t isSha224;     // 1 for SHA-224, 0 for SHA-256
  uint32_t scratchState[8];
  uint8_t scratchBlock[64];
};

// All routines answer 1 for success and 0 for failure.
int Tovlib_SHA256_init(Tovlib_SHA256_Context* context);
int Tovlib_SHA256_update(Tovlib_SHA256_Context* context, const uint8_t* data, int32_t length);
/// 64-bit form of the update, for buffers of 2 GiB and more.
int Tovlib_SHA256_update64(Tovlib_SHA256_Context* context, const uint8_t* data, uint64_t length);
int Tovlib_SHA256_getDigest(Tovlib_SHA256_Context* context, uint8_t* digest, int reset);
int Tovlib_SHA256_hash(Tovlib_SHA256_Context* context, const uint8_t* data, int32_t length, uint8_t* digest);

int Tovlib_SHA224_init(Tovlib_SHA256_Context* context);
int Tovlib_SHA224_update(Tovlib_SHA256_Context* context, const uint8_t* data, int32_t length);
int Tovlib_SHA224_getDigest(Tovlib_SHA256_Context* context, uint8_t* digest, int reset);
int Tovlib_SHA224_hash(Tovlib_SHA256_Context* context, const uint8_t* data, int32_t length, uint8_t* digest);

}  // namespace VTX_PXK
