// Checksum and digest throughput over 4 KiB, 64 KiB, 1 MiB and 16 MiB, each
// beside its references measured in the same run: zlib and libdeflate for
// CRC-32, OpenSSL (one context reused, as a caller hashing many buffers
// would) for the digests. The /Avx2 and /Simd128 rows hold the kernels to
// what a processor without AVX-512 (or without 256-bit vectors) would run,
// so that one machine measures the paths of both. Compare medians of
// --benchmark_repetitions=10 --benchmark_enable_random_interleaving=true
// on one pinned core (taskset -c N).
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <zlib.h>

#include <random>
#include <vector>

#include "crypto/cpu_dispatch.h"
#include "crypto/crc32.h"
#include "crypto/sha1.h"
#include "crypto/tovlib_sha256.h"
#include "crypto/tovlib_sha512.h"

#ifdef PXK_HAVE_LIBDEFLATE
#include <libdeflate.h>
#endif

namespace {

// Times checksum and digest code over prefixes of one shared pseudo-random buffer, next to library
// references that read the same bytes. Sizes registers the lengths, Length reads the current one
// back inside a benchmark, and Finish turns the iteration count into a byte rate once the loop has
// ended. Rows that compare kernel tiers hold a TierLimit for their whole run.
constexpr size_t kLargest = size_t(16) << 20;

// Filled on the first call and then shared. Callers fetch it before their timed loop, so the fill
// is not measured, and the fixed seed gives every run the same bytes.
const std::vector<uint8_t>& Buffer() {
  static const std::vector<uint8_t> buffer = [] {
    std::vector<uint8_t> b(kLargest);
    std::mt19937_64 rng(7);
    for (auto& x : b) x = static_cast<uint8_t>(rng());
    return b;
  }();
  return buffer;
}

size_t Length(const benchmark::State& state) { return static_cast<size_t>(state.range(0)); }

void Finish(benchmark::State& state) {
  // For example, 1000 iterations at 4096 bytes report 4,096,000 bytes.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * Length(state)));
}

void Sizes(benchmark::internal::Benchmark* b) {
  // No length may exceed kLargest, because the benchmarks read that many bytes unchecked; the
  // last, 16,777,216, equals it exactly.
  for (int64_t n : {int64_t(4) << 10, int64_t(64) << 10, int64_t(1) << 20, int64_t(16) << 20}) b->Arg(n);
}

/// Holds the kernels at or below `limit` while it lives.
class TierLimit {
 public:
  explicit TierLimit(VTX_PXK::CryptoTier limit) { VTX_PXK::SetCryptoTierLimit(limit); }
  // Goes back to kWide, not to the limit found at construction, so an inner TierLimit would lift
  // an outer one when it ends.
  ~TierLimit() { VTX_PXK::SetCryptoTierLimit(VTX_PXK::CryptoTier::kWide); }
  // A copy's destructor would lift the limit while the original still lives.
  TierLimit(const TierLimit&) = delete;
  TierLimit& operator=(const TierLimit&) = delete;
};

void BM_Crc32(benchmark::State& state, VTX_PXK::CryptoTier limit) {
  // Needs a name: an unnamed temporary would be destroyed at the end of this statement, before the
  // loop runs.
  const TierLimit held(limit);
  const auto& b = Buffer();
  const size_t n = Length(state);
  for (auto _ : state) {
    // A new object each pass, so no pass continues the previous one's checksum.
    VTX_PXK::Crc32 crc;
    benchmark::DoNotOptimize(crc.Update(b.data(), static_cast<uint32_t>(n)));
  }
  Finish(state);
}
BENCHMARK_CAPTURE(BM_Crc32, Widest, VTX_PXK::CryptoTier::kWide)->Apply(Sizes);
BENCHMARK_CAPTURE(BM_Crc32, Avx2, VTX_PXK::CryptoTier::kAvx2)->Apply(Sizes);
BENCHMARK_CAPTURE(BM_Crc32, Simd128, VTX_PXK::CryptoTier::kSimd128)->Apply(Sizes);

void BM_ZlibCrc32(benchmark::State& state) {
  const auto& b = Buffer();
  const size_t n = Length(state);
  for (auto _ : state) benchmark::DoNotOptimize(crc32(0L, b.data(), static_cast<uInt>(n)));
  Finish(state);
}
BENCHMARK(BM_ZlibCrc32)->Apply(Sizes);

#ifdef PXK_HAVE_LIBDEFLATE
void BM_LibdeflateCrc32(benchmark::State& state) {
  const auto& b = Buffer();
  const size_t n = Length(state);
  for (auto _ : state) benchmark::DoNotOptimize(libdeflate_crc32(0, b.data(), n));
  Finish(state);
}
BENCHMARK(BM_LibdeflateCrc32)->Apply(Sizes);
#endif

void BM_Crc32UpdateRepeated(benchmark::State& state) {
  for (auto _ : state) {
    VTX_PXK::Crc32 crc;
    // Takes a count and a byte value, so no buffer is read. The count must match the shift by 20
    // in the byte total below.
    crc.UpdateRepeated(1u << 20, 0xFF);
    benchmark::DoNotOptimize(crc.GetValue());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) << 20);
}
BENCHMARK(BM_Crc32UpdateRepeated);

void BM_Sha1(benchmark::State& state) {
  const auto& b = Buffer();
  const size_t n = Length(state);
  uint8_t d[20];
  for (auto _ : state) {
    VTX_PXK::Sha1Digest(b.data(), static_cast<int32_t>(n), d);
    benchmark::DoNotOptimize(d);
  }
  Finish(state);
}
BENCHMARK(BM_Sha1)->Apply(Sizes);

void OpenSsl(benchmark::State& state, const EVP_MD* md) {
  const auto& b = Buffer();
  const size_t n = Length(state);
  // Sized for the largest digest, since the caller picks the algorithm.
  uint8_t d[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  for (auto _ : state) {
    // Restarts the reused context, which was finalised by the previous pass; its allocation stays
    // outside the timing.
    EVP_DigestInit_ex(context, md, nullptr);
    EVP_DigestUpdate(context, b.data(), n);
    EVP_DigestFinal_ex(context, d, &length);
    benchmark::DoNotOptimize(d);
  }
  EVP_MD_CTX_free(context);
  Finish(state);
}

void BM_OpenSslSha1(benchmark::State& state) { OpenSsl(state, EVP_sha1()); }
BENCHMARK(BM_OpenSslSha1)->Apply(Sizes);

void BM_Sha256(benchmark::State& state) {
  const auto& b = Buffer();
  const size_t n = Length(state);
  uint8_t d[32];
  VTX_PXK::Tovlib_SHA256_Context c;
  for (auto _ : state) {
    VTX_PXK::Tovlib_SHA256_hash(&c, b.data(), static_cast<int32_t>(n), d);
    benchmark::DoNotOptimize(d);
  }
  Finish(state);
}
BENCHMARK(BM_Sha256)->Apply(Sizes);

void BM_OpenSslSha256(benchmark::State& state) { OpenSsl(state, EVP_sha256()); }
BENCHMARK(BM_OpenSslSha256)->Apply(Sizes);

void BM_Sha512(benchmark::State& state, VTX_PXK::CryptoTier limit) {
  const TierLimit held(limit);
  const auto& b = Buffer();
  const size_t n = Length(state);
  uint8_t d[64];
  for (auto _ : state) {
    // Length comes before data here, unlike the SHA-1 and SHA-256 calls.
    VTX_PXK::Tovlib_SHA512_hash(static_cast<uint32_t>(n), b.data(), d);
    benchmark::DoNotOptimize(d);
  }
  Finish(state);
}
BENCHMARK_CAPTURE(BM_Sha512, Widest, VTX_PXK::CryptoTier::kWide)->Apply(Sizes);
BENCHMARK_CAPTURE(BM_Sha512, Avx2, VTX_PXK::CryptoTier::kAvx2)->Apply(Sizes);

void BM_OpenSslSha512(benchmark::State& state) { OpenSsl(state, EVP_sha512()); }
BENCHMARK(BM_OpenSslSha512)->Apply(Sizes);

}  // namespace
