/*
 * Chooses a RAM loader for a device from a table of rows and answers questions about the chosen
 * one. The constructor or SetLibrary first checks and unpacks the table, then fills in RAM range
 * ends from the unpacked images. SelectForDevice stores the device ids and the index of the chosen
 * row, and the getters depend on it having succeeded. A lookup goes from FindImage through FindRow
 * to MatchRow, and ImageOfRow turns the row into bytes and a load address. One parser serves these
 * steps and keeps the state of its last parse, so the order of parse calls matters.
 */
#include "hardware/hardware_details.h"

#include <zlib.h>

#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

#include "core/byte_view.h"
#include "hardware/ram_image_parser.h"

namespace VTX_PXK {
namespace {

/// Blocks holding inflated images. A table is shared and unpacked in place,
/// so the blocks live as long as the program.
struct InflatedBlocks {
  // Guards blocks, because two objects may unpack their tables at the same time.
  std::mutex mutex;
  // Owns the unpacked images; the rows hold plain pointers into them, so an entry must not be
  // removed.
  std::vector<std::unique_ptr<uint8_t[]>> blocks;
};

InflatedBlocks& Blocks() {
  static InflatedBlocks* blocks = new InflatedBlocks;  // never destroyed: rows keep pointing here
  return *blocks;
}

// Compares the upper 16 bits alone, so 0x00070000 and 0x00070003 both pass and 0x00080000 does
// not.
bool VersionAccepted(uint32_t version) { return (version >> 16) == kRamImageLibraryVersionFamily; }

// These types start out as OS format in FindImage, which may still clear the flag after parsing
// the image.
bool IsOSFormatType(uint32_t type) { return type == 4 || type == 5 || type == 6 || type == 9; }

}  // namespace

// The parser is created in the initializer list because ComputeRamRangeEnds, called at the end of
// the body, needs it.
HardwareSpecifics::HardwareSpecifics(uint32_t transportKind, uint32_t imageType, HardwareStruct* table,
                                     uint32_t rowCount, uint32_t version)
    : requestedType_(imageType), transportKind_(transportKind), parser_(new RamImageParser) {
  // With a null table the row count and version passed in are replaced too, so they have no
  // effect.
  if (table == nullptr) {
    table = GetRamImageLibrary();
    rowCount = GetRamImageLibraryRowCount();
    version = GetRamImageLibraryVersion();
  }
  rows_ = table;
  rowCount_ = rowCount;
  // The version is tested first, so a table of another family is refused before any of its rows
  // are rewritten.
  if (!VersionAccepted(version) || !InflateLibrary(rows_, rowCount_)) throw CIncompatibleRamImageLib();
  ComputeRamRangeEnds();
}

HardwareSpecifics::~HardwareSpecifics() {}

// A null parser is accepted; selection then returns kInternalError and HasSelectedImage is false.
// Range ends already computed with the former parser stay in the rows.
void HardwareSpecifics::SetImageParser(std::unique_ptr<LoaderImageParser> parser) { parser_ = std::move(parser); }

ResultCode HardwareSpecifics::SetLibrary(HardwareStruct* table, uint32_t rowCount, uint32_t version) {
  // The table is checked before it is adopted, so a bad one leaves the
  // library in use untouched.
  if (!VersionAccepted(version)) return Result::kRamImageLibVersionMismatch;
  // A null table with zero rows passes and installs an empty library, in which every lookup ends
  // in kUnknownDevice.
  if (table == nullptr && rowCount != 0) return Result::kRamImageInvalid;
  // Unpacking works on the caller's rows, so rows handled before a failing one stay unpacked in
  // that table even though it is not adopted.
  if (!InflateLibrary(table, rowCount)) return Result::kRamImageInvalid;
  rows_ = table;
  rowCount_ = rowCount;
  // The old index refers to the former table, so the selection is dropped and SelectForDevice must
  // run again.
  selected_ = false;
  selectedIndex_ = -1;
  refused_ = false;
  ComputeRamRangeEnds();
  return kSuccess;
}

bool HardwareSpecifics::InflateLibrary(HardwareStruct* rows, uint32_t rowCount) {
  // One scratch buffer serves all rows; each result is then copied to a block of its exact size.
  std::unique_ptr<uint8_t[]> work(new (std::nothrow) uint8_t[kInflateBufferSize]);
  if (!work) return false;
  for (uint32_t i = 0; i < rowCount; ++i) {
    HardwareStruct& row = rows[i];
    // Rows without the gzip magic 1F 8B are taken as already plain and left alone. This also lets
    // the same table be passed in twice, since an unpacked row no longer carries the magic unless
    // its own content begins with it.
    if (row.image == nullptr || row.imageSize < 2 || row.image[0] != 0x1F || row.image[1] != 0x8B) continue;
    z_stream stream;
    // Zeroed allocator fields make zlib use its default allocation functions.
    std::memset(&stream, 0, sizeof(stream));
    // 47 is 32 + 15: detect a zlib or gzip header automatically and allow the largest window, 15
    // bits.
    if (inflateInit2(&stream, 47) != Z_OK) return false;
    stream.next_in = const_cast<Bytef*>(row.image);
    stream.avail_in = row.imageSize;
    stream.next_out = work.get();
    stream.avail_out = kInflateBufferSize;
    // The whole image must come out in this single call. One that needs more than the 512 KiB
    // buffer does not reach Z_STREAM_END and is refused below, as is a truncated one.
    const int rc = inflate(&stream, Z_FINISH);
    const uint32_t produced = kInflateBufferSize - stream.avail_out;
    inflateEnd(&stream);
    if (rc != Z_STREAM_END) return false;
    std::unique_ptr<uint8_t[]> block(new (std::nothrow) uint8_t[produced ? produced : 1]);
    if (!block) return false;
    std::memcpy(block.get(), work.get(), produced);
    // The address stays valid after the block is moved into the list, because moving a unique_ptr
    // does not move the bytes it owns.
    row.image = block.get();
    row.imageSize = produced;
    InflatedBlocks& b = Blocks();
    std::lock_guard<std::mutex> lock(b.mutex);
    b.blocks.push_back(std::move(block));
  }
  return true;
}

// Rewrites ramEnd from the loader's own header where that header is recent enough; other rows keep
// the end given in the table. It must run after InflateLibrary, since the parser needs plain
// bytes.
void HardwareSpecifics::ComputeRamRangeEnds() {
  if (!parser_) return;
  for (uint32_t i = 0; i < rowCount_; ++i) {
    HardwareStruct& row = rows_[i];
    if (parser_->ParseRamImage(row.image, row.imageSize) == kSuccess && parser_->GetFormatVersion() >= 0x10004) {
      // The end is inclusive: a start of 0x40000000 and a size of 0x20000 give 0x4001FFFF.
      row.ramEnd = row.ramStart + parser_->GetRAMSize() - 1;
    }
  }
  // The loop leaves the parser on some row of the table that is not a selection, hence the reset.
  parser_->Reset();
}

// Offers a row to one candidate slot and returns true when the row is good enough to end the
// search. Type and ids have been checked by FindRow; what is decided here is the transport.
bool HardwareSpecifics::MatchRow(int32_t row, uint32_t type, int32_t* slot) const {
  const HardwareStruct& r = rows_[row];
  // Type 3 rows, and an object made with transport 0, take any transport.
  const bool anyTransport = type == 3 || transportKind_ == 0;
  if (fallback_) {
    // With fallback on, a row of transport 3 beats whatever the slot holds, even an earlier row of
    // the wanted transport.
    if (r.transportKind == 3) {
      *slot = row;
      return true;
    }
    // Another row fills the slot only while it is empty, and false keeps the search going for a
    // transport 3 row.
    if (*slot < 0 && (anyTransport || r.transportKind == transportKind_)) *slot = row;
    return false;
  }
  if (r.transportKind != transportKind_ && !anyTransport) return false;
  *slot = row;
  return true;
}

// Collects candidates in three ranks and returns the best one: both ids match, then bootrom id
// alone, then hardware id alone. If row 2 matches by hardware id, row 5 by bootrom id and row 7 by
// both, the result is 7.
bool HardwareSpecifics::FindRow(uint32_t type, uint32_t hardwareId, uint32_t bootromId, int32_t* index) const {
  int32_t exact = -1, bootrom = -1, plain = -1;
  for (uint32_t i = 0; i < rowCount_; ++i) {
    const HardwareStruct& r = rows_[i];
    if (r.imageType != type) continue;
    const int32_t row = static_cast<int32_t>(i);
    // kAnyBootrom switches off the bootrom test, so rows are then matched by hardware id and end
    // up in the lowest rank.
    if (bootromId != kAnyBootrom && bootromId == r.bootromQualifier) {
      if (r.hardwareId == hardwareId) {
        // Nothing can outrank this row, so the scan stops. The lower two ranks ignore the result
        // and scan on, because an exact match may still follow.
        if (MatchRow(row, type, &exact)) break;
      } else {
        MatchRow(row, type, &bootrom);
      }
    } else if (r.hardwareId == hardwareId) {
      MatchRow(row, type, &plain);
    }
  }
  *index = exact >= 0 ? exact : bootrom >= 0 ? bootrom : plain;
  return *index >= 0;
}

// Finds the row for a type, then parses its image to settle osFormat_ and to refuse the OS images
// no longer accepted. On any failure the index comes back as -1.
ResultCode HardwareSpecifics::FindImage(uint32_t type, int32_t* index, uint32_t hardwareId, uint32_t bootromId,
                                        bool secure) {
  refused_ = false;
  *index = -1;
  bool found = false;
  if (type != 0) found = FindRow(type, hardwareId, bootromId, index);
  // Type 0 goes straight to the default order and type 8 falls back to it; any other type must be
  // found as asked.
  if (type != 0 && type != 8 && !found) return Result::kUnknownDevice;
  if (!found) {
    static const uint32_t kDefaultOrder[] = {1, 2, 10, 3};
    for (uint32_t t : kDefaultOrder) {
      // Type 1 loaders are passed over on a device with security enabled, so the search starts at
      // type 2.
      if (t == 1 && secure) continue;
      if (FindRow(t, hardwareId, bootromId, index)) {
        found = true;
        break;
      }
    }
    if (!found) return Result::kUnknownDevice;
  }
  const HardwareStruct& row = rows_[*index];
  if (row.imageType > 11) {
    *index = -1;
    return Result::kInternalError;
  }
  osFormat_ = IsOSFormatType(row.imageType);
  if (parser_->ParseRamImage(row.image, row.imageSize) == kSuccess) {
    // A RAM image with bit 0 of its auth type set counts as a loader whatever its row type says.
    if (parser_->GetAuthType() & 1) {
      osFormat_ = false;
      return kSuccess;
    }
  } else if (osFormat_) {
    uint32_t start = 0;
    bool declaresLoader = false;
    if (parser_->ParseOSImage(row.image, row.imageSize, &start, &declaresLoader) == kSuccess && declaresLoader) {
      osFormat_ = false;
    }
  }
  // Types 4 and 9 are refused if parsing has not shown them to be loaders; types 5 and 6 pass with
  // osFormat_ still set.
  if (osFormat_ && (row.imageType == 4 || row.imageType == 9)) {
    *index = -1;
    refused_ = true;
    return Result::kDongleDeprecated;
  }
  return kSuccess;
}

// Keeps the ids for later SelectImage calls, which search again for the same device, and clears
// the old selection first so a failure leaves none behind.
ResultCode HardwareSpecifics::SelectForDevice(uint32_t hardwareId, bool securityEnabled, uint32_t bootromId) {
  hardwareId_ = hardwareId;
  secure_ = securityEnabled;
  bootromId_ = bootromId;
  selected_ = false;
  selectedIndex_ = -1;
  if (!parser_) return Result::kInternalError;
  int32_t index = -1;
  const ResultCode rc = FindImage(requestedType_, &index, hardwareId, bootromId, securityEnabled);
  selectedIndex_ = index;
  selected_ = rc == kSuccess && index >= 0;
  if (rc != kSuccess) return rc;
  return selected_ ? kSuccess : Result::kUnknownDevice;
}

// Parses the row and fills the outputs that are not null. The outputs, apart from isRamImage, are
// written only after a successful parse. The parser is left on this row, which GetSelectedImage
// relies on when it hands the parser out.
ResultCode HardwareSpecifics::ImageOfRow(int32_t index, const uint8_t** data, uint32_t* size, uint32_t* loadAddress,
                                         uint32_t* transportKind, bool* isRamImage) {
  const HardwareStruct& row = rows_[index];
  *isRamImage = false;
  uint32_t load = 0;
  if (parser_->ParseRamImage(row.image, row.imageSize) == kSuccess) {
    load = parser_->GetLoadAddress();
    *isRamImage = true;
  } else {
    bool declaresLoader = false;
    if (parser_->ParseOSImage(row.image, row.imageSize, &load, &declaresLoader) != kSuccess)
      return Result::kRamImageInvalid;
  }
  if (data) *data = row.image;
  if (size) *size = row.imageSize;
  if (transportKind) *transportKind = row.transportKind;
  if (loadAddress) *loadAddress = load;
  return kSuccess;
}

// Fetches an image of another type for the device given to SelectForDevice, without moving
// selectedIndex_.
ResultCode HardwareSpecifics::SelectImage(uint32_t imageType, const uint8_t** data, uint32_t* size,
                                          uint32_t* transportKind, uint32_t* loadAddress) {
  if (!parser_ || !selected_ || GetImageCount() == 0) return Result::kInternalError;
  if (refused_) return Result::kSecurityError;
  int32_t index = -1;
  const ResultCode rc = FindImage(imageType, &index, hardwareId_, bootromId_, secure_);
  // A failed lookup clears the selection, so further calls return kInternalError until
  // SelectForDevice succeeds again.
  selected_ = rc == kSuccess && index >= 0;
  if (rc != kSuccess) return rc;
  if (index < 0) return Result::kUnknownDevice;
  bool isRamImage = false;
  return ImageOfRow(index, data, size, loadAddress, transportKind, &isRamImage);
}

ResultCode HardwareSpecifics::GetSelectedImage(const uint8_t** data, uint32_t* size, uint32_t* loadAddress,
                                               uint32_t* transportKind, LoaderImageParser** image) {
  if (!parser_ || !selected_ || GetImageCount() == 0 || selectedIndex_ < 0) return Result::kInternalError;
  if (refused_) return Result::kSecurityError;
  bool isRamImage = false;
  const ResultCode rc = ImageOfRow(selectedIndex_, data, size, loadAddress, transportKind, &isRamImage);
  // The parser stays owned by this object; an OS image gives null here because its RAM header was
  // not parsed.
  if (rc == kSuccess && image) *image = isRamImage ? parser_.get() : nullptr;
  return rc;
}

bool HardwareSpecifics::HasSelectedImage() const {
  return parser_ && selected_ && selectedIndex_ >= 0 && GetImageCount() != 0;
}

// Counts rows of the type given to the constructor; type 0 counts every row.
uint32_t HardwareSpecifics::GetImageCount() const {
  uint32_t count = 0;
  for (uint32_t i = 0; i < rowCount_; ++i) {
    if (requestedType_ == 0 || rows_[i].imageType == requestedType_) ++count;
  }
  return count;
}

// The sign of the index is tested before the cast, so -1 never turns into a large row number. The
// getters below use the null result for "nothing selected".
const HardwareStruct* HardwareSpecifics::SelectedRow() const {
  return HasSelectedImage() && static_cast<uint32_t>(selectedIndex_) < rowCount_ ? &rows_[selectedIndex_] : nullptr;
}

uint32_t HardwareSpecifics::GetSelectedImageType() const {
  const HardwareStruct* row = SelectedRow();
  return row ? row->imageType : 0;
}

bool HardwareSpecifics::IsInsecureImage() const { return SelectedRow() != nullptr && parser_->IsInsecureImage(); }

bool HardwareSpecifics::HasCorvelTunnel() const { return SelectedRow() != nullptr && parser_->HasCorvelTunnel(); }

uint32_t HardwareSpecifics::GetAllowedRangeStart() const {
  const HardwareStruct* row = SelectedRow();
  return row ? row->ramStart : 0xFFFFFFFFu;
}
uint32_t HardwareSpecifics::GetAllowedRangeEnd() const {
  const HardwareStruct* row = SelectedRow();
  return row ? row->ramEnd : 0xFFFFFFFFu;
}
uint32_t HardwareSpecifics::GetAllowedRange2Start() const {
  const HardwareStruct* row = SelectedRow();
  return row ? row->ram2Start : 0xFFFFFFFFu;
}
uint32_t HardwareSpecifics::GetAllowedRange2End() const {
  const HardwareStruct* row = SelectedRow();
  return row ? row->ram2End : 0xFFFFFFFFu;
}

// Expects a single bit. The listed bits depend on the loader's protocol version, the rest on the
// row's restriction mask. Version 0x1000C offers 0x800 but not 0x1000.
bool HardwareSpecifics::SupportsFeature(uint32_t bit) const {
  // Nothing selected: no loader, so no feature.
  const HardwareStruct* row = SelectedRow();
  if (row == nullptr) return false;
  const uint32_t v = parser_->GetProtocolVersion();
  switch (bit) {
    case 0x10:
      return v >= 0x10002;
    case 0x20:
      return v >= 0x10003;
    case 0x40:
      return v >= 0x10004;
    case 0x80:
      return v >= 0x10006;
    case 0x100:
      return v >= 0x10007;
    case 0x200:
      return v >= 0x10008;
    case 0x400:
      return v >= 0x1000B;
    case 0x800:
      return v >= 0x1000C;
    case 0x1000:
      return v >= 0x1000D;
    case 0x2000:
    case 0x4000:
      return v >= 0x1000E;
    case 0x8000:
      return v >= 0x1000F;
    case 0x10000:
      return v >= 0x10010;
    default:
      // A set mask bit takes the feature away: with mask 0x4, bit 0x4 gives false and bit 0x2
      // gives true.
      return (row->restrictionMask & bit) == 0;
  }
}

// Reads the kind at offset 0 and the register words from offset 4. Kind 32 uses the first name
// list; any other kind is printed as two channels of 13 words.
void PrintDDRRegisters(const void* record, uint32_t length, Notifier* notifier) {
  static const char* const kOmapNames[25] = {"LISA_MAP_REG(DMM_BASE, 0)",
                                             "LISA_MAP_REG(DMM_BASE, 1)",
                                             "LISA_MAP_REG(DMM_BASE, 2)",
                                             "LISA_MAP_REG(DMM_BASE, 3)",
                                             "LISA_LOCK_REG(DMM_BASE)",
                                             "EMIF1_BASE + EMIF_LPDDR2_NVM_CONFIG",
                                             "EMIF1_BASE + EMIF_SDRAM_CONFIG",
                                             "EMIF1_BASE + EMIF_DDR_PHY_CTRL_1",
                                             "EMIF1_BASE + EMIF_DDR_PHY_CTRL_1_SHDW",
                                             "EMIF1_BASE + EMIF_READ_IDLE_CTRL",
                                             "EMIF1_BASE + EMIF_READ_IDLE_CTRL_SHDW",
                                             "EMIF1_BASE + EMIF_SDRAM_TIM_1",
                                             "EMIF1_BASE + EMIF_SDRAM_TIM_1_SHDW",
                                             "EMIF1_BASE + EMIF_SDRAM_TIM_2",
                                             "EMIF1_BASE + EMIF_SDRAM_TIM_2_SHDW",
                                             "EMIF1_BASE + EMIF_SDRAM_TIM_3",
                                             "EMIF1_BASE + EMIF_SDRAM_TIM_3_SHDW",
                                             "CONTROL_LPDDR2IO1_0",
                                             "CONTROL_LPDDR2IO2_0",
                                             "CONTROL_LPDDR2IO1_1",
                                             "CONTROL_LPDDR2IO2_1",
                                             "CONTROL_LPDDR2IO1_2",
                                             "CONTROL_LPDDR2IO2_2",
                                             "CONTROL_LPDDR2IO1_3",
                                             "CONTROL_LPDDR2IO2_3"};
  static const char* const kChannelNames[13] = {
      "DDR_DRAM_TIMING_0",     "DDR_DRAM_TIMING_1",     "DDR_DRAM_TIMING_2",     "DDR_DRAM_TIMING_3",
      "DDR_DRAM_TIMING_4",     "DDR_DRAM_TIMING_5",     "DDR_DRAM_TIMING_6",     "DDR_DRAM_TIMING_7",
      "DDR_DRAM_TIMING_0_ALT", "DDR_DRAM_TIMING_3_ALT", "DDR_DRAM_TIMING_4_ALT", "DDR_DRAM_TIMING_5_ALT",
      "DDR_DRAM_TIMING_7_ALT"};
  if (notifier == nullptr) return;
  ByteView view(record, length);
  uint32_t kind = 0;
  if (!view.ReadU32(0, &kind)) return;
  if (kind == 32) {
    // One word per name; a record shorter than the list ends the print.
    for (uint32_t i = 0; i < 25; ++i) {
      uint32_t word = 0;
      if (!view.ReadU32(4 + 4 * i, &word)) return;
      notifier->Print(" %s: 0x%X\n", kOmapNames[i], word);
    }
    return;
  }
  for (uint32_t i = 0; i < 26; ++i) {
    uint32_t word = 0;
    if (!view.ReadU32(4 + 4 * i, &word)) return;
    char name[40];
    // Word 14, at offset 60, prints as CH1 DDR_DRAM_TIMING_1. The longest name takes 26 bytes with
    // its terminator.
    std::snprintf(name, sizeof(name), "CH%u %s", i / 13, kChannelNames[i % 13]);
    notifier->Print(" %s: 0x%X\n", name, word);
  }
}

}  // namespace VTX_PXK
