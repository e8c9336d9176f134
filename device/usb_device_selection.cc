/*
 * Turns a device choice into at most one call on the USB driver, where `ignoreGuid` outranks a
 * GUID, a GUID outranks a port, and a negative port takes any device.
 */
#include "device/usb_device_selection.h"

#include <cstdlib>
#include <vector>

#include "core/notifier.h"
#include "core/result_code.h"
#include "device/usb_driver.h"

namespace VTX_PXK {
namespace {

bool ToWide(const std::string& text, std::wstring* wide) {
  // The null target only measures: n leaves out the terminator, so "abc" gives 3 and the buffer
  // holds 4.
  const size_t n = std::mbstowcs(nullptr, text.c_str(), 0);
  if (n == static_cast<size_t>(-1)) return false;
  std::vector<wchar_t> buffer(n + 1);
  std::mbstowcs(buffer.data(), text.c_str(), n + 1);
  wide->assign(buffer.data(), n);
  return true;
}

}  // namespace

ResultCode SelectUSBDevice(USBDriver* driver, Notifier* notifier, const USBDeviceChoice& choice,
                           const HubAddressLookup& lookup) {
  if (choice.ignoreGuid) return driver->Open(L"IGNORE_GUID", nullptr, nullptr);
  if (!choice.guid.empty()) {
    std::wstring guid;
    if (!ToWide(choice.guid, &guid)) return Result::kInternalError;
    return driver->Open(L"GUID", guid.c_str(), guid.c_str());
  }
  if (choice.port < 0) return driver->ReattachAnyDevice();
  std::wstring first, second;
  const bool found = lookup && lookup(choice.port, &first, &second) && !first.empty();
  // An unset lookup, a port without a mapping and an empty first address all count as not found.
  if (!found) {
    notifier->Print("ERROR: no USB mapping found for '%d'\n", choice.port);
    return driver->Open(L"HubAddress", nullptr, nullptr);
  }
  // A single mapped address serves as both the full-speed and the high-speed value.
  return driver->Open(L"HubAddress", first.c_str(), second.empty() ? first.c_str() : second.c_str());
}

}  // namespace VTX_PXK
