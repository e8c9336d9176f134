#pragma once
#include <cstddef>
#include <cstdint>

#include "core/file_image.h"
#include "core/notifier.h"
#include "core/result_code.h"
#include "images/list.h"
#include "images/ump_file_image.h"

namespace VTX_PXK {

/// The set of UMP packages LOAD writes into the UMP partition: owned
/// copies kept in ascending name order (names unique), laid end to end.
class UMPFilePartition {
 public:
  UMPFilePartition() { ListInit(&list_); }
  virtual ~UMPFilePartition() { Clear(); }
  UMPFilePartition(const UMPFilePartition&) = delete;
  UMPFilePartition& operator=(const UMPFilePartition&) = delete;

  /// Stores a copy of `part` (signed when its trailers can be located);
  /// 110 when the name exists and `replace` is not set, 2 for a null part.
  [[nodiscard]] ResultCode AddPart(UMPFileImage* part, bool replace);
  /// Removes the part named `name` (32 characters at most); 0 also when absent.
  [[nodiscard]] ResultCode RemovePart(const char* name);
  UMPFileImage* FindPart(const char* name) const;
  /// The i-th part in name order, or null.
  UMPFileImage* GetPart(uint32_t i) const;
  uint32_t GetPartCount() const { return ListCount(&list_); }
  void Clear();
  uint64_t GetTotalSize() const;

  /// Writes the parts end to end into `image` from `offset`; with `grow` an
  /// image too small is enlarged (keeping the bytes it held before `offset`).
  [[nodiscard]] ResultCode WriteToImage(FileImage* image, uint64_t offset, bool grow) const;
  [[nodiscard]] ResultCode CopyToBuffer(uint8_t* buffer, uint64_t length) const;
  /// Appends every part's bytes to the file at `path`, in order.
  [[nodiscard]] ResultCode AppendPartsToFile(const char* path) const;
  /// The SHA-1 hash file of the parts laid end to end.
  [[nodiscard]] ResultCode WriteHashFile(const char* path) const;
  void Print(Notifier* notifier, int32_t level) const;

 private:
  static UMPFileImage* PartOf(const ListNode* node) { return static_cast<UMPFileImage*>(ListNodeData(node)); }
  ListNode* FindNode(const char* name) const;

  List list_;
};

}  // namespace VTX_PXK
