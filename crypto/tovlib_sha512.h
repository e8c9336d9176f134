#pragma once
#include <cstdint>

#include "crypto/tovlib_status.h"

namespace VTX_PXK {

/// One-shot SHA-512 (FIPS 180-2) of `length` bytes into 64 digest bytes.
void Tovlib_SHA512_hash(uint32_t length, const uint8_t* data, uint8_t digest[64]);
/// 64-bit form, for buffers of 4 GiB and more. Answers kTovlibDone, or
/// kTovlibRefused (nothing written) for a null digest or null data of
/// a length above zero; zero bytes hash as the empty message whatever `data` is.
int Tovlib_SHA512_hash64(uint64_t length, const uint8_t* data, uint8_t digest[64]);

}  // namespace VTX_PXK
