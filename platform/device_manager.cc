#include "platform/device_manager.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/device_manager_module.h"

namespace VTX_PXK {
namespace {

ServiceFactorySlot<DeviceManager> g_factory;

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

// Whether a file or folder may hold code this process runs: it belongs to
// the user running it or to root, and nobody else may write to it (its
// group only when that is the user's own).
bool IsTrusted(const struct stat& st) {
  if (st.st_uid != geteuid() && st.st_uid != 0) return false;
  if ((st.st_mode & S_IWOTH) != 0) return false;
  if ((st.st_mode & S_IWGRP) != 0 && st.st_gid != getegid()) return false;
  return true;
}

// Loads `file` when it and its folder are trusted. The checks and the load
// see the same file: it is opened once and loaded through its descriptor.
void* LoadTrustedModule(const std::string& file) {
  char resolved[PATH_MAX];
  if (realpath(file.c_str(), resolved) == nullptr) return nullptr;
  const std::string path(resolved);
  const size_t slash = path.rfind('/');
  const std::string folder = slash == 0 ? "/" : path.substr(0, slash);
  struct stat st;
  if (stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || !IsTrusted(st)) return nullptr;
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return nullptr;
  void* module = nullptr;
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && IsTrusted(st)) {
    char byDescriptor[64];
    snprintf(byDescriptor, sizeof(byDescriptor), "/proc/self/fd/%d", fd);
    module = dlopen(byDescriptor, RTLD_NOW | RTLD_LOCAL);
  }
  close(fd);
  return module;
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
      // A module planted by someone else (a copy of the program in a shared
      // folder) is never loaded.
      void* module = LoadTrustedModule(file);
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
  return g_factory.Create(ServiceObject::kDeviceManager, manager);
}

DeviceManagerFactory SetDeviceManagerFactory(DeviceManagerFactory factory) {
  return g_factory.Replace(std::move(factory));
}

}  // namespace VTX_PXK
