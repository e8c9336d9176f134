#pragma once
#include <cstdint>

#include "core/result_code.h"

namespace VTX_PXK {

/// Kind word of the USB transport over the device-manager service.
constexpr uint32_t kTransportKindUsb = 2;

// Channel indices (kChannelBootLoader ...) are those of platform/device_manager.h.

/// Whether draining the input waits for a packet (for the given time-out).
enum class DrainWait : bool { kNoWait = false, kTimeout = true };

/// A packet channel to the device: every device protocol opens a channel by
/// index, sends one packet, receives one packet with a time-out, and can be
/// aborted from another thread. Time-outs are milliseconds; 0xFFFFFFFF waits
/// without limit.
class Transport {
 public:
  explicit Transport(uint32_t kind) : kind_(kind) {}
  virtual ~Transport() {}
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  /// One-way: every later wait of the transport ends at once with 1.
  virtual void Abort() = 0;
  [[nodiscard]] virtual ResultCode Connect(uint32_t channelIndex, uint32_t timeoutMs) = 0;
  [[nodiscard]] virtual ResultCode CloseChannel(bool wait) = 0;
  virtual void Detach() = 0;
  [[nodiscard]] virtual ResultCode SendFrame(const uint8_t* data, uint32_t length) = 0;
  /// Receives one packet of at most `capacity` bytes; a time-out gives 0 with
  /// *length set to -1.
  [[nodiscard]] virtual ResultCode ReceiveFrame(uint8_t* buffer, int32_t* length, uint32_t capacity,
                                                uint32_t timeoutMs) = 0;
  virtual uint32_t GetTransferTimeout(uint32_t length, uint32_t minimumMs) = 0;
  /// Drops one pending packet, waiting `timeoutMs` for it with
  /// DrainWait::kTimeout and not at all with kNoWait. `ignored` is not read.
  [[nodiscard]] virtual ResultCode DrainInput(DrainWait wait, int32_t ignored, uint32_t timeoutMs) = 0;
  virtual uint32_t GetMaxPacketSize() = 0;
  /// Whether the selected device is still attached; a protocol that timed out
  /// answers 15 when it is and 40 when it has gone.
  virtual bool IsDevicePresent() = 0;

  uint32_t GetKind() const { return kind_; }

 protected:
  uint32_t kind_;
};

}  // namespace VTX_PXK
