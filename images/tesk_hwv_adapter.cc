#include "images/tesk_hwv_adapter.h"

namespace VTX_PXK {

static_assert(sizeof(HWVRule) == 4, "a rule is its four bytes");

int32_t TESKHWVAdapter::GetCount() const {
  // Only the entries that were read count; a parse reads every one it keeps.
  return mapping_ ? static_cast<int32_t>(mapping_->entries.size()) : 0;
}

const uint8_t* TESKHWVAdapter::GetEntry(int32_t index) const {
  if (!mapping_ || index < 0 || static_cast<size_t>(index) >= mapping_->entries.size()) return nullptr;
  return reinterpret_cast<const uint8_t*>(&mapping_->entries[static_cast<size_t>(index)]);
}

}  // namespace VTX_PXK
