// Signs a placeholder RAM-loader image at build time: fills the signature of
// its RSA trailer (PKCS#1 v1.5 with SHA-1 over every byte before the
// trailer, big-endian) with the synthetic test key of the simulated secure
// devices and renews the CRC word. Host tool only: the key it reads is never
// part of the program, only the signed image is.
//
//   pxk-loader-sign <key.pem> <unsigned.bin.gz> <signed.bin.gz>
//
// The output is gzip without name or time stamp, and PKCS#1 v1.5 signing is
// deterministic, so the same key and image give the same file on every run.
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "data/ramimages/gen/gzip_member.h"

namespace {

constexpr uint32_t kRsaMagic = 0xD7C82D1Fu;
constexpr uint32_t kRsaTrailerSize = 180;
constexpr uint32_t kRsaSignatureLength = 128;

uint32_t Get32(const std::vector<uint8_t>& b, size_t at) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | b[at + i];
  return v;
}

void Put32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

bool ReadGzip(const std::string& path, std::vector<uint8_t>* out) {
  gzFile f = gzopen(path.c_str(), "rb");
  if (!f) return false;
  uint8_t buf[4096];
  int n = 0;
  while ((n = gzread(f, buf, sizeof(buf))) > 0) out->insert(out->end(), buf, buf + n);
  return gzclose(f) == Z_OK && n == 0;
}

EVP_PKEY* ReadKey(const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return nullptr;
  EVP_PKEY* key = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
  std::fclose(f);
  return key;
}

bool Sign(EVP_PKEY* key, const uint8_t* data, size_t n, std::vector<uint8_t>* signature) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (!ctx) return false;
  size_t length = 0;
  bool ok = EVP_DigestSignInit(ctx, nullptr, EVP_sha1(), nullptr, key) == 1 &&
            EVP_DigestSign(ctx, nullptr, &length, data, n) == 1;
  if (ok) {
    signature->assign(length, 0);
    ok = EVP_DigestSign(ctx, signature->data(), &length, data, n) == 1;
    signature->resize(length);
  }
  EVP_MD_CTX_free(ctx);
  return ok;
}

int Fail(const char* what, const std::string& path) {
  std::fprintf(stderr, "pxk-loader-sign: %s: %s\n", what, path.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s <key.pem> <unsigned.bin.gz> <signed.bin.gz>\n", argv[0]);
    return 2;
  }
  std::vector<uint8_t> image;
  if (!ReadGzip(argv[2], &image)) return Fail("cannot read the image", argv[2]);
  // The RSA trailer stands directly before the CRC word.
  if (image.size() < kRsaTrailerSize + 4 || Get32(image, image.size() - 8) != kRsaMagic ||
      Get32(image, image.size() - 16) != kRsaTrailerSize)
    return Fail("no RSA trailer before the CRC word", argv[2]);
  const size_t trailer = image.size() - 4 - kRsaTrailerSize;
  if (Get32(image, trailer + 36) != kRsaSignatureLength) return Fail("RSA trailer of another length", argv[2]);
  EVP_PKEY* key = ReadKey(argv[1]);
  if (!key) return Fail("cannot read the key", argv[1]);
  std::vector<uint8_t> signature;
  const bool signedOk = EVP_PKEY_get_bits(key) == 1024 && Sign(key, image.data(), trailer, &signature) &&
                        signature.size() == kRsaSignatureLength;
  EVP_PKEY_free(key);
  if (!signedOk) return Fail("cannot sign with an RSA-1024 key", argv[1]);
  for (size_t i = 0; i < kRsaSignatureLength; ++i) image[trailer + 40 + i] = signature[i];
  const size_t crcAt = image.size() - 4;
  // The CRC word: the CRC-32 of every byte before it (register started at
  // 0xFFFFFFFF, complemented at the end), as the program writes it before an
  // upload, so the device receives these very bytes.
  Put32(image, crcAt, static_cast<uint32_t>(crc32(0L, image.data(), static_cast<uInt>(crcAt))));
  if (!VTX_PXK::gen::WriteGzip(argv[3], image)) return Fail("cannot write", argv[3]);
  return 0;
}
