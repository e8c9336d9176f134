#pragma once
#include <cstddef>
#include <cstdint>

namespace VTX_PXK {
namespace sim {

class SimDevice;

/// The device side of the protocol spoken on one open channel (the bootrom
/// on the boot-loader channel, the RAM loader on its channel, ...). Called
/// with the device's lock held; replies go out through SimDevice::Reply.
class ChannelHandler {
 public:
  virtual ~ChannelHandler() {}
  /// The host opened the channel.
  virtual void OnOpen(SimDevice& /*device*/, uint32_t /*channel*/) {}
  /// One packet written by the host.
  virtual void OnPacket(SimDevice& device, uint32_t channel, const uint8_t* data, size_t size) = 0;
};

}  // namespace sim
}  // namespace VTX_PXK
