/*
 * Stands in for the link so that a test can script the far end without threads. SendFrame runs the
 * responder before it returns, so a reply queued there is ready for the next ReceiveFrame. Connect
 * takes its results one by one from a queue, whereas the send, receive and close results stay in
 * force until the test changes them. Nothing is locked, so use it from one thread at a time.
 */
#pragma once
#include <cstring>
#include <deque>
#include <functional>
#include <vector>

#include "device/transport.h"

namespace VTX_PXK {

/// An in-test transport: records every frame sent, lets a responder queue
/// replies, and hands queued replies to ReceiveFrame (none queued: time-out).
class FakeTransport : public Transport {
 public:
  typedef std::vector<uint8_t> Bytes;
  struct Drain {
    bool useTimeout;
    int32_t ignored;
    uint32_t timeoutMs;
  };

  explicit FakeTransport(uint32_t kind = kTransportKindUsb) : Transport(kind) {}

  void Abort() override { aborted = true; }
  ResultCode Connect(uint32_t channelIndex, uint32_t timeoutMs) override {
    connects.push_back(channelIndex);
    connectTimeouts.push_back(timeoutMs);
    if (connectResults.empty()) return 0;
    ResultCode r = connectResults.front();
    connectResults.pop_front();
    return r;
  }
  ResultCode CloseChannel(bool wait) override {
    closes.push_back(wait);
    return closeResult;
  }
  void Detach() override {}
  // The frame is recorded even when the send is set to fail, but the responder then does not run.
  // The responder's argument refers into `sent`, so it must not be used after a nested SendFrame,
  // which may move the elements.
  ResultCode SendFrame(const uint8_t* data, uint32_t length) override {
    sent.emplace_back(data, data + length);
    if (sendResult) return sendResult;
    if (responder) responder(sent.back());
    return 0;
  }
  ResultCode ReceiveFrame(uint8_t* buffer, int32_t* length, uint32_t capacity, uint32_t timeoutMs) override {
    receiveTimeouts.push_back(timeoutMs);
    receiveCapacities.push_back(capacity);
    if (receiveResult) return receiveResult;
    if (replies.empty()) {
      *length = -1;
      return 0;
    }
    Bytes reply = replies.front();
    replies.pop_front();
    if (!reply.empty()) std::memcpy(buffer, reply.data(), reply.size() < capacity ? reply.size() : capacity);
    *length = static_cast<int32_t>(reportFullLength ? reply.size() : std::min<size_t>(reply.size(), capacity));
    return 0;
  }
  uint32_t GetTransferTimeout(uint32_t, uint32_t) override { return 10000; }
  ResultCode DrainInput(DrainWait wait, int32_t ignored, uint32_t timeoutMs) override {
    drains.push_back({wait == DrainWait::kTimeout, ignored, timeoutMs});
    // Drops one reply at most: with two queued, the second survives the drain and reaches the next
    // ReceiveFrame.
    if (!replies.empty()) replies.pop_front();
    return 0;
  }
  uint32_t GetMaxPacketSize() override { return maxPacket; }
  bool IsDevicePresent() override { return present; }

  std::function<void(const Bytes&)> responder;
  std::deque<Bytes> replies;
  std::vector<Bytes> sent;
  std::vector<uint32_t> connects, connectTimeouts, receiveTimeouts, receiveCapacities;
  std::deque<ResultCode> connectResults;
  std::vector<bool> closes;
  std::vector<Drain> drains;
  ResultCode sendResult = 0, receiveResult = 0, closeResult = 0;
  uint32_t maxPacket = 2044;
  bool present = true;
  bool aborted = false;
  bool reportFullLength = false;
};

}  // namespace VTX_PXK
