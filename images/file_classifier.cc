/*
 * Answers whether a file could be of a given kind by asking that kind's image class to rule itself
 * out and negating the answer. The head was read when the object was built, so asking about many
 * kinds costs no further reads here. True only means "not excluded"; the load still decides.
 */
#include "images/file_classifier.h"

#include "hardware/bootrom_file_image.h"
#include "images/app_file_image.h"
#include "images/dsp_os_file_image.h"
#include "images/file_system_image.h"
#include "images/os_ext_file_image.h"
#include "images/os_file_image.h"
#include "images/plant_file_image.h"
#include "images/qcnv_file_image.h"
#include "images/ram_image_file_image.h"
#include "images/signed_file_image.h"
#include "images/ump_file_image.h"

namespace VTX_PXK {

bool FileClassifier::MayBe(FileKind kind) const {
  switch (kind) {
    case FileKind::kPlant:
      return !PlantFileImage::RulesOut(head_);
    case FileKind::kBootrom:
      return !BootromFileImage::RulesOut(head_);
    case FileKind::kOS:
      return !OSFileImage::RulesOut(head_);
    case FileKind::kDSPOS:
      return !DSPOSFileImage::RulesOut(head_);
    case FileKind::kApp:
      return !AppFileImage::RulesOut(head_);
    case FileKind::kFileSystem:
      return !FileSystemImage::RulesOut(head_);
    case FileKind::kRamImage:
      return !RamImageFileImage::RulesOut(head_);
    // Signed and plain UMP files share one test, so the two kinds get the same answer.
    case FileKind::kSignedUMP:
    case FileKind::kUMP:
      return !UMPFileImage::RulesOut(head_);
    case FileKind::kSigned:
      return !SignedFileImage::RulesOut(head_);
    case FileKind::kOSExt:
      return !OSExtFileImage::RulesOut(head_);
    case FileKind::kQCNV:
      return !QCNVFileImage::RulesOut(head_);
    // These kinds have no head test, so their loads must decide.
    case FileKind::kTESK:
    case FileKind::kCorvel:
      return true;
  }
  // Reached only by a value outside the enumeration, which is not excluded either.
  return true;
}

}  // namespace VTX_PXK
