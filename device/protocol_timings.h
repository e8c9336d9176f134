#pragma once
#include <cstdint>

namespace VTX_PXK {

/// Every wait and pause of the transport, the bootrom and loader protocols and
/// the engine's connect, in milliseconds, with the product's values as
/// defaults. Waits run on the installed clock (platform/clock.h), so tests
/// keep these values and only speed the clock up. The secondary processor's
/// link names its own beside its driver (device/corvel.h,
/// radio/corvel_driver.cc, radio/corvel_tmp_interface.cc).
struct ProtocolTimings {
  // Bootrom protocol.
  uint32_t usbPingTimeoutMs = 1000;
  uint32_t usbReplyTimeoutMs = 10000;
  uint32_t otherPingTimeoutMs = 48;
  uint32_t otherReplyTimeoutMs = 500;
  uint32_t channelOpenRetryDelayMs = 500;
  uint32_t invalidReplyDrainTimeoutMs = 2000;
  // USB transport.
  uint32_t closeChannelWaitMs = 1000;
  uint32_t busyRetryDelayMs = 2;
  uint32_t transferTimeoutMs = 10000;
  // Loader protocol: reply time-outs of short and long requests over USB and
  // over other links, how much longer than a long request an erase may take,
  // the pause before the handshake, the pause before a failed step is tried
  // again, and the least time-out of a transfer of data to program or of
  // data read back.
  uint32_t loaderUsbShortTimeoutMs = 1000;
  uint32_t loaderUsbLongTimeoutMs = 60000;
  uint32_t loaderOtherShortTimeoutMs = 250;
  uint32_t loaderOtherLongTimeoutMs = 3000;
  uint32_t eraseExtraTimeoutMs = 2000;
  uint32_t handshakeDelayMs = 500;
  uint32_t loaderRetryDelayMs = 300;
  uint32_t programTransferFloorMs = 12000;
  uint32_t readTransferFloorMs = 100;
  // Engine: the pause after leaving an old session before a new connect.
  uint32_t reconnectDelayMs = 1000;
  // Tool-authorization request: the longest wait for the client's answer.
  uint32_t toolAuthTimeoutMs = 120000;
};

/// The product's timings.
const ProtocolTimings& DefaultProtocolTimings();

}  // namespace VTX_PXK
