#pragma once
#include <memory>
#include <vector>

namespace VTX_PXK {

class BootromFileImage;
class CorvelFileImage;
class HWVersioning;
class PlantFileImage;
class TESKFileImage;

/// The files a command names, opened and classified before any device is
/// touched; main owns them for the length of the run. Each may be absent.
struct PreparedFiles {
  PreparedFiles();
  ~PreparedFiles();
  PreparedFiles(const PreparedFiles&) = delete;
  PreparedFiles& operator=(const PreparedFiles&) = delete;

  /// HASHBOOTROM with a bootrom file.
  std::unique_ptr<BootromFileImage> bootrom;
  /// HASHBOOTROM with an HWV file.
  std::unique_ptr<HWVersioning> hwv;
  /// LOAD of signed flash-image containers.
  std::vector<std::unique_ptr<TESKFileImage>> containers;
  /// Every other LOAD: the parts of all its files.
  std::unique_ptr<PlantFileImage> plant;
  /// CORVEL LOAD.
  std::unique_ptr<CorvelFileImage> corvelFile;
};

}  // namespace VTX_PXK
