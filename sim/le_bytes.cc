/*
 * Converts between integers, bytes and hex text for the simulated devices, and computes their
 * checksums. Readers report a short buffer by returning false, while writers throw, since they
 * expect a vector already large enough. The functions keep no state between calls except Sha1To,
 * which reuses an OpenSSL digest and a context per thread.
 */
#include "sim/le_bytes.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>
#include <zlib.h>

#include "platform/hex_digit.h"
#include "sim/sim_crc32.h"

namespace VTX_PXK {
namespace sim {

bool ReadLe16(const uint8_t* data, size_t size, size_t offset, uint16_t* value) {
  // Checking offset first keeps size - offset from wrapping. With size 4 and offset 3 one byte is
  // left, so the read fails and *value stays untouched.
  if (!data || offset > size || size - offset < 2) return false;
  *value = static_cast<uint16_t>(data[offset] | (data[offset + 1] << 8));
  return true;
}

bool ReadLe32(const uint8_t* data, size_t size, size_t offset, uint32_t* value) {
  if (!data || offset > size || size - offset < 4) return false;
  *value = static_cast<uint32_t>(data[offset]) | (static_cast<uint32_t>(data[offset + 1]) << 8) |
           (static_cast<uint32_t>(data[offset + 2]) << 16) | (static_cast<uint32_t>(data[offset + 3]) << 24);
  return true;
}

void WriteLe16(Bytes& out, size_t offset, uint16_t value) {
  out.at(offset) = static_cast<uint8_t>(value);
  out.at(offset + 1) = static_cast<uint8_t>(value >> 8);
}

void WriteLe32(Bytes& out, size_t offset, uint32_t value) {
  // Low half first: 0x11223344 is stored as 44 33 22 11.
  WriteLe16(out, offset, static_cast<uint16_t>(value));
  WriteLe16(out, offset + 2, static_cast<uint16_t>(value >> 16));
}

uint32_t CheckWord(const uint8_t* data, size_t n) { return SimCrc32(0, data, n); }

void Sha1To(const uint8_t* data, size_t n, uint8_t digest[kSha1Size]) {
  // One fetched digest and one context a thread: the one-shot SHA1() fetches
  // the algorithm anew on every call, which a keystream of 20-byte blocks
  // pays millions of times over a large dump.
  static EVP_MD* const md = EVP_MD_fetch(nullptr, "SHA1", nullptr);
  struct Context {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    ~Context() { EVP_MD_CTX_free(ctx); }
  };
  // Per thread because a digest context must not be used by two threads at once; its destructor
  // frees it when the thread ends.
  thread_local Context context;
  unsigned int length = 0;
  // Initialising again resets the reused context. If a step fails, the one-shot call hashes the
  // input from its start.
  if (md == nullptr || context.ctx == nullptr || EVP_DigestInit_ex(context.ctx, md, nullptr) != 1 ||
      EVP_DigestUpdate(context.ctx, data, n) != 1 || EVP_DigestFinal_ex(context.ctx, digest, &length) != 1)
    SHA1(data, n, digest);
}

Bytes Sha1(const uint8_t* data, size_t n) {
  Bytes digest(kSha1Size);
  Sha1To(data, n, digest.data());
  return digest;
}

Bytes HmacSha256(const Bytes& key, const uint8_t* data, size_t n) {
  Bytes mac(EVP_MAX_MD_SIZE);
  unsigned int len = 0;
  static const uint8_t kEmpty = 0;
  // An empty vector may return a null data(), so a valid address is passed with length 0.
  HMAC(EVP_sha256(), key.empty() ? &kEmpty : key.data(), static_cast<int>(key.size()), data, n, mac.data(), &len);
  // Cuts the maximum-size buffer to the 32 bytes of a SHA-256 MAC.
  mac.resize(len);
  return mac;
}

std::string ToHex(const uint8_t* data, size_t n) {
  static const char kDigits[] = "0123456789abcdef";
  std::string s;
  s.reserve(n * 2);
  for (size_t i = 0; i < n; ++i) {
    s.push_back(kDigits[data[i] >> 4]);
    s.push_back(kDigits[data[i] & 15]);
  }
  return s;
}

bool FromHex(const std::string& text, Bytes* out) {
  if (text.size() % 2) return false;
  // Decoding into a local leaves *out unchanged when a later digit is bad. Empty text succeeds
  // with no bytes.
  Bytes b;
  b.reserve(text.size() / 2);
  for (size_t i = 0; i < text.size(); i += 2) {
    int hi = HexDigitValue(text[i]), lo = HexDigitValue(text[i + 1]);
    if (hi < 0 || lo < 0) return false;
    b.push_back(static_cast<uint8_t>(hi * 16 + lo));
  }
  *out = std::move(b);
  return true;
}

}  // namespace sim
}  // namespace VTX_PXK
