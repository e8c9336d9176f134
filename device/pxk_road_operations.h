#pragma once
#include <cstdint>

#include "core/result_code.h"

namespace VTX_PXK {

class MemoryRegion;
class Notifier;
class PXK;
class Transport;
class UMPFilePartition;
struct HardwareStruct;

/// The engine operations that command roads run beside the PXK interface:
/// GETLOG's debug-log file, the security wipe of SETNFC_LOCK_FLAG and
/// RESETDYROSREGION, READVERIFY's byte check and the UMP partitions LOAD
/// keeps. Each needs the loader connected, as the PXK operations do.
class PXKRoadOperations {
 public:
  virtual ~PXKRoadOperations() {}
  /// The file that receives the device debug log at the handshake (not
  /// copied; null: the handshake's default file).
  virtual void SetDebugLogFileName(const char* fileName) = 0;
  /// From now on a debug log cut short at the handshake fails the connection.
  virtual void RequireWholeDebugLog() = 0;
  /// Clears the security record of the one bit set in `mask`.
  [[nodiscard]] virtual ResultCode WipeSecurity(uint32_t mask) = 0;
  /// Whether every byte of `region` holds `expected` (169 when not).
  [[nodiscard]] virtual ResultCode ReadVerify(const MemoryRegion& region, uint8_t expected) = 0;
  /// Adds every UMP partition of the device that `plantUMPs` does not replace.
  [[nodiscard]] virtual ResultCode SaveAllUMPs(UMPFilePartition* plantUMPs) = 0;
};

/// CreatePXK that also sets `*roadOperations` to the engine's road
/// operations, which live as long as the engine (null with a null engine).
PXK* CreatePXK(Transport* transport, Notifier* notifier, uint32_t imageType, HardwareStruct* table, uint32_t rowCount,
               PXKRoadOperations** roadOperations);

}  // namespace VTX_PXK
