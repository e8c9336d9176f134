#pragma once
#include <cstdint>

namespace VTX_PXK {

/// The secondary-processor kernels the program uploads into the radio's RAM:
/// one flash kernel per link-protocol variant and the memory-test kernel.
enum CorvelKernelId {
  kCorvelKernelBrasko = 0,
  kCorvelKernelDulmar = 1,
  kCorvelKernelFennet = 2,
  kCorvelKernelMemTest = 3,
  kCorvelKernelCount = 4
};

/// One kernel: its name, RAM load address, size and bytes (device data).
struct CorvelKernel {
  const char* name;
  uint32_t loadAddress;
  uint32_t size;
  const uint8_t* bytes;
};

const CorvelKernel& GetCorvelKernel(CorvelKernelId id);

/// True while the shipped kernels are the synthetic placeholders.
extern const bool kCorvelKernelsArePlaceholders;

/// Name tags that the Grelling flash kernel and the radio's own code carry;
/// the flash-file reader finds versions and checks dumps by them.
constexpr uint32_t kCorvelGrellingNameTagLength = 10;
constexpr uint32_t kCorvelCorlithNameTagLength = 11;
extern const uint8_t kCorvelGrellingNameTag[kCorvelGrellingNameTagLength];
extern const uint8_t kCorvelCorlithNameTag[kCorvelCorlithNameTagLength];

}  // namespace VTX_PXK
