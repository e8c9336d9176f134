#pragma once
#include <cstdint>

#include "crypto/tovlib_status.h"

namespace VTX_PXK {

/// A number of up to 544 bits as 17 words, least significant first; field
/// elements and scalars of P-521 use the low 521 bits.
struct Tovlib_P521_Number {
  uint32_t word[17];
};

/// An affine point (x, y) of P-521; a signature uses the same record for (r, s).
struct Tovlib_P521_Point {
  Tovlib_P521_Number x;
  Tovlib_P521_Number y;
};

// Answers of the public-key import: imported, or one of the error codes.
const int kTovlibP521Imported = 0;
const int kTovlibP521BadEncoding = 0xE11E;
const int kTovlibP521NullOutput = 0xE11F;
const int kTovlibP521NullKey = 0xE127;
const int kTovlibP521ShortKey = 0xE129;

/// Imports a SEC 1 public key: 0x04 x y (133 bytes) or 0x02/0x03 x (67
/// bytes, the low bit of the first byte the parity of y). 0 on success, else
/// one of the codes above. The point is checked to lie on the curve.
int Tovlib_ECC_P521_importPublicKey(uint32_t length, const uint8_t* key, Tovlib_P521_Point* out);

// Answers of the verification.
const int kTovlibP521Valid = 1;
const int kTovlibP521NotValid = 0;
const int kTovlibP521ZeroS = -1;
const int kTovlibP521ZeroKeyX = -2;

/// ECDSA verification of (r, s) = (signature->x, signature->y) over the
/// 64-byte big-endian hash value e. 1 valid; 0 not valid (also r or s
/// outside 1..n-1); -1 when s is 0 modulo n; -2 when the key's x is 0 mod p.
int Tovlib_ECC_P521_verify(const Tovlib_P521_Point* signature, const Tovlib_P521_Point* publicKey,
                           const uint8_t hash[64]);

/// Reads the stored signature form: r then s, each 17 words least
/// significant first, every word in little-endian byte order (136 bytes).
void Tovlib_P521_readSignature(const uint8_t bytes[136], Tovlib_P521_Point* out);

/// Reads a big-endian number of up to 68 bytes; leading zero bytes are skipped.
/// Answers kTovlibDone, or kTovlibRefused when it does not fit 544 bits.
int Tovlib_P521_numberFromBytes(uint32_t length, const uint8_t* bytes, Tovlib_P521_Number* out);

}  // namespace VTX_PXK
