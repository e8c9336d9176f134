// NVRAM records in the framings of the device's NVRAM area, the default
// record set, the OS NV block markers and the OTP block of raw NAND dumps.
#include <sys/stat.h>

#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "core/byte_view.h"
#include "core/nand_geometry.h"
#include "crypto/crc32.h"
#include "data/model_rules.h"
#include "hardware/hw_versioning.h"
#include "images/ones_complement_checksum.h"
#include "images/plant_file_image.h"

namespace VTX_PXK {

namespace {

constexpr uint32_t kNorRecordHead = 16;
// Seven 32-bit slots at offsets 0 to 24. The first holds two 16-bit values and the last holds the
// CRC over the other 24 bytes.
constexpr uint32_t kNandRecordHead = 28;
constexpr uint32_t kNandRecordOverhead = 32;  // head and the "NVRE" tag
constexpr uint32_t kOldNandRecordHead = 20;
constexpr uint32_t kOldNandPage = 2048;
constexpr uint32_t kOldNandMaxData = kOldNandPage - kOldNandRecordHead;  // 2028
// Bit of the bootrom's supported options that picks between the two NAND framings. It also decides
// whether WriteOSNVMarkers has anything to do.
constexpr uint32_t kNewFramingOption = 1u << 3;
constexpr uint32_t kOSNVMarkerSize = 20;
// Value in a geometry row that says the OTP marker word has no position in that area of the page.
constexpr uint32_t kNoPlace = 0xFFFFFFFFu;

/// Hardware ids of the device model whose record 0x2016 says 1 under OS version 1 (device data).
const char kNvramOsV1Rule[] = "nvram_os_v1_flag";

struct DefaultRecord {
  uint32_t tag;
  std::vector<uint8_t> bytes;
};

// Splits the value least significant byte first, so Word(0x00030006) yields 06 00 03 00.
std::vector<uint8_t> Word(uint32_t v) {
  return {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
          static_cast<uint8_t>(v >> 24)};
}

// n must be at least 1, because the first byte is set without a check.
std::vector<uint8_t> FirstFF(size_t n) {
  std::vector<uint8_t> b(n, 0);
  b[0] = 0xFF;
  return b;
}

}  // namespace

// Writes one record at *cursor and moves the cursor to where the next one belongs. The memory map
// and the bootrom options choose among three framings: packed NOR records, new NAND pages and old
// NAND pages. Every check comes before the first write, so a refused record leaves the buffer, the
// cursor and nvramPages_ unchanged.
ResultCode PlantFileImage::AppendNVRAMRecord(uint32_t tag, uint8_t** cursor, const uint8_t* end, const uint8_t* data,
                                             uint32_t length, uint32_t /*hardwareId*/) {
  if (cursor == nullptr || *cursor == nullptr || end == nullptr || data == nullptr || length == 0)
    return Result::kInternalError;
  if (*cursor > end) return Result::kInternalError;
  uint8_t* at = *cursor;
  // The order check above must come first, since a negative difference would turn into a huge room
  // value here.
  const uint64_t room = static_cast<uint64_t>(end - at);
  const bool nand = memoryMap_.IsNAND();
  const bool newFraming = HasBootrom() && (bootrom_.GetBootrom().GetSupportedOptions() & kNewFramingOption) != 0;
  const uint32_t page = memoryMap_.GetPageSize();

  if (!nand) {
    const uint64_t total = kNorRecordHead + static_cast<uint64_t>(length);
    // The head stores the length in 16 bits, so a longer payload could not be described.
    if (length > 0xFFFF || total > room) return Result::kInternalError;
    ++nvramPages_;
    MutableByteView rec(at, total);
    // The payload moves before the head is written, and with memmove, so data may overlap the
    // destination without being damaged by the head fields.
    std::memmove(at + kNorRecordHead, data, length);
    rec.PutU16(0, 0xABD5);
    rec.PutU32(4, 0);
    rec.PutU16(8, static_cast<uint16_t>(tag));
    rec.PutU16(10, static_cast<uint16_t>(length));
    StoreChecksum32(at + kNorRecordHead, static_cast<uint16_t>(length), at + 12);
    // This checksum spans offsets 4 to 15, which include the payload checksum at 12, so it has to
    // be stored last. For a 4-byte payload the cursor then advances 16 + 4 = 20 bytes.
    StoreChecksum16(at + 4, 12, at + 2);
    *cursor = at + total;
    return kSuccess;
  }

  if (newFraming) {
    // Head, payload and closing tag must share one page: with 2048-byte pages the longest payload
    // is 2016 bytes.
    if (page == 0 || static_cast<uint64_t>(length) + kNandRecordOverhead > page || page > room)
      return Result::kInternalError;
    ++nvramPages_;
    MutableByteView rec(at, page);
    std::memmove(at + kNandRecordHead, data, length);
    rec.PutU16(0, 0x0100);
    rec.PutU16(2, static_cast<uint16_t>(tag));
    rec.PutU32(4, 1);
    rec.PutU32(8, Crc32Update(0xFFFFFFFFu, at + kNandRecordHead, length));
    rec.PutU32(12, 0);
    rec.PutU32(16, page);
    rec.PutU32(20, length);
    // Covers the first 24 bytes, among them the payload CRC at offset 8, so the other head fields
    // must be final by now.
    rec.PutU32(24, Crc32Update(0xFFFFFFFFu, at, 24));
    // The tag directly follows the payload, at offset 32 for a 4-byte one, and not at the page's
    // end. Bytes after it keep whatever the buffer held.
    std::memcpy(at + kNandRecordHead + length, "NVRE", 4);
    *cursor = at + page;
    return kSuccess;
  }

  // A page may be larger than 2048 bytes, yet the record still states 2048 and keeps its payload
  // within that size. The lower bound also keeps the division by page below from hitting zero.
  if (page < kOldNandPage || length > kOldNandMaxData || page > room) return Result::kInternalError;
  ++nvramPages_;
  MutableByteView rec(at, page);
  std::memmove(at + kOldNandRecordHead, data, length);
  rec.PutU32(0, kOldNandPage);
  rec.PutU32(4, 1);
  rec.PutU32(8, tag);
  rec.PutU32(12, length);
  StoreChecksum32(at + kOldNandRecordHead, static_cast<uint16_t>(length), at + 16);
  at += page;
  uint32_t pagesPerBlock = memoryMap_.GetBlockSize() / page;
  // Keeps the modulo below from dividing by zero when the block size is smaller than a page.
  if (pagesPerBlock == 0) pagesPerBlock = 2;
  // nvramPages_ counts marker pages too. With 64 pages per block and a count starting at 1, the
  // 63rd record brings it to 64. The count then becomes 65 and the cursor skips one page.
  if (nvramPages_ % pagesPerBlock == 0) {
    // The first page of the next block holds its marker.
    ++nvramPages_;
    // With less than a page left, the cursor stops at end, so the next call finds no room instead
    // of a pointer past the buffer.
    at = static_cast<uint64_t>(end - at) >= page ? at + page : const_cast<uint8_t*>(end);
  }
  *cursor = at;
  return kSuccess;
}

namespace {

/// The default records in their order, for the bootrom and OS present.
std::vector<DefaultRecord> DefaultRecords(uint32_t bootromHardwareId, bool osVersionOne, const uint8_t* codeDigest) {
  std::vector<DefaultRecord> r;
  r.push_back({0x2002, Word(0xFFFFFFFFu)});
  r.push_back({0x200B, FirstFF(16)});
  // The model rule is consulted only under OS version 1; in other cases the value is 0.
  r.push_back({0x2016, Word(osVersionOne && ModelRuleApplies(kNvramOsV1Rule, bootromHardwareId) ? 1 : 0)});
  r.push_back({0x200C, FirstFF(16)});
  std::vector<uint8_t> r2003(16, 0);
  r2003[1] = 0x01;  // u16 0x0100
  r.push_back({0x2003, r2003});
  r.push_back({0x2004, Word(0xFFFFFFFFu)});
  r.push_back({0x2005, Word(0xFFFFFFFFu)});
  r.push_back({0x2006, Word(0xFFFFFFFFu)});
  std::vector<uint8_t> r2008(96, 0);
  r2008[12] = 0x9C;
  r2008[13] = 0x00;
  r2008[14] = 0x1F;
  r.push_back({0x2008, r2008});
  r.push_back({0x2007, std::vector<uint8_t>(32, 0)});
  r.push_back({0x2009, std::vector<uint8_t>(64, 0xFF)});
  r.push_back({0x200A, std::vector<uint8_t>(128, 0xFF)});
  r.push_back({0x2019, Word(2)});
  r.push_back({0x2056, Word(0x030A000Fu)});
  // Copies 20 bytes, so the set has 16 records with a digest and 15 without. In NOR framing that
  // is 676 or 640 bytes.
  if (codeDigest != nullptr) r.push_back({0x2815, std::vector<uint8_t>(codeDigest, codeDigest + 20)});
  r.push_back({0x2001, Word(0x00030006u)});
  return r;
}

}  // namespace

// A null digest drops the record from later default sets. The old bytes stay in codeDigest_ but
// are not used while the flag is false.
void PlantFileImage::SetCodeDigest(const uint8_t* digest20) {
  codeDigestSet_ = digest20 != nullptr;
  if (digest20 != nullptr) std::memcpy(codeDigest_, digest20, sizeof(codeDigest_));
}

// *length is both input and output: on entry the bytes already used in the buffer, on success the
// total including the new records. Starting from 0 in NOR framing without a digest, it becomes
// 640. On failure it keeps its old value, though earlier records may already be in the buffer and
// counted in nvramPages_.
ResultCode PlantFileImage::BuildDefaultNVRAM(uint8_t* buffer, uint64_t capacity, uint32_t* length) {
  if (buffer == nullptr || length == nullptr || !HasBootrom()) return Result::kInternalError;
  if (*length > capacity) return Result::kInternalError;
  uint8_t* cursor = buffer + *length;
  const uint8_t* end = buffer + capacity;
  const uint32_t hardwareId = bootrom_.GetBootrom().GetHardwareID();
  const bool osOne = HasOS() && os_.GetOS().GetVersion() == 1;
  for (const DefaultRecord& r : DefaultRecords(hardwareId, osOne, codeDigestSet_ ? codeDigest_ : nullptr)) {
    if (AppendNVRAMRecord(r.tag, &cursor, end, r.bytes.data(), static_cast<uint32_t>(r.bytes.size()), hardwareId) !=
        kSuccess)
      return Result::kInternalError;
  }
  const uint64_t used = static_cast<uint64_t>(cursor - buffer);
  if (used > 0xFFFFFFFFull) return Result::kInternalError;
  *length = static_cast<uint32_t>(used);
  return kSuccess;
}

// Frames the record in a zeroed scratch buffer through AppendNVRAMRecord, then writes it at the
// file's current position. The file and memory paths therefore share the same framing and page
// count.
ResultCode PlantFileImage::WriteNVRAMRecordToFile(uint32_t tag, FILE* file, const uint8_t* data, uint32_t length,
                                                  uint32_t hardwareId) {
  if (file == nullptr || data == nullptr || length == 0) return Result::kInternalError;
  const bool nand = memoryMap_.IsNAND();
  const uint64_t page = nand ? memoryMap_.GetPageSize() : kNorRecordHead + static_cast<uint64_t>(length);
  if (page == 0 || page > 0x7FFFFFFFull) return Result::kInternalError;
  std::vector<uint8_t> buffer;
  try {
    // Twice the record's space, because the old NAND framing may move the cursor over a marker
    // page as well. With one page the cursor would be clamped and that skip would go unseen.
    buffer.assign(static_cast<size_t>(2 * page), 0);
  } catch (const std::bad_alloc&) {
    return Result::kOutOfMemory;
  }
  uint8_t* cursor = buffer.data();
  ResultCode rc = AppendNVRAMRecord(tag, &cursor, buffer.data() + buffer.size(), data, length, hardwareId);
  if (rc != kSuccess) return rc;
  const uint64_t used = static_cast<uint64_t>(cursor - buffer.data());
  const size_t write = static_cast<size_t>(used < page ? used : page);
  if (fwrite(buffer.data(), 1, write, file) != write) return Result::kWriteFailed;
  // A skipped marker page is stepped over rather than written, so its contents in the file
  // survive. With 2048-byte pages, used is 4096: 2048 bytes are written and 2048 are passed by
  // seeking.
  if (used > page && fseeko(file, static_cast<off_t>(page), SEEK_CUR) != 0) return Result::kSeekFailed;
  return kSuccess;
}

ResultCode PlantFileImage::WriteDefaultNVRAMToFile(FILE* file, uint32_t* length) {
  if (file == nullptr || length == nullptr || !HasBootrom()) return Result::kInternalError;
  // *length counts bytes already used after the current position, so the records start behind
  // them.
  if (fseeko(file, static_cast<off_t>(*length), SEEK_CUR) != 0) return Result::kSeekFailed;
  const off_t start = ftello(file);
  if (start < 0) return Result::kSeekFailed;
  const uint32_t hardwareId = bootrom_.GetBootrom().GetHardwareID();
  const bool osOne = HasOS() && os_.GetOS().GetVersion() == 1;
  for (const DefaultRecord& r : DefaultRecords(hardwareId, osOne, codeDigestSet_ ? codeDigest_ : nullptr)) {
    ResultCode rc =
        WriteNVRAMRecordToFile(r.tag, file, r.bytes.data(), static_cast<uint32_t>(r.bytes.size()), hardwareId);
    if (rc != kSuccess) return rc;
  }
  const off_t now = ftello(file);
  if (now < start) return Result::kSeekFailed;
  // The distance comes from file positions, so skipped marker pages count as used, just as in
  // BuildDefaultNVRAM.
  const uint64_t total = static_cast<uint64_t>(*length) + static_cast<uint64_t>(now - start);
  if (total > 0xFFFFFFFFull) return Result::kInternalError;
  *length = static_cast<uint32_t>(total);
  return kSuccess;
}

// Routes to the file writer when the image is backed by a data file, otherwise to the memory
// builder. In both cases offset is the start of the area and *length the part of it already used.
ResultCode PlantFileImage::WriteDefaultNVRAM(FileImage* image, uint64_t offset, uint32_t* length) {
  if (image == nullptr || length == nullptr) return Result::kInternalError;
  if (image->IsDataFileEnabled()) {
    FILE* file = image->GetDataFileHandle();
    if (file == nullptr || fseeko(file, static_cast<off_t>(offset), SEEK_SET) != 0) return Result::kInternalError;
    return WriteDefaultNVRAMToFile(file, length);
  }
  if (image->GetData() == nullptr || offset > image->GetSize()) return Result::kInternalError;
  // The records never reach past the image's end.
  return BuildDefaultNVRAM(image->GetData() + offset, image->GetSize() - offset, length);
}

// Stamps a 20-byte marker at the start of each block in the table entry's range. For the old
// framing it belongs before the records are appended, because it resets the page count they rely
// on.
ResultCode PlantFileImage::WriteOSNVMarkers(FileImage* image, uint64_t offset) {
  if (image == nullptr) return Result::kBadParameters;
  // The new framing uses no block markers, so this succeeds without touching the image or
  // nvramPages_.
  if (HasBootrom() && (bootrom_.GetBootrom().GetSupportedOptions() & kNewFramingOption) != 0) return kSuccess;
  const uint8_t* entry = memoryMap_.GetMCT().FindEntry(MCT_OS_NV_NAND);
  if (entry == nullptr) return Result::kInternalError;
  const ByteView e = MemoryConfigTable::GetEntryView(entry);
  // The entry gives the first block and the end block, which is not marked.
  uint32_t first = 0, end = 0;
  if (!e.ReadU32(4, &first) || !e.ReadU32(8, &end) || end < first) return Result::kInternalError;
  const uint64_t endBlock = end;
  const uint64_t block = memoryMap_.GetBlockSize();
  // The offset is tested before it is subtracted, and the block product is computed in 64 bits, so
  // neither side can wrap.
  if (block == 0 || offset > image->GetSize() || endBlock * block > image->GetSize() - offset)
    return Result::kInternalError;
  for (uint64_t b = first; b < endBlock; ++b) {
    uint8_t marker[kOSNVMarkerSize];
    MutableByteView m(marker, sizeof(marker));
    m.PutU32(0, kOSNVMarkerSize);
    m.PutU32(4, 1);
    m.PutU32(8, 0xABCD);
    // Numbering is relative to the range: blocks 2 up to end block 5 get 0, 1 and 2.
    m.PutU32(12, static_cast<uint32_t>(b - first));
    m.PutU32(16, 1);
    ResultCode rc = image->WriteData(offset + b * block, sizeof(marker), marker);
    if (rc != kSuccess) return rc;
  }
  // The marker occupies the first page of the first block, so counting resumes with one page
  // taken.
  nvramPages_ = 1;
  return kSuccess;
}

// Appends a filled OTP block with spare bytes to a raw dump, then overwrites two bytes of it with
// a marker. The security state picks both the fill and the marker, and the geometry row gives the
// marker's place.
ResultCode PlantFileImage::AppendOTPBlock(const char* dumpPath, const HWVersioning* hwv, Notifier* notifier) {
  notifier = OrNullNotifier(notifier);
  if (dumpPath == nullptr || hwv == nullptr) return Result::kInternalError;
  notifier->Message(MessageLevel::kStep, "Appending OTP block to existing image");
  const bool secure = HasBootrom() && bootrom_.GetBootrom().IsSecurityEnabledUngated();
  const uint16_t marker = secure ? 0xFFF0 : 0xFFFF;
  FileImage block;
  ResultCode rc = block.SetSize(GetOTPBlockSize(), DataStorage::kAllocate);
  if (rc == kSuccess) rc = block.Fill(secure ? 0x00 : 0xFF);
  if (rc != kSuccess) return rc;

  struct stat st;
  // Requiring an existing regular file gives a known old size, which must be read before the
  // append because the marker position is measured from it.
  if (stat(dumpPath, &st) != 0 || !S_ISREG(st.st_mode)) {
    notifier->Message(MessageLevel::kError, "Could not open image file to get size");
    return Result::kOpenFailed;
  }
  const uint64_t oldSize = static_cast<uint64_t>(st.st_size);
  HWVersioningSource source(*hwv);
  rc = block.SaveFileWithSpareBytes(dumpPath, OutputFileMode::kAppend, &source, notifier);
  if (rc != kSuccess) {
    notifier->Message(MessageLevel::kError, "Error while appending OTP block");
    return rc;
  }

  // Bits 8 to 15 of the flash ID are the lookup key, so an ID of 0x1234 would look up 0x12.
  const NandGeometry* row = FindNandGeometry(static_cast<uint8_t>(hwv->GetBootFlashID() >> 8));
  if (row == nullptr || row->sectorsPerPage == 0) return Result::kUnknownFlashChip;
  const uint64_t page = row->pageSize;
  const uint64_t perPage = row->sectorsPerPage;
  const uint64_t spare = row->spareBytesPerSector;
  uint64_t position = 0;
  if (row->otpMarkerSpareWord != kNoPlace) {
    // Skips the data of the pages through the marker page, the spare areas before the marker
    // sector, then 16-bit words. With 2048-byte pages, 4 sectors, 16 spare bytes, page 1, sector 2
    // and word 3, this gives 4096 + 96 + 6 = 4198 past the old size.
    position = oldSize + (row->otpMarkerPage + 1ull) * page +
               (row->otpMarkerPage * perPage + row->otpMarkerSector) * spare + 2ull * row->otpMarkerSpareWord;
  } else if (row->otpMarkerDataWord != kNoPlace) {
    // Here the word lies in page data, so whole pages with their spare come first, then data
    // sectors. The same numbers give 1024 + 2112 + 6 = 3142 past the old size.
    position = oldSize + page / perPage * row->otpMarkerSector + (page + perPage * spare) * row->otpMarkerPage +
               2ull * row->otpMarkerDataWord;
  } else {
    return Result::kUnknownFlashChip;
  }
  // This mode updates bytes in place; an append mode would put the marker at the file's end
  // despite the seek.
  FILE* file = fopen(dumpPath, "r+b");
  if (file == nullptr) {
    notifier->Message(MessageLevel::kError, "Could not open image file to modify OTP block");
    return Result::kOpenFailed;
  }
  const uint8_t bytes[2] = {static_cast<uint8_t>(marker), static_cast<uint8_t>(marker >> 8)};
  rc = kSuccess;
  if (fseeko(file, static_cast<off_t>(position), SEEK_SET) != 0) {
    rc = Result::kSeekFailed;
  } else if (fwrite(bytes, 1, 2, file) != 2) {
    rc = Result::kWriteFailed;
  }
  // Buffered bytes may reach the file only at close, so a failure here counts as a failed write
  // unless an earlier error is already held.
  if (fclose(file) != 0 && rc == kSuccess) rc = Result::kWriteFailed;
  return rc;
}

}  // namespace VTX_PXK
