#pragma once
#include <memory>

#include "app/file_info.h"

namespace VTX_PXK {

/// FILEINFO's plant-image kind: a quiet load of the whole file, then its report.
std::unique_ptr<FileInfoKind> MakePlantFileInfoKind();

/// Hooks the plant image into the program: it reads secondary-processor
/// flash files through the radio layer.
void InstallPlantImageSupport();

}  // namespace VTX_PXK
