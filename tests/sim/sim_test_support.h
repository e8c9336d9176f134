#pragma once
// Helpers of the simulated-service tests: sinks that record what the
// service calls on which thread, a temporary directory, and bootrom frames
// built here from the protocol rules (zlib CRC-32), apart from the sim's code.
#include <gtest/gtest.h>
#include <zlib.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "platform/device_manager.h"
#include "platform/event.h"
#include "sim/device_file.h"
#include "sim/sim_profiles.h"
#include "sim/sim_service.h"
#include "support/temp_dir.h"

namespace VTX_PXK {
namespace simtest {

using Bytes = std::vector<uint8_t>;

/// Generous protocol time-out for things that must happen (fast clock).
constexpr uint32_t kWaitMs = 60000;

inline void Put16(Bytes& b, uint16_t v) {
  b.push_back(static_cast<uint8_t>(v));
  b.push_back(static_cast<uint8_t>(v >> 8));
}
inline void Put32(Bytes& b, uint32_t v) {
  Put16(b, static_cast<uint16_t>(v));
  Put16(b, static_cast<uint16_t>(v >> 16));
}
inline uint32_t Get32(const Bytes& b, size_t at) {
  return static_cast<uint32_t>(b.at(at)) | (static_cast<uint32_t>(b.at(at + 1)) << 8) |
         (static_cast<uint32_t>(b.at(at + 2)) << 16) | (static_cast<uint32_t>(b.at(at + 3)) << 24);
}
inline uint16_t Get16(const Bytes& b, size_t at) { return static_cast<uint16_t>(b.at(at) | (b.at(at + 1) << 8)); }
inline uint32_t ZCrc(const uint8_t* p, size_t n) {
  return static_cast<uint32_t>(crc32(crc32(0L, Z_NULL, 0), p, static_cast<uInt>(n)));
}

/// A bootrom request: check word of bytes 4.., length, sequence, command, payload.
inline Bytes BootromRequest(uint16_t sequence, uint16_t command, const Bytes& payload = {}) {
  Bytes b;
  Put32(b, 0);
  Put32(b, static_cast<uint32_t>(12 + payload.size()));
  Put16(b, sequence);
  Put16(b, command);
  b.insert(b.end(), payload.begin(), payload.end());
  uint32_t crc = ZCrc(b.data() + 4, b.size() - 4);
  for (int i = 0; i < 4; ++i) b[i] = static_cast<uint8_t>(crc >> (8 * i));
  return b;
}

/// A parsed bootrom reply.
struct BootromReply {
  bool sound = false;  ///< length and check word right
  uint32_t length = 0;
  uint16_t sequence = 0;
  uint16_t code = 0;
  uint32_t response = 0;
  uint32_t status = 0;
  Bytes payload;
};

inline BootromReply ParseBootromReply(const Bytes& b) {
  BootromReply r;
  if (b.size() < 20) return r;
  r.length = Get32(b, 4);
  r.sequence = Get16(b, 8);
  r.code = Get16(b, 10);
  r.response = Get32(b, 12);
  r.status = Get32(b, 16);
  r.payload.assign(b.begin() + 20, b.end());
  r.sound = r.length == b.size() && Get32(b, 0) == ZCrc(b.data() + 4, b.size() - 4);
  return r;
}

/// Records the channel events and the threads they came on.
class RecordingChannelSink : public ChannelEvents {
 public:
  Event dataReady{false};
  Event closed{true};
  std::atomic<int> closedCount{0};
  std::atomic<int> dataReadyCount{0};
  std::atomic<bool> offThread{true};  ///< every callback came on another thread than the test's
  std::thread::id testThread = std::this_thread::get_id();
  std::mutex mu;
  std::vector<uint32_t> passwordAttempts;
  std::function<ServiceResult(uint32_t, uint8_t*)> onPassword;
  std::function<ServiceResult(const uint8_t*, uint32_t, uint8_t*, uint32_t, uint32_t*)> onAuth;
  int authRequests = 0;

  RecordingChannelSink() { closed.Reset(); }

  ServiceResult PasswordRequest(uint32_t attemptsLeft, uint8_t digest[kPasswordDigestSize]) override {
    Note();
    {
      std::lock_guard<std::mutex> lock(mu);
      passwordAttempts.push_back(attemptsLeft);
    }
    return onPassword ? onPassword(attemptsLeft, digest) : kPasswordRefused;
  }
  ServiceResult DataReady() override {
    Note();
    ++dataReadyCount;
    dataReady.Set();
    return kServiceOk;
  }
  ServiceResult ChannelClosed() override {
    Note();
    ++closedCount;
    closed.Set();
    return kServiceOk;
  }
  ServiceResult AuthenticationRequest(const uint8_t* c, uint32_t n, uint8_t* a, uint32_t cap, uint32_t* len) override {
    Note();
    {
      std::lock_guard<std::mutex> lock(mu);
      ++authRequests;
    }
    return onAuth ? onAuth(c, n, a, cap, len) : kServiceFail;
  }

 private:
  void Note() {
    if (std::this_thread::get_id() == testThread) offThread = false;
  }
};

/// Records attach and detach events in order.
class RecordingManagerSink : public DeviceManagerEvents {
 public:
  struct Entry {
    char kind;  ///< 'C' connect, 'D' disconnect
    std::shared_ptr<Device> device;
  };
  Event connected{false};
  Event disconnected{false};
  std::atomic<bool> offThread{true};
  std::thread::id testThread = std::this_thread::get_id();
  std::mutex mu;
  std::vector<Entry> entries;

  ServiceResult DeviceConnect(const std::shared_ptr<Device>& d) override {
    Add('C', d);
    connected.Set();
    return kServiceOk;
  }
  ServiceResult DeviceDisconnect(const std::shared_ptr<Device>& d) override {
    Add('D', d);
    disconnected.Set();
    return kServiceOk;
  }
  std::string Kinds() {
    std::lock_guard<std::mutex> lock(mu);
    std::string s;
    for (auto& e : entries) s.push_back(e.kind);
    return s;
  }
  std::shared_ptr<Device> Last() {
    std::lock_guard<std::mutex> lock(mu);
    return entries.empty() ? nullptr : entries.back().device;
  }

 private:
  void Add(char k, const std::shared_ptr<Device>& d) {
    if (std::this_thread::get_id() == testThread) offThread = false;
    std::lock_guard<std::mutex> lock(mu);
    entries.push_back({k, d});
  }
};

using test_support::TempDir;

/// Writes a device of `profile` to `path` (with `edit` applied first).
void WriteProfileDevice(const std::string& path, const std::string& profile,
                        const std::function<void(sim::SimDeviceFile&)>& edit = nullptr,
                        const std::string& password = std::string());

/// Reads one packet from `channel`, waiting for data-ready up to `timeoutMs`;
/// false when nothing came.
bool ReadOne(Channel& channel, RecordingChannelSink& sink, Bytes* packet, uint32_t timeoutMs = kWaitMs);

/// Sends one packet and reads the reply.
bool Exchange(Channel& channel, RecordingChannelSink& sink, const Bytes& request, Bytes* reply,
              uint32_t timeoutMs = kWaitMs);

/// The first attached device of `service`, or null.
std::shared_ptr<Device> FirstDevice(DeviceManager& service);

/// SHA-1 of a text, through OpenSSL.
Bytes Sha1Of(const std::string& text);

/// A service over one device file, on a fast clock, whose device-manager
/// events `events_` records.
class SimServiceFixture : public ::testing::Test {
 protected:
  /// Writes the device file of `profile` (`edit` applied first, with
  /// `password`) and starts a service on it.
  void StartService(const std::string& profile, const std::function<void(sim::SimDeviceFile&)>& edit = nullptr,
                    const std::string& password = std::string()) {
    path_ = dir_.File("device.pxksim");
    WriteProfileDevice(path_, profile, edit, password);
    OpenService();
  }
  /// Starts a service on the device file `path_`.
  void OpenService() {
    std::string error;
    ASSERT_EQ(kServiceOk, sim::SimService::Create({path_}, &service_, &error)) << error;
    ASSERT_EQ(kServiceOk, service_->Advise(&events_, &cookie_));
    service_->Flush();
  }
  /// Lets the service go (the device file stays).
  void StopService() {
    if (service_) service_->Unadvise(cookie_);
    service_.reset();
  }
  void TearDown() override { StopService(); }

  FastClock clock_{20};
  ScopedClock scoped_{&clock_};
  TempDir dir_;
  std::string path_;
  std::shared_ptr<sim::SimService> service_;
  RecordingManagerSink events_;
  uint32_t cookie_ = 0;
};

}  // namespace simtest
}  // namespace VTX_PXK
