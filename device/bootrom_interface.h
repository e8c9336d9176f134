#pragma once
#include <cstdint>

#include "core/result_code.h"
#include "device/protocol_timings.h"

namespace VTX_PXK {

class Notifier;
class Transport;

/// The bootrom statuses as read from the device: the bootrom-selection word
/// and the raw secure-boot record; the layer above interprets them.
struct BootromStatuses {
  static constexpr uint32_t kSecureBootSize = 76;
  uint32_t bootromSelection = 0;
  uint8_t secureBoot[kSecureBootSize] = {};
};

/// What a RAM-image upload needs of the image: whether it is valid, the base
/// and length of its first region, and its bytes (at least `length` of them).
struct RamImageView {
  bool valid = false;
  uint32_t base = 0;
  uint32_t length = 0;
  const uint8_t* data = nullptr;
  uint64_t dataSize = 0;
};

/// Client of the command protocol the device's bootrom speaks before any
/// loader runs: one CRC-protected request frame, one reply frame, over the
/// transport's boot-loader channel.
class BootromInterface {
 public:
  /// Command low bytes (request 0xF0nn, reply 0xFFnn).
  enum Command : uint8_t {
    kCmdPing = 0x00,
    kCmdReadMetrics = 0x01,
    kCmdExit = 0x02,
    kCmdFreshnessSeal = 0x03,
    kCmdWriteRam = 0x04,
    kCmdExecuteRam = 0x05,
    kCmdPassword = 0x06,
    kCmdChangeBps = 0x07,
    kCmdDeviceNuke = 0x08,
    kCmdWriteRamSetup = 0x09,
    kCmdWriteRamVerify = 0x0A,
    kCmdGetHwidOverride = 0x0B,
    kCmdGetMaxPacketSize = 0x0D,
    kCmdReadInactiveMetrics = 0x0E,
    kCmdGetStatuses = 0x0F,
  };
  static constexpr uint32_t kResponseAck = 6;
  static constexpr uint32_t kResponseNak = 21;
  static constexpr uint32_t kResponsePasswordRequired = 511;
  static constexpr uint32_t kStatusOk = 0x80000000u;
  static constexpr uint32_t kStatusUnknownCommand = 0x80000001u;
  static constexpr uint32_t kStatusBadCrc = 0x80000002u;
  static constexpr uint32_t kStatusMissingSetup = 0x80000007u;
  static constexpr uint32_t kStatusMissingVerify = 0x80000008u;
  static constexpr uint32_t kStatusInvalidRamImage = 0x8000000Au;
  static constexpr uint32_t kStatusNotSupported = 0x8000000Bu;
  static constexpr uint32_t kStatusNoSecondary = 0x8000000Du;
  static constexpr uint32_t kStatusNoInactiveMetrics = 0x8000000Eu;

  static constexpr uint32_t kRequestHeaderSize = 12;
  static constexpr uint32_t kReplyHeaderSize = 20;
  static constexpr uint32_t kReplyBufferSize = 2060;
  static constexpr uint32_t kMinMetricsBuffer = 508;

  BootromInterface(Transport* transport, Notifier* notifier, const ProtocolTimings& timings = DefaultProtocolTimings());
  virtual ~BootromInterface() {}
  BootromInterface(const BootromInterface&) = delete;
  BootromInterface& operator=(const BootromInterface&) = delete;

  /// Opens the boot-loader channel (unless `channelAttempts` is -1) and pings
  /// until two good replies arrive. -1 for the time-out or the heartbeat
  /// interval means none.
  [[nodiscard]] ResultCode ConnectToBootrom(int32_t totalTimeoutMs, int32_t heartbeatMs, bool password,
                                            int32_t channelAttempts);
  /// Reads the metrics record of the active (non-zero flag) or inactive
  /// bootrom; copies at most `length` bytes.
  [[nodiscard]] ResultCode RetrieveBootromMetrics(uint8_t* buffer, uint32_t length, bool active);
  [[nodiscard]] ResultCode RetrieveBootromStatuses(BootromStatuses* statuses);
  [[nodiscard]] ResultCode RetrieveHardwareIDOverride(uint32_t* hwidOverride);
  [[nodiscard]] ResultCode NukeDevice();
  [[nodiscard]] ResultCode FreshnessSeal();
  [[nodiscard]] ResultCode UnlockPassword();
  /// The largest RAM-write data chunk the device takes (not a result code).
  uint32_t GetMaxPacketSize();
  [[nodiscard]] ResultCode UploadRamImage(const RamImageView& image, bool setup);
  [[nodiscard]] ResultCode ExitBootrom();

  bool IsConnected() const { return connected_; }
  uint16_t GetSequence() const { return sequence_; }
  uint32_t GetPingTimeout() const { return pingTimeoutMs_; }
  uint32_t GetReplyTimeout() const { return replyTimeoutMs_; }

  /// Printed names of a command's low byte, a response word and a status.
  static const char* CommandName(uint32_t lowByte);
  static const char* ResponseName(uint32_t response);
  static const char* StatusName(uint32_t status);

 private:
  /// One pass of UploadRamImage's first job, writing the image into RAM:
  /// the setup when `*setup`, the data and, after a setup, the check. A
  /// bootrom that does not know the setup, or asks for it, sets `*again`
  /// for a new pass, `*setup` saying whether with the setup.
  [[nodiscard]] ResultCode WriteRamImage(const RamImageView& image, bool* setup, bool* again);
  /// Its second job, starting the image at `base`; `*again` when the
  /// bootrom asks for the check first.
  [[nodiscard]] ResultCode ExecuteRamImage(uint32_t base, bool* again);
  uint16_t NextSequence() { return sequence_++; }
  /// Writes a request with a fresh sequence number into `frame`; returns its length.
  uint32_t BuildRequest(uint8_t* frame, uint8_t command, const uint8_t* payload, uint32_t payloadLength);
  uint32_t BuildRequest(uint8_t* frame, uint16_t sequence, uint8_t command, const uint8_t* payload,
                        uint32_t payloadLength);
  [[nodiscard]] ResultCode SendCommand(const uint8_t* request, uint32_t requestLength, uint8_t* reply,
                                       uint32_t replySize, int32_t retries, uint32_t* replyLength);
  /// Sends a request without payload and checks for reply code, ACK and OK;
  /// prints `what` created a bad packet otherwise.
  [[nodiscard]] ResultCode SimpleCommand(uint8_t command, uint8_t* reply, uint32_t* replyLength, const char* what);
  bool IsGoodReply(const uint8_t* reply, uint32_t replyLength, uint8_t command) const;
  void PrintPacketInfo(int32_t level, const uint8_t* reply);
  void BadPacket(const char* text, const uint8_t* reply);

  Transport* transport_;
  Notifier* notifier_;
  bool connected_ = false;
  uint16_t sequence_ = 0;
  uint32_t pingTimeoutMs_;
  uint32_t replyTimeoutMs_;
  ProtocolTimings timings_;
};

}  // namespace VTX_PXK
