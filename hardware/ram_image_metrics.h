#pragma once
#include <cstdint>
#include <vector>

#include "core/byte_view.h"
#include "core/result_code.h"

namespace VTX_PXK {

constexpr uint32_t kRamImageMetricsSize = 128;

/// Image types of RAM-resident loaders.
enum RamImageType : uint32_t {
  RAMIMAGE_INSECURE = 1,
  RAMIMAGE_SECURE = 2,
  RAMIMAGE_NON_IMAGE = 3,
  RAMIMAGE_BRL = 4,
  RAMIMAGE_EDW = 5,
  RAMIMAGE_STP = 6,
  RAMIMAGE_ASIC = 7,
  RAMIMAGE_SECONDARY = 8,
  RAMIMAGE_RMA = 9,
  RAMIMAGE_DESKTOP = 10,
  RAMIMAGE_FIX = 11,
};

/// The metrics of a RAM-resident loader: protocol, image and transport
/// types, RAM size, features and the HWV rules it accepts.
class RamImageMetrics {
 public:
  RamImageMetrics();
  /// Loads `block` by SetMetrics when it is not empty.
  RamImageMetrics(ByteView block, int64_t length);
  virtual ~RamImageMetrics() {}
  RamImageMetrics(const RamImageMetrics&) = default;
  RamImageMetrics& operator=(const RamImageMetrics&) = default;

  /// min(length, 128) bytes (-1: the record's length field), never more
  /// than the view holds. 4 empty block or length 0, 16 a format outside
  /// 1.x, 2 no block allocated. A refused record leaves the held one.
  [[nodiscard]] ResultCode SetMetrics(ByteView block, int64_t length);
  [[nodiscard]] ResultCode Clear();

  bool IsValid() const { return valid_; }
  bool IsPresent() const { return present_; }
  uint32_t GetFormatVersion() const { return Word(0); }
  uint32_t GetProtocolVersion() const { return Word(8); }
  uint32_t GetImageType() const { return Word(12); }
  uint32_t GetTransportType() const { return Word(16); }
  uint32_t GetRAMSize() const { return Word(20); }
  uint32_t GetAuthType() const { return From(0x00010005) ? Word(24) : 0; }
  uint32_t GetPXKVersion() const { return From(0x00010006) ? Word(28) : 0; }
  uint32_t GetBlockMapVersion() const { return From(0x00010008) ? Word(36) : 0; }
  bool HasCorvelTunnel() const { return valid_ && From(0x00010007) && (Word(32) & 1) != 0; }
  bool IsInsecureImage() const { return valid_ && GetImageType() == RAMIMAGE_INSECURE; }
  bool HasHWVTable() const { return valid_ && From(0x00010009); }
  /// Entries of the HWV table that lie inside the loaded record (the count
  /// field is believed only that far); -1 without a table.
  int32_t GetHWVCount() const;
  /// Entry i (4 bytes: class id, flags, minimum, maximum), or null.
  const uint8_t* GetHWVEntry(int32_t index) const;
  const uint8_t* GetBlock() const { return block_.empty() ? nullptr : block_.data(); }

 private:
  uint32_t Word(uint32_t offset) const { return ByteView(block_.data(), block_.size()).U32(offset); }
  bool From(uint32_t version) const { return GetFormatVersion() >= version; }

  std::vector<uint8_t> block_;  // 128 bytes, or empty when allocation failed
  uint32_t loaded_ = 0;         // bytes taken from the record
  bool valid_ = false;
  bool present_ = false;
};

}  // namespace VTX_PXK
