#pragma once
#include <cstdint>

#include "sim/channel_handler.h"
#include "sim/loader_framing.h"

namespace VTX_PXK {
namespace sim {

/// The device side of a running RAM loader on its channel. So far it
/// accepts the connection and checks the framing of what it receives; the
/// command set is answered by OnCommand, which grows with the protocol.
class RamLoaderHandler : public ChannelHandler {
 public:
  void OnPacket(SimDevice& device, uint32_t channel, const uint8_t* data, size_t size) override;

 protected:
  /// One well-framed request; answers true when it sent a reply.
  virtual bool OnCommand(SimDevice& device, uint32_t channel, const LoaderPacket& request);
  /// Sends `reply` through the device's reply path (faults applied).
  void Send(SimDevice& device, uint32_t channel, const LoaderPacket& reply, int32_t command);

  uint64_t framingErrors_ = 0;
};

}  // namespace sim
}  // namespace VTX_PXK
