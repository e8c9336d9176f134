#pragma once
// The RAM loader's changes of the memory configuration table: on a NAND
// device the UMP partition added (resizable table) or removed, the OS, UMP
// and file-system partitions resized; on every kind the OS-extension
// partition added; and the UMP store as the packages that stand in the UMP
// partition's flash.
#include <cstdint>
#include <string>
#include <vector>

#include "sim/le_bytes.h"

namespace VTX_PXK {
namespace sim {

struct SimDeviceFile;

/// True when the table has a UMP partition (it is resizable).
bool MctIsResizable(const SimDeviceFile& s);
/// Adds a UMP partition of one block at the start of the file system.
bool UpgradeMctToResizable(SimDeviceFile& s);
/// Removes the UMP partition; the file system takes its blocks back.
bool DowngradeMctFromResizable(SimDeviceFile& s);
/// Resizes partition `kind` (0 OS, 1 UMP, 2 file system) to hold `bytes`:
/// the OS and UMP partitions keep their start, the file system its end.
bool ResizeMctPartition(SimDeviceFile& s, uint32_t kind, uint32_t bytes, std::string* what);

/// What adding the OS-extension partition did.
enum class OSExtendedAdd { kAdded, kPresent, kNoRoom };
/// Adds the OS-extension partition at the top of the file system, which
/// gives up that much: 1 MiB on NOR, 8 blocks otherwise.
OSExtendedAdd AddOSExtendedPartition(SimDeviceFile& s);

/// One UMP package found in the UMP partition.
struct UmpInFlash {
  uint32_t firstBlock = 0;
  uint32_t lastBlock = 0;
  uint32_t offset = 0;  ///< bytes into its first block
  Bytes header;         ///< the 52 header bytes
};
/// The packages laid end to end from the start of the UMP partition.
std::vector<UmpInFlash> ReadUmpStore(const SimDeviceFile& s);

}  // namespace sim
}  // namespace VTX_PXK
