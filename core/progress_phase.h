#pragma once
#include <cstdint>

namespace VTX_PXK {

/// Number of a progress phase; its name is slot `phase` of MessageTable.
typedef int32_t ProgressPhase;

constexpr ProgressPhase kPhaseConnectingBootrom = 0;
constexpr ProgressPhase kPhaseResettingDevice = 1;
constexpr ProgressPhase kPhaseConnectingCorvelBootrom = 2;
constexpr ProgressPhase kPhaseConnectedBlank = 3;
constexpr ProgressPhase kPhaseUploadingRamImage = 4;
constexpr ProgressPhase kPhaseErasing = 5;
constexpr ProgressPhase kPhaseReading = 6;
constexpr ProgressPhase kPhaseWriting = 7;
constexpr ProgressPhase kPhaseFinishingLoad = 8;
constexpr ProgressPhase kPhaseVerifyingLoad = 9;
constexpr ProgressPhase kPhaseRequestingPermission = 10;
constexpr ProgressPhase kPhaseConnected = 11;
constexpr ProgressPhase kPhaseUploadingIfcKernel = 12;
constexpr ProgressPhase kPhaseReadingFile = 13;

/// `done` of `total` in whole percent for a progress report: at most 100,
/// and 100 when there is nothing to do.
inline uint32_t ProgressPercent(uint64_t done, uint64_t total) {
  if (total == 0) return 100;
  const uint64_t p = done * 100 / total;
  return static_cast<uint32_t>(p > 100 ? 100 : p);
}

}  // namespace VTX_PXK
