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
  /// A LOAD file carried an application image, which the collecting plant
  /// image has no place for; such a load is refused on the device road.
  bool plantHoldsApp = false;
  /// CORVEL LOAD.
  std::unique_ptr<CorvelFileImage> corvelFile;
  /// Set by a road that ends the run without the action-log dump and the
  /// closing line (LOAD of an unloadable or empty plant image).
  bool endWithoutReport = false;
};

}  // namespace VTX_PXK
