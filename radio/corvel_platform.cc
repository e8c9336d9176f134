/*
 * Maps hardware ids to platforms and back through the one table kCorvelPlatformIds, then derives a
 * name, protocol variant and flash size from the platform. Names start from a raw id and pass
 * through the same lookup, so the two cannot disagree about which ids are known.
 */
#include "radio/corvel_platform.h"

#include "data/corvel_platform_ids.h"

namespace VTX_PXK {

CorvelPlatform CorvelPlatformOfHardwareId(uint32_t hardwareId) {
  const CorvelPlatformIds& ids = kCorvelPlatformIds;
  // Tested before the table, so a zero entry there could never match; 0 is also what the reverse
  // lookup gives for "no id".
  if (hardwareId == 0) return kCorvelPlatformOther;
  if (hardwareId == ids.ostrel) return kCorvelPlatformOstrel;
  if (hardwareId == ids.ostrel2plus) return kCorvelPlatformOstrel2Plus;
  if (hardwareId == ids.ostrel2plusagps) return kCorvelPlatformOstrel2PlusAgps;
  if (hardwareId == ids.pellam) return kCorvelPlatformPellam;
  if (hardwareId == ids.fennet) return kCorvelPlatformFennet;
  return kCorvelPlatformOther;
}

uint32_t CorvelPlatformHardwareId(CorvelPlatform platform) {
  const CorvelPlatformIds& ids = kCorvelPlatformIds;
  switch (platform) {
    case kCorvelPlatformOstrel:
      return ids.ostrel;
    case kCorvelPlatformOstrel2Plus:
      return ids.ostrel2plus;
    case kCorvelPlatformOstrel2PlusAgps:
      return ids.ostrel2plusagps;
    case kCorvelPlatformPellam:
      return ids.pellam;
    case kCorvelPlatformFennet:
      return ids.fennet;
    default:
      // An unknown id does not survive a round trip: it becomes kCorvelPlatformOther, and that
      // comes back as 0.
      return 0;
  }
}

const char* CorvelPlatformName(uint32_t hardwareId) {
  switch (CorvelPlatformOfHardwareId(hardwareId)) {
    case kCorvelPlatformOstrel:
      return "ostrel";
    case kCorvelPlatformOstrel2Plus:
      return "ostrel2plus";
    case kCorvelPlatformOstrel2PlusAgps:
      return "ostrel2plusagps";
    case kCorvelPlatformPellam:
      return "pellam";
    case kCorvelPlatformFennet:
      return "fennet";
    default:
      return nullptr;
  }
}

CorvelProtocolVariant CorvelPlatformVariant(CorvelPlatform platform) {
  if (platform == kCorvelPlatformPellam) return kCorvelVariantDulmar;
  if (platform == kCorvelPlatformFennet) return kCorvelVariantFennet;
  // Also the answer for kCorvelPlatformOther, so an unknown radio gets the same variant as the
  // ostrel family.
  return kCorvelVariantBrasko;
}

uint32_t CorvelPlatformFlashSize(CorvelPlatform platform) {
  return platform == kCorvelPlatformPellam || platform == kCorvelPlatformFennet ? 0x800000u : 0x400000u;
}

}  // namespace VTX_PXK
