#pragma once
// The boundary between the product and the loadable simulated service:
// one C entry point, looked up in a module at a fixed place beside the
// running executable (never a path taken from the environment).
#include <cstdint>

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
/// when no module is found beside the executable.
ServiceResult CreateFromServiceModule(ServiceObject object, void* out);

}  // namespace VTX_PXK
