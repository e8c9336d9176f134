/*
 * Reads an OS image by following addresses: the header at byte 32 gives the base and the metrics
 * address, the metrics give the OS range, and further fields lead to the SV number, kernel metrics
 * and linked application. Parse fills os_ and metricsOffset_, on which FinishLoad and the later
 * lookups depend. A file is loaded first and parsed in place; a caller's buffer is parsed first,
 * since only the metrics tell how many bytes to take. FinishLoad then checks trailers, LDR section
 * and DSP ROM2, and a failed load leaves the image invalid.
 */
#include "images/os_file_image.h"

#include <algorithm>
#include <cstring>

#include "core/byte_view.h"
#include "core/file_head.h"
#include "data/model_rules.h"
#include "hardware/mapping.h"
#include "images/app_file_image.h"
#include "images/map_region_source.h"
#include "platform/input_file.h"

namespace VTX_PXK {

const char kOSAppAliasRule[] = "os_app_alias";
const char kOSDefectiveBuildRule[] = "os_defective_build";

namespace {

constexpr uint64_t k4GiB = 0x100000000ull;
constexpr uint64_t kMinOwnSize = 1024;
constexpr uint64_t kMinBufferSize = 560;
constexpr uint32_t kHeaderAt = 32;
constexpr uint32_t kLegacyNameMarker = 0x20787456u;  // "Vtx "
constexpr uint32_t kAppAlias = 0x38000000u;
constexpr uint32_t kDefectScanStep = 0x20000;
constexpr uint32_t kDefectWords[3] = {0x37C30547u, 0x97A3E347u, 0x31F373FEu};
constexpr uint32_t kLDRHeadSize = 10;
constexpr uint16_t kLDRNoPayload = 0x0001;
constexpr uint16_t kLDRLastRecord = 0x8000;

}  // namespace

ResultCode OSFileImage::Parse(const uint8_t* data, uint64_t size) {
  bool own = false;
  const ResultCode started = StartParse(&data, &size, kMinOwnSize, &own);
  if (started != kSuccess) return started;
  const ByteView image(data, size);
  uint32_t magic = 0, base = 0, metricsAddress = 0;
  if (!image.ReadU32(kHeaderAt, &magic) || (magic != kOSImageMagic && magic != kOSImageMagicAlt))
    return Result::kFileNotValid;
  if (!image.ReadU32(kHeaderAt + 4, &base) || !image.ReadU32(kHeaderAt + 8, &metricsAddress))
    return Result::kFileNotValid;
  // Taken modulo 2^32: base 0x8000 and metrics at 0x8100 give 0x100, while an address just below
  // the base becomes an offset near 4 GiB, outside a smaller image.
  const uint64_t offset = static_cast<uint32_t>(metricsAddress - base);
  metricsOffset_ = static_cast<int64_t>(offset);

  // Format test: the metrics magic from 3.1, the hardware-name marker before.
  uint32_t version = 0, startField = 0, endField = 0;
  if (!image.ReadU32(offset, &version) || !image.ReadU32(offset + 8, &startField) ||
      !image.ReadU32(offset + 12, &endField))
    return Result::kFileNotValid;
  if (version >= 0x00030001u) {
    uint32_t metricsMagic = 0;
    if (!image.ReadU32(offset + 156, &metricsMagic) || metricsMagic != kOSMetricsMagic) return Result::kFileNotValid;
  } else {
    uint32_t marker = 0;
    if (version < 0x00020000u || !image.ReadU32(offset + 60, &marker) || marker != kLegacyNameMarker)
      return Result::kFileNotValid;
  }
  // The start and end fields name the words that hold the OS range.
  const SimpleShift mapping(base);
  if (!image.Has(mapping.Unmap(startField), 4) || !image.Has(mapping.Unmap(endField), 4)) return Result::kFileNotValid;
  // Starts from an empty record, so values of an earlier parse cannot remain where this image
  // lacks the field.
  os_ = OS();
  ResultCode rc = os_.SetMetrics(image.Sub(offset, image.Size() - offset), -1, &mapping, image);
  if (rc != kSuccess) return rc;
  const uint32_t start = os_.GetStartAddress(), end = os_.GetEndAddress();
  rc = SetNumRegions(1);
  if (rc == kSuccess) rc = SetRegion(0, MemoryRegion(start, end - start, false));
  // The image stays invalid until the last step, so each early return below leaves it marked that
  // way.
  SetValid(false);
  if (rc != kSuccess) return rc;

  const bool present = os_.IsValid() && os_.IsPresent();
  const uint32_t metricsVersion = os_.GetMetricsVersion();
  // Image bytes by OS address.
  auto at = [&](uint32_t address) { return static_cast<uint64_t>(static_cast<uint32_t>(address - start)); };
  if (present && metricsVersion >= 0x00030006u && os_.HasSVNumber() != 0) {
    uint8_t high = 0, low = 0;
    const uint64_t sv = at(os_.HasSVNumber());
    if (!image.ReadU8(sv, &high) || !image.ReadU8(sv + 1, &low)) return Result::kFileNotValid;
    // Two bytes hold tens and units: 3 and 7 give 37.
    os_.SetSVNumber(static_cast<uint8_t>(10 * high + low));
  }
  const uint32_t kernel = os_.GetKernelMetricsAddress();
  // A kernel address outside the OS range is passed over; one inside it whose record runs past the
  // image is refused.
  if (present && metricsVersion >= 0x00030003u && kernel > start && kernel < end) {
    if (!image.Has(at(kernel), kKernelMetricsSize)) return Result::kFileNotValid;
    rc = os_.SetKernelMetrics(image.Sub(at(kernel), kKernelMetricsSize), -1);
    if (rc != kSuccess) return rc;
  }
  uint32_t appStart = os_.GetAppStart();
  if (present && appStart != 0) {
    // With the OS at 0x8000, an application linked at 0x38108000 is read at 0x108000. An address
    // less than the alias above the start is kept as it is.
    if (ModelRuleApplies(kOSAppAliasRule, os_.GetHardwareID()) && appStart >= start && appStart - start >= kAppAlias)
      appStart -= kAppAlias;
    if (appStart >= end || appStart < start) return Result::kFileNotValid;
    const uint64_t appAt = at(appStart);
    if (appAt >= size) return Result::kFileNotValid;
    // The application may reach neither past the OS end nor past the bytes at hand, whichever
    // comes first.
    const uint64_t bound = std::min<uint64_t>(end - appStart, size - appAt);
    AppFileImage app;
    rc = app.LoadImageBuffer(data + appAt, bound, false);
    if (rc != kSuccess) return rc;
    // The application's record as the OS keeps it: its own bytes with the
    // address fields replaced by the words they name.
    const ByteView appBytes(app.GetData(), app.GetSize());
    const uint64_t recordAt = static_cast<uint64_t>(app.GetMetricsOffset());
    uint8_t record[kAppMetricsSize] = {};
    const uint32_t length = appBytes.U32(recordAt + 4);
    // The record's own length word, the known record size and the bytes left each limit the copy,
    // so a longer record is cut and a shorter one keeps zeros behind it.
    const uint64_t n = std::min<uint64_t>({length, kAppMetricsSize, appBytes.Size() - recordAt});
    std::memcpy(record, appBytes.Data() + recordAt, static_cast<size_t>(n));
    // The view spans the whole record buffer, not just n bytes; what is put beyond n is not passed
    // on.
    MutableByteView out(record, sizeof(record));
    const App& resolved = app.GetApp();
    out.PutU32(8, resolved.GetMemoryMapStart());
    out.PutU32(12, resolved.GetMemoryMapEnd());
    out.PutU32(72, resolved.GetAPIChecksum());
    out.PutU32(76, resolved.GetRAMMapStart());
    out.PutU32(80, resolved.GetIRAMMapStart());
    rc = os_.SetAppMetricsBlock(ByteView(record, n));
    if (rc != kSuccess) return rc;
  }
  // The image's own bytes must be exactly the OS range; a caller's buffer may hold more and is cut
  // by LoadImageBuffer.
  if (own && static_cast<uint64_t>(end - start) != GetSize()) return Result::kFileNotValid;
  if (!os_.IsValid()) return Result::kFileNotValid;
  if (ModelRuleApplies(kOSDefectiveBuildRule, os_.GetHardwareID())) {
    // Tests one word in each 128 KiB: an image of 0x50000 bytes is read at 0, 0x20000 and 0x40000.
    for (uint64_t word = 0; image.Has(word, 4); word += kDefectScanStep) {
      const uint32_t value = image.U32(word);
      if (std::find(std::begin(kDefectWords), std::end(kDefectWords), value) != std::end(kDefectWords))
        return Result::kOSBuildDefect;
    }
  }
  SetValid(true);
  return kSuccess;
}

// The CRC word is brought up to date before the signature check. The LDR check needs the bytes in
// place, as AddressToData looks them up through GetData().
ResultCode OSFileImage::FinishLoad() {
  ResultCode rc = UpdateTrailerCrc();
  if (rc == kSuccess) rc = VerifySignature(kSignatureBest, true);
  if (rc != kSuccess) return rc;
  const uint32_t version = os_.GetMetricsVersion();
  const uint32_t kernel = os_.GetKernelMetricsAddress();
  if (version >= 0x0003000Bu && kernel != 0) {
    const uint32_t ldr = os_.GetLDRBlocks();
    // From metrics version 3.11 on, an image with kernel metrics must have an LDR section; an
    // address outside the image turns to null and is refused as corrupt.
    if (ldr == 0 || ldr == 0xFFFFFFFFu) return Result::kFileNotValid;
    rc = ValidateLDRSection(AddressToData(ldr));
    if (rc != kSuccess) return rc;
  }
  if (version >= 0x0003000Du && kernel != 0 && os_.GetDspRom2Size() != 0) {
    const uint64_t from = os_.GetDspRom2Address();
    // Summed in 64 bits, so a size that carries the end past 4 GiB cannot wrap back into range.
    const uint64_t to = from + os_.GetDspRom2Size();
    if (from < os_.GetStartAddress() || to > os_.GetEndAddress()) return Result::kFileNotValid;
  }
  return kSuccess;
}

ResultCode OSFileImage::LoadImageFile(const char* path, Notifier* notifier) {
  ClearTrailers();
  // What the head rules out is refused as the load would refuse it, unread.
  if (RulesOut(FileHead::Read(path))) {
    SetValid(false);
    return Result::kFileNotValid;
  }
  ResultCode rc = FileImage::LoadFile(path, notifier, ImageSize::kFitFile, 0, 0);
  if (rc == kSuccess && (GetSize() % 4 != 0 || GetSize() >= k4GiB)) rc = Result::kFileNotValid;
  if (rc == kSuccess) rc = Parse(nullptr, GetSize());
  if (rc == kSuccess) {
    const uint32_t start = os_.GetStartAddress(), end = os_.GetEndAddress();
    rc = SetRegion(0, MemoryRegion(start, static_cast<uint32_t>(GetSize()), false));
    if (rc == kSuccess && static_cast<uint64_t>(end - start) != GetSize()) rc = Result::kFileNotValid;
  }
  if (rc == kSuccess) rc = FinishLoad();
  if (rc != kSuccess) SetValid(false);
  return rc;
}

bool OSFileImage::RulesOut(const FileHead& head) {
  if (!head.CanRuleOut()) return false;
  const uint64_t size = head.size;
  const uint32_t magic = head.Head().U32(kHeaderAt);
  return size % 4 != 0 || size >= k4GiB || size < kMinOwnSize || (magic != kOSImageMagic && magic != kOSImageMagicAlt);
}

ResultCode OSFileImage::LoadImageFileQuiet(const char* path) { return LoadImageFile(path, SilentNotifier()); }

ResultCode OSFileImage::LoadImageBuffer(const uint8_t* data, uint64_t size, bool adopt) {
  ClearTrailers();
  SetValid(false);
  if (data == nullptr) return Result::kInternalError;
  // Parsed while the bytes are still the caller's; TakeBuffer then gets just the OS range, from
  // the start of the buffer.
  ResultCode rc = Parse(data, size);
  if (rc != kSuccess) {
    SetValid(false);
    return rc;
  }
  const uint32_t start = os_.GetStartAddress(), end = os_.GetEndAddress();
  const uint64_t length = static_cast<uint32_t>(end - start);
  rc = SetRegion(0, MemoryRegion(start, static_cast<uint32_t>(length), false));
  if (rc == kSuccess && (length > size || length < kMinBufferSize)) rc = Result::kFileNotValid;
  if (rc == kSuccess) rc = TakeBuffer(data, length, adopt ? BufferUse::kAdopt : BufferUse::kCopy);
  if (rc == kSuccess) rc = FinishLoad();
  // Parse has already marked the image valid, so a later failure must undo it.
  if (rc != kSuccess) SetValid(false);
  return rc;
}

uint8_t* OSFileImage::AddressToData(uint32_t address) {
  uint8_t* data = GetData();
  // One comparison covers both sides: with the start at 0x8000, address 0x7FFC gives 0xFFFFFFFC,
  // which lies beyond the data.
  const uint64_t offset = static_cast<uint32_t>(address - os_.GetStartAddress());
  if (data == nullptr || offset >= GetSize()) return nullptr;
  return data + offset;
}

// Records follow an 8-byte section head and are padded to 4 bytes. A payload of 5 makes 5 + 10 =
// 15, rounded to 16; a last record without payload adds 10, making 26, rounded to 28, and the
// section must then state a length of 28.
ResultCode OSFileImage::ValidateLDRSection(const uint8_t* section) {
  const uint8_t* data = GetData();
  if (section == nullptr || data == nullptr || section < data || section >= data + GetSize())
    return Result::kLdrCorrupt;
  const ByteView image(data, GetSize());
  const uint64_t sectionAt = static_cast<uint64_t>(section - data);
  uint32_t length = 0;
  if (!image.ReadU32(sectionAt + 4, &length)) return Result::kLdrCorrupt;
  const uint64_t area = sectionAt + 8;
  uint64_t offset = 0;
  for (;;) {
    uint32_t payload = 0;
    uint16_t flags = 0;
    if (!image.ReadU32(area + offset + 4, &payload) || !image.ReadU16(area + offset + 8, &flags))
      return Result::kLdrCorrupt;
    if ((flags & kLDRNoPayload) == 0) offset += payload;
    // Even an empty record moves the offset by 12, so the walk comes to an end.
    offset += kLDRHeadSize;
    offset = (offset + 3) & ~uint64_t{3};
    if (!image.Has(area, offset)) return Result::kLdrCorrupt;  // the record runs past the image
    if (flags & kLDRLastRecord) return offset == length ? kSuccess : Result::kLdrCorrupt;
    if (offset >= length) return Result::kLdrCorrupt;
  }
}

uint32_t OSFileImage::GetCodeSignatureCount() {
  const uint32_t table = os_.GetCodeSignatureTableAddress();
  if (table == 0 || GetData() == nullptr) return 0;
  const ByteView image(GetData(), GetSize());
  const uint64_t at = static_cast<uint32_t>(table - os_.GetStartAddress());
  uint32_t count = 0;
  // Stops at the end mark or where no whole entry fits in the image, so a table without a mark is
  // still bounded.
  for (uint64_t entry = at; image.Has(entry, 8); entry += 8, ++count)
    if (image.U32(entry) == kCodeSignatureEnd) break;
  return count;
}

bool OSFileImage::GetCodeSignatureEntry(uint32_t index, CodeSignatureEntry* entry) {
  if (entry == nullptr || index >= GetCodeSignatureCount()) return false;
  const ByteView image(GetData(), GetSize());
  const uint64_t at =
      static_cast<uint32_t>(os_.GetCodeSignatureTableAddress() - os_.GetStartAddress()) + uint64_t{8} * index;
  entry->id = image.U32(at);
  entry->data = AddressToData(image.U32(at + 4));
  return true;
}

ResultCode OSFileImage::SetRegionsFromMap(const FlashRegionMap* map) {
  const MapRegionSource regions(map);
  MemoryRegion region;
  if (!regions.IsUsable() || regions.GetOSRegion(&region) != kSuccess) return Result::kInternalError;
  // With flash configured, the region's start may differ from the OS start; otherwise the two must
  // agree.
  if (!regions.IsFlashConfigured() && os_.GetStartAddress() != region.GetStart()) return Result::kOSAddressInvalid;
  return PlaceImageInRegion(this, region, regions);
}

void OSFileImage::Print(Notifier* notifier, int32_t level) {
  if (notifier == nullptr || !IsValid()) return;
  os_.Print(notifier, level, false, "OS");
  const uint32_t count = GetCodeSignatureCount();
  if (count != 0) notifier->Print("    Code signature table has %d entries.\n", count);
  PrintSignatures(notifier, level, "OS");
}

}  // namespace VTX_PXK
