#pragma once
#include <cstdint>

namespace VTX_PXK {

/// The outcome of every operation: 0 is success, 1..169 own a fixed
/// message in MessageTable, 170 marks a started operation in the action log.
typedef int32_t ResultCode;

constexpr ResultCode kSuccess = 0;
constexpr ResultCode kLastCodeWithMessage = 169;
constexpr ResultCode kOperationStarted = 170;

}  // namespace VTX_PXK
