#include "radio/corvel_tmp_interface.h"

#include <cstring>
#include <new>
#include <vector>

#include "core/byte_view.h"
#include "core/result_code.h"
#include "platform/clock.h"

namespace VTX_PXK {
namespace {

// Header fields of a tunnel message: type, a zero byte, then the whole length.
constexpr uint32_t kTypeOffset = 0;
constexpr uint32_t kLengthOffset = 2;
// The pause before a tunnel message whose send failed is sent again.
constexpr uint32_t kSendRetryPauseMs = 100;

}  // namespace

const char* CorvelTMPMessageName(uint32_t type) {
  switch (type) {
    case 1:
      return "INFO_REQUEST";
    case 2:
      return "INFO_RESPONSE";
    case 3:
      return "DATA";
    case 4:
      return "CONTROL_TIMINGS";
    case 5:
      return "CONTROL_SIGNALS_IN";
    case 6:
      return "CONTROL_SIGNALS_OUT";
    case 7:
      return "CODE_REJECT";
    case 8:
      return "DATA_SENT";
    case 9:
      return "SET_LOAD_STATUS";
    case 10:
      return "LOAD_STATUS_RETURN";
    case 11:
      return "BOOT_CORVEL";
    case 12:
      return "BOOT_CORVEL_COMPLETE";
    case 13:
      return "BATTERY_VOLTAGE_REQUEST";
    case 14:
      return "BATTERY_VOLTAGE_RESPONSE";
    case 16:
      return "HARDWAREID_REQUEST";
    case 17:
      return "HARDWAREID_RESPONSE";
    case 18:
      return "DIGEST_REQUEST";
    case 19:
      return "DIGEST_RESPONSE";
    default:
      return "Unknown";
  }
}

CorvelTMPInterface::CorvelTMPInterface(Transport* transport, Notifier* notifier)
    : transport_(transport), notifier_(OrNullNotifier(notifier)) {
  std::memset(send_, 0, sizeof(send_));
  std::memset(receive_, 0, sizeof(receive_));
  transcript_[0] = 0;
}

CorvelTMPInterface::~CorvelTMPInterface() {}

ResultCode CorvelTMPInterface::Send(uint8_t type, const uint8_t* payload, uint32_t payloadLength) {
  if (payloadLength > kMaxDataPayload) return Result::kBadParameters;
  send_[kTypeOffset] = type;
  send_[kTypeOffset + 1] = 0;
  // The header always fits the buffer.
  (void)MutableByteView(send_, sizeof(send_)).PutU16(kLengthOffset, static_cast<uint16_t>(payloadLength + kHeaderSize));
  if (payloadLength != 0) std::memcpy(send_ + kHeaderSize, payload, payloadLength);
  return transport_->SendFrame(send_, payloadLength + kHeaderSize);
}

ResultCode CorvelTMPInterface::SendInfoRequest() { return Send(kTmpInfoRequest, nullptr, 0); }

ResultCode CorvelTMPInterface::SendBatteryVoltageRequest() { return Send(kTmpBatteryVoltageRequest, nullptr, 0); }

ResultCode CorvelTMPInterface::SendHardwareIdRequest() { return Send(kTmpHardwareIdRequest, nullptr, 0); }

ResultCode CorvelTMPInterface::SendControlSignals(uint32_t values, uint32_t mask, uint32_t baud) {
  uint8_t payload[12];
  const MutableByteView fields(payload, sizeof(payload));
  (void)fields.PutU32(0, values);  // three words fill the payload exactly
  (void)fields.PutU32(4, mask);
  (void)fields.PutU32(8, baud);
  return Send(kTmpControlSignalsOut, payload, sizeof(payload));
}

ResultCode CorvelTMPInterface::SendControlTimings(uint16_t first, uint16_t second) {
  uint8_t payload[4];
  const MutableByteView fields(payload, sizeof(payload));
  (void)fields.PutU16(0, first);  // two halves fill the payload exactly
  (void)fields.PutU16(2, second);
  return Send(kTmpControlTimings, payload, sizeof(payload));
}

ResultCode CorvelTMPInterface::SendBoot(uint8_t mode) { return Send(kTmpBootCorvel, &mode, 1); }

ResultCode CorvelTMPInterface::SendSetLoadStatus(uint8_t value) { return Send(kTmpSetLoadStatus, &value, 1); }

ResultCode CorvelTMPInterface::SendDigestRequest(uint8_t operation, const uint8_t* digest) {
  uint8_t payload[1 + kDigestSize] = {0};
  payload[0] = operation;
  if (digest != nullptr) std::memcpy(payload + 1, digest, kDigestSize);
  return Send(kTmpDigestRequest, payload, sizeof(payload));
}

ResultCode CorvelTMPInterface::ReceivePacket(uint8_t* type) {
  *type = 0;
  cursor_ = kHeaderSize;
  unread_ = 0;
  receivedLength_ = 0;
  int32_t received = 0;
  ResultCode result = transport_->ReceiveFrame(receive_, &received, kMaxMessage, timeoutMs_);
  if (result != kSuccess) {
    notifier_->Message(MessageLevel::kError, "Error receiving USB packet.");
    return result;
  }
  if (received == -1) return Result::kTimedOut;
  if (received < static_cast<int32_t>(kHeaderSize)) {
    notifier_->Message(MessageLevel::kError, "Bad tunnel packet received (less than 4 bytes).");
    return Result::kCommunicationsError;
  }
  // A transport may report more than it could copy into the buffer.
  if (received > static_cast<int32_t>(kMaxMessage) ||
      static_cast<uint32_t>(received) != ByteView(receive_, sizeof(receive_)).U16(kLengthOffset)) {
    notifier_->Message(MessageLevel::kError, "Bad tunnel packet length.");
    return Result::kCommunicationsError;
  }
  receivedLength_ = static_cast<uint32_t>(received);
  *type = receive_[0];
  // The radio rejects a request its code does not know: an OS too old for it.
  if (*type == kTmpCodeReject) return Result::kOSTooOld;
  if (*type == kTmpData) unread_ = receivedLength_ - kHeaderSize;
  return kSuccess;
}

void CorvelTMPInterface::KeepUnreadData() {
  if (unread_ == 0) return;
  keptData_.insert(keptData_.end(), receive_ + cursor_, receive_ + cursor_ + unread_);
  cursor_ += unread_;
  unread_ = 0;
}

ResultCode CorvelTMPInterface::WaitForReplies(uint32_t count, const uint8_t* types, uint8_t* type) {
  *type = 0xFF;
  Clock& clock = GetClock();
  const uint64_t start = clock.NowMs();
  for (;;) {
    // Serial bytes that arrive while a typed reply is awaited are kept for
    // the next byte reads rather than dropped.
    KeepUnreadData();
    uint8_t received = 0;
    ResultCode result = ReceivePacket(&received);
    if (result != kSuccess) return result;
    for (uint32_t i = 0; i < count; ++i)
      if (types[i] == received) {
        *type = received;
        return kSuccess;
      }
    if (clock.NowMs() - start > timeoutMs_) return Result::kTimedOut;
  }
}

ResultCode CorvelTMPInterface::WaitForReply(uint8_t type) {
  uint8_t received = 0;
  return WaitForReplies(1, &type, &received);
}

ResultCode CorvelTMPInterface::PayloadU32(uint32_t offset, uint32_t* out) {
  if (!ByteView(receive_, receivedLength_).ReadU32(uint64_t{kHeaderSize} + offset, out)) {
    notifier_->Message(MessageLevel::kError, "Bad tunnel packet length.");
    return Result::kCommunicationsError;
  }
  return kSuccess;
}

ResultCode CorvelTMPInterface::ReadInfo(uint32_t* version) {
  ResultCode result = WaitForReply(kTmpInfoResponse);
  if (result != kSuccess) return result;
  return PayloadU32(0, version);
}

ResultCode CorvelTMPInterface::ReadBatteryVoltage(uint32_t* millivolts) {
  ResultCode result = WaitForReply(kTmpBatteryVoltageResponse);
  if (result != kSuccess) return result;
  return PayloadU32(0, millivolts);
}

ResultCode CorvelTMPInterface::ReadHardwareId(uint32_t* hardwareId) {
  ResultCode result = WaitForReply(kTmpHardwareIdResponse);
  if (result == Result::kOSTooOld) {  // a code without the request reports no id
    *hardwareId = 0;
    return kSuccess;
  }
  if (result != kSuccess) return result;
  return PayloadU32(0, hardwareId);
}

ResultCode CorvelTMPInterface::ReadLoadStatus(uint8_t* status) {
  ResultCode result = WaitForReply(kTmpLoadStatusReturn);
  if (result != kSuccess) return result;
  if (receivedLength_ < kHeaderSize + 1) {
    notifier_->Message(MessageLevel::kError, "Bad tunnel packet length.");
    return Result::kCommunicationsError;
  }
  if (status != nullptr) *status = receive_[kHeaderSize];
  return kSuccess;
}

ResultCode CorvelTMPInterface::ReadControlSignals(uint8_t* buffer, uint32_t capacity, uint32_t* length) {
  ResultCode result = WaitForReply(kTmpControlSignalsIn);
  if (result != kSuccess) return result;
  // A change of the serial line's signals or rate drops what came before it.
  cursor_ = kHeaderSize;
  unread_ = 0;
  keptData_.clear();
  kept_ = 0;
  if (buffer != nullptr) {
    const uint32_t n = receivedLength_ < capacity ? receivedLength_ : capacity;
    std::memcpy(buffer, receive_, n);
  }
  if (length != nullptr) *length = receivedLength_;
  return kSuccess;
}

ResultCode CorvelTMPInterface::ReadDigest(uint8_t digest[kDigestSize]) {
  ResultCode result = WaitForReply(kTmpDigestResponse);
  if (result != kSuccess) return result;
  if (receivedLength_ < kHeaderSize + 1 + kDigestSize) {
    notifier_->Message(MessageLevel::kError, "Bad tunnel packet length.");
    return Result::kCommunicationsError;
  }
  std::memcpy(digest, receive_ + kHeaderSize + 1, kDigestSize);
  return kSuccess;
}

ResultCode CorvelTMPInterface::WaitForDataSent() { return WaitForReply(kTmpDataSent); }

ResultCode CorvelTMPInterface::WaitForBootComplete(uint32_t ms) {
  Clock& clock = GetClock();
  const uint64_t start = clock.NowMs();
  for (;;) {
    ResultCode result = WaitForReply(kTmpBootCorvelComplete);
    if (result != Result::kTimedOut) return result;
    if (clock.NowMs() - start >= ms) return Result::kTimedOut;
  }
}

ResultCode CorvelTMPInterface::GetByte(uint8_t* out) {
  Clock& clock = GetClock();
  const uint64_t start = clock.NowMs();
  // The time-out counts in whole seconds here: below 1000 ms any time spent
  // on messages without data ends the wait.
  const uint64_t limit = (timeoutMs_ / 1000) * 1000ull;
  if (kept_ < keptData_.size()) {
    *out = keptData_[kept_++];
    if (kept_ == keptData_.size()) {
      keptData_.clear();
      kept_ = 0;
    }
    return kSuccess;
  }
  // The time is looked at between messages, never before the first receive:
  // a wait that starts late (a busy machine, a time-out below one second)
  // still reads the message that has already arrived.
  bool looked = false;
  while (unread_ == 0) {
    if (looked && limit < clock.NowMs() - start) return Result::kTimedOut;
    looked = true;
    uint8_t type = 0;
    ResultCode result = ReceivePacket(&type);
    // A receive that gave up before the byte wait's own time (the tunnel's
    // transport carries at most 16-bit waits) is followed by another.
    if (result == Result::kTimedOut && clock.NowMs() - start < limit) continue;
    if (result != kSuccess) return result;
  }
  *out = receive_[cursor_++];
  --unread_;
  return kSuccess;
}

ResultCode CorvelTMPInterface::FlushInput() {
  const uint32_t saved = timeoutMs_;
  timeoutMs_ = 0;
  ResultCode result;
  do {
    uint8_t type = 0;
    result = ReceivePacket(&type);
  } while (result == kSuccess);
  timeoutMs_ = saved;
  keptData_.clear();
  kept_ = 0;
  if (result != Result::kTimedOut) return result;
  cursor_ = kHeaderSize;
  unread_ = 0;
  return kSuccess;
}

ResultCode CorvelTMPInterface::SendPktData(const uint8_t* bytes, uint32_t length, DataSent sent) {
  if (length > 0xFFFF) return Result::kInternalError;
  if (bytes == nullptr && length != 0) return Result::kBadParameters;
  for (uint32_t offset = 0; offset < length;) {
    const uint32_t chunk = length - offset < kMaxDataPayload ? length - offset : kMaxDataPayload;
    for (int attempt = 1;; ++attempt) {
      ResultCode result = Send(kTmpData, bytes + offset, chunk);
      if (result == kSuccess) {
        if (attempt > 1) notifier_->Message(MessageLevel::kStep, "SendFrame worked on retry.");
        break;
      }
      if (result == Result::kTransmitFailed) {
        notifier_->Message(MessageLevel::kStep, "Potential COM error, retrying send.");
        GetClock().SleepMs(kSendRetryPauseMs);
        if (attempt < 3) continue;
      }
      notifier_->MessageF(MessageLevel::kError, "USB SendFrame failed (code 0x%X)", result);
      return result;
    }
    if (sent == DataSent::kAwait) {
      ResultCode result = WaitForDataSent();
      if (result != kSuccess) return result;
    }
    offset += chunk;
  }
  return kSuccess;
}

ResultCode CorvelTMPInterface::SendPktData(const char* text, DataSent sent) {
  if (text == nullptr) return Result::kBadParameters;
  const size_t length = std::strlen(text);
  if (length > 0xFFFF) return Result::kInternalError;
  return SendPktData(reinterpret_cast<const uint8_t*>(text), static_cast<uint32_t>(length), sent);
}

ResultCode CorvelTMPInterface::WaitForAnyString(const char* const* texts, uint32_t count, int32_t* index,
                                                uint32_t timeoutMs) {
  if (texts == nullptr && count != 0) return Result::kBadParameters;
  std::vector<size_t> lengths(count);
  size_t width = 0;
  for (uint32_t i = 0; i < count; ++i) {
    lengths[i] = texts[i] ? std::strlen(texts[i]) : 0;
    if (lengths[i] > width) width = lengths[i];
  }
  uint8_t* window = new (std::nothrow) uint8_t[width + 1];
  if (window == nullptr) return Result::kOutOfMemory;
  std::memset(window, 0, width + 1);

  const uint32_t saved = timeoutMs_;
  timeoutMs_ = timeoutMs;
  Clock& clock = GetClock();
  const uint64_t start = clock.NowMs();
  transcriptLength_ = 0;
  int32_t found = -1;
  ResultCode result = kSuccess;
  while (found < 0) {
    // As in GetByte: the first byte is always looked for.
    if (transcriptLength_ != 0 && static_cast<uint32_t>(clock.NowMs() - start) > timeoutMs) {
      result = Result::kTimedOut;
      break;
    }
    uint8_t byte = 0;
    result = GetByte(&byte);
    if (result != kSuccess) break;
    if (width != 0) {
      std::memmove(window, window + 1, width - 1);
      window[width - 1] = byte;
    }
    if (transcriptLength_ < kTranscriptSize - 1) transcript_[transcriptLength_++] = static_cast<char>(byte);
    for (uint32_t i = 0; i < count; ++i) {
      if (texts[i] == nullptr) continue;
      if (std::memcmp(window + width - lengths[i], texts[i], lengths[i]) == 0) {
        found = static_cast<int32_t>(i);
        break;
      }
    }
  }
  if (index != nullptr) *index = found;
  timeoutMs_ = saved;
  delete[] window;
  transcript_[transcriptLength_] = 0;
  return result;
}

ResultCode CorvelTMPInterface::WaitForString(const char* text, uint32_t timeoutMs) {
  int32_t index = -1;
  return WaitForAnyString(&text, 1, &index, timeoutMs);
}

void CorvelTMPInterface::GetTranscript(char* out, uint32_t size) const {
  if (out == nullptr || size == 0) return;
  uint32_t n = transcriptLength_ < size - 1 ? transcriptLength_ : size - 1;
  std::memcpy(out, transcript_, n);
  out[n] = 0;
}

}  // namespace VTX_PXK
