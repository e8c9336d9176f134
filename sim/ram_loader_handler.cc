#include "sim/ram_loader_handler.h"

#include "sim/sim_device.h"

namespace VTX_PXK {
namespace sim {

void RamLoaderHandler::OnPacket(SimDevice& device, uint32_t channel, const uint8_t* data, size_t size) {
  LoaderPacket request;
  LoaderPacket::Error error = LoaderPacket::Parse(data, size, &request);
  if (error != LoaderPacket::Error::kNone) {
    ++framingErrors_;
    device.Record("ram loader: badly framed packet of " + std::to_string(size) + " bytes");
    return;
  }
  OnCommand(device, channel, request);
}

bool RamLoaderHandler::OnCommand(SimDevice& device, uint32_t /*channel*/, const LoaderPacket& request) {
  device.Record("ram loader: command 0x" + ToHex(&request.code, 1) + " not handled yet");
  return false;
}

void RamLoaderHandler::Send(SimDevice& device, uint32_t channel, const LoaderPacket& reply, int32_t command) {
  device.Reply(channel, reply.Encode(), FrameShape::kLoader, device.ReplyFaults(channel, command));
}

}  // namespace sim
}  // namespace VTX_PXK
