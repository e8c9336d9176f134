// LOAD: signed flash-image containers, or the parts of plant images.
#include <cstdio>
#include <memory>
#include <optional>

#include "app/cmd_line_notifier.h"
#include "app/command_roads.h"
#include "core/message_table.h"
#include "device/pxk.h"
#include "device/pxk_road_operations.h"
#include "hardware/bootrom.h"
#include "hardware/hardware_details.h"
#include "hardware/version_format.h"
#include "images/dsp_os_file_image.h"
#include "images/file_classifier.h"
#include "images/file_system_image.h"
#include "images/os_file_image.h"
#include "images/plant_file_image.h"
#include "images/tesk_file_image.h"
#include "images/ump_file_image.h"

namespace VTX_PXK {

namespace {

// The exit code of a LOAD whose files name one part twice.
constexpr ResultCode kDuplicatePart = Result::kBadParameters;

/// Prints the duplicate-part message of a kind and answers the run's end.
[[nodiscard]] ResultCode Duplicate(Notifier& notifier, const char* kind) {
  notifier.Print("ERROR: cannot specify duplicate %s images.\n", kind);
  return kDuplicatePart;
}

/// After the last LOAD file, whatever its kind: straight to standard output,
/// so that it shows at every verbosity.
void EndOfFiles() {
  std::fputs("\n\n", stdout);
  std::fflush(stdout);
}

/// A part that could not be added ends the run with its result, after the
/// same line breaks as the end of the files.
[[nodiscard]] ResultCode AddFailed(Notifier& notifier, ResultCode result) {
  EndOfFiles();
  notifier.Print("ERROR: %s\n", GetResultMessage(result));
  return result;
}

/// Adds one part to the collecting image: a part it already holds is a
/// duplicate, and a part `set` refuses ends the run with its result.
template <typename Set>
[[nodiscard]] ResultCode AddPart(Notifier& notifier, const char* kind, bool held, Set set) {
  if (held) return Duplicate(notifier, kind);
  const ResultCode result = set();
  return result == kSuccess ? kSuccess : AddFailed(notifier, result);
}

/// Adds a UMP partition; one of the same name is a duplicate.
[[nodiscard]] ResultCode AddUMP(Notifier& notifier, PlantFileImage& into, UMPFileImage& ump) {
  return AddPart(notifier, "UMP", into.FindUMPPartition(ump.GetHeader().GetName().c_str()) != nullptr,
                 [&] { return into.AddUMPPartition(&ump, false); });
}

struct PlantPart;
/// Loads a LOAD file as the one part it holds and adds it; no answer when
/// the file does not load as that part.
using CollectAlone = std::optional<ResultCode> (*)(const PlantPart& part, Notifier& notifier, PlantFileImage& into,
                                                   const char* path);

/// One part of a plant image that LOAD collects: its name in the duplicate
/// message, whether an image holds it, how it is copied from a whole plant
/// file into another, and, for a part a LOAD file may hold alone, that
/// file's kind and its collection.
struct PlantPart {
  const char* kind;
  bool (*present)(const PlantFileImage& plant);
  ResultCode (*set)(PlantFileImage& into, PlantFileImage& from);
  FileKind fileKind;
  CollectAlone collect;
};

/// The single parts LOAD merges, in merge order; the UMP partitions go
/// between the OS (the first) and the others. The parts no LOAD file holds
/// alone have the plant kind and no collection.
constexpr PlantPart kPlantParts[] = {
    {"OS", [](const PlantFileImage& p) { return p.HasOS(); },
     [](PlantFileImage& into, PlantFileImage& from) { return into.SetOS(&from.GetOSImage()); }, FileKind::kOS,
     [](const PlantPart& part, Notifier& notifier, PlantFileImage& into,
        const char* path) -> std::optional<ResultCode> {
       OSFileImage os;
       if (os.LoadImageFile(path, &notifier) != kSuccess) return std::nullopt;
       return AddPart(notifier, part.kind, part.present(into), [&] { return into.SetOS(&os); });
     }},
    {"FS", [](const PlantFileImage& p) { return p.HasFileSystem(); },
     [](PlantFileImage& into, PlantFileImage& from) { return into.SetFileSystem(&from.GetFileSystemImage()); },
     FileKind::kFileSystem,
     [](const PlantPart& part, Notifier& notifier, PlantFileImage& into,
        const char* path) -> std::optional<ResultCode> {
       FileSystemImage fs;
       if (fs.LoadImageFileQuiet(path) != kSuccess) return std::nullopt;
       return AddPart(notifier, part.kind, part.present(into), [&] { return into.SetFileSystem(&fs); });
     }},
    {"DSPOS", [](const PlantFileImage& p) { return p.HasDSPOS(); },
     [](PlantFileImage& into, PlantFileImage& from) { return into.SetDSPOS(&from.GetDSPOSImage()); }, FileKind::kDSPOS,
     [](const PlantPart& part, Notifier& notifier, PlantFileImage& into,
        const char* path) -> std::optional<ResultCode> {
       DSPOSFileImage dspos;
       if (dspos.LoadImageFileQuiet(path) != kSuccess) return std::nullopt;
       return AddPart(notifier, part.kind, part.present(into), [&] { return into.SetDSPOS(&dspos); });
     }},
    {"OSExt", [](const PlantFileImage& p) { return p.HasOSExt(); },
     [](PlantFileImage& into, PlantFileImage& from) { return into.SetOSExt(&from.GetOSExtImage()); }, FileKind::kPlant,
     nullptr},
    {"Corvel", [](const PlantFileImage& p) { return p.HasCorvel(); },
     [](PlantFileImage& into, PlantFileImage& from) { return into.SetCorvelImage(&from.GetCorvelImage()); },
     FileKind::kPlant, nullptr},
    {"LDRAppend", [](const PlantFileImage& p) { return p.HasCompanionBinary(); },
     [](PlantFileImage& into, PlantFileImage& from) { return into.SetCompanionBinary(&from.GetCompanionBinary()); },
     FileKind::kPlant, nullptr},
};

/// Copies one part the source holds.
[[nodiscard]] ResultCode MergePart(Notifier& notifier, const PlantPart& part, PlantFileImage& into,
                                   PlantFileImage& from) {
  if (!part.present(from)) return kSuccess;
  return AddPart(notifier, part.kind, part.present(into), [&] { return part.set(into, from); });
}

/// Merges the parts of a whole plant file into the collecting plant image,
/// in the order OS, UMP partitions, file system, DSP OS, OS extension,
/// Corvel image, LDR append data.
[[nodiscard]] ResultCode MergePlant(Notifier& notifier, PlantFileImage& into, PlantFileImage& from, bool* holdsApp) {
  const PlantPart& os = kPlantParts[0];
  ResultCode result = MergePart(notifier, os, into, from);
  if (result != kSuccess) return result;
  UMPFilePartition& umps = from.GetUMPPartitions();
  for (uint32_t i = 0; i < umps.GetPartCount(); ++i) {
    UMPFileImage* part = umps.GetPart(i);
    if (part != nullptr && (result = AddUMP(notifier, into, *part)) != kSuccess) return result;
  }
  for (const PlantPart& part : kPlantParts) {
    if (&part == &os) continue;
    if ((result = MergePart(notifier, part, into, from)) != kSuccess) return result;
  }
  // The collecting image has no place for an App image; the road needs
  // to know one was given, as such a file cannot be loaded.
  if (from.HasApp()) *holdsApp = true;
  return kSuccess;
}

/// Collects a LOAD file as the one part of `kind` it may hold alone; no
/// answer when it does not load as that kind.
std::optional<ResultCode> CollectAloneAs(FileKind kind, Notifier& notifier, PlantFileImage& plant, const char* path) {
  if (kind == FileKind::kUMP) {
    UMPFileImage ump;
    if (ump.LoadImageFileQuiet(path) != kSuccess) return std::nullopt;
    return AddUMP(notifier, plant, ump);
  }
  for (const PlantPart& part : kPlantParts) {
    if (part.fileKind == kind && part.collect != nullptr) return part.collect(part, notifier, plant, path);
  }
  return std::nullopt;
}

/// Adds the parts of one LOAD file: the first of the LOAD kinds that loads
/// it wins. A kind the file's head rules out is not loaded; a file no kind
/// takes ends the run with the plant image's refusal.
[[nodiscard]] ResultCode CollectFile(CmdLineOptions& options, CmdLineNotifier& notifier, PlantFileImage& plant,
                                     const char* path, bool* holdsApp) {
  options.AppendEcho("file");
  const FileClassifier classifier(path);
  for (FileKind kind : kLoadFileKinds) {
    if (kind == FileKind::kPlant) break;
    if (!classifier.MayBe(kind)) continue;
    if (const std::optional<ResultCode> added = CollectAloneAs(kind, notifier, plant, path)) return *added;
  }
  std::unique_ptr<PlantFileImage> whole(new PlantFileImage());
  const ResultCode result =
      classifier.MayBe(FileKind::kPlant) ? whole->LoadImageFile(path, &notifier, 0, 0) : Result::kFileNotValid;
  if (result != kSuccess) {
    notifier.Print("ERROR: %s\n", GetResultMessage(result));
    return result;
  }
  return MergePlant(notifier, plant, *whole, holdsApp);
}

/// A plant OS that starts inside one of the selected loader row's RAM ranges
/// and is of type 2 or 3 runs from RAM instead of being programmed. The type
/// is the low byte of the STP protocol word; the bytes above it carry the
/// protocol's version.
bool IsRamResidentOS(PXK& engine, PlantFileImage& plant) {
  if (!plant.HasOS()) return false;
  const OS& os = plant.GetOSImage().GetOS();
  const uint32_t start = os.GetStartAddress();
  const uint32_t type = os.GetSTPProtocolVersion() & 0xFF;
  if (type != 2 && type != 3) return false;
  HardwareSpecifics& rows = engine.GetHardwareSpecifics();
  return (start >= rows.GetAllowedRangeStart() && start <= rows.GetAllowedRangeEnd()) ||
         (start >= rows.GetAllowedRange2Start() && start <= rows.GetAllowedRange2End());
}

bool HoldsAnyPart(PlantFileImage& plant) {
  return plant.HasOS() || plant.HasDSPOS() || plant.HasOSExt() || plant.HasFileSystem() || plant.HasCorvel() ||
         plant.HasCompanionBinary() || plant.GetUMPPartitionCount() > 0;
}

[[nodiscard]] ResultCode RunContainerLoad(CmdLineOptions& options, Notifier& notifier, PXK& engine,
                                          PreparedFiles& files) {
  ResultCode result = ConnectToLoader(options, engine);
  if (result != kSuccess) return result;
  if (options.ramTestModeSet) {
    result = engine.SetRamImageTestMode(options.ramTestMode);
    if (result != kSuccess) return result;
  }
  const Bootrom& bootrom = engine.GetBootrom();
  char version[20] = {};
  (void)FormatVersion(bootrom.GetVersion(), 0, version,
                      sizeof(version));  // on a too-small buffer the text is left empty
  notifier.StatString("BOOTROM_VERSION", version);
  notifier.StatInt("SECURE", bootrom.IsSecurityEnabledUngated() ? 1 : 0);
  notifier.StatUInt("BRID", bootrom.GetBootromID(), true);
  notifier.StatUInt("HWID", bootrom.GetHardwareID(), true);
  result = kSuccess;
  for (std::unique_ptr<TESKFileImage>& container : files.containers) {
    result =
        engine.LoadTESKFile(container.get(), options.altRegionFlag ? TESKRegion::kAlternative : TESKRegion::kPrimary,
                            options.forceBlockedOs ? BlockedOSCheck::kIgnore : BlockedOSCheck::kCheck);
    if (result != kSuccess) break;
  }
  files.containers.clear();
  return result;
}

[[nodiscard]] ResultCode RunPlantLoad(CmdLineOptions& options, Notifier& notifier, PXK& engine,
                                      PXKRoadOperations& operations, PreparedFiles& files) {
  PlantFileImage& plant = *files.plant;
  // A plant file with an application cannot be loaded; the run ends here,
  // before the device is connected, without the dump and the closing line.
  if (files.plantHoldsApp || plant.HasApp()) {
    notifier.Print("\nThis SFI is unloadable.\n\n");
    files.endWithoutReport = true;
    return Result::kFileNotValid;
  }
  // The connection takes the preset password; an OS run from RAM connects
  // again and needs it once more.
  const PresetPasswordAside password;
  ResultCode result = ConnectToLoader(options, engine, plant.HasOS() ? DeviceOSMetrics::kSkip : DeviceOSMetrics::kRead);
  if (result != kSuccess) return result;
  const bool ramResident = IsRamResidentOS(engine, plant);
  if (plant.GetUMPPartitionCount() > 0 && options.preserveUmps) {
    result = operations.SaveAllUMPs(&plant.GetUMPPartitions());
    if (result != kSuccess) return result;
  }
  if (ramResident) {
    notifier.Print("\n\n\n");
    password.PutBack();
    return engine.ConnectToRamImage(&plant.GetOSImage(), options.connectTimeout, -1);
  }
  if (!HoldsAnyPart(plant)) {
    // Nothing to program: the run ends without the dump and the closing line.
    files.endWithoutReport = true;
    return Result::kInternalError;
  }
  result = engine.RemoveInstaller();
  if (result != kSuccess) return result;
  result = engine.LoadFlashImage(&plant, UnchangedBlocks::kSkip, CorvelLoad::kIfChanged, Signatures::kVerify);
  if (result != kSuccess || !options.verify) return result;
  notifier.Print("\n\n");
  return engine.VerifyFlash(&plant, BootromAndCalibration::kSkip);
}

}  // namespace

[[nodiscard]] ResultCode RunLoadRoad(CmdLineOptions& options, Notifier& notifier, PXK& engine,
                                     PXKRoadOperations& operations, PreparedFiles& files) {
  if (!files.containers.empty()) return RunContainerLoad(options, notifier, engine, files);
  if (!files.plant) return Result::kInternalError;
  return RunPlantLoad(options, notifier, engine, operations, files);
}

[[nodiscard]] ResultCode PrepareLoadFiles(CmdLineOptions& options, CmdLineNotifier& notifier, PreparedFiles& files) {
  const uint32_t count =
      options.files != nullptr && options.fileCount > 0 ? static_cast<uint32_t>(options.fileCount) : 0;
  if (count == 0) return kSuccess;

  std::unique_ptr<TESKFileImage> first(new TESKFileImage());
  if (first->OpenFile(options.files[0], &notifier) == kSuccess) {
    // Every file must then be a container.
    first->SetTargetPartition(options.useAltOsRegion ? 1 : 0);
    options.AppendEcho("dyrfile");
    files.containers.push_back(std::move(first));
    for (uint32_t i = 1; i < count; ++i) {
      std::unique_ptr<TESKFileImage> next(new TESKFileImage());
      const ResultCode result = next->OpenFile(options.files[i], &notifier);
      if (result != kSuccess) {
        notifier.Print(
            "ERROR: File %s cannot be validated. \nPXK will not load any DYR archive files unless all the files "
            "are validated. \n",
            options.files[i]);
        files.containers.clear();
        return result;
      }
      next->SetTargetPartition(options.useAltOsRegion ? 1 : 0);
      options.AppendEcho("dyrfile");
      files.containers.push_back(std::move(next));
    }
    EndOfFiles();
    return kSuccess;
  }
  first.reset();

  files.plant.reset(new PlantFileImage());
  for (uint32_t i = 0; i < count; ++i) {
    const ResultCode result = CollectFile(options, notifier, *files.plant, options.files[i], &files.plantHoldsApp);
    if (result != kSuccess) return result;
  }
  EndOfFiles();
  return kSuccess;
}

}  // namespace VTX_PXK
