#pragma once
#include <cstddef>
#include <cstdint>

#include "core/result_code.h"

namespace VTX_PXK {

class Notifier;

constexpr uint32_t kTrustzoneInfoSize = 32;

/// The 32-byte Trustzone information block a device reports, or one decoded
/// from the two Trustzone words of the bootrom metrics.
class TrustzoneInfo {
 public:
  TrustzoneInfo() { Clear(); }

  void Clear();
  /// Copies the 32-byte block of a device reply: 0, 4 for null, 2 when the
  /// reply is shorter than the block (the record is then unchanged).
  [[nodiscard]] ResultCode Set(const uint8_t* bytes, size_t length);
  /// Fills the record from a packed word whose low four bits are 1; any
  /// other word leaves it unchanged. The build time is kept.
  void Decode(uint32_t packed, uint32_t version);
  void Print(Notifier* notifier, int32_t level) const;

  const uint8_t* GetBytes() const { return raw_; }
  uint8_t GetFormat() const { return raw_[0]; }
  uint32_t GetVersion() const;
  uint8_t GetPlatform() const { return raw_[26]; }
  uint8_t GetKeySize() const { return raw_[27]; }
  uint8_t GetEmifObfuscation() const { return raw_[28]; }
  uint8_t GetDebugType() const { return raw_[29]; }
  uint8_t GetTraces() const { return raw_[30]; }
  uint8_t GetEfuseLibrary() const { return raw_[31]; }

 private:
  uint8_t raw_[kTrustzoneInfoSize];
};

}  // namespace VTX_PXK
