#pragma once
// Fixture generator for signed images: signature trailers laid out from the
// format rules, signed with test keys that OpenSSL makes at run time, and
// the CRC word computed by zlib. No key here is linked into the program.
#include <openssl/evp.h>

#include <cstdint>
#include <string>
#include <vector>

namespace VTX_PXK {
namespace fixtures {

/// A fresh RSA-1024 key pair with public exponent 3, made by OpenSSL; the
/// caller frees it with EVP_PKEY_free.
EVP_PKEY* NewRsa1024Exponent3Key();

/// Trailer kinds, in the numbering of the signature kinds.
constexpr int kTrailerRSA = 0;
constexpr int kTrailerEC256 = 1;
constexpr int kTrailerEC512 = 2;

constexpr uint32_t kFixtureRSAMagic = 0xD7C82D1Fu;
constexpr uint32_t kFixtureEC256Magic = 0xC6B71C0Eu;
constexpr uint32_t kFixtureEC512Magic = 0xB5A60BFDu;

/// Key roles per kind (default, UMP, DYR, and SDPI for EC P-521/SHA-512).
/// Every kind and role has its own test key.
constexpr int kTestKeyRoles = 4;

/// The public half of the test key of `kind` and `role`: for RSA a 128-byte
/// big-endian modulus (exponent 3), for EC a 133-byte uncompressed point.
const std::vector<uint8_t>& TestPublicKey(int kind, int role);

/// What one trailer holds and how it is signed.
struct TrailerDesc {
  int kind = kTrailerRSA;
  std::string signerName = "Test Signer";
  uint32_t signerId = 49;
  int keyRole = 0;  ///< the test key that signs
  enum Signature { kSigned, kUnsigned /* all 0xFF */, kGarbage } signature = kSigned;
  int64_t lengthField = -1;  ///< default: 128 RSA, 136 EC
  int64_t sizeField = -1;    ///< default: 180 RSA, 188 EC
  int64_t magic = -1;        ///< default: the kind's magic
};

/// One trailer whose signature covers `covered` (the bytes before it).
std::vector<uint8_t> BuildTrailer(const TrailerDesc& desc, const std::vector<uint8_t>& covered);

/// `body`, then the trailers in the order given (each signed over all bytes
/// before it), then the CRC word (zlib's CRC-32 of all bytes before it, the
/// complement of the register; zero when `crc` is false). The usual order is EC
/// P-521/SHA-512, EC P-521/SHA-256, RSA.
std::vector<uint8_t> BuildSignedImage(const std::vector<uint8_t>& body, const std::vector<TrailerDesc>& trailers,
                                      bool crc = true);

/// Signs `data` with the test key of `kind` and `role` the way a trailer holds it:
/// RSA PKCS#1 v1.5 with SHA-1 (128 bytes, big-endian), or ECDSA P-521 with
/// SHA-256/SHA-512 as r then s, each 68 bytes little-endian (136 bytes).
std::vector<uint8_t> SignForTrailer(int kind, int role, const std::vector<uint8_t>& data);

/// The CRC word an image ends with: zlib's CRC-32 of all bytes but the last 4.
uint32_t ExpectedCrcWord(const std::vector<uint8_t>& image);

}  // namespace fixtures
}  // namespace VTX_PXK
