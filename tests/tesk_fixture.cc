/*
 * Builds container images byte by byte from a TeskDesc and signs them with real keys. BuildTesk
 * writes the version-1 headers, an optional version-2 part, the patterned payload and the
 * signature block in that order, patching lengths and offsets once they are known and recording
 * positions in a TeskLayout. The keys are made on first use and shared by signing, TeskVerifyEc
 * and the public-key getters, so they differ from one process to the next.
 */
#include "tesk_fixture.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "metrics_fixtures.h"

namespace VTX_PXK {
namespace fixtures {

namespace {

constexpr uint32_t kTesk = 0x7465736B;
constexpr uint32_t kTesq = 0x74657371;
constexpr uint32_t kTesr = 0x74657372;
constexpr uint32_t kEc512Magic = 0xB5A60BFD;
constexpr uint32_t kEc256Magic = 0xC6B71C0E;
constexpr uint32_t kRsaMagic = 0xD7C82D1F;

/// Test keys made once per process with OpenSSL.
class TestKeys {
 public:
  TestKeys() {
    ec_ = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-521");
    if (!ec_) throw std::runtime_error("P-521 keygen failed");
    ecPoint_.resize(133);
    size_t n = 0;
    EVP_PKEY_get_octet_string_param(ec_, OSSL_PKEY_PARAM_PUB_KEY, ecPoint_.data(), ecPoint_.size(), &n);
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
    BIGNUM* e = BN_new();
    BN_set_word(e, 3);
    if (!ctx || EVP_PKEY_keygen_init(ctx) <= 0 || EVP_PKEY_CTX_set_rsa_keygen_bits(ctx, 1024) <= 0 ||
        EVP_PKEY_CTX_set1_rsa_keygen_pubexp(ctx, e) <= 0 || EVP_PKEY_keygen(ctx, &rsa_) <= 0)
      throw std::runtime_error("RSA keygen failed");
    BN_free(e);
    EVP_PKEY_CTX_free(ctx);
    BIGNUM* mod = nullptr;
    EVP_PKEY_get_bn_param(rsa_, OSSL_PKEY_PARAM_RSA_N, &mod);
    modulus_.resize(128);
    BN_bn2binpad(mod, modulus_.data(), 128);
    BN_free(mod);
  }
  ~TestKeys() {
    EVP_PKEY_free(ec_);
    EVP_PKEY_free(rsa_);
  }

  /// r then s, each a 68-byte little-endian number.
  std::vector<uint8_t> SignEc(const EVP_MD* md, const uint8_t* data, size_t length) const {
    // OpenSSL returns DER of varying length, so r and s are parsed out and rewritten at fixed
    // width. A P-521 number needs at most 66 bytes, which leaves the top two of each 68 zero.
    std::vector<uint8_t> der(256);
    size_t n = der.size();
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestSignInit(ctx, nullptr, md, nullptr, ec_);
    EVP_DigestSign(ctx, der.data(), &n, data, length);
    EVP_MD_CTX_free(ctx);
    const unsigned char* p = der.data();
    ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(n));
    std::vector<uint8_t> out(136);
    BN_bn2lebinpad(ECDSA_SIG_get0_r(sig), out.data(), 68);
    BN_bn2lebinpad(ECDSA_SIG_get0_s(sig), out.data() + 68, 68);
    ECDSA_SIG_free(sig);
    return out;
  }
  bool VerifyEc(const EVP_MD* md, const uint8_t* sig136, const uint8_t* data, size_t length) const {
    BIGNUM* r = BN_lebin2bn(sig136, 68, nullptr);
    BIGNUM* s = BN_lebin2bn(sig136 + 68, 68, nullptr);
    ECDSA_SIG* sig = ECDSA_SIG_new();
    // The signature object now owns r and s, so freeing it frees them too.
    ECDSA_SIG_set0(sig, r, s);
    unsigned char* der = nullptr;
    const int derLength = i2d_ECDSA_SIG(sig, &der);
    ECDSA_SIG_free(sig);
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestVerifyInit(ctx, nullptr, md, nullptr, ec_);
    const bool ok = EVP_DigestVerify(ctx, der, static_cast<size_t>(derLength), data, length) == 1;
    EVP_MD_CTX_free(ctx);
    OPENSSL_free(der);
    return ok;
  }
  /// PKCS#1 v1.5 with SHA-1, big-endian as OpenSSL gives it.
  std::vector<uint8_t> SignRsa(const uint8_t* data, size_t length) const {
    std::vector<uint8_t> out(128);
    size_t n = out.size();
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestSignInit(ctx, nullptr, EVP_sha1(), nullptr, rsa_);
    EVP_DigestSign(ctx, out.data(), &n, data, length);
    EVP_MD_CTX_free(ctx);
    return out;
  }
  const std::vector<uint8_t>& EcPoint() const { return ecPoint_; }
  const std::vector<uint8_t>& Modulus() const { return modulus_; }

 private:
  EVP_PKEY* ec_ = nullptr;
  EVP_PKEY* rsa_ = nullptr;
  std::vector<uint8_t> ecPoint_;
  std::vector<uint8_t> modulus_;
};

const TestKeys& Keys() {
  static const TestKeys keys;
  return keys;
}

/// An EC (188 bytes) or RSA (180 bytes) trailer in the signature-trailer form.
std::vector<uint8_t> Trailer(const std::string& name, uint32_t signerId, const std::vector<uint8_t>& signature,
                             uint32_t magic) {
  // The fields around the signature take 52 bytes, 32 + 4 + 4 before it and three words after it,
  // so 136 gives 188 and 128 gives 180.
  const uint32_t size = signature.size() == 136 ? 188 : 180;
  Bytes t;
  t.Text(name, 32).U32(signerId).U32(static_cast<uint32_t>(signature.size())).Raw(signature);
  t.U32(size).U32(0).U32(magic);
  return t.Vec();
}

}  // namespace

uint8_t TeskDataByte(uint32_t run, uint64_t index) {
  // The shifted term keeps the pattern from repeating every 256 bytes: in run 0, byte 0 is 0 and
  // byte 256 is 1. Run 1 starts at 0x9D.
  return static_cast<uint8_t>((run * 0x9Du) ^ (index * 7u + (index >> 8)));
}

std::vector<uint8_t> BuildTesk(const TeskDesc& desc, TeskLayout* layout) {
  TeskLayout local;
  TeskLayout& lay = layout ? *layout : local;
  // Clears a layout the caller uses again, since the offset lists below are only appended to.
  lay = TeskLayout();

  // Version-1 part.
  Bytes b;
  b.U32(kTesk).U32(0).U32(desc.v1Version).U32(static_cast<uint32_t>(desc.v1Chunks.size()));
  b.U32(0).U32(desc.dataChecksum).U32(0).U32(0);  // headers length and version-2 offset patched below
  for (const TeskChunk& c : desc.v1Chunks) {
    lay.v1ChunkOffsets.push_back(static_cast<uint32_t>(b.Size()));
    b.U32(kTesq).U32(0).U32(c.version ? c.version : 1).U32(static_cast<uint32_t>(c.runs.size()));
    b.U32(c.blockSize).U32(c.device).U32(c.part).U32(c.checksum).U32(c.flags).U32(0);
    for (const TeskRun& r : c.runs) b.U32(r.start).U32(r.count);
  }

  // Version-2 part: main header, then per chunk its header, mappings and runs.
  if (desc.withV2) {
    while (b.Size() % 8) b.U8(0);
    // The offset is taken after the padding, so it is a multiple of 8, and goes into the word at
    // 24 that was left zero.
    lay.v2Offset = static_cast<uint32_t>(b.Size());
    b.PutU32(24, lay.v2Offset);
    b.U32(kTesk).U32(0).U32(desc.v2Version).U32(28).U32(static_cast<uint32_t>(desc.v2Chunks.size()));
    const size_t v2HeadersLengthAt = b.Size();
    b.U32(0).U32(0);
    for (const TeskChunk& c : desc.v2Chunks) {
      const uint32_t at = static_cast<uint32_t>(b.Size());
      lay.v2ChunkOffsets.push_back(at);
      uint32_t mappingBytes = 0;
      for (const TeskMapping& m : c.mappings) {
        // The last entry needs only its 4 bytes, not a full stride: two entries at stride 8 take 8
        // + 4 = 12 bytes, and the mapping 20 + 12 = 32. The chunk header is written before the
        // mappings, so this sum must agree with the lengths computed again below.
        const uint32_t entryBytes = m.entries.empty() ? 0 : m.stride * static_cast<uint32_t>(m.entries.size() - 1) + 4;
        mappingBytes += 20 + ((entryBytes + 3) & ~3u);
      }
      const uint32_t runBytes = 16 * static_cast<uint32_t>(c.runs.size());
      // Offsets count from the chunk's own start, with the mappings after the 44-byte header and
      // the runs after them. With one 28-byte mapping and two runs, the runs start at 72 and the
      // chunk is 104 bytes long.
      b.U32(kTesq).U32(c.version ? c.version : 0x00020000).U32(44 + mappingBytes + runBytes).U32(c.type);
      b.U32(44 + mappingBytes).U32(static_cast<uint32_t>(c.runs.size()));
      b.U32(44).U32(static_cast<uint32_t>(c.mappings.size())).U32(0).U32(0).U32(c.blockSize);
      std::vector<uint32_t> maps;
      for (const TeskMapping& m : c.mappings) {
        const uint32_t entryBytes = m.entries.empty() ? 0 : m.stride * static_cast<uint32_t>(m.entries.size() - 1) + 4;
        const uint32_t length = 20 + ((entryBytes + 3) & ~3u);
        const size_t start = b.Size();
        maps.push_back(static_cast<uint32_t>(start));
        b.U32(length).U32(m.id).U32(static_cast<uint32_t>(m.entries.size())).U32(m.stride).U32(20);
        b.Raw(std::vector<uint8_t>(length - 20, 0));
        for (size_t i = 0; i < m.entries.size(); ++i)
          for (int k = 0; k < 4; ++k) b.PutU8(start + 20 + i * m.stride + k, m.entries[i][k]);
      }
      lay.mappingOffsets.push_back(maps);
      std::vector<uint32_t> runs;
      for (const TeskRun& r : c.runs) {
        runs.push_back(static_cast<uint32_t>(b.Size()));
        b.U32(kTesr).U32(16).U32(r.start).U32(r.count);
      }
      lay.runOffsets.push_back(runs);
    }
    // Counted from the start of the file, not of the version-2 part, so it equals headersLength.
    b.PutU32(v2HeadersLengthAt, static_cast<uint32_t>(b.Size()));
  }
  lay.headersLength = static_cast<uint32_t>(b.Size());
  b.PutU32(16, desc.zeroHeadersLength ? 0 : lay.headersLength);

  // Payload: the runs of the version-2 chunks when present, else version 1.
  const std::vector<TeskChunk>& payloadChunks = desc.withV2 ? desc.v2Chunks : desc.v1Chunks;
  bool metricsPlaced = desc.osMetrics.empty();
  uint32_t k = 0;
  for (const TeskChunk& c : payloadChunks) {
    for (const TeskRun& r : c.runs) {
      // An empty run has no bytes, no runData entry and no number of its own, so k counts the runs
      // with data across all chunks.
      if (r.count == 0) continue;
      const uint64_t length = uint64_t(r.count) * c.blockSize;
      const uint64_t at = b.Size();
      lay.runData.push_back({at, length});
      for (uint64_t i = 0; i < length; ++i) b.U8(TeskDataByte(k, i));
      if (!metricsPlaced && c.type == 8) {
        // The metrics replace the pattern from byte 44 of the first non-empty run of a type 8
        // chunk. They must fit in that run: 464 bytes end at 508, within one 1024-byte block.
        for (size_t i = 0; i < desc.osMetrics.size(); ++i) b.PutU8(at + 44 + i, desc.osMetrics[i]);
        metricsPlaced = true;
      }
      ++k;
    }
  }
  lay.payloadEnd = b.Size();

  // Trailer: opaque prefix, then the signature block with signatures over
  // everything before each trailer and the CRC word over everything before it.
  b.Raw(desc.trailerPrefix);
  if (desc.signatureBlock) {
    lay.signatureBlockOffset = b.Size();
    // Used where a signature is left out; both numbers lie far above the curve's order, so it
    // cannot verify.
    const std::vector<uint8_t> unsignedEc(136, 0xFF);
    b.Raw(Trailer(desc.signer512, desc.signerId512,
                  desc.signEc512 ? Keys().SignEc(EVP_sha512(), b.Data(), b.Size()) : unsignedEc, kEc512Magic));
    // The SHA-512 trailer is already in b here, so each signature also covers the trailers before
    // it, and changing the order changes what is signed.
    b.Raw(Trailer(desc.signer256, desc.signerId256,
                  desc.signEc256 ? Keys().SignEc(EVP_sha256(), b.Data(), b.Size()) : unsignedEc, kEc256Magic));
    b.Raw(Trailer("Test RSA signer", 49, Keys().SignRsa(b.Data(), b.Size()), kRsaMagic));
    b.U32(~ZlibCrc32(b.Data(), b.Size()));
  }
  return b.Vec();
}

// Makes the word at 20 equal the CRC of the whole container that holds it, using 34 CRC passes and
// an elimination instead of a search. The word lies within the bytes BuildTesk signs, so
// signatures made earlier stop matching when it changes. When the equations have no solution, the
// word keeps the last value tried.
bool FixTeskDataChecksum(std::vector<uint8_t>* container) {
  std::vector<uint8_t>& c = *container;
  if (c.size() < 24) return false;
  // The CRC of a fixed-length message is affine in each word of it:
  // crc(X) = crc(0) ^ L(X). Solve X = crc(X), i.e. (L ^ I) X = crc(0), over GF(2).
  auto crcWith = [&c](uint32_t x) {
    for (int i = 0; i < 4; ++i) c[20 + i] = static_cast<uint8_t>(x >> (8 * i));
    return ZlibCrc32(c.data(), c.size());
  };
  const uint32_t c0 = crcWith(0);
  uint64_t m[32] = {};  // row i: bit j is column j's bit i; bit 32 the right side
  for (int j = 0; j < 32; ++j) {
    // Setting bit j alone gives column j of L once c0 is taken out; the last XOR adds the
    // identity's bit.
    const uint32_t col = crcWith(1u << j) ^ c0 ^ (1u << j);
    for (int i = 0; i < 32; ++i)
      if (col >> i & 1) m[i] |= uint64_t(1) << j;
  }
  for (int i = 0; i < 32; ++i)
    if (c0 >> i & 1) m[i] |= uint64_t(1) << 32;
  int row = 0;
  int pivotCol[32];
  for (int col = 0; col < 32 && row < 32; ++col) {
    int p = row;
    while (p < 32 && !(m[p] >> col & 1)) ++p;
    if (p == 32) continue;
    std::swap(m[p], m[row]);
    // Clearing the column in the rows above as well as below leaves each pivot bit's answer in bit
    // 32, with free bits taken as 0, so no back substitution is needed.
    for (int i = 0; i < 32; ++i)
      if (i != row && (m[i] >> col & 1)) m[i] ^= m[row];
    pivotCol[row++] = col;
  }
  // A row with no coefficients left but a right side of 1 reads 0 = 1.
  for (int i = row; i < 32; ++i)
    if (m[i] >> 32 & 1) return false;
  uint32_t x = 0;
  for (int i = 0; i < row; ++i)
    if (m[i] >> 32 & 1) x |= 1u << pivotCol[i];
  return crcWith(x) == x;
}

const std::vector<uint8_t>& TeskEcPublicKey() { return Keys().EcPoint(); }
const std::vector<uint8_t>& TeskRsaModulus() { return Keys().Modulus(); }

bool TeskVerifyEc(const uint8_t* trailer, const uint8_t* data, size_t length, bool sha512) {
  // The signature follows the 32-byte name and two words, at 40. The data must be everything
  // before that trailer, and sha512 must match how it was signed.
  return Keys().VerifyEc(sha512 ? EVP_sha512() : EVP_sha256(), trailer + 40, data, length);
}

TeskDesc HybridTeskDesc(uint32_t hardwareId, uint32_t osHardwareId) {
  TeskDesc s;
  TeskChunk legacy;
  legacy.blockSize = 512;
  legacy.runs = {{0, 2}, {10, 1}};
  legacy.device = 1;
  legacy.part = 2;
  s.v1Chunks = {legacy};
  s.withV2 = true;
  OsMetricsFields os;
  os.hardwareId = osHardwareId;
  std::vector<uint8_t> metrics = BuildOsMetrics(os);
  metrics.resize(464);
  s.osMetrics = metrics;
  TeskChunk ifs;
  ifs.type = 8;
  ifs.blockSize = 1024;
  ifs.runs = {{0, 1}, {4, 2}};
  ifs.mappings = {{hardwareId, {{{2, 1, 0, 5}}, {{7, 0, 1, 3}}}, 4}};
  TeskChunk fs;
  fs.type = 5;
  fs.blockSize = 512;
  // The empty run takes no payload, so the four runs with data in this container are 1024, 2048,
  // 512 and 768 bytes long, numbered 0 to 3 for TeskDataByte.
  fs.runs = {{0, 0}, {3, 1}};
  fs.mappings = {{hardwareId, {}, 4}};
  TeskChunk radio;
  radio.type = 11;
  radio.blockSize = 256;
  radio.runs = {{20, 3}};
  // A mapping for the fixed id 0x9999 comes first, so a lookup of another id has to go past it.
  radio.mappings = {{0x00009999, {}, 4}, {hardwareId, {{{2, 0, 0, 9}}}, 8}};
  s.v2Chunks = {ifs, fs, radio};
  return s;
}

TeskDesc FileSystemTeskDesc(uint32_t hardwareId) {
  TeskDesc s;
  TeskChunk legacy;
  legacy.blockSize = 512;
  legacy.runs = {{0, 4}};
  legacy.device = 1;
  legacy.part = 2;
  s.v1Chunks = {legacy};
  s.withV2 = true;
  TeskChunk fs;
  fs.type = 5;
  fs.blockSize = 512;
  fs.runs = {{0, 4}};
  fs.mappings = {{hardwareId, {}, 4}};
  s.v2Chunks = {fs};
  return s;
}

TeskDesc LegacyTeskDesc() {
  TeskDesc s;
  TeskChunk a;
  a.blockSize = 512;
  // The empty middle run appears in the headers only: the version-1 payload has runs of 1024, 512
  // and 1024 bytes.
  a.runs = {{0, 2}, {5, 0}, {8, 1}};
  a.device = 1;
  a.part = 3;
  a.checksum = 77;
  a.flags = 0x10;
  TeskChunk b;
  b.blockSize = 256;
  b.runs = {{100, 4}};
  b.device = 1;
  b.part = 4;
  s.v1Chunks = {a, b};
  return s;
}

}  // namespace fixtures
}  // namespace VTX_PXK
