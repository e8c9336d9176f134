/*
 * Loads a binary OS metrics record, answers queries about it, checks it against a file system and
 * prints it. SetMetrics brings both record layouts into one zero-filled block and notes how many
 * bytes were really loaded; the table and string lookups check their offsets against that count.
 * Kernel metrics are kept in a second buffer and are matched to the OS record by hardware ID, so
 * the OS record has to be loaded first. Print walks the same tables as the lookups and adds the
 * kernel and application parts at the end.
 */
#include "hardware/os_metrics.h"

#include <algorithm>
#include <cstring>

#include "data/model_rules.h"
#include "hardware/version_format.h"

namespace VTX_PXK {

const char kCompanionBinaryRule[] = "os_companion_binary";

namespace {

// One entry holds a 32-bit value at 0, a 16-bit kind at 4 and an 8-bit format layout at 6.
constexpr uint32_t kVersionEntrySize = 8;
// Stands in for a missing class name so that the columns after it stay aligned.
constexpr char kBlankClassName[] = "                    ";

}  // namespace

const char* GetVersionKindLabel(uint32_t kind) {
  static const char* const kLabels[] = {
      "Unknown version:       ", "OS API Version:        ", "BlockFS API Version:   ", "FAT FS Version:        ",
      "STP protocol version:  ", "USB driver version:    ", "WLAN radio version:    ", "Block map version:     ",
      "Bessart DALK key:      ", "STP DALK key:          ", "NVSIG DALK key:        ", "NDK ABI version:       ",
      "Bluetooth Lib Version: ", "Radio version:         "};
  // Kinds 1 to 13 have their own label; 14 and above fall back to entry 0, which keeps the index
  // inside the table.
  return kind < 14 ? kLabels[kind] : kLabels[0];
}

OS::OS() {}

OS::OS(ByteView block, int64_t length) {
  if (!block.Empty())
    (void)SetMetrics(block, length);  // a refused record leaves the object invalid, which its users check
  // With the kernel buffer zeroed, PrintKernel stays silent until SetKernelMetrics succeeds.
  std::memset(kernel_, 0, sizeof(kernel_));
}

// Leaves the object valid but not present, a state that GetStatus reports as success and Print
// shows as "Not present".
ResultCode OS::Clear() {
  std::memset(block_, 0, sizeof(block_));
  std::memset(kernel_, 0, sizeof(kernel_));
  loaded_ = 0;
  app_.Clear();
  // 255 means that no SV number is set; Print leaves the line out for it.
  svNumber_ = 255;
  valid_ = true;
  present_ = false;
  return kSuccess;
}

ResultCode OS::GetStatus() const {
  if (!valid_) return Result::kInvalidObject;
  if (!present_) return kSuccess;
  // The upper half of the version is the major number: 0x00030010 gives 3 and passes, 0x00040000
  // gives 4 and is refused.
  return (GetMetricsVersion() >> 16) >= 4 ? Result::kLoaderTooOld : kSuccess;
}

// A negative length means that the record's own size word at offset 4 decides how much is read.
// With a mapping, the start and end fields are first resolved through the image. The checks run on
// a scratch copy, so a record refused by them leaves the earlier one in place. The final GetStatus
// is different: a too-new major version is reported after the record has been stored.
ResultCode OS::SetMetrics(ByteView block, int64_t length, const Mapping* mapping, ByteView image) {
  uint32_t version;
  if (block.Empty() || length == 0 || !block.ReadU32(0, &version)) return Result::kBadParameters;
  // A zero version word means there is no record, which is a successful load of nothing and drops
  // the earlier state.
  if (version == 0) return Clear();
  if (version == 1 && block.U32(4) == 1) return Result::kOSTooNew;

  // Starting from zeros makes fields beyond the end of a short record read as 0.
  uint8_t scratch[kOSMetricsSize] = {};
  MutableByteView out(scratch, sizeof(scratch));
  uint32_t loaded;
  if (version == kOSMetricsLegacyVersion) {
    // The 124 bytes after the version word hold offsets 8..131 of the current layout.
    const uint64_t n = std::min<uint64_t>(124, block.Size() - 4);
    // The current layout has a size word at 4 that the legacy one lacks, so everything after the
    // version moves up by four bytes.
    out.PutU32(0, version);
    std::memcpy(scratch + 8, block.Data() + 4, n);
    out.PutU32(4, 128);
    // This follows the copy on purpose: a full 124 bytes reach up to offset 131 and would
    // otherwise leave legacy data in this word.
    out.PutU32(128, 0);
    // A 60-byte legacy block copies 56 bytes and counts 64 as loaded, the inserted size word
    // included.
    loaded = static_cast<uint32_t>(8 + n);
  } else {
    const uint64_t want = length < 0 ? block.U32(4) : static_cast<uint64_t>(length);
    // The smallest of the three limits wins, so neither the source nor the scratch buffer is
    // overrun. With length -1, a size word of 64 in a 200-byte block loads 64 bytes.
    const uint64_t n = std::min<uint64_t>({want, kOSMetricsSize, block.Size()});
    std::memcpy(scratch, block.Data(), n);
    loaded = static_cast<uint32_t>(n);
  }
  if (mapping) {
    // The start and end fields hold the addresses of the real words in the image.
    for (uint32_t offset : {8u, 12u}) {
      uint32_t word;
      if (!image.ReadU32(mapping->Unmap(out.View().U32(offset)), &word)) return Result::kUnknownFileType;
      out.PutU32(offset, word);
    }
  }
  // This runs after the mapping step, so it tests the resolved start and end words rather than
  // their addresses.
  if (out.View().U32(8) == 0 || out.View().U32(12) == 0) return Result::kUnknownFileType;
  std::memcpy(block_, scratch, sizeof(block_));
  loaded_ = loaded;
  present_ = true;
  valid_ = true;
  return GetStatus();
}

ResultCode OS::SetMetricsBlock(ByteView block) { return SetMetrics(block, -1); }

// Needs the OS record loaded beforehand, because the kernel's hardware ID must equal the one found
// there. A refused block leaves the earlier kernel metrics untouched.
ResultCode OS::SetKernelMetrics(ByteView block, int64_t length) {
  if (block.Empty() || length == 0) return Result::kBadParameters;
  uint32_t hardwareId;
  // Success here proves that at least 16 bytes exist, which also covers the words at 0 and 4 read
  // below.
  if (!block.ReadU32(12, &hardwareId)) return Result::kBadParameters;
  const uint64_t want = length < 0 ? block.U32(4) : static_cast<uint64_t>(length);
  if (hardwareId != GetHardwareID()) return Result::kUnknownFileType;
  if ((block.U32(0) >> 16) > 1) return Result::kLoaderTooOld;
  // Clearing first keeps the tail of a longer earlier record from showing behind a shorter new
  // one.
  std::memset(kernel_, 0, sizeof(kernel_));
  std::memcpy(kernel_, block.Data(), std::min<uint64_t>({want, kKernelMetricsSize, block.Size()}));
  return kSuccess;
}

ResultCode OS::SetAppMetrics(ByteView block, int64_t length) {
  return app_.Load(block, length) ? kSuccess : Result::kInternalError;
}

ResultCode OS::SetAppMetricsBlock(ByteView block) { return app_.LoadBlock(block) ? kSuccess : Result::kInternalError; }

// Returns -1 when the record can't carry the table and 0 when the table starts past the loaded
// bytes. Otherwise the stored count is cut down to the whole entries that fit.
int32_t OS::GetHWVCount() const {
  if (!valid_ || !From(0x00030002)) return -1;
  const uint64_t offset = Word(160), count = Word(164);
  if (offset >= loaded_) return 0;
  return static_cast<int32_t>(std::min<uint64_t>(count, (loaded_ - offset) / kHWVRuleSize));
}

const uint8_t* OS::GetHWVEntry(int32_t index) const {
  // A count of -1 or 0 rejects every index, so this one test also covers a missing table.
  if (index < 0 || index >= GetHWVCount()) return nullptr;
  return Loaded().At(Word(160) + uint64_t{kHWVRuleSize} * static_cast<uint32_t>(index), kHWVRuleSize);
}

const char* OS::GetPackageVersion() const {
  if (!From(0x00030006)) return nullptr;
  const uint32_t offset = Word(176);
  if (offset >= loaded_) return nullptr;
  // The text must end inside the record (the zero fill past the loaded bytes counts).
  if (!std::memchr(block_ + offset, 0, kOSMetricsSize - offset)) return nullptr;
  return Text(offset);
}

uint32_t OS::GetAppVersion() const { return AppLinked() ? app_.GetVersion() : 0; }

uint32_t OS::GetAppFSVersion() const {
  // The application record has its own version, and the field is read only from 0x00010003 on; 0
  // stands for not available.
  return AppLinked() && app_.GetMetricsVersion() >= 0x00010003 ? app_.GetAppFSVersion() : 0;
}

uint32_t OS::GetAppFSSize() const {
  return AppLinked() && app_.GetMetricsVersion() >= 0x00010006 ? app_.GetAppFSSize() : 0;
}

// Looks for the first entry of the given kind. Either output may be null, and both stay untouched
// when nothing is found. Kind 0 ends the table, so it can't be searched for.
bool OS::FindVersionEntry(uint32_t kind, uint32_t* value, uint8_t* layout) const {
  if (!From(0x0003000F)) return false;
  // The sum is made in 64 bits so that a large offset and size can't wrap around.
  const uint64_t start = Word(228), end = start + Word(232);
  ByteView loaded = Loaded();
  // Only whole entries count: a table size of 20 gives two entries, since a third would end at 24.
  for (uint64_t at = start; at + kVersionEntrySize <= end && loaded.Has(at, kVersionEntrySize);
       at += kVersionEntrySize) {
    const uint16_t entryKind = loaded.U16(at + 4);
    if (entryKind == 0) return false;
    if (entryKind == static_cast<uint16_t>(kind)) {
      if (value) *value = loaded.U32(at);
      if (layout) *layout = loaded.U8(at + 6);
      return true;
    }
  }
  return false;
}

// Compares families, the top byte of each version, so 0x0A010000 belongs to family 0x0A. Missing
// version information counts as compatible. The application check comes first, so its mismatch is
// reported even where the OS families agree.
ResultCode OS::CheckFileSystemCompatibility(const FileSystemVersionSource& fs) const {
  if (!From(0x00030006)) return kSuccess;
  const uint32_t imageFs = fs.GetFsCodeVersion();
  if (imageFs == 0xFFFFFFFFu) return kSuccess;
  const uint32_t osFs = GetFSCodeVersion();
  // From OS file system version 0x0A000000 on, the application is compared even if its own version
  // is 0; below that, only a nonzero version is compared.
  if (app_.IsValid() && (osFs >= 0x0A000000u || GetAppFSVersion() != 0)) {
    if ((fs.GetAppFsCodeVersion() >> 24) != (GetAppFSVersion() >> 24)) return Result::kFsAppVersionMismatch;
  }
  const uint32_t imageFamily = imageFs >> 24, osFamily = osFs >> 24;
  // This exception works one way only: an image of family 3 under an OS of family 4.
  if (imageFamily == 0x03 && osFamily == 0x04) return kSuccess;
  if (osFs == 0x05010000u && imageFs >= 0x0A000000u) return kSuccess;
  if (imageFamily == osFamily) return kSuccess;
  const uint8_t* compat = fs.GetCompatInfo();
  if (compat) {
    // The image may list up to eight further OS families that it accepts.
    for (int i = 0; i < 8; ++i) {
      if (compat[i] == osFamily) return kSuccess;
    }
  }
  return Result::kFsOSVersionMismatch;
}

// Level 0 stops after the version, level 1 adds the build data, and level 2 adds addresses,
// hardware rules and the version table. dyrStyle drops several lines and changes the version
// format.
void OS::Print(Notifier* n, int32_t level, bool dyrStyle, const char* title, HWVClassNamer classNames) const {
  if (!valid_ || !n) return;
  char text[kVersionTextSize];
  n->Print("%s", title ? title : "");
  if (!present_) {
    n->Print(" * Not present *\n");
    n->Print("\n");
    return;
  }
  (void)FormatVersion(GetVersion(), From(0x00030008) ? (dyrStyle ? 8 : 2) : 0, text,
                      sizeof(text));  // on a too-small buffer the text is left empty
  n->Print(" Version:            %s\n", text);
  if (level == 0) {
    n->Print("\n");
    return;
  }
  if (level >= 2) {
    n->Print("    Hardware ID:       0x%08X %.64s\n", GetHardwareID(), GetHardwareName());
    if (HasSupportedBands()) n->Print("    Supported Bands:   0x%08X\n", static_cast<uint32_t>(GetSupportedBands()));
    (void)FormatVersion(GetMetricsVersion(), 1, text, sizeof(text));  // on a too-small buffer the text is left empty
    n->Print("    Metrics Version:   %s\n", text);
    const uint32_t fsVersion = GetFSCodeVersion();
    if (!From(0x00030006) || fsVersion == 0xFFFFFFFFu) {
      n->Print("    FS Code Version:   %s\n", "unknown");
    } else {
      (void)FormatVersion(fsVersion, 0, text, sizeof(text));  // on a too-small buffer the text is left empty
      n->Print("    FS Code Version:   %s\n", text);
    }
    if (From(0x00030007) && GetFATCodeVersion() != 0) {
      (void)FormatVersion(GetFATCodeVersion(), 1, text, sizeof(text));  // on a too-small buffer the text is left empty
      n->Print("    FAT Code Version:  %s\n", text);
    }
    const char* package = GetPackageVersion();
    // A null package becomes 0xFF, which fails the printable test; an empty string passes and
    // prints as "".
    const uint8_t first = package ? static_cast<uint8_t>(package[0]) : 0xFF;
    if (package && (first == 0 || (first >= 0x20 && first <= 0x7E))) {
      n->Print("    Package Version:   \"%s\"\n", package);
    } else {
      n->Print("    Package Version:   *not supported*\n");
    }
  }
  n->Print("    Build Date:        %.12s\n", GetBuildDate());
  n->Print("    Build Time:        %.12s\n", GetBuildTime());
  n->Print("    Build User:        %.16s\n", GetBuildUser());
  if (HasSVNumber() != 0 && svNumber_ != 255) n->Print("    SV Number:         %d\n", svNumber_);

  if (level >= 2) {
    // The end address is exclusive, so the last address inside the range is shown.
    n->Print("    OS Address:        0x%08X-0x%08X\n", GetStartAddress(), GetEndAddress() - 1);
    if (!dyrStyle) {
      if (GetAppStart() == 0) {
        n->Print("    App Start:         * No Application Linked *\n");
      } else {
        n->Print("    App Start:         0x%08X\n", GetAppStart());
      }
      if (GetCompanionBinary() != 0xFFFFFFFFu) {
        (void)FormatVersion(GetCompanionBinary(), 0, text,
                            sizeof(text));  // on a too-small buffer the text is left empty
        n->Print("\n");
        n->Print("    Companion Binary:  %s\n", text);
      }
    }
    n->Print("\n");
    if (From(0x00030010) && GetRAMStart() != 0) {
      n->Print("    RAM usage:         0x%08X-0x%08X\n", GetRAMStart(), GetRAMEnd());
    } else {
      // Without a recorded start, the range begins at the 256 MB boundary below the end:
      // 0x8ABC0000 gives 0x80000000.
      n->Print("    RAM usage:         0x%08X-0x%08X\n", GetRAMEnd() & 0xF0000000u, GetRAMEnd());
    }
    if (GetIRAMEnd() == 0xFFFFFFFFu) {
      n->Print("    IRAM End:          no IRAM!\n");
    } else {
      n->Print("    IRAM End:          0x%08X\n", GetIRAMEnd());
    }
    if (!dyrStyle && From(0x0003000D)) {
      if (GetDspRom2Address() == 0) {
        n->Print("    DSP ROM2 Address:  *not present*\n");
      } else {
        n->Print("    DSP ROM2 Address:  0x%08X\n", GetDspRom2Address());
        n->Print("    DSP ROM2 Size:     0x%08X\n", GetDspRom2Size());
      }
    }
    if (From(0x0003000E)) n->Print("    OS Extended Addr:  0x%08X\n", GetOSExtendedAddress());
    if (!dyrStyle && From(0x0003000B)) n->Print("    LDR Blocks:        0x%08X\n", GetLDRBlocks());
    n->Print("\n");
    if (!dyrStyle) {
      n->Print("    API Checksum:      0x%08X\n", GetAPIChecksum());
      n->Print("    JumpTable (<3):    0x%08X\n", GetJumpTableLow());
      n->Print("    JumpTable (>2):    0x%08X\n\n", GetJumpTableHigh());
    }
  }

  if (!dyrStyle) {
    if (From(0x00030009)) n->Print("    Radio Code:        %s radio code linked\n", GetRadioCodeName(GetRadioCode()));
    if (level >= 2 && From(0x0003000A)) {
      (void)FormatVersion(GetOSAPIVersion(), 1, text, sizeof(text));  // on a too-small buffer the text is left empty
      n->Print("    OS API Version:    %s\n", text);
    }
  }
  if (From(0x0003000C)) {
    (void)FormatVersion(GetSTPProtocolVersion(), 3, text,
                        sizeof(text));  // on a too-small buffer the text is left empty
    // The line is left open here; the blocks after it begin with a newline, and the last print of
    // this method closes it otherwise.
    n->Print("    STP Protocol Ver:  %s (%s)", text, GetOSTypeName(GetSTPProtocolVersion()));
  }

  const int32_t hwvCount = GetHWVCount();
  if (level >= 2 && hwvCount > 0) {
    n->Print("\n    HWV:\n");
    for (int32_t i = 0; i < hwvCount; ++i) {
      const uint8_t* e = GetHWVEntry(i);
      if (!e) break;
      // Class 0xFF ends the list early, and "*none*" appears only when it is the very first entry.
      if (e[0] == 0xFF) {
        if (i == 0) n->Print("        *none*");
        break;
      }
      const char* name = classNames ? classNames(e[0]) : nullptr;
      n->Print("        %s 0x%02X - [0x%02X - 0x%02X], 0x%02X\n", name ? name : kBlankClassName, e[0], e[2], e[3],
               e[1]);
    }
  }

  if (level >= 2 && From(0x0003000F)) {
    n->Print("\n    Version Table:\n");
    const uint64_t start = Word(228), end = start + Word(232);
    ByteView loaded = Loaded();
    for (uint64_t at = start; at + kVersionEntrySize <= end && loaded.Has(at, kVersionEntrySize);
         at += kVersionEntrySize) {
      const uint32_t value = loaded.U32(at);
      const uint16_t kind = loaded.U16(at + 4);
      if (kind == 0) break;
      // An unknown kind is shown raw and ends the listing, whereas FindVersionEntry steps over
      // such entries and keeps searching.
      if (kind >= 14) {
        n->Print("        %s  %d = 0x%08X\n", GetVersionKindLabel(0), kind, value);
        break;
      }
      (void)FormatVersion(value, loaded.U8(at + 6), text,
                          sizeof(text));  // on a too-small buffer the text is left empty
      n->Print("        %s  %s\n", GetVersionKindLabel(kind), text);
    }
  }

  PrintKernel(n, level);
  if (AppLinked()) app_.Print(n, level);
  n->Print("\n");
}

void OS::PrintKernel(Notifier* n, int32_t level) const {
  // Both the address in the OS record and a loaded kernel record are needed.
  if (GetKernelMetricsAddress() == 0 || KernelWord(0) == 0) return;
  char text[kVersionTextSize];
  const uint32_t kernelMetrics = KernelWord(0);
  n->Print("\n");
  (void)FormatVersion(KernelWord(8), kernelMetrics >= 0x00010001 ? 2 : 0, text,
                      sizeof(text));  // on a too-small buffer the text is left empty
  n->Print("    Kernel Version:        %s\n", text);
  if (level < 2) return;
  const char* k = reinterpret_cast<const char*>(kernel_);
  // The precision limits each text to its field, so a field filled to the end needs no terminating
  // NUL.
  n->Print("        Hardware ID:       0x%08X %.64s\n", KernelWord(12), k + 16);
  (void)FormatVersion(kernelMetrics, 1, text, sizeof(text));  // on a too-small buffer the text is left empty
  n->Print("        Metrics Version:   %s\n", text);
  n->Print("        Build Date:        %.16s\n", k + 96);
  n->Print("        Build Time:        %.12s\n", k + 112);
  n->Print("        Build User:        %.16s\n", k + 80);
}

// Both 0 and 0xFFFFFFFF mean no companion binary, and the model rule must also apply to this
// hardware ID.
int32_t HasCompanionBinary(const OS& os) {
  const uint32_t word = os.GetCompanionBinary();
  return ModelRuleApplies(kCompanionBinaryRule, os.GetHardwareID()) && word != 0xFFFFFFFFu && word != 0 ? 1 : 0;
}

// Treats the companion word as an offset into the buffer. It doesn't ask HasCompanionBinary, so a
// word of 0 returns the buffer's own start.
[[nodiscard]] ResultCode GetCompanionBinaryData(const uint8_t* buffer, uint32_t length, const OS& os,
                                                const uint8_t** out) {
  const uint32_t offset = os.GetCompanionBinary();
  // An offset equal to the length passes and gives the end of the buffer, where no byte may be
  // read.
  if (!buffer || !out || offset > length) return Result::kBadParameters;
  *out = buffer + offset;
  return kSuccess;
}

}  // namespace VTX_PXK
