#include "sim/corvel_channel_handler.h"

#include "sim/sim_device.h"

namespace VTX_PXK {
namespace sim {

void CorvelChannelHandler::Deliver(SimDevice& device, uint32_t channel, const std::vector<Bytes>& replies,
                                   const std::vector<std::string>& records) {
  for (const std::string& line : records) device.Record(line);
  if (radio_.Changed()) device.MarkDirty();
  for (const Bytes& message : replies) device.Reply(channel, message, FrameShape::kRaw, {});
}

void CorvelChannelHandler::OnOpen(SimDevice& device, uint32_t channel) {
  std::vector<std::string> records;
  const std::vector<Bytes> replies = radio_.OnOpen(device.State(), &records);
  Deliver(device, channel, replies, records);
}

void CorvelChannelHandler::OnPacket(SimDevice& device, uint32_t channel, const uint8_t* data, size_t size) {
  std::vector<std::string> records;
  const std::vector<Bytes> replies = radio_.OnMessage(device.State(), data, size, &records);
  Deliver(device, channel, replies, records);
}

}  // namespace sim
}  // namespace VTX_PXK
