// The one entry point of the loadable simulated service module.
#include <cstdio>
#include <memory>
#include <new>
#include <string>
#include <system_error>

#include "platform/device_manager_module.h"
#include "platform/tool_auth.h"
#include "sim/sim_service.h"
#include "sim/sim_tool_auth.h"

using namespace VTX_PXK;

namespace {

int32_t CreateObject(uint32_t object, void* out) {
  switch (static_cast<ServiceObject>(object)) {
    case ServiceObject::kDeviceManager: {
      std::shared_ptr<sim::SimService> service;
      std::string error;
      ServiceResult r = sim::SimService::Shared(&service, &error);
      if (ServiceFailed(r)) {
        if (!error.empty()) fprintf(stderr, "pxk-sim: %s\n", error.c_str());
        return r;
      }
      *static_cast<std::shared_ptr<DeviceManager>*>(out) = service;
      return kServiceOk;
    }
    case ServiceObject::kToolAuthClient:
      *static_cast<std::shared_ptr<ToolAuthClient>*>(out) =
          std::make_shared<sim::SimToolAuthClient>(std::weak_ptr<sim::SimService>());
      return kServiceOk;
  }
  return kServiceInvalidArg;
}

}  // namespace

// No exception leaves the module: a failure to allocate or to start a
// thread is the service's out-of-memory code.
extern "C" __attribute__((visibility("default"))) int32_t pxk_sim_service_create(uint32_t abi, uint32_t object,
                                                                                 void* out) {
  if (abi != kServiceModuleAbi || !out) return kServiceInvalidArg;
  try {
    return CreateObject(object, out);
  } catch (const std::bad_alloc&) {
    return kServiceOutOfMemory;
  } catch (const std::system_error&) {
    return kServiceOutOfMemory;
  }
}
