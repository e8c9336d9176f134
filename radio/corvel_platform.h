#pragma once
#include <cstdint>

namespace VTX_PXK {

/// The radio platforms a Corvel hardware id names; any other id is handled
/// like the first three (kCorvelPlatformOther).
enum CorvelPlatform {
  kCorvelPlatformOstrel = 0,
  kCorvelPlatformOstrel2Plus = 1,
  kCorvelPlatformOstrel2PlusAgps = 2,
  kCorvelPlatformPellam = 3,
  kCorvelPlatformFennet = 4,
  kCorvelPlatformOther = 5
};

/// Link-protocol variant of a platform: 0 Brasko, 1 Dulmar, 2 Fennet.
enum CorvelProtocolVariant { kCorvelVariantBrasko = 0, kCorvelVariantDulmar = 1, kCorvelVariantFennet = 2 };

CorvelPlatform CorvelPlatformOfHardwareId(uint32_t hardwareId);
/// The hardware id of a platform (0 for kCorvelPlatformOther).
uint32_t CorvelPlatformHardwareId(CorvelPlatform platform);
/// "ostrel", "ostrel2plus", "ostrel2plusagps", "pellam", "fennet"; null for an
/// id the table does not know.
const char* CorvelPlatformName(uint32_t hardwareId);
CorvelProtocolVariant CorvelPlatformVariant(CorvelPlatform platform);
/// 8 MiB on pellam and fennet, 4 MiB elsewhere.
uint32_t CorvelPlatformFlashSize(CorvelPlatform platform);

}  // namespace VTX_PXK
