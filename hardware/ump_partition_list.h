#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/result_code.h"
#include "hardware/ump_partition_info.h"

namespace VTX_PXK {

class Notifier;

/// Owned copies of UMP partition records, one per name, handed out in name
/// order (sorted on the first access after a change).
class UMPPartitionSet {
 public:
  /// Stores a copy, replacing a record of the same name: 0, or 3 when the
  /// copy cannot be made.
  [[nodiscard]] ResultCode Add(const UMPPartitionInfo& record);
  void RemoveByName(const std::string& name);
  UMPPartitionInfo* FindByName(const std::string& name) const;
  bool Contains(const std::string& name) const { return FindByName(name) != nullptr; }
  /// The index-th record in name order, or null past the end.
  UMPPartitionInfo* GetAt(uint32_t index);
  uint32_t Count() const { return static_cast<uint32_t>(records_.size()); }
  void Clear();

 private:
  std::vector<std::unique_ptr<UMPPartitionInfo>> records_;
  bool sorted_ = true;
};

/// The engine's list of the UMP partitions on the device; names are unique.
class UMPPartitionList {
 public:
  UMPPartitionList();

  /// Destroys every record.
  void Clear();
  /// Deletes the set; afterwards the list is empty and refuses additions.
  void Destroy();

  /// 2 for null, 110 when the name exists and replace is false, else the
  /// set's answer.
  [[nodiscard]] ResultCode Add(const UMPPartitionInfo* record, bool replace);
  uint32_t Count() const;
  UMPPartitionInfo* At(uint32_t index);
  UMPPartitionInfo* Find(const std::string& name) const;
  [[nodiscard]] ResultCode Remove(const std::string& name);

  void Print(Notifier* notifier);

 private:
  std::unique_ptr<UMPPartitionSet> set_;
};

}  // namespace VTX_PXK
