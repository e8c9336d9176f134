#pragma once
#include <cstdint>

#include "core/result_code.h"

namespace VTX_PXK {

class Transport;

/// The loader packet layer: wraps a command, an argument byte and a payload
/// into one length-prefixed, CRC-protected packet and checks the packets that
/// come back. Layout: u16 length (payload + 8), command, argument, payload,
/// u32 complement of the CRC-32 of everything before it.
class BootImageFraming {
 public:
  /// The largest packet received, and the size of each caller's buffers.
  static constexpr uint32_t kMaxPacket = 16380;
  static constexpr uint32_t kHeaderSize = 4;
  static constexpr uint32_t kOverhead = 8;
  static constexpr uint32_t kMaxPayload = kMaxPacket - kOverhead;

  /// Receive status bytes besides a good packet's reply code.
  static constexpr uint8_t kStatusTimeout = 0x1F;
  static constexpr uint8_t kStatusBadLength = 0x2F;
  static constexpr uint8_t kStatusBadCrc = 0x0F;
  /// True for the statuses that say no good packet came.
  static constexpr bool IsFramingFault(uint8_t status) {
    return status == kStatusTimeout || status == kStatusBadLength || status == kStatusBadCrc;
  }

  BootImageFraming() {}
  ~BootImageFraming() {}

  void SetTransport(Transport* transport) { transport_ = transport; }

  /// Frames the payload that the caller placed at offset 4 of `buffer` (a
  /// kMaxPacket-byte buffer) and sends it. A payload that would not fit the
  /// buffer gives 4 without traffic.
  [[nodiscard]] ResultCode SendPacket(uint8_t command, uint8_t argument, uint8_t* buffer, uint16_t payloadLength);
  /// Receives one packet into `buffer` (kMaxPacket bytes). A transport error is
  /// returned as is; otherwise 0 with `*status` telling the outcome. A good
  /// packet keeps its payload at offset 4 and gets its payload length written
  /// to offset 0.
  [[nodiscard]] ResultCode ReceivePacket(uint8_t* buffer, uint8_t* status, uint16_t timeoutMs);
  /// True when the packet in `buffer` (length word at offset 0) carries its
  /// right CRC; false for a length outside 8..kMaxPacket.
  static bool VerifyCRC(const uint8_t* buffer);
  /// Drops a stale packet.
  [[nodiscard]] ResultCode Reset();
  /// The largest payload one packet on this transport may carry, capped to the
  /// send buffer; 0 when the transport's packets cannot hold the overhead.
  uint32_t GetMaxPayload();

 private:
  Transport* transport_ = nullptr;
};

}  // namespace VTX_PXK
