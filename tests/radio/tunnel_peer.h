#pragma once
#include <zlib.h>

#include <cstring>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "device/transport.h"
#include "support/virtual_clock.h"

namespace VTX_PXK {

typedef std::vector<uint8_t> Bytes;

/// One tunnel message built from the message rules: type, 0, u16 total
/// length (little-endian), payload.
inline Bytes TunnelMessage(uint8_t type, const Bytes& payload = Bytes()) {
  // Built as a string first: GCC 12 misreads small vector copies here.
  std::string m(4, '\0');
  m[0] = static_cast<char>(type);
  m[2] = static_cast<char>((payload.size() + 4) & 0xFF);
  m[3] = static_cast<char>((payload.size() + 4) >> 8);
  m.append(payload.begin(), payload.end());
  return Bytes(m.begin(), m.end());
}

inline Bytes U32Le(uint32_t v) {
  return {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
          static_cast<uint8_t>(v >> 24)};
}

inline Bytes TextBytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

/// The serial bridge as a direct transport: every message the host sends
/// is recorded and handed to `onMessage`, which may queue replies; queued
/// replies come back one per receive. With none queued a receive times out
/// (length -1) after advancing the clock by its time-out, as a real wait would.
class TunnelPeer : public Transport {
 public:
  explicit TunnelPeer(VirtualClock* clock = nullptr) : Transport(2), clock_(clock) {}

  void Abort() override { aborted = true; }
  ResultCode Connect(uint32_t channel, uint32_t) override {
    connects.push_back(channel);
    return 0;
  }
  ResultCode CloseChannel(bool) override { return 0; }
  void Detach() override {}
  ResultCode SendFrame(const uint8_t* data, uint32_t length) override {
    sendAttempts.emplace_back(data, data + length);
    if (!sendResults.empty()) {
      ResultCode r = sendResults.front();
      sendResults.pop_front();
      if (r != 0) return r;
    }
    sent.emplace_back(data, data + length);
    if (onMessage) onMessage(sent.back());
    return 0;
  }
  ResultCode ReceiveFrame(uint8_t* buffer, int32_t* length, uint32_t capacity, uint32_t timeoutMs) override {
    receiveTimeouts.push_back(timeoutMs);
    if (receiveResult) return receiveResult;
    if (replies.empty()) {
      if (onIdle) onIdle();
    }
    if (replies.empty()) {
      if (clock_) clock_->Advance(timeoutMs);
      *length = -1;
      return 0;
    }
    Bytes reply = replies.front();
    replies.pop_front();
    if (clock_) clock_->Advance(perReplyMs);
    const size_t n = reply.size() < capacity ? reply.size() : capacity;
    if (n) std::memcpy(buffer, reply.data(), n);
    *length = static_cast<int32_t>(reportLength >= 0 ? reportLength : static_cast<int32_t>(reply.size()));
    return 0;
  }
  uint32_t GetTransferTimeout(uint32_t, uint32_t) override { return 1000; }
  ResultCode DrainInput(DrainWait, int32_t, uint32_t) override { return 0; }
  uint32_t GetMaxPacketSize() override { return 16384; }
  bool IsDevicePresent() override { return true; }

  void Reply(const Bytes& message) { replies.push_back(message); }
  /// Queues serial-stream bytes as DATA messages of at most `chunk` bytes.
  void ReplyData(const Bytes& bytes, size_t chunk = 2044) {
    for (size_t i = 0; i < bytes.size(); i += chunk)
      Reply(TunnelMessage(3, Bytes(bytes.begin() + i, bytes.begin() + std::min(bytes.size(), i + chunk))));
  }
  void ReplyText(const std::string& text) { ReplyData(TextBytes(text)); }
  /// The serial-stream bytes of every DATA message the host sent.
  Bytes SentData() const {
    Bytes out;
    for (const Bytes& m : sent)
      if (!m.empty() && m[0] == 3) out.insert(out.end(), m.begin() + 4, m.end());
    return out;
  }

  std::function<void(const Bytes&)> onMessage;
  std::function<void()> onIdle;
  std::deque<Bytes> replies;
  std::vector<Bytes> sent, sendAttempts;
  std::deque<ResultCode> sendResults;
  std::vector<uint32_t> connects, receiveTimeouts;
  ResultCode receiveResult = 0;
  int32_t reportLength = -1;
  uint32_t perReplyMs = 0;
  bool aborted = false;

 private:
  VirtualClock* clock_;
};

/// The RAM loader's side of the tunnel: packets framed by the loader rules
/// (u16 length, command, argument, payload, the CRC-32 as zlib computes it),
/// checked here with zlib. Command 0xB8 argument 0x80 packets carry one
/// tunnel message each; replies travel the same way.
class LoaderTunnelPeer : public Transport {
 public:
  explicit LoaderTunnelPeer(VirtualClock* clock = nullptr) : Transport(7), clock_(clock) {}

  static Bytes Frame(uint8_t command, uint8_t argument, const Bytes& payload) {
    const uint32_t length = static_cast<uint32_t>(payload.size() + 8);
    std::string p(4, '\0');
    p[0] = static_cast<char>(length);
    p[1] = static_cast<char>(length >> 8);
    p[2] = static_cast<char>(command);
    p[3] = static_cast<char>(argument);
    p.append(payload.begin(), payload.end());
    const uint32_t crc =
        static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(p.data()), static_cast<uInt>(p.size())));
    for (int i = 0; i < 4; ++i) p.push_back(static_cast<char>(crc >> (8 * i)));
    return Bytes(p.begin(), p.end());
  }

  void Abort() override { aborted = true; }
  ResultCode Connect(uint32_t, uint32_t) override { return 0; }
  ResultCode CloseChannel(bool wait) override {
    closes.push_back(wait);
    return 0;
  }
  void Detach() override { detached = true; }
  ResultCode SendFrame(const uint8_t* data, uint32_t length) override {
    packets.emplace_back(data, data + length);
    // Check the packet as the loader would.
    bool good = length >= 8 && (data[0] | (data[1] << 8)) == static_cast<int>(length);
    if (good) {
      const uint32_t crc = static_cast<uint32_t>(crc32(0, data, length - 4));
      uint32_t stored = 0;
      for (int i = 0; i < 4; ++i) stored |= static_cast<uint32_t>(data[length - 4 + i]) << (8 * i);
      good = crc == stored && data[2] == 0xB8 && data[3] == 0x80;
    }
    if (!good) {
      badPackets++;
      return 0;
    }
    messages.emplace_back(data + 4, data + length - 4);
    if (onMessage) onMessage(messages.back());
    return 0;
  }
  ResultCode ReceiveFrame(uint8_t* buffer, int32_t* length, uint32_t capacity, uint32_t timeoutMs) override {
    receiveTimeouts.push_back(timeoutMs);
    if (replies.empty()) {
      if (clock_) clock_->Advance(timeoutMs);
      *length = -1;
      return 0;
    }
    Bytes reply = replies.front();
    replies.pop_front();
    const size_t n = reply.size() < capacity ? reply.size() : capacity;
    std::memcpy(buffer, reply.data(), n);
    *length = static_cast<int32_t>(n);
    return 0;
  }
  uint32_t GetTransferTimeout(uint32_t, uint32_t) override { return 4321; }
  ResultCode DrainInput(DrainWait, int32_t, uint32_t) override {
    drains++;
    return 0;
  }
  uint32_t GetMaxPacketSize() override { return 8192; }
  bool IsDevicePresent() override { return false; }

  /// Queues a tunnel message as the loader's reply packet.
  void ReplyMessage(const Bytes& message) { replies.push_back(Frame(0xB8, 0x80, message)); }

  std::function<void(const Bytes&)> onMessage;
  std::deque<Bytes> replies;
  std::vector<Bytes> packets, messages;
  std::vector<uint32_t> receiveTimeouts;
  std::vector<bool> closes;
  int badPackets = 0;
  int drains = 0;
  bool aborted = false;
  bool detached = false;

 private:
  VirtualClock* clock_;
};

}  // namespace VTX_PXK
