#pragma once
#include "core/result_code.h"

namespace VTX_PXK {

/// Names of the result codes that the transport and the bootrom protocol
/// give; their messages live in the message table.
struct DeviceResult {
  static constexpr ResultCode kAborted = 1;
  static constexpr ResultCode kInternalError = 2;
  static constexpr ResultCode kBadParameters = 4;
  static constexpr ResultCode kHugeFrame = 7;
  static constexpr ResultCode kCommunicationsError = 14;
  static constexpr ResultCode kTimedOut = 15;
  static constexpr ResultCode kRamImageInvalid = 24;
  static constexpr ResultCode kNotSupported = 32;
  static constexpr ResultCode kMoreThanOneDevice = 33;
  static constexpr ResultCode kCouldNotConnect = 34;
  static constexpr ResultCode kLoaderChannelBusy = 35;
  static constexpr ResultCode kNoDeviceManager = 36;
  static constexpr ResultCode kChannelClosed = 37;
  static constexpr ResultCode kTransmitFailed = 38;
  static constexpr ResultCode kReceiveFailed = 39;
  static constexpr ResultCode kDeviceDisappeared = 40;
  static constexpr ResultCode kNukeUnderway = 41;
  static constexpr ResultCode kDalkError = 93;
  static constexpr ResultCode kToolAuthNotInstalled = 94;
  static constexpr ResultCode kSecondaryBootromError = 166;
};

}  // namespace VTX_PXK
