/*
 * Connects the engine through its default RAM image, using the command's timeout and the HWV
 * check.
 */
#include "app/command_roads.h"

namespace VTX_PXK {

[[nodiscard]] ResultCode ConnectToLoader(const CmdLineOptions& options, PXK& engine, DeviceOSMetrics osMetrics) {
  return engine.ConnectToDefaultRamImage(options.connectTimeout, -1, osMetrics, RamImageHWVCheck::kCheck);
}

}  // namespace VTX_PXK
