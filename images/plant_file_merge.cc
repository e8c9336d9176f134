// Merging plant images, the setters of the parts LOAD never sets, and laying
// the parts onto a memory map.
#include <cstring>
#include <string>

#include "hardware/hw_versioning.h"
#include "hardware/hwv_checks.h"
#include "images/plant_file_image.h"

namespace VTX_PXK {

namespace {

// Takes parts into a plant image one at a time, with the bootrom and QCNV data first checked
// against the parts already held. A null image empties the part instead of filling it. The setters
// here raise hasContent_ when they store something, except the one for the OTP block, which has
// only its own flag. Merge feeds another image's parts through the setters in a fixed order,
// because later checks look at parts taken earlier, and it stops at the first failure with the
// earlier parts kept. Regions are assigned in a separate pass from a memory map.
constexpr uint32_t kOTPBlockLength = 32;

// Replaces a part's bytes as they are, for tables that get no parsing or checks here. Once the
// resize has begun, a failure leaves the part empty, so its old bytes are gone too.
[[nodiscard]] ResultCode CopyBytes(FileImage* part, FileImage* from) {
  const uint64_t size = from->GetSize();
  const uint8_t* bytes = from->GetData();
  // An empty source may have no buffer, so null is an error only when the size says there are
  // bytes.
  if (bytes == nullptr && size != 0) return Result::kInternalError;
  // Copied first, so that a source that is the part itself survives the resize.
  std::string copy(reinterpret_cast<const char*>(bytes), static_cast<size_t>(size));
  if (part->SetSize(size, DataStorage::kAllocate) != kSuccess ||
      part->WriteData(0, size, reinterpret_cast<const uint8_t*>(copy.data())) != kSuccess) {
    (void)part->SetSize(0, DataStorage::kAllocate);  // only emptying a failed part; the first failure is returned
    return Result::kInternalError;
  }
  return kSuccess;
}

}  // namespace

// All checks run against the parts already held before bootrom_ is touched, so a refused bootrom
// leaves the old one in place. During Merge these are the parts the target had before, since the
// bootrom is taken first.
ResultCode PlantFileImage::SetBootromImage(BootromFileImage* image, uint32_t allocationSize) {
  if (image == nullptr) return bootrom_.SetSize(0, DataStorage::kAllocate);
  const Bootrom& bootrom = image->GetBootrom();
  // The checks below rely on the bootrom's own fields, so these are validated first.
  ResultCode rc = bootrom.ValidateMetrics();
  if (rc != kSuccess) return rc;
  if (HasOS()) {
    rc = CheckOSCompatibility(bootrom, &os_.GetOS(), nullptr, true, nullptr);
    if (rc != kSuccess) return rc;
  }
  if (HasDSPOS()) {
    rc = CheckDSPOSHardwareID(bootrom, &dspos_.GetDSPOS());
    if (rc != kSuccess) return rc;
  }
  // Signatures matter only once a bootrom with security enabled arrives: parts that were accepted
  // without one must now pass CheckSigned, or the bootrom is refused.
  if (bootrom.IsSecurityEnabled()) {
    if (HasOS() && (rc = CheckSigned(&os_)) != kSuccess) return rc;
    if (HasDSPOS() && (rc = CheckSigned(&dspos_)) != kSuccess) return rc;
    if (HasOSExt() && (rc = CheckSigned(&osExt_)) != kSuccess) return rc;
  }
  if (HasQCNV() && qcnv_.IsHardwareMismatch(bootrom.GetHardwareID())) return Result::kQcnvOnlyForQct;
  if (HasCorvel()) {
    // The new bootrom's id against the flash file's list (the id check of the OS road).
    rc = CheckCorvelPlatforms(corvel_.GetData(), corvel_.GetSize(), false, true, bootrom.GetHardwareID());
    if (rc != kSuccess) return rc;
  }
  const uint64_t size = image->GetSize();
  // The loaders take a 32-bit length. A size of 0x100000000 would become 0 in the cast below, so
  // anything above 0xFFFFFFFF is refused here.
  if (image->GetData() == nullptr || size > 0xFFFFFFFFull) return Result::kInternalError;
  // The bootrom loader may keep a swapped image's restored copy: hand it a copy of its own.
  std::string copy(reinterpret_cast<const char*>(image->GetData()), static_cast<size_t>(size));
  uint8_t* bytes = reinterpret_cast<uint8_t*>(&copy[0]);
  const uint32_t length = static_cast<uint32_t>(size);
  // An allocation size of 0 means the caller asks for no particular size, and the plain buffer
  // loader is used; any other value is passed on to LoadFromMemory.
  rc = allocationSize == 0 ? bootrom_.LoadBuffer(bytes, length, false)
                           : bootrom_.LoadFromMemory(bytes, length, allocationSize, false);
  if (rc == kSuccess) hasContent_ = true;
  return rc;
}

// The list is created on first use, so a caller can add names to an image that has none yet.
ResultCode PlantFileImage::AddSwPart(const char* name) {
  if (name == nullptr) return Result::kBadParameters;
  if (!swPartList_.IsValid()) {
    ResultCode rc = swPartList_.CreateNew();
    if (rc != kSuccess) return rc;
  }
  // Tested before the add, so that a full list is reported as kPartListFull and not as the
  // kBadParameters given for a refused name.
  if (swPartList_.GetCount() >= kSwPartListMaxParts) return Result::kPartListFull;
  if (!swPartList_.AddPart(name)) return Result::kBadParameters;
  hasContent_ = true;
  return kSuccess;
}

ResultCode PlantFileImage::RemoveSwPart(int32_t index) { return swPartList_.RemovePart(index); }

ResultCode PlantFileImage::AddLabel(const char* text) {
  if (text == nullptr) return Result::kBadParameters;
  // A full set of labels gets its own result code here, before AddLabel sees the text.
  if (labels_.GetCount() >= kLabelSlots) return Result::kNoRoomForLabels;
  ResultCode rc = labels_.AddLabel(text);
  if (rc == kSuccess) hasContent_ = true;
  return rc;
}

ResultCode PlantFileImage::RemoveLabel(int32_t index) { return labels_.RemoveLabel(index); }

// With an HWV file its hardware id decides. Without one, an OS already held must be a Qualcomm
// radio OS, and with neither the data is taken without a hardware check. Merge passes no HWV file,
// so there the OS decides.
ResultCode PlantFileImage::SetQCNV(QCNVFileImage* image, const HWVersioning* hwv) {
  if (image == nullptr) return qcnv_.SetSize(0, DataStorage::kAllocate);
  if (hwv != nullptr) {
    if (image->IsHardwareMismatch(hwv->GetHardwareID())) return Result::kInvalidQcnv;
  } else if (HasOS() && !IsQualcommRadioOS(os_.GetOS())) {
    return Result::kQcnvOnlyForQct;
  }
  ResultCode rc = qcnv_.CopyFrom(*image);
  if (rc != kSuccess) return rc;
  if (!qcnv_.IsValid()) return Result::kInternalError;
  hasContent_ = true;
  return kSuccess;
}

// appImageMissing_ follows the outcome: removing the app sets it, a successful load clears it, and
// a failed load leaves it as it was.
ResultCode PlantFileImage::SetApp(AppFileImage* image) {
  if (image == nullptr) {
    appImageMissing_ = true;
    return app_.SetSize(0, DataStorage::kAllocate);
  }
  ResultCode rc = image->GetApp().CheckMetricsVersion();
  if (rc != kSuccess) return rc;
  if (image->GetData() == nullptr) return Result::kInternalError;
  rc = app_.LoadImageBuffer(image->GetData(), image->GetSize(), false);
  if (rc == kSuccess) {
    appImageMissing_ = false;
    hasContent_ = true;
  }
  return rc;
}

// Like the export and failure tables, this one is copied as plain bytes through CopyBytes, and its
// content is not examined.
ResultCode PlantFileImage::SetImportTable(FileImage* image) {
  if (image == nullptr) return importTable_.SetSize(0, DataStorage::kAllocate);
  ResultCode rc = CopyBytes(&importTable_, image);
  if (rc == kSuccess) hasContent_ = true;
  return rc;
}

ResultCode PlantFileImage::SetExportTable(FileImage* image) {
  if (image == nullptr) return exportTable_.SetSize(0, DataStorage::kAllocate);
  ResultCode rc = CopyBytes(&exportTable_, image);
  if (rc == kSuccess) hasContent_ = true;
  return rc;
}

ResultCode PlantFileImage::SetFailureTable(FileImage* image) {
  if (image == nullptr) return failureTable_.SetSize(0, DataStorage::kAllocate);
  ResultCode rc = CopyBytes(&failureTable_, image);
  if (rc == kSuccess) hasContent_ = true;
  return rc;
}

// Only the length is checked here. A longer text is accepted and its first 32 characters are used.
// When the block is written to flash, '0' and '1' each give their own word and any other character
// gives 0xFFFF.
ResultCode PlantFileImage::SetOTPBlock(const char* bits) {
  if (bits == nullptr) {
    // Removal only drops the flag, so readers of otpBlock_ must test otpPresent_ first.
    otpPresent_ = false;
    return kSuccess;
  }
  // Exactly 32 characters: a shorter text is refused rather than read past.
  if (std::memchr(bits, '\0', kOTPBlockLength) != nullptr) return Result::kBadParameters;
  std::memcpy(otpBlock_, bits, kOTPBlockLength);
  // The terminator goes at index 32, so the buffer needs room for 33 characters.
  otpBlock_[kOTPBlockLength] = '\0';
  otpPresent_ = true;
  return kSuccess;
}

// Absent parts are skipped. The first failure ends the pass, so parts earlier in the order already
// have their new regions while later ones keep the old.
ResultCode PlantFileImage::SetRegionsFromMap(const MemoryMap& map) {
  ResultCode rc = kSuccess;
  if (HasBootrom() && (rc = bootrom_.SetRegionsFromMap(&map)) != kSuccess) return rc;
  if (HasOS() && (rc = os_.SetRegionsFromMap(&map)) != kSuccess) return rc;
  if (HasDSPOS() && (rc = dspos_.SetRegionsFromMap(&map)) != kSuccess) return rc;
  if (HasOSExt() && (rc = osExt_.SetRegionsFromMap(&map)) != kSuccess) return rc;
  if (HasFileSystem() && (rc = fileSystem_.SetRegionsFromMap(map)) != kSuccess) return rc;
  if (swPartList_.IsValid() && (rc = swPartList_.SetRegionsFromMap(map)) != kSuccess) return rc;
  if (HasQCNV() && (rc = qcnv_.SetRegionsFromMap(map)) != kSuccess) return rc;
  return kSuccess;
}

// Copies the other image's parts into this one. There is no rollback, so after a failure the
// caller must treat this image as partly merged.
ResultCode PlantFileImage::Merge(PlantFileImage* other) {
  if (other == nullptr) return Result::kInternalError;
  // Refused even when the image is empty. The UMP loop below reads the part count on each turn, so
  // a list appended to itself could grow while it is walked.
  if (other == this) return Result::kDuplicateSections;
  // The single parts, in merge order: a part both images hold is a duplicate.
  struct Part {
    // Run on both images: first on the source, to see whether there is anything to take, then on
    // the target, to find a duplicate.
    bool (*present)(const PlantFileImage& plant);
    ResultCode (*set)(PlantFileImage& into, PlantFileImage& from);
  };
  // The order carries meaning: SetQCNV looks at the OS when it has no HWV file, so the OS entry
  // must stay ahead of it. The lambdas capture nothing and so convert to plain function pointers,
  // and being written inside a member function they can reach the private parts.
  static constexpr Part kParts[] = {
      {[](const PlantFileImage& p) { return p.HasBootrom(); },
       [](PlantFileImage& into, PlantFileImage& from) { return into.SetBootromImage(&from.bootrom_, 0); }},
      {[](const PlantFileImage& p) { return p.HasOS(); },
       [](PlantFileImage& into, PlantFileImage& from) { return into.SetOS(&from.os_); }},
      {[](const PlantFileImage& p) { return p.HasDSPOS(); },
       [](PlantFileImage& into, PlantFileImage& from) { return into.SetDSPOS(&from.dspos_); }},
      {[](const PlantFileImage& p) { return p.HasOSExt(); },
       [](PlantFileImage& into, PlantFileImage& from) { return into.SetOSExt(&from.osExt_); }},
      {[](const PlantFileImage& p) { return p.exportTable_.IsValid(); },
       [](PlantFileImage& into, PlantFileImage& from) { return into.SetExportTable(&from.exportTable_); }},
      {[](const PlantFileImage& p) { return p.HasFileSystem(); },
       [](PlantFileImage& into, PlantFileImage& from) { return into.SetFileSystem(&from.fileSystem_); }},
      {[](const PlantFileImage& p) { return p.HasQCNV(); },
       [](PlantFileImage& into, PlantFileImage& from) { return into.SetQCNV(&from.qcnv_, nullptr); }},
      {[](const PlantFileImage& p) { return p.HasApp(); },
       [](PlantFileImage& into, PlantFileImage& from) { return into.SetApp(&from.app_); }},
      {[](const PlantFileImage& p) { return p.importTable_.IsValid(); },
       [](PlantFileImage& into, PlantFileImage& from) { return into.SetImportTable(&from.importTable_); }},
      {[](const PlantFileImage& p) { return p.failureTable_.IsValid(); },
       [](PlantFileImage& into, PlantFileImage& from) { return into.SetFailureTable(&from.failureTable_); }},
      {[](const PlantFileImage& p) { return p.HasCorvel(); },
       [](PlantFileImage& into, PlantFileImage& from) { return into.SetCorvelImage(&from.corvel_); }},
  };
  ResultCode rc = kSuccess;
  for (const Part& part : kParts) {
    if (!part.present(*other)) continue;
    // If the source has a bootrom and an OS and the target only an OS, a bootrom that passes its
    // checks is stored first, and then the OS ends the merge here.
    if (part.present(*this)) return Result::kDuplicateSections;
    if ((rc = part.set(*this, *other)) != kSuccess) return rc;
  }
  if (other->swPartList_.IsValid()) {
    const uint32_t count = other->swPartList_.GetCount();
    for (uint32_t i = 0; i < count; ++i) {
      const char* name = other->swPartList_.GetPart(static_cast<int32_t>(i));
      // Names are appended to those already held rather than treated as duplicates, so the limit
      // in AddSwPart applies to both lists together.
      if (name != nullptr && (rc = AddSwPart(name)) != kSuccess) return rc;
    }
  }
  // UMP parts also accumulate, so both images may hold some.
  for (uint32_t i = 0; i < other->umps_.GetPartCount(); ++i) {
    UMPFileImage* part = other->umps_.GetPart(i);
    if (part != nullptr && (rc = umps_.AddPart(part, false)) != kSuccess) return rc;
  }
  if (other->HasCompanionBinary()) {
    if (HasCompanionBinary()) return Result::kDuplicateSections;
    if ((rc = SetCompanionBinary(&other->ldr_)) != kSuccess) return rc;
  }
  // The UMP loop does not raise the flag itself, so it is carried over here.
  if (other->HasContent()) hasContent_ = true;
  return kSuccess;
}

}  // namespace VTX_PXK
