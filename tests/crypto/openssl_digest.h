#pragma once
// OpenSSL digests as the oracle of the digest tests.
#include <openssl/evp.h>

#include <cstdint>
#include <vector>

namespace VTX_PXK {

inline std::vector<uint8_t> OpenSslDigest(const EVP_MD* md, const void* data, size_t length) {
  std::vector<uint8_t> out(EVP_MAX_MD_SIZE);
  unsigned int n = 0;
  EVP_Digest(data, length, out.data(), &n, md, nullptr);
  out.resize(n);
  return out;
}

}  // namespace VTX_PXK
