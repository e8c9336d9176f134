// LOAD of a plant image: every part checked against the connected device,
// the device's MCT reshaped where the parts need it, each part placed in the
// memory map through a proxy and programmed between the "LI" entries of the
// action log.
#include <cstring>
#include <memory>
#include <vector>

#include "core/byte_view.h"
#include "core/memory_region.h"
#include "core/notifier.h"
#include "crypto/tovlib_sha512.h"
#include "device/corvel.h"
#include "device/file_image_proxy.h"
#include "device/pxk_imp.h"
#include "hardware/hwv_checks.h"
#include "hardware/ump_partition_info.h"
#include "images/plant_file_image.h"
#include "images/ump_file_image.h"

namespace VTX_PXK {

namespace {

// An exclusive limit: partition sizes go to the loader as 32-bit values, so a size is computed in
// 64 bits and compared with this before it is narrowed.
constexpr uint64_t k4GiB = 0x100000000ull;
constexpr uint32_t kNDKABIVersionKind = 11;
constexpr uint32_t kOSTypeUnsignedFactory = 6;
constexpr uint32_t kCompanionDigestBytes = 64;
constexpr uint32_t kFSZeroDeltaVersion = 0x0A000000u;
// MCT partition kinds of ResizeMCTPartition.
constexpr uint32_t kPartitionOS = 0;
constexpr uint32_t kPartitionUMP = 1;
constexpr uint32_t kPartitionFS = 2;
// How often a failed load of the secondary processor is tried again.
constexpr int kCorvelLoadAttempts = 3;

}  // namespace

/// The working records of one LoadFlashImage run: the old regions, the
/// companion split record, the Corvel file and the proxies, all released
/// when the run ends.
struct PXK_Imp::FlashLoad {
  // Borrowed from the caller, who must keep the plant alive for the whole load; the proxies are
  // built on its images.
  PlantFileImage* plant = nullptr;
  bool holdsOS = false;
  /// A plant that brings an OS leaves the device OS's metrics out of the
  /// state reads of the load.
  DeviceOSMetrics OSMetrics() const { return holdsOS ? DeviceOSMetrics::kSkip : DeviceOSMetrics::kRead; }
  bool holdsUMP = false;
  MemoryRegion oldUMP;
  MemoryRegion oldFS;
  // Set together with oldFSValid, and only when both regions were read. If they stay false,
  // WipeMovedPartitions has nothing to compare and wipes nothing.
  bool oldUMPValid = false;
  bool oldFSValid = false;
  /// The split record inside the OS image: size word, then the SHA-512 digest.
  const uint8_t* split = nullptr;
  // Stays 0 unless a split record was found, so it can be added to an OS size without changing it.
  uint32_t companionSize = 0;
  std::unique_ptr<CorvelFlashFile> corvel;
  bool loadCorvel = false;
  // The proxies double as the work list: each stays null until its part is placed, and
  // ProgramParts skips the null ones.
  std::unique_ptr<FileImageProxy<OSFileImage>> os;
  std::unique_ptr<FileImageProxy<DSPOSFileImage>> dspos;
  std::unique_ptr<FileImageProxy<OSExtFileImage>> osExt;
  // Holds the image that fs points to after a sector-size upgrade. Members are destroyed in
  // reverse order, so it must stay declared before fs to outlive it.
  std::unique_ptr<FileSystemImage> upgradedFS;
  std::unique_ptr<FileImageProxy<FileSystemImage>> fs;
};

ResultCode PXK_Imp::Fail(int32_t level, const char* text, ResultCode code) {
  notifier_->Message(level, text);
  return code;
}

// The file is read before the device is touched, so a bad file leaves an installer in place.
// Removal has to precede the load because PlaceOS refuses a device that still has one. Signature
// checks cannot be skipped on this route.
ResultCode PXK_Imp::LoadFlashImageFile(const char* fileName, UnchangedBlocks unchanged, CorvelLoad corvel,
                                       InstallerRemoval installer) {
  if (fileName == nullptr) return Fail(MessageLevel::kError, "Filename is null.", Result::kBadParameters);
  notifier_->Message(MessageLevel::kStep, "Loading flash image via filename from disk");
  PlantFileImage plant;
  ResultCode result = plant.LoadImageFileQuiet(fileName, 0, 0);
  if (result != kSuccess) return Fail(MessageLevel::kError, "Unable to load image data from disk.", result);
  if (installer == InstallerRemoval::kRemove) {
    notifier_->Message(MessageLevel::kStep, "Removing installer");
    result = RemoveInstaller();
    if (result != kSuccess) return result;
  }
  return LoadFlashImage(&plant, unchanged, corvel, Signatures::kVerify);
}

// Runs checks and table changes first, then programs. The partition table may already have been
// reshaped when a later check fails, but the plant's parts are not programmed until every
// placement has succeeded.
ResultCode PXK_Imp::LoadFlashImage(PlantFileImage* plant, UnchangedBlocks unchanged, CorvelLoad corvel,
                                   Signatures signatures) {
  notifier_->Message(MessageLevel::kStep, "Loading flash image from memory image.");
  if (plant == nullptr || !plant->HasContent())
    return Fail(MessageLevel::kError, "Flash image not valid.", Result::kBadParameters);
  if (state_ != LoaderConnected)
    return Fail(MessageLevel::kError, "Not connected to a ramimage.", Result::kNotConnected);
  FlashLoad load;
  load.plant = plant;
  load.holdsOS = plant->HasOS();
  load.holdsUMP = plant->GetUMPPartitionCount() > 0;

  ResultCode result = ReadDeviceState(load.OSMetrics());
  if (result != kSuccess) return Fail(MessageLevel::kError, "Could not re-read device state.", result);
  // The OS checks compare the plant's OS with the device; without one
  // there is nothing to compare.
  if (load.holdsOS) {
    result = CheckOSAgainstDevice(&plant->GetOSImage());
    if (result != kSuccess) return result;
  }
  // A plant with UMPs may need the table made resizable; one without them may need the reverse.
  // Either step can change the table, so it comes before the regions are recorded.
  result = load.holdsUMP ? PrepareUMPLoad(load) : DowngradeMCTIfNeeded(load);
  if (result != kSuccess) return result;
  // Must sit after the conversion and before the final resizes: these are the positions against
  // which WipeMovedPartitions later detects a shift.
  result = RecordOldRegions(load);
  if (result != kSuccess) return result;
  // Finds the companion size that FinalOSResize adds to the OS partition, so the two cannot be
  // swapped.
  result = CheckCompanion(load);
  if (result != kSuccess) return result;
  result = FinalOSResize(load);
  if (result != kSuccess) return result;
  result = PrepareCorvel(load, corvel);
  if (result != kSuccess) return result;
  result = PlaceOSExtension(load);
  if (result != kSuccess) return result;
  result = PlaceOS(load, signatures);
  if (result != kSuccess) return result;
  result = PlaceDSPOS(load);
  if (result != kSuccess) return result;
  if (load.holdsUMP) {
    result = SizeUMPPartition(load, signatures);
    if (result != kSuccess) return result;
  }
  result = PlaceFileSystem(load);
  if (result != kSuccess) return result;

  // The start entry is written before the first part is programmed. If the log cannot take it, the
  // load ends with none of the parts written.
  result = AppendActionLog("LI", kOperationStarted);
  if (result != kSuccess) return Fail(MessageLevel::kError, "Could not write to LAL", result);
  result = ProgramParts(load, unchanged);
  if (result != kSuccess) {
    (void)AppendActionLog("DONE:LI", result);  // the programming failure is the result
    return result;
  }
  // The secondary processor comes last because loading it without a tunnel disconnects this
  // loader, after which no flash part could be programmed.
  const ResultCode corvelResult = LoadCorvelImage(&plant->GetCorvelImage(), load.corvel.get(), corvel, load.loadCorvel);
  if (state_ != LoaderConnected) {
    // The secondary processor was loaded through a loader of its own, which
    // has exited: no loader is left to keep the end entry.
    notifier_->Message(MessageLevel::kWarning,
                       "The end of the load is not entered in the action log: the RAM loader has exited.");
    return corvelResult;
  }
  result = AppendActionLog("DONE:LI", corvelResult);
  // A failed Corvel load outranks a failed log entry; the log result counts only when the Corvel
  // load succeeded.
  return corvelResult != kSuccess ? corvelResult : result;
}

// Takes the NDK ABI version from the OS that will run after the load: the plant's if it brings
// one, otherwise the device's. Then it makes sure that the table has a UMP partition, converting
// it if needed.
ResultCode PXK_Imp::PrepareUMPLoad(FlashLoad& load) {
  uint32_t abi = 0;
  uint8_t layout = 0;
  if (load.holdsOS) {
    if (!load.plant->GetOSImage().GetOS().FindVersionEntry(kNDKABIVersionKind, &abi, &layout))
      return Fail(MessageLevel::kError, "Could not find NDK ABI version entry in OS image.", Result::kInvalidObject);
  } else {
    if (!deviceOS_.IsValid() || !deviceOS_.IsPresent())
      return Fail(MessageLevel::kError, "Cannot load UMP fileimage without an OS.", Result::kNoOSForFileSystem);
    if (!deviceOS_.FindVersionEntry(kNDKABIVersionKind, &abi, &layout))
      return Fail(MessageLevel::kError, "Could not find NDK ABI version entry on device.", Result::kInvalidObject);
  }
  if (abi == 0)
    return Fail(MessageLevel::kError, "Cannot load UMP fileimage on an unsupported device.", Result::kNdkUnsupported);
  // The table already fits, so no conversion is needed; SizeUMPPartition sets the final length
  // later.
  if (memoryMap_.HasUMPPartition()) return kSuccess;

  ResultCode result = loader_.UpgradeMCTToResizable();
  if (result != kSuccess) return Fail(MessageLevel::kError, "Error when upgrading MCT to resizable", result);
  result = ReadDeviceState(load.OSMetrics());
  if (result != kSuccess)
    return Fail(MessageLevel::kError, "Could not re-read device state after upgrade of MCT.", result);
  // When the device keeps its OS, the partition is fitted to that OS here. A plant with an OS is
  // left to FinalOSResize, which knows the new size.
  if (!load.holdsOS && deviceOS_.IsValid() && deviceOS_.IsPresent()) {
    // The end address is inclusive, hence the 1: a start of 0x1000 and an end of 0x1FFF make
    // 0x1000 bytes.
    const uint32_t bytes = deviceOS_.GetEndAddress() - deviceOS_.GetStartAddress() + 1;
    result = loader_.ResizeMCTPartition(kPartitionOS, bytes);
    if (result != kSuccess) {
      notifier_->MessageF(MessageLevel::kError, "Could not resize OS partition of MCT to %i bytes",
                          static_cast<int>(bytes));
      return result;
    }
    result = ReadDeviceState(load.OSMetrics());
    if (result != kSuccess)
      return Fail(MessageLevel::kError, "Could not re-read device state after resize of MCT.", result);
  }
  return kSuccess;
}

// Converts the table back only when the plant brings an OS without an NDK ABI entry and the map
// has a UMP partition. A plant without an OS leaves the table alone, since the device's OS stays.
ResultCode PXK_Imp::DowngradeMCTIfNeeded(FlashLoad& load) {
  if (!load.holdsOS || !memoryMap_.HasUMPPartition()) return kSuccess;
  uint32_t abi = 0;
  uint8_t layout = 0;
  if (load.plant->GetOSImage().GetOS().FindVersionEntry(kNDKABIVersionKind, &abi, &layout)) return kSuccess;
  ResultCode result = loader_.DowngradeMCTFromResizable();
  if (result != kSuccess) return Fail(MessageLevel::kError, "Error when downgrading MCT from resizable", result);
  result = ReadDeviceState(load.OSMetrics());
  if (result != kSuccess)
    return Fail(MessageLevel::kError, "Could not re-read device state after downgrade of MCT.", result);
  return kSuccess;
}

ResultCode PXK_Imp::RecordOldRegions(FlashLoad& load) {
  if (!memoryMap_.HasUMPPartition()) return kSuccess;
  if (memoryMap_.GetUMPRegion(&load.oldUMP) != kSuccess)
    return Fail(MessageLevel::kError, "Cannot find UMP region after upgrade.", Result::kMctCorrupt);
  // The later comparison handles one file-system region, so a map with more is refused here before
  // the resizes that follow.
  if (memoryMap_.GetFSPartitionCount() > 1)
    return Fail(MessageLevel::kError, "More than one FS partition found. Don't know how to handle.",
                Result::kMctCorrupt);
  if (memoryMap_.GetFSPartitionRegion(0, &load.oldFS) != kSuccess)
    return Fail(MessageLevel::kError, "Cannot find FS region after upgrade.", Result::kMctCorrupt);
  load.oldUMPValid = true;
  load.oldFSValid = true;
  return kSuccess;
}

// Ties the companion file to the OS by the size and digest stored inside the OS image. Loading a
// companion that does not match is refused before any part is programmed.
ResultCode PXK_Imp::CheckCompanion(FlashLoad& load) {
  if (!load.holdsOS) return kSuccess;
  OSFileImage& image = load.plant->GetOSImage();
  const OS& metrics = image.GetOS();
  ResultCode result = CheckOSCompatibility(bootrom_, &metrics, &memoryMap_.GetMCT(), false, notifier_);
  if (result != kSuccess) return Fail(MessageLevel::kError, "Error during check of OS against bootrom.", result);
  if (!HasCompanionBinary(metrics)) return kSuccess;
  const uint64_t size = image.GetSize();
  const uint8_t* split = nullptr;
  // The lookup takes a 32-bit size, so a larger image is rejected first instead of being cut short
  // by the cast.
  result = size > 0xFFFFFFFFull ? Result::kInternalError
                                : GetCompanionBinaryData(image.GetData(), static_cast<uint32_t>(size), metrics, &split);
  // The split record is a size word and a SHA-512 digest inside the image.
  if (result == kSuccess &&
      (split == nullptr || static_cast<uint64_t>(split - image.GetData()) + 4 + kCompanionDigestBytes > size))
    result = Result::kInternalError;
  if (result != kSuccess) return Fail(MessageLevel::kError, "Could not read LDR split info from OS binary", result);
  load.split = split;
  load.companionSize = ByteView(split, 4).U32(0);
  // A size of 0 means that the OS needs no companion file, so its absence is accepted; the digest
  // is still compared below.
  if (load.companionSize != 0 && !load.plant->HasCompanionBinary())
    return Fail(MessageLevel::kError, "OS requires additional LDR data file to load. None found in input file.",
                Result::kLdrAppendMissing);
  uint8_t digest[kCompanionDigestBytes] = {};
  LDRFileImage& companion = load.plant->GetCompanionBinary();
  const uint8_t* bytes = companion.GetData();
  static const uint8_t kNothing = 0;
  // Without companion data the hash is taken over zero bytes, with a real address passed instead
  // of null. The stored digest must then be that of empty input.
  Tovlib_SHA512_hash64(bytes != nullptr ? companion.GetSize() : 0, bytes != nullptr ? bytes : &kNothing, digest);
  const ByteView want(split + 4, kCompanionDigestBytes);
  const ByteView have(digest, kCompanionDigestBytes);
  // Compares the 64 bytes as 16 words; one differing word is enough to refuse the file.
  for (uint32_t i = 0; i < kCompanionDigestBytes / 4; ++i) {
    if (want.U32(4 * i) != have.U32(4 * i))
      return Fail(MessageLevel::kError, "Hash mismatch between LDR file and OS split data",
                  Result::kLdrAppendHashMismatch);
  }
  return kSuccess;
}

ResultCode PXK_Imp::FinalOSResize(FlashLoad& load) {
  if (!memoryMap_.HasUMPPartition() || !load.holdsOS) return kSuccess;
  OSFileImage& image = load.plant->GetOSImage();
  // The partition has to hold the OS and the companion directly after it. An OS of 0x500000 bytes
  // with a companion of 0x20000 needs 0x520000.
  const uint64_t size = image.GetSize() + (load.split != nullptr ? load.companionSize : 0);
  ResultCode result = CheckOSCompatibility(bootrom_, &image.GetOS(), &memoryMap_.GetMCT(), false, notifier_);
  if (result != kSuccess) return Fail(MessageLevel::kError, "Error during check of OS against bootrom.", result);
  if (size >= k4GiB)
    return Fail(MessageLevel::kError, "Trying to resize OS partition to a size greater than a DWORD.",
                Result::kOSTooBig);
  result = loader_.ResizeMCTPartition(kPartitionOS, static_cast<uint32_t>(size));
  if (result != kSuccess) {
    notifier_->MessageF(MessageLevel::kError, "Could not do final resize of OS partition of MCT to %llu bytes",
                        static_cast<unsigned long long>(size));
    return result;
  }
  // The new length is on the device now, and later placement reads it from the map. Metrics are
  // skipped because the plant replaces the OS.
  result = ReadDeviceState(DeviceOSMetrics::kSkip);
  if (result != kSuccess)
    return Fail(MessageLevel::kError, "Could not reread device state after final OS resize", result);
  return kSuccess;
}

// Parses the file and decides whether to load it before the action log starts, so a damaged file
// or an unsuitable radio stops the load before programming.
ResultCode PXK_Imp::PrepareCorvel(FlashLoad& load, CorvelLoad corvel) {
  if (!load.plant->HasCorvel()) return kSuccess;
  FileImage& raw = load.plant->GetCorvelImage();
  CorvelFactory* factory = GetCorvelFactory();
  // Without a factory the pointer stays empty and the next test reports it, so both cases end in
  // the same error.
  if (factory != nullptr) load.corvel = factory->NewCorvelFlashFile();
  if (!load.corvel) return Fail(MessageLevel::kError, "Could not load corvel file image.", Result::kOutOfMemory);
  ResultCode result = load.corvel->LoadFromMemory(raw.GetData(), raw.GetSize());
  if (result != kSuccess) return Fail(MessageLevel::kError, "Could not load corvel file image.", result);
  result = ShouldLoadCorvel(load.corvel.get(), corvel, &load.loadCorvel);
  if (result != kSuccess) return Fail(MessageLevel::kError, "Could not validate corvel.", result);
  return kSuccess;
}

ResultCode PXK_Imp::PlaceOSExtension(FlashLoad& load) {
  if (!load.plant->HasOSExt()) return kSuccess;
  MemoryRegion region;
  // Only this result leads to adding the partition. Another failure falls through to
  // SetRegionsFromMap, whose result then decides.
  if (memoryMap_.GetOSExtendedRegion(&region) == Result::kMctCorrupt) {
    ResultCode result = AddOSExtensionPartition();
    if (result != kSuccess) {
      notifier_->Message(MessageLevel::kDetail, "Fail calling AddOSExtensionPartition\n");
      return result;
    }
    // The map has to show the added partition before the extension can be placed in it.
    result = ReadDeviceState(load.OSMetrics());
    if (result != kSuccess)
      return Fail(MessageLevel::kError, "Could not reread device state after adding OSExt.", result);
  }
  load.osExt.reset(new FileImageProxy<OSExtFileImage>(&load.plant->GetOSExtImage()));
  const ResultCode result = load.osExt->SetRegionsFromMap(&memoryMap_);
  if (result != kSuccess) return Fail(MessageLevel::kError, "Could not set mappings on OSExt.", result);
  return kSuccess;
}

// Checks the OS, places it through a proxy and gives the memory map its metrics, so that the map
// describes the OS about to be written rather than the old one.
ResultCode PXK_Imp::PlaceOS(FlashLoad& load, Signatures signatures) {
  if (!load.holdsOS) return kSuccess;
  MemoryRegion installer;
  // Either sign of an installer is enough to refuse: a present installer OS or an installer region
  // in the map.
  if ((installerOS_.IsValid() && installerOS_.IsPresent()) || memoryMap_.GetInstallerRegion(&installer) == kSuccess)
    return Fail(MessageLevel::kError, "Found installer partition when trying to load an OS.", Result::kOtaInProgress);
  OSFileImage& image = load.plant->GetOSImage();
  const OS& metrics = image.GetOS();
  notifier_->Message(MessageLevel::kStep, "Checking if OS is supported.");
  ResultCode result = metrics.GetStatus();
  if (result != kSuccess) return Fail(MessageLevel::kError, "OS Not supported.", result);
  result = CheckOSCompatibility(bootrom_, &metrics, &memoryMap_.GetMCT(), false, notifier_);
  if (result != kSuccess) return Fail(MessageLevel::kError, "OS not supported on bootrom.", result);
  load.os.reset(new FileImageProxy<OSFileImage>(&image));
  if (bootrom_.IsSecurityEnabled()) {
    const BootModeRecord* mode = bootrom_.GetBootMode();
    // An unsigned OS passes on a secure device only if the boot mode is 1 and the low byte of the
    // STP version is 6. For example 0x0106 qualifies, because the mask drops the upper bytes.
    const bool factoryUnsigned =
        mode != nullptr && mode->mode == 1 && (metrics.GetSTPProtocolVersion() & 0xFF) == kOSTypeUnsignedFactory;
    if (!factoryUnsigned) {
      if (signatures == Signatures::kSkip) {
        notifier_->Message(MessageLevel::kStep, "Skipping OS Signature verification as requested be caller.");
      } else {
        notifier_->Message(MessageLevel::kStep, "Verifying OS Signature.");
        result = load.os->VerifySignature(kSignatureBest, false);
        if (result != kSuccess) return Fail(MessageLevel::kError, "Could not verify OS signature.", result);
      }
    }
  }
  result = load.os->SetRegionsFromMap(&memoryMap_);
  if (result != kSuccess) return Fail(MessageLevel::kError, "Could not set mappings on OS image.", result);
  if (HasCompanionBinary(metrics)) {
    // The map's OS range covers the companion bytes after the OS.
    uint8_t block[kOSMetricsSize];
    std::memcpy(block, metrics.GetMetricsBlock(), sizeof(block));
    MutableByteView view(block, sizeof(block));
    // Works on a copy of the metrics block, so the plant's own metrics keep the plain OS size.
    // With 0x500000 in this word and a companion of 0x20000, the map sees 0x520000.
    view.PutU32(12, view.View().U32(12) + (load.split != nullptr ? load.companionSize : 0));
    OS hacked;
    if (hacked.SetMetricsBlock(ByteView(block, sizeof(block))) != kSuccess)
      return Fail(MessageLevel::kError, "Could not init hacked metrics", Result::kInternalError);
    result = memoryMap_.SetOSMetrics(hacked);
  } else {
    result = memoryMap_.SetOSMetrics(metrics);
  }
  if (result != kSuccess) return Fail(MessageLevel::kError, "Could not init memory map with OS metrics.", result);
  return kSuccess;
}

// The hardware check precedes the proxy, so an unsuitable DSPOS never becomes part of the work
// that ProgramParts finds.
ResultCode PXK_Imp::PlaceDSPOS(FlashLoad& load) {
  if (!load.plant->HasDSPOS()) return kSuccess;
  DSPOSFileImage& image = load.plant->GetDSPOSImage();
  ResultCode result = CheckDSPOSHardwareID(bootrom_, &image.GetDSPOS());
  if (result != kSuccess) return Fail(MessageLevel::kError, "DSPOS not appropriate for bootrom.", result);
  load.dspos.reset(new FileImageProxy<DSPOSFileImage>(&image));
  result = load.dspos->SetRegionsFromMap(&memoryMap_);
  if (result != kSuccess) return Fail(MessageLevel::kError, "Could not set mappings on DSPOS image.", result);
  return kSuccess;
}

ResultCode PXK_Imp::SizeUMPPartition(FlashLoad& load, Signatures signatures) {
  // PrepareUMPLoad has normally seen to this partition; the test guards the resize against a map
  // that still lacks one.
  if (!memoryMap_.HasUMPPartition())
    return Fail(MessageLevel::kStep, "Cannot load UMP fileimage on an unsupported device.", Result::kInternalError);
  // Only a secure device checks the UMP signatures.
  Signatures checked = Signatures::kSkip;
  if (bootrom_.IsSecurityEnabled()) {
    if (signatures == Signatures::kSkip)
      notifier_->Message(MessageLevel::kStep, "Skipping UMP Signature verification as requested by caller.");
    else
      checked = Signatures::kVerify;
  }
  ResultCode result = VerifyUMPFiles(load.plant, checked);
  if (result != kSuccess) return Fail(MessageLevel::kError, "Invalid UMP data.", result);
  const uint32_t sector = memoryMap_.GetSectorSize(0);
  uint64_t size = load.plant->GetUMPPartitions().GetTotalSize();
  // Rounds up to whole sectors: 0x20001 bytes with sectors of 0x20000 become 0x40000. The 4 GiB
  // limit is tested after the rounding, which can push a size over it.
  if (sector != 0) size = (size + sector - 1) / sector * sector;
  result = size < k4GiB ? loader_.ResizeMCTPartition(kPartitionUMP, static_cast<uint32_t>(size)) : Result::kOSTooBig;
  if (result != kSuccess) {
    notifier_->MessageF(MessageLevel::kError, "Error while resizing UMP partition to %i bytes.",
                        static_cast<int>(size));
    return result;
  }
  // Growing or shrinking this partition can move its neighbours, so the file system must be placed
  // from a fresh map.
  result = ReadDeviceState(load.OSMetrics());
  if (result != kSuccess)
    return Fail(MessageLevel::kError, "Could not reread device state after UMP partition resize.", result);
  return kSuccess;
}

// Judges the file system against the OS that will run it, fits its partition where the table is
// resizable, and maps it last. The compatibility check comes first, so an unsuitable image does
// not resize anything.
ResultCode PXK_Imp::PlaceFileSystem(FlashLoad& load) {
  if (!load.plant->HasFileSystem()) return kSuccess;
  FileSystemImage& image = load.plant->GetFileSystemImage();
  ResultCode result = kSuccess;
  if (load.holdsOS) {
    result = load.plant->GetOSImage().GetOS().CheckFileSystemCompatibility(image);
    if (result != kSuccess) return Fail(MessageLevel::kError, "FS is not appropriate for OS in image.", result);
  } else {
    // A cleared record is valid but not present: no OS on the device.
    if (!deviceOS_.IsValid() || !deviceOS_.IsPresent())
      return Fail(MessageLevel::kError, "No OS found on device.", Result::kNoOSForFileSystem);
    result = deviceOS_.CheckFileSystemCompatibility(image);
    if (result != kSuccess) return Fail(MessageLevel::kError, "FS is not appropriate for OS on device.", result);
  }
  if (image.IsEncrypted()) return Result::kEncryptedFileSystem;
  if (memoryMap_.HasUMPPartition()) {
    // The value returned here becomes the length of the file-system partition, not of the UMP one.
    uint64_t size = 0;
    result = memoryMap_.GetUMPSize(&size);
    if (result != kSuccess) return Fail(MessageLevel::kError, "Could not get FS partition size with slack", result);
    if (size >= k4GiB)
      return Fail(MessageLevel::kError, "Trying to resize FS partition to a size greater than a DWORD.",
                  Result::kFileSystemTooLarge);
    result = loader_.ResizeMCTPartition(kPartitionFS, static_cast<uint32_t>(size));
    if (result != kSuccess) {
      notifier_->MessageF(MessageLevel::kError, "Error while resizing FS partition to %llu bytes.",
                          static_cast<unsigned long long>(size));
      return result;
    }
    // The mapping below must use the partition's new position and length.
    result = ReadDeviceState(load.OSMetrics());
    if (result != kSuccess)
      return Fail(MessageLevel::kError, "Could not reread device state after FS partition resize.", result);
  }
  load.fs.reset(new FileImageProxy<FileSystemImage>(&image));
  // On a NAND map the image counts in the device's sectors.
  if (memoryMap_.IsNAND()) load.fs->SetUnitSize(memoryMap_.GetSectorSize(0));
  result = load.fs->SetRegionsFromMap(&memoryMap_);
  // Only this mismatch is repaired, and only off NAND: the image is converted into a second one
  // that load owns, then mapped again. The plant's image is not the one programmed in that case.
  if (result == Result::kFsSectorSizeMismatch && !memoryMap_.IsNAND()) {
    load.upgradedFS.reset(new FileSystemImage());
    result = image.UpgradeSectorSize(memoryMap_, load.upgradedFS.get());
    if (result != kSuccess) return Fail(MessageLevel::kError, "Could not upgrade FS image sector size.", result);
    load.fs.reset(new FileImageProxy<FileSystemImage>(load.upgradedFS.get()));
    result = load.fs->SetRegionsFromMap(&memoryMap_);
  }
  if (result != kSuccess) return Fail(MessageLevel::kError, "Could not set mappings on FS image.", result);
  return kSuccess;
}

// Writes the placed parts in a fixed order, OS first and file system last, and stops at the first
// failure. Earlier parts stay written; there is no rollback.
ResultCode PXK_Imp::ProgramParts(FlashLoad& load, UnchangedBlocks unchanged) {
  ResultCode result = kSuccess;
  if (load.os) {
    notifier_->Message(MessageLevel::kStep, "Loading OS image to device.");
    // A split record means that companion bytes must follow the OS, which takes a combined image.
    if (load.split == nullptr) {
      result = loader_.FlashProgram(load.os.get(), unchanged, SectorErase::kErase);
    } else {
      result = ProgramOSWithCompanion(load, unchanged);
    }
    if (result != kSuccess) return Fail(MessageLevel::kError, "Failed loading OS image.", result);
  }
  if (load.dspos) {
    notifier_->Message(MessageLevel::kStep, "Loading DSPOS image to device.");
    result = loader_.FlashProgram(load.dspos.get(), unchanged, SectorErase::kErase);
    if (result != kSuccess) return Fail(MessageLevel::kError, "Failed loading DSPOS image.", result);
  }
  if (load.osExt) {
    notifier_->Message(MessageLevel::kStep, "Loading OSExt image to device.");
    result = loader_.FlashProgram(load.osExt.get(), unchanged, SectorErase::kErase);
    if (result != kSuccess) return Fail(MessageLevel::kError, "Failed loading OSExt image.", result);
  }
  if (load.holdsUMP) {
    FileImage umps;
    MemoryRegion region;
    // The UMPs are joined into one image and programmed in a single pass over the whole partition.
    // Each step runs only if the one before succeeded, so the first error is the one returned.
    result = load.plant->GetUMPPartitions().WriteToImage(&umps, 0, true);
    if (result == kSuccess) result = memoryMap_.GetUMPRegion(&region);
    if (result == kSuccess) result = umps.SetNumRegions(1);
    if (result == kSuccess) result = umps.SetRegion(0, region);
    if (result == kSuccess) result = loader_.FlashProgram(&umps, unchanged, SectorErase::kErase);
    if (result != kSuccess) return result;
  }
  if (load.fs) {
    const FileSystemImage& header = load.plant->GetFileSystemImage();
    // The delta is zeroed only when the file system is new enough and the loader supports it;
    // otherwise it is erased. Both must finish before the image is written.
    if (header.GetFsCodeVersion() >= kFSZeroDeltaVersion && Supports(kFeatureZeroFSDelta)) {
      notifier_->Message(MessageLevel::kStep, "ZeroFileSystemDelta for FS.");
      result = ZeroFileSystemDelta(load.fs.get(), header.GetSectorCount(), unchanged);
    } else {
      notifier_->Message(MessageLevel::kStep, "EraseFileSystemDelta for FS.");
      result = EraseFileSystemDelta(load.fs.get(), header.GetSectorCount());
    }
    if (result != kSuccess) return Fail(MessageLevel::kError, "Failed clearing flash for FS delta.", result);
    notifier_->Message(MessageLevel::kStep, "Loading FS image to device.");
    // A file system of no sectors has no bytes to program: clearing the
    // delta (every file-system sector) was the whole load.
    if (load.fs->GetSize() != 0) result = loader_.FlashProgram(load.fs.get(), unchanged, SectorErase::kErase);
    if (result != kSuccess) return Fail(MessageLevel::kError, "Failed loading FS image to device.", result);
  }
  // The wipe comes last, when the new parts are in place, and touches only partitions for which
  // the plant brought no content.
  return WipeMovedPartitions(load);
}

ResultCode PXK_Imp::ProgramOSWithCompanion(FlashLoad& load, UnchangedBlocks unchanged) {
  // One image: the OS bytes followed directly by the companion bytes.
  FileImageProxy<OSFileImage>& os = *load.os;
  LDRFileImage& companion = load.plant->GetCompanionBinary();
  const uint64_t osSize = os.GetSize();
  // An absent companion counts as 0 bytes, and the combined image is then just the OS.
  const uint64_t companionSize = load.plant->HasCompanionBinary() ? companion.GetSize() : 0;
  FileImage combined;
  if (combined.SetSize(osSize + companionSize, DataStorage::kAllocate) != kSuccess)
    return Fail(MessageLevel::kError, "Error while allocating LDRAppended OS buffer.", Result::kOutOfMemory);
  if (combined.WriteData(0, osSize, os.GetData()) != kSuccess ||
      (companionSize != 0 && combined.WriteData(osSize, companionSize, companion.GetData()) != kSuccess))
    return Fail(MessageLevel::kError, "Error while copying OS data into combined object.", Result::kInternalError);
  MemoryRegion region;
  ResultCode result = os.GetRegion(0, &region);
  if (result != kSuccess) return result;
  // The start stays where the OS proxy was placed; the length is stretched to take in both pieces,
  // in whatever unit the region uses.
  region.SetLengthFromBytes(osSize + companionSize, memoryMap_);
  result = combined.SetNumRegions(1);
  if (result == kSuccess) result = combined.SetRegion(0, region);
  if (result != kSuccess) return result;
  return loader_.FlashProgram(&combined, unchanged, SectorErase::kErase);
}

// Compares the current regions with those kept by RecordOldRegions. A partition that the plant did
// not refill but that moved holds stale data, so it is erased rather than left to be read as
// valid.
ResultCode PXK_Imp::WipeMovedPartitions(FlashLoad& load) {
  if (!memoryMap_.HasUMPPartition()) return kSuccess;
  notifier_->Message(MessageLevel::kStep, "Wiping corrupted partitions.");
  ResultCode result = kSuccess;
  if (load.oldUMPValid && !load.holdsUMP) {
    MemoryRegion current;
    if (memoryMap_.GetUMPRegion(&current) != kSuccess)
      return Fail(MessageLevel::kError, "Could not find MCT to wipe.", Result::kMctCorrupt);
    // The contents survive if the start is unchanged and the end has not moved down. Growth at the
    // end is harmless, while a new start puts the old data at the wrong offset.
    if (!(current.GetStart() == load.oldUMP.GetStart() && current.GetEnd() >= load.oldUMP.GetEnd())) {
      notifier_->Message(MessageLevel::kWarning, "Wiping shifted UMP region.");
      result = EraseFlashRegion(&current, SecureRanges::kEnforce);
      if (result != kSuccess) return Fail(MessageLevel::kError, "Failed to wipe UMP region.", result);
    }
  }
  if (load.oldFSValid && !load.plant->HasFileSystem()) {
    if (memoryMap_.GetFSPartitionCount() > 1)
      return Fail(MessageLevel::kError, "More than one FS partition found. Don't know how to handle.",
                  Result::kMctCorrupt);
    MemoryRegion current;
    if (memoryMap_.GetFSPartitionRegion(0, &current) != kSuccess)
      return Fail(MessageLevel::kError, "Could not find FS to wipe.", Result::kMctCorrupt);
    const bool sameEnd = current.GetEnd() == load.oldFS.GetEnd();
    if (current.GetStart() < load.oldFS.GetStart() && sameEnd) {
      MemoryRegion hole = current;
      // Ends are inclusive, hence the 1. If the old region began at 0x100 and the new one begins
      // at 0xC0 with the same end, the range 0xC0 to 0xFF is erased and the old data stays.
      hole.SetEnd(load.oldFS.GetStart() - 1);
      result = EraseFlashRegion(&hole, SecureRanges::kEnforce);
      if (result != kSuccess)
        return Fail(MessageLevel::kError, "Failed to wipe hole between old and new FS region.", result);
    } else if (current.GetStart() == load.oldFS.GetStart() && current.GetEnd() >= load.oldFS.GetEnd()) {
      // Grown in place: the file system still stands where it was.
    } else {
      notifier_->Print(
          "\n\n*** The FS region has been moved and therefore is corrupted. The FS region will be wiped. ***");
      notifier_->Print("\n*** You will need to reload the FS on your device. ***\n\n");
      // Reached when the start moved up, the end shrank, or both ends changed. No part of the old
      // contents can be kept in place then, so the whole region goes.
      result = EraseFlashRegion(&current, SecureRanges::kEnforce);
      if (result != kSuccess) return Fail(MessageLevel::kError, "Failed to wipe FS region.", result);
    }
  }
  return kSuccess;
}

// Answers through load, which is false on every failure and on a skip. The caller must test the
// result first and then the flag.
ResultCode PXK_Imp::ShouldLoadCorvel(CorvelFlashFile* image, CorvelLoad corvel, bool* load) {
  *load = false;
  // Without a tunnel there is no radio to ask for a digest, so the file is loaded unconditionally
  // and is not examined.
  if (!corvel_) {
    *load = true;
    return kSuccess;
  }
  if (image == nullptr) return Result::kBadParameters;
  ResultCode result = corvel_->ConnectWithDefaults(false);
  if (result != kSuccess) return result;
  uint8_t device[kCorvelDigestSize] = {};
  uint8_t file[kCorvelDigestSize] = {};
  // A radio kind that keeps no digest answers 32: there is nothing to
  // compare, so the file is loaded.
  result = corvel_->GetDigest(device);
  const bool storedDigest = result == kSuccess;
  // Lacking a stored digest is not an error, but any other failure to read it ends the check.
  if (!storedDigest && result != Result::kNotSupported) return result;
  result = image->GetCodeDigest(file);
  if (result != kSuccess) return result;
  // A file without a block at the start of its code region has no digest
  // (all zero): it never matches what the radio holds.
  static const uint8_t kNoDigest[kCorvelDigestSize] = {};
  const bool fileHasDigest = !CorvelDigestsEqual(file, kNoDigest);
  // A skip needs all four conditions. An empty digest in the file rules it out even if the radio
  // also reports all zeros.
  if (corvel == CorvelLoad::kIfChanged && storedDigest && fileHasDigest && CorvelDigestsEqual(device, file)) {
    notifier_->Message(MessageLevel::kStep, "Corvel load exists but digest is same. Skipping load.");
    return kSuccess;
  }
  // Asked only once a load is due, so an unchanged radio is accepted whatever its battery. Three
  // battery results are merged into one for the caller.
  result = corvel_->CheckBatteryVoltage();
  if (result == Result::kBatteryTooLow || result == Result::kBatteryVoltageInvalid ||
      result == Result::kBatteryVoltageUnknown)
    return Result::kBatteryTooLow;
  if (result != kSuccess) return result;
  *load = true;
  return kSuccess;
}

// Uses the tunnel if the engine has one; otherwise it gives up its own loader and connects through
// a second engine. Missing data or a cleared load flag counts as success, because nothing was
// asked for.
ResultCode PXK_Imp::LoadCorvelImage(FileImage* raw, CorvelFlashFile* image, CorvelLoad corvel, bool load) {
  if (raw == nullptr || !raw->IsValid() || !load || image == nullptr) return kSuccess;
  if (corvel_) {
    notifier_->Message(MessageLevel::kStep, "Loading corvel image to device via integrated tunnel.");
    ResultCode result = corvel_->ConnectWithDefaults(true);
    if (result != kSuccess) return result;
    // Calls Load at most three times. Success and an abort leave at once, so a cancelled load is
    // not repeated, and the last error is returned when the attempts run out.
    for (int attempt = 1;; ++attempt) {
      result = corvel_->Load(image, corvel);
      if (result == kSuccess || result == Result::kAborted) return result;
      notifier_->MessageF(MessageLevel::kWarning, "Corvel Load failed with error: %i. Retrying.",
                          static_cast<int>(result));
      if (attempt == kCorvelLoadAttempts) return result;
      if (result == Result::kVerifyFailed) {
        notifier_->Message(MessageLevel::kError, "Attempting to repair over-erase condition.");
        // The repair needs its own connection, and the loop connects again afterwards before the
        // next attempt. A failed repair ends the load with the repair's error.
        ResultCode repair = corvel_->ConnectWithDefaults(true);
        if (repair == kSuccess) repair = corvel_->RepairOverErase();
        if (repair != kSuccess) return repair;
      }
      result = corvel_->ConnectWithDefaults(true);
      if (result != kSuccess) return result;
    }
  }
  // Without a tunnel: a loader of the secondary processor's own (RAMIMAGE_SECONDARY).
  notifier_->Message(MessageLevel::kStep, "Loading corvel image to device via corvel image.");
  (void)Disconnect();  // the loader leaves for the radio's own; a failed exit does not stop it
  std::unique_ptr<PXK_Imp> radioEngine;
  try {
    // Everything thrown while the second engine is built becomes one result code, so no exception
    // reaches the load. The pointer releases the engine on each return below.
    radioEngine.reset(new PXK_Imp(transport_, notifier_, RAMIMAGE_SECONDARY, nullptr, 0));
  } catch (...) {
    return Result::kInvalidObject;
  }
  if (!radioEngine->HasRamImages()) return Result::kInvalidObject;
  ResultCode result = radioEngine->ConnectToDefaultRamImage(1000, -1, DeviceOSMetrics::kRead, RamImageHWVCheck::kCheck);
  if (result != kSuccess) return result;
  Corvel* radio = radioEngine->GetCorvel();
  if (radio == nullptr) return Result::kOutOfMemory;
  result = radio->ConnectWithDefaults(true);
  if (result != kSuccess) return result;
  return radio->Load(image, corvel);
}

// Copies into the plant's set those device UMPs whose names it lacks. A part already in the plant
// wins over the device's, and the flash is only read.
ResultCode PXK_Imp::SaveAllUMPs(UMPFilePartition* plantUMPs) {
  if (plantUMPs == nullptr) return Result::kBadParameters;
  const uint32_t sector = memoryMap_.GetSectorSize(0);
  FileImage read;
  read.SetUnitSize(sector);
  MemoryRegion lastRead;
  bool haveRead = false;
  // A copy of the device's list: every flash read re-reads the device state,
  // which rebuilds the engine's list.
  std::vector<UMPPartitionInfo> partitions;
  for (uint32_t i = 0; i < umpPartitions_->Count(); ++i)
    if (UMPPartitionInfo* info = umpPartitions_->At(i)) partitions.push_back(*info);
  for (const UMPPartitionInfo& partition : partitions) {
    const UMPPartitionInfo* info = &partition;
    const std::string name = info->GetName();
    if (plantUMPs->FindPart(name.c_str()) != nullptr) continue;
    const MemoryRegion region = info->GetRegion();
    // Partitions can share a region, so the last read is reused when the new region lies inside
    // it. Otherwise the buffer is filled again and lastRead moves with it.
    if (!haveRead || region.GetStart() < lastRead.GetStart() || region.GetEnd() > lastRead.GetEnd()) {
      ResultCode result = read.SetNumRegions(1);
      if (result == kSuccess) result = read.SetRegion(0, region);
      if (result == kSuccess) result = read.SetSize(region.GetLength(), DataStorage::kAllocate);
      // Setting the size also sets the length of region 0, so the region is put back to make sure
      // that the read uses the exact range.
      if (result == kSuccess) result = read.SetRegion(0, region);
      if (result != kSuccess) return result;
      result = ReadFlash(&read, ReadRanges::kCommand, SecureRanges::kEnforce);
      if (result != kSuccess) return result;
      lastRead = region;
      haveRead = true;
    }
    // Turns the distance between region starts into bytes and adds the partition's offset. A
    // region two sectors into the last read, with sectors of 0x20000 and an offset of 0x100, gives
    // 0x40100.
    const uint64_t at = static_cast<uint64_t>(region.GetStart() - lastRead.GetStart()) * sector + info->GetOffset();
    // Testing the offset first keeps the subtraction from wrapping, so the end is compared with
    // the bytes that really remain in the buffer.
    if (read.GetData() == nullptr || at > read.GetSize() || info->GetEnd() > read.GetSize() - at)
      return Result::kInternalError;
    UMPFileImage part;
    ResultCode result = part.LoadImageBuffer(read.GetData() + at, info->GetEnd());
    if (result != kSuccess) return result;
    result = plantUMPs->AddPart(&part, false);
    if (result != kSuccess) return result;
  }
  return kSuccess;
}

}  // namespace VTX_PXK
