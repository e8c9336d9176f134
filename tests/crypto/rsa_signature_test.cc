/*
 * Checks RSASignature and the RSAEngine below it against OpenSSL in both directions: OpenSSL signs
 * and this code verifies, then this code signs and the bytes are compared. Key() hands out one key
 * pair, with or without the private exponent. Malformed padding comes from building a 128-byte
 * block by hand with Block() and signing it raw, so it reaches the unpadding code exactly as
 * written. The engine reports failures by throwing fixed texts while Verify answers 0, and the
 * tests pin down both.
 */
#include "crypto/rsa_signature.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <functional>
#include <random>
#include <stdexcept>

#include "crypto/big_integer.h"
#include "crypto/rsa_engine.h"
#include "fixtures/signed_image_fixtures.h"

namespace VTX_PXK {
namespace {

// The length is given because the bytes contain a zero, where a plain C string would end. The
// second byte, 0x21 = 33, counts what follows it: 13 more prefix bytes and the 20-byte SHA-1
// digest.
const std::string kSha1Prefix("\x30\x21\x30\x09\x06\x05\x2b\x0e\x03\x02\x1a\x05\x00\x04\x14", 15);
const std::string kSha256Prefix("\x30\x31\x30\x0d\x06\x09\x60\x86\x48\x01\x65\x03\x04\x02\x01\x05\x00\x04\x20", 19);

// Only std::runtime_error is caught; another exception type escapes and fails the test. A normal
// return gives a text that matches no expected message.
std::string ThrownText(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "(nothing thrown)";
}

std::string Digest(const EVP_MD* md, const std::string& data) {
  uint8_t d[EVP_MAX_MD_SIZE];
  unsigned n = 0;
  EVP_Digest(data.data(), data.size(), d, &n, md, nullptr);
  return std::string(reinterpret_cast<char*>(d), n);
}

/// One RSA-1024 key with e = 3 made by OpenSSL, shared by the tests.
class OpenSslRsaKey {
 public:
  // The public part is copied before the private exponent is set, so key_ stays without one. The
  // failure test for an empty private key depends on that.
  OpenSslRsaKey() {
    pkey_ = fixtures::NewRsa1024Exponent3Key();
    key_.modulus = Param(OSSL_PKEY_PARAM_RSA_N);
    key_.publicExponent = 3;
    privateKey_ = key_;
    privateKey_.privateExponent = Param(OSSL_PKEY_PARAM_RSA_D);
  }
  ~OpenSslRsaKey() { EVP_PKEY_free(pkey_); }

  const RSAKey& PublicKey() const { return key_; }
  const RSAKey& PrivateKey() const { return privateKey_; }

  /// A PKCS#1 v1.5 signature made by OpenSSL.
  std::string Sign(const EVP_MD* md, const std::string& data) const {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestSignInit(ctx, nullptr, md, nullptr, pkey_);
    size_t n = 0;
    // A null output only asks for the size; the second call writes the signature and stores its
    // actual length in n.
    EVP_DigestSign(ctx, nullptr, &n, reinterpret_cast<const uint8_t*>(data.data()), data.size());
    std::string sig(n, '\0');
    EVP_DigestSign(ctx, reinterpret_cast<uint8_t*>(&sig[0]), &n, reinterpret_cast<const uint8_t*>(data.data()),
                   data.size());
    EVP_MD_CTX_free(ctx);
    sig.resize(n);
    return sig;
  }

  /// The raw private-key operation on any 128-byte block below the modulus.
  std::string SignRaw(const std::string& block) const {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(pkey_, nullptr);
    EVP_PKEY_sign_init(ctx);
    // Without padding the block is taken as one big number, so it must be exactly as long as the
    // modulus and below it. A leading 01 still qualifies, as a 1024-bit modulus starts with a byte
    // of 0x80 or more.
    EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_NO_PADDING);
    size_t n = 128;
    std::string sig(128, '\0');
    const int ok = EVP_PKEY_sign(ctx, reinterpret_cast<uint8_t*>(&sig[0]), &n,
                                 reinterpret_cast<const uint8_t*>(block.data()), block.size());
    EVP_PKEY_CTX_free(ctx);
    EXPECT_EQ(ok, 1);
    return sig;
  }

  /// The raw public-key operation.
  std::string RecoverRaw(const std::string& sig) const {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(pkey_, nullptr);
    EVP_PKEY_verify_recover_init(ctx);
    EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_NO_PADDING);
    size_t n = 128;
    std::string out(128, '\0');
    EVP_PKEY_verify_recover(ctx, reinterpret_cast<uint8_t*>(&out[0]), &n, reinterpret_cast<const uint8_t*>(sig.data()),
                            sig.size());
    EVP_PKEY_CTX_free(ctx);
    out.resize(n);
    return out;
  }

 private:
  std::string Param(const char* name) const {
    BIGNUM* bn = nullptr;
    EVP_PKEY_get_bn_param(pkey_, name, &bn);
    std::string out(128, '\0');
    // Padding on the left to 128 bytes matters for the private exponent, which can be shorter than
    // the modulus: the engine refuses a key whose parts have the wrong length.
    BN_bn2binpad(bn, reinterpret_cast<uint8_t*>(&out[0]), 128);
    BN_free(bn);
    return out;
  }

  EVP_PKEY* pkey_ = nullptr;
  RSAKey key_, privateKey_;
};

const OpenSslRsaKey& Key() {
  static const OpenSslRsaKey key;
  return key;
}

const uint8_t* U8(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

/// 00 01 FF.. 00 payload, with `ffs` 0xFF bytes, filled out to 128 bytes
/// by `tail` bytes after the payload.
std::string Block(size_t ffs, const std::string& payload, size_t tail = 0) {
  // The parts must add up to 128: 2 + ffs + 1 + payload + tail. With the 35-byte SHA-1 payload and
  // no tail that leaves 90 for ffs.
  std::string b("\x00\x01", 2);
  b += std::string(ffs, '\xFF');
  b += std::string(1, '\0') + payload + std::string(tail, '\x33');
  return b;
}

TEST(RsaSignatureTest, OpenSslSignaturesVerifyAndAnyChangeBreaksThem) {
  std::mt19937 rng(40);
  for (bool sha256 : {false, true}) {
    // 55 bytes is the longest message that shares its final 64-byte hash block with the padding
    // and length field; 64 forces another block.
    for (size_t length : {0, 1, 55, 64, 1000, 4097}) {
      std::string data(length, '\0');
      for (auto& c : data) c = char(rng());
      const std::string sig = Key().Sign(sha256 ? EVP_sha256() : EVP_sha1(), data);
      ASSERT_EQ(sig.size(), 128u);
      RSASignature s(Key().PublicKey(), sha256);
      EXPECT_EQ(s.Verify(uint32_t(length), U8(data), sig), 1) << sha256 << " " << length;
      // The other digest kind does not accept it.
      EXPECT_EQ(RSASignature(Key().PublicKey(), !sha256).Verify(uint32_t(length), U8(data), sig), 0);
      // An empty message has no byte to change, and the modulo would divide by zero.
      if (length > 0) {
        std::string changed = data;
        changed[rng() % length] ^= 0x01;
        EXPECT_EQ(s.Verify(uint32_t(length), U8(changed), sig), 0);
      }
      std::string badSig = sig;
      // A flip in the first byte can lift the value above the modulus; Verify has to answer 0 for
      // that too.
      badSig[rng() % 128] ^= 0x10;
      EXPECT_EQ(s.Verify(uint32_t(length), U8(data), badSig), 0);
    }
  }
}

TEST(RsaSignatureTest, SignatureOfWrongLengthIsRejected) {
  const std::string data = "payload";
  const std::string sig = Key().Sign(EVP_sha1(), data);
  RSASignature s(Key().PublicKey(), false);
  RSAEngine engine(Key().PublicKey());
  // These are 127, 129 and 0 bytes. The same bad input makes the engine throw and Verify return 0.
  for (const std::string& bad : {sig.substr(1), sig + '\0', std::string()}) {
    EXPECT_EQ(s.Verify(7, U8(data), bad), 0);
    EXPECT_EQ(ThrownText([&] { engine.PublicDecrypt(bad); }), "Invalid encrypted_data length");
  }
}

TEST(RsaSignatureTest, MalformedBlocksSignedRawAreRejected) {
  const std::string data = "the signed image";
  const std::string payload1 = kSha1Prefix + Digest(EVP_sha1(), data);        // 35 bytes
  const std::string payload256 = kSha256Prefix + Digest(EVP_sha256(), data);  // 51 bytes
  auto withByte = [](std::string b, size_t at, char v) {
    b[at] = v;
    return b;
  };
  // Offsets in Block(90, payload1): 0 and 1 are the header, 2 to 91 the 0xFF run, 92 the
  // separator, 93 to 127 the payload. So 95 hits the third prefix byte, 0x30, and 127 the last
  // digest byte. Cases with a null engineError have padding the engine accepts, so the payload
  // decides the verdict.
  struct Case {
    const char* name;
    std::string block;
    bool sha256;
    const char* engineError;  // nullptr: the engine unpads it, Verify refuses
    int verdict;
  } cases[] = {
      {"well formed SHA-1", Block(128 - 3 - 35, payload1), false, nullptr, 1},
      {"well formed SHA-256", Block(128 - 3 - 51, payload256), true, nullptr, 1},
      {"leading byte 01", withByte(Block(90, payload1), 0, '\x01'), false, "Unknown leading byte in encryption_block",
       0},
      {"block type 00", withByte(Block(90, payload1), 1, '\x00'), false, "Unexpected but valid RSA PKCS Block Type 00",
       0},
      {"block type 02", withByte(Block(90, payload1), 1, '\x02'), false, "RSA PKCS Block Type 02 not implemented", 0},
      {"block type 03", withByte(Block(90, payload1), 1, '\x03'), false, "Unknown PKCS Block Type in encryption_block",
       0},
      {"no separator", std::string("\x00\x01", 2) + std::string(126, '\xFF'), false,
       "Unknown pad separator in encryption_block", 0},
      {"bad separator", withByte(Block(90, payload1), 92, '\x05'), false, "Unknown pad separator in encryption_block",
       0},
      {"short padding, extra bytes after the digest", Block(80, payload1, 10), false, nullptr, 0},
      {"short padding, extra bytes before the prefix", Block(80, std::string(10, '\x44') + payload1), false, nullptr,
       0},
      {"short padding, zero bytes before the prefix", Block(80, std::string(10, '\x00') + payload1), false, nullptr, 0},
      {"SHA-256 prefix on a SHA-1 check", Block(74, payload256), false, nullptr, 0},
      {"wrong prefix byte", withByte(Block(90, payload1), 95, '\x31'), false, nullptr, 0},
      {"wrong digest byte", withByte(Block(90, payload1), 127, char(payload1[34] ^ 1)), false, nullptr, 0},
  };
  RSAEngine engine(Key().PublicKey());
  for (const Case& c : cases) {
    ASSERT_EQ(c.block.size(), 128u) << c.name;
    const std::string sig = Key().SignRaw(c.block);
    if (c.engineError != nullptr) {
      EXPECT_EQ(ThrownText([&] { engine.PublicDecrypt(sig); }), c.engineError) << c.name;
    } else {
      // Getting the same block back shows that the raw signature works, so a verdict of 0 comes
      // from the checks on the block's contents.
      EXPECT_EQ(engine.PublicDecryptRaw(sig), c.block) << c.name;
    }
    EXPECT_EQ(RSASignature(Key().PublicKey(), c.sha256).Verify(uint32_t(data.size()), U8(data), sig), c.verdict)
        << c.name;
  }
}

TEST(RsaSignatureTest, SignatureValueNotBelowTheModulusIsRejected) {
  // s + n raised to e is s^e modulo n: without the range check it would
  // verify. Find a message whose s + n still fits 128 bytes.
  const BigInteger n(Key().PublicKey().modulus);
  RSASignature s(Key().PublicKey(), true);
  RSAEngine engine(Key().PublicKey());
  EXPECT_EQ(ThrownText([&] { engine.PublicDecryptRaw(Key().PublicKey().modulus); }),
            "encrypted_data not below the modulus");
  EXPECT_EQ(ThrownText([&] { engine.PublicDecryptRaw(std::string(128, '\xFF')); }),
            "encrypted_data not below the modulus");
  int found = 0;
  // For a modulus of 0.75 · 2^1024, s + n fits when s is below 0.25 · 2^1024, about one signature
  // in three. The 400 tries bound the search when the modulus is larger.
  for (int i = 0; i < 400 && found < 3; ++i) {
    const std::string data = "message " + std::to_string(i);
    const std::string sig = Key().Sign(EVP_sha256(), data);
    // sum = sig + n, big-endian, 129 bytes.
    std::string sum(129, '\0');
    int carry = 0;
    // Adds from the last byte to the first, writing one place to the right to leave sum[0] for the
    // final carry. The largest step is 255 + 255 + 1 = 511, so the carry is 0 or 1.
    for (int k = 127; k >= 0; --k) {
      const int v = uint8_t(sig[k]) + uint8_t(Key().PublicKey().modulus[k]) + carry;
      sum[k + 1] = char(v & 0xFF);
      carry = v >> 8;
    }
    sum[0] = char(carry);
    // A carry out means the sum needs 129 bytes and would be refused for its length instead of its
    // value.
    if (sum[0] != 0) continue;
    ++found;
    const std::string high = sum.substr(1);
    // The original must pass first, so that the refusal of the larger value can only come from the
    // range.
    ASSERT_EQ(s.Verify(uint32_t(data.size()), U8(data), sig), 1);
    EXPECT_EQ(s.Verify(uint32_t(data.size()), U8(data), high), 0);
  }
  if (found == 0) GTEST_SKIP() << "modulus too close to 2^1024 for an s + n probe";
}

TEST(RsaSignatureTest, OwnSignaturesEqualOpenSslsAndPaddingFollowsTheBlockRules) {
  const std::string data = "deterministic PKCS#1 v1.5";
  for (bool sha256 : {false, true}) {
    RSASignature s(Key().PrivateKey(), sha256);
    const std::string ours = s.Sign(uint32_t(data.size()), U8(data));
    // PKCS#1 v1.5 signing uses no random data, so equal keys and messages must give equal bytes.
    EXPECT_EQ(ours, Key().Sign(sha256 ? EVP_sha256() : EVP_sha1(), data)) << sha256;
    EXPECT_EQ(RSASignature(Key().PublicKey(), sha256).Verify(uint32_t(data.size()), U8(data), ours), 1);
  }
  RSAEngine engine(Key().PrivateKey());
  // 125 data bytes: 00 01 00 and the data, no 0xFF bytes.
  const std::string data125(125, '\x5A');
  EXPECT_EQ(Key().RecoverRaw(engine.PadAndPrivateEncrypt(1, data125)), std::string("\x00\x01\x00", 3) + data125);
  // Type 0: zero bytes then the data.
  const std::string small = "abc";
  // Three data bytes leave 125 zero bytes in front, so the block is simply the data as a number
  // padded on the left.
  EXPECT_EQ(Key().RecoverRaw(engine.PadAndPrivateEncrypt(0, U8(small), 3)), std::string(125, '\0') + small);
}

TEST(RsaSignatureTest, EngineAndSignatureFailureTexts) {
  RSAKey shortModulus = Key().PublicKey();
  shortModulus.modulus.resize(127);
  RSAKey badPrivate = Key().PrivateKey();
  badPrivate.privateExponent.resize(100);
  RSAKey noExponent = Key().PublicKey();
  noExponent.publicExponent = 0;
  const RSAEngine pub(Key().PublicKey());
  const RSAEngine priv(Key().PrivateKey());
  // The two length errors for key parts come from constructing the engine; a missing exponent is
  // accepted there and refused only when used. For block type 1 the limit is 125 data bytes, so
  // 126 is one too many, and it gets the same text as type 0.
  struct Case {
    const char* text;
    std::function<void()> run;
  } cases[] = {
      {"Invalid modulus length", [&] { RSAEngine e(shortModulus); }},
      {"Invalid private key length", [&] { RSAEngine e(badPrivate); }},
      {"Attempting to decrypt with empty public key",
       [&] { RSAEngine(noExponent).PublicDecrypt(std::string(128, '\1')); }},
      {"Attempting to encrypt with empty private key", [&] { pub.PrivateEncrypt(std::string(128, '\1')); }},
      {"Invalid encryption_block length", [&] { priv.PrivateEncrypt(std::string(127, '\1')); }},
      {"Data length is too long for RSA PKCS Block Type 00",
       [&] { priv.PadAndPrivateEncrypt(1, std::string(126, '\1')); }},
      {"Data length is too long for RSA PKCS Block Type 00",
       [&] { priv.PadAndPrivateEncrypt(0, std::string(200, '\1')); }},
      {"RSA PKCS Block Type not implemented", [&] { priv.PadAndPrivateEncrypt(2, std::string(20, '\1')); }},
      {"Empty hash", [&] { RSASignature(Key().PrivateKey(), false).SignDigest(nullptr); }},
  };
  for (const Case& c : cases) EXPECT_EQ(ThrownText(c.run), c.text);
  // Verify answers 0 instead of throwing.
  const std::string data = "x";
  EXPECT_EQ(RSASignature(shortModulus, false).Verify(1, U8(data), Key().Sign(EVP_sha1(), data)), 0);
}

TEST(RsaSignatureTest, ComputeDigestMatchesOpenSsl) {
  const std::string data(300, 'q');
  uint8_t d[32];
  RSASignature::ComputeDigest(true, U8(data), 300, d);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(d), 32), Digest(EVP_sha256(), data));
  RSASignature::ComputeDigest(false, U8(data), 300, d);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(d), 20), Digest(EVP_sha1(), data));
}

}  // namespace
}  // namespace VTX_PXK
