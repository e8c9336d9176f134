// The RAM loader's tunnel command: each request carries one message to the
// secondary processor's bridge; each bridge message comes back as a packet
// of its own.
#include "sim/corvel_radio.h"
#include "sim/ram_loader_handler.h"
#include "sim/sim_device.h"

namespace VTX_PXK {
namespace sim {

RamLoaderHandler::Answer RamLoaderHandler::CorvelTunnel(SimDevice& device, uint32_t /*channel*/, const Bytes& p) {
  if (!HasCorvelRadio(device.State())) {
    Answer nak;
    nak.code = loader::kNak;
    nak.payload = {static_cast<uint8_t>(loader::kNakNotSupported), 0, 0, 0};
    return nak;
  }
  if (!corvel_) corvel_ = std::make_shared<SimCorvelRadio>();
  std::vector<std::string> records;
  Answer answer;
  answer.tunnel = true;
  answer.messages = corvel_->OnMessage(device.State(), p.data(), p.size(), &records);
  for (const std::string& line : records) device.Record(line);
  if (corvel_->Changed()) device.MarkDirty();
  return answer;
}

}  // namespace sim
}  // namespace VTX_PXK
