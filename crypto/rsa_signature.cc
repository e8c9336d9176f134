/*
 * Signs data by hashing it, putting the fixed DigestInfo prefix in front and running the padded
 * private-key operation. Verification undoes the public-key operation first and then compares
 * prefix and digest with freshly computed ones. Both directions take prefix and digest length from
 * the same flag, so a signature only verifies under the hash kind it was made with.
 */
#include "crypto/rsa_signature.h"

#include <stdexcept>

#include "crypto/rsa_engine.h"
#include "crypto/tovlib_sha1.h"
#include "crypto/tovlib_sha256.h"

namespace VTX_PXK {
namespace {

// DER DigestInfo prefixes of RFC 8017.
const char kSha1Prefix[] = "\x30\x21\x30\x09\x06\x05\x2b\x0e\x03\x02\x1a\x05\x00\x04\x14";
const char kSha256Prefix[] = "\x30\x31\x30\x0d\x06\x09\x60\x86\x48\x01\x65\x03\x04\x02\x01\x05\x00\x04\x20";

// The explicit counts are needed because both prefixes contain a zero byte, where construction
// from a plain C string would stop. The last prefix byte equals DigestLength: 0x14 is 20, 0x20 is
// 32.
std::string Prefix(bool useSha256) { return useSha256 ? std::string(kSha256Prefix, 19) : std::string(kSha1Prefix, 15); }

size_t DigestLength(bool useSha256) { return useSha256 ? 32 : 20; }

}  // namespace

RSASignature::RSASignature(const RSAKey& key, bool useSha256) : key_(key), useSha256_(useSha256) {}

void RSASignature::ComputeDigest(bool useSha256, const uint8_t* data, uint32_t length, uint8_t out[32]) {
  // The 64-bit updates keep lengths of 2 GiB and more positive.
  int finished;
  if (useSha256) {
    Tovlib_SHA256_Context context;
    Tovlib_SHA256_init(&context);
    Tovlib_SHA256_update64(&context, data, length);
    finished = Tovlib_SHA256_getDigest(&context, out, 0);
  } else {
    Tovlib_SHA1_Context context;
    Tovlib_SHA1_init(&context);
    Tovlib_SHA1_update64(&context, data, length);
    finished = Tovlib_SHA1_getDigest(&context, out, 0);
  }
  if (!finished) throw std::runtime_error("Error Tovlib_SHA256_getDigest");
}

// Reads 20 or 32 bytes from `digest` depending on useSha256_, so the caller's buffer must match
// that choice.
std::string RSASignature::SignDigest(const uint8_t* digest) const {
  if (digest == nullptr) throw std::runtime_error("Empty hash");
  const std::string payload =
      Prefix(useSha256_) + std::string(reinterpret_cast<const char*>(digest), DigestLength(useSha256_));
  return RSAEngine(key_).PadAndPrivateEncrypt(1, payload);
}

std::string RSASignature::Sign(uint32_t length, const uint8_t* data) const {
  uint8_t digest[32];
  ComputeDigest(useSha256_, data, length, digest);
  return SignDigest(digest);
}

int RSASignature::Verify(uint32_t length, const uint8_t* data, const std::string& signature) const {
  try {
    const std::string payload = RSAEngine(key_).PublicDecrypt(signature);
    const std::string prefix = Prefix(useSha256_);
    const size_t digestLength = DigestLength(useSha256_);
    // The exact size, 15 + 20 = 35 or 19 + 32 = 51 bytes, rules out trailing bytes and keeps both
    // compares in range.
    if (payload.size() != prefix.size() + digestLength) return 0;
    if (payload.compare(0, prefix.size(), prefix) != 0) return 0;
    uint8_t digest[32];
    ComputeDigest(useSha256_, data, length, digest);
    return payload.compare(prefix.size(), digestLength,
                           std::string(reinterpret_cast<const char*>(digest), digestLength)) == 0
               ? 1
               : 0;
  } catch (const std::runtime_error&) {
    // Key, padding and digest errors thrown as runtime_error all end here as a mismatch.
    return 0;
  }
}

}  // namespace VTX_PXK
