// Factory flash images: one image per flash chip with every part of the
// plant image at its device address, as a device programmer burns it.
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "core/byte_view.h"
#include "hardware/configuration_header.h"
#include "hardware/hw_versioning.h"
#include "hardware/memory_config_table.h"
#include "images/part_bytes.h"
#include "images/plant_file_image.h"

namespace VTX_PXK {

namespace {

constexpr uint64_t kOTPChipSize = 0x400000;
constexpr uint32_t kOTPBytes = 64;
constexpr uint32_t kAppStoreMagic = 0xB033076Au;
constexpr uint32_t kBrandingMarker = 0x8A8B8C8Du;
constexpr uint32_t kSwPartRecordTag = 0x2029;
constexpr uint32_t kHardwareIdRecordTag = 0x205A;

uint32_t EntryWord(const uint8_t* e, uint32_t at) { return MemoryConfigTable::GetEntryView(e).U32(at); }

}  // namespace

/// One run of BuildFlashImages: the device layout and the packages it fills,
/// in the numbered steps of Build.
class PlantFileImage::FlashImageBuilder {
 public:
  FlashImageBuilder(PlantFileImage& plant, const char* base, const HWVersioning* hwv, FlashImageForm form,
                    SpareLayout spare, Notifier* notifier)
      : plant_(plant),
        map_(plant.memoryMap_),
        base_(base),
        hwv_(hwv),
        raw_(form == FlashImageForm::kRaw),
        interleavedSpare_(spare == SpareLayout::kAfterEachSector),
        notifier_(notifier) {}

  ResultCode Build() {
    ResultCode rc = LoadLayout();
    if (rc != kSuccess) return rc;
    if ((rc = PrepareEMMCPackage()) != kSuccess) return rc;
    if ((rc = ReadCorvelCodeDigest()) != kSuccess) return rc;
    // Regions of every present part on this map; a part without a place is not placed.
    (void)plant_.SetRegionsFromMap(map_);  // a map without regions leaves the image's regions as they were
    block_ = map_.GetSectorSize(0);
    // The chips: NAND and eMMC devices have one; NOR ones one per MCT chip entry.
    const uint32_t chips = map_.GetFlashChipCount();
    for (uint32_t n = 0; n < chips; ++n)
      if ((rc = BuildChip(n)) != kSuccess) return rc;
    if (emmc_ && (rc = FinishEMMCPackage()) != kSuccess) return rc;
    if ((rc = SavePackages()) != kSuccess) return rc;
    return AllPartsPlaced() ? kSuccess : Result::kFileNotUsed;
  }

 private:
  /// Where one chip's image lies: in `target` from `base`, `size` bytes.
  struct Chip {
    uint32_t n;
    FileImage* target;
    uint64_t base;
    uint64_t size;
    uint8_t chip;
    uint8_t sub;
  };

  /// The device's layout from the HWV file.
  ResultCode LoadLayout();
  /// 1. The chip-0 package (eMMC).
  ResultCode PrepareEMMCPackage();
  /// 2. The secondary processor's code digest goes into the NVRAM records.
  ResultCode ReadCorvelCodeDigest();
  /// 3. Every part that falls on chip `n`, then 4. its image into its package.
  ResultCode BuildChip(uint32_t n);
  /// 3.1 App store halves.
  ResultCode PlaceAppStore(const Chip& t);
  /// 3.2 Branding marker.
  ResultCode PlaceBrandingMarker(const Chip& t);
  /// 3.3 Bootrom image, with the HWV file's configuration header inserted.
  ResultCode PlaceBootrom(const Chip& t);
  /// 3.4 The active MCT and the UMP parts.
  ResultCode PlaceMCTAndUMP(const Chip& t);
  /// 3.5 and 3.6: OS with its LDR data, DSP OS, OS extension.
  ResultCode PlaceOSParts(const Chip& t);
  /// 3.7 to 3.9: NVRAM.
  ResultCode PlaceNVRAM(const Chip& t);
  /// 3.10 Qualcomm NV data and every file-system region.
  ResultCode PlaceQCNVAndFileSystem(const Chip& t);
  /// 3.12 The signed flash-image containers.
  ResultCode PlaceTESKImages(const Chip& t);
  /// 4. The chip images of one chip follow one another in its package.
  ResultCode AddToPackage(const Chip& t, std::unique_ptr<FileImage> own);
  /// 4. The OTP block, when present, as 32 u16 words at `at` of `image`.
  ResultCode WriteOTPBlock(FileImage* image, uint64_t at);
  /// 3.11 The Data I/O header at the front of an eMMC package; then whole blocks.
  ResultCode FinishEMMCPackage();
  /// 4. Save each package.
  ResultCode SavePackages();
  /// 5. False when a present part was taken by no chip.
  bool AllPartsPlaced() const;

  /// The image offset of a device range [start, end] (bytes on NOR, blocks in NAND mode); false when off this chip.
  bool Locate(const Chip& t, uint32_t start, uint32_t end, bool units, uint64_t* at, uint64_t* room);
  ResultCode Write(const Chip& t, uint64_t at, const uint8_t* bytes, uint64_t length);
  /// `length` bytes of `part` from `from`, wherever the part holds them (a file-backed part a piece at a time).
  ResultCode WritePart(const Chip& t, uint64_t at, FileImage& part, uint64_t from, uint64_t length);
  /// Region `i` of `part` with its bytes; `extra` follows the part's bytes (the LDR data after the OS).
  ResultCode PlaceRegion(const Chip& t, FileImage& part, uint32_t i, const char* label, FileImage* extra, bool* placed);

  PlantFileImage& plant_;
  MemoryMap& map_;
  const char* const base_;
  const HWVersioning* const hwv_;
  const bool raw_;
  const bool interleavedSpare_;
  Notifier* const notifier_;
  std::vector<uint8_t> blob_;  // the MCT of the HWV file
  bool nand_ = false;
  bool emmc_ = false;
  uint8_t fill_ = 0xFF;
  uint32_t block_ = 0;
  FileImage package_;  // eMMC: the one package, the Data I/O header first
  uint64_t headerSize_ = 0;
  std::map<uint8_t, std::unique_ptr<FileImage>> packages_;  // by chip id, NOR and raw NAND
  bool placedBootrom_ = false, placedOS_ = false, placedDSP_ = false, placedExt_ = false, placedSw_ = false,
       placedQC_ = false, placedFS_ = false;
  bool placedTESK_[kTESKImages] = {};
};

ResultCode PlantFileImage::FlashImageBuilder::LoadLayout() {
  blob_ = hwv_->BuildMCTBlob(nullptr);
  if (blob_.empty()) return Result::kMctCorrupt;
  ResultCode rc = map_.LoadMCT(blob_.data(), static_cast<uint32_t>(blob_.size()), hwv_->GetHardwareID(),
                               hwv_->GetFlashConfig(), kFlashConfigSize);
  if (rc != kSuccess) return rc;
  // Without a usable MCT the map keeps its bootrom layout.
  if (plant_.HasOS()) (void)map_.SetOSMetrics(plant_.os_.GetOS());
  nand_ = map_.IsNAND();
  emmc_ = nand_ && map_.IsEMMC();
  return kSuccess;
}

ResultCode PlantFileImage::FlashImageBuilder::PrepareEMMCPackage() {
  if (!emmc_) return kSuccess;
  const MemoryConfigTable& mct = map_.GetMCT();
  plant_.partitionTableBuilt_ = false;
  ResultCode rc = plant_.BuildPartitionTable(hwv_, notifier_);
  if (rc != kSuccess) return rc;
  for (const uint8_t* e = mct.FindEntry(MCT_NAND_CFG); e != nullptr; e = mct.FindEntry(MCT_NAND_CFG, e))
    if (MemoryConfigTable::GetEntryView(e).U16(2) == 1) fill_ = MemoryConfigTable::GetEntryView(e).U8(5);
  uint64_t chipBytes = 0;
  for (const EMMCPartition& p : plant_.partitions_)
    if (p.active != 0 && p.firstBlock <= p.lastBlock) chipBytes += p.size;
  headerSize_ = kDataIOHeaderSize;
  const uint64_t packageSize = headerSize_ + chipBytes;
  if (packageSize > plant_.packageMemoryLimit_) {
    notifier_->Print("Flash chip 0 package size %d MB exceeds maximum %d MB for an in-memory buffer, using a file.\n",
                     static_cast<int>(packageSize >> 20), static_cast<int>(plant_.packageMemoryLimit_ >> 20));
    if (package_.EnableDataFile() != kSuccess) {
      notifier_->Print("Failed to create tmp filename for package.\n");
      return Result::kInternalError;
    }
  }
  package_.SetFillByte(fill_);
  if (package_.SetSize(packageSize, DataStorage::kAllocate) != kSuccess || package_.Fill(fill_) != kSuccess) {
    notifier_->Print("Failed to resize package.\n");
    return Result::kOutOfMemory;
  }
  return kSuccess;
}

ResultCode PlantFileImage::FlashImageBuilder::ReadCorvelCodeDigest() {
  if (!plant_.HasCorvel()) return kSuccess;
  const CorvelFileReader* reader = GetCorvelFileReader();
  uint8_t digest[20];
  if (reader == nullptr) return Result::kFileNotValid;
  const ResultCode rc = reader->ReadCodeDigest(plant_.corvel_.GetData(), plant_.corvel_.GetSize(), digest);
  if (rc != kSuccess) return rc;
  plant_.SetCodeDigest(digest);
  return kSuccess;
}

ResultCode PlantFileImage::FlashImageBuilder::BuildChip(uint32_t n) {
  uint8_t chip = 0, sub = 0;
  if (map_.GetFlashChipKey(n, &chip, &sub) != kSuccess) return kSuccess;
  uint64_t chipSize = emmc_ ? package_.GetSize() - headerSize_ : map_.GetFlashChipSize(chip, sub);
  if (chipSize == 0) return kSuccess;
  std::unique_ptr<FileImage> own;
  Chip t{n, nullptr, 0, chipSize, chip, sub};
  if (emmc_) {
    if (n != 0) return kSuccess;
    t.target = &package_;
    t.base = headerSize_;
  } else {
    const bool otpRoom = plant_.otpPresent_ && chipSize == kOTPChipSize;
    own.reset(new (std::nothrow) FileImage);
    if (!own) {
      notifier_->Print("Failed to allocate memory for operation.\n");
      return Result::kOutOfMemory;
    }
    own->SetFillByte(fill_);
    if (own->SetSize(chipSize + (otpRoom ? kOTPBytes : 0), DataStorage::kAllocate) != kSuccess ||
        own->Fill(fill_) != kSuccess) {
      notifier_->Print("Failed to allocate memory for operation.\n");
      return Result::kOutOfMemory;
    }
    t.target = own.get();
  }
  ResultCode rc;
  if ((rc = PlaceAppStore(t)) != kSuccess) return rc;
  if ((rc = PlaceBrandingMarker(t)) != kSuccess) return rc;
  if ((rc = PlaceBootrom(t)) != kSuccess) return rc;
  if ((rc = PlaceMCTAndUMP(t)) != kSuccess) return rc;
  if ((rc = PlaceOSParts(t)) != kSuccess) return rc;
  if ((rc = PlaceNVRAM(t)) != kSuccess) return rc;
  if ((rc = PlaceQCNVAndFileSystem(t)) != kSuccess) return rc;
  if ((rc = PlaceTESKImages(t)) != kSuccess) return rc;
  if (!emmc_) return AddToPackage(t, std::move(own));
  // Chip 0's image is the package past the Data I/O header: the OTP words end it.
  if (t.size >= kOTPBytes) return WriteOTPBlock(t.target, t.base + t.size - kOTPBytes);
  return kSuccess;
}

bool PlantFileImage::FlashImageBuilder::Locate(const Chip& t, uint32_t start, uint32_t end, bool units, uint64_t* at,
                                               uint64_t* room) {
  if (nand_) {
    if (!units) return false;
    int64_t shift = 0;
    if (emmc_ && plant_.getImagePartitionOffset(start, &shift, notifier_) != kSuccess) return false;
    const int64_t offset = static_cast<int64_t>(uint64_t(start) * block_) + shift;
    if (offset < 0) return false;
    *at = static_cast<uint64_t>(offset);
    *room = (uint64_t(end) - start + 1) * block_;
  } else {
    uint32_t s = start, e = end;
    if (units || !map_.TranslateAddress(t.chip, t.sub, &s, &e)) return false;
    *at = s;
    *room = uint64_t(e) - s + 1;
  }
  return *at < t.size && *room <= t.size - *at;
}

ResultCode PlantFileImage::FlashImageBuilder::Write(const Chip& t, uint64_t at, const uint8_t* bytes, uint64_t length) {
  if (length == 0) return kSuccess;
  if (bytes == nullptr || at > t.size || length > t.size - at) return Result::kInternalError;
  return t.target->WriteData(t.base + at, length, bytes);
}

ResultCode PlantFileImage::FlashImageBuilder::WritePart(const Chip& t, uint64_t at, FileImage& part, uint64_t from,
                                                        uint64_t length) {
  if (length == 0) return kSuccess;
  if (at > t.size || length > t.size - at) return Result::kInternalError;
  return CopyPartBytes(part, from, length, t.target, t.base + at);
}

ResultCode PlantFileImage::FlashImageBuilder::PlaceRegion(const Chip& t, FileImage& part, uint32_t i, const char* label,
                                                          FileImage* extra, bool* placed) {
  MemoryRegion r;
  if (part.GetRegion(i, &r) != kSuccess || !r.IsValid()) return kSuccess;
  uint64_t at = 0, room = 0;
  if (!Locate(t, r.GetStart(), r.GetEnd(), r.IsInUnits(), &at, &room)) return kSuccess;
  if (label != nullptr) notifier_->MessageF(MessageLevel::kStep, label, r.GetStart(), r.GetEnd());
  uint64_t skip = 0;
  for (uint32_t k = 0; k < i; ++k) {
    MemoryRegion before;
    if (part.GetRegion(k, &before) != kSuccess) return Result::kInternalError;
    skip += before.IsInUnits() ? uint64_t(before.GetLength()) * block_ : before.GetLength();
  }
  if (skip > part.GetSize()) return Result::kInternalError;
  uint64_t length = part.GetSize() - skip;
  if (length > room) length = room;
  ResultCode wrc = WritePart(t, at, part, skip, length);
  if (wrc != kSuccess) return wrc;
  if (extra != nullptr && extra->IsValid()) {
    uint64_t more = extra->GetSize();
    if (more > room - length) return Result::kInternalError;
    if ((wrc = WritePart(t, at + length, *extra, 0, more)) != kSuccess) return wrc;
  }
  *placed = true;
  return kSuccess;
}

ResultCode PlantFileImage::FlashImageBuilder::PlaceAppStore(const Chip& t) {
  const MemoryConfigTable& mct = map_.GetMCT();
  const uint32_t count = mct.CountEntries(MCT_APPSTORE);
  const uint8_t* a = mct.FindEntry(MCT_APPSTORE);
  const uint8_t* b = a != nullptr ? mct.FindEntry(MCT_APPSTORE, a) : nullptr;
  uint32_t halves[2][2] = {};
  bool haveStore = false;
  if (count == 2 && EntryWord(a, 8) - EntryWord(a, 4) == EntryWord(b, 8) - EntryWord(b, 4)) {
    halves[0][0] = EntryWord(a, 4), halves[0][1] = EntryWord(a, 8);
    halves[1][0] = EntryWord(b, 4), halves[1][1] = EntryWord(b, 8);
    haveStore = true;
  } else if (count == 1) {
    const uint32_t start = EntryWord(a, 4), end = EntryWord(a, 8), align = EntryWord(a, 12);
    const uint64_t length = uint64_t(end) - start + 1;
    if (align != 0 && length >= 2ull * align) {
      const uint64_t half = length / 2 / align * align;
      halves[0][0] = start, halves[0][1] = static_cast<uint32_t>(start + half - 1);
      halves[1][0] = static_cast<uint32_t>(start + half), halves[1][1] = static_cast<uint32_t>(start + 2 * half - 1);
      haveStore = true;
    }
  }
  for (int h = 0; haveStore && h < 2; ++h) {
    uint64_t at = 0, room = 0;
    if (!Locate(t, halves[h][0], halves[h][1], nand_, &at, &room) || room < 12 || room > 0xFFFFFFFFull) continue;
    std::vector<uint8_t> record;
    try {
      record.assign(static_cast<size_t>(room), fill_);
    } catch (const std::bad_alloc&) {
      notifier_->Print("Failed to allocate memory for app store.\n");
      return Result::kOutOfMemory;
    }
    MutableByteView v(record.data(), record.size());
    v.PutU32(0, kAppStoreMagic);
    v.PutU32(4, h == 0 ? 1 : 0);
    v.PutU32(8, 0);
    // The room is at least 12 bytes here.
    (void)ComputeAppStoreChecksum(record.data(), static_cast<uint32_t>(record.size()));
    const ResultCode rc = Write(t, at, record.data(), record.size());
    if (rc != kSuccess) return rc;
  }
  return kSuccess;
}

ResultCode PlantFileImage::FlashImageBuilder::PlaceBrandingMarker(const Chip& t) {
  // Type 12 on every map; on NAND and eMMC its words are blocks.
  const uint8_t* e = map_.GetMCT().FindEntry(MCT_BRANDING);
  if (e == nullptr) return kSuccess;
  uint64_t at = 0, room = 0;
  if (!Locate(t, EntryWord(e, 4), EntryWord(e, 8), nand_, &at, &room) || room < 4) return kSuccess;
  uint8_t marker[4];
  MutableByteView(marker, 4).PutU32(0, kBrandingMarker);
  return Write(t, at, marker, 4);
}

ResultCode PlantFileImage::FlashImageBuilder::PlaceBootrom(const Chip& t) {
  if (!plant_.HasBootrom()) return kSuccess;
  BootromFileImage& bootrom = plant_.bootrom_;
  FileImage withHeader;
  FileImage* source = &bootrom;
  if (ConfigurationHeader* header = hwv_->GetConfigurationHeader()) {
    if (bootrom.GetData() == nullptr || withHeader.SetSize(bootrom.GetSize(), DataStorage::kAllocate) != kSuccess ||
        withHeader.WriteData(0, bootrom.GetSize(), bootrom.GetData()) != kSuccess ||
        header->InsertIntoBootrom(notifier_, &withHeader) != kSuccess) {
      notifier_->Message(MessageLevel::kError, "Error writing configuration header.");
      return Result::kInternalError;
    }
    MemoryRegion r;
    if (bootrom.GetRegion(0, &r) == kSuccess) {
      (void)withHeader.SetNumRegions(1);  // one region always fits
      (void)withHeader.SetRegion(0, r);   // region 0 exists after the line above
    }
    source = &withHeader;
  }
  return PlaceRegion(t, *source, 0, "BR: 0x%08X-0x%08X\n", nullptr, &placedBootrom_);
}

ResultCode PlantFileImage::FlashImageBuilder::PlaceMCTAndUMP(const Chip& t) {
  UMPFilePartition& umps = plant_.umps_;
  if (umps.GetPartCount() == 0) return kSuccess;
  ResultCode rc;
  MemoryRegion r;
  uint64_t at = 0, room = 0;
  if (map_.GetHWVRegion(&r) == kSuccess && Locate(t, r.GetStart(), r.GetEnd(), r.IsInUnits(), &at, &room)) {
    notifier_->MessageF(MessageLevel::kStep, "ACTIVE MCT NAND: 0x%08X-0x%08X\n", r.GetStart(), r.GetEnd());
    if (blob_.size() > room) return Result::kInternalError;
    if ((rc = Write(t, at, blob_.data(), blob_.size())) != kSuccess) return rc;
  }
  if (map_.GetUMPRegion(&r) == kSuccess && Locate(t, r.GetStart(), r.GetEnd(), r.IsInUnits(), &at, &room)) {
    notifier_->MessageF(MessageLevel::kStep, "UMP NAND: 0x%08X-0x%08X\n", r.GetStart(), r.GetEnd());
    if (umps.GetTotalSize() > room) return Result::kInternalError;
    if ((rc = umps.WriteToImage(t.target, t.base + at, false)) != kSuccess) return rc;
  }
  return kSuccess;
}

ResultCode PlantFileImage::FlashImageBuilder::PlaceOSParts(const Chip& t) {
  ResultCode rc;
  if (plant_.HasOS()) {
    OSFileImage& os = plant_.os_;
    LDRFileImage& ldr = plant_.ldr_;
    const bool before = placedOS_;
    placedOS_ = false;
    if ((rc = PlaceRegion(t, os, 0, "OS NAND: 0x%08X-0x%08X\n", &ldr, &placedOS_)) != kSuccess) return rc;
    MemoryRegion r;
    uint64_t chipStart = 0, chipEnd = 0;
    if (!placedOS_ && plant_.osSpanning_ && !nand_ && os.GetRegion(0, &r) == kSuccess && r.IsValid() &&
        !r.IsInUnits() && map_.GetFlashChipAddress(t.n, &chipStart) == kSuccess &&
        map_.GetFlashChipEnd(t.n, &chipEnd) == kSuccess) {
      // An OS that runs from one chip onto the next: this chip's share of it (the OS bytes, then the LDR data).
      const uint64_t from = r.GetStart() > chipStart ? r.GetStart() : chipStart;
      const uint64_t to = r.GetEnd() < chipEnd ? r.GetEnd() : chipEnd;
      if (from <= to && from - chipStart < t.size) {
        if (t.target->IsDataFileEnabled()) {
          notifier_->Print("Contiguous flash chips not supported when using image file.\n");
          return Result::kInternalError;
        }
        std::vector<uint8_t> bytes(os.GetData(), os.GetData() + os.GetSize());
        if (ldr.IsValid() && ldr.GetData() != nullptr)
          bytes.insert(bytes.end(), ldr.GetData(), ldr.GetData() + ldr.GetSize());
        const uint64_t skip = from - r.GetStart();
        uint64_t length = to - from + 1;
        if (length > t.size - (from - chipStart)) length = t.size - (from - chipStart);
        if (skip < bytes.size()) {
          if (length > bytes.size() - skip) length = bytes.size() - skip;
          if ((rc = Write(t, from - chipStart, bytes.data() + skip, length)) != kSuccess) return rc;
        }
        placedOS_ = true;
      }
    }
    placedOS_ = placedOS_ || before;
  }
  if (plant_.HasDSPOS() && (rc = PlaceRegion(t, plant_.dspos_, 0, nullptr, nullptr, &placedDSP_)) != kSuccess)
    return rc;
  if (plant_.HasOSExt() && (rc = PlaceRegion(t, plant_.osExt_, 0, nullptr, nullptr, &placedExt_)) != kSuccess)
    return rc;
  return kSuccess;
}

ResultCode PlantFileImage::FlashImageBuilder::PlaceNVRAM(const Chip& t) {
  if (!plant_.HasBootrom()) return kSuccess;
  MemoryRegion nv;
  uint64_t at = 0, room = 0;
  if (map_.GetOSNVRegion(0, &nv) != kSuccess || !Locate(t, nv.GetStart(), nv.GetEnd(), nv.IsInUnits(), &at, &room))
    return kSuccess;
  if (nand_) notifier_->MessageF(MessageLevel::kStep, "NV: 0x%08X-0x%08X\n", nv.GetStart(), nv.GetEnd());
  ResultCode rc;
  // The records are built in an image of the NV range alone, so that none reaches past it.
  FileImage range;
  if (range.SetSize(room, DataStorage::kAllocate) != kSuccess) return Result::kOutOfMemory;
  const uint8_t* current = nullptr;
  if (t.target->IsDataFileEnabled()) {
    (void)range.Fill(fill_);  // a failed fill is not reported (kept as it was)
  } else {
    current = t.target->GetData() + t.base + at;
    (void)range.WriteData(0, room, current);  // a failed write is not reported (kept as it was)
  }
  plant_.nvramPages_ = 0;
  uint32_t used = 0;
  const Bootrom& bootrom = plant_.bootrom_.GetBootrom();
  const bool newFraming = (bootrom.GetSupportedOptions() & 8) != 0;
  if (nand_ && !newFraming) {
    // The marker WriteOSNVMarkers writes at the start of each block of the
    // range, then the records from the range's second page.
    for (uint64_t b = 0; b * block_ < room; ++b) {
      uint8_t marker[20];
      MutableByteView m(marker, sizeof(marker));
      m.PutU32(0, 20);
      m.PutU32(4, 1);
      m.PutU32(8, 0xABCD);
      m.PutU32(12, static_cast<uint32_t>(b));
      m.PutU32(16, 1);
      if ((rc = range.WriteData(b * block_, sizeof(marker), marker)) != kSuccess) return rc;
    }
    plant_.nvramPages_ = 1;
    used = map_.GetPageSize();
  }
  if ((rc = plant_.WriteDefaultNVRAM(&range, 0, &used)) != kSuccess) return rc;
  const uint32_t hardwareId = bootrom.GetHardwareID();
  uint8_t* cursor = range.GetData() + used;
  const uint8_t* end = range.GetData() + range.GetSize();
  SwPartListFileImage& swPartList = plant_.swPartList_;
  if (swPartList.IsValid()) {
    // Its region is the password sector (the list written there) or the
    // OS NV range (the count and names as one record after the defaults).
    MemoryRegion sr;
    uint64_t sat = 0, sroom = 0;
    if (swPartList.GetRegion(0, &sr) == kSuccess && sr.IsValid() &&
        Locate(t, sr.GetStart(), sr.GetEnd(), sr.IsInUnits(), &sat, &sroom)) {
      uint8_t names[kSwPartListNamesSize];
      uint32_t namesLength = sizeof(names);
      if ((rc = swPartList.GetRegionData(0, t.target, t.base + sat, names, &namesLength)) != kSuccess) return rc;
      if (namesLength != 0 &&
          (rc = plant_.AppendNVRAMRecord(kSwPartRecordTag, &cursor, end, names, namesLength, hardwareId)) != kSuccess)
        return rc;
      placedSw_ = true;
    }
  }
  if (hwv_->GetBootromID() != 0xFFFFFFFFu && hwv_->GetHardwareID() != hardwareId) {
    uint8_t record[8];
    MutableByteView m(record, sizeof(record));
    m.PutU32(0, 16);
    m.PutU32(4, hwv_->GetHardwareID());
    if ((rc = plant_.AppendNVRAMRecord(kHardwareIdRecordTag, &cursor, end, record, sizeof(record), hardwareId)) !=
        kSuccess)
      return rc;
  }
  return Write(t, at, range.GetData(), range.GetSize());
}

ResultCode PlantFileImage::FlashImageBuilder::PlaceQCNVAndFileSystem(const Chip& t) {
  ResultCode rc;
  if (plant_.HasQCNV() && (rc = PlaceRegion(t, plant_.qcnv_, 0, nullptr, nullptr, &placedQC_)) != kSuccess) return rc;
  if (plant_.HasFileSystem()) {
    FileSystemImage& fileSystem = plant_.fileSystem_;
    for (uint32_t i = 0; i < fileSystem.GetNumRegions(); ++i)
      if ((rc = PlaceRegion(t, fileSystem, i, nullptr, nullptr, &placedFS_)) != kSuccess) return rc;
  }
  return kSuccess;
}

ResultCode PlantFileImage::FlashImageBuilder::PlaceTESKImages(const Chip& t) {
  // Copied from their files into a file-backed image: every run that falls
  // on this chip, at its image offset past the Data I/O header. The eMMC
  // package is whole blocks from its sizing on, so it needs no padding before.
  FILE* dest = t.target->IsDataFileEnabled() ? t.target->GetDataFileHandle() : nullptr;
  if (dest == nullptr) return kSuccess;
  for (uint32_t k = 0; k < kTESKImages; ++k) {
    const TESKFileImage& tesk = plant_.tesk_[k];
    if (!tesk.IsLoaded()) continue;
    for (uint32_t i = 0; i < tesk.GetRegionCount(); ++i) {
      MemoryRegion r;
      uint64_t at = 0, room = 0;
      if (tesk.GetRegion(i, &r) != kSuccess || !Locate(t, r.GetStart(), r.GetEnd(), true, &at, &room)) continue;
      // Runs of another block size than the device's would not fit their blocks.
      if (tesk.GetRegionDataSize(i) != room) continue;
      const ResultCode rc = tesk.WriteRegionToFile(dest, t.base + at, i, notifier_);
      if (rc != kSuccess) return rc;
      placedTESK_[k] = true;
    }
  }
  if (fflush(dest) != 0) return Result::kWriteFailed;
  return kSuccess;
}

ResultCode PlantFileImage::FlashImageBuilder::AddToPackage(const Chip& t, std::unique_ptr<FileImage> own) {
  std::unique_ptr<FileImage>& chipPackage = packages_[t.chip];
  if (!chipPackage) {
    chipPackage = std::move(own);
  } else {
    const uint64_t old = chipPackage->GetSize();
    std::vector<uint8_t> keep(chipPackage->GetData(), chipPackage->GetData() + old);
    if (chipPackage->SetSize(old + own->GetSize(), DataStorage::kAllocate) != kSuccess ||
        chipPackage->WriteData(0, old, keep.data()) != kSuccess ||
        chipPackage->WriteData(old, own->GetSize(), own->GetData()) != kSuccess)
      return Result::kOutOfMemory;
  }
  if (t.n == 0 && chipPackage->GetSize() >= kOTPBytes)
    return WriteOTPBlock(chipPackage.get(), chipPackage->GetSize() - kOTPBytes);
  return kSuccess;
}

ResultCode PlantFileImage::FlashImageBuilder::WriteOTPBlock(FileImage* image, uint64_t at) {
  if (!plant_.otpPresent_) return kSuccess;
  uint8_t words[kOTPBytes];
  for (uint32_t k = 0; k < 32; ++k) {
    const char bit = plant_.otpBlock_[k];
    const uint16_t w = bit == '0' ? 0xFFFD : bit == '1' ? 0xFFFE : 0xFFFF;
    words[2 * k] = static_cast<uint8_t>(w);
    words[2 * k + 1] = static_cast<uint8_t>(w >> 8);
  }
  return image->WriteData(at, kOTPBytes, words);
}

ResultCode PlantFileImage::FlashImageBuilder::FinishEMMCPackage() {
  std::vector<uint8_t> header;
  try {
    header.resize(kDataIOHeaderSize);
  } catch (const std::bad_alloc&) {
    notifier_->Print("Failed to allocate memory for mmc flash header.\n");
    return Result::kOutOfMemory;
  }
  ResultCode rc;
  if ((rc = plant_.BuildDataIOHeader(header.data(), hwv_, notifier_)) != kSuccess) {
    notifier_->Print("Failed to generate MMC flash header.");
    return rc;
  }
  if ((rc = package_.WriteData(0, header.size(), header.data())) != kSuccess) {
    notifier_->Print("Failed to write MMC flash header.");
    return rc;
  }
  const uint32_t blockSize = plant_.emmcBlockSize_;
  if (plant_.HasBootrom() && !package_.IsDataFileEnabled() && blockSize != 0) {
    // Cut after the last 512-byte sector that is not all fill, to whole blocks.
    const uint8_t* d = package_.GetData();
    uint64_t last = kDataIOHeaderSize;
    for (uint64_t at = kDataIOHeaderSize; at + 512 <= package_.GetSize(); at += 512) {
      bool blank = true;
      for (uint32_t k = 0; k < 512 && blank; ++k) blank = d[at + k] == fill_;
      if (!blank) last = at + 512;
    }
    const uint64_t body = last - kDataIOHeaderSize;
    const uint64_t whole = (body + blockSize - 1) / blockSize * blockSize;
    package_.Truncate(kDataIOHeaderSize + whole);
  }
  return kSuccess;
}

ResultCode PlantFileImage::FlashImageBuilder::SavePackages() {
  ResultCode rc;
  HWVersioningSource source(*hwv_);
  auto nameFor = [&](uint32_t chipIndex) {
    const char* prg = hwv_->GetPRGName(chipIndex);
    return prg != nullptr ? std::string(base_) + "-" + prg : std::string(base_) + "-" + std::to_string(chipIndex);
  };
  if (emmc_) {
    if ((rc = package_.SaveFile(nameFor(0).c_str(), OutputFileMode::kReplace)) != kSuccess) return rc;
  } else {
    for (auto& entry : packages_) {
      FileImage& image = *entry.second;
      const std::string path = nameFor(entry.first);
      if (raw_) {
        rc = image.SaveFile(path.c_str(), OutputFileMode::kReplace);
      } else {
        image.SetInterleavedSpare(interleavedSpare_);
        rc = image.SaveFileWithSpareBytes(path.c_str(), OutputFileMode::kReplace, &source, notifier_);
      }
      if (rc != kSuccess) return rc;
    }
  }
  if (plant_.HasCorvel()) {
    if (const char* prg = hwv_->GetCorvelPRGName()) {
      const CorvelFileReader* reader = GetCorvelFileReader();
      if (reader == nullptr) return Result::kFileNotValid;
      rc = reader->WriteFlashBinary(plant_.corvel_.GetData(), plant_.corvel_.GetSize(),
                                    (std::string(base_) + "-" + prg).c_str(), true);
      if (rc != kSuccess) return rc;
    }
  }
  return kSuccess;
}

bool PlantFileImage::FlashImageBuilder::AllPartsPlaced() const {
  const PlantFileImage& p = plant_;
  const bool unused = (p.HasBootrom() && !placedBootrom_) || (p.HasOS() && !placedOS_) ||
                      (p.HasDSPOS() && !placedDSP_) || (p.HasOSExt() && !placedExt_) ||
                      (p.swPartList_.IsValid() && !placedSw_) || (p.HasQCNV() && !placedQC_) ||
                      (p.HasFileSystem() && !placedFS_) || (p.HasTESKImage(0) && !placedTESK_[0]) ||
                      (p.HasTESKImage(1) && !placedTESK_[1]);
  return !unused;
}

ResultCode PlantFileImage::BuildFlashImages(const char* base, const HWVersioning* hwv, FlashImageForm form,
                                            SpareLayout spare, Notifier* notifier) {
  notifier = OrNullNotifier(notifier);
  if (base == nullptr || hwv == nullptr || !hwv->IsLoaded()) return Result::kInternalError;
  return FlashImageBuilder(*this, base, hwv, form, spare, notifier).Build();
}

}  // namespace VTX_PXK
