#pragma once
#include <cstddef>
#include <cstdint>

namespace VTX_PXK {

/// Instruction-set extensions that the checksum and digest routines can use,
/// found once at run time (cpuid); absent features select the portable code.
struct CpuFeatures {
  bool pclmul = false;  // carry-less multiply with SSE4.1 (CRC-32 folding)
  bool shaNi = false;   // SHA extensions with SSE4.1 (SHA-1, SHA-256)
};

/// What this processor offers.
const CpuFeatures& DetectedCpuFeatures();

/// Test seam: while set, every routine takes its portable path so that both
/// paths can be checked on the same machine.
void SetPortableCryptoOnly(bool portableOnly);
bool PortableCryptoOnly();

/// True when the fast path of each kernel is in use.
bool UsingFastCrc32();
bool UsingFastSha();

// Kernels. The register/state is raw (no pre- or post-processing); `blocks`
// counts whole 64-byte blocks. The dispatching forms pick a path per call.
uint32_t Crc32UpdatePortable(uint32_t reg, const uint8_t* data, uint64_t length);
uint32_t Crc32UpdatePclmul(uint32_t reg, const uint8_t* data, uint64_t length);
void Sha1CompressPortable(uint32_t state[5], const uint8_t* data, uint64_t blocks);
void Sha1CompressShaNi(uint32_t state[5], const uint8_t* data, uint64_t blocks);
void Sha1Compress(uint32_t state[5], const uint8_t* data, uint64_t blocks);
void Sha256CompressPortable(uint32_t state[8], const uint8_t* data, uint64_t blocks);
void Sha256CompressShaNi(uint32_t state[8], const uint8_t* data, uint64_t blocks);
void Sha256Compress(uint32_t state[8], const uint8_t* data, uint64_t blocks);

}  // namespace VTX_PXK
