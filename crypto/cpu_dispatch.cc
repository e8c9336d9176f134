#include "crypto/cpu_dispatch.h"

#include <atomic>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

namespace VTX_PXK {
namespace {

CpuFeatures Detect() {
  CpuFeatures f;
#if defined(__x86_64__) || defined(__i386__)
  unsigned a = 0, b = 0, c = 0, d = 0;
  if (!__get_cpuid(1, &a, &b, &c, &d)) return f;
  const bool ssse3 = (c >> 9) & 1;
  const bool sse41 = (c >> 19) & 1;
  const bool pclmul = (c >> 1) & 1;
  f.pclmul = pclmul && sse41 && ssse3;
  if (__get_cpuid_count(7, 0, &a, &b, &c, &d)) {
    const bool sha = (b >> 29) & 1;
    f.shaNi = sha && sse41 && ssse3;
  }
#endif
  return f;
}

std::atomic<bool> g_portableOnly{false};

}  // namespace

const CpuFeatures& DetectedCpuFeatures() {
  static const CpuFeatures features = Detect();
  return features;
}

void SetPortableCryptoOnly(bool portableOnly) { g_portableOnly.store(portableOnly); }
bool PortableCryptoOnly() { return g_portableOnly.load(std::memory_order_relaxed); }

bool UsingFastCrc32() { return !PortableCryptoOnly() && DetectedCpuFeatures().pclmul; }
bool UsingFastSha() { return !PortableCryptoOnly() && DetectedCpuFeatures().shaNi; }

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

}  // namespace VTX_PXK
