/*
 * Keeps partition records unique by name and hands them out in name order. UMPPartitionSet owns
 * the copies and sorts them lazily, on the first indexed access after an Add. UMPPartitionList
 * wraps one set and still answers after Destroy has dropped it.
 */
#include "hardware/ump_partition_list.h"

#include <algorithm>
#include <new>

#include "core/notifier.h"

namespace VTX_PXK {

ResultCode UMPPartitionSet::Add(const UMPPartitionInfo& record) {
  // Copied before the removal below, because the argument may be the very record that gets
  // removed.
  std::unique_ptr<UMPPartitionInfo> copy(new (std::nothrow) UMPPartitionInfo(record));
  if (!copy) return Result::kOutOfMemory;
  RemoveByName(copy->GetName());
  try {
    // Removing a record keeps the vector's capacity, so this can run out of memory only when
    // nothing was replaced.
    records_.push_back(std::move(copy));
  } catch (const std::bad_alloc&) {
    return Result::kOutOfMemory;
  }
  sorted_ = false;
  return kSuccess;
}

void UMPPartitionSet::RemoveByName(const std::string& name) {
  // The remaining records keep their relative order, so sorted_ stays true if it was.
  records_.erase(std::remove_if(records_.begin(), records_.end(),
                                [&](const std::unique_ptr<UMPPartitionInfo>& r) { return r->GetName() == name; }),
                 records_.end());
}

UMPPartitionInfo* UMPPartitionSet::FindByName(const std::string& name) const {
  for (const auto& r : records_) {
    if (r->GetName() == name) return r.get();
  }
  return nullptr;
}

// An index holds only until the next Add or removal. Sorting moves the owning pointers and not the
// records, so a returned pointer lasts until its record is removed or replaced.
UMPPartitionInfo* UMPPartitionSet::GetAt(uint32_t index) {
  if (!sorted_) {
    // std::string compares as unsigned bytes; names end at their first zero.
    std::stable_sort(records_.begin(), records_.end(),
                     [](const std::unique_ptr<UMPPartitionInfo>& a, const std::unique_ptr<UMPPartitionInfo>& b) {
                       return a->GetName() < b->GetName();
                     });
    sorted_ = true;
  }
  if (index >= records_.size()) return nullptr;
  return records_[index].get();
}

void UMPPartitionSet::Clear() {
  records_.clear();
  sorted_ = true;
}

UMPPartitionList::UMPPartitionList() : set_(new UMPPartitionSet()) {}

void UMPPartitionList::Clear() {
  if (set_) set_->Clear();
}

// Afterwards Add returns kOutOfMemory, Count gives 0 and lookups give null; Clear does not bring
// the set back.
void UMPPartitionList::Destroy() { set_.reset(); }

ResultCode UMPPartitionList::Add(const UMPPartitionInfo* record, bool replace) {
  if (record == nullptr) return Result::kInternalError;
  if (!set_) return Result::kOutOfMemory;
  // Without replace, a record of the same name is kept and the new one refused.
  if (!replace && set_->Contains(record->GetName())) return Result::kFileExists;
  return set_->Add(*record);
}

uint32_t UMPPartitionList::Count() const { return set_ ? set_->Count() : 0; }

UMPPartitionInfo* UMPPartitionList::At(uint32_t index) { return set_ ? set_->GetAt(index) : nullptr; }

UMPPartitionInfo* UMPPartitionList::Find(const std::string& name) const {
  return set_ ? set_->FindByName(name) : nullptr;
}

// Succeeds even when no record has that name.
ResultCode UMPPartitionList::Remove(const std::string& name) {
  if (set_) set_->RemoveByName(name);
  return kSuccess;
}

void UMPPartitionList::Print(Notifier* notifier) {
  if (notifier == nullptr) return;
  if (Count() == 0) {
    notifier->Print("UMP:                   *empty*\n\n");
    return;
  }
  notifier->Print("UMP:\n");
  // The first At sorts the set, so records print in name order; those not fully parsed print
  // nothing.
  for (uint32_t i = 0; i < Count(); ++i) At(i)->Print(notifier);
}

}  // namespace VTX_PXK
