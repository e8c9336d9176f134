#pragma once
#include "core/result_code.h"

namespace VTX_PXK {

/// The result codes that the transport and the bootrom protocol give, by
/// the names of the one code table; their messages live in the message table.
using DeviceResult = Result;

}  // namespace VTX_PXK
