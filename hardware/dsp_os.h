#pragma once
#include <cstdint>

#include "core/byte_view.h"
#include "core/notifier.h"
#include "core/result_code.h"

namespace VTX_PXK {

constexpr uint32_t kDSPOSMetricsSize = 44;

/// The metrics of a DSP OS and of its kernel: addresses, version, overlay
/// and overflow code, and the radio code linked in.
class DSPOS {
 public:
  DSPOS() {}
  /// Loads `block` by SetMetrics when it is not empty.
  DSPOS(ByteView block, int64_t length);
  virtual ~DSPOS() {}
  DSPOS(const DSPOS&) = default;
  DSPOS& operator=(const DSPOS&) = default;

  /// min(length, 44) bytes (-1: the record's length field), never more than
  /// the view holds. 4 for an empty block or length 0, 16 below version 1.0.
  [[nodiscard]] ResultCode SetMetrics(ByteView block, int64_t length);
  [[nodiscard]] ResultCode SetKernelMetrics(ByteView block, int64_t length);
  [[nodiscard]] ResultCode Clear();

  bool IsParsed() const { return parsed_; }
  bool IsPresent() const { return present_; }
  [[nodiscard]] ResultCode GetStatus() const { return parsed_ ? kSuccess : Result::kInvalidObject; }
  uint32_t GetMetricsVersion() const { return Word(0); }
  uint32_t GetVersion() const { return Word(8); }
  uint32_t GetKernelMetricsAddress() const { return Word(12); }
  uint32_t GetStartAddress() const { return Word(16); }
  uint32_t GetEndAddress() const { return Word(20); }
  uint32_t GetOverlayTable() const { return Word(24); }
  uint32_t GetOverflowStart() const { return Word(28); }
  uint32_t GetOverflowEnd() const { return Word(32); }
  uint32_t GetOverflowSize() const { return GetOverflowEnd() - GetOverflowStart(); }
  uint32_t GetLDRBlocks() const { return Word(36); }
  uint32_t GetRadioCode() const { return Word(40); }
  /// The kernel record's hardware id when parsed, else 0.
  uint32_t GetHardwareID() const;
  const uint8_t* GetKernelBlock() const { return kernel_; }

  void Print(Notifier* notifier, int32_t level) const;

 private:
  uint32_t Word(uint32_t offset) const { return ByteView(record_, sizeof(record_)).U32(offset); }
  uint32_t KernelWord(uint32_t offset) const { return ByteView(kernel_, sizeof(kernel_)).U32(offset); }

  uint8_t record_[kDSPOSMetricsSize] = {};
  uint8_t kernel_[124] = {};
  bool parsed_ = false;
  bool present_ = false;
};

}  // namespace VTX_PXK
