#include "hardware/dsp_os.h"

#include <algorithm>
#include <cstring>

#include "hardware/version_format.h"

namespace VTX_PXK {
namespace {

// "%d.%d.%d.%d" split as bits 24-31, 16-23, 15 and 0-14.
void PrintSplitVersion(Notifier* n, const char* format, uint32_t v) {
  n->Print(format, static_cast<int>(v >> 24), static_cast<int>((v >> 16) & 0xFF), static_cast<int>((v >> 15) & 1),
           static_cast<int>(v & 0x7FFF));
}

uint64_t CopyLength(ByteView block, int64_t length, uint64_t capacity) {
  const uint64_t want = length < 0 ? block.U32(4) : static_cast<uint64_t>(length);
  return std::min<uint64_t>({want, capacity, block.Size()});
}

}  // namespace

DSPOS::DSPOS(ByteView block, int64_t length) {
  if (!block.Empty())
    (void)SetMetrics(block, length);  // a refused record leaves the object invalid, which its users check
  std::memset(kernel_, 0, sizeof(kernel_));
}

ResultCode DSPOS::SetMetrics(ByteView block, int64_t length) {
  uint32_t version;
  if (block.Empty() || length == 0 || !block.ReadU32(0, &version)) return Result::kBadParameters;
  if (version == 0) return Clear();
  if (version < 0x00010000u) return Result::kFileNotValid;
  std::memset(record_, 0, sizeof(record_));
  std::memcpy(record_, block.Data(), CopyLength(block, length, sizeof(record_)));
  present_ = true;
  parsed_ = true;
  return kSuccess;
}

ResultCode DSPOS::SetKernelMetrics(ByteView block, int64_t length) {
  if (block.Empty() || length == 0) return Result::kBadParameters;
  std::memset(kernel_, 0, sizeof(kernel_));
  std::memcpy(kernel_, block.Data(), CopyLength(block, length, sizeof(kernel_)));
  return kSuccess;
}

ResultCode DSPOS::Clear() {
  std::memset(record_, 0, sizeof(record_));
  std::memset(kernel_, 0, sizeof(kernel_));
  parsed_ = true;
  present_ = false;
  return kSuccess;
}

uint32_t DSPOS::GetHardwareID() const { return parsed_ ? KernelWord(12) : 0; }

void DSPOS::Print(Notifier* n, int32_t level) const {
  if (!parsed_ || !n) return;
  n->Print("DSPOS");
  if (!present_) {
    n->Print(" * Not present *\n");
    n->Print("\n");
    return;
  }
  PrintSplitVersion(n, " Version:         %d.%d.%d.%d\n", GetVersion());
  if (level <= 1) {
    n->Print("\n");
    return;
  }
  const uint32_t mv = GetMetricsVersion();
  n->Print("    Metrics Version:   %d.%d\n", static_cast<int>(mv >> 16), static_cast<int>(mv & 0xFFFF));
  if (mv > 0x00010000u) n->Print("    DSP OS Address:    0x%08X-0x%08X\n", GetStartAddress(), GetEndAddress());
  if (mv > 0x00010002u) n->Print("    Overflow code:     0x%08X-0x%08X\n", GetOverflowStart(), GetOverflowEnd());
  if (mv > 0x00010001u) n->Print("    Overlay Table:     0x%08X\n", GetOverlayTable());
  if (mv > 0x00010003u) n->Print("    LDR Blocks:        0x%08X\n", GetLDRBlocks());
  if (mv > 0x00010004u) n->Print("    Radio Code:        %s radio code linked\n", GetRadioCodeName(GetRadioCode()));
  if (GetKernelMetricsAddress() != 0 && KernelWord(0) != 0) {
    const char* k = reinterpret_cast<const char*>(kernel_);
    const uint32_t kv = KernelWord(0);
    n->Print("\n");
    PrintSplitVersion(n, "    Kernel Version:        %d.%d.%d.%d\n", KernelWord(8));
    n->Print("        Hardware ID:       0x%08X %.64s\n", KernelWord(12), k + 16);
    n->Print("        Metrics Version:   %d.%d\n", static_cast<int>(kv >> 16), static_cast<int>(kv & 0xFFFF));
    n->Print("        Build Date:        %.16s\n", k + 96);
    n->Print("        Build Time:        %.12s\n", k + 112);
    n->Print("        Build User:        %.16s\n", k + 80);
  }
  n->Print("\n");
}

}  // namespace VTX_PXK
