#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

#include "core/memory_region.h"
#include "core/result_code.h"
#include "hardware/ump_header.h"

namespace VTX_PXK {

class Notifier;

/// One UMP partition as the device reports it: its blocks, the header it
/// holds, its data offset and its extent (data, header and trailer bytes).
class UMPPartitionInfo : public MemoryRegion {
 public:
  UMPPartitionInfo();
  UMPPartitionInfo(const UMPPartitionInfo&) = default;
  UMPPartitionInfo& operator=(const UMPPartitionInfo&) = default;

  /// Parses the device's three words {start block, end block, data offset}
  /// and the header bytes it sent. 0, or 4 (magic or version family), 2
  /// (header length inconsistent or beyond the bytes sent), 115 (old
  /// version; offset and extent set, not valid).
  [[nodiscard]] ResultCode Parse(const uint32_t words[3], const uint8_t* header, size_t headerBytes);

  MemoryRegion GetRegion() const { return *this; }
  std::string GetName() const { return header_.GetName(); }
  uint32_t GetOffset() const { return offset_; }
  /// The extent in bytes.
  uint32_t GetEnd() const { return extent_; }
  const UMPHeader& GetHeader() const { return header_; }
  bool IsParsed() const { return valid_ != 0; }

  void Print(Notifier* notifier) const;

 private:
  UMPHeader header_;
  uint8_t valid_ = 0;
  uint32_t offset_ = 0;
  uint32_t extent_ = 0;
};

}  // namespace VTX_PXK
