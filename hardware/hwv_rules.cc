/*
 * Reads the hardware-version rules of a RAM loader and narrows a rule list to the classes that
 * concern RAM loaders. The narrowed list stores pointers, not bytes, so the source's rules must
 * outlive it.
 */
#include "hardware/hwv_rules.h"

namespace VTX_PXK {

int32_t HWVAdapter<RamImageMetrics>::GetCount() const {
  if (metrics_ == nullptr || !metrics_->IsValid() || !metrics_->HasHWVTable()) return -1;
  return metrics_->GetHWVCount();
}

const uint8_t* HWVAdapter<RamImageMetrics>::GetEntry(int32_t index) const {
  // GetCount answers -1 when there is no table, so every index is refused then.
  if (index < 0 || index >= GetCount()) return nullptr;
  return metrics_->GetHWVEntry(index);
}

bool FilteredHWV::IsAcceptedClass(uint8_t classId) { return classId == 14 || classId == 1; }

ResultCode FilteredHWV::Build(int32_t hardwareId, const HWVInterface* source) {
  if (source == nullptr) return Result::kInternalError;
  hardwareId_ = hardwareId;
  kept_.clear();
  const int32_t count = source->GetCount();
  for (int32_t i = 0; i < count; ++i) {
    const uint8_t* rule = source->GetEntry(i);
    if (rule == nullptr || rule[0] == 0) return Result::kInternalError;
    // Class 0xFF ends the list early; rules behind it are not looked at.
    if (rule[0] == 0xFF) break;
    if (IsAcceptedClass(rule[0])) kept_.push_back(rule);
  }
  return kSuccess;
}

const uint8_t* FilteredHWV::GetEntry(int32_t index) const {
  if (index < 0 || index >= GetCount()) return nullptr;
  return kept_[static_cast<size_t>(index)];
}

}  // namespace VTX_PXK
