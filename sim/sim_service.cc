/*
 * Runs simulated devices behind the device-manager interface, with one worker thread that takes
 * timed tasks from a queue ordered by due time. Post fills the queue, Loop runs the tasks one
 * after another, and RunOnServiceThread and Flush let other threads wait for them. mu_ guards the
 * queue, the device list and the sink map, and is released before a task or sink runs. gate_ is
 * held around each task, so that Unadvise can wait for a running callback to end.
 */
#include "sim/sim_service.h"

#include <pthread.h>
#include <time.h>

#include <cstdlib>
#include <future>
#include <system_error>

#include "platform/clock.h"
#include "platform/device_manager_module.h"
#include "sim/sim_tool_auth.h"

namespace VTX_PXK {
namespace sim {
namespace {

/// The live list of attached devices.
class SimDeviceList : public DeviceList {
 public:
  explicit SimDeviceList(std::weak_ptr<SimService> service) : service_(std::move(service)) {}
  ServiceResult Count(int32_t* count) override {
    if (!count) return kServicePointer;
    std::shared_ptr<SimService> s = service_.lock();
    if (!s) return kServiceDisconnected;
    *count = static_cast<int32_t>(s->AttachedHandles().size());
    return kServiceOk;
  }
  // Each call takes a fresh snapshot, so a device that detaches after Count shifts the later
  // indexes, and an index that Count allowed can give kServiceInvalidArg.
  ServiceResult Item(int32_t index, std::shared_ptr<Device>* device) override {
    if (!device) return kServicePointer;
    device->reset();
    std::shared_ptr<SimService> s = service_.lock();
    if (!s) return kServiceDisconnected;
    std::vector<std::shared_ptr<SimDeviceHandle>> handles = s->AttachedHandles();
    if (index < 0 || static_cast<size_t>(index) >= handles.size()) return kServiceInvalidArg;
    *device = handles[static_cast<size_t>(index)];
    return kServiceOk;
  }

 private:
  std::weak_ptr<SimService> service_;
};

// Shared holds this through the whole of Create, so two first callers cannot start two services.
// g_shared is weak: the service ends with its last holder, and the next Shared call builds a new
// one.
std::mutex g_sharedMutex;
std::weak_ptr<SimService> g_shared;

// Set while this thread runs a sink's attach or detach callback.
thread_local bool t_deliveringDeviceEvent = false;

}  // namespace

SimService::SimService() {}

std::vector<std::string> SimService::SplitDeviceList(const std::string& list) {
  std::vector<std::string> files;
  size_t start = 0;
  // For "a::b" start goes 0, 2, 3, 5: "a" is taken, the empty item at 2 is skipped, and "b" runs
  // to the end of the string at 4.
  while (start <= list.size()) {
    size_t colon = list.find(':', start);
    if (colon == std::string::npos) colon = list.size();
    if (colon > start) files.push_back(list.substr(start, colon - start));
    start = colon + 1;
  }
  return files;
}

ServiceResult SimService::Create(const std::vector<std::string>& deviceFiles, std::shared_ptr<SimService>* service,
                                 std::string* error) {
  if (!service) return kServicePointer;
  // Every file is loaded before the service exists, so a bad one leaves no thread behind and
  // *service unchanged.
  std::vector<std::pair<SimDeviceFile, std::string>> loaded;
  for (const std::string& path : deviceFiles) {
    SimDeviceFile file;
    if (!file.Load(path, error)) return kServiceFail;
    loaded.emplace_back(std::move(file), path);
  }
  std::shared_ptr<SimService> s(new SimService());
  for (auto& [file, path] : loaded) {
    auto device = std::make_shared<SimDevice>(std::move(file), path);
    device->BindService(s.get());
    s->devices_.push_back(device);
  }
  try {
    s->Start();
  } catch (const std::system_error& e) {
    // No thread for the service (a process or memory limit): it cannot run.
    if (error) *error = std::string("cannot start the service thread: ") + e.what();
    return kServiceOutOfMemory;
  }
  for (auto& device : s->devices_) device->PowerOn();
  *service = s;
  return kServiceOk;
}

ServiceResult SimService::Shared(std::shared_ptr<SimService>* service, std::string* error) {
  std::lock_guard<std::mutex> lock(g_sharedMutex);
  if ((*service = g_shared.lock())) return kServiceOk;
  const char* list = std::getenv(kSimDevicesVariable);
  if (!list || !*list) return kServiceClassNotRegistered;
  ServiceResult r = Create(SplitDeviceList(list), service, error);
  if (r == kServiceOk) g_shared = *service;
  return r;
}

void SimService::Start() {
  std::promise<void> started;
  std::future<void> ready = started.get_future();
  thread_ = std::thread([this, &started] {
    threadId_ = std::this_thread::get_id();
    started.set_value();
    Loop();
  });
  // Returning only now ensures that threadId_ is written before a caller can compare against it in
  // OnServiceThread.
  ready.wait();
}

SimService::~SimService() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
  // Drops the tasks that never ran, which breaks the promise a waiting RunOnServiceThread holds on
  // to and makes it return false.
  tasks_.clear();
  for (auto& device : devices_) device->Shutdown();
}

void SimService::Loop() {
  std::unique_lock<std::mutex> lock(mu_);
  while (!stop_) {
    if (tasks_.empty()) {
      cv_.wait(lock);
      continue;
    }
    auto it = tasks_.begin();
    uint64_t now = GetClock().NowMs();
    if (it->first.first > now) {
      uint64_t wait = it->first.first - now;
      // One wait covers at most 60000 protocol ms, which keeps the value within 32 bits; a task
      // due in 150000 ms is reached in about three rounds.
      cv_.wait_for(lock, GetClock().ToReal(static_cast<uint32_t>(std::min<uint64_t>(wait, 60000))));
      continue;
    }
    std::function<void()> fn = std::move(it->second);
    tasks_.erase(it);
    ++running_;
    // Tasks call Post, which locks mu_, so it must be free while they run.
    lock.unlock();
    {
      std::lock_guard<std::recursive_mutex> gate(gate_);
      fn();
    }
    // Destroys what the task captured while mu_ is free and running_ still counts it, so Flush
    // does not return before those objects are released.
    fn = nullptr;
    lock.lock();
    --running_;
    cv_.notify_all();
  }
}

void SimService::Post(uint32_t delayMs, std::function<void()> fn) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (stop_) return;
    uint64_t due = GetClock().NowMs() + delayMs;
    // The sequence number keeps tasks with equal due times in posting order: two posted at 1000
    // with a delay of 5 might get the keys (1005, 7) and (1005, 8).
    tasks_.emplace(std::make_pair(due, taskSeq_++), std::move(fn));
  }
  cv_.notify_all();
}

bool SimService::RunOnServiceThread(const std::function<void()>& fn) {
  // A task that queued fn and waited for it would block the very thread that has to run it, so fn
  // runs at once. Loop already holds the gate here, which is why it is recursive.
  if (OnServiceThread()) {
    std::lock_guard<std::recursive_mutex> gate(gate_);
    fn();
    return true;
  }
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> finished = done->get_future();
  Post(0, [done, &fn] {
    fn();
    done->set_value();
  });
  // The task holds the only other reference to the promise: when the
  // service stops before running it, the promise breaks.
  done.reset();
  try {
    finished.get();
    return true;
  } catch (const std::future_error&) {
    return false;
  }
}

double SimService::ServiceThreadCpuSeconds() {
  clockid_t clock;
  timespec t{};
  if (pthread_getcpuclockid(thread_.native_handle(), &clock) != 0 || clock_gettime(clock, &t) != 0) return 0;
  return static_cast<double>(t.tv_sec) + t.tv_nsec * 1e-9;
}

// The limit is fixed on entry, so a stream that keeps posting itself for later does not hold the
// wait open for ever. A task must not call this: running_ counts the caller itself.
void SimService::Flush() {
  std::unique_lock<std::mutex> lock(mu_);
  // The data-ready of a reply queued during the host's own write is batched
  // up to 1 ms later; it belongs to what is pending now.
  uint64_t now = GetClock().NowMs() + 1;
  cv_.wait(lock, [&] {
    if (stop_) return true;
    if (running_) return false;
    return tasks_.empty() || tasks_.begin()->first.first > now;
  });
}

ServiceResult SimService::Devices(std::shared_ptr<DeviceList>* devices) {
  if (!devices) return kServicePointer;
  *devices = std::make_shared<SimDeviceList>(weak_from_this());
  return kServiceOk;
}

ServiceResult SimService::Advise(DeviceManagerEvents* sink, uint32_t* cookie) {
  if (!sink || !cookie) return kServicePointer;
  std::lock_guard<std::mutex> lock(mu_);
  *cookie = nextCookie_++;
  sinks_[*cookie] = sink;
  return kServiceOk;
}

// Erasing comes first, so that later rounds do not pick the sink up. mu_ is released before the
// gate is taken, since a running callback may need mu_ to finish. The recursive gate lets a sink
// drop itself from its own callback.
ServiceResult SimService::Unadvise(uint32_t cookie) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!sinks_.erase(cookie)) return kServiceInvalidArg;
  }
  // No callback may still be running into the sink once this returns.
  std::lock_guard<std::recursive_mutex> gate(gate_);
  return kServiceOk;
}

void SimService::NotifySinks(const std::function<void(DeviceManagerEvents*)>& notify) {
  // Works on a copy, so that a callback can call Advise or Unadvise, which lock mu_. A sink added
  // during the round waits for the next event.
  std::vector<DeviceManagerEvents*> sinks;
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (auto& [cookie, sink] : sinks_) sinks.push_back(sink);
  }
  for (DeviceManagerEvents* sink : sinks) {
    // A sink dropped while an earlier one ran is skipped.
    bool still = false;
    {
      std::lock_guard<std::mutex> lock(mu_);
      for (auto& [cookie, s] : sinks_) still = still || s == sink;
    }
    if (!still) continue;
    const bool outer = t_deliveringDeviceEvent;
    t_deliveringDeviceEvent = true;
    notify(sink);
    t_deliveringDeviceEvent = outer;
  }
}

bool SimService::DeliveringDeviceEvent() { return t_deliveringDeviceEvent; }

void SimService::NotifyConnect(const std::shared_ptr<SimDeviceHandle>& handle) {
  const std::shared_ptr<Device> device = handle;
  NotifySinks([&device](DeviceManagerEvents* sink) { sink->DeviceConnect(device); });
}

void SimService::NotifyDisconnect(const std::shared_ptr<SimDeviceHandle>& handle) {
  const std::shared_ptr<Device> device = handle;
  NotifySinks([&device](DeviceManagerEvents* sink) { sink->DeviceDisconnect(device); });
}

std::vector<std::shared_ptr<SimDeviceHandle>> SimService::AttachedHandles() {
  std::vector<std::shared_ptr<SimDevice>> devices;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Copied so that device code runs without mu_: StreamLocked calls Post with the device's mutex
    // held, and taking the two locks in the opposite order could deadlock.
    devices = devices_;
  }
  std::vector<std::shared_ptr<SimDeviceHandle>> handles;
  for (auto& d : devices)
    if (auto h = d->CurrentHandle()) handles.push_back(h);
  return handles;
}

size_t SimService::DeviceCount() {
  std::lock_guard<std::mutex> lock(mu_);
  return devices_.size();
}

std::shared_ptr<SimDevice> SimService::DeviceAt(size_t index) {
  std::lock_guard<std::mutex> lock(mu_);
  return index < devices_.size() ? devices_[index] : nullptr;
}

std::shared_ptr<SimDevice> SimService::FindByGuid(const std::string& guid) {
  std::lock_guard<std::mutex> lock(mu_);
  for (auto& d : devices_)
    if (d->Guid() == guid) return d;
  return nullptr;
}

std::shared_ptr<SimDevice> SimService::AddDevice(SimDeviceFile state, const std::string& path) {
  auto device = std::make_shared<SimDevice>(std::move(state), path);
  device->BindService(this);
  {
    std::lock_guard<std::mutex> lock(mu_);
    devices_.push_back(device);
  }
  // Comes after the device is listed and mu_ is free, so that whoever learns of it can already
  // find it.
  device->PowerOn();
  return device;
}

std::shared_ptr<ToolAuthClient> SimService::CreateToolAuthClient() {
  return std::make_shared<SimToolAuthClient>(weak_from_this());
}

}  // namespace sim
}  // namespace VTX_PXK

namespace VTX_PXK {
namespace sim {

// Gives null when no shared service is alive; unlike Shared, it does not create one.
std::shared_ptr<SimService> CurrentSharedService() {
  std::lock_guard<std::mutex> lock(g_sharedMutex);
  return g_shared.lock();
}

}  // namespace sim
}  // namespace VTX_PXK
