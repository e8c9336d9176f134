/*
 * Reads, checks and writes a radio data image made of a small header and a block of data bytes.
 * The header words live in header_, apart from the image bytes that the base class holds, so both
 * loads strip the header and BuildHeader makes a fresh one for SaveImageFile. Word 5 is the offset
 * within the data of a hardware id, which the mismatch test and the printout use.
 * SetRegionsFromMap needs a loaded image, because it sizes the region from the data. Each load
 * clears the valid flag before it changes anything and sets it again only at its end.
 */
#include "images/qcnv_file_image.h"

#include <cstdio>
#include <memory>

#include "core/byte_view.h"
#include "core/output_file.h"
#include "hardware/memory_map.h"
#include "platform/input_file.h"

namespace VTX_PXK {
namespace {

// The header keeps the data length in 32 bits, so SaveImageFile takes at most 0xFFFFFFFF data
// bytes.
constexpr uint64_t k4GiB = 0x100000000ull;
constexpr uint32_t kShortHeaderSize = 16;

}  // namespace

void QCNVFileImage::ResetHeader() {
  // All ones marks a word that the loaded header did not hold. In word 5 this equals
  // kQCNVNoHardwareId, so a 16-byte header, which ends with word 3, means that there is no
  // hardware id.
  for (uint32_t& w : header_) w = 0xFFFFFFFF;
}

void QCNVFileImage::TakeHeader(const uint8_t* bytes, uint32_t length) {
  ByteView v(bytes, length);
  for (uint32_t i = 0; i < kQCNVHeaderWords; ++i) {
    uint32_t w;
    // A word that does not lie wholly inside `length` keeps its reset value: 16 bytes fill words 0
    // to 3 and leave 4 to 7 at 0xFFFFFFFF.
    if (v.ReadU32(4 * i, &w)) header_[i] = w;
  }
}

bool QCNVFileImage::RulesOut(const FileHead& head) {
  if (!head.CanRuleOut()) return false;
  const ByteView v = head.Head();
  uint32_t magic = 0, version = 0, dataLength = 0, headerSize = 0;
  if (head.size < kShortHeaderSize || !v.ReadU32(0, &magic) || magic != kQCNVMagic) return true;
  if (!v.ReadU32(4, &version) || (version >> 16) > 2 || !v.ReadU32(8, &dataLength)) return false;
  // A 16-byte header: the data fills the rest of the file exactly.
  if (version < 0x20000) return head.size - kShortHeaderSize != dataLength;
  // A longer header: its size word, and at least one data byte after the
  // header, lie inside the file (the load reads no empty data).
  if (head.size < kShortHeaderSize + 4) return true;
  return v.ReadU32(kShortHeaderSize, &headerSize) && headerSize >= head.size;
}

ResultCode QCNVFileImage::LoadImageFile(const char* path) {
  if (path == nullptr) return Result::kBadParameters;
  FILE* file = OpenInputFile(path);
  if (file == nullptr) return Result::kOpenFailed;
  std::unique_ptr<FILE, int (*)(FILE*)> closer(file, fclose);
  // A null path or a failed open has returned by now and left the previous image as it was. From
  // here on a failure leaves the image invalid.
  SetValid(false);
  ResetHeader();
  uint8_t head[kQCNVHeaderSize];
  if (fread(head, 1, kShortHeaderSize, file) != kShortHeaderSize) return Result::kReadFailed;
  ByteView v(head, kShortHeaderSize);
  if (v.U32(0) != kQCNVMagic) return Result::kFileNotValid;
  const uint32_t version = v.U32(4);
  if ((version >> 16) > 2) return Result::kLoaderTooOld;
  uint32_t headerSize = kShortHeaderSize;
  if (version < 0x20000) {
    if (fseeko(file, 0, SEEK_END) != 0) return Result::kSeekFailed;
    off_t end = ftello(file);
    if (end < 0) return Result::kSeekFailed;
    // The data must end exactly at the end of the file: 116 bytes need a length word of 116 - 16 =
    // 100.
    if (static_cast<uint64_t>(end) - kShortHeaderSize != v.U32(8)) return Result::kFileNotValid;
    TakeHeader(head, kShortHeaderSize);
  } else {
    uint8_t word[4];
    if (fread(word, 1, 4, file) != 4) return Result::kReadFailed;
    headerSize = ByteView(word, 4).U32(0);
    // At most 32 bytes go into `head`, whatever size the file names. A 48-byte header gives its
    // first 32 bytes, while the load below is still told to expect 48.
    const uint32_t take = headerSize < kQCNVHeaderSize ? headerSize : kQCNVHeaderSize;
    if (fseeko(file, 0, SEEK_SET) != 0) return Result::kSeekFailed;
    if (take != 0 && fread(head, 1, take, file) != take) return Result::kReadFailed;
    TakeHeader(head, take);
  }
  ResultCode rc = LoadStreamQuiet(file, ImageSize::kFitFile, headerSize, 0);
  SetValid(rc == kSuccess);
  return rc;
}

ResultCode QCNVFileImage::LoadImageBuffer(const uint8_t* data, uint64_t length) {
  if (data == nullptr) return Result::kInternalError;
  ByteView v(data, length);
  if (length < kShortHeaderSize || v.U32(0) != kQCNVMagic) return Result::kFileNotValid;
  const uint32_t version = v.U32(4);
  if ((version >> 16) > 2) return Result::kLoaderTooOld;
  const uint32_t dataLength = v.U32(8);
  uint64_t headerSize = kShortHeaderSize;
  if (version != 0x10000) {
    uint32_t word;
    if (!v.ReadU32(16, &word)) return Result::kFileNotValid;
    headerSize = word;
  }
  // headerSize is 64 bits wide, so the sum cannot wrap; a 32-byte header with 100 data bytes needs
  // a length of exactly 132. The checks up to here change no member, so a refused buffer leaves
  // the previous image in place.
  if (length != headerSize + dataLength) return Result::kFileNotValid;
  SetValid(false);
  ResetHeader();
  TakeHeader(data, static_cast<uint32_t>(headerSize < kQCNVHeaderSize ? headerSize : kQCNVHeaderSize));
  ResultCode rc = SetSize(dataLength, DataStorage::kAllocate);
  if (rc == kSuccess && dataLength != 0) rc = WriteData(0, dataLength, data + headerSize);
  if (rc != kSuccess) {
    SetValid(false);
    return rc;
  }
  SetValid(true);
  return kSuccess;
}

bool QCNVFileImage::ReadHardwareId(uint32_t* id) const {
  QCNVFileImage* self = const_cast<QCNVFileImage*>(this);
  return ByteView(self->GetData(), GetSize()).ReadU32(header_[5], id);
}

bool QCNVFileImage::IsHardwareMismatch(uint32_t hardwareId) {
  if (!IsValid()) return true;
  if (header_[5] != kQCNVNoHardwareId) {
    uint32_t id = 0;
    return !ReadHardwareId(&id) || id != hardwareId;
  }
  // Without an id in the data, the low byte of the device's id decides: 0x1207 gives 7 and fits,
  // 0x1205 gives 5 and is a mismatch.
  const uint32_t low = hardwareId & 0xFF;
  return !(low == 4 || low == 7);
}

ResultCode QCNVFileImage::SetRegionsFromMap(const MemoryMap& map) {
  // The cast selects the pointer overload, so both calls go through one set of checks.
  return SetRegionsFromMap(static_cast<const FlashRegionMap*>(&map));
}

ResultCode QCNVFileImage::SetRegionsFromMap(const FlashRegionMap* map) {
  const DeviceRegionSource* regions = map != nullptr ? map->GetDeviceRegionSource() : nullptr;
  if (regions == nullptr) return Result::kBadParameters;
  MemoryRegion region;
  if (regions->GetQCNVRegion(&region) != kSuccess) return Result::kInternalError;
  if (region.GetLengthInBytes(*map) < GetSize()) return Result::kOSTooBig;
  // Setting the slot count must not make an image valid that was not.
  const bool valid = IsValid();
  ResultCode rc = SetNumRegions(1);
  SetValid(valid);
  if (rc != kSuccess) return rc;
  // The region is sized by the data and not by the whole area in the map; the length check above
  // has shown that the data fits.
  region.SetLengthFromBytes(GetSize(), *map);
  rc = SetRegion(0, region);
  if (rc != kSuccess) return rc;
  return IsRegionValid(0) && IsValid() ? kSuccess : Result::kInvalidObject;
}

void QCNVFileImage::Print(Notifier* notifier, int32_t /*level*/) const {
  if (notifier == nullptr || !IsValid()) return;
  // Each byte is one part of the version: 0x01020304 prints as 1.2.3.4.
  const uint32_t v = header_[3];
  notifier->Print("Qualcomm NV:\n");
  notifier->Print("    Data Version:      %d.%d.%d.%d\n", static_cast<int>(v >> 24), static_cast<int>((v >> 16) & 0xFF),
                  static_cast<int>((v >> 8) & 0xFF), static_cast<int>(v & 0xFF));
  notifier->Print("    Data Length:       0x%X\n", static_cast<unsigned>(GetSize()));
  uint32_t id = 0;
  // An offset outside the data names no hardware id to show.
  if (header_[5] != kQCNVNoHardwareId && ReadHardwareId(&id)) notifier->Print("    HWID:              0x%08X\n", id);
  notifier->Print("\n");
}

ResultCode QCNVFileImage::BuildHeader(uint8_t out[kQCNVHeaderSize]) const {
  if (!IsValid() || out == nullptr) return Result::kFileNotValid;
  uint32_t words[kQCNVHeaderWords];
  for (uint32_t i = 0; i < kQCNVHeaderWords; ++i) words[i] = header_[i];
  // Words 0, 1, 2 and 4 are made anew, the others keep their current values. Data loaded with a
  // 16-byte header is therefore written with a 32-byte one, whose words 5 to 7 are 0xFFFFFFFF.
  words[0] = kQCNVMagic;
  words[1] = kQCNVVersion;
  words[2] = static_cast<uint32_t>(GetSize());
  words[4] = kQCNVHeaderSize;
  MutableByteView v(out, kQCNVHeaderSize);
  for (uint32_t i = 0; i < kQCNVHeaderWords; ++i) v.PutU32(4 * i, words[i]);
  return kSuccess;
}

ResultCode QCNVFileImage::CopyFrom(const QCNVFileImage& other) {
  // Copying onto itself must stop here, since the steps below clear the valid flag and resize the
  // very data they would read.
  if (&other == this) return kSuccess;
  SetValid(false);
  for (uint32_t i = 0; i < kQCNVHeaderWords; ++i) header_[i] = other.header_[i];
  QCNVFileImage& source = const_cast<QCNVFileImage&>(other);
  const uint64_t size = source.GetSize();
  ResultCode rc = SetSize(size, DataStorage::kAllocate);
  if (rc != kSuccess) return rc;
  if (size != 0) {
    if (source.GetData() == nullptr) return Result::kInternalError;
    rc = WriteData(0, size, source.GetData());
    if (rc != kSuccess) return rc;
  }
  // Set last, so that a copy that fails partway stays invalid. Copying an invalid image succeeds
  // and gives an invalid image.
  SetValid(other.IsValid());
  return kSuccess;
}

ResultCode QCNVFileImage::SaveImageFile(const char* path) {
  if (!IsValid() || GetSize() >= k4GiB) return Result::kInternalError;
  if (path == nullptr) return Result::kBadParameters;
  uint8_t header[kQCNVHeaderSize];
  ResultCode rc = BuildHeader(header);
  if (rc != kSuccess) return rc;
  OutputFile out;
  if (!out.Open(path, false)) return Result::kOpenFailed;
  if (fwrite(header, 1, sizeof(header), out.Stream()) != sizeof(header)) {
    // A failed write of the header or the data ends in Abandon; Commit is reached only once both
    // are written.
    out.Abandon();
    return Result::kWriteFailed;
  }
  rc = WriteStream(out.Stream());
  if (rc != kSuccess) {
    out.Abandon();
    return rc;
  }
  return out.Commit() ? kSuccess : Result::kWriteFailed;
}

}  // namespace VTX_PXK
