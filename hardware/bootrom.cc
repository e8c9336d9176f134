/*
 * Loads a bootrom's metrics record, a versioned block with fields at fixed offsets, and answers
 * queries from a private copy of it. Both loaders go through CopyRecord, bounds-check the pair
 * table and the memory configuration table the record points to, mark the record loaded and finish
 * in ValidateMetrics. The getters then check validity and the record version, and fall back to a
 * default for a field the record lacks. Boot mode, boot counts, secure boot data and the ID
 * override arrive through their own setters, independent of the record, and are shown by Print.
 */
#include "hardware/bootrom.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "core/notifier.h"
#include "hardware/trustzone_info.h"
#include "hardware/version_format.h"

namespace VTX_PXK {
namespace {

// Offsets of the metrics record.
constexpr uint32_t kOffVersion = 0;
// The record's own length in bytes; CopyRecord keeps exactly this many and drops whatever follows
// in the buffer.
constexpr uint32_t kOffLength = 4;
constexpr uint32_t kOffBootromVersion = 8;
constexpr uint32_t kOffHardwareId = 12;
constexpr uint32_t kOffDescription = 16;
constexpr uint32_t kOffBuildUser = 80;
constexpr uint32_t kOffBuildDate = 96;
constexpr uint32_t kOffBuildTime = 112;
// Inverted sense: a word of 0 means that security is enabled.
constexpr uint32_t kOffSecurityDisabled = 124;
constexpr uint32_t kOffBandHeader = 128;
constexpr uint32_t kOffBands = 130;
constexpr uint32_t kOffOptions = 132;
// Offset from the start of the record to the pair table, which holds two bytes per pair: class,
// then value.
constexpr uint32_t kOffHwvOffset = 140;
constexpr uint32_t kOffHwvCount = 144;
constexpr uint32_t kOffMctOffset = 148;
// Counted in 32-bit words, so the loaders multiply by 4 to get bytes.
constexpr uint32_t kOffMctWords = 152;
constexpr uint32_t kOffDrivers = 156;
constexpr uint32_t kOffLdrBlocks = 160;
constexpr uint32_t kOffBootromSize = 164;
constexpr uint32_t kOffProcessor = 172;
constexpr uint32_t kOffFlashId = 176;
constexpr uint32_t kOffHardwareOsId = 184;
constexpr uint32_t kOffBootromId = 188;
constexpr uint32_t kOffPersistData = 192;
constexpr uint32_t kOffTrustzoneA = 196;
constexpr uint32_t kOffTrustzoneB = 200;
constexpr uint32_t kOffMfiDate = 204;
constexpr uint32_t kOffSfiDate = 208;

// Packs a version the way the record's first word does, so a plain integer comparison orders by
// major, then minor: 4.13 becomes 0x0004000D and ranks above 4.8, 0x00040008.
constexpr uint32_t Version(uint32_t major, uint32_t minor) { return major << 16 | minor; }

// Fills the name column in PrintHWV when there is no namer or it returns null for a class.
constexpr char kBlankClassName[] = "                    ";

// A version that cannot be formatted gives an empty string, so Print can use the result without a
// check.
std::string VersionText(uint32_t value) {
  char text[20];
  if (FormatVersion(value, 0, text, sizeof text) != kSuccess) text[0] = 0;
  return text;
}

}  // namespace

Bootrom::Bootrom() {}

Bootrom::Bootrom(const uint8_t* buffer, size_t length) {
  if (buffer != nullptr)
    (void)LoadMetrics(buffer, length);  // a refused record leaves the object invalid, which its users check
}

// Looks at the record without asking IsValid, because the loaders need the version before
// metricsLoaded_ is set. Other callers check validity themselves.
bool Bootrom::AtLeast(uint32_t major, uint32_t minor) const {
  return Record().U32(kOffVersion) >= Version(major, minor);
}

// Callers choose the default that suits the field: the drivers word, for example, appears with
// 4.5, so a 4.4 record answers 1 through GetDrivers.
uint32_t Bootrom::GatedWord(uint32_t offset, uint32_t major, uint32_t minor, uint32_t absent) const {
  // A record whose version claims a field its length does not hold answers
  // the default, as an older record would.
  if (!AtLeast(major, minor)) return absent;
  return Record().U32(offset, absent);
}

// The text ends at the first zero byte or at the field width, whichever comes first, so an
// unterminated field is not read past its end. A field that does not fit in the record gives an
// empty string.
std::string Bootrom::Text(uint32_t offset, uint32_t width) const {
  const uint8_t* p = Record().At(offset, width);
  if (p == nullptr) return std::string();
  const char* text = reinterpret_cast<const char*>(p);
  return std::string(text, strnlen(text, width));
}

// Arguments and length are checked before anything is cleared, so a buffer refused here leaves the
// earlier record in place. Past that point the old record and table are gone, and both loaded
// flags stay false until the loader has done its own checks, which makes a half-finished load read
// as invalid.
ResultCode Bootrom::CopyRecord(const uint8_t* buffer, size_t length) {
  if (buffer == nullptr || length < kBootromMetricsMinSize) return Result::kBadParameters;
  const uint32_t n = ByteView(buffer, length).U32(kOffLength);
  if (n > length || n < kBootromMetricsMinSize) return Result::kInternalError;
  metrics_.clear();
  metricsLoaded_ = false;
  mct_.Clear();
  mctLoaded_ = false;
  try {
    metrics_.assign(buffer, buffer + n);
  } catch (const std::bad_alloc&) {
    metrics_.clear();
    return Result::kOutOfMemory;
  }
  return kSuccess;
}

// Checks that the pair table lies inside the record, so that GetHWVEntry can read it in place.
// Records before 4.0 have no table and pass. With requireOffset even an empty table needs a proper
// offset, as LoadMetricsExternal uses that offset as a copy target.
ResultCode Bootrom::CheckPairTable(bool requireOffset) const {
  if (!AtLeast(4, 0)) return kSuccess;
  const ByteView record = Record();
  // Read as signed so that a word with the top bit set, such as 0xFFFFFFFF, shows up as negative
  // and is refused.
  const int32_t count = static_cast<int32_t>(record.U32(kOffHwvCount));
  if (count < 0) return Result::kInternalError;
  if (count == 0 && !requireOffset) return kSuccess;
  const uint64_t offset = record.U32(kOffHwvOffset);
  // The table must start beyond the minimum record size, or it would overlap the fixed fields
  // there; an offset equal to that size is refused too.
  if (offset <= kBootromMetricsMinSize) return Result::kInternalError;
  // The product is formed in 64 bits: the largest count, 0x7FFFFFFF, needs 0xFFFFFFFE bytes and
  // cannot wrap to a small size.
  if (!record.Has(offset, 2ull * static_cast<uint64_t>(count))) return Result::kInternalError;
  return kSuccess;
}

// Needs the record copied first, since the table is loaded against the record's hardware ID, and a
// blob already known to hold size bytes. mctLoaded_ is set on success alone; from then on IsValid
// also depends on the table.
ResultCode Bootrom::LoadEmbeddedMCT(const uint8_t* blob, uint32_t size) {
  const ResultCode rc = mct_.Load(blob, size, Record().U32(kOffHardwareId));
  if (rc != kSuccess) return rc;
  mctLoaded_ = true;
  return kSuccess;
}

// An error before metricsLoaded_ is set leaves the object invalid. ValidateMetrics runs after
// that, so a kLoaderTooOld result still leaves a loaded record whose getters answer; callers must
// look at the return code as well as IsValid.
ResultCode Bootrom::LoadMetrics(const uint8_t* buffer, size_t length) {
  ResultCode rc = CopyRecord(buffer, length);
  if (rc != kSuccess) return rc;
  const ByteView record = Record();
  if (AtLeast(4, 1)) {
    const uint64_t offset = record.U32(kOffMctOffset);
    uint32_t magic = 0;
    // Without the magic word at the offset the record simply has no embedded table, which is no
    // error. Once the magic is there, a bad offset or size refuses the whole load.
    if (record.ReadU32(offset, &magic) && magic == kMctMagic) {
      const uint64_t bytes = 4ull * record.U32(kOffMctWords);
      if (offset <= kBootromMetricsMinSize || !record.Has(offset, bytes)) return Result::kInternalError;
      // The cast loses nothing, since the range was just found to lie inside a record whose length
      // is itself a 32-bit word.
      rc = LoadEmbeddedMCT(record.At(offset, bytes), static_cast<uint32_t>(bytes));
      if (rc != kSuccess) return rc;
    }
  }
  // The pair table is read in place later: it must lie inside the record.
  rc = CheckPairTable(false);
  if (rc != kSuccess) return rc;
  metricsLoaded_ = true;
  return ValidateMetrics();
}

// Loads a record whose configuration table and pair table come in separate buffers. Both are
// copied to the offsets the record names, so later reads work as if they had been embedded from
// the start. Both pointers must be non-null, even for a record too old to use them.
ResultCode Bootrom::LoadMetricsExternal(const uint8_t* buffer, size_t length, const uint8_t* mctBlob,
                                        size_t mctBlobSize, const uint8_t* pairs, size_t pairsSize) {
  if (mctBlob == nullptr || pairs == nullptr) return Result::kBadParameters;
  ResultCode rc = CopyRecord(buffer, length);
  if (rc != kSuccess) return rc;
  const ByteView record = Record();
  if (AtLeast(4, 0)) {
    rc = CheckPairTable(true);
    if (rc != kSuccess) return rc;
    const uint64_t bytes = 2ull * record.U32(kOffHwvCount);
    // CheckPairTable has bounded the destination; this bounds the source, which must hold two
    // bytes for each pair the record claims.
    if (bytes > pairsSize) return Result::kInternalError;
    // Writing into metrics_ without resizing it keeps the record view above usable for the reads
    // that follow.
    std::memcpy(metrics_.data() + record.U32(kOffHwvOffset), pairs, static_cast<size_t>(bytes));
  }
  const ByteView blob(mctBlob, mctBlobSize);
  // A blob that does not start with the magic is skipped, and the load goes on without a
  // configuration table.
  if (AtLeast(4, 1) && blob.U32(0) == kMctMagic && blob.Has(0, 4)) {
    const uint64_t offset = record.U32(kOffMctOffset);
    const uint64_t bytes = 4ull * record.U32(kOffMctWords);
    // The same byte count has to fit twice, at the offset in the record and from the start of the
    // blob, before the copy may run.
    if (offset <= kBootromMetricsMinSize || !record.Has(offset, bytes)) return Result::kInternalError;
    if (!blob.Has(0, bytes)) return Result::kInternalError;
    std::memcpy(metrics_.data() + offset, mctBlob, static_cast<size_t>(bytes));
    rc = LoadEmbeddedMCT(mctBlob, static_cast<uint32_t>(bytes));
    if (rc != kSuccess) return rc;
  }
  metricsLoaded_ = true;
  return ValidateMetrics();
}

// The configuration table is optional: a record without one is valid, but a table that was loaded
// must itself be valid.
bool Bootrom::IsValid() const { return metricsLoaded_ && (!mctLoaded_ || mct_.IsValid()); }

// Refuses records newer than this code handles: a metrics major above 6, a bootrom version with a
// top byte above 5, or a band map header with a high byte above 1. Metrics version 0x0006002B,
// that is 6.43, passes, while 0x00070000 gives kLoaderTooOld.
ResultCode Bootrom::ValidateMetrics() const {
  if (!IsValid()) return Result::kInvalidObject;
  const ByteView record = Record();
  if ((record.U32(kOffVersion) >> 16) > 6) return Result::kLoaderTooOld;
  if ((record.U32(kOffBootromVersion) >> 24) > 5) return Result::kLoaderTooOld;
  if (HasSupportedBands() && AtLeast(3, 0) && (GetBandMapHeader() >> 8) > 1) return Result::kLoaderTooOld;
  return kSuccess;
}

// An invalid object answers 0xFFFFFFFF here and in most of the word getters below, so that value
// is no proof of a stored field.
uint32_t Bootrom::GetMetricsVersion() const { return IsValid() ? Record().U32(kOffVersion) : 0xFFFFFFFFu; }
uint32_t Bootrom::GetVersion() const { return IsValid() ? Record().U32(kOffBootromVersion) : 0xFFFFFFFFu; }
uint32_t Bootrom::GetHardwareID() const { return IsValid() ? Record().U32(kOffHardwareId) : 0xFFFFFFFFu; }
uint32_t Bootrom::GetHardwareOSID() const { return IsValid() ? GatedWord(kOffHardwareOsId, 6, 27, 0) : 0xFFFFFFFFu; }
// Three answers to tell apart: 0xFFFFFFFF for an invalid object, 0xFF000000 for a record without
// the field, and otherwise the stored word.
uint32_t Bootrom::GetBootromID() const {
  return IsValid() ? GatedWord(kOffBootromId, 6, 29, 0xFF000000u) : 0xFFFFFFFFu;
}
// Answers 0 even for an invalid object, unlike its neighbours, so that no option bit appears set
// when the word is missing.
uint32_t Bootrom::GetSupportedOptions() const { return IsValid() ? GatedWord(kOffOptions, 6, 6, 0) : 0; }
uint32_t Bootrom::GetDrivers() const { return IsValid() ? GatedWord(kOffDrivers, 4, 5, 1) : 0xFFFFFFFFu; }
uint32_t Bootrom::GetProcessor() const { return IsValid() ? GatedWord(kOffProcessor, 6, 7, 0xFFFFFFFFu) : 0xFFFFFFFFu; }
// Separates an invalid object, kInternalError, from a record that lacks the field, kUnavailable.
// flashId may be null to probe for the field, and it is written on success alone.
ResultCode Bootrom::GetFlashID(uint32_t* flashId) const {
  if (!IsValid()) return Result::kInternalError;
  uint32_t id = 0;
  if (!AtLeast(6, 17) || !Record().ReadU32(kOffFlashId, &id)) return Result::kUnavailable;
  if (flashId != nullptr) *flashId = id;
  return kSuccess;
}
uint32_t Bootrom::GetLDRBlocks() const { return IsValid() ? GatedWord(kOffLdrBlocks, 4, 8, 0xFFFFFFFFu) : 0xFFFFFFFFu; }
uint32_t Bootrom::GetBootromSize() const {
  return IsValid() ? GatedWord(kOffBootromSize, 4, 13, 0xFFFFFFFFu) : 0xFFFFFFFFu;
}
uint32_t Bootrom::GetPersistDataAddress() const {
  return IsValid() ? GatedWord(kOffPersistData, 6, 36, 0xFFFFFFFFu) : 0xFFFFFFFFu;
}

// Both words are read before either output is written, so a failure leaves the caller's values as
// they were. Either pointer may be null.
ResultCode Bootrom::GetTrustzoneWords(uint32_t* wordA, uint32_t* wordB) const {
  if (!IsValid() || !AtLeast(6, 38)) return Result::kInternalError;
  uint32_t a = 0, b = 0;
  if (!Record().ReadU32(kOffTrustzoneA, &a) || !Record().ReadU32(kOffTrustzoneB, &b)) return Result::kInternalError;
  if (wordA != nullptr) *wordA = a;
  if (wordB != nullptr) *wordB = b;
  return kSuccess;
}

// Splits a four-byte field into two single bytes and a 16-bit value. On false the outputs keep
// what the caller put there, which PrintLevel2Flags relies on.
bool Bootrom::GetDate(uint32_t offset, uint8_t* first, uint8_t* second, uint16_t* third) const {
  if (!IsValid() || !AtLeast(6, 43) || !Record().Has(offset, 4)) return false;
  if (first != nullptr) *first = Record().U8(offset);
  if (second != nullptr) *second = Record().U8(offset + 1);
  if (third != nullptr) *third = Record().U16(offset + 2);
  return true;
}
bool Bootrom::GetOldestAllowedMFIDate(uint8_t* first, uint8_t* second, uint16_t* third) const {
  return GetDate(kOffMfiDate, first, second, third);
}
bool Bootrom::GetOldestAllowedSFIDate(uint8_t* first, uint8_t* second, uint16_t* third) const {
  return GetDate(kOffSfiDate, first, second, third);
}

bool Bootrom::HasExternalMCT() const { return IsValid() && (Record().U32(kOffOptions) & 1u) != 0; }
// Bit 31 of the hardware ID marks a device with a band map. The 0xFFFFFFFF of an invalid object
// has that bit too, so ValidateMetrics and Print check IsValid before they ask.
bool Bootrom::HasSupportedBands() const { return (GetHardwareID() & 0x80000000u) != 0; }
// A device without a band map counts as valid; one with a map must have some bits set but not all
// sixteen.
bool Bootrom::IsBandMapValid() const {
  if (!HasSupportedBands()) return true;
  const uint16_t bands = GetSupportedBands();
  return bands != 0 && bands != 0xFFFF;
}
// Answers false for records before 2.1, whatever the word holds; the ungated variant below reads
// the word in those as well, so the two can differ for the same record.
bool Bootrom::IsSecurityEnabled() const {
  return IsValid() && AtLeast(2, 1) && Record().U32(kOffSecurityDisabled) == 0;
}
bool Bootrom::IsSecurityEnabledUngated() const { return IsValid() && Record().U32(kOffSecurityDisabled) == 0; }

// A failure after the argument check also resets both outputs, so no stale table pointer survives.
// On success the pointer refers to a member of this object and must not outlive it, and a later
// load changes what it points to.
ResultCode Bootrom::GetMCT(const MemoryConfigTable** table, uint32_t* byteCount) const {
  if (table == nullptr || byteCount == nullptr) return Result::kBadParameters;
  if (!IsValid() || !mctLoaded_ || !mct_.IsValid() || !AtLeast(4, 1)) {
    *table = nullptr;
    *byteCount = 0;
    return Result::kMctCorrupt;
  }
  *table = &mct_;
  *byteCount = 4 * Record().U32(kOffMctWords);
  return kSuccess;
}

uint32_t Bootrom::MetricsPairCount() const {
  // Refused at load when negative or outside the record.
  return Record().U32(kOffHwvCount);
}

// kNoHWVPairs means that the record has no notion of pairs, which is different from a count of 0.
// A null mct selects the object's own table, and metricsOnly leaves table entries out.
uint32_t Bootrom::GetHWVEntryCount(const MemoryConfigTable* mct, bool metricsOnly) const {
  if (!IsValid() || !AtLeast(4, 0)) return kNoHWVPairs;
  if (metricsOnly) return MetricsPairCount();
  const MemoryConfigTable& table = mct != nullptr ? *mct : mct_;
  return table.CountEntries(MCT_HWV_ENTRY) + MetricsPairCount();
}

// Turns the kNoHWVPairs marker into 0, so that callers can use the result as a loop bound.
uint32_t Bootrom::CountHWVPairs(const MemoryConfigTable* mct, bool metricsOnly) const {
  const uint32_t count = GetHWVEntryCount(mct, metricsOnly);
  return count == kNoHWVPairs ? 0 : count;
}

// Numbers the pairs in one sequence: configuration table entries first, then those in the record.
// With 3 table entries, n = 4 becomes index 1 and is read 2 bytes into the record's pair table.
// Callers must pass the same mct and metricsOnly as for the count, or the numbering shifts.
bool Bootrom::GetHWVEntry(int32_t n, const MemoryConfigTable* mct, bool metricsOnly, HWVPair* pair) const {
  if (n < 0 || pair == nullptr || !IsValid() || !AtLeast(4, 0)) return false;
  uint32_t index = static_cast<uint32_t>(n);
  if (!metricsOnly) {
    const MemoryConfigTable& table = mct != nullptr ? *mct : mct_;
    const uint32_t inTable = table.CountEntries(MCT_HWV_ENTRY);
    if (index < inTable) {
      const uint8_t* entry = nullptr;
      // Entries can be reached only one after another, starting from null, so entry index takes
      // index + 1 lookups.
      for (uint32_t i = 0; i <= index; ++i) {
        entry = table.FindEntry(MCT_HWV_ENTRY, entry);
        if (entry == nullptr) return false;
      }
      const ByteView view = MemoryConfigTable::GetEntryView(entry);
      // Class and value sit at bytes 2 and 3 of the entry, so an entry shorter than four bytes
      // yields no pair.
      if (!view.Has(2, 2)) return false;
      pair->classId = view.U8(2);
      pair->value = view.U8(3);
      return true;
    }
    index -= inTable;
  }
  if (index >= MetricsPairCount()) return false;
  // Widened to 64 bits so that a large offset plus the index cannot wrap back into the record.
  const uint64_t at = static_cast<uint64_t>(Record().U32(kOffHwvOffset)) + 2ull * index;
  const uint8_t* bytes = Record().At(at, 2);
  if (bytes == nullptr) return false;
  pair->classId = bytes[0];
  pair->value = bytes[1];
  return true;
}

std::string Bootrom::GetHardwareDescription() const { return Text(kOffDescription, 64); }
std::string Bootrom::GetBuildUser() const { return Text(kOffBuildUser, 16); }
std::string Bootrom::GetBuildDate() const { return Text(kOffBuildDate, 16); }
std::string Bootrom::GetBuildTime() const { return Text(kOffBuildTime, 12); }
// Index 0 is the least significant byte: for 0x7E001104, index 0 gives 0x04 and index 3 gives
// 0x7E.
uint8_t Bootrom::GetHardwareIDByte(int index) const {
  if (index < 0 || index > 3) return 0;
  return static_cast<uint8_t>(GetHardwareID() >> (8 * index));
}
uint16_t Bootrom::GetBandMapHeader() const { return Record().U16(kOffBandHeader); }
uint16_t Bootrom::GetSupportedBands() const { return Record().U16(kOffBands); }

// ID and OS-type mask go together: both non-zero sets the override, both zero clears it, and a mix
// is refused with the old values kept.
ResultCode Bootrom::SetHardwareIDOverride(uint32_t id, uint32_t osTypeMask) {
  if ((id == 0) != (osTypeMask == 0)) return Result::kInternalError;
  overrideId_ = id;
  overrideOSTypes_ = osTypeMask;
  return kSuccess;
}

// Sets the ID that Print shows; GetHardwareID goes on answering from the record.
ResultCode Bootrom::SetReportedHardwareID(uint32_t id) {
  reportedId_ = id;
  return kSuccess;
}

// Null forgets the stored record and is a success, while a record that is too short is refused and
// leaves the earlier one in place.
ResultCode Bootrom::SetBootMode(const uint8_t* record, size_t length) {
  if (record == nullptr) {
    hasBootMode_ = false;
    return kSuccess;
  }
  const ByteView in(record, length);
  if (!in.Has(0, BootModeRecord::kSize)) return Result::kInternalError;
  bootMode_.mode = in.U32(0);
  bootMode_.remainingBootCount = in.U32(4);
  hasBootMode_ = true;
  return kSuccess;
}

ResultCode Bootrom::SetBootCountInfo(const uint8_t* record, size_t length) {
  if (record == nullptr) {
    hasBootCount_ = false;
    return kSuccess;
  }
  const ByteView in(record, length);
  if (!in.Has(0, BootCountRecord::kSize)) return Result::kInternalError;
  bootCount_.version = in.U32(0);
  bootCount_.requestedRegion = in.U8(4);
  bootCount_.actualRegion = in.U8(5);
  bootCount_.region0Count = in.U16(6);
  bootCount_.region1Count = in.U16(8);
  bootCount_.maximum = in.U16(10);
  // The undecoded bytes are kept beside the decoded fields.
  std::memcpy(bootCount_.raw, record, BootCountRecord::kSize);
  hasBootCount_ = true;
  return kSuccess;
}

// Null drops the stored record as in the two setters above, but is reported as kBadParameters.
ResultCode Bootrom::SetSecureBootInfo(const uint8_t* record, size_t length) {
  if (record == nullptr) {
    hasSecureBoot_ = false;
    return Result::kBadParameters;
  }
  const ByteView in(record, length);
  if (!in.Has(0, SecureBootRecord::kSize)) return Result::kInternalError;
  secureBoot_.flags = in.U32(0);
  secureBoot_.bootCount = in.U32(4);
  secureBoot_.retryCount = in.U32(8);
  std::memcpy(secureBoot_.raw, record, SecureBootRecord::kSize);
  hasSecureBoot_ = true;
  return kSuccess;
}

// Level 0 gives the version line, level 1 adds identity, build and boot state, and level 2 adds
// the option and address words. The configuration table is asked to print at every level. fromFile
// leaves device-reported values blank where a live device would show N/A.
void Bootrom::Print(Notifier* notifier, int32_t level, int32_t /*unused1*/, int32_t /*unused2*/, bool fromFile,
                    HWVClassNamer classNames) const {
  if (notifier == nullptr || !IsValid()) return;
  const ByteView record = Record();
  const uint32_t version = GetMetricsVersion();
  const char* const notAvailable = fromFile ? "\n" : "N/A\n";
  notifier->Print("Bootrom");
  notifier->Print(" Version:       %s\n", VersionText(GetVersion()).c_str());
  if (level > 0) {
    // The number is the one given to SetReportedHardwareID, while the description beside it comes
    // from the record.
    notifier->Print("    Hardware ID:       0x%08X %s\n", reportedId_, GetHardwareDescription().c_str());
    notifier->Print("    HW ID Override:");
    if (overrideId_ != 0) {
      notifier->Print("    0x%08X (OSTypes: 0x%08X)\n", overrideId_, overrideOSTypes_);
    } else {
      notifier->Print("    None\n");
    }
    notifier->Print("    Hardware OS ID:    ");
    if (GetHardwareOSID() != 0) {
      notifier->Print("0x%08X\n", GetHardwareOSID());
    } else {
      notifier->Print("None\n");
    }
    notifier->Print("    BR ID:");
    if (GetBootromID() != 0) {
      notifier->Print("             0x%08X \n", GetBootromID());
    } else {
      notifier->Print("       None\n");
    }
    if (level >= 2) {
      if (HasSupportedBands()) {
        notifier->Print("    Supported Bands:   0x%04X", GetSupportedBands());
        if (!IsBandMapValid()) notifier->Print("                    ***** WARNING *****");
        notifier->Print("\n");
      }
      notifier->Print("    Metrics Version:   %d.%d\n", static_cast<int>(version >> 16),
                      static_cast<int>(version & 0xFFFF));
    }
    notifier->Print("    Build Date:        %s\n", GetBuildDate().c_str());
    notifier->Print("    Build Time:        %s\n", GetBuildTime().c_str());
    notifier->Print("    Build User:        %s\n", GetBuildUser().c_str());
    notifier->Print("    Security:          %sabled\n", record.U32(kOffSecurityDisabled) == 0 ? "En" : "Dis");
    const uint32_t options = GetSupportedOptions();
    if (level >= 2) {
      if (AtLeast(6, 6)) notifier->Print("    Supported Options: 0x%08X\n", options);
      if (AtLeast(4, 5)) notifier->Print("    Drivers:           0x%08X\n", GetDrivers());
      if (AtLeast(6, 7)) notifier->Print("    Processor:         0x%08x\n", GetProcessor());
      uint32_t flashId = 0;
      if (GetFlashID(&flashId) == kSuccess) notifier->Print("    FlashID:           0x%08x\n", flashId);
      if (AtLeast(4, 8)) notifier->Print("    LDR Blocks:        0x%08X\n", GetLDRBlocks());
      if (AtLeast(4, 13)) notifier->Print("    Bootrom Size:      0x%08X\n", GetBootromSize());
      if (AtLeast(6, 36)) {
        notifier->Print("    Persist Data Addr: 0x%08X\n", GetPersistDataAddress());
      }
      notifier->Print("    External MCT/HWV:  %sabled\n", AtLeast(4, 14) && (options & 1u) != 0 ? "En" : "Dis");
    }
    // Before 6.32 the boot mode line is always shown; from 6.32 on, option bit 7 has to be set for
    // it.
    if (!AtLeast(6, 32) || (options & (1u << 7)) != 0) {
      notifier->Print("    Boot Mode:         ");
      if (!hasBootMode_) {
        notifier->Print("%s", notAvailable);
      } else {
        switch (bootMode_.mode) {
          case 0:
            notifier->Print("Product\n");
            break;
          case 1:
            if (level >= 2) {
              notifier->Print("Factory (Remaining boot count: %i)\n", static_cast<int>(bootMode_.remainingBootCount));
            } else {
              notifier->Print("Factory\n");
            }
            break;
          case 2:
            notifier->Print("Expired factory mode\n");
            break;
          default:
            notifier->Print("Unknown\n");
            break;
        }
      }
    }
    uint32_t wordA = 0, wordB = 0;
    if (GetTrustzoneWords(&wordA, &wordB) == kSuccess) {
      notifier->Print("\n    Trustzone Info:\n");
      TrustzoneInfo trustzone;
      // Decode takes the word from offset 200 first and the one from 196 second, the reverse of
      // the order in which GetTrustzoneWords returns them.
      trustzone.Decode(wordB, wordA);
      trustzone.Print(notifier, level);
    }
    PrintBootCount(notifier, level, fromFile);
    if (level >= 2) PrintLevel2Flags(notifier);
    if (hasSecureBoot_ && showSecureInfo_) {
      notifier->Print("    Sec BR Flags:      0x%08X\n", secureBoot_.flags);
      notifier->Print("    Sec Boot Count:    0x%08X\n", secureBoot_.bootCount);
      notifier->Print("    Sec Retry Count:   0x%08X\n", secureBoot_.retryCount);
    }
    PrintHWV(notifier, classNames);
  }
  notifier->Print("\n");
  mct_.Print(notifier, level, nullptr);
}

void Bootrom::PrintBootCount(Notifier* notifier, int32_t level, bool fromFile) const {
  notifier->Print("    Boot OS Count:     ");
  if (!hasBootCount_) {
    notifier->Print("%s", fromFile ? "\n" : "N/A\n");
    return;
  }
  const BootCountRecord& c = bootCount_;
  notifier->Print("%i,%i,%i (Region0,Region1,Max)\n", c.region0Count, c.region1Count, c.maximum);
  if (level >= 2) {
    notifier->Print("                       %i,%i,%i (Version,Requested Region,Actual Region)\n",
                    static_cast<int>(c.version), c.requestedRegion, c.actualRegion);
  }
  // A maximum of 0 is left out because any count would reach it.
  if (c.maximum != 0 && (c.region0Count >= c.maximum || c.region1Count >= c.maximum)) {
    notifier->Print("    Boot Count Info:   ");
    // The maximum doubles as a reason code once a region's count reaches it: counts 4 and 0 with
    // maximum 4 report a reset loop, while counts 3 and 1 with the same maximum add no line.
    switch (c.maximum) {
      case 4:
        notifier->Print("Reset Loop Detected\n");
        break;
      case 5:
        notifier->Print("NVRAM Signature Invalid\n");
        break;
      case 6:
        notifier->Print("DYR RFS Signature Invalid\n");
        break;
      case 7:
        notifier->Print("DYR Sanity Check Failed\n");
        break;
      default:
        notifier->Print("Unknown\n");
        break;
    }
  }
}

// Every flag has its own minimum record version, below which its bits carry no meaning and the
// line says so instead of reading them as disabled.
void Bootrom::PrintLevel2Flags(Notifier* notifier) const {
  const uint32_t options = GetSupportedOptions();
  notifier->Print("    JTAG SW Support:   ");
  // Two bits describe this state: bit 5 wins when both are set, and neither set reads as unknown.
  if (!AtLeast(6, 31)) {
    notifier->Print("Unknown\n");
  } else if (options & (1u << 5)) {
    notifier->Print("Enabled\n");
  } else if (options & (1u << 6)) {
    notifier->Print("Disabled\n");
  } else {
    notifier->Print("Unknown\n");
  }
  notifier->Print("    RPMB Support:      ");
  if (!AtLeast(6, 33)) {
    notifier->Print("Unknown\n");
  } else {
    notifier->Print((options & (1u << 8)) ? "Enabled\n" : "Disabled\n");
  }
  notifier->Print("    WP Mode:           ");
  if (!AtLeast(6, 34)) {
    notifier->Print("Unknown\n");
  } else {
    static const char* const kModes[4] = {"None\n", "Temporary\n", "Power On\n", "Permanent\n"};
    // Bits 9 and 10 form the index, and the mask keeps it within the four names: options of 0x400
    // shift to 2, "Power On".
    notifier->Print("%s", kModes[(options >> 9) & 3]);
  }
  notifier->Print("    Slack Mode:        ");
  if (!AtLeast(6, 39)) {
    notifier->Print("Unknown\n");
  } else {
    notifier->Print((options & (1u << 12)) ? "Enabled\n" : "Disabled\n");
  }
  notifier->Print("    OS Blocking by Date:        ");
  if (!AtLeast(6, 43)) {
    notifier->Print("Not supported\n");
  } else if ((options & (1u << 13)) == 0) {
    notifier->Print("Disabled\n");
  } else {
    notifier->Print("Enabled\n");
    uint8_t a = 0, b = 0;
    uint16_t c = 0;
    GetOldestAllowedMFIDate(&a, &b, &c);
    notifier->Print("        Oldest Allowed MFI:     %d/%d/%d\n", a, b, c);
    // Cleared again so that a failed second read prints zeros and not the MFI date.
    a = b = 0;
    c = 0;
    GetOldestAllowedSFIDate(&a, &b, &c);
    notifier->Print("        Oldest Allowed SFI:     %d/%d/%d\n", a, b, c);
  }
}

// Lists table entries and record pairs in GetHWVEntry's order, using the object's own
// configuration table.
void Bootrom::PrintHWV(Notifier* notifier, HWVClassNamer classNames) const {
  const uint32_t count = CountHWVPairs(nullptr, false);
  if (!AtLeast(4, 0) || count == 0) return;
  notifier->Print("\n");
  notifier->Print("    HWV:\n");
  for (uint32_t i = 0; i < count; ++i) {
    HWVPair pair{0xFF, 0};
    if (!GetHWVEntry(static_cast<int32_t>(i), nullptr, false, &pair)) break;
    // Class 0xFF ends the list even if more pairs are counted; in first place it means that there
    // are none.
    if (pair.classId == 0xFF) {
      if (i == 0) notifier->Print("        *none*\n");
      break;
    }
    const char* name = classNames != nullptr ? classNames(pair.classId) : nullptr;
    notifier->Print("        %s 0x%02X - 0x%02X\n", name != nullptr ? name : kBlankClassName, pair.classId, pair.value);
  }
}

}  // namespace VTX_PXK
