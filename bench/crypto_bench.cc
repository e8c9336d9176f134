// Checksum and digest throughput over 1 MiB buffers, each beside its
// reference (zlib, OpenSSL) measured in the same run.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <zlib.h>

#include <random>
#include <vector>

#include "crypto/crc32.h"
#include "crypto/sha1.h"
#include "crypto/tovlib_sha256.h"
#include "crypto/tovlib_sha512.h"

namespace {

const std::vector<uint8_t>& Buffer() {
  static const std::vector<uint8_t> buffer = [] {
    std::vector<uint8_t> b(1 << 20);
    std::mt19937 rng(7);
    for (auto& x : b) x = static_cast<uint8_t>(rng());
    return b;
  }();
  return buffer;
}

void Finish(benchmark::State& state) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * Buffer().size());
}

void BM_Crc32(benchmark::State& state) {
  const auto& b = Buffer();
  for (auto _ : state) {
    VTX_PXK::Crc32 crc;
    benchmark::DoNotOptimize(crc.Update(b.data(), static_cast<uint32_t>(b.size())));
  }
  Finish(state);
}
BENCHMARK(BM_Crc32);

void BM_ZlibCrc32(benchmark::State& state) {
  const auto& b = Buffer();
  for (auto _ : state) benchmark::DoNotOptimize(crc32(0L, b.data(), static_cast<uInt>(b.size())));
  Finish(state);
}
BENCHMARK(BM_ZlibCrc32);

void BM_Crc32UpdateRepeated(benchmark::State& state) {
  for (auto _ : state) {
    VTX_PXK::Crc32 crc;
    crc.UpdateRepeated(1u << 20, 0xFF);
    benchmark::DoNotOptimize(crc.GetValue());
  }
  Finish(state);
}
BENCHMARK(BM_Crc32UpdateRepeated);

void BM_Sha1(benchmark::State& state) {
  const auto& b = Buffer();
  uint8_t d[20];
  for (auto _ : state) {
    VTX_PXK::Sha1Digest(b.data(), static_cast<int32_t>(b.size()), d);
    benchmark::DoNotOptimize(d);
  }
  Finish(state);
}
BENCHMARK(BM_Sha1);

void OpenSsl(benchmark::State& state, const EVP_MD* md) {
  const auto& b = Buffer();
  uint8_t d[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  for (auto _ : state) {
    EVP_Digest(b.data(), b.size(), d, &n, md, nullptr);
    benchmark::DoNotOptimize(d);
  }
  Finish(state);
}

void BM_OpenSslSha1(benchmark::State& state) { OpenSsl(state, EVP_sha1()); }
BENCHMARK(BM_OpenSslSha1);

void BM_Sha256(benchmark::State& state) {
  const auto& b = Buffer();
  uint8_t d[32];
  VTX_PXK::Tovlib_SHA256_Context c;
  for (auto _ : state) {
    VTX_PXK::Tovlib_SHA256_hash(&c, b.data(), static_cast<int32_t>(b.size()), d);
    benchmark::DoNotOptimize(d);
  }
  Finish(state);
}
BENCHMARK(BM_Sha256);

void BM_OpenSslSha256(benchmark::State& state) { OpenSsl(state, EVP_sha256()); }
BENCHMARK(BM_OpenSslSha256);

void BM_Sha512(benchmark::State& state) {
  const auto& b = Buffer();
  uint8_t d[64];
  for (auto _ : state) {
    VTX_PXK::Tovlib_SHA512_hash(static_cast<uint32_t>(b.size()), b.data(), d);
    benchmark::DoNotOptimize(d);
  }
  Finish(state);
}
BENCHMARK(BM_Sha512);

void BM_OpenSslSha512(benchmark::State& state) { OpenSsl(state, EVP_sha512()); }
BENCHMARK(BM_OpenSslSha512);

}  // namespace
