#pragma once
#include <cstddef>
#include <cstdint>

namespace VTX_PXK {

/// Instruction-set extensions that the checksum and digest routines can use,
/// found once at run time (cpuid, and xgetbv for the register state the
/// operating system saves); absent features select narrower or portable code.
struct CpuFeatures {
  bool pclmul = false;      // carry-less multiply with SSE4.1 (CRC-32 folding)
  bool shaNi = false;       // SHA extensions with SSE4.1 (SHA-1, SHA-256)
  bool vpclmul256 = false;  // 256-bit carry-less multiply with AVX2 (CRC-32)
  bool vpclmul512 = false;  // 512-bit carry-less multiply with AVX-512 F/VL/BW (CRC-32)
  bool avx2 = false;        // AVX2 with BMI2 (SHA-512 message schedule, four blocks at once)
  bool avx512vl = false;    // and AVX-512 F/VL with their register state (its rotates)
};

/// What this processor offers.
const CpuFeatures& DetectedCpuFeatures();

/// The widest code a routine may take, for tests and benchmarks that check
/// each path on the same machine. A routine takes the widest path at or
/// below the limit that the processor has.
enum class CryptoTier {
  kPortable,  // plain C++
  kSimd128,   // 128-bit kernels: PCLMULQDQ CRC-32, SHA-NI
  kAvx2,      // and 256-bit ones: VPCLMULQDQ CRC-32 on AVX2, AVX2 SHA-512 (no AVX-512)
  kWide,      // and AVX-512 ones: 512-bit VPCLMULQDQ CRC-32, AVX-512VL SHA-512 (the default)
};
void SetCryptoTierLimit(CryptoTier limit);
CryptoTier CryptoTierLimit();

/// Test seam: while set, every routine takes its portable path (the limit
/// kPortable); cleared, the limit is kWide again.
void SetPortableCryptoOnly(bool portableOnly);
bool PortableCryptoOnly();

/// True when the fast path of each kernel is in use.
bool UsingFastCrc32();
bool UsingAvx2Crc32();
bool UsingWideCrc32();
bool UsingFastSha();
bool UsingFastSha512();
bool UsingAvx512Sha512();

// Kernels. The register/state is raw (no pre- or post-processing); `blocks`
// counts whole 64-byte (SHA-512: 128-byte) blocks. The dispatching forms
// pick a path per call.
uint32_t Crc32UpdatePortable(uint32_t reg, const uint8_t* p, uint64_t length);
uint32_t Crc32UpdatePclmul(uint32_t reg, const uint8_t* p, uint64_t length);
uint32_t Crc32UpdateVpclmul256(uint32_t reg, const uint8_t* p, uint64_t length);
uint32_t Crc32UpdateVpclmul512(uint32_t reg, const uint8_t* p, uint64_t length);
void Sha1CompressPortable(uint32_t h[5], const uint8_t* block, uint64_t blocks);
void Sha1CompressShaNi(uint32_t state[5], const uint8_t* data, uint64_t blocks);
void Sha1Compress(uint32_t state[5], const uint8_t* data, uint64_t blocks);
void Sha256CompressPortable(uint32_t h[8], const uint8_t* p, uint64_t blocks);
void Sha256CompressShaNi(uint32_t state[8], const uint8_t* data, uint64_t blocks);
void Sha256Compress(uint32_t state[8], const uint8_t* data, uint64_t blocks);
void Sha512CompressPortable(uint64_t state[8], const uint8_t* data, uint64_t blocks);
void Sha512CompressAvx2(uint64_t state[8], const uint8_t* data, uint64_t blocks);
void Sha512CompressAvx512(uint64_t state[8], const uint8_t* data, uint64_t blocks);
void Sha512Compress(uint64_t state[8], const uint8_t* data, uint64_t blocks);

/// The SHA-512 round constants, shared by its kernels.
extern const uint64_t kSha512RoundConstants[80];

}  // namespace VTX_PXK
