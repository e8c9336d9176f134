#pragma once
#include <cstdint>

#include "device/protocol_timings.h"
#include "device/transport.h"

namespace VTX_PXK {

class Notifier;

/// The USB transport as its owner sees it: a Transport plus the choice of
/// the device (by a property value, by GUID, or any device) and the reset
/// hand-over after a RAM-loader upload.
class USBDriver : public Transport {
 public:
  USBDriver() : Transport(kTransportKindUsb) {}

  /// Selects the device by `property` ("GUID", "HubAddress", or "IGNORE_GUID"
  /// for the one device attached) having either value, and attaches to the
  /// device manager.
  [[nodiscard]] virtual ResultCode Open(const wchar_t* property, const wchar_t* fullSpeedValue,
                                        const wchar_t* highSpeedValue) = 0;
  /// Takes whichever device is attached, and attaches to the device manager.
  [[nodiscard]] virtual ResultCode ReattachAnyDevice() = 0;
  /// True when neither an abort nor the channel's closing came within `ms`.
  virtual bool WaitForAbortOrClose(uint32_t ms) = 0;
  /// The device is about to reset: the next Connect waits for it to return.
  virtual void ExpectRamImageReset() = 0;
};

/// Creates the USB transport over the device-manager service.
USBDriver* CreateUSBDriver(Notifier* notifier);
USBDriver* CreateUSBDriver(Notifier* notifier, const ProtocolTimings& timings);

}  // namespace VTX_PXK
