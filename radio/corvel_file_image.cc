/*
 * Holds a radio flash image as a list of address-based blocks, together with the flash layout,
 * platforms, script and code version. Contents come in through Parse from the block-structured
 * binary format, or from S-records placed into the regions that a configuration text describes.
 * They go out as the same binary format, a flat flash binary, a digest file or a printed summary.
 * The layout must be known before S-records are placed and before the code digest can find its
 * block. Lookups by address scan the blocks in order, so the first match wins.
 */
#include "radio/corvel_file_image.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "core/byte_view.h"
#include "core/output_file.h"
#include "core/result_code.h"
#include "crypto/sha1.h"
#include "data/corvel_kernels.h"
#include "platform/hex_digit.h"
#include "platform/input_file.h"
#include "radio/corvel_platform.h"
#include "radio/corvel_version.h"
#include "radio/script_descrambler.h"

namespace VTX_PXK {
namespace {

// Block types of the binary file. Each block opens with a type word and a length word, and the
// length counts those 8 bytes too.
constexpr uint32_t kTypeHeader = 0;
constexpr uint32_t kTypeCodeVersion = 1;
constexpr uint32_t kTypeData = 2;
constexpr uint32_t kTypeScript = 3;
constexpr uint32_t kTypeConfiguration = 4;
constexpr uint32_t kTypeEnd = 255;

// Entry types inside a configuration record: a chip entry carries one value, a region entry three
// (start, length, type) and a platform entry one.
constexpr uint32_t kEntryChip = 1;
constexpr uint32_t kEntryRegion = 2;
constexpr uint32_t kEntryPlatform = 3;

/// The code's version record: its address is the big-endian word at 0xE0,
/// and its text starts 56 bytes into it.
constexpr uint32_t kVersionRecordPointerAddress = 0xE0;
constexpr uint32_t kVersionRecordTextOffset = 56;

/// The radio's flash address space: 24-bit addresses.
constexpr uint64_t kAddressSpace = 0x1000000;

/// A configuration record and each of its entries open with their length
/// and a type word; the entry's values follow.
constexpr uint32_t kLengthOffset = 0;
constexpr uint32_t kTypeOffset = 4;
constexpr uint32_t kEntryValuesOffset = 8;

/// Reads exactly `n` bytes into `out`, growing it as the bytes arrive, so a
/// length field that promises more than the input holds costs no memory.
bool ReadExactly(CorvelFileInput* input, uint64_t n, std::vector<uint8_t>* out) {
  out->clear();
  const uint64_t kStep = 1 << 20;
  while (out->size() < n) {
    const uint64_t step = n - out->size() < kStep ? n - out->size() : kStep;
    const size_t at = out->size();
    // Running out of memory is reported like a short read, so Parse answers both with kReadFailed.
    try {
      out->resize(at + static_cast<size_t>(step));
    } catch (const std::bad_alloc&) {
      return false;
    }
    if (input->Read(out->data() + at, static_cast<uint32_t>(step)) != step) return false;
  }
  return true;
}

bool ReadU32(CorvelFileInput* input, uint32_t* out) {
  uint8_t bytes[4];
  if (input->Read(bytes, 4) != 4) return false;
  return ByteView(bytes, sizeof(bytes)).ReadU32(0, out);
}

bool ReadHeader(CorvelFileInput* input, uint32_t* type, uint32_t* length) {
  uint8_t bytes[8];
  if (input->Read(bytes, 8) != 8) return false;
  const ByteView header(bytes, sizeof(bytes));
  *type = header.U32(0);
  *length = header.U32(4);
  return true;
}

// With n of 0 the stream is not touched and `bytes` may be null, as for a file block that has no
// payload.
bool WriteAll(FILE* stream, const void* bytes, size_t n) { return n == 0 || fwrite(bytes, 1, n, stream) == n; }

bool WriteWords(FILE* stream, std::initializer_list<uint32_t> words) {
  for (uint32_t w : words) {
    uint8_t bytes[4];
    (void)MutableByteView(bytes, sizeof(bytes)).PutU32(0, w);  // the word fills the bytes exactly
    if (!WriteAll(stream, bytes, sizeof(bytes))) return false;
  }
  return true;
}

void HexDigits(const uint8_t digest[20], char out[41]) {
  static const char kHex[] = "0123456789ABCDEF";
  for (int i = 0; i < 20; ++i) {
    out[2 * i] = kHex[digest[i] >> 4];
    out[2 * i + 1] = kHex[digest[i] & 0x0F];
  }
  out[40] = 0;
}

/// The hexadecimal byte at `text[pos]`; false for a non-digit (or the end).
bool HexByte(const char* text, size_t length, size_t pos, uint8_t* out) {
  // Testing the length first keeps both digit reads inside the text, so a truncated record fails
  // here.
  if (pos + 2 > length) return false;
  const int high = HexDigitValue(text[pos]);
  const int low = HexDigitValue(text[pos + 1]);
  if (high < 0 || low < 0) return false;
  *out = static_cast<uint8_t>(high * 16 + low);
  return true;
}

/// A hexadecimal number; false when the text has no hexadecimal digits.
bool ParseHex(const char* text, uint64_t* out) {
  const char* p = text;
  // The prefix is skipped only when a digit follows it. Reading stops at the first character that
  // is not a hexadecimal digit and ignores the rest.
  if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X') && HexDigitValue(p[2]) >= 0) p += 2;
  if (HexDigitValue(*p) < 0) return false;
  uint64_t value = 0;
  for (; HexDigitValue(*p) >= 0; ++p) {
    value = value * 16 + static_cast<uint64_t>(HexDigitValue(*p));
    if (value > 0xFFFFFFFFull) value = 0x100000000ull;  // held above every valid value
  }
  *out = value;
  return true;
}

size_t CountOccurrences(const uint8_t* data, uint64_t size, const uint8_t* tag, size_t length) {
  size_t count = 0;
  if (size < length) return 0;
  // The scan moves one byte at a time, so overlapping occurrences are counted separately.
  for (uint64_t i = 0; i + length <= size; ++i)
    if (data[i] == tag[0] && std::memcmp(data + i, tag, length) == 0) ++count;
  return count;
}

void Say(Notifier* notifier, const char* text) { OrNullNotifier(notifier)->Print("%s", text); }

}  // namespace

// Maps an address to its sector: eight 8 KB sectors fill the first 64 KB, and 64 KB sectors
// follow. Address 0x006000 gives 0x6000 >> 13 = 3, and 0x010000 gives 1 + 7 = 8. Bits above the
// 24-bit address space are dropped first.
uint32_t CorvelFlashSectorOfAddress(uint32_t address) {
  const uint32_t inSpace = address & 0xFFFFFF;
  if (inSpace < 0x10000) return inSpace >> 13;
  return ((inSpace >> 16) & 0xFF) + 7;
}

uint32_t CorvelFlashSectorSize(uint32_t sector) { return sector < 8 ? 8192 : 65536; }

const char* CorvelRegionTypeName(uint32_t type) {
  switch (type) {
    case kCorvelRegionCode:
      return "CODE";
    case kCorvelRegionCodeplugs:
      return "CODEPLUGS";
    case kCorvelRegionCsd:
      return "CSD";
    case kCorvelRegionGrelling:
      return "GRELLING";
    default:
      return "UNKNOWN";
  }
}

// Every type other than the 4 MB one gets the 8 MB name, including 0. ParseConfigText compares
// FLASHCHIP names with these strings, so changing them changes the configuration syntax.
const char* CorvelFlashChipName(uint32_t chipType) {
  return chipType == kCorvelFlashChip4MB ? "FLASH_4MB_8x8KB_63x64KB" : "FLASH_8MB_8x8KB_127x64KB";
}

CorvelFileImage::CorvelFileImage() {}

CorvelFileImage::~CorvelFileImage() {}

// A chip type of 0 stands for "not set"; ParseConfigText relies on it to decide whether to fill in
// the default chip.
void CorvelFileImage::ClearConfiguration() {
  metricsVersion_ = 0;
  platforms_.clear();
  regions_.clear();
  flashChipType_ = 0;
}

// Layout used when a binary file carries no configuration block. The metrics version stays 0 here,
// unlike after a parsed record. The regions leave 0x00E000 to 0x00FFFF uncovered and end at
// 0x400000, the size of the 4 MB chip. Their order matters, because GetCodeDigest takes the first
// code region it meets.
void CorvelFileImage::SetDefaultLayout() {
  ClearConfiguration();
  platforms_.push_back(CorvelPlatformHardwareId(kCorvelPlatformOstrel));
  platforms_.push_back(CorvelPlatformHardwareId(kCorvelPlatformOstrel2Plus));
  flashChipType_ = kCorvelFlashChip4MB;
  regions_ = {{0x000000, 0x6000, kCorvelRegionGrelling},
              {0x006000, 0x2000, kCorvelRegionCode},
              {0x008000, 0x6000, kCorvelRegionCsd},
              {0x010000, 0x370000, kCorvelRegionCode},
              {0x380000, 0x80000, kCorvelRegionCodeplugs}};
}

ResultCode CorvelFileImage::LoadFromFile(const char* path) {
  if (path == nullptr) return Result::kOpenFailed;
  FILE* file = OpenInputFile(path);
  if (file == nullptr) return Result::kOpenFailed;
  FileInput input(file);
  ResultCode result = Parse(&input);
  fclose(file);
  return result;
}

ResultCode CorvelFileImage::LoadFromMemory(const uint8_t* buffer, uint64_t size) {
  MemInput input(buffer, size);
  return Parse(&input);
}

// Decodes one configuration record: its own length, the metrics version, then entries up to the
// end. The old configuration is cleared first, so a record that fails halfway leaves the entries
// read so far, with the metrics version still 0.
ResultCode CorvelFileImage::ParseConfigRecord(const uint8_t* record, uint32_t length) {
  ClearConfiguration();
  const ByteView config(record, length);
  // The size test comes first so that the two header words are read only when they exist. The
  // length inside the record must equal the payload length that the enclosing block gave.
  if (length < kEntryValuesOffset || length % 4 != 0 || config.U32(kLengthOffset) != length ||
      config.U32(kTypeOffset) != kMetricsVersion)
    return Result::kInternalError;
  for (uint32_t offset = kEntryValuesOffset; offset < length;) {
    const uint32_t remaining = length - offset;
    if (remaining < kEntryValuesOffset) return Result::kInternalError;
    const uint32_t entryLength = config.U32(offset + kLengthOffset);
    const uint32_t type = config.U32(offset + kTypeOffset);
    // An entry must cover its own 8-byte header, otherwise the loop might not advance, and must
    // end within the record. Keeping lengths at multiples of 4 makes the value count exact: a
    // 12-byte entry holds (12 - 8) / 4 = 1 value.
    if (entryLength < kEntryValuesOffset || entryLength % 4 != 0 || entryLength > remaining)
      return Result::kInternalError;
    const ByteView entry = config.Sub(offset, entryLength);
    const uint32_t valueCount = (entryLength - kEntryValuesOffset) / 4;
    // Does no checking of its own against valueCount, so each case tests the count before it asks
    // for a value.
    const auto value = [&entry](uint32_t index) { return entry.U32(kEntryValuesOffset + 4 * index); };
    switch (type) {
      case kEntryChip:
        if (valueCount < 1) return Result::kInternalError;
        flashChipType_ = value(0);
        break;
      case kEntryRegion:
        // Surplus values in an entry are ignored, but too few values or a full table reject the
        // whole record.
        if (valueCount < 3 || regions_.size() >= kMaxRegions) return Result::kInternalError;
        regions_.push_back({value(0), value(1), value(2)});
        break;
      case kEntryPlatform:
        if (valueCount < 1 || platforms_.size() >= kMaxPlatforms) return Result::kInternalError;
        platforms_.push_back(value(0));
        break;
      // Unknown entry types are stepped over by their length.
      default:
        break;
    }
    offset += entryLength;
  }
  metricsVersion_ = kMetricsVersion;
  return kSuccess;
}

// Reads the binary format in two passes. The first walks the block headers, takes the version,
// script and configuration, and counts the data blocks; the second loads the data. Blocks, script
// and version are reset up front, and a failure in either pass leaves no blocks behind, although a
// script or version already read stays.
ResultCode CorvelFileImage::Parse(CorvelFileInput* input) {
  ClearBlocks();
  script_.clear();
  scriptLength_ = 0;
  codeVersion_ = 0;
  if (input == nullptr || !input->Seek(0)) return Result::kReadFailed;

  uint32_t type = 0, length = 0, magic = 0;
  if (!ReadHeader(input, &type, &length)) return Result::kReadFailed;
  // The header block is exactly 12 bytes: type, length and the magic word.
  if (type != kTypeHeader || length != 12) return Result::kFileNotValid;
  if (!ReadU32(input, &magic)) return Result::kReadFailed;
  if (magic != kMagic && magic != kMagicAlternative) return Result::kFileNotValid;

  // Pass 1: code version, script, configuration, and the number of blocks.
  bool haveConfiguration = false;
  uint32_t dataBlocks = 0;
  // Kept in 64 bits, so adding 32-bit block lengths cannot wrap round and send the walk back to an
  // earlier block.
  uint64_t position = 12;
  std::vector<uint8_t> payload;
  for (;;) {
    // Only an end block leaves this loop normally. A file that stops without one runs into a
    // failed header read and is refused.
    if (!input->Seek(position) || !ReadHeader(input, &type, &length)) return Result::kReadFailed;
    if (type == kTypeEnd) break;
    // Every block holds at least its header; a shorter length would not move on.
    if (length < 8) return Result::kFileNotValid;
    switch (type) {
      case kTypeCodeVersion:
        // 8 header bytes plus the 4-byte version word.
        if (length < 12) return Result::kFileNotValid;
        if (!ReadU32(input, &codeVersion_)) return Result::kReadFailed;
        break;
      case kTypeScript:
        if (!ReadExactly(input, length - 8, &payload)) return Result::kReadFailed;
        // The count passed is one less than the payload size: a block of length 20 has 12 payload
        // bytes and passes 11.
        DescrambleScriptBlock(payload.data(), static_cast<int32_t>(length - 9));
        script_.assign(payload.begin(), payload.end());
        // The added NUL lets the text be used as a C string; scriptLength_ does not count it.
        script_.push_back(0);
        scriptLength_ = length - 8;
        break;
      case kTypeData:
        // 8 header bytes plus the address, count and file offset that the second pass reads.
        if (length < 20) return Result::kFileNotValid;
        ++dataBlocks;
        break;
      case kTypeConfiguration: {
        if ((length - 8) % 4 != 0) return Result::kInternalError;
        if (!ReadExactly(input, length - 8, &payload)) return Result::kReadFailed;
        // Each configuration block replaces the one before it, so the last one in the file counts.
        ResultCode result = ParseConfigRecord(payload.data(), length - 8);
        if (result != kSuccess) return result;
        haveConfiguration = true;
        break;
      }
      // Unknown block types are skipped by their length rather than refused.
      default:
        break;
    }
    position += length;
  }
  if (!haveConfiguration) SetDefaultLayout();
  try {
    // Reserving the counted number here turns a lack of memory for the list into an error code,
    // and the push_back calls below then need no reallocation.
    blocks_.reserve(dataBlocks);
  } catch (const std::bad_alloc&) {
    return Result::kOutOfMemory;
  }

  // Pass 2: the data blocks, read from their stated file offsets.
  position = 12;
  // Follows the same chain of headers as the first pass, which has already refused lengths below
  // 8, so the walk moves forward without checking them again.
  for (;;) {
    if (!input->Seek(position) || !ReadHeader(input, &type, &length)) {
      ClearBlocks();
      return Result::kReadFailed;
    }
    if (type == kTypeEnd) return kSuccess;
    if (type == kTypeData) {
      uint32_t address = 0, count = 0, offset = 0;
      // The offset is absolute within the input, so the data may lie anywhere in it. The seek to
      // `position` at the top of the loop brings the walk back to the header chain. The three
      // words must be read in this order because each read advances the input.
      if (!ReadU32(input, &address) || !ReadU32(input, &count) || !ReadU32(input, &offset) || !input->Seek(offset) ||
          !ReadExactly(input, count, &payload)) {
        ClearBlocks();
        return Result::kReadFailed;
      }
      std::unique_ptr<FileImage> block;
      // AddBlock writes the bytes into the block's own storage, which frees `payload` for reuse by
      // the next block.
      ResultCode result = AddBlock(address, payload.data(), count, &block);
      if (result != kSuccess) {
        ClearBlocks();
        return result;
      }
      blocks_.push_back(std::move(block));
    }
    position += length;
  }
}

// Builds a block with a single region that starts at `address`, the form that the lookups by
// region 0 depend on. `out` is assigned only on success. PlaceRecord passes a null pointer with a
// count of 0, which is why the write is skipped for an empty block.
ResultCode CorvelFileImage::AddBlock(uint32_t address, const uint8_t* bytes, uint32_t count,
                                     std::unique_ptr<FileImage>* out) {
  std::unique_ptr<FileImage> block(new (std::nothrow) FileImage());
  if (!block) return Result::kOutOfMemory;
  ResultCode result = block->SetNumRegions(1);
  if (result == kSuccess) result = block->SetRegion(0, MemoryRegion(address, count, false));
  if (result == kSuccess) result = block->SetSize(count, DataStorage::kAllocate);
  if (result == kSuccess && count != 0) result = block->WriteData(0, count, bytes);
  if (result != kSuccess) return result;
  *out = std::move(block);
  return kSuccess;
}

// The image keeps ownership, and the pointer is valid only until the blocks are cleared by another
// load or import.
FileImage* CorvelFileImage::GetBlock(uint32_t i) const { return i < blocks_.size() ? blocks_[i].get() : nullptr; }

ResultCode CorvelFileImage::GetBlockRegion(MemoryRegion* out, uint32_t i) const {
  if (out == nullptr) return Result::kBadParameters;
  if (i >= blocks_.size()) {
    *out = MemoryRegion();
    return Result::kBadParameters;
  }
  return blocks_[i]->GetRegion(0, out);
}

// Hands out a pointer into the image's own storage, so it must not be used after the next load or
// import. The text is null when there is no script, and the length leaves out the closing NUL.
ResultCode CorvelFileImage::GetScript(const char** text, uint32_t* length) const {
  if (text == nullptr || length == nullptr) return Result::kInternalError;
  *text = script_.empty() ? nullptr : script_.data();
  *length = scriptLength_;
  return kSuccess;
}

// Returns 0 once the identifiers are copied, otherwise the number of entries needed. With two
// platforms and `*count` of 1, nothing is copied, `*count` becomes 0 and the result is 2. A null
// `count` simply asks for the number.
uint32_t CorvelFileImage::GetSupportedPlatforms(uint32_t* count, uint32_t* platforms) const {
  const uint32_t have = GetPlatformCount();
  if (count == nullptr) return have;
  if (*count < have || (platforms == nullptr && have != 0)) {
    *count = 0;
    return have;
  }
  for (uint32_t i = 0; i < have; ++i) platforms[i] = platforms_[i];
  *count = have;
  return 0;
}

// The 0 returned when there is no such region looks the same as a region that starts at 0, as it
// does in the default layout.
uint32_t CorvelFileImage::GetGrellingRegionStart() const {
  for (const CorvelFlashRegion& region : regions_)
    if (region.type == kCorvelRegionGrelling) return region.start;
  return 0;
}

// Matches only the exact start of a block; an address in the middle of one is not found. ByteAt
// serves that case.
const FileImage* CorvelFileImage::BlockStartingAt(uint32_t address) const {
  for (const auto& block : blocks_) {
    MemoryRegion region;
    if (block->GetRegion(0, &region) == kSuccess && region.GetStart() == address) return block.get();
  }
  return nullptr;
}

// Hashes the whole block that starts where the first code region starts. When no block starts
// there the digest is all zeros and the result is still kSuccess, so callers cannot tell the
// difference by the result code.
ResultCode CorvelFileImage::GetCodeDigest(uint8_t digest[kDigestSize]) const {
  uint32_t codeStart = 0;
  for (const CorvelFlashRegion& region : regions_)
    if (region.type == kCorvelRegionCode) {
      codeStart = region.start;
      break;
    }
  std::memset(digest, 0, kDigestSize);
  const FileImage* block = BlockStartingAt(codeStart);
  if (block == nullptr) return kSuccess;
  // The cast only gives access to the data; the block is not modified.
  FileImage* code = const_cast<FileImage*>(block);
  Sha1Digest64(code->GetData(), code->GetSize(), digest);
  return kSuccess;
}

// Writes the digest as 40 uppercase hexadecimal digits without a line end. The digest is taken
// before the output is opened, and a failed write or commit abandons the file.
ResultCode CorvelFileImage::WriteDigestFile(const char* path) const {
  if (path == nullptr) return Result::kBadParameters;
  uint8_t digest[kDigestSize];
  ResultCode result = GetCodeDigest(digest);
  if (result != kSuccess) return result;
  OutputFile out;
  if (!out.Open(path, false)) return Result::kOpenFailed;
  char hex[41];
  HexDigits(digest, hex);
  if (!WriteAll(out.Stream(), hex, 40) || !out.Commit()) {
    out.Abandon();
    return Result::kWriteFailed;
  }
  return kSuccess;
}

bool CorvelFileImage::ByteAt(uint32_t address, uint8_t* out) const {
  for (const auto& block : blocks_) {
    MemoryRegion region;
    if (block->GetRegion(0, &region) != kSuccess) continue;
    const uint64_t start = region.GetStart();
    const uint64_t size = block->GetSize();
    // The start is compared first, so the subtraction cannot go below zero.
    if (address >= start && address - start < size) {
      *out = block->GetData()[address - start];
      return true;
    }
  }
  return false;
}

// Assembles four bytes, highest first, which may come from different blocks. A byte that no block
// holds makes the whole result 0, which the version lookup treats as "no record".
uint32_t CorvelFileImage::BigEndianAt(uint32_t address) const {
  uint32_t value = 0;
  for (uint32_t i = 0; i < 4; ++i) {
    uint8_t byte = 0;
    // The first test catches wrap-around: from 0xFFFFFFFE, adding 2 gives 0.
    if (address + i < address || !ByteAt(address + i, &byte)) return 0;
    value = (value << 8) | byte;
  }
  return value;
}

// Prefers the text stored in the code itself and falls back to formatting codeVersion_. A word of
// 0 or 0xFFFFFFFF, the value of erased flash, means there is no record. With 0x00012000 stored at
// 0xE0, the text is read from 0x00012038. If the record is present but its text is empty, the
// result is an empty string, not the fallback.
char* CorvelFileImage::GetCodeVersionString(char* buffer, uint32_t size) const {
  if (buffer == nullptr || size == 0) return buffer;
  const uint32_t record = BigEndianAt(kVersionRecordPointerAddress);
  if (record != 0 && record != 0xFFFFFFFFu) {
    const uint32_t marker = BigEndianAt(record);
    if (marker != 0 && marker != 0xFFFFFFFFu) {
      uint32_t n = 0;
      // The 64-bit address lets the loop end after 0xFFFFFFFF instead of wrapping to 0, and `n + 1
      // < size` keeps room for the NUL.
      for (uint64_t address = uint64_t(record) + kVersionRecordTextOffset; n + 1 < size && address <= 0xFFFFFFFFull;
           ++address) {
        uint8_t byte = 0;
        if (!ByteAt(static_cast<uint32_t>(address), &byte) || byte == 0) break;
        buffer[n++] = static_cast<char>(byte);
      }
      buffer[n] = 0;
      return buffer;
    }
  }
  return FormatCorvelVersion(codeVersion_, buffer, size);
}

// Looks for the name tag in the block that starts at address 0 and copies the string that follows
// the tagged one. The result is empty when the block or the tag is absent.
char* CorvelFileImage::GetGrellingVersion(char* buffer, uint32_t size) const {
  if (buffer == nullptr || size == 0) return buffer;
  buffer[0] = 0;
  const FileImage* block = BlockStartingAt(0);
  if (block == nullptr) return buffer;
  FileImage* grelling = const_cast<FileImage*>(block);
  const uint8_t* data = grelling->GetData();
  const uint64_t length = grelling->GetSize();
  if (data == nullptr || length < kCorvelGrellingNameTagLength) return buffer;
  uint64_t at = 0;
  bool found = false;
  for (; at + kCorvelGrellingNameTagLength <= length; ++at)
    if (std::memcmp(data + at, kCorvelGrellingNameTag, kCorvelGrellingNameTagLength) == 0) {
      found = true;
      break;
    }
  // From the tag, the first loop runs to the end of that string and the second over the NUL
  // padding, so the copy below begins at the next string. Each loop is bounded by the block's
  // length, since the data need not end with a NUL.
  if (!found) return buffer;
  while (at < length && data[at] != 0) ++at;
  while (at < length && data[at] == 0) ++at;
  uint32_t n = 0;
  while (at < length && data[at] != 0 && n + 1 < size) buffer[n++] = static_cast<char>(data[at++]);
  buffer[n] = 0;
  return buffer;
}

void CorvelFileImage::Print(Notifier* notifier, int32_t detail) const {
  if (notifier == nullptr) return;
  if (blocks_.empty()) {
    notifier->Print("No blocks in file.\n");
    return;
  }
  char version[256];
  char grelling[256];
  GetCodeVersionString(version, sizeof(version));
  GetGrellingVersion(grelling, sizeof(grelling));
  notifier->Print("Corvel File Image:\n");
  notifier->Print("    Corvel Code Version Number:\n");
  notifier->Print("        %s (0x%08X)\n", version, codeVersion_);
  if (grelling[0] != 0) {
    notifier->Print("    Corvel Grelling Version:\n");
    notifier->Print("        %s\n", grelling);
  }
  // Below detail 2 the summary ends with the versions; layout, blocks, digest and script need 2 or
  // more.
  if (detail < 2) {
    notifier->Print("\n");
    return;
  }
  notifier->Print("    Binary File Metrics Version:\n");
  notifier->Print("        %02X.%02X.%02X.%02X\n", metricsVersion_ >> 24, (metricsVersion_ >> 16) & 0xFF,
                  (metricsVersion_ >> 8) & 0xFF, metricsVersion_ & 0xFF);
  notifier->Print("    Supported hardware platforms: %d\n", static_cast<int>(platforms_.size()));
  for (size_t i = 0; i < platforms_.size(); ++i) {
    const char* name = CorvelPlatformName(platforms_[i]);
    // A platform without a known name is left out, but its index is still used up, so the printed
    // numbers can have gaps.
    if (name != nullptr) notifier->Print("        %d) %s\n", static_cast<int>(i), name);
  }
  notifier->Print("    Corvel Flash:\n");
  notifier->Print("        %s\n", CorvelFlashChipName(flashChipType_));
  notifier->Print("    Number of Defined Flash Regions: %d\n", static_cast<int>(regions_.size()));
  for (size_t i = 0; i < regions_.size(); ++i) {
    const CorvelFlashRegion& region = regions_[i];
    // The printed end is inclusive: a region at 0x380000 of length 0x80000 ends at 0x3FFFFF.
    notifier->Print("        %d) Address: 0x%06X to 0x%06X, Size: 0x%06X (%s)\n", static_cast<int>(i), region.start,
                    region.start + region.length - 1, region.length, CorvelRegionTypeName(region.type));
  }
  notifier->Print("    Number of Populated Data Blocks: %d\n", static_cast<int>(blocks_.size()));
  for (size_t i = 0; i < blocks_.size(); ++i) {
    MemoryRegion region;
    (void)blocks_[i]->GetRegion(0, &region);  // every block has its one region
    notifier->Print("        %d) Address: 0x%06X to 0x%06X, Size: 0x%06X\n", static_cast<int>(i), region.GetStart(),
                    region.GetEnd(), region.GetLength());
  }
  uint8_t digest[kDigestSize];
  if (GetCodeDigest(digest) == kSuccess) {
    char hex[41];
    HexDigits(digest, hex);
    notifier->Print("Digest: %s\n", hex);
  }
  if (!script_.empty())
    notifier->Print("Script: \n%s\n", script_.data());
  else
    notifier->Print("Script: None!\n");
}

// Writes the header, the caller's extra blocks, the configuration, the data blocks and the end
// block, in the form Parse reads. The image's own script and code version are not written, so a
// caller who wants them in the file must supply them in `extraBlocks`, a list closed by an entry
// of type kTypeEnd. The stream stays open, and after a failure it keeps what was already written.
ResultCode CorvelFileImage::Save(FILE* stream, const CorvelFileBlock* extraBlocks) const {
  if (stream == nullptr) return Result::kBadParameters;
  // Data offsets count from the start of the stream, so an image written behind other content has
  // to add the current position. A stream that cannot report one gives a negative value and is
  // treated as starting at 0.
  const off_t origin = ftello(stream);
  uint64_t written = 0;
  auto words = [&](std::initializer_list<uint32_t> list) {
    written += 4 * list.size();
    return WriteWords(stream, list);
  };
  if (!words({kTypeHeader, 12, kMagic})) return Result::kWriteFailed;
  for (const CorvelFileBlock* b = extraBlocks; b != nullptr && b->type != kTypeEnd; ++b) {
    // An extra block's length includes the 8-byte header that is written here, so its payload is
    // `length - 8` bytes. A null payload is accepted only when that is 0.
    if (b->length < 8 || (b->payload == nullptr && b->length > 8)) return Result::kBadParameters;
    if (!words({b->type, b->length}) || !WriteAll(stream, b->payload, b->length - 8)) return Result::kWriteFailed;
    written += b->length - 8;
  }
  // 12 bytes for each platform entry, 20 for each region entry, and 20 for the record's 8-byte
  // header plus the 12-byte chip entry. The default layout gives 24 + 100 + 20 = 144, and the
  // enclosing block adds 8 for a length of 152.
  const uint32_t recordLength = static_cast<uint32_t>(12 * platforms_.size() + 20 * regions_.size() + 20);
  if (!words({kTypeConfiguration, recordLength + 8, recordLength, kMetricsVersion})) return Result::kWriteFailed;
  for (uint32_t id : platforms_)
    if (!words({12, kEntryPlatform, id})) return Result::kWriteFailed;
  for (const CorvelFlashRegion& region : regions_)
    if (!words({20, kEntryRegion, region.start, region.length, region.type})) return Result::kWriteFailed;
  if (!words({12, kEntryChip, flashChipType_})) return Result::kWriteFailed;
  for (const auto& block : blocks_) {
    // Blank blocks are left out, so a file read back can hold fewer blocks than the image that was
    // saved.
    if (block->IsBlank()) continue;
    MemoryRegion region;
    (void)block->GetRegion(0, &region);  // every block has its one region
    const uint32_t n = static_cast<uint32_t>(block->GetSize());
    // Must be computed before words() adds this block's own header to `written`; the 20 stands for
    // those five words. With the default layout, no extra blocks and origin 0, 12 + 152 bytes come
    // first, so the first data lies at 184.
    const uint64_t dataOffset = (origin > 0 ? static_cast<uint64_t>(origin) : 0) + written + 20;
    if (!words({kTypeData, n + 20, region.GetStart(), n, static_cast<uint32_t>(dataOffset)}) ||
        !WriteAll(stream, block->GetData(), n))
      return Result::kWriteFailed;
    written += n;
  }
  if (!words({kTypeEnd, 8})) return Result::kWriteFailed;
  // Flushing brings out write errors that buffering has held back so far.
  return fflush(stream) == 0 ? kSuccess : Result::kWriteFailed;
}

// Reads the layout from text lines: FLASHREGION with type, start and size, or FLASHCHIP with a
// chip name. Empty lines and lines whose first word begins with '/' or '#' are skipped. The old
// configuration is gone even when parsing fails, and the regions read before the faulty line
// remain.
ResultCode CorvelFileImage::ParseConfigText(FILE* config, uint32_t defaultPlatform, Notifier* notifier) {
  ClearConfiguration();
  metricsVersion_ = kMetricsVersion;
  if (config == nullptr) return Result::kBadParameters;
  char line[1026];
  int lineNumber = 0;
  // `format` must hold exactly one %d, which receives the line number.
  auto fail = [&](const char* format) {
    OrNullNotifier(notifier)->Print(format, lineNumber);
    return Result::kInternalError;
  };
  while (fgets(line, sizeof(line) - 1, config) != nullptr) {
    ++lineNumber;
    char* save = nullptr;
    const char* separators = " \t\r\n";
    char* keyword = strtok_r(line, separators, &save);
    if (keyword == nullptr || keyword[0] == '/' || keyword[0] == '#') continue;
    if (std::strcmp(keyword, "FLASHREGION") == 0) {
      // Each field is fetched only if the one before it was found, so a single test of the last
      // pointer covers all three.
      char* typeName = strtok_r(nullptr, separators, &save);
      char* startText = typeName ? strtok_r(nullptr, separators, &save) : nullptr;
      char* sizeText = startText ? strtok_r(nullptr, separators, &save) : nullptr;
      if (sizeText == nullptr) return fail("Parsing error in config file (line %d).\n");
      uint32_t type = 0;
      for (uint32_t t = kCorvelRegionCode; t <= kCorvelRegionGrelling; ++t)
        if (std::strcmp(typeName, CorvelRegionTypeName(t)) == 0) type = t;
      if (type == 0) return fail("Invalid Flash Region type in config file (line %d).\n");
      uint64_t start = 0, size = 0;
      if (!ParseHex(startText, &start)) return fail("Invalid Flash Region start address in config file (line %d).\n");
      // Upper address bits are dropped, so 0x01010000 becomes 0x010000. The sum below is taken in
      // 64 bits: start 0xFF0000 with size 0x10000 just reaches the limit and passes, while one
      // byte more is refused.
      start &= 0xFFFFFF;
      // A region must lie in the radio's 24-bit address space.
      if (!ParseHex(sizeText, &size) || size == 0 || start + size > kAddressSpace)
        return fail("Invalid Flash Region size in config file (line %d).\n");
      if (strtok_r(nullptr, separators, &save) != nullptr)
        return fail("Unexpected info found at end of line (line %d).\n");
      if (regions_.size() >= kMaxRegions) return Result::kInternalError;
      regions_.push_back({static_cast<uint32_t>(start), static_cast<uint32_t>(size), type});
    } else if (std::strcmp(keyword, "FLASHCHIP") == 0) {
      char* name = strtok_r(nullptr, separators, &save);
      if (name == nullptr) return fail("Parsing error in config file (line %d).\n");
      if (std::strcmp(name, CorvelFlashChipName(kCorvelFlashChip4MB)) == 0)
        flashChipType_ = kCorvelFlashChip4MB;
      else if (std::strcmp(name, CorvelFlashChipName(kCorvelFlashChip8MB)) == 0)
        flashChipType_ = kCorvelFlashChip8MB;
      else
        return fail("Invalid Flash chip type in config file (line %d).\n");
      if (strtok_r(nullptr, separators, &save) != nullptr)
        return fail("Unexpected info found at end of line (line %d).\n");
    } else if (std::strcmp(keyword, "HARDWAREID") == 0) {
      return fail("HARDWAREID tag in config file isn't yet supported (line %d).\n");
    } else {
      return fail("Parsing error in config file (line %d).\n");
    }
  }
  if (flashChipType_ == 0) flashChipType_ = kCorvelFlashChip4MB;
  // No line type above adds a platform, so the list ends up holding just the caller's default.
  if (platforms_.empty()) platforms_.push_back(defaultPlatform);
  return kSuccess;
}

// Copies one record into the blocks, splitting it where it crosses regions. With regions 0x0000 to
// 0x5FFF and 0x6000 to 0x7FFF, 16 bytes at 0x5FF8 put 8 bytes into each. Bytes outside every
// region are dropped without an error.
ResultCode CorvelFileImage::PlaceRecord(uint32_t address, const uint8_t* bytes, uint32_t count) {
  const uint64_t first = address;
  const uint64_t last = first + count;  // exclusive
  for (const CorvelFlashRegion& flashRegion : regions_) {
    const uint64_t regionStart = flashRegion.start;
    const uint64_t regionEnd = regionStart + flashRegion.length;
    const uint64_t from = first > regionStart ? first : regionStart;
    const uint64_t to = last < regionEnd ? last : regionEnd;
    if (from >= to) continue;
    // Each region's block is identified by the region's start. It is created at the first record
    // that touches the region, with the region's full length, so gaps between records read as
    // 0xFF.
    FileImage* block = const_cast<FileImage*>(BlockStartingAt(flashRegion.start));
    if (block == nullptr) {
      std::unique_ptr<FileImage> created;
      ResultCode result = AddBlock(flashRegion.start, nullptr, 0, &created);
      if (result == kSuccess)
        result = created->SetSize(flashRegion.length, DataStorage::kAllocate);  // filled with 0xFF
      if (result != kSuccess) return result;
      // Taken before the move: the list then owns the block, but the block itself does not change
      // its address.
      block = created.get();
      blocks_.push_back(std::move(created));
    }
    MemoryRegion region;
    (void)block->GetRegion(0, &region);  // every block has its one region
    const uint64_t blockStart = region.GetStart();
    const uint64_t blockEnd = blockStart + block->GetSize();
    // Clipped a second time, against the block, because two regions with the same start share the
    // block made for the first, which may be shorter. The source offset is `writeStart - first`, 8
    // for the second half of the split record above.
    const uint64_t writeStart = from > blockStart ? from : blockStart;
    const uint64_t writeEnd = to < blockEnd ? to : blockEnd;
    if (writeStart < writeEnd) {
      ResultCode result =
          block->WriteData(writeStart - blockStart, writeEnd - writeStart, bytes + (writeStart - first));
      if (result != kSuccess) return result;
    }
  }
  return kSuccess;
}

// Builds the image from S-records. The configuration is parsed first because PlaceRecord can put
// bytes only into known regions. One malformed record discards every block placed so far.
ResultCode CorvelFileImage::ImportS19(FILE* records, uint32_t defaultPlatform, FILE* config, Notifier* notifier) {
  ResultCode result = ParseConfigText(config, defaultPlatform, notifier);
  if (result != kSuccess) return result;
  ClearBlocks();
  script_.clear();
  scriptLength_ = 0;
  if (records == nullptr) return Result::kBadParameters;
  char token[256];
  uint8_t data[256];
  while (fscanf(records, "%255s", token) == 1) {
    if (token[0] != 'S') continue;
    const char kind = token[1];
    // S1, S2 and S3 are the record kinds that carry data; header, count and termination records
    // are passed over unchecked.
    if (kind != '1' && kind != '2' && kind != '3') continue;
    const size_t length = std::strlen(token);
    // S1 has a 2-byte address, S2 has 3 and S3 has 4.
    const uint32_t addressSize = static_cast<uint32_t>(kind - '0') + 1;
    uint8_t count = 0;
    // The count covers address, data and checksum bytes, so it cannot be less than the address
    // size plus 1. This also keeps the data count below from going negative.
    bool good = HexByte(token, length, 2, &count) && count >= addressSize + 1;
    uint32_t sum = count;
    uint32_t address = 0;
    for (uint32_t i = 0; good && i < addressSize; ++i) {
      uint8_t byte = 0;
      good = HexByte(token, length, 4 + 2 * i, &byte);
      address = (address << 8) | byte;
      sum += byte;
    }
    const uint32_t dataCount = good ? count - addressSize - 1 : 0;
    for (uint32_t i = 0; good && i < dataCount; ++i) {
      good = HexByte(token, length, 4 + 2 * (addressSize + i), &data[i]);
      sum += data[i];
    }
    uint8_t checksum = 0;
    if (good) good = HexByte(token, length, 4 + 2 * (addressSize + dataCount), &checksum);
    // The checksum is the inverted low byte of the sum of count, address and data. In S1040010AB40
    // the sum is 04 + 00 + 10 + AB = BF, and its inverse is 40.
    if (!good || checksum != static_cast<uint8_t>(~sum)) {
      ClearBlocks();
      Say(notifier, "Error while parsing S19 file.\n");
      return Result::kFileNotValid;
    }
    result = PlaceRecord(address & 0xFFFFFF, data, dataCount);
    if (result != kSuccess) {
      ClearBlocks();
      return result;
    }
  }
  // Reached when there were no data records, or when all their bytes fell outside the regions.
  if (blocks_.empty()) {
    Say(notifier, "S19 file contained no valid data!\n");
    return Result::kFileNotValid;
  }
  return kSuccess;
}

// Writes a flat picture of the whole chip, 4 MB or 8 MB, with 0xFF wherever no block supplies
// data. Where blocks overlap, the later one wins here, unlike in ByteAt.
ResultCode CorvelFileImage::WriteFlashBinary(const char* path, bool swapBytes) const {
  if (path == nullptr) return Result::kBadParameters;
  OutputFile out;
  if (!out.Open(path, false)) return Result::kOpenFailed;
  std::vector<uint8_t> flash;
  try {
    flash.assign(flashChipType_ == kCorvelFlashChip4MB ? 0x400000 : 0x800000, 0xFF);
  } catch (const std::bad_alloc&) {
    out.Abandon();
    return Result::kInternalError;
  }
  for (const auto& block : blocks_) {
    MemoryRegion region;
    (void)block->GetRegion(0, &region);  // every block has its one region
    const uint64_t start = region.GetStart() & 0xFFFFFF;
    const uint64_t n = block->GetSize();
    // Every block must have an even size and end within the chip; otherwise nothing is kept. The
    // output is already open at this point, so each failure has to abandon it.
    if (n % 2 != 0 || start + n > flash.size()) {
      out.Abandon();
      return Result::kInternalError;
    }
    if (n != 0) std::memcpy(flash.data() + start, block->GetData(), static_cast<size_t>(n));
  }
  // Swaps the two bytes of each 16-bit word, so 12 34 becomes 34 12.
  if (swapBytes)
    for (size_t i = 0; i + 1 < flash.size(); i += 2) std::swap(flash[i], flash[i + 1]);
  if (!WriteAll(out.Stream(), flash.data(), flash.size()) || !out.Commit()) {
    out.Abandon();
    return Result::kWriteFailed;
  }
  return kSuccess;
}

// Hashes a fixed range of a raw flash dump, 0x010000 to 0x2FFFFF. The minimum size of 0x300000 is
// exactly where that range ends, so the read stays inside the dump. On failure `digest` is left
// untouched.
ResultCode CorvelFileImage::ComputeDumpDigest(uint8_t digest[kDigestSize], const uint8_t* dump, uint64_t size) {
  if (dump == nullptr || size < 0x300000 || size > 0x800000) return Result::kFileNotValid;
  const size_t tags = CountOccurrences(dump, size, kCorvelGrellingNameTag, kCorvelGrellingNameTagLength) +
                      CountOccurrences(dump, size, kCorvelCorlithNameTag, kCorvelCorlithNameTagLength);
  // The two tag counts are added, so two occurrences of the same tag are enough.
  if (tags < 2) return Result::kFileNotValid;
  Sha1Digest64(dump + 0x10000, 0x2F0000, digest);
  return kSuccess;
}

}  // namespace VTX_PXK
