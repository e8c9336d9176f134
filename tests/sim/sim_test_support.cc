/*
 * Makes device files from profiles and wraps the service's calls in blocking helpers for the
 * tests. Exchange writes a request and leaves the reply to ReadOne, which polls the channel and
 * sleeps on the sink's event between tries. Failures come back as false or null, except in the
 * file writer, which raises test failures.
 */
#include "sim_test_support.h"

#include <openssl/sha.h>
#include <unistd.h>

#include <cstdlib>

#include <gtest/gtest.h>

namespace VTX_PXK {
namespace simtest {

// A failed ASSERT ends only this function; the caller goes on, possibly without a file.
void WriteProfileDevice(const std::string& path, const std::string& profile,
                        const std::function<void(sim::SimDeviceFile&)>& edit, const std::string& password) {
  sim::ProfileOptions o;
  o.password = password;
  sim::SimDeviceFile d;
  std::string error;
  ASSERT_TRUE(sim::MakeProfileDevice(profile, o, &d, &error)) << error;
  d.resetDelayMs = 200;
  // Runs after the reset delay is set, so an edit can override it.
  if (edit) edit(d);
  ASSERT_TRUE(d.Save(path, true, &error)) << error;
}

bool ReadOne(Channel& channel, RecordingChannelSink& sink, Bytes* packet, uint32_t timeoutMs) {
  uint64_t deadline = GetClock().NowMs() + timeoutMs;
  Bytes buf(65536);
  for (;;) {
    uint32_t n = 0;
    ServiceResult r = channel.ReadPacket(buf.data(), static_cast<uint32_t>(buf.size()), &n);
    if (r == kServiceOk && n > 0) {
      packet->assign(buf.begin(), buf.begin() + n);
      return true;
    }
    if (r != kServiceOk && r != kServiceBusy) return false;
    uint64_t now = GetClock().NowMs();
    if (now >= deadline) return false;
    // A busy channel is tried again after at most 2 ms; otherwise data-ready ends the wait, which
    // never passes the deadline.
    sink.dataReady.Wait(static_cast<uint32_t>(std::min<uint64_t>(deadline - now, r == kServiceBusy ? 2 : 100000)));
  }
}

bool Exchange(Channel& channel, RecordingChannelSink& sink, const Bytes& request, Bytes* reply, uint32_t timeoutMs) {
  if (channel.WritePacket(request.data(), static_cast<uint32_t>(request.size())) != kServiceOk) return false;
  return ReadOne(channel, sink, reply, timeoutMs);
}

std::shared_ptr<Device> FirstDevice(DeviceManager& service) {
  std::shared_ptr<DeviceList> list;
  if (service.Devices(&list) != kServiceOk) return nullptr;
  int32_t count = 0;
  if (list->Count(&count) != kServiceOk || count < 1) return nullptr;
  std::shared_ptr<Device> d;
  list->Item(0, &d);
  return d;
}

Bytes Sha1Of(const std::string& text) {
  Bytes d(SHA_DIGEST_LENGTH);
  SHA1(reinterpret_cast<const uint8_t*>(text.data()), text.size(), d.data());
  return d;
}

}  // namespace simtest
}  // namespace VTX_PXK
