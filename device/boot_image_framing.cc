#include "device/boot_image_framing.h"

#include "core/byte_view.h"
#include "core/result_code.h"
#include "crypto/crc32.h"
#include "device/transport.h"

namespace VTX_PXK {
namespace {

/// Offsets in a packet: the length word, then the command (or reply) byte
/// and the argument byte; the payload follows at kHeaderSize.
constexpr uint32_t kLengthOffset = 0;
constexpr uint32_t kCommandOffset = 2;
constexpr uint32_t kArgumentOffset = 3;

uint32_t PacketCrc(const uint8_t* buffer, uint32_t length) {
  Crc32 crc;
  crc.Update(buffer, length - 4);
  return ~crc.GetValue();
}

}  // namespace

ResultCode BootImageFraming::SendPacket(uint8_t command, uint8_t argument, uint8_t* buffer, uint16_t payloadLength) {
  if (!buffer || payloadLength > kMaxPayload) return Result::kBadParameters;
  const uint32_t length = payloadLength + kOverhead;
  const MutableByteView packet(buffer, length);
  packet.PutU16(kLengthOffset, static_cast<uint16_t>(length));
  packet.PutU8(kCommandOffset, command);
  packet.PutU8(kArgumentOffset, argument);
  packet.PutU32(length - 4, PacketCrc(buffer, length));
  return transport_->SendFrame(buffer, length);
}

ResultCode BootImageFraming::ReceivePacket(uint8_t* buffer, uint8_t* status, uint16_t timeoutMs) {
  int32_t received = 0;
  do {
    ResultCode result = transport_->ReceiveFrame(buffer, &received, kMaxPacket, timeoutMs);
    if (result != kSuccess) return result;
    if (received == -1) {
      *status = kStatusTimeout;
      return kSuccess;
    }
  } while (received < 2);
  // A packet must hold at least its header and CRC and fit the buffer; a
  // shorter one would put the CRC before the start of the buffer.
  const MutableByteView packet(buffer, kMaxPacket);
  if (received > static_cast<int32_t>(kMaxPacket) || received < static_cast<int32_t>(kOverhead) ||
      static_cast<uint32_t>(received) != packet.View().U16(kLengthOffset)) {
    *status = kStatusBadLength;
    return kSuccess;
  }
  if (!VerifyCRC(buffer)) {
    *status = kStatusBadCrc;
    return kSuccess;
  }
  *status = packet.View().U8(kCommandOffset);
  packet.PutU16(kLengthOffset, static_cast<uint16_t>(received - kOverhead));
  return kSuccess;
}

bool BootImageFraming::VerifyCRC(const uint8_t* buffer) {
  const uint32_t length = ByteView(buffer, kLengthOffset + 2).U16(kLengthOffset);
  if (length < kOverhead || length > kMaxPacket) return false;
  return PacketCrc(buffer, length) == ByteView(buffer, length).U32(length - 4);
}

ResultCode BootImageFraming::Reset() { return transport_->DrainInput(DrainWait::kNoWait, -1, 0xFFFFFFFFu); }

uint32_t BootImageFraming::GetMaxPayload() {
  const uint32_t packet = transport_->GetMaxPacketSize();
  if (packet <= 16) return 0;
  const uint32_t payload = packet - 16;
  return payload < kMaxPayload ? payload : kMaxPayload;
}

}  // namespace VTX_PXK
