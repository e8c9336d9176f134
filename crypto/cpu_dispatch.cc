/*
 * Chooses at run time which checksum and digest kernels may run. Processor features are detected
 * once and cached, while a process-wide atomic limit caps the tier. Each predicate combines the
 * two, and the compress functions ask the predicates on every call, so a changed limit applies
 * from the next call on.
 */
#include "crypto/cpu_dispatch.h"

#include <atomic>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

namespace VTX_PXK {
namespace {

#if defined(__x86_64__) || defined(__i386__)
/// The register state the operating system saves (XCR0); 0 without OSXSAVE.
uint64_t SavedStateMask(bool osxsave) {
  // xgetbv raises an invalid-opcode fault unless the operating system has enabled OSXSAVE, so this
  // test must come first.
  if (!osxsave) return 0;
  uint32_t lo = 0, hi = 0;
  __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
  return (uint64_t(hi) << 32) | lo;
}
#endif

CpuFeatures Detect() {
  CpuFeatures f;
#if defined(__x86_64__) || defined(__i386__)
  unsigned a = 0, b = 0, c = 0, d = 0;
  // The bits of leaf 1 are copied into locals because the leaf 7 query below reuses the same four
  // variables. If a leaf is unavailable, its features stay false.
  if (!__get_cpuid(1, &a, &b, &c, &d)) return f;
  const bool ssse3 = (c >> 9) & 1;
  const bool sse41 = (c >> 19) & 1;
  const bool pclmul = (c >> 1) & 1;
  const bool osxsave = (c >> 27) & 1;
  const bool avx = (c >> 28) & 1;
  f.pclmul = pclmul && sse41 && ssse3;
  const uint64_t xcr0 = SavedStateMask(osxsave);
  const bool ymmState = (xcr0 & 0x6) == 0x6;    // SSE and AVX state
  // The processor having an instruction is not enough: the system must also preserve its registers
  // across context switches. An XCR0 of 0x7 passes the 0x6 test but fails 0xE6, which allows AVX2
  // and rules out AVX-512.
  const bool zmmState = (xcr0 & 0xE6) == 0xE6;  // and the AVX-512 opmask/upper state
  if (__get_cpuid_count(7, 0, &a, &b, &c, &d)) {
    const bool sha = (b >> 29) & 1;
    const bool avx2 = (b >> 5) & 1;
    const bool bmi2 = (b >> 8) & 1;
    const bool avx512f = (b >> 16) & 1;
    const bool avx512bw = (b >> 30) & 1;
    const bool avx512vl = (b >> 31) & 1;
    const bool vpclmul = (c >> 10) & 1;
    f.shaNi = sha && sse41 && ssse3;
    f.avx2 = avx && avx2 && bmi2 && ymmState;
    f.avx512vl = f.avx2 && avx512f && avx512vl && zmmState;
    f.vpclmul256 = f.pclmul && avx && avx2 && vpclmul && ymmState;
    f.vpclmul512 = f.pclmul && avx && avx512f && avx512bw && avx512vl && vpclmul && zmmState;
  }
#endif
  return f;
}

std::atomic<CryptoTier> g_limit{CryptoTier::kWide};

// Relies on the enumerators being ordered from narrow to wide: a limit of kAvx2 admits kSimd128
// but not kWide. Relaxed order suffices, as no other data is published through the limit.
bool Allowed(CryptoTier tier) { return g_limit.load(std::memory_order_relaxed) >= tier; }

}  // namespace

const CpuFeatures& DetectedCpuFeatures() {
  static const CpuFeatures features = Detect();
  return features;
}

void SetCryptoTierLimit(CryptoTier limit) { g_limit.store(limit); }
CryptoTier CryptoTierLimit() { return g_limit.load(); }

// Passing false sets kWide and does not restore an earlier limit such as kAvx2.
void SetPortableCryptoOnly(bool portableOnly) {
  SetCryptoTierLimit(portableOnly ? CryptoTier::kPortable : CryptoTier::kWide);
}
bool PortableCryptoOnly() { return !Allowed(CryptoTier::kSimd128); }

bool UsingFastCrc32() { return Allowed(CryptoTier::kSimd128) && DetectedCpuFeatures().pclmul; }
bool UsingAvx2Crc32() { return Allowed(CryptoTier::kAvx2) && DetectedCpuFeatures().vpclmul256; }
bool UsingWideCrc32() { return Allowed(CryptoTier::kWide) && DetectedCpuFeatures().vpclmul512; }
bool UsingFastSha() { return Allowed(CryptoTier::kSimd128) && DetectedCpuFeatures().shaNi; }
bool UsingFastSha512() { return Allowed(CryptoTier::kAvx2) && DetectedCpuFeatures().avx2; }
bool UsingAvx512Sha512() { return Allowed(CryptoTier::kWide) && DetectedCpuFeatures().avx512vl; }

void Sha1Compress(uint32_t state[5], const uint8_t* data, uint64_t blocks) {
  if (UsingFastSha())
    Sha1CompressShaNi(state, data, blocks);
  else
    Sha1CompressPortable(state, data, blocks);
}

void Sha256Compress(uint32_t state[8], const uint8_t* data, uint64_t blocks) {
  if (UsingFastSha())
    Sha256CompressShaNi(state, data, blocks);
  else
    Sha256CompressPortable(state, data, blocks);
}

void Sha512Compress(uint64_t state[8], const uint8_t* data, uint64_t blocks) {
  // The widest path is tested first, since UsingFastSha512 is also true on a processor with
  // AVX-512 and would otherwise hide it.
  if (UsingAvx512Sha512())
    Sha512CompressAvx512(state, data, blocks);
  else if (UsingFastSha512())
    Sha512CompressAvx2(state, data, blocks);
  else
    Sha512CompressPortable(state, data, blocks);
}

}  // namespace VTX_PXK
