#pragma once
#include <cstdint>
#include <string>

namespace VTX_PXK {

/// An RSA key: modulus and private exponent as big-endian byte strings
/// (the private exponent empty for a public key), public exponent 0 = none.
class RSAKey {
 public:
  RSAKey() = default;
  RSAKey(const RSAKey&) = default;
  RSAKey& operator=(const RSAKey&) = default;

  uint32_t modulusLength = 128;  // bytes
  std::string modulus;
  std::string privateExponent;
  uint32_t publicExponent = 0;
};

}  // namespace VTX_PXK
