#pragma once
#include <cstdint>

#include "core/result_code.h"

namespace VTX_PXK {

class BootImageInterface;
class Notifier;

/// Record ids of the signed NVRAM records the engine writes.
constexpr uint32_t kNVRAMRecordDebugFlags = 0x2081;
constexpr uint32_t kNVRAMRecordDebugFlagsNoExpiry = 0x2083;

/// Runs the signed exchange for one NVRAM record: store its value, have the
/// tool-authorization client answer the device's challenge, store that
/// answer as the record's signature and ask the device to verify it.
class NVRAMRecordSigner {
 public:
  /// Bytes of the challenge and of the answer one signing holds.
  static constexpr uint32_t kBufferSize = 512;
  /// Result when the tool-authorization client gives no answer.
  static constexpr ResultCode kAuthorizationFailed = Result::kDalkError;

  /// Neither is owned; both must outlive the signer.
  NVRAMRecordSigner(BootImageInterface* loader, Notifier* notifier);
  ~NVRAMRecordSigner() {}
  NVRAMRecordSigner(const NVRAMRecordSigner&) = delete;
  NVRAMRecordSigner& operator=(const NVRAMRecordSigner&) = delete;

  /// Stores `length` bytes as record `id`; the device may change them in
  /// place to the value it accepted, and `storedLength` receives how many it kept.
  [[nodiscard]] ResultCode StoreRecord(uint32_t id, uint8_t* data, uint32_t length, uint32_t* storedLength);
  /// Fetches the device's challenge for record `id`, has it answered and
  /// stores the answer as the record's signature.
  [[nodiscard]] ResultCode SignRecord(uint32_t id);
  /// Asks the device to check the stored signature of record `id`.
  [[nodiscard]] ResultCode VerifySignature(uint32_t id);

 private:
  BootImageInterface* loader_;
  Notifier* notifier_;
  bool enabled_ = true;
  uint8_t challenge_[kBufferSize] = {};
  uint32_t challengeLength_ = 0;
  uint8_t answer_[kBufferSize] = {};
  uint32_t answerLength_ = 0;
};

}  // namespace VTX_PXK
