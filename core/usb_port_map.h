#pragma once
#include <cstdint>
#include <optional>
#include <string>

// The USB port map: each USB hub address is mapped to a small port number
// (-u), and a default port option applies when the command line names no
// device. Kept in the registry store (platform/registry.h) under these keys.

namespace VTX_PXK {

/// One DWORD value per mapped hub address: name = hub address, data = port.
extern const char kPortMappingsKey[];  // "SOFTWARE\Vantrex\USB Port Mappings"
/// Subkey holding the default port option.
extern const char kDefaultPortKey[];  // "SOFTWARE\Vantrex\USB Port Mappings\Default Port"
/// Its string value: a port option as typed on a command line, e.g. "-u4".
extern const char kDefaultPortValueName[];  // "Default Port"

/// The first and second hub addresses mapped to `port`, in store order.
/// The enumeration stops at the end, at the first value that is not a DWORD,
/// or after the second match. Each is left empty when not found.
void FindHubAddressesForPort(int32_t port, std::optional<std::string>* first, std::optional<std::string>* second);
/// The same, as wide strings for the USB transport.
void FindHubAddressesForPortWide(int32_t port, std::optional<std::wstring>* first, std::optional<std::wstring>* second);

/// The default port option, or empty when there is none (no key, no value,
/// not a string, or an empty one).
std::optional<std::string> GetDefaultPort();
std::optional<std::wstring> GetDefaultPortWide();

/// The port mapped to `hubAddress`: -1 for a null name, -2 when the mappings
/// key cannot be opened, -3 when the value is missing or not a DWORD.
int32_t GetPortForHub(const char* hubAddress);

// Maintenance operations of the port-mapping tool; no command calls them.

/// Creates "SOFTWARE\Vantrex", the mappings key and its "Default Port" subkey.
bool CreatePortMappingKeys();
/// Maps hub1 (and hub2 when given) to a new port, one above the highest in
/// use (1 for an empty map). Fails, changing nothing, when either address is
/// already mapped.
bool AddPortMapping(const char* hub1, const char* hub2, uint32_t* newPort);
/// Removes the given mappings; true when every removal asked for succeeded.
bool DeletePortMapping(const char* hub1, const char* hub2);
/// Stores the default port option (with its terminating zero, as a string value).
bool SetDefaultPort(const char* text);
bool DeleteDefaultPort();

}  // namespace VTX_PXK
