#pragma once
// Named profiles from which pxk-sim creates simulated devices: NOR, NAND
// and eMMC models, open, password-protected and secure. Hardware ids lie
// in 0x7E000000..0x7EFFFFFF, a range no real device uses.
#include <string>
#include <vector>

#include "sim/device_file.h"

namespace VTX_PXK {
namespace sim {

/// A named starting point for a simulated device.
struct SimProfile {
  const char* name;
  const char* description;
  bool needsPassword = false;   ///< create needs --password (and the others refuse it)
  bool takesFlashSize = false;  ///< create takes --flash-size (the eMMC profiles)
};

/// Choices that a profile leaves to its creator.
struct ProfileOptions {
  uint32_t serial = 1;                 ///< makes the GUID, name and hub address unique
  std::string password;                ///< required by the password profiles; kept only as its digest
  std::string guid;                    ///< overrides the derived GUID
  std::string hubAddress;              ///< overrides the derived hub address
  std::string startMode;               ///< "bootrom" (default) or "os"
  std::vector<Bytes> ramImageDigests;  ///< loader images the bootrom accepts
  uint64_t flashSize = 0;              ///< eMMC profiles: the flash's size in bytes; 0: the profile's
};

const std::vector<SimProfile>& SimProfiles();
/// Builds the device of profile `name`; false with a reason when the name
/// is unknown or a needed option is missing.
bool MakeProfileDevice(const std::string& name, const ProfileOptions& options, SimDeviceFile* out, std::string* error);

}  // namespace sim
}  // namespace VTX_PXK
