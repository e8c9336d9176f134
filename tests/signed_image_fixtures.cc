/*
 * Makes signed test images with keys generated at run time. BuildSignedImage appends trailers one
 * by one; BuildTrailer gets each real signature from SignForTrailer, which fetches a cached key
 * and puts OpenSSL's output into the trailer's byte order. TestPublicKey reads the same cache, so
 * the public half it returns matches the signer for the whole run. Fields of TrailerDesc can be
 * overridden to produce malformed trailers.
 */
#include "signed_image_fixtures.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <zlib.h>

#include <cstring>
#include <memory>
#include <stdexcept>

namespace VTX_PXK {
namespace fixtures {
namespace {

// Grows the vector when the word does not fit, so writing at size() appends four bytes.
void PutLE32(std::vector<uint8_t>* v, size_t at, uint32_t value) {
  if (v->size() < at + 4) v->resize(at + 4);
  for (int i = 0; i < 4; ++i) (*v)[at + i] = static_cast<uint8_t>(value >> (8 * i));
}

/// One OpenSSL key pair with its public half in the carried form.
class TestKey {
 public:
  explicit TestKey(bool rsa) {
    if (rsa) {
      pkey_ = NewRsa1024Exponent3Key();
      BIGNUM* n = nullptr;
      EVP_PKEY_get_bn_param(pkey_, OSSL_PKEY_PARAM_RSA_N, &n);
      publicKey_.resize(128);
      // Padding keeps the modulus at 128 bytes even if its top byte were zero.
      BN_bn2binpad(n, publicKey_.data(), 128);
      BN_free(n);
    } else {
      pkey_ = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-521");
      // An uncompressed P-521 point is one tag byte plus two 66-byte coordinates: 1 + 2 * 66 =
      // 133.
      publicKey_.resize(133);
      size_t n = 0;
      EVP_PKEY_get_octet_string_param(pkey_, OSSL_PKEY_PARAM_PUB_KEY, publicKey_.data(), 133, &n);
      publicKey_.resize(n);
    }
    if (pkey_ == nullptr) throw std::runtime_error("OpenSSL key generation failed");
  }
  ~TestKey() { EVP_PKEY_free(pkey_); }
  TestKey(const TestKey&) = delete;
  TestKey& operator=(const TestKey&) = delete;

  const std::vector<uint8_t>& PublicKey() const { return publicKey_; }

  std::vector<uint8_t> DigestSign(const EVP_MD* md, const std::vector<uint8_t>& data) const {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestSignInit(ctx, nullptr, md, nullptr, pkey_);
    size_t n = 0;
    // With no output buffer this call only reports the largest possible size. A DER-encoded ECDSA
    // signature is often shorter, so the second call updates n and the result is cut to it.
    EVP_DigestSign(ctx, nullptr, &n, data.data(), data.size());
    std::vector<uint8_t> out(n);
    EVP_DigestSign(ctx, out.data(), &n, data.data(), data.size());
    EVP_MD_CTX_free(ctx);
    out.resize(n);
    return out;
  }

 private:
  // Owned and freed by the destructor; copying is deleted because two owners would free it twice.
  EVP_PKEY* pkey_ = nullptr;
  std::vector<uint8_t> publicKey_;
};

/// The test key of a kind and role, made on first use and kept for the run.
const TestKey& Key(int kind, int role) {
  static const TestKey* keys[3][kTestKeyRoles] = {};
  // Out-of-range kinds fall back to RSA and out-of-range roles to role 0, so the table index stays
  // in bounds.
  if (kind < kTrailerRSA || kind > kTrailerEC512) kind = kTrailerRSA;
  if (role < 0 || role >= kTestKeyRoles) role = 0;
  if (keys[kind][role] == nullptr) keys[kind][role] = new TestKey(kind == kTrailerRSA);
  return *keys[kind][role];
}

/// A big-endian number into `width` little-endian bytes.
void LittleEndian(const BIGNUM* n, uint8_t* out, int width) {
  std::vector<uint8_t> be(static_cast<size_t>(width));
  BN_bn2binpad(n, be.data(), width);
  // Reverses the padded number: 0x0102 at width 4 is 00 00 01 02 in `be` and 02 01 00 00 in `out`.
  for (int i = 0; i < width; ++i) out[i] = be[static_cast<size_t>(width - 1 - i)];
}

}  // namespace

EVP_PKEY* NewRsa1024Exponent3Key() {
  EVP_PKEY* key = nullptr;
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_RSA, nullptr);
  EVP_PKEY_keygen_init(ctx);
  EVP_PKEY_CTX_set_rsa_keygen_bits(ctx, 1024);
  BIGNUM* e = BN_new();
  BN_set_word(e, 3);
  // The set1 form copies the exponent, so `e` is still ours to free below.
  EVP_PKEY_CTX_set1_rsa_keygen_pubexp(ctx, e);
  EVP_PKEY_keygen(ctx, &key);
  BN_free(e);
  EVP_PKEY_CTX_free(ctx);
  return key;
}

const std::vector<uint8_t>& TestPublicKey(int kind, int role) { return Key(kind, role).PublicKey(); }

std::vector<uint8_t> SignForTrailer(int kind, int role, const std::vector<uint8_t>& data) {
  if (kind == kTrailerRSA) return Key(kind, role).DigestSign(EVP_sha1(), data);
  // Both EC kinds sign with P-521 keys; the 256 or 512 selects only the hash.
  const std::vector<uint8_t> der =
      Key(kind, role).DigestSign(kind == kTrailerEC256 ? EVP_sha256() : EVP_sha512(), data);
  // d2i advances the pointer it is given, so it gets a separate one.
  const uint8_t* p = der.data();
  ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der.size()));
  // Each P-521 number needs at most 66 bytes, so the last two bytes of each 68-byte little-endian
  // half are zero.
  std::vector<uint8_t> out(136);
  LittleEndian(ECDSA_SIG_get0_r(sig), out.data(), 68);
  LittleEndian(ECDSA_SIG_get0_s(sig), out.data() + 68, 68);
  ECDSA_SIG_free(sig);
  return out;
}

std::vector<uint8_t> BuildTrailer(const TrailerDesc& desc, const std::vector<uint8_t>& covered) {
  const bool rsa = desc.kind == kTrailerRSA;
  // The size is 40 bytes of name, id and length, then the signature, then three words: 40 + 128 +
  // 12 = 180, or 40 + 136 + 12 = 188.
  const uint32_t size = rsa ? 180 : 188;
  const uint32_t sigLength = rsa ? 128 : 136;
  const uint32_t magic = rsa ? kFixtureRSAMagic : desc.kind == kTrailerEC256 ? kFixtureEC256Magic : kFixtureEC512Magic;
  std::vector<uint8_t> t(size, 0);
  // Short names stay zero-padded; a name of 32 bytes or more fills the field with no terminator.
  std::memcpy(t.data(), desc.signerName.data(), std::min<size_t>(desc.signerName.size(), 32));
  PutLE32(&t, 32, desc.signerId);
  // An override changes only the stored word; the signature keeps its real length and place.
  PutLE32(&t, 36, desc.lengthField < 0 ? sigLength : static_cast<uint32_t>(desc.lengthField));
  std::vector<uint8_t> signature(sigLength, 0xFF);
  if (desc.signature == TrailerDesc::kSigned) {
    signature = SignForTrailer(desc.kind, desc.keyRole, covered);
  } else if (desc.signature == TrailerDesc::kGarbage) {
    for (uint32_t i = 0; i < sigLength; ++i) signature[i] = static_cast<uint8_t>(i * 7 + 1);
  }
  std::memcpy(t.data() + 40, signature.data(), sigLength);
  PutLE32(&t, size - 12, desc.sizeField < 0 ? size : static_cast<uint32_t>(desc.sizeField));
  PutLE32(&t, size - 8, 0);
  PutLE32(&t, size - 4, desc.magic < 0 ? magic : static_cast<uint32_t>(desc.magic));
  return t;
}

std::vector<uint8_t> BuildSignedImage(const std::vector<uint8_t>& body, const std::vector<TrailerDesc>& trailers,
                                      bool crc) {
  std::vector<uint8_t> image = body;
  for (const TrailerDesc& desc : trailers) {
    // The image so far includes earlier trailers, so changing an inner trailer breaks the outer
    // signatures.
    const std::vector<uint8_t> t = BuildTrailer(desc, image);
    image.insert(image.end(), t.begin(), t.end());
  }
  const uint32_t word = crc ? static_cast<uint32_t>(::crc32(0L, image.data(), static_cast<uInt>(image.size()))) : 0;
  PutLE32(&image, image.size(), word);
  return image;
}

uint32_t ExpectedCrcWord(const std::vector<uint8_t>& image) {
  if (image.size() < 4) return 0;
  return static_cast<uint32_t>(::crc32(0L, image.data(), static_cast<uInt>(image.size() - 4)));
}

}  // namespace fixtures
}  // namespace VTX_PXK
