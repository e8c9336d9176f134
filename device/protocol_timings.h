#pragma once
#include <cstdint>

namespace VTX_PXK {

/// Every wait and pause of the transport and the bootrom protocol, in
/// milliseconds, with the product's values as defaults. Waits run on the
/// installed clock (platform/clock.h), so tests keep these values and only
/// speed the clock up.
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
  // Tool-authorization request: the longest wait for the client's answer.
  uint32_t toolAuthTimeoutMs = 120000;
};

/// The product's timings.
const ProtocolTimings& DefaultProtocolTimings();

}  // namespace VTX_PXK
