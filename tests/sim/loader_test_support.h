#pragma once
// A simulated device brought into its RAM loader through the bootrom, and
// loader packets built here from the framing rules with zlib: {u16 total
// length, code, argument, payload, CRC-32 of everything before it}.
#include <gtest/gtest.h>

#include <string>

#include "sim_test_support.h"

namespace VTX_PXK {
namespace simtest {

/// One loader packet as the test sees it.
struct LoaderFrame {
  bool sound = false;  ///< length and check word right
  uint8_t code = 0;
  uint8_t argument = 0;
  Bytes payload;
  uint32_t Word(size_t index) const {
    return payload.size() >= 4 * index + 4 ? Get32(payload, 4 * index) : 0xDEADBEEFu;
  }
};

inline Bytes LoaderRequest(uint8_t code, const Bytes& payload = {}, uint8_t argument = 0) {
  Bytes b;
  Put16(b, static_cast<uint16_t>(payload.size() + 8));
  b.push_back(code);
  b.push_back(argument);
  b.insert(b.end(), payload.begin(), payload.end());
  Put32(b, ZCrc(b.data(), b.size()));
  return b;
}

inline LoaderFrame ParseLoaderFrame(const Bytes& b) {
  LoaderFrame f;
  if (b.size() < 8) return f;
  f.code = b[2];
  f.argument = b[3];
  f.payload.assign(b.begin() + 4, b.end() - 4);
  f.sound = Get16(b, 0) == b.size() && Get32(b, b.size() - 4) == ZCrc(b.data(), b.size() - 4);
  return f;
}

inline Bytes LeWords(std::initializer_list<uint32_t> words) {
  Bytes b;
  for (uint32_t w : words) Put32(b, w);
  return b;
}

/// A RAM-loader image in the placeholder layout: magic, load address and
/// the address of its metrics record, which names the protocol version.
Bytes PlaceholderLoaderImage(uint32_t loadAddress, uint32_t protocolVersion, uint32_t imageType = 1);

/// A device of a profile, uploaded and running its RAM loader, with the
/// loader's channel open.
class LoaderFixture : public SimServiceFixture {
 protected:
  /// Creates the device file and starts a service on it.
  void Create(const std::string& profile, const std::function<void(sim::SimDeviceFile&)>& edit = nullptr);
  /// Starts a service on the existing device file and brings it into the loader.
  void Boot(uint32_t protocolVersion = 0x00010010u);
  /// Both, in one.
  void Start(const std::string& profile, const std::function<void(sim::SimDeviceFile&)>& edit = nullptr) {
    Create(profile, edit);
    Boot();
  }
  /// Drops the loader channel and the service (the device files stay).
  void Stop();
  void TearDown() override { Stop(); }

  /// Sends one request and reads one reply.
  LoaderFrame Send(uint8_t code, const Bytes& payload = {}, uint8_t argument = 0);
  /// Reads one more packet (after intermediate ones).
  LoaderFrame Next();
  bool Write(const Bytes& raw);
  sim::SimDevice& Device() { return *service_->DeviceAt(0); }
  sim::SimDeviceFile State() { return Device().Snapshot(); }
  std::string History();

  std::unique_ptr<RecordingChannelSink> sink_;
  std::shared_ptr<Channel> channel_;
};

}  // namespace simtest
}  // namespace VTX_PXK
