#pragma once
// The simulated radio and bridge as a direct transport (the way in of a
// RAM image of type 8): every message the host sends goes to the simulator,
// whose replies come back one per receive; with none pending a receive
// times out after moving the virtual clock by its time-out.
#include <deque>
#include <string>
#include <vector>

#include "device/transport.h"
#include "sim/corvel_radio.h"
#include "sim/device_file.h"
#include "support/virtual_clock.h"

namespace VTX_PXK {

class SimRadioTransport : public Transport {
 public:
  SimRadioTransport(VirtualClock* clock, sim::SimDeviceFile* device) : Transport(2), clock_(clock), device_(device) {}

  void Abort() override { aborted = true; }
  ResultCode Connect(uint32_t channel, uint32_t timeoutMs) override {
    connects.push_back(channel);
    connectTimeouts.push_back(timeoutMs);
    if (aborted) return 1;
    for (const sim::Bytes& m : radio_.OnOpen(*device_, &history)) replies_.push_back(m);
    return 0;
  }
  ResultCode CloseChannel(bool) override { return 0; }
  void Detach() override {}
  ResultCode SendFrame(const uint8_t* data, uint32_t length) override {
    if (aborted) return 1;
    sent.emplace_back(data, data + length);
    for (const sim::Bytes& m : radio_.OnMessage(*device_, data, length, &history)) replies_.push_back(m);
    if (abortAfterSends > 0 && --abortAfterSends == 0) aborted = true;
    return 0;
  }
  ResultCode ReceiveFrame(uint8_t* buffer, int32_t* length, uint32_t capacity, uint32_t timeoutMs) override {
    if (aborted) return 1;
    // A wait carries at most maxReceiveMs, as the loader framing's 16-bit waits.
    const uint32_t wait = timeoutMs < maxReceiveMs ? timeoutMs : maxReceiveMs;
    if (silentWaits > 0 && !replies_.empty() && !silenceBefore.empty() &&
        std::string(replies_.front().begin(), replies_.front().end()).find(silenceBefore) != std::string::npos) {
      --silentWaits;
      clock_->Advance(wait);
      *length = -1;
      return 0;
    }
    if (replies_.empty()) {
      clock_->Advance(wait == 0xFFFFFFFFu ? 1000 : wait);
      *length = -1;
      return 0;
    }
    const sim::Bytes reply = replies_.front();
    replies_.pop_front();
    if (!abortAfter.empty() && std::string(reply.begin(), reply.end()).find(abortAfter) != std::string::npos)
      aborted = true;
    const size_t n = reply.size() < capacity ? reply.size() : capacity;
    std::copy(reply.begin(), reply.begin() + n, buffer);
    *length = static_cast<int32_t>(reply.size());
    return 0;
  }
  uint32_t GetTransferTimeout(uint32_t, uint32_t) override { return 1000; }
  ResultCode DrainInput(DrainWait, int32_t, uint32_t) override { return 0; }
  uint32_t GetMaxPacketSize() override { return 16384; }
  bool IsDevicePresent() override { return true; }

  size_t Count(const std::string& part) const {
    size_t n = 0;
    for (const std::string& line : history) n += line.find(part) != std::string::npos;
    return n;
  }
  /// The baud rates of every "CONTROL_SIGNALS_OUT" the host sent.
  std::vector<uint32_t> BaudRates() const {
    std::vector<uint32_t> rates;
    for (const sim::Bytes& m : sent)
      if (m.size() >= 16 && m[0] == 6) rates.push_back(m[12] | (m[13] << 8) | (m[14] << 16) | (uint32_t(m[15]) << 24));
    return rates;
  }

  std::vector<sim::Bytes> sent;
  std::vector<std::string> history;
  std::vector<uint32_t> connects;
  std::vector<uint32_t> connectTimeouts;  ///< the time-out of each channel open
  bool aborted = false;
  int abortAfterSends = 0;
  /// Aborts once a reply holding this text has been received.
  std::string abortAfter;
  uint32_t maxReceiveMs = 0xFFFFFFFFu;
  /// The radio stays silent for `silentWaits` receive waits before the reply
  /// holding `silenceBefore`.
  std::string silenceBefore;
  int silentWaits = 0;

 private:
  VirtualClock* clock_;
  sim::SimDeviceFile* device_;
  sim::SimCorvelRadio radio_;
  std::deque<sim::Bytes> replies_;
};

}  // namespace VTX_PXK
