/*
 * Checks the P-521 key import and ECDSA verification against OpenSSL, the Wycheproof vectors and
 * hand-made edge values. Numbers here are 17 words of 32 bits with the lowest word first, while
 * OpenSSL and the vectors use big-endian bytes, and the helpers convert between the two. A
 * signature travels in the same point record as a public key, with r in x and s in y. Success is 0
 * for the import but 1 for the verifier and the number conversion.
 */
#include "crypto/tovlib_p521.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "crypto/p521_curve.h"
#include "tiny_json.h"

namespace VTX_PXK {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes FromHex(const std::string& hex) {
  Bytes out;
  // Takes two digits per byte; an odd last digit is dropped and empty text gives no bytes.
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(uint8_t(std::stoul(hex.substr(i, 2), nullptr, 16)));
  return out;
}

// Drops leading zero bytes so that numbers compare by value whatever width they were written in;
// zero becomes an empty vector.
Bytes StripZeros(const uint8_t* p, size_t n) {
  size_t i = 0;
  while (i < n && p[i] == 0) ++i;
  return Bytes(p + i, p + n);
}

Tovlib_P521_Number Number(const Bytes& be) {
  Tovlib_P521_Number n;
  EXPECT_EQ(Tovlib_P521_numberFromBytes(uint32_t(be.size()), be.data(), &n), 1);
  return n;
}

Bytes Be66(const Tovlib_P521_Number& n) {
  Bytes out(66);
  // Byte i, counted from the low end, sits in word i / 4. Byte 5, for example, is bits 8 to 15 of
  // word[1] and goes to out[60]. The last one, i = 65, is byte 1 of word[16]; the two bytes above
  // it are left out, so the value must fit 528 bits.
  for (int i = 0; i < 66; ++i) out[65 - i] = uint8_t(n.word[i / 4] >> (8 * (i % 4)));
  return out;
}

/// r + k·n over 544 bits.
Tovlib_P521_Number AddN(const Tovlib_P521_Number& a, int times) {
  Tovlib_P521_Number n = Number(Bytes(kP521Curve.n, kP521Curve.n + 66)), r = a;
  for (int t = 0; t < times; ++t) {
    uint64_t carry = 0;
    for (int i = 0; i < 17; ++i) {
      // The 64-bit sum keeps the carry between words. A carry out of word 16 would be lost, but r
      // + 2n stays far below 2^544.
      carry += uint64_t(r.word[i]) + n.word[i];
      r.word[i] = uint32_t(carry);
      carry >>= 32;
    }
  }
  return r;
}

Bytes Digest(const EVP_MD* md, const Bytes& data) {
  Bytes d(EVP_MAX_MD_SIZE);
  unsigned n = 0;
  EVP_Digest(data.data(), data.size(), d.data(), &n, md, nullptr);
  d.resize(n);
  return d;
}

/// The 64-byte hash input: SHA-512 fills it, SHA-256 sits in the last 32 bytes.
Bytes HashInput(const Bytes& digest) {
  // 32 zero bytes go in front of a SHA-256 digest and none in front of SHA-512. A digest above 64
  // bytes would make the subtraction wrap around.
  Bytes h(64 - digest.size(), 0);
  h.insert(h.end(), digest.begin(), digest.end());
  return h;
}

/// A P-521 key pair made by OpenSSL, with both public encodings.
class OpenSslEcKey {
 public:
  OpenSslEcKey() {
    pkey_ = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-521");
    // 133 is the form byte 0x04 with two 66-byte coordinates; the compressed 67 is a form byte
    // with x alone.
    uncompressed_.resize(133);
    size_t n = 0;
    EVP_PKEY_get_octet_string_param(pkey_, OSSL_PKEY_PARAM_PUB_KEY, uncompressed_.data(), 133, &n);
    uncompressed_.resize(n);
    EC_GROUP* group = EC_GROUP_new_by_curve_name(NID_secp521r1);
    EC_POINT* point = EC_POINT_new(group);
    EC_POINT_oct2point(group, point, uncompressed_.data(), uncompressed_.size(), nullptr);
    compressed_.resize(67);
    compressed_.resize(EC_POINT_point2oct(group, point, POINT_CONVERSION_COMPRESSED, compressed_.data(), 67, nullptr));
    EC_POINT_free(point);
    EC_GROUP_free(group);
  }
  ~OpenSslEcKey() { EVP_PKEY_free(pkey_); }
  OpenSslEcKey(const OpenSslEcKey&) = delete;
  OpenSslEcKey& operator=(const OpenSslEcKey&) = delete;

  const Bytes& Uncompressed() const { return uncompressed_; }
  const Bytes& Compressed() const { return compressed_; }

  /// ECDSA over the data with the digest md: (r, s) as a signature record.
  Tovlib_P521_Point Sign(const EVP_MD* md, const Bytes& data) const {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestSignInit(ctx, nullptr, md, nullptr, pkey_);
    size_t n = 0;
    // The first call gives only an upper bound, since the DER length varies with r and s. The
    // second sets n to the real length, and that is what the parser gets.
    EVP_DigestSign(ctx, nullptr, &n, data.data(), data.size());
    Bytes der(n);
    EVP_DigestSign(ctx, der.data(), &n, data.data(), data.size());
    EVP_MD_CTX_free(ctx);
    const uint8_t* p = der.data();
    ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &p, long(n));
    Bytes r(66), s(66);
    // get0 returns numbers still owned by sig, so they are copied out before it is freed. Padding
    // to 66 bytes puts back leading zeros that DER left out.
    BN_bn2binpad(ECDSA_SIG_get0_r(sig), r.data(), 66);
    BN_bn2binpad(ECDSA_SIG_get0_s(sig), s.data(), 66);
    ECDSA_SIG_free(sig);
    return Tovlib_P521_Point{Number(r), Number(s)};
  }

 private:
  EVP_PKEY* pkey_ = nullptr;
  Bytes uncompressed_, compressed_;
};

const OpenSslEcKey& Key() {
  static const OpenSslEcKey key;
  return key;
}

Tovlib_P521_Point Import(const Bytes& key) {
  Tovlib_P521_Point q;
  EXPECT_EQ(Tovlib_ECC_P521_importPublicKey(uint32_t(key.size()), key.data(), &q), 0);
  return q;
}

TEST(P521CurveTest, ConstantsMatchOpenSslsExplicitParameters) {
  FILE* f = popen("openssl ecparam -name secp521r1 -param_enc explicit -text -noout 2>/dev/null", "r");
  ASSERT_NE(f, nullptr);
  std::string text;
  char buf[512];
  while (fgets(buf, sizeof(buf), f)) text += buf;
  // pclose returns the command's exit status, so a missing or failing openssl stops the test
  // before any parsing.
  ASSERT_EQ(pclose(f), 0) << "openssl ecparam failed";
  // Sections: a header line ending in ':' and hex lines "xx:xx:...".
  std::map<std::string, Bytes> section;
  std::string current;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    // A data line starts with a space and holds only hex digits, colons and spaces; anything else
    // starts a new section named by the text before its colon, or none.
    const bool hexLine =
        line.size() > 4 && line[0] == ' ' && line.find_first_not_of(" 0123456789abcdef:") == std::string::npos;
    if (hexLine && !current.empty()) {
      std::string hex;
      for (char c : line)
        if (isxdigit(uint8_t(c))) hex += c;
      Bytes b = FromHex(hex);
      section[current].insert(section[current].end(), b.begin(), b.end());
    } else {
      const size_t colon = line.find(':');
      current = colon == std::string::npos ? "" : line.substr(0, colon);
    }
  }
  auto ours = [](const uint8_t* p) { return StripZeros(p, 66); };
  EXPECT_EQ(StripZeros(section["Prime"].data(), section["Prime"].size()), ours(kP521Curve.p));
  EXPECT_EQ(StripZeros(section["A"].data(), section["A"].size()), ours(kP521Curve.a));
  EXPECT_EQ(StripZeros(section["B"].data(), section["B"].size()), ours(kP521Curve.b));
  EXPECT_EQ(StripZeros(section["Order"].data(), section["Order"].size()), ours(kP521Curve.n));
  Bytes g = {0x04};
  g.insert(g.end(), kP521Curve.gx, kP521Curve.gx + 66);
  g.insert(g.end(), kP521Curve.gy, kP521Curve.gy + 66);
  EXPECT_EQ(section["Generator (uncompressed)"], g);
  // p = 2^521 - 1 and a = p - 3.
  EXPECT_EQ(kP521Curve.p[0], 0x01);
  // One bit in the first byte and 65 · 8 = 520 in the rest make the 521 one bits of 2^521 - 1.
  for (int i = 1; i < 66; ++i) EXPECT_EQ(kP521Curve.p[i], 0xFF);
}

TEST(P521ImportTest, BothEncodingsGiveTheSamePoint) {
  for (int round = 0; round < 3; ++round) {
    OpenSslEcKey key;
    ASSERT_EQ(key.Uncompressed().size(), 133u);
    ASSERT_EQ(key.Compressed().size(), 67u);
    const Tovlib_P521_Point a = Import(key.Uncompressed());
    const Tovlib_P521_Point b = Import(key.Compressed());
    // The records are compared as raw memory, so both imports must produce the same words, not
    // just equal values modulo p.
    EXPECT_EQ(std::memcmp(&a, &b, sizeof(a)), 0);
    EXPECT_EQ(Be66(a.x), Bytes(key.Uncompressed().begin() + 1, key.Uncompressed().begin() + 67));
    EXPECT_EQ(Be66(a.y), Bytes(key.Uncompressed().begin() + 67, key.Uncompressed().end()));
    // The other parity byte gives the negated point p - y.
    Bytes flipped = key.Compressed();
    // Turns 02 into 03 or back, which selects the other root. As p is odd, y and p - y have
    // different lowest bits.
    flipped[0] ^= 1;
    const Tovlib_P521_Point c = Import(flipped);
    EXPECT_EQ(std::memcmp(&c.x, &a.x, sizeof(a.x)), 0);
    EXPECT_NE(std::memcmp(&c.y, &a.y, sizeof(a.y)), 0);
    EXPECT_NE(c.y.word[0] & 1, a.y.word[0] & 1);
  }
}

TEST(P521ImportTest, ErrorCodes) {
  const Bytes good = Key().Uncompressed();
  const Bytes goodCompressed = Key().Compressed();
  Tovlib_P521_Point q;
  // With both pointers null the missing key is reported; the output code appears only when the key
  // is present.
  EXPECT_EQ(Tovlib_ECC_P521_importPublicKey(133, nullptr, &q), 0xE127);
  EXPECT_EQ(Tovlib_ECC_P521_importPublicKey(133, nullptr, nullptr), 0xE127);
  EXPECT_EQ(Tovlib_ECC_P521_importPublicKey(133, good.data(), nullptr), 0xE11F);
  auto with = [](Bytes b, size_t at, uint8_t v) {
    b[at] = v;
    return b;
  };
  Bytes p(kP521Curve.p, kP521Curve.p + 66);
  Bytes xIsP = good;
  std::copy(p.begin(), p.end(), xIsP.begin() + 1);
  Bytes yIsP = good;
  std::copy(p.begin(), p.end(), yIsP.begin() + 67);
  Bytes offCurve = good;
  offCurve[132] ^= 0x01;
  // The length is passed separately from the bytes, so a case can claim fewer than its buffer
  // holds. In the case above 2^521, byte 1 holds bits 520 to 527 of x, and 0x02 sets bit 521.
  struct Case {
    const char* name;
    Bytes key;
    uint32_t length;
    int code;
  } cases[] = {
      {"66 bytes", good, 66, 0xE129},
      {"compressed, 66 bytes", goodCompressed, 66, 0xE129},
      {"uncompressed, 67 bytes", good, 67, 0xE129},
      {"uncompressed, 132 bytes", good, 132, 0xE129},
      {"first byte 1", with(good, 0, 1), 133, 0xE11E},
      {"first byte 5", with(good, 0, 5), 133, 0xE11E},
      {"first byte 0", with(goodCompressed, 0, 0), 67, 0xE11E},
      {"x = p", xIsP, 133, 0xE11E},
      {"x above 2^521", with(good, 1, 0x02), 133, 0xE11E},
      {"y = p", yIsP, 133, 0xE11E},
      {"not on the curve", offCurve, 133, 0xE11E},
      {"good uncompressed", good, 133, 0},
      {"good compressed", goodCompressed, 67, 0},
  };
  for (const Case& c : cases) EXPECT_EQ(Tovlib_ECC_P521_importPublicKey(c.length, c.key.data(), &q), c.code) << c.name;
  // Compressed x values without a square root: about half of all x.
  int rootless = 0;
  Bytes probe = goodCompressed;
  for (int i = 0; i < 20; ++i) {
    // Only the lowest byte of x changes. If half of all x have no root, twenty tries would all
    // succeed about once in a million, so the final check can expect at least one failure.
    probe[66] = uint8_t(i);
    const int code = Tovlib_ECC_P521_importPublicKey(67, probe.data(), &q);
    EXPECT_TRUE(code == 0 || code == 0xE11E);
    if (code == 0xE11E) ++rootless;
  }
  EXPECT_GT(rootless, 0);
}

TEST(P521VerifyTest, OpenSslSignaturesWithSha256AndSha512) {
  std::mt19937 rng(50);
  const Tovlib_P521_Point q = Import(Key().Compressed());
  for (const EVP_MD* md : {EVP_sha256(), EVP_sha512()}) {
    for (int round = 0; round < 4; ++round) {
      Bytes data(rng() % 3000);
      for (auto& b : data) b = uint8_t(rng());
      const Tovlib_P521_Point sig = Key().Sign(md, data);
      const Bytes hash = HashInput(Digest(md, data));
      EXPECT_EQ(Tovlib_ECC_P521_verify(&sig, &q, hash.data()), 1);
      // One bit of the hash, of r or of s.
      Bytes badHash = hash;
      // Counts back from the last byte by less than the digest size, so a SHA-256 flip lands in
      // bytes 32 to 63 and never in the zero filling.
      badHash[63 - rng() % (EVP_MD_get_size(md))] ^= uint8_t(1 << (rng() % 8));
      EXPECT_EQ(Tovlib_ECC_P521_verify(&sig, &q, badHash.data()), 0);
      Tovlib_P521_Point badR = sig, badS = sig;
      // Only words 0 to 15 are changed; word 16, with the top 9 of the 521 bits, stays as it is.
      badR.x.word[rng() % 16] ^= 1u << (rng() % 32);
      badS.y.word[rng() % 16] ^= 1u << (rng() % 32);
      EXPECT_EQ(Tovlib_ECC_P521_verify(&badR, &q, hash.data()), 0);
      EXPECT_EQ(Tovlib_ECC_P521_verify(&badS, &q, hash.data()), 0);
      // Another key does not accept it.
      OpenSslEcKey other;
      const Tovlib_P521_Point q2 = Import(other.Uncompressed());
      EXPECT_EQ(Tovlib_ECC_P521_verify(&sig, &q2, hash.data()), 0);
    }
  }
}

TEST(P521VerifyTest, Sha256DigestCountsOnlyInTheLastBytes) {
  const Bytes data = {1, 2, 3};
  const Tovlib_P521_Point q = Import(Key().Uncompressed());
  const Tovlib_P521_Point sig = Key().Sign(EVP_sha256(), data);
  const Bytes digest = Digest(EVP_sha256(), data);
  Bytes front(digest);
  // The digest now comes first with zeros behind it, which is a different number: 2^256 times the
  // right one.
  front.resize(64, 0);
  EXPECT_EQ(Tovlib_ECC_P521_verify(&sig, &q, HashInput(digest).data()), 1);
  EXPECT_EQ(Tovlib_ECC_P521_verify(&sig, &q, front.data()), 0);
}

TEST(P521VerifyTest, StoredSignatureFormIsReadWordByWord) {
  const Bytes data = {9, 8, 7};
  const Tovlib_P521_Point sig = Key().Sign(EVP_sha512(), data);
  // Two numbers of 17 words, 68 bytes each: r from offset 0, s from 68, each word with its low
  // byte first.
  uint8_t stored[136];
  for (int i = 0; i < 17; ++i)
    for (int k = 0; k < 4; ++k) {
      stored[4 * i + k] = uint8_t(sig.x.word[i] >> (8 * k));
      stored[68 + 4 * i + k] = uint8_t(sig.y.word[i] >> (8 * k));
    }
  Tovlib_P521_Point read;
  Tovlib_P521_readSignature(stored, &read);
  EXPECT_EQ(std::memcmp(&read, &sig, sizeof(sig)), 0);
  const Tovlib_P521_Point q = Import(Key().Uncompressed());
  EXPECT_EQ(Tovlib_ECC_P521_verify(&read, &q, Digest(EVP_sha512(), data).data()), 1);
}

TEST(P521VerifyTest, OutOfRangeValuesAndSpecialResults) {
  const Bytes data = {4, 5, 6};
  const Tovlib_P521_Point q = Import(Key().Uncompressed());
  const Tovlib_P521_Point sig = Key().Sign(EVP_sha512(), data);
  const Bytes hash = Digest(EVP_sha512(), data);
  const Tovlib_P521_Number zero = {};
  const Tovlib_P521_Number n = AddN(zero, 1);
  Tovlib_P521_Number top = zero;
  top.word[16] = 0xFFFFFFFF;  // far above 2^521
  // A result of 1 means valid and 0 refused; -1 marks an s that is a multiple of n. That outcome
  // takes precedence over a bad r, as r = s = 0 gives -1 and not 0.
  struct Case {
    const char* name;
    Tovlib_P521_Number r, s;
    int result;
  } cases[] = {
      {"valid", sig.x, sig.y, 1},
      {"s = 0", sig.x, zero, -1},
      {"s = n", sig.x, n, -1},
      {"s = 2n", sig.x, AddN(zero, 2), -1},
      {"r = 0", zero, sig.y, 0},
      {"r = n", n, sig.y, 0},
      {"r + n", AddN(sig.x, 1), sig.y, 0},
      // (r, s + n) would pass a check that reduces s first.
      {"s + n", sig.x, AddN(sig.y, 1), 0},
      {"r above 2^521", top, sig.y, 0},
      {"r = s = 0", zero, zero, -1},
  };
  for (const Case& c : cases) {
    const Tovlib_P521_Point s{c.r, c.s};
    EXPECT_EQ(Tovlib_ECC_P521_verify(&s, &q, hash.data()), c.result) << c.name;
  }
  // A key whose x is 0 modulo p.
  Tovlib_P521_Point badKey = q;
  // The x is set directly in the record, since the import refuses x = p. Both 0 and p must give
  // -2, so the verifier has to treat x modulo p.
  badKey.x = zero;
  EXPECT_EQ(Tovlib_ECC_P521_verify(&sig, &badKey, hash.data()), -2);
  badKey.x = Number(Bytes(kP521Curve.p, kP521Curve.p + 66));
  EXPECT_EQ(Tovlib_ECC_P521_verify(&sig, &badKey, hash.data()), -2);
  EXPECT_EQ(Tovlib_ECC_P521_verify(nullptr, &q, hash.data()), 0);
  EXPECT_EQ(Tovlib_ECC_P521_verify(&sig, nullptr, hash.data()), 0);
}

TEST(P521VerifyTest, WycheproofSecp521r1Sha512P1363) {
  // The vectors live in the repository (tests/crypto/vectors/).
  const std::string dir = PXK_TESTVECTORS_DIR;
  std::ifstream in(dir + "/wycheproof/ecdsa_secp521r1_sha512_p1363_test.json");
  ASSERT_TRUE(in.good()) << "test vectors not found under " << dir;
  std::stringstream buffer;
  buffer << in.rdbuf();
  const JsonValue doc = JsonReader::Parse(buffer.str());
  int total = 0;
  const auto start = std::chrono::steady_clock::now();
  for (const JsonValue& group : doc["testGroups"].items) {
    // The digest below is fixed to SHA-512, so a group with another hash must stop the test.
    ASSERT_EQ(group["sha"].text, "SHA-512");
    const Bytes key = FromHex(group["publicKey"]["uncompressed"].text);
    Tovlib_P521_Point q;
    ASSERT_EQ(Tovlib_ECC_P521_importPublicKey(uint32_t(key.size()), key.data(), &q), 0);
    for (const JsonValue& t : group["tests"].items) {
      ++total;
      const int id = int(t["tcId"].number);
      const bool valid = t["result"].text == "valid";
      ASSERT_TRUE(valid || t["result"].text == "invalid") << id;
      const Bytes hash = Digest(EVP_sha512(), FromHex(t["msg"].text));
      const Bytes sig = FromHex(t["sig"].text);
      if (sig.size() != 132) {
        // The stored form holds exactly r and s; other sizes never reach
        // the verifier.
        EXPECT_FALSE(valid) << "tcId " << id;
        continue;
      }
      Tovlib_P521_Point rs;
      ASSERT_EQ(Tovlib_P521_numberFromBytes(66, sig.data(), &rs.x), 1);
      ASSERT_EQ(Tovlib_P521_numberFromBytes(66, sig.data() + 66, &rs.y), 1);
      const int result = Tovlib_ECC_P521_verify(&rs, &q, hash.data());
      // Only 1 counts as accepted; 0, -1 and -2 all mean invalid here.
      EXPECT_EQ(result == 1, valid) << "tcId " << id << " (" << t["comment"].text << ") gave " << result;
    }
  }
  // Signatures of other sizes were counted too, so the total must match what the document
  // announces; a group that was passed over would show here.
  EXPECT_EQ(total, int(doc["numberOfTests"].number));
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("Wycheproof: %d cases in %.2f s\n", total, seconds);
}

}  // namespace
}  // namespace VTX_PXK
