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

constexpr uint32_t kUMPCRCBytes = 4;

}  // namespace

ResultCode PXK_Imp::VerifyFlash(PlantFileImage* plant, BootromAndCalibration bootromAndCalibration) {
  const bool skipBootromAndCalibration = bootromAndCalibration == BootromAndCalibration::kSkip;
  if (plant == nullptr || !plant->HasContent()) return Result::kInvalidObject;
  notifier_->Progress(kPhaseVerifyingLoad, 0, 0);
  uint32_t total = 0;
  ResultCode result = 0;

  const bool bootrom = plant->HasBootrom() && !skipBootromAndCalibration;
  if (bootrom) total += plant->GetBootromImage().GetNumRegions();

  std::unique_ptr<FileImageProxy<OSFileImage>> os;
  bool companion = false;
  if (plant->HasOS()) {
    os.reset(new FileImageProxy<OSFileImage>(&plant->GetOSImage()));
    result = os->SetRegionsFromMap(&memoryMap_);
    if (result != kSuccess) return result;
    companion = HasCompanionBinary(os->GetOS()) && plant->HasCompanionBinary();
    if (companion) {
      MemoryRegion region;
      result = os->GetRegion(0, &region);
      if (result != kSuccess) return result;
      region.SetLengthFromBytes(os->GetSize() + plant->GetCompanionBinary().GetSize(), memoryMap_);
      result = os->SetRegion(0, region);
      if (result != kSuccess) return result;
    }
    // The companion only lengthens region 0; the regions still count once.
    total += os->GetNumRegions();
  }
  std::unique_ptr<FileImageProxy<OSExtFileImage>> osExt;
  if (plant->HasOSExt()) {
    osExt.reset(new FileImageProxy<OSExtFileImage>(&plant->GetOSExtImage()));
    result = osExt->SetRegionsFromMap(&memoryMap_);
    if (result != kSuccess) return result;
    total += osExt->GetNumRegions();
  }
  std::unique_ptr<FileImageProxy<DSPOSFileImage>> dspos;
  if (plant->HasDSPOS()) {
    dspos.reset(new FileImageProxy<DSPOSFileImage>(&plant->GetDSPOSImage()));
    result = dspos->SetRegionsFromMap(&memoryMap_);
    if (result != kSuccess) return result;
    total += dspos->GetNumRegions();
  }
  std::unique_ptr<FileSystemImage> upgraded;
  std::unique_ptr<FileImageProxy<FileSystemImage>> fs;
  if (plant->HasFileSystem()) {
    FileSystemImage& image = plant->GetFileSystemImage();
    fs.reset(new FileImageProxy<FileSystemImage>(&image));
    if (memoryMap_.IsNAND()) fs->SetUnitSize(memoryMap_.GetSectorSize(0));
    result = fs->SetRegionsFromMap(&memoryMap_);
    if (result == Result::kFsSectorSizeMismatch && !memoryMap_.IsNAND()) {
      upgraded.reset(new FileSystemImage());
      result = image.UpgradeSectorSize(memoryMap_, upgraded.get());
      if (result != kSuccess)
        return Fail(MessageLevel::kError, "Could not upgrade FS image sector size to verify flash.", result);
      fs.reset(new FileImageProxy<FileSystemImage>(upgraded.get()));
      result = fs->SetRegionsFromMap(&memoryMap_);
    }
    if (result != kSuccess) return result;
    total += memoryMap_.GetFSPartitionCount();
  }
  const bool calibration = plant->HasQCNV() && !skipBootromAndCalibration;
  if (calibration) total += plant->GetQCNVImage().GetNumRegions();
  std::unique_ptr<FileImage> umps;
  if (plant->GetUMPPartitionCount() > 0) {
    umps.reset(new FileImage());
    MemoryRegion region;
    result = plant->GetUMPPartitions().WriteToImage(umps.get(), 0, true);
    if (result == kSuccess) result = memoryMap_.GetUMPRegion(&region);
    if (result == kSuccess) result = umps->SetNumRegions(1);
    if (result == kSuccess) result = umps->SetRegion(0, region);
    if (result != kSuccess) return result;
    total += umps->GetNumRegions();
  }

  uint32_t count = 0;
  if (bootrom && (result = VerifyRegionCRC(&plant->GetBootromImage(), total, &count)) != kSuccess) return result;
  if (os) {
    if (companion) {
      LDRFileImage& ldr = plant->GetCompanionBinary();
      result = VerifyFlashCRC(os.get(), total, &count, ldr.GetData(), static_cast<uint32_t>(ldr.GetSize()));
    } else {
      result = VerifyRegionCRC(os.get(), total, &count);
    }
    if (result != kSuccess) return result;
  }
  if (dspos && (result = VerifyRegionCRC(dspos.get(), total, &count)) != kSuccess) return result;
  if (osExt && (result = VerifyRegionCRC(osExt.get(), total, &count)) != kSuccess) return result;
  if (fs && (result = VerifyImagesCRC(fs.get(), total, &count)) != kSuccess) return result;
  if (calibration && (result = VerifyRegionCRC(&plant->GetQCNVImage(), total, &count)) != kSuccess) return result;
  if (umps && VerifyRegionCRC(umps.get(), total, &count) != kSuccess) return Result::kUmpVerifyFailed;
  return kSuccess;
}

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
      stored = ByteView(bytes, size).U32(size - kUMPCRCBytes);
      computed = Crc32Update(0xFFFFFFFFu, bytes, size - kUMPCRCBytes) ^ 0xFFFFFFFFu;
    }
    if (bytes == nullptr || size < kUMPCRCBytes || stored != computed) {
      notifier_->MessageF(MessageLevel::kError, "Invalid CRC in UMP data %s. Expected: 0x%08X, Actual: 0x%08X.",
                          name.c_str(), stored, computed);
      return Result::kUmpCrcInvalid;
    }
  }
  return kSuccess;
}

ResultCode PXK_Imp::VerifyUMPStore(PlantFileImage* plant) {
  if (plant == nullptr || plant->GetUMPPartitionCount() == 0) return kSuccess;
  MemoryRegion region;
  if (memoryMap_.GetUMPRegion(&region) != kSuccess)
    return Fail(MessageLevel::kError, "Verification of UMPStore failed: Device is missing the UMP partition.",
                Result::kUmpPartitionNotFound);
  uint32_t count = 0;
  const ResultCode result = loader_.GetNumUMPs(&count);
  if (result == Result::kUmpStoreInitFailed)
    return Fail(MessageLevel::kError, "Verification of UMPStore failed: UMPStore initialization error.", result);
  if (result != kSuccess) return Fail(MessageLevel::kError, "Verification of UMPStore failed: Unknown error.", result);
  if (count != plant->GetUMPPartitionCount()) {
    notifier_->MessageF(MessageLevel::kError,
                        "Verification of UMPStore failed: Incorrect number of UMPs. Expected: %u, Actual: %u",
                        plant->GetUMPPartitionCount(), count);
    return Result::kUmpCountIncorrect;
  }
  return kSuccess;
}

}  // namespace VTX_PXK
