#include "platform/device_manager.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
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

// Why a file or folder may not hold code this process runs, or nullptr when
// it may: it belongs to the user running it or to root, and nobody else may
// write to it (its group only when that is the user's own).
const char* Untrusted(const struct stat& st) {
  if (st.st_uid != geteuid() && st.st_uid != 0) return "belongs to another user";
  if ((st.st_mode & S_IWOTH) != 0) return "is writable by others";
  if ((st.st_mode & S_IWGRP) != 0 && st.st_gid != getegid()) return "is writable by a group that is not yours";
  return nullptr;
}

std::string CannotLoad(const std::string& path, const std::string& why) {
  return "cannot load the device-manager service module " + path + ": " + why;
}

std::string Refused(const std::string& path, const std::string& why) {
  return "the device-manager service module " + path + " is not loaded: " + why;
}

// The text of the last dlopen failure, without the name it was given
// (`loaded`, the descriptor's name, which says nothing to a reader).
std::string LoadError(const char* loaded) {
  const char* text = dlerror();
  std::string error = text ? text : "unknown error";
  const std::string prefix = std::string(loaded) + ": ";
  if (error.compare(0, prefix.size(), prefix) == 0) error.erase(0, prefix.size());
  return error;
}

// Loads `file` when it and its folder are trusted; otherwise answers nullptr
// and says why in `problem`. The checks and the load see the same file: it
// is opened once and loaded through its descriptor.
void* LoadTrustedModule(const std::string& file, std::string* problem) {
  char resolved[PATH_MAX];
  if (realpath(file.c_str(), resolved) == nullptr) {
    *problem = CannotLoad(file, strerror(errno));
    return nullptr;
  }
  const std::string path(resolved);
  const size_t slash = path.rfind('/');
  const std::string folder = slash == 0 ? "/" : path.substr(0, slash);
  struct stat st;
  if (stat(folder.c_str(), &st) != 0) {
    *problem = CannotLoad(path, strerror(errno));
    return nullptr;
  }
  if (const char* why = S_ISDIR(st.st_mode) ? Untrusted(st) : "is not a folder") {
    *problem = Refused(path, std::string("its folder ") + why);
    return nullptr;
  }
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    *problem = CannotLoad(path, strerror(errno));
    return nullptr;
  }
  void* module = nullptr;
  if (fstat(fd, &st) != 0) {
    *problem = CannotLoad(path, strerror(errno));
  } else if (const char* why = S_ISREG(st.st_mode) ? Untrusted(st) : "is not a regular file") {
    *problem = Refused(path, std::string("it ") + why);
  } else {
    char byDescriptor[64];
    snprintf(byDescriptor, sizeof(byDescriptor), "/proc/self/fd/%d", fd);
    module = dlopen(byDescriptor, RTLD_NOW | RTLD_LOCAL);
    if (!module) *problem = CannotLoad(path, LoadError(byDescriptor));
  }
  close(fd);
  return module;
}

// Loads the module from fixed places relative to the executable: its own
// directory (installed), then the build tree's sim/ folder as seen from
// app/ (../sim) and from tests/<layer>/ (../../sim). Once loaded it stays;
// a load that failed (too few descriptors, say) is tried again by the next
// call. Without an entry, `problem` says why the first module found was not
// loaded (empty when there was none to load).
ServiceModuleEntry FindModuleEntry(std::string* problem) {
  static std::mutex mutex;
  static ServiceModuleEntry entry = nullptr;
  std::lock_guard<std::mutex> lock(mutex);
  if (entry) return entry;
  std::string dir = ExecutableDirectory();
  if (dir.empty()) return nullptr;
  const char* places[] = {"/", "/../sim/", "/../../sim/"};
  for (const char* place : places) {
    std::string file = dir + place + kServiceModuleName;
    if (access(file.c_str(), R_OK) != 0) continue;
    std::string why;
    // A module planted by someone else (a copy of the program in a shared
    // folder) is never loaded.
    void* module = LoadTrustedModule(file, &why);
    void* symbol = module ? dlsym(module, kServiceModuleEntry) : nullptr;
    if (module && !symbol) {
      why = CannotLoad(file, std::string("it has no entry point ") + kServiceModuleEntry);
      dlclose(module);
    }
    if (!symbol) {
      if (problem->empty()) *problem = why;
      continue;
    }
    // The module stays loaded for the life of the process: the objects it
    // creates run its code until they are released.
    entry = reinterpret_cast<ServiceModuleEntry>(symbol);
    problem->clear();
    return entry;
  }
  return nullptr;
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

ServiceResult CreateFromServiceModule(ServiceObject object, void* out, std::string* problem) {
  std::string why;
  if (!problem) problem = &why;
  problem->clear();
  const char* devices = std::getenv(kSimDevicesVariable);
  if (!devices || !*devices) return kServiceClassNotRegistered;
  ServiceModuleEntry entry = FindModuleEntry(problem);
  if (!entry) return kServiceClassNotRegistered;
  return entry(kServiceModuleAbi, static_cast<uint32_t>(object), out);
}

ServiceResult CreateDeviceManagerService(std::shared_ptr<DeviceManager>* manager, std::string* problem) {
  return g_factory.Create(ServiceObject::kDeviceManager, manager, problem);
}

DeviceManagerFactory SetDeviceManagerFactory(DeviceManagerFactory factory) {
  return g_factory.Replace(std::move(factory));
}

}  // namespace VTX_PXK
