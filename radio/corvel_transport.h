#pragma once
#include <cstdint>
#include <memory>

#include "core/notifier.h"
#include "core/result_code.h"
#include "device/transport.h"

namespace VTX_PXK {

/// The loader packet layer as the tunnel uses it: frames one payload as a
/// RAM-loader command and receives one packet. Buffers are
/// kCorvelFramingBufferSize bytes, payloads at offset 4; a received packet's
/// payload length is written to offset 0 (the loader packet framing's rules).
/// The engine binds it to the loader packet framing (CorvelFramingAdapter);
/// radio/ itself does not link the device layer.
class CorvelPacketFraming {
 public:
  virtual ~CorvelPacketFraming() {}
  [[nodiscard]] virtual ResultCode SendPacket(uint8_t command, uint8_t argument, uint8_t* buffer,
                                              uint16_t payloadLength) = 0;
  [[nodiscard]] virtual ResultCode ReceivePacket(uint8_t* buffer, uint8_t* status, uint16_t timeoutMs) = 0;
};

/// Size of each framing buffer, and the receive status bytes of the framing.
constexpr uint32_t kCorvelFramingBufferSize = 16380;
constexpr uint32_t kCorvelFramingOverhead = 8;
constexpr uint8_t kCorvelFramingStatusTimeout = 0x1F;
constexpr uint8_t kCorvelFramingStatusBadLength = 0x2F;
constexpr uint8_t kCorvelFramingStatusBadCrc = 0x0F;

/// Binds a loader framing class (BootImageFraming) to a transport behind the
/// narrow interface above. Header-only, so only its user links the framing.
template <class Framing>
class CorvelFramingAdapter : public CorvelPacketFraming {
 public:
  static_assert(Framing::kMaxPacket == kCorvelFramingBufferSize, "framing buffer size");
  explicit CorvelFramingAdapter(Transport* transport) { framing_.SetTransport(transport); }
  [[nodiscard]] ResultCode SendPacket(uint8_t command, uint8_t argument, uint8_t* buffer,
                                      uint16_t payloadLength) override {
    return framing_.SendPacket(command, argument, buffer, payloadLength);
  }
  [[nodiscard]] ResultCode ReceivePacket(uint8_t* buffer, uint8_t* status, uint16_t timeoutMs) override {
    return framing_.ReceivePacket(buffer, status, timeoutMs);
  }

 private:
  Framing framing_;
};

/// A transport that carries every secondary-processor tunnel message inside
/// one RAM-loader command (0xB8, argument 0x80) over the main transport.
class CorvelTransport : public Transport {
 public:
  static constexpr uint8_t kTunnelCommand = 0xB8;
  static constexpr uint8_t kTunnelArgument = 0x80;

  /// `framing` must be bound to `wrapped`; it is owned.
  CorvelTransport(Transport* wrapped, Notifier* notifier, std::unique_ptr<CorvelPacketFraming> framing);
  ~CorvelTransport() override;

  void Abort() override;
  /// Opens the tunnel: sends "BOOT_CORVEL" mode 3 through the loader.
  [[nodiscard]] ResultCode Connect(uint32_t channelIndex, uint32_t timeoutMs) override;
  [[nodiscard]] ResultCode CloseChannel(bool wait) override;
  void Detach() override;
  [[nodiscard]] ResultCode SendFrame(const uint8_t* data, uint32_t length) override;
  [[nodiscard]] ResultCode ReceiveFrame(uint8_t* buffer, int32_t* length, uint32_t capacity,
                                        uint32_t timeoutMs) override;
  uint32_t GetTransferTimeout(uint32_t length, uint32_t minimumMs) override;
  [[nodiscard]] ResultCode DrainInput(DrainWait wait, int32_t ignored, uint32_t timeoutMs) override;
  uint32_t GetMaxPacketSize() override;
  bool IsDevicePresent() override { return true; }

  Notifier* GetNotifier() const { return notifier_; }

 private:
  // Borrowed: both outlive this transport.
  Transport* wrapped_;
  Notifier* notifier_;
  std::unique_ptr<CorvelPacketFraming> framing_;
  uint8_t send_[kCorvelFramingBufferSize];
  uint8_t receive_[kCorvelFramingBufferSize];
};

/// A CorvelTransport over `wrapped` with a `Framing` (BootImageFraming) of its own.
template <class Framing>
std::unique_ptr<CorvelTransport> MakeCorvelTransport(Transport* wrapped, Notifier* notifier) {
  return std::unique_ptr<CorvelTransport>(new CorvelTransport(
      wrapped, notifier, std::unique_ptr<CorvelPacketFraming>(new CorvelFramingAdapter<Framing>(wrapped))));
}

}  // namespace VTX_PXK
