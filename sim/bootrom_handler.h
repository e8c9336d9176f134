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

namespace VTX_PXK {
namespace sim {

/// Codes of the bootrom protocol.
namespace bootrom {
constexpr uint32_t kAck = 6;
constexpr uint32_t kNak = 21;
constexpr uint32_t kPasswordRequired = 511;
constexpr uint32_t kOk = 0x80000000u;
constexpr uint32_t kUnknownCommand = 0x80000001u;
constexpr uint32_t kBadCrc = 0x80000002u;
constexpr uint32_t kBadPacket = 0x80000003u;
constexpr uint32_t kBadLength = 0x80000004u;
constexpr uint32_t kBadAddress = 0x80000005u;
constexpr uint32_t kMissingSetup = 0x80000007u;
constexpr uint32_t kMissingVerify = 0x80000008u;
constexpr uint32_t kOutsideRange = 0x80000009u;
constexpr uint32_t kInvalidImage = 0x8000000Au;
constexpr uint32_t kNotSupported = 0x8000000Bu;
constexpr uint32_t kNoSecondary = 0x8000000Du;
constexpr uint32_t kNoInactiveMetrics = 0x8000000Eu;

constexpr uint16_t kPing = 0xF000;
constexpr uint16_t kReadMetrics = 0xF001;
constexpr uint16_t kExit = 0xF002;
constexpr uint16_t kFreshnessSeal = 0xF003;
constexpr uint16_t kWriteRam = 0xF004;
constexpr uint16_t kExecuteRam = 0xF005;
constexpr uint16_t kPassword = 0xF006;
constexpr uint16_t kChangeBps = 0xF007;
constexpr uint16_t kDeviceNuke = 0xF008;
constexpr uint16_t kWriteRamSetup = 0xF009;
constexpr uint16_t kWriteRamVerify = 0xF00A;
constexpr uint16_t kGetHwidOverride = 0xF00B;
constexpr uint16_t kGetMaxPacketSize = 0xF00D;
constexpr uint16_t kReadInactiveMetrics = 0xF00E;
constexpr uint16_t kGetStatuses = 0xF00F;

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
