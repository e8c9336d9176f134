#include "core/usb_port_map.h"

#include <atomic>
#include <cstdio>

#include "platform/registry.h"

namespace VTX_PXK {

const char kPortMappingsKey[] = "SOFTWARE\\Vantrex\\USB Port Mappings";
const char kDefaultPortKey[] = "SOFTWARE\\Vantrex\\USB Port Mappings\\Default Port";
const char kDefaultPortValueName[] = "Default Port";

namespace {

constexpr char kVendorKey[] = "SOFTWARE\\Vantrex";
constexpr size_t kMaxNameChars = 1024;     // longest value name the enumeration takes
constexpr size_t kMaxDefaultBytes = 1024;  // the default-port value's buffer
constexpr size_t kMaxWideChars = 1024;

// A store that is no regular file, or too large to be one, is no store:
// the run goes on as without one, after one warning on the error stream.
bool LoadStore(Registry* store) {
  static std::atomic<bool> warned{false};
  std::string warning;
  if (store->Load(Registry::DefaultPath(), &warning)) return true;
  if (!warning.empty() && !warned.exchange(true))
    std::fprintf(stderr, "Warning: registry %s; it is not used.\n", warning.c_str());
  return false;
}
bool SaveStore(const Registry& store) { return store.Save(Registry::DefaultPath()); }

// UTF-8 to wide characters; a byte that does not start a valid sequence is
// taken as its own value. At most kMaxWideChars characters.
std::wstring Widen(const std::string& s) {
  std::wstring out;
  size_t i = 0;
  while (i < s.size() && out.size() < kMaxWideChars) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    size_t extra = (c >= 0xC0 && c < 0xE0) ? 1 : (c >= 0xE0 && c < 0xF0) ? 2 : (c >= 0xF0 && c < 0xF8) ? 3 : 0;
    uint32_t cp = c;
    bool ok = extra > 0 && i + extra < s.size();
    if (ok) {
      cp = c & (0x3Fu >> extra);
      for (size_t k = 1; k <= extra; ++k) {
        unsigned char t = static_cast<unsigned char>(s[i + k]);
        if ((t & 0xC0) != 0x80) {
          ok = false;
          break;
        }
        cp = (cp << 6) | (t & 0x3Fu);
      }
    }
    if (ok) {
      out += static_cast<wchar_t>(cp);
      i += 1 + extra;
    } else {
      out += static_cast<wchar_t>(c);
      i += 1;
    }
  }
  return out;
}

}  // namespace

void FindHubAddressesForPort(int32_t port, std::optional<std::string>* first, std::optional<std::string>* second) {
  first->reset();
  second->reset();
  Registry store;
  if (!LoadStore(&store)) return;
  RegistryValue v;
  for (size_t index = 0; store.EnumValue(kPortMappingsKey, index, &v) == RegistryStatus::kOk; ++index) {
    if (v.name.size() > kMaxNameChars || v.type != RegistryType::kDword) return;
    if (static_cast<int64_t>(v.dword) != port) continue;
    if (!*first) {
      *first = v.name;
    } else {
      *second = v.name;
      return;
    }
  }
}

void FindHubAddressesForPortWide(int32_t port, std::optional<std::wstring>* first,
                                 std::optional<std::wstring>* second) {
  std::optional<std::string> a, b;
  FindHubAddressesForPort(port, &a, &b);
  first->reset();
  second->reset();
  if (a) *first = Widen(*a);
  if (b) *second = Widen(*b);
}

std::optional<std::string> GetDefaultPort() {
  Registry store;
  if (!LoadStore(&store)) return std::nullopt;
  RegistryValue v;
  if (store.QueryValue(kDefaultPortKey, kDefaultPortValueName, &v) != RegistryStatus::kOk) {
    return std::nullopt;
  }
  if (v.type != RegistryType::kString || v.data.empty() || v.data.size() > kMaxDefaultBytes) {
    return std::nullopt;
  }
  // The text ends at the first zero byte within the stored bytes.
  return v.data.substr(0, v.data.find('\0'));  // the text ends at its first NUL
}

std::optional<std::wstring> GetDefaultPortWide() {
  std::optional<std::string> text = GetDefaultPort();
  if (!text) return std::nullopt;
  return Widen(*text);
}

int32_t GetPortForHub(const char* hubAddress) {
  if (!hubAddress) return -1;
  Registry store;
  if (!LoadStore(&store) || !store.HasKey(kPortMappingsKey)) return -2;
  RegistryValue v;
  if (store.QueryValue(kPortMappingsKey, hubAddress, &v) != RegistryStatus::kOk || v.type != RegistryType::kDword) {
    return -3;
  }
  return static_cast<int32_t>(v.dword);
}

bool CreatePortMappingKeys() {
  Registry store;
  if (!LoadStore(&store)) return false;
  store.CreateKey(kVendorKey);
  store.CreateKey(kPortMappingsKey);
  store.CreateKey(kDefaultPortKey);
  return SaveStore(store);
}

bool AddPortMapping(const char* hub1, const char* hub2, uint32_t* newPort) {
  if (!hub1 || !*hub1) return false;
  if (hub2 && !*hub2) hub2 = nullptr;
  Registry store;
  if (!LoadStore(&store) || !store.HasKey(kPortMappingsKey)) return false;
  uint32_t highest = 0;
  RegistryValue v;
  for (size_t index = 0; store.EnumValue(kPortMappingsKey, index, &v) == RegistryStatus::kOk; ++index) {
    // Hub addresses compare exactly: one that differs only in case is a new
    // address, and writing it replaces the value the store finds under it.
    if (v.name == hub1 || (hub2 && v.name == hub2)) return false;
    if (v.type == RegistryType::kDword && v.dword > highest) highest = v.dword;
  }
  if (highest == UINT32_MAX) return false;
  uint32_t port = highest + 1;
  store.SetDword(kPortMappingsKey, hub1, port);
  if (hub2) store.SetDword(kPortMappingsKey, hub2, port);
  if (!SaveStore(store)) return false;
  if (newPort) *newPort = port;
  return true;
}

bool DeletePortMapping(const char* hub1, const char* hub2) {
  Registry store;
  if (!LoadStore(&store)) return false;
  bool all = true;
  bool changed = false;
  for (const char* hub : {hub1, hub2}) {
    if (!hub) continue;
    if (store.DeleteValue(kPortMappingsKey, hub) == RegistryStatus::kOk) {
      changed = true;
    } else {
      all = false;
    }
  }
  if (changed && !SaveStore(store)) return false;
  return all;
}

bool SetDefaultPort(const char* text) {
  if (!text) return false;
  Registry store;
  if (!LoadStore(&store) || !store.HasKey(kDefaultPortKey)) return false;
  std::string data(text);
  data += '\0';
  store.SetString(kDefaultPortKey, kDefaultPortValueName, data);
  return SaveStore(store);
}

bool DeleteDefaultPort() {
  Registry store;
  if (!LoadStore(&store)) return false;
  if (store.DeleteValue(kDefaultPortKey, kDefaultPortValueName) != RegistryStatus::kOk) return false;
  return SaveStore(store);
}

}  // namespace VTX_PXK
