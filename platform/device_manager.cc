#include "platform/device_manager.h"

#include <dlfcn.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <string>

#include "platform/device_manager_module.h"

namespace VTX_PXK {
namespace {

std::mutex g_factoryMutex;
DeviceManagerFactory g_factory;

// The directory of the running executable, from /proc/self/exe.
std::string ExecutableDirectory() {
  char path[4096];
  ssize_t n = readlink("/proc/self/exe", path, sizeof(path) - 1);
  if (n <= 0) return std::string();
  path[n] = '\0';
  std::string s(path);
  size_t slash = s.rfind('/');
  return slash == std::string::npos ? std::string() : s.substr(0, slash);
}

// Loads the module once, from fixed places relative to the executable: its
// own directory (installed), then the build tree's sim/ folder as seen from
// app/ (../sim) and from tests/<layer>/ (../../sim).
ServiceModuleEntry FindModuleEntry() {
  static std::once_flag once;
  static ServiceModuleEntry entry = nullptr;
  std::call_once(once, [] {
    std::string dir = ExecutableDirectory();
    if (dir.empty()) return;
    const char* places[] = {"/", "/../sim/", "/../../sim/"};
    for (const char* place : places) {
      std::string file = dir + place + kServiceModuleName;
      if (access(file.c_str(), R_OK) != 0) continue;
      void* module = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
      if (!module) continue;
      void* symbol = dlsym(module, kServiceModuleEntry);
      if (!symbol) {
        dlclose(module);
        continue;
      }
      // The module stays loaded for the life of the process: the objects it
      // creates run its code until they are released.
      entry = reinterpret_cast<ServiceModuleEntry>(symbol);
      return;
    }
  });
  return entry;
}

}  // namespace

PropertyValue PropertyValue::Text(std::wstring t) {
  PropertyValue v;
  v.type = Type::kText;
  v.text = std::move(t);
  return v;
}

PropertyValue PropertyValue::Integer(int32_t i) {
  PropertyValue v;
  v.type = Type::kInteger;
  v.integer = i;
  return v;
}

std::wstring PropertyValue::ToText() const {
  switch (type) {
    case Type::kText:
      return text;
    case Type::kInteger:
      return std::to_wstring(integer);
    case Type::kEmpty:
      break;
  }
  return std::wstring();
}

ServiceResult CreateFromServiceModule(ServiceObject object, void* out) {
  const char* devices = std::getenv(kSimDevicesVariable);
  if (!devices || !*devices) return kServiceClassNotRegistered;
  ServiceModuleEntry entry = FindModuleEntry();
  if (!entry) return kServiceClassNotRegistered;
  return entry(kServiceModuleAbi, static_cast<uint32_t>(object), out);
}

ServiceResult CreateDeviceManagerService(std::shared_ptr<DeviceManager>* manager) {
  if (!manager) return kServicePointer;
  manager->reset();
  DeviceManagerFactory factory;
  {
    std::lock_guard<std::mutex> lock(g_factoryMutex);
    factory = g_factory;
  }
  if (factory) return factory(manager);
  return CreateFromServiceModule(ServiceObject::kDeviceManager, manager);
}

DeviceManagerFactory SetDeviceManagerFactory(DeviceManagerFactory factory) {
  std::lock_guard<std::mutex> lock(g_factoryMutex);
  DeviceManagerFactory previous = std::move(g_factory);
  g_factory = std::move(factory);
  return previous;
}

}  // namespace VTX_PXK
