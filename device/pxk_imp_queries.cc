// Device queries of the loader that the information prints use.
#include <cstring>

#include "device/pxk_imp.h"
#include "hardware/blocked_os_list.h"
#include "hardware/memory_config_table.h"

namespace VTX_PXK {

namespace {
// MCT entry types of the DYR OS layout.
constexpr int32_t kMCTOSDyr = 53;
constexpr int32_t kMCTDyr = 57;
}  // namespace

ResultCode PXK_Imp::GetVendorID(uint16_t* vendorId, bool* available) {
  if (const ResultCode r = RequireLoader(); r != kSuccess) return r;
  return loader_.GetVendorID(vendorId, available);
}

ResultCode PXK_Imp::GetDeviceBSN(uint32_t* bsn) {
  if (const ResultCode r = RequireLoader(); r != kSuccess) return r;
  return loader_.GetDeviceBSN(bsn);
}

ResultCode PXK_Imp::GetDevicePIN(uint32_t* pin) {
  if (const ResultCode r = RequireLoader(); r != kSuccess) return r;
  return loader_.GetDevicePIN(pin);
}

// Both outputs are cleared before the first call that can fail, so after a device error the caller
// holds an empty list and a count of 0. Only null arguments return earlier.
ResultCode PXK_Imp::GetBlockedOSList(uint8_t out[120], uint32_t* count) {
  if (out == nullptr || count == nullptr) return Result::kBadParameters;
  std::memset(out, 0, BlockedOSList::kRangesSize);
  *count = 0;
  if (const ResultCode r = RequireLoader(); r != kSuccess) return r;
  BlockedOSList list;
  const ResultCode result = loader_.GetDeviceBlockedOSnPXK(&list);
  if (result != kSuccess) return result;
  list.CopyTo(out, BlockedOSList::kRangesSize);
  *count = list.GetCount();
  return kSuccess;
}

// Kind 1 asks for the DYR layout and kind 0 for its absence; other kinds are answered false with
// success. The answer is set to false first, so it is defined on the error returns that follow.
ResultCode PXK_Imp::QueryMCTEntry(uint32_t kind, bool* answer) {
  if (answer == nullptr) return Result::kBadParameters;
  *answer = false;
  if (state_ != LoaderConnected) return Result::kUnavailable;
  if (!memoryMap_.IsFlashConfigured()) return Result::kMctCorrupt;
  const MemoryConfigTable& mct = memoryMap_.GetMCT();
  // Either entry alone marks the layout: a table with only type 57 answers true for kind 1 and
  // false for kind 0.
  const bool dyr = mct.FindEntry(kMCTOSDyr) != nullptr || mct.FindEntry(kMCTDyr) != nullptr;
  *answer = dyr ? kind == 1 : kind == 0;
  return kSuccess;
}

}  // namespace VTX_PXK
