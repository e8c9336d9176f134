#pragma once
// The boundary between the product and the loadable simulated service:
// one C entry point, looked up in a module at a fixed place beside the
// running executable (never a path taken from the environment).
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "platform/device_manager.h"

namespace VTX_PXK {

/// File name of the service module.
constexpr const char* kServiceModuleName = "libpxk_sim_service.so";
/// Name of its one exported entry point (type ServiceModuleEntry).
constexpr const char* kServiceModuleEntry = "pxk_sim_service_create";
/// Version of the entry point's contract; the module refuses any other.
constexpr uint32_t kServiceModuleAbi = 1;

/// What the entry point is asked to create.
enum class ServiceObject : uint32_t {
  kDeviceManager = 1,  ///< `out` is a std::shared_ptr<DeviceManager>*
  kToolAuthClient = 2  ///< `out` is a std::shared_ptr<ToolAuthClient>*
};

/// int32_t pxk_sim_service_create(uint32_t abi, uint32_t object, void* out)
using ServiceModuleEntry = int32_t (*)(uint32_t abi, uint32_t object, void* out);

/// Environment variable that names the simulated device files; without it
/// this machine has no device-manager service.
constexpr const char* kSimDevicesVariable = "PXK_SIM_DEVICES";

/// Creates `object` through the service module into `out`. Answers
/// kServiceClassNotRegistered when PXK_SIM_DEVICES is unset or empty, or
/// when no module beside the executable can be loaded; `problem` (may be
/// null) then says why a module that is there was not loaded, and is
/// empty otherwise.
ServiceResult CreateFromServiceModule(ServiceObject object, void* out, std::string* problem = nullptr);

/// Where one kind of service object comes from: a factory a test put in
/// place, or else the service module.
template <class Object>
class ServiceFactorySlot {
 public:
  using Factory = std::function<ServiceResult(std::shared_ptr<Object>*)>;

  /// `problem` (may be null): as CreateFromServiceModule's; empty when a
  /// test's factory answers.
  ServiceResult Create(ServiceObject object, std::shared_ptr<Object>* out, std::string* problem = nullptr) {
    if (problem) problem->clear();
    if (!out) return kServicePointer;
    out->reset();
    Factory factory;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      factory = factory_;
    }
    if (factory) return factory(out);
    return CreateFromServiceModule(object, out, problem);
  }
  /// Puts `factory` in place (empty: the module again); returns the previous one.
  Factory Replace(Factory factory) {
    std::lock_guard<std::mutex> lock(mutex_);
    Factory previous = std::move(factory_);
    factory_ = std::move(factory);
    return previous;
  }

 private:
  std::mutex mutex_;
  Factory factory_;
};

}  // namespace VTX_PXK
