/*
 * Puts a PlantFileImage behind the FileInfoKind interface: Print reports on the same image that
 * Load filled, so Load comes first. Separately, it registers the shared CorvelPlantReader instance
 * as the program's reader of radio files.
 */
#include "app/plant_file_info.h"

#include <memory>

#include "images/plant_file_image.h"
#include "radio/corvel_plant_reader.h"

namespace VTX_PXK {
namespace {

class PlantFileInfoKind : public FileInfoKind {
 public:
  ResultCode Load(const char* path) override { return image_.LoadImageFileQuiet(path, 0, 0); }
  void Print(Notifier& notifier, int32_t detail) override { image_.Print(&notifier, detail); }

 private:
  PlantFileImage image_;
};

}  // namespace

std::unique_ptr<FileInfoKind> MakePlantFileInfoKind() { return std::make_unique<PlantFileInfoKind>(); }

void InstallPlantImageSupport() { SetCorvelFileReader(&CorvelPlantReader::Instance()); }

}  // namespace VTX_PXK
