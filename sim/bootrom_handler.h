#pragma once
// The device side of the bootrom protocol on the boot-loader channel:
// frames {check word, length, sequence, code, payload} answered with
// {check word, length, sequence echoed, 0xFF00 | command, response,
// status, payload}; the raw ping 0x06 0x06; RAM-image upload (set-up,
// data, verify, execute), password, metrics, statuses, override, exit,
// freshness seal and nuke.
#include <cstdint>
#include <vector>

#include "sim/channel_handler.h"
#include "sim/le_bytes.h"
#include "sim/protocol_codes.h"

namespace VTX_PXK {
namespace sim {

namespace bootrom {
/// Frame header sizes: a request without payload, a reply before its payload.
constexpr size_t kRequestHeader = 12;
constexpr size_t kReplyHeader = 20;

/// A reply frame with its check word.
Bytes MakeReply(uint16_t sequence, uint16_t code, uint32_t response, uint32_t status, const Bytes& payload);
}  // namespace bootrom

/// The bootrom's side of one boot-loader channel session.
class BootromHandler : public ChannelHandler {
 public:
  void OnPacket(SimDevice& device, uint32_t channel, const uint8_t* data, size_t size) override;

 private:
  void Handle(SimDevice& device, uint16_t command, const uint8_t* payload, size_t n, uint32_t* response,
              uint32_t* status, Bytes* out, bool* executed, bool* exited);
  bool ImageAcceptable(SimDevice& device, const Bytes& image);
  /// Answers a 20-byte password (or the all-0xFF probe) with the tries left.
  void Password(SimDevice& device, const uint8_t* password, uint32_t* response, LeWriter* w);
  // The RAM upload, in its order: each answers kOk or the status of its NAK.
  uint32_t WriteRamSetup(SimDevice& device, const uint8_t* payload, size_t n);
  uint32_t WriteRam(SimDevice& device, const uint8_t* payload, size_t n);
  uint32_t WriteRamVerify(SimDevice& device);
  uint32_t ExecuteRam(SimDevice& device, const uint8_t* payload, size_t n);

  // RAM upload state.
  bool setup_ = false;
  bool verified_ = false;
  uint32_t base_ = 0;
  Bytes image_;
  std::vector<bool> written_;
};

}  // namespace sim
}  // namespace VTX_PXK
