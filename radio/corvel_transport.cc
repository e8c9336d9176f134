#include "radio/corvel_transport.h"

#include <cstring>

#include "core/byte_view.h"
#include "core/result_code.h"
#include "radio/corvel_tmp_interface.h"

namespace VTX_PXK {
namespace {

constexpr uint32_t kPayloadOffset = 4;
constexpr uint32_t kMaxPayload = kCorvelFramingBufferSize - kCorvelFramingOverhead;
// The packet's payload length leads it; a tunnel message's own length is the
// second half-word of its header.
constexpr uint32_t kPacketLengthOffset = 0;
constexpr uint32_t kMessageLengthOffset = kPayloadOffset + 2;

}  // namespace

CorvelTransport::CorvelTransport(Transport* wrapped, Notifier* notifier, std::unique_ptr<CorvelPacketFraming> framing)
    : Transport(wrapped ? wrapped->GetKind() : 0),
      wrapped_(wrapped),
      notifier_(notifier),
      framing_(std::move(framing)) {
  std::memset(send_, 0, sizeof(send_));
  std::memset(receive_, 0, sizeof(receive_));
}

CorvelTransport::~CorvelTransport() {}

void CorvelTransport::Abort() { wrapped_->Abort(); }

ResultCode CorvelTransport::Connect(uint32_t /*channelIndex*/, uint32_t /*timeoutMs*/) {
  // A "BOOT_CORVEL" message in the tunnel mode opens the tunnel.
  constexpr uint8_t kLength = CorvelTMPInterface::kHeaderSize + 1;
  const uint8_t boot[kLength] = {kTmpBootCorvel, 0, kLength, 0, kCorvelBootTunnel};
  std::memcpy(send_ + kPayloadOffset, boot, sizeof(boot));
  return framing_->SendPacket(kTunnelCommand, kTunnelArgument, send_, sizeof(boot));
}

ResultCode CorvelTransport::CloseChannel(bool wait) { return wrapped_->CloseChannel(wait); }

void CorvelTransport::Detach() { wrapped_->Detach(); }

ResultCode CorvelTransport::SendFrame(const uint8_t* data, uint32_t length) {
  if ((data == nullptr && length != 0) || length > kMaxPayload) return Result::kBadParameters;
  if (length != 0) std::memcpy(send_ + kPayloadOffset, data, length);
  return framing_->SendPacket(kTunnelCommand, kTunnelArgument, send_, static_cast<uint16_t>(length));
}

ResultCode CorvelTransport::ReceiveFrame(uint8_t* buffer, int32_t* length, uint32_t capacity, uint32_t timeoutMs) {
  // The framing carries 16-bit time-outs; a longer wait is held at the
  // longest one rather than wrapped to a short one.
  const uint16_t timeout = timeoutMs > 0xFFFFu ? 0xFFFFu : static_cast<uint16_t>(timeoutMs);
  uint8_t status = 0;
  ResultCode result = framing_->ReceivePacket(receive_, &status, timeout);
  if (result != kSuccess) return result;
  if (status == kCorvelFramingStatusTimeout) {
    *length = -1;
    return kSuccess;
  }
  if (status == kCorvelFramingStatusBadLength || status == kCorvelFramingStatusBadCrc)
    return Result::kCommunicationsError;
  // The packet's payload is one tunnel message; its own length field counts
  // the bytes that belong to it. A field that claims more than the packet
  // brought is reported as the bytes that did arrive, so the tunnel sees the
  // mismatch; one that exceeds the caller's buffer is refused.
  const ByteView packet(receive_, sizeof(receive_));
  uint32_t payload = packet.U16(kPacketLengthOffset);
  if (payload > kMaxPayload) payload = kMaxPayload;
  uint32_t messageLength = payload;
  if (payload >= 4) {
    const uint32_t field = packet.U16(kMessageLengthOffset);
    if (field <= payload) messageLength = field;
  }
  if (messageLength > capacity) return Result::kCommunicationsError;
  if (messageLength != 0) std::memcpy(buffer, receive_ + kPayloadOffset, messageLength);
  *length = static_cast<int32_t>(messageLength);
  return kSuccess;
}

uint32_t CorvelTransport::GetTransferTimeout(uint32_t length, uint32_t minimumMs) {
  return wrapped_->GetTransferTimeout(length, minimumMs);
}

ResultCode CorvelTransport::DrainInput(DrainWait wait, int32_t ignored, uint32_t timeoutMs) {
  return wrapped_->DrainInput(wait, ignored, timeoutMs);
}

uint32_t CorvelTransport::GetMaxPacketSize() { return wrapped_->GetMaxPacketSize(); }

}  // namespace VTX_PXK
