// RSA PKCS#1 v1.5 verification of arbitrary signatures against a fixed
// 1024-bit key (e = 3): the first byte picks a signature length of 127 to
// 129 bytes, then come the signature and the signed data.
#include <cstddef>
#include <cstdint>
#include <string>

#include "crypto/rsa_signature.h"

namespace {

VTX_PXK::RSAKey FuzzKey() {
  // An odd 1024-bit modulus; it need not be a product of two primes for the
  // parser paths to run.
  VTX_PXK::RSAKey key;
  key.modulus.assign(128, '\0');
  for (int i = 0; i < 128; ++i) key.modulus[i] = char((i * 97 + 13) & 0xFF);
  key.modulus[0] = char(0xC5);
  key.modulus[127] |= 1;
  key.publicExponent = 3;
  return key;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const VTX_PXK::RSAKey key = FuzzKey();
  if (size < 1) return 0;
  const size_t want = 127 + data[0] % 3;
  ++data;
  --size;
  const size_t used = want < size ? want : size;
  const std::string signature(reinterpret_cast<const char*>(data), used);
  for (bool sha256 : {false, true}) {
    const int result = VTX_PXK::RSASignature(key, sha256).Verify(uint32_t(size - used), data + used, signature);
    if (result != 0 && result != 1) __builtin_trap();
  }
  return 0;
}
