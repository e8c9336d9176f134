// P-521 public-key import and signature verification on arbitrary bytes:
// the key (first byte gives its length), then the stored signature form
// (136 bytes) and the 64-byte hash, zero-filled when short.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "crypto/tovlib_p521.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace VTX_PXK;
  if (size < 1) return 0;
  size_t keyLength = data[0];
  ++data;
  --size;
  if (keyLength > size) keyLength = size;
  Tovlib_P521_Point key;
  const int imported = Tovlib_ECC_P521_importPublicKey(uint32_t(keyLength), data, &key);
  data += keyLength;
  size -= keyLength;
  uint8_t rest[136 + 64] = {0};
  std::memcpy(rest, data, size < sizeof(rest) ? size : sizeof(rest));
  Tovlib_P521_Point signature;
  Tovlib_P521_readSignature(rest, &signature);
  if (imported != 0) std::memcpy(&key, rest, sizeof(key) < 136 ? sizeof(key) : 136);
  const int result = Tovlib_ECC_P521_verify(&signature, &key, rest + 136);
  if (result < -2 || result > 1) __builtin_trap();
  return 0;
}
