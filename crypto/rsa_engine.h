#pragma once
#include <cstdint>
#include <string>

#include "crypto/rsa_key.h"

namespace VTX_PXK {

/// RSA key operations with the PKCS#1 version 1.5 block handling (block
/// types 0 and 1). Byte strings are big-endian std::strings; failures throw
/// std::runtime_error with fixed texts.
class RSAEngine {
 public:
  explicit RSAEngine(const RSAKey& key);

  /// Checks the lengths and copies the key.
  void SetKey(const RSAKey& key);

  /// Public-key operation, then the type 1 unpadding: the payload bytes.
  std::string PublicDecrypt(const std::string& encrypted) const;
  /// Public-key operation without unpadding.
  std::string PublicDecryptRaw(const std::string& encrypted) const;
  /// Raw private-key operation on a block of the modulus length.
  std::string PrivateEncrypt(const std::string& block) const;
  /// Pads as block type 0 or 1, then runs PrivateEncrypt.
  std::string PadAndPrivateEncrypt(int type, const std::string& data) const;
  std::string PadAndPrivateEncrypt(int type, const uint8_t* data, uint32_t length) const;

 private:
  RSAKey key_;
};

}  // namespace VTX_PXK
