#pragma once
#include <cstdint>
#include <string>

#include "crypto/rsa_key.h"

namespace VTX_PXK {

/// PKCS#1 version 1.5 signatures over a SHA-1 or SHA-256 digest wrapped in
/// its DigestInfo.
class RSASignature {
 public:
  RSASignature(const RSAKey& key, bool useSha256);

  /// SHA-256 (32 bytes) or SHA-1 (20 bytes) of the data into `out`; throws
  /// "Error Tovlib_SHA256_getDigest" when the digest cannot be finished.
  static void ComputeDigest(bool useSha256, const uint8_t* data, uint32_t length, uint8_t out[32]);

  /// Signs a digest of the chosen kind.
  std::string SignDigest(const uint8_t* digest) const;
  std::string Sign(uint32_t length, const uint8_t* data) const;

  /// 1 when the signature is valid for the data, else 0 (never throws).
  int Verify(uint32_t length, const uint8_t* data, const std::string& signature) const;

 private:
  RSAKey key_;
  bool useSha256_;
};

}  // namespace VTX_PXK
