#pragma once
#include <cstdint>

namespace VTX_PXK {

/// The Corvel hardware ids that name the five radio platforms (device data):
/// the radio reports one in "HARDWAREID_RESPONSE", and flash files list the
/// platforms they are for by the same ids.
struct CorvelPlatformIds {
  uint32_t ostrel;
  uint32_t ostrel2plus;
  uint32_t ostrel2plusagps;
  uint32_t pellam;
  uint32_t fennet;
};

extern const CorvelPlatformIds kCorvelPlatformIds;

/// True while the shipped ids are the synthetic placeholders.
extern const bool kCorvelPlatformIdsArePlaceholders;

}  // namespace VTX_PXK
