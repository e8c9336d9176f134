/*
 * Lets a test play the device side of the service interfaces. Attach lists a device and tells the
 * registered sinks, OpenChannel on that device makes a FakeChannel bound to the caller's sink, and
 * packets then go in through Deliver and out through WritePacket. Result queues give up one entry
 * per call, and an empty queue means success. Hooks and sinks are called with no mutex of the
 * object held, because they may call straight back into it on the same thread and std::mutex is
 * not recursive. Sinks are raw pointers, so they must stay alive while events can still be fired.
 */
#pragma once
#include <algorithm>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/device_manager.h"

namespace VTX_PXK {

/// An in-test device-manager service: devices with scripted channel opens,
/// reads and writes. Events are delivered on the thread that causes them
/// (the test's, or a helper thread the test starts).
class FakeChannel : public Channel {
 public:
  typedef std::vector<uint8_t> Bytes;
  FakeChannel(ChannelEvents* sink, uint16_t first, uint16_t second) : sink_(sink), sizes_{first, second} {}

  ServiceResult GetPacketSizes(uint16_t* first, uint16_t* second) override {
    *first = sizes_[0];
    *second = sizes_[1];
    return sizesResult;
  }
  // The scripted result is taken before the hook runs and the inbox is looked at after it. A hook
  // that calls Deliver therefore feeds this same read, while a result it queues applies to the
  // next one. A scripted failure leaves waiting packets in the inbox.
  ServiceResult ReadPacket(uint8_t* buffer, uint32_t capacity, uint32_t* length) override {
    std::function<void()> hook;
    ServiceResult scripted = kServiceOk;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ++reads;
      if (!readResults.empty()) {
        scripted = readResults.front();
        readResults.pop_front();
      }
      hook = std::move(onRead);
      // A moved-from std::function has an unspecified value, so it is cleared here. The hook thus
      // runs for one read and may install its own successor.
      onRead = nullptr;
    }
    if (hook) hook();
    *length = 0;
    // kServiceFalse scripts a read that finds nothing even if a packet waits.
    if (ServiceFailed(scripted) || scripted == kServiceFalse) return scripted;
    std::lock_guard<std::mutex> lock(mutex_);
    if (inbox_.empty()) return kServiceOk;
    Bytes p = inbox_.front();
    inbox_.pop_front();
    // The packet is already off the queue, so what does not fit is lost: a 600-byte packet read
    // with capacity 512 gives 512 bytes and drops the other 88.
    uint32_t n = std::min<uint32_t>(capacity, static_cast<uint32_t>(p.size()));
    std::copy(p.begin(), p.begin() + n, buffer);
    *length = n;
    return kServiceOk;
  }
  // A scripted failure counts in `writes` but is neither recorded in `written` nor passed to the
  // responder. A scripted success is used up and the write goes on as usual.
  ServiceResult WritePacket(const uint8_t* buffer, uint32_t length) override {
    std::function<void(const Bytes&)> responder;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ++writes;
      if (!writeResults.empty()) {
        ServiceResult r = writeResults.front();
        writeResults.pop_front();
        if (ServiceFailed(r)) return r;
      }
      written.emplace_back(buffer, buffer + length);
      // Copied, not moved as the read hook is, so it stays in place for later writes.
      responder = onWrite;
    }
    if (responder) responder(Bytes(buffer, buffer + length));
    return kServiceOk;
  }

  /// Queues a packet from the device and fires DataReady.
  void Deliver(const Bytes& packet, bool notify = true) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      inbox_.push_back(packet);
    }
    if (notify) sink_->DataReady();
  }
  // Only raises the event; reads and writes on the channel still work afterwards.
  void CloseFromDevice() { sink_->ChannelClosed(); }
  ChannelEvents* Sink() const { return sink_; }

  std::mutex mutex_;
  std::deque<ServiceResult> readResults, writeResults;
  std::function<void()> onRead;
  std::function<void(const Bytes&)> onWrite;
  std::vector<Bytes> written;
  ServiceResult sizesResult = kServiceOk;
  int reads = 0, writes = 0;

 private:
  ChannelEvents* sink_;
  std::deque<Bytes> inbox_;
  uint16_t sizes_[2];
};

class FakeService;

class FakeDevice : public Device {
 public:
  FakeDevice(int identity, std::vector<DeviceProperty> properties)
      : identity(identity), properties_(std::move(properties)) {}

  ServiceResult Properties(std::vector<DeviceProperty>* properties) override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (ServiceFailed(propertiesResult)) return propertiesResult;
    *properties = properties_;
    return kServiceOk;
  }
  // The name is recorded before anything can fail, so `opened` lists refused opens too, while
  // `channels` holds just the successful ones.
  ServiceResult OpenChannel(const wchar_t* name, ChannelEvents* sink, std::shared_ptr<Channel>* channel) override {
    std::function<void(ChannelEvents*)> hook;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      opened.push_back(name);
      hook = onOpen;
    }
    if (hook) hook(sink);  // password and permission requests come during the open
    ServiceResult scripted = kServiceOk;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // Looked up after the hook, so onOpen can still script the result of the open in progress. A
      // name without a script gets a new empty queue here, which means success.
      auto& results = openResults[name];
      if (!results.empty()) {
        scripted = results.front();
        results.pop_front();
      }
    }
    if (ServiceFailed(scripted)) return scripted;
    auto c = std::make_shared<FakeChannel>(sink, packetSizes[0], packetSizes[1]);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      channels.push_back(c);
    }
    *channel = c;
    return kServiceOk;
  }
  ServiceResult Reset() override {
    ++resets;
    if (onReset) onReset();
    return kServiceOk;
  }
  // Two objects made with the same identity count as one device, which lets a test attach a fresh
  // object for a device that came back with other properties.
  ServiceResult IsSameDevice(Device* other, bool* same) override {
    auto* o = dynamic_cast<FakeDevice*>(other);
    *same = o && o->identity == identity;
    return kServiceOk;
  }
  std::shared_ptr<FakeChannel> LastChannel() {
    std::lock_guard<std::mutex> lock(mutex_);
    return channels.empty() ? nullptr : channels.back();
  }

  const int identity;
  std::mutex mutex_;
  std::map<std::wstring, std::deque<ServiceResult>> openResults;
  std::function<void(ChannelEvents*)> onOpen;
  std::function<void()> onReset;
  std::vector<std::wstring> opened;
  std::vector<std::shared_ptr<FakeChannel>> channels;
  // Copied into a channel when it opens; a later change does not reach channels already open.
  uint16_t packetSizes[2] = {512, 512};
  ServiceResult propertiesResult = kServiceOk;
  int resets = 0;

 private:
  std::vector<DeviceProperty> properties_;
};

class FakeService : public DeviceManager, public std::enable_shared_from_this<FakeService> {
 public:
  // A live view, not a snapshot: Count and Item each read the service's current devices, so an
  // index can go out of range if a device is detached between the two calls.
  class List : public DeviceList {
   public:
    explicit List(std::shared_ptr<FakeService> service) : service_(std::move(service)) {}
    ServiceResult Count(int32_t* count) override {
      std::lock_guard<std::mutex> lock(service_->mutex_);
      *count = static_cast<int32_t>(service_->devices_.size());
      return kServiceOk;
    }
    ServiceResult Item(int32_t index, std::shared_ptr<Device>* device) override {
      std::lock_guard<std::mutex> lock(service_->mutex_);
      if (index < 0 || index >= static_cast<int32_t>(service_->devices_.size())) return kServiceInvalidArg;
      *device = service_->devices_[index];
      return kServiceOk;
    }

   private:
    std::shared_ptr<FakeService> service_;
  };

  // shared_from_this needs the service to be owned by a shared_ptr already, so create it with
  // make_shared and not on the stack.
  ServiceResult Devices(std::shared_ptr<DeviceList>* devices) override {
    *devices = std::make_shared<List>(shared_from_this());
    return kServiceOk;
  }
  ServiceResult Advise(DeviceManagerEvents* sink, uint32_t* cookie) override {
    std::lock_guard<std::mutex> lock(mutex_);
    // The counter is raised first, so the first cookie is 1 and 0 can stand for no registration.
    sinks_[++nextCookie_] = sink;
    *cookie = nextCookie_;
    return adviseResult;
  }
  ServiceResult Unadvise(uint32_t cookie) override {
    std::lock_guard<std::mutex> lock(mutex_);
    sinks_.erase(cookie);
    return kServiceOk;
  }

  static std::shared_ptr<FakeDevice> MakeDevice(int identity, const std::wstring& guid, const std::wstring& hub,
                                                int32_t networkType = 1) {
    return std::make_shared<FakeDevice>(
        identity, std::vector<DeviceProperty>{{kPropertyDeviceName, PropertyValue::Text(L"Handheld")},
                                              {kPropertyGuid, PropertyValue::Text(guid)},
                                              {kPropertyNetworkType, PropertyValue::Integer(networkType)},
                                              {kPropertySkpin, PropertyValue::Integer(0x2ABCDEF)},
                                              {kPropertyHubAddress, PropertyValue::Text(hub)}});
  }
  // The device is listed before the sinks hear of it, so one that enumerates during DeviceConnect
  // finds it. The sinks are copied so that a callback may call Advise or Unadvise without deadlock
  // or a broken iteration.
  void Attach(const std::shared_ptr<FakeDevice>& device) {
    std::vector<DeviceManagerEvents*> sinks;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      devices_.push_back(device);
      for (auto& s : sinks_) sinks.push_back(s.second);
    }
    for (auto* s : sinks) s->DeviceConnect(device);
  }
  // Removes by object, not by identity number. The device has left the list by the time the sinks
  // are told, and the event is sent even if it was not listed.
  void Detach(const std::shared_ptr<FakeDevice>& device) {
    std::vector<DeviceManagerEvents*> sinks;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      devices_.erase(std::remove(devices_.begin(), devices_.end(), device), devices_.end());
      for (auto& s : sinks_) sinks.push_back(s.second);
    }
    for (auto* s : sinks) s->DeviceDisconnect(device);
  }
  size_t SinkCount() {
    std::lock_guard<std::mutex> lock(mutex_);
    return sinks_.size();
  }

  ServiceResult adviseResult = kServiceOk;

 private:
  std::mutex mutex_;
  std::vector<std::shared_ptr<Device>> devices_;
  std::map<uint32_t, DeviceManagerEvents*> sinks_;
  uint32_t nextCookie_ = 0;
};

}  // namespace VTX_PXK
