// Merging plant images, the setters of the parts LOAD never sets, and laying
// the parts onto a memory map.
#include <cstring>
#include <string>

#include "hardware/hw_versioning.h"
#include "hardware/hwv_checks.h"
#include "images/plant_file_image.h"

namespace VTX_PXK {

namespace {

constexpr uint32_t kOTPBlockLength = 32;

ResultCode CopyBytes(FileImage* part, FileImage* from) {
  const uint64_t size = from->GetSize();
  const uint8_t* bytes = from->GetData();
  if (bytes == nullptr && size != 0) return 2;
  // Copied first, so that a source that is the part itself survives the resize.
  std::string copy(reinterpret_cast<const char*>(bytes), static_cast<size_t>(size));
  if (part->SetSize(size, true) != 0 || part->WriteData(0, size, reinterpret_cast<const uint8_t*>(copy.data())) != 0) {
    part->SetSize(0, true);
    return 2;
  }
  return 0;
}

}  // namespace

ResultCode PlantFileImage::SetBootromImage(BootromFileImage* image, uint32_t allocationSize) {
  if (image == nullptr) return bootrom_.SetSize(0, true);
  const Bootrom& bootrom = image->GetBootrom();
  ResultCode rc = bootrom.ValidateMetrics();
  if (rc != 0) return rc;
  if (HasOS()) {
    rc = CheckOSCompatibility(bootrom, &os_.GetOS(), nullptr, true, nullptr);
    if (rc != 0) return rc;
  }
  if (HasDSPOS()) {
    rc = CheckDSPOSHardwareID(bootrom, &dspos_.GetDSPOS());
    if (rc != 0) return rc;
  }
  if (bootrom.IsSecurityEnabled()) {
    if (HasOS() && (rc = CheckSigned(&os_)) != 0) return rc;
    if (HasDSPOS() && (rc = CheckSigned(&dspos_)) != 0) return rc;
    if (HasOSExt() && (rc = CheckSigned(&osExt_)) != 0) return rc;
  }
  if (HasQCNV() && qcnv_.IsHardwareMismatch(bootrom.GetHardwareID())) return 49;
  if (HasCorvel()) {
    // The new bootrom's id against the flash file's list (the id check of the OS road).
    rc = CheckCorvelPlatforms(corvel_.GetData(), corvel_.GetSize(), false, true, bootrom.GetHardwareID());
    if (rc != 0) return rc;
  }
  const uint64_t size = image->GetSize();
  if (image->GetData() == nullptr || size > 0xFFFFFFFFull) return 2;
  // The bootrom loader may keep a swapped image's restored copy: hand it a copy of its own.
  std::string copy(reinterpret_cast<const char*>(image->GetData()), static_cast<size_t>(size));
  uint8_t* bytes = reinterpret_cast<uint8_t*>(&copy[0]);
  const uint32_t length = static_cast<uint32_t>(size);
  rc = allocationSize == 0 ? bootrom_.LoadBuffer(bytes, length, false)
                           : bootrom_.LoadFromMemory(bytes, length, allocationSize, false);
  if (rc == 0) hasContent_ = true;
  return rc;
}

ResultCode PlantFileImage::AddSwPart(const char* name) {
  if (name == nullptr) return 4;
  if (!swPartList_.IsValid()) {
    ResultCode rc = swPartList_.CreateNew();
    if (rc != 0) return rc;
  }
  if (swPartList_.GetCount() >= kSwPartListMaxParts) return 62;
  if (!swPartList_.AddPart(name)) return 4;
  hasContent_ = true;
  return 0;
}

ResultCode PlantFileImage::RemoveSwPart(int32_t index) { return swPartList_.RemovePart(index); }

ResultCode PlantFileImage::AddLabel(const char* text) {
  if (text == nullptr) return 4;
  if (labels_.GetCount() >= kLabelSlots) return 65;
  ResultCode rc = labels_.AddLabel(text);
  if (rc == 0) hasContent_ = true;
  return rc;
}

ResultCode PlantFileImage::RemoveLabel(int32_t index) { return labels_.RemoveLabel(index); }

ResultCode PlantFileImage::SetQCNV(QCNVFileImage* image, const HWVersioning* hwv) {
  if (image == nullptr) return qcnv_.SetSize(0, true);
  if (hwv != nullptr) {
    if (image->IsHardwareMismatch(hwv->GetHardwareID())) return 167;
  } else if (HasOS() && !IsQualcommRadioOS(os_.GetOS())) {
    return 49;
  }
  ResultCode rc = qcnv_.CopyFrom(*image);
  if (rc != 0) return rc;
  if (!qcnv_.IsValid()) return 2;
  hasContent_ = true;
  return 0;
}

ResultCode PlantFileImage::SetApp(AppFileImage* image) {
  if (image == nullptr) {
    appImageMissing_ = true;
    return app_.SetSize(0, true);
  }
  ResultCode rc = image->GetApp().CheckMetricsVersion();
  if (rc != 0) return rc;
  if (image->GetData() == nullptr) return 2;
  rc = app_.LoadImageBuffer(image->GetData(), image->GetSize(), false);
  if (rc == 0) {
    appImageMissing_ = false;
    hasContent_ = true;
  }
  return rc;
}

ResultCode PlantFileImage::SetImportTable(FileImage* image) {
  if (image == nullptr) return importTable_.SetSize(0, true);
  ResultCode rc = CopyBytes(&importTable_, image);
  if (rc == 0) hasContent_ = true;
  return rc;
}

ResultCode PlantFileImage::SetExportTable(FileImage* image) {
  if (image == nullptr) return exportTable_.SetSize(0, true);
  ResultCode rc = CopyBytes(&exportTable_, image);
  if (rc == 0) hasContent_ = true;
  return rc;
}

ResultCode PlantFileImage::SetFailureTable(FileImage* image) {
  if (image == nullptr) return failureTable_.SetSize(0, true);
  ResultCode rc = CopyBytes(&failureTable_, image);
  if (rc == 0) hasContent_ = true;
  return rc;
}

ResultCode PlantFileImage::SetOTPBlock(const char* bits) {
  if (bits == nullptr) {
    otpPresent_ = false;
    return 0;
  }
  // Exactly 32 characters: a shorter text is refused rather than read past.
  if (std::memchr(bits, '\0', kOTPBlockLength) != nullptr) return 4;
  std::memcpy(otpBlock_, bits, kOTPBlockLength);
  otpBlock_[kOTPBlockLength] = '\0';
  otpPresent_ = true;
  return 0;
}

ResultCode PlantFileImage::SetRegionsFromMap(const MemoryMap& map) {
  ResultCode rc = 0;
  if (HasBootrom() && (rc = bootrom_.SetRegionsFromMap(&map)) != 0) return rc;
  if (HasOS() && (rc = os_.SetRegionsFromMap(&map)) != 0) return rc;
  if (HasDSPOS() && (rc = dspos_.SetRegionsFromMap(&map)) != 0) return rc;
  if (HasOSExt() && (rc = osExt_.SetRegionsFromMap(&map)) != 0) return rc;
  if (HasFileSystem() && (rc = fileSystem_.SetRegionsFromMap(map)) != 0) return rc;
  if (swPartList_.IsValid() && (rc = swPartList_.SetRegionsFromMap(map)) != 0) return rc;
  if (HasQCNV() && (rc = qcnv_.SetRegionsFromMap(map)) != 0) return rc;
  return 0;
}

ResultCode PlantFileImage::Merge(PlantFileImage* other) {
  if (other == nullptr) return 2;
  if (other == this) return 103;
  ResultCode rc = 0;
  if (other->HasBootrom()) {
    if (HasBootrom()) return 103;
    if ((rc = SetBootromImage(&other->bootrom_, 0)) != 0) return rc;
  }
  if (other->HasOS()) {
    if (HasOS()) return 103;
    if ((rc = SetOS(&other->os_)) != 0) return rc;
  }
  if (other->HasDSPOS()) {
    if (HasDSPOS()) return 103;
    if ((rc = SetDSPOS(&other->dspos_)) != 0) return rc;
  }
  if (other->HasOSExt()) {
    if (HasOSExt()) return 103;
    if ((rc = SetOSExt(&other->osExt_)) != 0) return rc;
  }
  if (other->exportTable_.IsValid()) {
    if (exportTable_.IsValid()) return 103;
    if ((rc = SetExportTable(&other->exportTable_)) != 0) return rc;
  }
  if (other->HasFileSystem()) {
    if (HasFileSystem()) return 103;
    if ((rc = SetFileSystem(&other->fileSystem_)) != 0) return rc;
  }
  if (other->HasQCNV()) {
    if (HasQCNV()) return 103;
    if ((rc = SetQCNV(&other->qcnv_, nullptr)) != 0) return rc;
  }
  if (other->HasApp()) {
    if (HasApp()) return 103;
    if ((rc = SetApp(&other->app_)) != 0) return rc;
  }
  if (other->importTable_.IsValid()) {
    if (importTable_.IsValid()) return 103;
    if ((rc = SetImportTable(&other->importTable_)) != 0) return rc;
  }
  if (other->failureTable_.IsValid()) {
    if (failureTable_.IsValid()) return 103;
    if ((rc = SetFailureTable(&other->failureTable_)) != 0) return rc;
  }
  if (other->HasCorvel()) {
    if (HasCorvel()) return 103;
    if ((rc = SetCorvelImage(&other->corvel_)) != 0) return rc;
  }
  if (other->swPartList_.IsValid()) {
    const uint32_t count = other->swPartList_.GetCount();
    for (uint32_t i = 0; i < count; ++i) {
      const char* name = other->swPartList_.GetPart(static_cast<int32_t>(i));
      if (name != nullptr && (rc = AddSwPart(name)) != 0) return rc;
    }
  }
  for (uint32_t i = 0; i < other->umps_.GetPartCount(); ++i) {
    UMPFileImage* part = other->umps_.GetPart(i);
    if (part != nullptr && (rc = umps_.AddPart(part, false)) != 0) return rc;
  }
  if (other->HasCompanionBinary()) {
    if (HasCompanionBinary()) return 103;
    if ((rc = SetCompanionBinary(&other->ldr_)) != 0) return rc;
  }
  if (other->HasContent()) hasContent_ = true;
  return 0;
}

}  // namespace VTX_PXK
