#pragma once
#include <cstdint>
#include <functional>
#include <string>

#include "core/result_code.h"

namespace VTX_PXK {

class Notifier;
class USBDriver;

/// Looks up the hub addresses mapped to a USB port: true with the first one
/// and, when a second is mapped, the second (empty otherwise).
typedef std::function<bool(int32_t port, std::wstring* first, std::wstring* second)> HubAddressLookup;

/// How the command line names the device: the one attached (`ignoreGuid`),
/// a GUID, a port of the USB port map, or (none of these) any device.
struct USBDeviceChoice {
  bool ignoreGuid = false;
  std::string guid;
  int32_t port = -1;
};

/// Selects the device on `driver` as `choice` names it; a port is turned into
/// hub addresses through `lookup`.
[[nodiscard]] ResultCode SelectUSBDevice(USBDriver* driver, Notifier* notifier, const USBDeviceChoice& choice,
                                         const HubAddressLookup& lookup);

}  // namespace VTX_PXK
