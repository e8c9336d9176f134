#pragma once
#include <cstdint>
#include <memory>

#include "device/protocol_timings.h"
#include "platform/tool_auth.h"

namespace VTX_PXK {

class Event;

/// A source of answers to a device's permission challenge.
class IDALKSupport {
 public:
  virtual ~IDALKSupport() {}
  virtual ServiceResult Request(const uint8_t* challenge, uint32_t challengeLength, uint8_t* answer,
                                uint32_t answerCapacity, uint32_t* answerLength) = 0;
};

/// The program's side of one tool-authorization request: hands the challenge
/// to the client and waits for its single answer, for an abort, or for the
/// time-out, whichever comes first.
class COMDALKSupport : public IDALKSupport {
 public:
  static constexpr uint32_t kAnswerBufferSize = 1024;
  /// The error recorded when the wait ends by abort or by time-out.
  static constexpr ServiceResult kErrorAborted = ServiceCode(0x80004004u);
  static constexpr ServiceResult kErrorTimeout = ServiceCode(0x800705B4u);

  /// `abort` (may be null) ends a pending wait when it is signalled.
  explicit COMDALKSupport(Event* abort = nullptr, uint32_t timeoutMs = DefaultProtocolTimings().toolAuthTimeoutMs);
  ~COMDALKSupport() override {}

  /// S_OK with the answer copied; the creation failure when no client exists
  /// (kServiceClassNotRegistered: not installed); the client's refusal; E_OUTOFMEMORY
  /// when the answer exceeds `answerCapacity`; E_FAIL when no answer came.
  ServiceResult Request(const uint8_t* challenge, uint32_t challengeLength, uint8_t* answer, uint32_t answerCapacity,
                        uint32_t* answerLength) override;
  /// The error of the last request (0 = none).
  ServiceResult GetError() const { return error_; }

 private:
  class Sink;
  Event* abort_;
  uint32_t timeoutMs_;
  ServiceResult error_ = 0;
};

}  // namespace VTX_PXK
