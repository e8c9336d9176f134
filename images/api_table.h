#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/notifier.h"
#include "core/result_code.h"

namespace VTX_PXK {

constexpr uint32_t kApiNameSize = 80;

/// One named value of an API table.
struct ApiEntry {
  char name[kApiNameSize];  ///< NUL-terminated, at most 79 characters
  uint32_t value;
};

/// Kinds of API table a plant image carries.
enum ApiTableKind : int32_t { kApiImportTable = 0, kApiExportTable = 1, kApiFailureTable = 2 };

/// A text list of named 32-bit values (import, export or failure table),
/// read as alternating name and hexadecimal value tokens.
class ApiTable {
 public:
  explicit ApiTable(int32_t kind) : kind_(kind) {}
  ~ApiTable() {}

  /// Reads entries from `length` bytes of text: 0 when at least one entry
  /// was read, else 16. Entries read before a bad token stay.
  [[nodiscard]] ResultCode Parse(const char* text, size_t length);
  [[nodiscard]] ResultCode LoadFile(const char* path);
  /// The first entry named `name`, or null.
  const ApiEntry* FindByName(const char* name) const;
  void Print(Notifier* notifier, int32_t level) const;

  int32_t GetKind() const { return kind_; }
  size_t GetCount() const { return entries_.size(); }
  const ApiEntry& GetEntry(size_t i) const { return entries_[i]; }
  /// "Import Table", "Export Table", "Failure Table" (empty for other kinds).
  static const char* GetKindName(int32_t kind);

 private:
  int32_t kind_;
  std::vector<ApiEntry> entries_;
};

}  // namespace VTX_PXK
