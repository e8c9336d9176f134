// A device that keeps sending: the same packet again and again until the
// channel closes, as a loader that logs without end.
#include "sim/sim_device.h"
#include "sim/sim_service.h"

namespace VTX_PXK {
namespace sim {
namespace {

// Unread packets beyond this are not queued: the host that stops reading
// does not grow the device's memory.
constexpr size_t kStreamBacklog = 16;

}  // namespace

void SimDevice::ReplyWithoutEnd(uint32_t channel, Bytes packet, uint32_t everyMs) {
  if (channel >= kChannelCount || !service_) return;
  std::shared_ptr<ChannelState> ch = channels_[channel];
  if (!ch || !ch->open) return;
  StreamLocked(ch, std::make_shared<const Bytes>(std::move(packet)), everyMs);
}

void SimDevice::StreamLocked(const std::shared_ptr<ChannelState>& ch, const std::shared_ptr<const Bytes>& packet,
                             uint32_t everyMs) {
  std::weak_ptr<SimDevice> weak = shared_from_this();
  service_->Post(everyMs, [weak, ch, packet, everyMs]() {
    std::shared_ptr<SimDevice> self = weak.lock();
    if (!self) return;
    std::lock_guard<std::mutex> lock(self->mu_);
    if (!ch->open || !self->service_) return;
    if (ch->replies.size() < kStreamBacklog) {
      ch->replies.push_back(*packet);
      self->ScheduleDataReady(ch, 0);
    }
    self->StreamLocked(ch, packet, everyMs);
  });
}

}  // namespace sim
}  // namespace VTX_PXK
