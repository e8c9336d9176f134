/*
 * Feeds channel events to the simulated radio and passes on what it produces. Both entry points
 * let the radio collect replies and log lines first. Deliver then writes the log, marks the device
 * dirty if the radio reports a change, and answers with the fired faults.
 */
#include "sim/corvel_channel_handler.h"

#include "sim/sim_device.h"

namespace VTX_PXK {
namespace sim {

void CorvelChannelHandler::Deliver(SimDevice& device, uint32_t channel, std::vector<Bytes> replies,
                                   const std::vector<std::string>& records, const std::vector<Fault>& faults) {
  for (const std::string& line : records) device.Record(line);
  if (radio_.Changed()) device.MarkDirty();
  device.Answer(channel, std::move(replies), FrameShape::kTunnel, faults, &lastAnswer_);
}

void CorvelChannelHandler::OnOpen(SimDevice& device, uint32_t channel) {
  std::vector<std::string> records;
  // Opening consults no fault script, so Deliver gets an empty list here.
  std::vector<Bytes> replies = radio_.OnOpen(device.State(), &records);
  Deliver(device, channel, std::move(replies), records, {});
}

void CorvelChannelHandler::OnPacket(SimDevice& device, uint32_t channel, const uint8_t* data, size_t size) {
  // Faults match the request's message type as its command.
  const std::vector<Fault> faults = device.ReplyFaults(channel, size > 0 ? data[0] : -1);
  std::vector<std::string> records;
  std::vector<Bytes> replies = radio_.OnMessage(device.State(), data, size, &records);
  Deliver(device, channel, std::move(replies), records, faults);
}

}  // namespace sim
}  // namespace VTX_PXK
