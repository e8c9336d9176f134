// Verification around LOAD: the flash CRC of every part of a plant image
// after it was loaded, the UMP packages before they are loaded and the
// device's UMP store afterwards.
#include <memory>
#include <string>

#include "core/byte_view.h"
#include "core/memory_region.h"
#include "core/notifier.h"
#include "core/progress_phase.h"
#include "crypto/crc32.h"
#include "device/file_image_proxy.h"
#include "device/pxk_imp.h"
#include "images/plant_file_image.h"
#include "images/signed_ump_file_image.h"
#include "images/ump_file_image.h"

namespace VTX_PXK {

namespace {

// A UMP part ends with its own CRC, which is left out of the bytes the CRC is computed over.
constexpr uint32_t kUMPCRCBytes = 4;

}  // namespace

/// A plant's parts placed on the device map for VerifyFlash, with the number
/// of regions the check runs over.
struct PXK_Imp::FlashVerify {
  // The denominator for progress. It has to be complete before the first region is checked, or the
  // percentage would be wrong for the early parts.
  uint32_t total = 0;
  bool bootrom = false;
  bool companion = false;
  bool calibration = false;
  std::unique_ptr<FileImageProxy<OSFileImage>> os;
  std::unique_ptr<FileImageProxy<OSExtFileImage>> osExt;
  std::unique_ptr<FileImageProxy<DSPOSFileImage>> dspos;
  // Declared before the proxy that may be built on it. Members are destroyed in reverse order, so
  // the proxy goes first.
  std::unique_ptr<FileSystemImage> upgraded;
  std::unique_ptr<FileImageProxy<FileSystemImage>> fs;
  std::unique_ptr<FileImage> umps;
};

// Placement of all parts comes first and the device CRCs second. A part that cannot be placed
// therefore ends the check before any flash is compared, and the total is final when counting
// starts.
ResultCode PXK_Imp::VerifyFlash(PlantFileImage* plant, BootromAndCalibration bootromAndCalibration) {
  if (plant == nullptr || !plant->HasContent()) return Result::kInvalidObject;
  notifier_->Progress(kPhaseVerifyingLoad, 0, 0);
  FlashVerify parts;
  const ResultCode result = PlaceVerifyParts(plant, bootromAndCalibration, parts);
  if (result != kSuccess) return result;
  return VerifyPlacedParts(plant, parts);
}

// Each part adds to the total exactly what VerifyPlacedParts will run over for it, so a new part
// has to be added in both methods.
ResultCode PXK_Imp::PlaceVerifyParts(PlantFileImage* plant, BootromAndCalibration bootromAndCalibration,
                                     FlashVerify& parts) {
  const bool skipBootromAndCalibration = bootromAndCalibration == BootromAndCalibration::kSkip;
  ResultCode result = kSuccess;
  parts.bootrom = plant->HasBootrom() && !skipBootromAndCalibration;
  if (parts.bootrom) parts.total += plant->GetBootromImage().GetNumRegions();
  if (plant->HasOS()) {
    parts.os.reset(new FileImageProxy<OSFileImage>(&plant->GetOSImage()));
    result = parts.os->SetRegionsFromMap(&memoryMap_);
    if (result != kSuccess) return result;
    // Both conditions matter: the OS must call for a companion and the plant must carry one.
    // Otherwise the OS is checked on its own.
    parts.companion = HasCompanionBinary(parts.os->GetOS()) && plant->HasCompanionBinary();
    if (parts.companion) {
      MemoryRegion region;
      result = parts.os->GetRegion(0, &region);
      if (result != kSuccess) return result;
      // The companion follows the OS directly in flash, so one longer region covers both. An OS of
      // 0x300000 bytes with a companion of 0x20000 gives 0x320000 bytes.
      region.SetLengthFromBytes(parts.os->GetSize() + plant->GetCompanionBinary().GetSize(), memoryMap_);
      // GetRegion filled a local object, so the longer region has to be stored back.
      result = parts.os->SetRegion(0, region);
      if (result != kSuccess) return result;
    }
    // The companion only lengthens region 0; the regions still count once.
    parts.total += parts.os->GetNumRegions();
  }
  if (plant->HasOSExt()) {
    parts.osExt.reset(new FileImageProxy<OSExtFileImage>(&plant->GetOSExtImage()));
    result = parts.osExt->SetRegionsFromMap(&memoryMap_);
    if (result != kSuccess) return result;
    parts.total += parts.osExt->GetNumRegions();
  }
  if (plant->HasDSPOS()) {
    parts.dspos.reset(new FileImageProxy<DSPOSFileImage>(&plant->GetDSPOSImage()));
    result = parts.dspos->SetRegionsFromMap(&memoryMap_);
    if (result != kSuccess) return result;
    parts.total += parts.dspos->GetNumRegions();
  }
  if (plant->HasFileSystem()) {
    FileSystemImage& image = plant->GetFileSystemImage();
    parts.fs.reset(new FileImageProxy<FileSystemImage>(&image));
    if (memoryMap_.IsNAND()) parts.fs->SetUnitSize(memoryMap_.GetSectorSize(0));
    result = parts.fs->SetRegionsFromMap(&memoryMap_);
    // Follows the same steps as LoadFileSystem, because a converted image is what the flash then
    // holds. Comparing the image with its old sector size would fail on a correct load.
    if (result == Result::kFsSectorSizeMismatch && !memoryMap_.IsNAND()) {
      parts.upgraded.reset(new FileSystemImage());
      result = image.UpgradeSectorSize(memoryMap_, parts.upgraded.get());
      if (result != kSuccess)
        return Fail(MessageLevel::kError, "Could not upgrade FS image sector size to verify flash.", result);
      parts.fs.reset(new FileImageProxy<FileSystemImage>(parts.upgraded.get()));
      result = parts.fs->SetRegionsFromMap(&memoryMap_);
    }
    if (result != kSuccess) return result;
    // Partitions are counted here instead of the image's regions, because VerifyImagesCRC walks
    // the partitions of the map.
    parts.total += memoryMap_.GetFSPartitionCount();
  }
  parts.calibration = plant->HasQCNV() && !skipBootromAndCalibration;
  if (parts.calibration) parts.total += plant->GetQCNVImage().GetNumRegions();
  if (plant->GetUMPPartitionCount() > 0) {
    parts.umps.reset(new FileImage());
    MemoryRegion region;
    // All packages are gathered into one image, which is then checked as a single region, the UMP
    // region of the map. A missing region fails the placement.
    result = plant->GetUMPPartitions().WriteToImage(parts.umps.get(), 0, true);
    if (result == kSuccess) result = memoryMap_.GetUMPRegion(&region);
    if (result == kSuccess) result = parts.umps->SetNumRegions(1);
    if (result == kSuccess) result = parts.umps->SetRegion(0, region);
    if (result != kSuccess) return result;
    parts.total += parts.umps->GetNumRegions();
  }
  return kSuccess;
}

// One count runs through all the calls, so progress continues from part to part. Since the total
// is nonzero, no call restarts it. The first failure ends the check.
ResultCode PXK_Imp::VerifyPlacedParts(PlantFileImage* plant, FlashVerify& parts) {
  ResultCode result = kSuccess;
  uint32_t count = 0;
  if (parts.bootrom && (result = VerifyRegionCRC(&plant->GetBootromImage(), parts.total, &count)) != kSuccess)
    return result;
  if (parts.os) {
    if (parts.companion) {
      LDRFileImage& ldr = plant->GetCompanionBinary();
      // The companion's bytes are passed as extra data and run through the file CRC after the OS,
      // matching the lengthened region 0 on the device side.
      result = VerifyFlashCRC(parts.os.get(), parts.total, &count, ldr.GetData(), static_cast<uint32_t>(ldr.GetSize()));
    } else {
      result = VerifyRegionCRC(parts.os.get(), parts.total, &count);
    }
    if (result != kSuccess) return result;
  }
  if (parts.dspos && (result = VerifyRegionCRC(parts.dspos.get(), parts.total, &count)) != kSuccess) return result;
  if (parts.osExt && (result = VerifyRegionCRC(parts.osExt.get(), parts.total, &count)) != kSuccess) return result;
  if (parts.fs && (result = VerifyImagesCRC(parts.fs.get(), parts.total, &count)) != kSuccess) return result;
  if (parts.calibration && (result = VerifyRegionCRC(&plant->GetQCNVImage(), parts.total, &count)) != kSuccess)
    return result;
  // Unlike the other parts, any failure here, a loader error included, is reported as
  // kUmpVerifyFailed.
  if (parts.umps && VerifyRegionCRC(parts.umps.get(), parts.total, &count) != kSuccess) return Result::kUmpVerifyFailed;
  return kSuccess;
}

// Works on the plant's data alone and does not contact the device. Each part has its signature
// checked, if asked for, and then its CRC; the first failure stops the walk, and a plant without
// parts succeeds.
ResultCode PXK_Imp::VerifyUMPFiles(PlantFileImage* plant, Signatures signatures) {
  if (plant == nullptr || !plant->HasContent())
    return Fail(MessageLevel::kStep, "Invalid image.", Result::kInvalidObject);
  UMPFilePartition& parts = plant->GetUMPPartitions();
  const uint32_t count = parts.GetPartCount();
  for (uint32_t i = 0; i < count; ++i) {
    UMPFileImage* part = parts.GetPart(i);
    if (part == nullptr)
      return Fail(MessageLevel::kError, "Unexpected error indexing UMPFileImage from UMPFilePartition.",
                  Result::kInternalError);
    const std::string name = part->GetHeader().GetName();
    if (signatures == Signatures::kVerify) {
      notifier_->Message(MessageLevel::kStep, "Verifying UMP Signatures.");
      if (SignedUMPFileImage* signedPart = dynamic_cast<SignedUMPFileImage*>(part)) {
        const ResultCode result = signedPart->VerifySignature(kSignatureBest, false);
        if (result != kSuccess) {
          notifier_->MessageF(MessageLevel::kError, "Could not verify UMP signature of %s", name.c_str());
          // The signature check answers with codes worded for an OS, so these two are translated
          // to their UMP counterparts. Other codes pass unchanged.
          if (result == Result::kOSNotSigned) return Result::kUmpNotSigned;
          if (result == Result::kOSSignatureInvalid) return Result::kUmpSignatureInvalid;
          return result;
        }
      }
    }
    notifier_->Message(MessageLevel::kStep, "Verifying CRC in UMP data.");
    const uint8_t* bytes = part->GetData();
    const uint64_t size = part->GetSize();
    uint32_t stored = 0;
    uint32_t computed = 0;
    if (bytes != nullptr && size >= kUMPCRCBytes) {
      // In a part of 0x1000 bytes the stored CRC is the word at 0xFFC, and the computed one covers
      // the bytes from 0 to 0xFFB.
      stored = ByteView(bytes, size).U32(size - kUMPCRCBytes);
      computed = Crc32Update(0xFFFFFFFFu, bytes, size - kUMPCRCBytes) ^ 0xFFFFFFFFu;
    }
    // Missing or short data leaves both values at zero, which would compare as equal, so those
    // cases are tested separately.
    if (bytes == nullptr || size < kUMPCRCBytes || stored != computed) {
      notifier_->MessageF(MessageLevel::kError, "Invalid CRC in UMP data %s. Expected: 0x%08X, Actual: 0x%08X.",
                          name.c_str(), stored, computed);
      return Result::kUmpCrcInvalid;
    }
  }
  return kSuccess;
}

// A plant without UMP packages succeeds without asking the device anything.
ResultCode PXK_Imp::VerifyUMPStore(PlantFileImage* plant) {
  if (plant == nullptr || plant->GetUMPPartitionCount() == 0) return kSuccess;
  MemoryRegion region;
  // Only the success of the lookup matters; the region is not used afterwards.
  if (memoryMap_.GetUMPRegion(&region) != kSuccess)
    return Fail(MessageLevel::kError, "Verification of UMPStore failed: Device is missing the UMP partition.",
                Result::kUmpPartitionNotFound);
  uint32_t count = 0;
  const ResultCode result = loader_.GetNumUMPs(&count);
  if (result == Result::kUmpStoreInitFailed)
    return Fail(MessageLevel::kError, "Verification of UMPStore failed: UMPStore initialization error.", result);
  if (result != kSuccess) return Fail(MessageLevel::kError, "Verification of UMPStore failed: Unknown error.", result);
  // Compares the number of packages only. Their contents are compared by CRC in VerifyPlacedParts.
  if (count != plant->GetUMPPartitionCount()) {
    notifier_->MessageF(MessageLevel::kError,
                        "Verification of UMPStore failed: Incorrect number of UMPs. Expected: %u, Actual: %u",
                        plant->GetUMPPartitionCount(), count);
    return Result::kUmpCountIncorrect;
  }
  return kSuccess;
}

}  // namespace VTX_PXK
