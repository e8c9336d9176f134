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

/// Where one chip's image lies: in `target` from `base`, `size` bytes.
struct ChipTarget {
  FileImage* target;
  uint64_t base;
  uint64_t size;
  uint8_t chip;
  uint8_t sub;
};

}  // namespace

ResultCode PlantFileImage::BuildFlashImages(const char* base, const HWVersioning* hwv, bool raw, bool interleavedSpare,
                                            Notifier* notifier) {
  notifier = OrNullNotifier(notifier);
  if (base == nullptr || hwv == nullptr || !hwv->IsLoaded()) return Result::kInternalError;

  // The device's layout from the HWV file.
  std::vector<uint8_t> blob = hwv->BuildMCTBlob(nullptr);
  if (blob.empty()) return Result::kMctCorrupt;
  ResultCode rc = memoryMap_.LoadMCT(blob.data(), static_cast<uint32_t>(blob.size()), hwv->GetHardwareID(),
                                     hwv->GetFlashConfig(), kFlashConfigSize);
  if (rc != kSuccess) return rc;
  if (HasOS()) (void)memoryMap_.SetOSMetrics(os_.GetOS());  // without a usable MCT the map keeps its bootrom layout
  const MemoryConfigTable& mct = memoryMap_.GetMCT();
  const bool nand = memoryMap_.IsNAND();
  const bool emmc = nand && memoryMap_.IsEMMC();
  uint8_t fill = 0xFF;

  // 1. The chip-0 package.
  FileImage package;
  uint64_t headerSize = 0;
  if (emmc) {
    partitionTableBuilt_ = false;
    rc = BuildPartitionTable(hwv, notifier);
    if (rc != kSuccess) return rc;
    for (const uint8_t* e = mct.FindEntry(MCT_NAND_CFG); e != nullptr; e = mct.FindEntry(MCT_NAND_CFG, e))
      if (MemoryConfigTable::GetEntryView(e).U16(2) == 1) fill = MemoryConfigTable::GetEntryView(e).U8(5);
    uint64_t chipBytes = 0;
    for (const EMMCPartition& p : partitions_)
      if (p.active != 0 && p.firstBlock <= p.lastBlock) chipBytes += p.size;
    headerSize = kDataIOHeaderSize;
    const uint64_t packageSize = headerSize + chipBytes;
    if (packageSize > packageMemoryLimit_) {
      notifier->Print("Flash chip 0 package size %d MB exceeds maximum %d MB for an in-memory buffer, using a file.\n",
                      static_cast<int>(packageSize >> 20), static_cast<int>(packageMemoryLimit_ >> 20));
      if (package.EnableDataFile() != 0) {
        notifier->Print("Failed to create tmp filename for package.\n");
        return Result::kInternalError;
      }
    }
    package.SetFillByte(fill);
    if (package.SetSize(packageSize, true) != 0 || package.Fill(fill) != 0) {
      notifier->Print("Failed to resize package.\n");
      return Result::kOutOfMemory;
    }
  }

  // 2. The secondary processor's code digest goes into the NVRAM records.
  if (HasCorvel()) {
    const CorvelFileReader* reader = GetCorvelFileReader();
    uint8_t digest[20];
    if (reader == nullptr) return Result::kFileNotValid;
    rc = reader->ReadCodeDigest(corvel_.GetData(), corvel_.GetSize(), digest);
    if (rc != kSuccess) return rc;
    SetCodeDigest(digest);
  }

  // Regions of every present part on this map; a part without a place is not placed.
  bool placedBootrom = false, placedOS = false, placedDSP = false, placedExt = false, placedSw = false,
       placedQC = false, placedFS = false;
  bool placedTESK[kTESKImages] = {};
  (void)SetRegionsFromMap(memoryMap_);  // a map without regions leaves the image's regions as they were
  const uint32_t block = memoryMap_.GetSectorSize(0);

  // The chips: NAND and eMMC devices have one; NOR ones one per MCT chip entry.
  const uint32_t chips = memoryMap_.GetFlashChipCount();
  std::map<uint8_t, std::unique_ptr<FileImage>> packages;  // by chip id, NOR and raw NAND
  for (uint32_t n = 0; n < chips; ++n) {
    uint8_t chip = 0, sub = 0;
    if (memoryMap_.GetFlashChipKey(n, &chip, &sub) != 0) continue;
    uint64_t chipSize = emmc ? package.GetSize() - headerSize : memoryMap_.GetFlashChipSize(chip, sub);
    if (chipSize == 0) continue;
    std::unique_ptr<FileImage> own;
    ChipTarget t{nullptr, 0, chipSize, chip, sub};
    if (emmc) {
      if (n != 0) continue;
      t.target = &package;
      t.base = headerSize;
    } else {
      const bool otpRoom = otpPresent_ && chipSize == kOTPChipSize;
      own.reset(new (std::nothrow) FileImage);
      if (!own) {
        notifier->Print("Failed to allocate memory for operation.\n");
        return Result::kOutOfMemory;
      }
      own->SetFillByte(fill);
      if (own->SetSize(chipSize + (otpRoom ? kOTPBytes : 0), true) != 0 || own->Fill(fill) != 0) {
        notifier->Print("Failed to allocate memory for operation.\n");
        return Result::kOutOfMemory;
      }
      t.target = own.get();
    }

    // The image offset of a device range [start, end] (bytes on NOR, blocks in NAND mode); false when off this chip.
    auto locate = [&](uint32_t start, uint32_t end, bool units, uint64_t* at, uint64_t* room) -> bool {
      if (nand) {
        if (!units) return false;
        int64_t shift = 0;
        if (emmc && getImagePartitionOffset(start, &shift, notifier) != 0) return false;
        const int64_t offset = static_cast<int64_t>(uint64_t(start) * block) + shift;
        if (offset < 0) return false;
        *at = static_cast<uint64_t>(offset);
        *room = (uint64_t(end) - start + 1) * block;
      } else {
        uint32_t s = start, e = end;
        if (units || !memoryMap_.TranslateAddress(chip, sub, &s, &e)) return false;
        *at = s;
        *room = uint64_t(e) - s + 1;
      }
      return *at < t.size && *room <= t.size - *at;
    };
    auto write = [&](uint64_t at, const uint8_t* bytes, uint64_t length) -> ResultCode {
      if (length == 0) return kSuccess;
      if (bytes == nullptr || at > t.size || length > t.size - at) return Result::kInternalError;
      return t.target->WriteData(t.base + at, length, bytes);
    };
    // Region `i` of `part` with its bytes; `extra` follows the part's bytes (the LDR data after the OS).
    auto placeRegion = [&](FileImage& part, uint32_t i, const char* label, FileImage* extra, bool* placed) -> ResultCode {
      MemoryRegion r;
      if (part.GetRegion(i, &r) != 0 || !r.IsValid()) return kSuccess;
      uint64_t at = 0, room = 0;
      if (!locate(r.GetStart(), r.GetEnd(), r.IsInUnits(), &at, &room)) return kSuccess;
      if (label != nullptr) notifier->MessageF(MessageLevel::kStep, label, r.GetStart(), r.GetEnd());
      uint64_t skip = 0;
      for (uint32_t k = 0; k < i; ++k) {
        MemoryRegion before;
        if (part.GetRegion(k, &before) != 0) return Result::kInternalError;
        skip += before.IsInUnits() ? uint64_t(before.GetLength()) * block : before.GetLength();
      }
      if (part.GetData() == nullptr || skip > part.GetSize()) return Result::kInternalError;
      uint64_t length = part.GetSize() - skip;
      if (length > room) length = room;
      ResultCode wrc = write(at, part.GetData() + skip, length);
      if (wrc != kSuccess) return wrc;
      if (extra != nullptr && extra->IsValid() && extra->GetData() != nullptr) {
        uint64_t more = extra->GetSize();
        if (more > room - length) return Result::kInternalError;
        if ((wrc = write(at + length, extra->GetData(), more)) != kSuccess) return wrc;
      }
      *placed = true;
      return kSuccess;
    };

    // 3.1 App store halves.
    {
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
        if (!locate(halves[h][0], halves[h][1], nand, &at, &room) || room < 12 || room > 0xFFFFFFFFull) continue;
        std::vector<uint8_t> record;
        try {
          record.assign(static_cast<size_t>(room), fill);
        } catch (const std::bad_alloc&) {
          notifier->Print("Failed to allocate memory for app store.\n");
          return Result::kOutOfMemory;
        }
        MutableByteView v(record.data(), record.size());
        v.PutU32(0, kAppStoreMagic);
        v.PutU32(4, h == 0 ? 1 : 0);
        v.PutU32(8, 0);
        (void)ComputeAppStoreChecksum(record.data(), static_cast<uint32_t>(record.size()));  // room is at least 12 bytes here
        if ((rc = write(at, record.data(), record.size())) != kSuccess) return rc;
      }
    }
    // 3.2 Branding marker.
    if (const uint8_t* e = mct.FindEntry(nand ? MCT_BRANDING_NAND : MCT_BRANDING)) {
      uint64_t at = 0, room = 0;
      if (locate(EntryWord(e, 4), EntryWord(e, 8), nand, &at, &room) && room >= 4) {
        uint8_t marker[4];
        MutableByteView(marker, 4).PutU32(0, kBrandingMarker);
        if ((rc = write(at, marker, 4)) != kSuccess) return rc;
      }
    }
    // 3.3 Bootrom image, with the HWV file's configuration header inserted.
    if (HasBootrom()) {
      FileImage withHeader;
      FileImage* source = &bootrom_;
      if (ConfigurationHeader* header = hwv->GetConfigurationHeader()) {
        if (bootrom_.GetData() == nullptr || withHeader.SetSize(bootrom_.GetSize(), true) != 0 ||
            withHeader.WriteData(0, bootrom_.GetSize(), bootrom_.GetData()) != 0 ||
            header->InsertIntoBootrom(notifier, &withHeader) != 0) {
          notifier->Message(MessageLevel::kError, "Error writing configuration header.");
          return Result::kInternalError;
        }
        MemoryRegion r;
        if (bootrom_.GetRegion(0, &r) == 0) {
          (void)withHeader.SetNumRegions(1);  // one region always fits
          (void)withHeader.SetRegion(0, r);  // region 0 exists after the line above
        }
        source = &withHeader;
      }
      if ((rc = placeRegion(*source, 0, "BR: 0x%08X-0x%08X\n", nullptr, &placedBootrom)) != kSuccess) return rc;
    }
    // 3.4 The active MCT and the UMP parts.
    if (umps_.GetPartCount() != 0) {
      MemoryRegion r;
      uint64_t at = 0, room = 0;
      if (memoryMap_.GetHWVRegion(&r) == 0 && locate(r.GetStart(), r.GetEnd(), r.IsInUnits(), &at, &room)) {
        notifier->MessageF(MessageLevel::kStep, "ACTIVE MCT NAND: 0x%08X-0x%08X\n", r.GetStart(), r.GetEnd());
        if (blob.size() > room) return Result::kInternalError;
        if ((rc = write(at, blob.data(), blob.size())) != kSuccess) return rc;
      }
      if (memoryMap_.GetUMPRegion(&r) == 0 && locate(r.GetStart(), r.GetEnd(), r.IsInUnits(), &at, &room)) {
        notifier->MessageF(MessageLevel::kStep, "UMP NAND: 0x%08X-0x%08X\n", r.GetStart(), r.GetEnd());
        if (umps_.GetTotalSize() > room) return Result::kInternalError;
        if ((rc = umps_.WriteToImage(t.target, t.base + at, false)) != kSuccess) return rc;
      }
    }
    // 3.5 and 3.6: OS with its LDR data, DSP OS, OS extension.
    if (HasOS()) {
      const bool before = placedOS;
      placedOS = false;
      if ((rc = placeRegion(os_, 0, "OS NAND: 0x%08X-0x%08X\n", &ldr_, &placedOS)) != kSuccess) return rc;
      MemoryRegion r;
      uint64_t chipStart = 0, chipEnd = 0;
      if (!placedOS && osSpanning_ && !nand && os_.GetRegion(0, &r) == 0 && r.IsValid() && !r.IsInUnits() &&
          memoryMap_.GetFlashChipAddress(n, &chipStart) == 0 && memoryMap_.GetFlashChipEnd(n, &chipEnd) == 0) {
        // An OS that runs from one chip onto the next: this chip's share of it (the OS bytes, then the LDR data).
        const uint64_t from = r.GetStart() > chipStart ? r.GetStart() : chipStart;
        const uint64_t to = r.GetEnd() < chipEnd ? r.GetEnd() : chipEnd;
        if (from <= to && from - chipStart < t.size) {
          if (t.target->IsDataFileEnabled()) {
            notifier->Print("Contiguous flash chips not supported when using image file.\n");
            return Result::kInternalError;
          }
          std::vector<uint8_t> bytes(os_.GetData(), os_.GetData() + os_.GetSize());
          if (ldr_.IsValid() && ldr_.GetData() != nullptr)
            bytes.insert(bytes.end(), ldr_.GetData(), ldr_.GetData() + ldr_.GetSize());
          const uint64_t skip = from - r.GetStart();
          uint64_t length = to - from + 1;
          if (length > t.size - (from - chipStart)) length = t.size - (from - chipStart);
          if (skip < bytes.size()) {
            if (length > bytes.size() - skip) length = bytes.size() - skip;
            if ((rc = write(from - chipStart, bytes.data() + skip, length)) != kSuccess) return rc;
          }
          placedOS = true;
        }
      }
      placedOS = placedOS || before;
    }
    if (HasDSPOS() && (rc = placeRegion(dspos_, 0, nullptr, nullptr, &placedDSP)) != kSuccess) return rc;
    if (HasOSExt() && (rc = placeRegion(osExt_, 0, nullptr, nullptr, &placedExt)) != kSuccess) return rc;
    // 3.7 to 3.9: NVRAM.
    if (HasBootrom()) {
      MemoryRegion nv;
      uint64_t at = 0, room = 0;
      if (memoryMap_.GetOSNVRegion(0, &nv) == 0 && locate(nv.GetStart(), nv.GetEnd(), nv.IsInUnits(), &at, &room)) {
        if (nand) notifier->MessageF(MessageLevel::kStep, "NV: 0x%08X-0x%08X\n", nv.GetStart(), nv.GetEnd());
        // The records are built in an image of the NV range alone, so that none reaches past it.
        FileImage range;
        if (range.SetSize(room, true) != 0) return Result::kOutOfMemory;
        const uint8_t* current = nullptr;
        if (t.target->IsDataFileEnabled()) {
          (void)range.Fill(fill);  // a failed fill is not reported (kept as it was)
        } else {
          current = t.target->GetData() + t.base + at;
          (void)range.WriteData(0, room, current);  // a failed write is not reported (kept as it was)
        }
        nvramPages_ = 0;
        uint32_t used = 0;
        const bool newFraming = (bootrom_.GetBootrom().GetSupportedOptions() & 8) != 0;
        if (nand && !newFraming) {
          // The marker WriteOSNVMarkers writes at the start of each block of the
          // range, then the records from the range's second page.
          for (uint64_t b = 0; b * block < room; ++b) {
            uint8_t marker[20];
            MutableByteView m(marker, sizeof(marker));
            m.PutU32(0, 20);
            m.PutU32(4, 1);
            m.PutU32(8, 0xABCD);
            m.PutU32(12, static_cast<uint32_t>(b));
            m.PutU32(16, 1);
            if ((rc = range.WriteData(b * block, sizeof(marker), marker)) != kSuccess) return rc;
          }
          nvramPages_ = 1;
          used = memoryMap_.GetPageSize();
        }
        if ((rc = WriteDefaultNVRAM(&range, 0, &used)) != kSuccess) return rc;
        const uint32_t hardwareId = bootrom_.GetBootrom().GetHardwareID();
        uint8_t* cursor = range.GetData() + used;
        const uint8_t* end = range.GetData() + range.GetSize();
        if (swPartList_.IsValid()) {
          // Its region is the password sector (the list written there) or the
          // OS NV range (the count and names as one record after the defaults).
          MemoryRegion sr;
          uint64_t sat = 0, sroom = 0;
          if (swPartList_.GetRegion(0, &sr) == 0 && sr.IsValid() &&
              locate(sr.GetStart(), sr.GetEnd(), sr.IsInUnits(), &sat, &sroom)) {
            uint8_t names[kSwPartListNamesSize];
            uint32_t namesLength = sizeof(names);
            if ((rc = swPartList_.GetRegionData(0, t.target, t.base + sat, names, &namesLength)) != kSuccess) return rc;
            if (namesLength != 0 &&
                (rc = AppendNVRAMRecord(kSwPartRecordTag, &cursor, end, names, namesLength, hardwareId)) != kSuccess)
              return rc;
            placedSw = true;
          }
        }
        if (hwv->GetBootromID() != 0xFFFFFFFFu && hwv->GetHardwareID() != hardwareId) {
          uint8_t record[8];
          MutableByteView m(record, sizeof(record));
          m.PutU32(0, 16);
          m.PutU32(4, hwv->GetHardwareID());
          if ((rc = AppendNVRAMRecord(kHardwareIdRecordTag, &cursor, end, record, sizeof(record), hardwareId)) != kSuccess)
            return rc;
        }
        if ((rc = write(at, range.GetData(), range.GetSize())) != kSuccess) return rc;
      }
    }
    // 3.10 Qualcomm NV data and every file-system region.
    if (HasQCNV() && (rc = placeRegion(qcnv_, 0, nullptr, nullptr, &placedQC)) != kSuccess) return rc;
    if (HasFileSystem()) {
      for (uint32_t i = 0; i < fileSystem_.GetNumRegions(); ++i)
        if ((rc = placeRegion(fileSystem_, i, nullptr, nullptr, &placedFS)) != kSuccess) return rc;
    }
    // 3.12 The signed flash-image containers, copied from their files into a
    // file-backed image: every run that falls on this chip, at its image
    // offset past the Data I/O header. The eMMC package is whole blocks from
    // its sizing on, so it needs no padding before.
    if (FILE* dest = t.target->IsDataFileEnabled() ? t.target->GetDataFileHandle() : nullptr) {
      for (uint32_t k = 0; k < kTESKImages; ++k) {
        const TESKFileImage& tesk = tesk_[k];
        if (!tesk.IsLoaded()) continue;
        for (uint32_t i = 0; i < tesk.GetRegionCount(); ++i) {
          MemoryRegion r;
          uint64_t at = 0, room = 0;
          if (tesk.GetRegion(i, &r) != 0 || !locate(r.GetStart(), r.GetEnd(), true, &at, &room)) continue;
          // Runs of another block size than the device's would not fit their blocks.
          if (tesk.GetRegionDataSize(i) != room) continue;
          if ((rc = tesk.WriteRegionToFile(dest, t.base + at, i, notifier)) != kSuccess) return rc;
          placedTESK[k] = true;
        }
      }
      if (fflush(dest) != 0) return Result::kWriteFailed;
    }

    if (!emmc) {
      // 4. The chip images of one chip follow one another in its package.
      std::unique_ptr<FileImage>& chipPackage = packages[chip];
      if (!chipPackage) {
        chipPackage = std::move(own);
      } else {
        const uint64_t old = chipPackage->GetSize();
        std::vector<uint8_t> keep(chipPackage->GetData(), chipPackage->GetData() + old);
        if (chipPackage->SetSize(old + own->GetSize(), true) != 0 ||
            chipPackage->WriteData(0, old, keep.data()) != 0 ||
            chipPackage->WriteData(old, own->GetSize(), own->GetData()) != 0)
          return Result::kOutOfMemory;
      }
      if (n == 0 && otpPresent_) {
        // 32 u16 words over the last 64 bytes of chip 0's image.
        FileImage& image = *chipPackage;
        if (image.GetSize() >= kOTPBytes) {
          uint8_t words[kOTPBytes];
          for (uint32_t k = 0; k < 32; ++k) {
            const uint16_t w = otpBlock_[k] == '0' ? 0xFFFD : otpBlock_[k] == '1' ? 0xFFFE : 0xFFFF;
            words[2 * k] = static_cast<uint8_t>(w);
            words[2 * k + 1] = static_cast<uint8_t>(w >> 8);
          }
          if ((rc = image.WriteData(image.GetSize() - kOTPBytes, kOTPBytes, words)) != kSuccess) return rc;
        }
      }
    }
  }

  // 3.11 The Data I/O header at the front of an eMMC package; then whole blocks.
  if (emmc) {
    std::vector<uint8_t> header;
    try {
      header.resize(kDataIOHeaderSize);
    } catch (const std::bad_alloc&) {
      notifier->Print("Failed to allocate memory for mmc flash header.\n");
      return Result::kOutOfMemory;
    }
    if ((rc = BuildDataIOHeader(header.data(), hwv, notifier)) != kSuccess) {
      notifier->Print("Failed to generate MMC flash header.");
      return rc;
    }
    if ((rc = package.WriteData(0, header.size(), header.data())) != kSuccess) {
      notifier->Print("Failed to write MMC flash header.");
      return rc;
    }
    if (HasBootrom() && !package.IsDataFileEnabled() && emmcBlockSize_ != 0) {
      // Cut after the last 512-byte sector that is not all fill, to whole blocks.
      const uint8_t* d = package.GetData();
      uint64_t last = kDataIOHeaderSize;
      for (uint64_t at = kDataIOHeaderSize; at + 512 <= package.GetSize(); at += 512) {
        bool blank = true;
        for (uint32_t k = 0; k < 512 && blank; ++k) blank = d[at + k] == fill;
        if (!blank) last = at + 512;
      }
      const uint64_t body = last - kDataIOHeaderSize;
      const uint64_t whole = (body + emmcBlockSize_ - 1) / emmcBlockSize_ * emmcBlockSize_;
      package.Truncate(kDataIOHeaderSize + whole);
    }
  }

  // 4. Save each package.
  HWVersioningSource source(*hwv);
  auto nameFor = [&](uint32_t chipIndex) {
    const char* prg = hwv->GetPRGName(chipIndex);
    return prg != nullptr ? std::string(base) + "-" + prg : std::string(base) + "-" + std::to_string(chipIndex);
  };
  if (emmc) {
    if ((rc = package.SaveFile(nameFor(0).c_str(), false)) != kSuccess) return rc;
  } else {
    for (auto& entry : packages) {
      FileImage& image = *entry.second;
      const std::string path = nameFor(entry.first);
      if (raw) {
        rc = image.SaveFile(path.c_str(), false);
      } else {
        image.SetInterleavedSpare(interleavedSpare);
        rc = image.SaveFileWithSpareBytes(path.c_str(), false, &source, notifier);
      }
      if (rc != kSuccess) return rc;
    }
  }
  if (HasCorvel()) {
    if (const char* prg = hwv->GetCorvelPRGName()) {
      const CorvelFileReader* reader = GetCorvelFileReader();
      if (reader == nullptr) return Result::kFileNotValid;
      rc = reader->WriteFlashBinary(corvel_.GetData(), corvel_.GetSize(), (std::string(base) + "-" + prg).c_str(), true);
      if (rc != kSuccess) return rc;
    }
  }

  // 5. A present part that no chip took.
  const bool unused = (HasBootrom() && !placedBootrom) || (HasOS() && !placedOS) || (HasDSPOS() && !placedDSP) ||
                      (HasOSExt() && !placedExt) || (swPartList_.IsValid() && !placedSw) ||
                      (HasQCNV() && !placedQC) || (HasFileSystem() && !placedFS) ||
                      (HasTESKImage(0) && !placedTESK[0]) || (HasTESKImage(1) && !placedTESK[1]);
  return unused ? Result::kFileNotUsed : kSuccess;
}

}  // namespace VTX_PXK
