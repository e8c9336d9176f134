#pragma once
#include "core/result_code.h"

namespace VTX_PXK {

/// Names of the result codes that the secondary-processor layers give; their
/// messages live in the message table.
struct RadioResult {
  static constexpr ResultCode kAborted = 1;
  static constexpr ResultCode kInternalError = 2;
  static constexpr ResultCode kOutOfMemory = 3;
  static constexpr ResultCode kBadParameters = 4;
  static constexpr ResultCode kNotConnected = 6;
  static constexpr ResultCode kRejected = 12;
  static constexpr ResultCode kCommunicationsError = 14;
  static constexpr ResultCode kTimedOut = 15;
  static constexpr ResultCode kFileNotValid = 16;
  static constexpr ResultCode kCannotOpenFile = 17;
  static constexpr ResultCode kCannotReadFile = 19;
  static constexpr ResultCode kCannotWriteFile = 20;
  static constexpr ResultCode kTransmitFailed = 38;
  static constexpr ResultCode kGrellingEraseRefused = 101;
};

}  // namespace VTX_PXK
