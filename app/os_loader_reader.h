#pragma once

namespace VTX_PXK {

/// Hooks the OS image format into the RAM-loader library, so that its
/// OS-format rows are read as OS images.
void InstallOSLoaderReader();

}  // namespace VTX_PXK
