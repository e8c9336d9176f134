/*
 * Keeps up to 16 part names in one flat byte record: a magic word at offset 0, the count at 44 and
 * 16-byte names from 48. Loading and creating both end in Validate, which tracks two things apart:
 * whether there is a record and whether it is valid. Edits go straight into the record's bytes and
 * keep the names packed from entry 0, so the count is also the index of the next free entry.
 * SetRegionsFromMap picks a device region and remembers its kind, which GetRegionData needs to
 * choose between writing the whole record and copying out the count and names.
 */
#include "images/sw_part_list_file_image.h"

#include <cstring>

#include "core/byte_view.h"
#include "hardware/memory_map.h"

namespace VTX_PXK {
namespace {

constexpr uint32_t kCountOffset = 44;
constexpr uint32_t kNamesOffset = 48;
// A record of this size ends where the count would start, so it has no names and Entry gives null
// for every index.
constexpr uint32_t kMinSize = 44;

}  // namespace

// Null until Validate has accepted the size, even when the image already holds data.
uint8_t* SwPartListFileImage::Record() const {
  if (!hasRecord_) return nullptr;
  return const_cast<SwPartListFileImage*>(this)->GetData();
}

// Entry `index` when its 16 bytes lie inside the data.
uint8_t* SwPartListFileImage::Entry(uint32_t index) const {
  uint8_t* record = Record();
  if (record == nullptr || index >= kSwPartListMaxParts) return nullptr;
  // Entry 15 starts at 48 + 15 * 16 = 288 and so needs a record of 304 bytes; shorter records are
  // accepted but have fewer entries.
  uint64_t offset = kNamesOffset + uint64_t(index) * kSwPartNameSize;
  if (!ByteView(record, const_cast<SwPartListFileImage*>(this)->GetSize()).Has(offset, kSwPartNameSize)) return nullptr;
  return record + offset;
}

ResultCode SwPartListFileImage::Validate() {
  SetValid(false);
  hasRecord_ = false;
  const uint64_t size = GetSize();
  if (size < kMinSize || size > kSwPartListMaxSize || GetData() == nullptr) return Result::kFileNotValid;
  // Set before the magic is tested, so a record of fitting size with another magic can still be
  // read and cleared, though it is not valid.
  hasRecord_ = true;
  if (ByteView(GetData(), size).U32(0) != kSwPartListMagic) return Result::kFileNotValid;
  SetValid(true);
  return kSuccess;
}

ResultCode SwPartListFileImage::LoadImageFileQuiet(const char* path) {
  hasRecord_ = false;
  ResultCode rc = LoadFileQuiet(path, ImageSize::kFitFile, 0, 0);
  if (rc != kSuccess) {
    SetValid(false);
    return rc;
  }
  return Validate();
}

ResultCode SwPartListFileImage::LoadImageBuffer(const uint8_t* data, uint64_t length) {
  hasRecord_ = false;
  if (data == nullptr) {
    SetValid(false);
    return Result::kInternalError;
  }
  if (length < kMinSize) {
    SetValid(false);
    return Result::kFileNotValid;
  }
  // A longer buffer is cut to 8192 bytes and passes the size check, while the file loader makes no
  // such cut and Validate refuses the excess.
  const uint64_t take = length < kSwPartListMaxSize ? length : kSwPartListMaxSize;
  ResultCode rc = SetSize(take, DataStorage::kAllocate);
  if (rc == kSuccess) rc = WriteData(0, take, data);
  if (rc != kSuccess) {
    SetValid(false);
    return rc;
  }
  return Validate();
}

ResultCode SwPartListFileImage::CreateNew() {
  hasRecord_ = false;
  ResultCode rc = SetSize(kSwPartListNewSize, DataStorage::kAllocate);
  if (rc != kSuccess) return rc;
  // Free entries are recognised by 0xFF bytes, so the fill is what makes GetPart return null for
  // them.
  rc = Fill(0xFF);
  if (rc != kSuccess) return rc;
  MutableByteView v(GetData(), GetSize());
  v.PutU32(0, kSwPartListMagic);
  v.PutU32(kCountOffset, 0);
  // These words lie past the name table, which ends at 48 + 16 * 16 = 304, so AddPart does not
  // overwrite them.
  v.PutU32(320, kSwPartListNewSize);
  v.PutU32(324, 5);
  v.PutU32(328, 0x13131313);
  return Validate();
}

void SwPartListFileImage::ClearParts() {
  uint8_t* record = Record();
  if (record == nullptr) return;
  MutableByteView v(record, GetSize());
  v.PutU32(kCountOffset, 0xFFFFFFFF);
  for (uint32_t i = 0; i < kSwPartListMaxParts; ++i)
    if (uint8_t* e = Entry(i)) std::memset(e, 0xFF, kSwPartNameSize);
  v.PutU32(kCountOffset, 0);
}

uint32_t SwPartListFileImage::GetCount() const {
  uint8_t* record = Record();
  return record != nullptr ? ByteView(record, const_cast<SwPartListFileImage*>(this)->GetSize()).U32(kCountOffset) : 0;
}

// The index is checked against the room in the record, not against the count. A 16-character name
// may have no NUL within its entry, so callers must stop after 16 bytes, as Print does.
const char* SwPartListFileImage::GetPart(int32_t index) const {
  if (index < 0) return nullptr;
  const uint8_t* e = Entry(static_cast<uint32_t>(index));
  if (e == nullptr || (e[0] == 0xFF && e[1] == 0xFF && e[2] == 0xFF && e[3] == 0xFF)) return nullptr;
  return reinterpret_cast<const char*>(e);
}

bool SwPartListFileImage::AddPart(const char* name) {
  uint8_t* record = Record();
  if (record == nullptr || !IsValid() || name == nullptr) return false;
  const uint32_t count = GetCount();
  if (count >= kSwPartListMaxParts) return false;
  const size_t length = strnlen(name, kSwPartNameSize + 1);
  // The last entry takes 15 characters at most, because the NUL of a 16th would land at offset
  // 304, outside the table.
  if (length > kSwPartNameSize || (count == kSwPartListMaxParts - 1 && length > kSwPartNameSize - 1)) return false;
  // The name and its NUL, which for a 16-character name lands in the next entry.
  const uint64_t offset = kNamesOffset + uint64_t(count) * kSwPartNameSize;
  if (!ByteView(record, GetSize()).Has(offset, length + 1)) return false;
  std::memcpy(record + offset, name, length + 1);
  MutableByteView(record, GetSize()).PutU32(kCountOffset, count + 1);
  return true;
}

ResultCode SwPartListFileImage::RemovePart(int32_t index) {
  if (!IsValid() || Record() == nullptr) return Result::kPartListEmpty;
  const uint32_t count = GetCount();
  if (index < 0 || static_cast<uint32_t>(index) >= count || static_cast<uint32_t>(index) >= kSwPartListMaxParts)
    return Result::kBadParameters;
  // Later names move down to keep the list packed: with 3 parts, removing index 0 copies 1 to 0
  // and 2 to 1, then frees entry 2. The cap matters because a loaded count is not checked and may
  // exceed 16.
  const uint32_t last = (count < kSwPartListMaxParts ? count : kSwPartListMaxParts) - 1;
  for (uint32_t i = static_cast<uint32_t>(index); i < last; ++i) {
    uint8_t* to = Entry(i);
    uint8_t* from = Entry(i + 1);
    if (to == nullptr || from == nullptr) break;
    std::memcpy(to, from, kSwPartNameSize);
  }
  if (uint8_t* e = Entry(last)) std::memset(e, 0xFF, kSwPartNameSize);
  MutableByteView(Record(), GetSize()).PutU32(kCountOffset, count - 1);
  // An emptied list stops being valid, so AddPart refuses it until a new load or CreateNew, which
  // does give a valid list without parts.
  if (count - 1 == 0) SetValid(false);
  return kSuccess;
}

void SwPartListFileImage::Print(Notifier* notifier, int32_t level) const {
  if (notifier == nullptr || !IsValid() || level < 2) return;
  notifier->Print("SW Part List\n");
  const uint32_t count = GetCount();
  for (uint32_t i = 1; i <= count; ++i) {
    const char* part = i <= kSwPartListMaxParts ? GetPart(static_cast<int32_t>(i - 1)) : nullptr;
    // Ending at the first missing name also bounds the loop when a loaded count is larger than the
    // table.
    if (part == nullptr) return;
    notifier->Print("    (%02d):              %-16.16s\n", static_cast<int>(i), part);
  }
  notifier->Print("\n");
}

ResultCode SwPartListFileImage::SetRegionsFromMap(const MemoryMap& map) {
  return SetRegionsFromMap(static_cast<const FlashRegionMap*>(&map));
}

ResultCode SwPartListFileImage::SetRegionsFromMap(const FlashRegionMap* map) {
  const DeviceRegionSource* regions = map != nullptr ? map->GetDeviceRegionSource() : nullptr;
  if (regions == nullptr) return Result::kBadParameters;
  MemoryRegion region;
  uint32_t kind = 0;
  // The password region is preferred and sized to the whole record; the OS NV region is the
  // fallback and keeps the length the map gave it.
  if (regions->GetPasswordRegion(&region) == kSuccess) {
    region.SetLengthFromBytes(GetSize(), *map);
  } else if (regions->GetOSNVRegion(0, &region) == kSuccess) {
    kind = 1;
  } else {
    return Result::kInternalError;
  }
  // Setting the slot count must not make a list valid that was not.
  const bool valid = IsValid();
  ResultCode rc = SetNumRegions(1);
  SetValid(valid);
  if (rc != kSuccess) return rc;
  rc = SetRegion(0, region);
  if (rc != kSuccess) return rc;
  regionKind_[0] = kind;
  return IsRegionValid(0) && IsValid() ? kSuccess : Result::kInvalidObject;
}

ResultCode SwPartListFileImage::GetRegionData(int32_t index, FileImage* target, uint64_t offset, uint8_t* buffer,
                                              uint32_t* length) {
  if (length == nullptr) return Result::kBadParameters;
  // Saved before the length is zeroed, so failures report 0 bytes. Kind 0 also leaves it at 0, as
  // its bytes go to `target`.
  const uint32_t room = *length;
  *length = 0;
  if (index < 0 || index > 1) return Result::kBadParameters;
  // Before SetRegionsFromMap has stored a kind, the initial 0xFFFFFFFF reaches the default case
  // and gives kInternalError.
  switch (regionKind_[index]) {
    case 0: {
      if (target == nullptr) return Result::kBadParameters;
      const uint64_t targetSize = target->GetSize();
      // Comparing by subtraction avoids the wrap that `offset + GetSize()` could have with a huge
      // offset.
      if (offset > targetSize || targetSize - offset < GetSize()) return Result::kInternalError;
      return target->WriteData(offset, GetSize(), GetData());
    }
    case 1: {
      if (buffer == nullptr || room < kSwPartListNamesSize) return Result::kBadParameters;
      // A short record's missing names read as free entries.
      std::memset(buffer, 0xFF, kSwPartListNamesSize);
      const uint8_t* record = Record() != nullptr ? Record() : GetData();
      const uint64_t size = GetSize();
      if (record != nullptr && size > kCountOffset) {
        // A 100-byte record supplies 100 - 44 = 56 bytes, and the other 204 of the 260 stay 0xFF.
        uint64_t n = size - kCountOffset < kSwPartListNamesSize ? size - kCountOffset : kSwPartListNamesSize;
        std::memcpy(buffer, record + kCountOffset, static_cast<size_t>(n));
      }
      *length = kSwPartListNamesSize;
      return kSuccess;
    }
    default:
      return Result::kInternalError;
  }
}

}  // namespace VTX_PXK
