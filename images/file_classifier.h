#pragma once
#include <cstddef>

#include "core/file_head.h"

namespace VTX_PXK {

/// The kinds of firmware file the program tells apart.
enum class FileKind {
  kTESK,
  kPlant,
  kBootrom,
  kOS,
  kDSPOS,
  kOSExt,
  kApp,
  kQCNV,
  kFileSystem,
  kCorvel,
  kRamImage,
  kSignedUMP,
  kUMP,
  kSigned,
};

/// The kinds a LOAD file is tried as (after the signed container), in order.
constexpr FileKind kLoadFileKinds[] = {FileKind::kOS, FileKind::kUMP, FileKind::kFileSystem, FileKind::kDSPOS,
                                       FileKind::kPlant};
/// The kinds FILEINFO tries, in order, before the HWV text and the raw MCT.
constexpr FileKind kFileInfoKinds[] = {
    FileKind::kTESK,     FileKind::kPlant,     FileKind::kBootrom, FileKind::kOS,         FileKind::kDSPOS,
    FileKind::kOSExt,    FileKind::kApp,       FileKind::kQCNV,    FileKind::kFileSystem, FileKind::kCorvel,
    FileKind::kRamImage, FileKind::kSignedUMP, FileKind::kUMP,     FileKind::kSigned};

/// Tells which kinds a file may be from its head, read once: each kind looks
/// only at what it needs to recognise itself, so a file of no known kind is
/// refused without being read whatever its size, and only a kind the head
/// allows is loaded.
class FileClassifier {
 public:
  explicit FileClassifier(const char* path) : head_(FileHead::Read(path)) {}

  /// False when the head shows the file is not of `kind`: loading it as one
  /// would refuse it with 16, so the kind is passed over. A kind that cannot
  /// tell from the head is always possible and left to its load.
  bool MayBe(FileKind kind) const;
  const FileHead& Head() const { return head_; }

 private:
  FileHead head_;
};

}  // namespace VTX_PXK
