#pragma once
// The simulated device-manager service: offers the devices described by
// device files, delivers every callback on its own thread, and persists
// the devices when they change and when it stops.
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/device_manager.h"
#include "platform/tool_auth.h"
#include "sim/sim_device.h"

namespace VTX_PXK {
namespace sim {

/// The simulated service (see the file comment).
class SimService : public DeviceManager, public std::enable_shared_from_this<SimService> {
 public:
  /// Loads every device file and starts the service with its devices
  /// attached. A file that cannot be loaded fails the creation.
  static ServiceResult Create(const std::vector<std::string>& deviceFiles, std::shared_ptr<SimService>* service,
                              std::string* error);
  /// The process-wide service over the files of PXK_SIM_DEVICES: created on
  /// first use, shared while anyone holds it.
  static ServiceResult Shared(std::shared_ptr<SimService>* service, std::string* error);
  /// Splits a colon-separated list of device files (empty items skipped).
  static std::vector<std::string> SplitDeviceList(const std::string& list);

  ~SimService() override;

  // DeviceManager
  ServiceResult Devices(std::shared_ptr<DeviceList>* devices) override;
  ServiceResult Advise(DeviceManagerEvents* sink, uint32_t* cookie) override;
  ServiceResult Unadvise(uint32_t cookie) override;

  // ---- Test API ----
  size_t DeviceCount();
  std::shared_ptr<SimDevice> DeviceAt(size_t index);
  std::shared_ptr<SimDevice> FindByGuid(const std::string& guid);
  /// Adds a device (persisted to `path` unless it is empty) and attaches it.
  std::shared_ptr<SimDevice> AddDevice(SimDeviceFile state, const std::string& path);
  /// A simulated tool-authorization client that answers this service's devices.
  std::shared_ptr<ToolAuthClient> CreateToolAuthClient();
  /// Waits until every task due by now has run (callbacks delivered).
  void Flush();
  /// True on a thread while it runs a sink's attach or detach callback:
  /// what such a callback prints comes from the service's thread and may
  /// fall between any two lines of the client's own.
  static bool DeliveringDeviceEvent();
  /// CPU seconds the service thread has used (benchmarks keep it apart from the host's).
  double ServiceThreadCpuSeconds();

  // ---- For the devices ----
  /// Runs `fn` on the service thread after `delayMs` protocol ms.
  void Post(uint32_t delayMs, std::function<void()> fn);
  /// Runs `fn` on the service thread and waits for it; false when the
  /// service stopped first.
  bool RunOnServiceThread(const std::function<void()>& fn);
  /// Held while a callback runs; taken by whoever drops a sink, so that no
  /// callback is still running into it afterwards.
  std::recursive_mutex& CallbackGate() { return gate_; }
  void NotifyConnect(const std::shared_ptr<SimDeviceHandle>& handle);
  void NotifyDisconnect(const std::shared_ptr<SimDeviceHandle>& handle);
  /// The handles of the attached devices, in device order.
  std::vector<std::shared_ptr<SimDeviceHandle>> AttachedHandles();

 private:
  SimService();
  void Start();
  void Loop();
  bool OnServiceThread() const { return std::this_thread::get_id() == threadId_; }
  /// Calls `notify` with each registered sink still registered when its turn comes.
  void NotifySinks(const std::function<void(DeviceManagerEvents*)>& notify);

  std::mutex mu_;
  std::condition_variable cv_;
  std::recursive_mutex gate_;
  std::multimap<std::pair<uint64_t, uint64_t>, std::function<void()>> tasks_;
  uint64_t taskSeq_ = 0;
  uint64_t running_ = 0;  // tasks taken but not finished
  bool stop_ = false;
  std::thread thread_;
  std::thread::id threadId_;
  std::vector<std::shared_ptr<SimDevice>> devices_;
  std::map<uint32_t, DeviceManagerEvents*> sinks_;
  uint32_t nextCookie_ = 1;
};

}  // namespace sim
}  // namespace VTX_PXK
