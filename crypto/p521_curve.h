#pragma once
#include <cstdint>

namespace VTX_PXK {

/// The published parameters of NIST P-521 (FIPS 186-3, SEC 2 secp521r1) as
/// 66-byte big-endian numbers: y^2 = x^3 - 3x + b over p = 2^521 - 1, with
/// generator G of prime order n and cofactor 1.
struct P521CurveParameters {
  uint8_t p[66];
  uint8_t a[66];
  uint8_t b[66];
  uint8_t gx[66];
  uint8_t gy[66];
  uint8_t n[66];
};

extern const P521CurveParameters kP521Curve;

}  // namespace VTX_PXK
