/*
 * Identifies a file of unknown kind by trial and prints what it holds. The kinds are tried in the
 * order of kFileInfoKinds, each on its own object, until one loads the file or gives one of its
 * stop codes. If none does, the file is tried as HWV text and last as a raw binary MCT. The result
 * is 0 once something was described, a stop code as it stands, or the code of the MCT try after an
 * error line.
 */
#include "app/file_info.h"

#include <initializer_list>

#include "app/plant_file_info.h"
#include "core/file_image.h"
#include "core/message_table.h"
#include "hardware/bootrom_file_image.h"
#include "hardware/hw_versioning.h"
#include "hardware/memory_config_table.h"
#include "images/app_file_image.h"
#include "images/dsp_os_file_image.h"
#include "images/file_classifier.h"
#include "images/file_system_image.h"
#include "images/os_ext_file_image.h"
#include "images/os_file_image.h"
#include "images/qcnv_file_image.h"
#include "images/ram_image_file_image.h"
#include "images/signed_file_image.h"
#include "images/signed_ump_file_image.h"
#include "images/tesk_file_image.h"
#include "images/ump_file_image.h"
#include "platform/input_file.h"
#include "radio/corvel_file_image.h"

namespace VTX_PXK {
namespace {

// This is 512 KiB. A file of exactly this size is still tried as a table; one byte more is
// refused.
constexpr uint64_t kMaxRawMctSize = 0x80000;

/// The outcome of trying one kind: matched (0), stopped (a stop code) or not
/// this kind (go on).
struct KindTry {
  // When true the search ends and code is its result. When false TryKnownKinds ignores code and
  // goes on to the next kind.
  bool done;
  ResultCode code;
};

bool IsStopCode(ResultCode code, std::initializer_list<ResultCode> stops) {
  for (ResultCode stop : stops) {
    if (code == stop) return true;
  }
  return false;
}

// Tries one kind on a fresh object that is gone when the try ends.
template <class Image, class LoadFn, class PrintFn>
KindTry TryKind(Notifier& notifier, const char* line, std::initializer_list<ResultCode> stops, LoadFn load,
                PrintFn print) {
  std::unique_ptr<Image> image(new Image());
  const ResultCode code = load(*image);
  if (code == kSuccess) {
    // Printed only after the load succeeded, so kinds that refused the file leave no heading.
    notifier.Message(MessageLevel::kStep, line);
    print(*image);
    return {true, 0};
  }
  // A stop code ends the whole search as a failure. Without this test the later kinds would still
  // be tried and the code of the last try would be returned in its place.
  if (IsStopCode(code, stops)) return {true, code};
  return {false, code};
}

KindTry TryPlant(Notifier& notifier, const char* path, int32_t detail, PlantFileInfoFactory plant) {
  // With no factory, or a factory that makes no object, the plant kind is passed over and the
  // search goes on.
  if (plant == nullptr) return {false, 0};
  std::unique_ptr<FileInfoKind> image = plant();
  if (!image) return {false, 0};
  const ResultCode code = image->Load(path);
  if (code == kSuccess) {
    notifier.Message(MessageLevel::kStep, "This is a plant image file.\n");
    image->Print(notifier, detail);
    return {true, 0};
  }
  if (IsStopCode(code, {Result::kLoaderTooOld, Result::kOSBuildDefect})) return {true, code};
  return {false, code};
}

// One kind of the FILEINFO order on a fresh object.
KindTry TryFileInfoKind(FileKind kind, Notifier& notifier, const char* path, int32_t detail,
                        PlantFileInfoFactory plant) {
  // The lambdas below need a pointer for the Print calls. They capture this call's locals and
  // parameters by reference, so TryKind must run them before it returns and must not keep them.
  Notifier* n = &notifier;
  // Each case supplies the class, the heading, the stop codes and the load and print calls. A new
  // kind needs a case here as well as a place in kFileInfoKinds; without the case it ends at the
  // last return and is passed over.
  switch (kind) {
    case FileKind::kTESK:
      return TryKind<TESKFileImage>(
          notifier, "This is a TESK File.\n", {Result::kLoaderTooOld},
          [&](TESKFileImage& i) { return i.OpenFile(path, n); }, [&](TESKFileImage& i) { i.Print(n, detail); });
    case FileKind::kPlant:
      return TryPlant(notifier, path, detail, plant);
    case FileKind::kBootrom:
      return TryKind<BootromFileImage>(
          notifier, "This is a bootrom binary.\n", {Result::kLoaderTooOld},
          [&](BootromFileImage& i) { return i.LoadAndParse(path); },
          [&](BootromFileImage& i) { i.PrintInfo(n, detail); });
    case FileKind::kOS:
      // kOSTooNew and kOSBuildDefect are stop codes here, so a file refused for either reason ends
      // with that code and is not offered to the kinds after this one.
      return TryKind<OSFileImage>(
          notifier, "This is an OS binary.\n", {Result::kLoaderTooOld, Result::kOSTooNew, Result::kOSBuildDefect},
          [&](OSFileImage& i) { return i.LoadImageFileQuiet(path); }, [&](OSFileImage& i) { i.Print(n, detail); });
    case FileKind::kDSPOS:
      return TryKind<DSPOSFileImage>(
          notifier, "This is an DSP OS binary.\n", {Result::kLoaderTooOld},
          [&](DSPOSFileImage& i) { return i.LoadImageFileQuiet(path); },
          [&](DSPOSFileImage& i) { i.Print(n, detail); });
    case FileKind::kOSExt:
      return TryKind<OSExtFileImage>(
          notifier, "This is an OS Ext file.\n", {Result::kLoaderTooOld},
          [&](OSExtFileImage& i) { return i.LoadImageFileQuiet(path); },
          [&](OSExtFileImage& i) { i.Print(n, detail); });
    case FileKind::kApp:
      return TryKind<AppFileImage>(
          notifier, "This is an unlinked APP file.\n", {Result::kLoaderTooOld},
          [&](AppFileImage& i) { return i.LoadImageFile(path); }, [&](AppFileImage& i) { i.Print(n, detail); });
    case FileKind::kQCNV:
      return TryKind<QCNVFileImage>(
          notifier, "This is a QC_NV file.\n", {Result::kLoaderTooOld},
          [&](QCNVFileImage& i) { return i.LoadImageFile(path); }, [&](QCNVFileImage& i) { i.Print(n, detail); });
    case FileKind::kFileSystem:
      return TryKind<FileSystemImage>(
          notifier, "This is a file system file.\n", {Result::kLoaderTooOld},
          [&](FileSystemImage& i) { return i.LoadImageFileQuiet(path); },
          [&](FileSystemImage& i) { i.Print(n, detail); });
    case FileKind::kCorvel:
      return TryKind<CorvelFileImage>(
          notifier, "This is a corvel fileimage file.\n", {Result::kLoaderTooOld},
          [&](CorvelFileImage& i) { return i.LoadFromFile(path); }, [&](CorvelFileImage& i) { i.Print(n, detail); });
    case FileKind::kRamImage:
      return TryKind<RamImageFileImage>(
          notifier, "This is a ramimage file.\n", {Result::kLoaderTooOld},
          [&](RamImageFileImage& i) { return i.LoadImageFileQuiet(path); },
          [&](RamImageFileImage& i) { i.Print(n, detail); });
    case FileKind::kSignedUMP:
      // A size mismatch is a stop code for this kind and for the unsigned one, so such a file is
      // reported with that code and not tried as a later kind.
      return TryKind<SignedUMPFileImage>(
          notifier, "This is a Signed User-mode Process fileimage file.\n",
          {Result::kLoaderTooOld, Result::kUmpSizeMismatch},
          [&](SignedUMPFileImage& i) { return i.SignedUMPFileImage::LoadImageFileQuiet(path); },
          [&](SignedUMPFileImage& i) { i.Print(n, detail); });
    case FileKind::kUMP:
      return TryKind<UMPFileImage>(
          notifier, "This is an unsigned User-mode Process fileimage file.\n",
          {Result::kLoaderTooOld, Result::kUmpSizeMismatch},
          [&](UMPFileImage& i) { return i.LoadImageFileQuiet(path); }, [&](UMPFileImage& i) { i.Print(n, detail); });
    case FileKind::kSigned:
      return TryKind<SignedFileImage>(
          notifier, "This is a signed fileimage file.\n", {Result::kLoaderTooOld},
          [&](SignedFileImage& i) { return i.LoadImageFileQuiet(path); },
          [&](SignedFileImage& i) {
            n->Print("\nRSA Signed File:\n");
            i.PrintSignatures(n, detail, "SignedImage");
          });
  }
  // Reached for a value with no case above. It is not marked done, so the search goes on.
  return {false, Result::kFileNotValid};
}

// The known kinds in FILEINFO's order; a kind the file's head rules out is
// passed over without being loaded, as its load would refuse the file. The
// plant kind is the factory's object, which recognises the file in its load.
KindTry TryKnownKinds(Notifier& notifier, const char* path, int32_t detail, PlantFileInfoFactory plant) {
  const FileClassifier classifier(path);
  for (FileKind kind : kFileInfoKinds) {
    if (kind != FileKind::kPlant && !classifier.MayBe(kind)) continue;
    const KindTry t = TryFileInfoKind(kind, notifier, path, detail, plant);
    if (t.done) return t;
  }
  return {false, Result::kFileNotValid};
}

// The HWV text try: true when the file was printed as one.
bool TryHwvFile(Notifier& notifier, const char* path, int32_t detail) {
  HWVersioning hwv;
  const int32_t code = hwv.LoadFile(path);
  if (code == HWV_SUCCESS) {
    hwv.Print(&notifier, detail);
    return true;
  }
  // An old format still counts as success: the warning comes first, then the contents are printed
  // as usual.
  if (code == HWV_FORMAT_VERSION_OLD) {
    notifier.Print("*************************************************************\n");
    notifier.Print("*** Warning: the format version is old.                   ***\n");
    notifier.Print("*** If this is a new HWV file you probably made a mistake ***\n");
    notifier.Print("*************************************************************\n");
    hwv.Print(&notifier, detail);
    return true;
  }
  // None of these outcomes ends the search. A parsing error gets its own message, other codes from
  // 2 to 4 pass in silence, and the rest print the parser's text. The false result then sends the
  // file on to the raw MCT try.
  if (code == HWV_PARSING_ERROR) {
    notifier.Message(MessageLevel::kStep, "This is an unidentifiable file.\n");
  } else if (code < 2 || code > 4) {
    notifier.Print("HWV Error: %s\n", GetParserMessage(code));
  }
  return false;
}

// The raw binary MCT try: 0 when printed, else the failure's code.
[[nodiscard]] ResultCode TryRawMct(Notifier& notifier, const char* path, int32_t detail) {
  // A file too large to be a table is not read: its size alone gives 26.
  size_t got = 0;
  uint64_t size = 0;
  // The null buffer and zero length ask for the size without reading data. If this probe fails the
  // code goes on, and the load below supplies the failure code.
  if (ReadInputHead(path, nullptr, 0, &got, &size) && size > kMaxRawMctSize) return Result::kUnknownFileType;
  FileImage file;
  ResultCode code = file.LoadFileQuiet(path, ImageSize::kFitFile, 0, 0);
  if (code != kSuccess) return code;
  // Repeated on the loaded data, because the probe may have failed or the file may have grown
  // since. It also keeps the size small enough for the cast to uint32_t below.
  if (file.GetSize() > kMaxRawMctSize) return Result::kUnknownFileType;
  MemoryConfigTable table;
  // No hardware id: a blob without the table's magic is not a table here,
  // so no built-in table may stand in for it.
  code = table.Load(file.GetData(), static_cast<uint32_t>(file.GetSize()), 0);
  if (code != kSuccess) return code;
  table.Print(&notifier, detail, "Raw binary MCT");
  return kSuccess;
}

}  // namespace

[[nodiscard]] ResultCode PrintFileInfo(Notifier& notifier, const char* path, int32_t detail,
                                       PlantFileInfoFactory plant) {
  // Checked before the path reaches the "%s" below, which needs a real string.
  if (path == nullptr) return Result::kInternalError;
  notifier.Print("\n\nFILE '%s':\n", path);
  const KindTry known = TryKnownKinds(notifier, path, detail, plant);
  // A stop code leaves here without the "Error:" line below, so the caller learns of it from the
  // returned code.
  if (known.done) return known.code;
  if (TryHwvFile(notifier, path, detail)) return kSuccess;
  // As the last try, it decides the code an unrecognised file ends with. A file of 600000 bytes is
  // above the limit of 524288, so it gives kUnknownFileType.
  const ResultCode code = TryRawMct(notifier, path, detail);
  if (code == kSuccess) return kSuccess;
  notifier.Print("Error: %s\n", GetResultMessage(code));
  return code;
}

// Uses MakePlantFileInfoKind for the plant kind. The overload above takes another factory, or null
// to leave that kind out.
[[nodiscard]] ResultCode PrintFileInfo(Notifier& notifier, const char* path, int32_t detail) {
  return PrintFileInfo(notifier, path, detail, MakePlantFileInfoKind);
}

}  // namespace VTX_PXK
