/*
 * Gives callers one shared, read-only set of default timings.
 */
#include "device/protocol_timings.h"

namespace VTX_PXK {

const ProtocolTimings& DefaultProtocolTimings() {
  static const ProtocolTimings timings;
  return timings;
}

}  // namespace VTX_PXK
