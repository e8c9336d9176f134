#pragma once
// The "corvel" channel of a device running a RAM image of type 8: the
// secondary processor's bridge on a channel of its own, each packet one
// tunnel message in either direction.
#include <memory>

#include "sim/channel_handler.h"
#include "sim/corvel_radio.h"
#include "sim/fault_script.h"

namespace VTX_PXK {
namespace sim {

class CorvelChannelHandler : public ChannelHandler {
 public:
  void OnOpen(SimDevice& device, uint32_t channel) override;
  void OnPacket(SimDevice& device, uint32_t channel, const uint8_t* data, size_t size) override;

 private:
  /// Sends the bridge's answer to one message with the faults that fired on it.
  void Deliver(SimDevice& device, uint32_t channel, std::vector<Bytes> replies, const std::vector<std::string>& records,
               const std::vector<Fault>& faults);
  SimCorvelRadio radio_;
  std::vector<Bytes> lastAnswer_;
};

}  // namespace sim
}  // namespace VTX_PXK
