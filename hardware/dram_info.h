#pragma once
#include <cstdint>

namespace VTX_PXK {

/// The DRAM record a device reports (36 bytes): size in MB, vendor id and
/// revision; an all-zero record means none was reported.
class DRAMInfo {
 public:
  static constexpr uint32_t kSize = 36;
  DRAMInfo();
  /// Copies the 36 bytes of a device reply (null or short input: zeroed).
  void Set(const void* record, uint32_t length);
  const uint8_t* GetBytes() const { return bytes_; }

  bool IsPresent() const { return GetSizeMB() != 0; }
  uint32_t GetSizeMB() const;
  uint32_t GetVendorID() const;
  /// The vendor's name, or null when absent or not listed.
  const char* GetVendorName() const;
  uint32_t GetRevision() const;

 private:
  uint32_t Word(uint32_t offset) const;
  uint8_t bytes_[kSize];
};

}  // namespace VTX_PXK
