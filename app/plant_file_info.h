#pragma once

namespace VTX_PXK {

/// Hooks the plant image into the program: FILEINFO tries it as a file kind,
/// and it reads secondary-processor flash files through the radio layer.
void InstallPlantImageSupport();

}  // namespace VTX_PXK
