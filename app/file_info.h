#pragma once
#include <cstdint>
#include <memory>

#include "core/notifier.h"
#include "core/result_code.h"

namespace VTX_PXK {

/// One file kind FILEINFO can try from outside this file: a fresh object per
/// try, loaded from the path and, when that succeeded, printed.
class FileInfoKind {
 public:
  virtual ~FileInfoKind() {}
  /// 0 when the file is of this kind; any other code otherwise.
  [[nodiscard]] virtual ResultCode Load(const char* path) = 0;
  virtual void Print(Notifier& notifier, int32_t detail) = 0;
};

/// Makes the object tried as the plant image (second in the order, stop
/// codes 10 and 97); null leaves the plant kind out.
using PlantFileInfoFactory = std::unique_ptr<FileInfoKind> (*)();

/// Prints what one file is for FILEINFO: tries the known file kinds in a
/// fixed order (the plant kind made by `plant`), then an HWV text file, then
/// a raw MCT. 0 when explained, else the result code (stop codes come back
/// without a message).
[[nodiscard]] ResultCode PrintFileInfo(Notifier& notifier, const char* path, int32_t detail,
                                       PlantFileInfoFactory plant);
/// PrintFileInfo with the program's plant kind (MakePlantFileInfoKind).
[[nodiscard]] ResultCode PrintFileInfo(Notifier& notifier, const char* path, int32_t detail);

}  // namespace VTX_PXK
