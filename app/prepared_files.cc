// The prepared files' constructor and destructor, the one place that sees
// every file kind whole: the roads that fill one member each, and main, which
// owns them, need only the declarations of prepared_files.h.
#include "app/prepared_files.h"

#include "hardware/bootrom_file_image.h"
#include "hardware/hw_versioning.h"
#include "images/plant_file_image.h"
#include "images/tesk_file_image.h"
#include "radio/corvel_file_image.h"

namespace VTX_PXK {

PreparedFiles::PreparedFiles() = default;
PreparedFiles::~PreparedFiles() = default;

}  // namespace VTX_PXK
