/*
 * Writes a readable report of a loaded container to a Notifier. Print leads: it names the
 * contents, hands over to PrintV2 for header version 2.0 or later and to PrintV1 for the older
 * headers, then ends with the signers. All three read the parsed record and change nothing in it.
 * The level sets the depth: below 2, the chunk listings leave out runs and mappings.
 */
#include "images/tesk_file_image.h"

#include <cstring>

#include "core/byte_view.h"
#include "hardware/version_format.h"
#include "images/tesk_file_image_internal.h"

// The report FILEINFO prints of a container.

namespace VTX_PXK {

using namespace tesk_detail;

namespace {

/// A text field of `width` bytes that need not be terminated.
int TextWidth(const uint8_t* p, size_t width) {
  // The result serves as the precision of "%.*s", which has to be an int. A 32-byte field with
  // "ABC" and a zero gives 3; one without a zero gives 32, so printing stops at the field's end.
  return static_cast<int>(strnlen(reinterpret_cast<const char*>(p), width));
}

}  // namespace

// Prints nothing without a notifier or a loaded container. `classNames` may be null and is only
// passed on to PrintV2.
void TESKFileImage::Print(Notifier* n, int32_t level, HWVClassNamer classNames) const {
  if (!n || !record_->loaded) return;
  const TESKRecord& r = *record_;
  n->Print("\nTESK");
  n->Print(r.hasV2 ? "v1/v2 Hybrid" : "v1");
  n->Print(" File\n");
  if (hasIFS_ || hasOS_ || hasRadio_ || hasUserFS_) {
    n->Print("    containing:");
    const struct {
      bool set;
      const char* format;
    } flags[] = {{hasIFS_, "%sIFS"}, {hasOS_, "%sOS"}, {hasRadio_, "%sRadio"}, {hasUserFS_, "%sUser File System"}};
    const char* sep = " ";
    for (const auto& f : flags) {
      if (!f.set) continue;
      // Each format begins with a "%s" that takes the separator, so IFS and Radio together give
      // "containing: IFS, Radio".
      n->Print(f.format, sep);
      sep = ", ";
    }
    n->Print("\n\n");
  }
  if (r.headerVersion >= kV2) PrintV2(n, level, classNames);
  // The version-1 headers of a hybrid container repeat what the newer ones cover, so they appear
  // only at level 2.
  if (!r.hasV2 || level == 2) PrintV1(n, level);
  n->Print("    Signature Trailer:\n");
  if (r.isSigned) {
    ByteView block(r.signatureBlock, sizeof(r.signatureBlock));
    n->Print("       EC521_512 Signer: 0x%08X (%.*s)\n", block.U32(kEC512Start + kSignerIdOffset),
             TextWidth(r.signatureBlock + kEC512Start, kSignerNameSize), r.signatureBlock + kEC512Start);
    // Both trailers have the same layout, so the second is read with the same field offsets from
    // its own start: the name at 188, the signer ID at 188 + 32 = 220.
    n->Print("       EC521_256 Signer: 0x%08X (%.*s)\n", block.U32(kEC256Start + kSignerIdOffset),
             TextWidth(r.signatureBlock + kEC256Start, kSignerNameSize), r.signatureBlock + kEC256Start);
  } else {
    n->Print("       unsigned\n");
  }
}

// One text buffer serves every version number here, so each must be printed before the next is
// formatted.
void TESKFileImage::PrintV2(Notifier* n, int32_t level, HWVClassNamer classNames) const {
  const TESKRecord& r = *record_;
  char text[kVersionTextSize];
  // The metrics are read by fixed byte offsets. The text fields follow each other without gaps: 20
  // + 16 = 36, 36 + 12 = 48, 48 + 12 = 60, 60 + 64 = 124, where the hardware ID begins. A full
  // field therefore has no terminator before its neighbour, which is why TextWidth bounds them.
  if (hasIFS_) {
    ByteView m(osMetrics_, sizeof(osMetrics_));
    (void)FormatVersion(m.U32(128), 8, text, sizeof(text));  // on a too-small buffer the text is left empty
    n->Print("    IFS/OS Version:        %s\n", text);
    n->Print("        Hardware ID:       0x%08X %.*s\n", m.U32(124), TextWidth(osMetrics_ + 60, 64), osMetrics_ + 60);
    (void)FormatVersion(m.U32(0), 1, text, sizeof(text));  // on a too-small buffer the text is left empty
    n->Print("        Metrics Version:   %s\n", text);
    n->Print("        Build Date:        %.*s\n", TextWidth(osMetrics_ + 36, 12), osMetrics_ + 36);
    n->Print("        Build Time:        %.*s\n", TextWidth(osMetrics_ + 48, 12), osMetrics_ + 48);
    n->Print("        Build User:        %.*s\n", TextWidth(osMetrics_ + 20, 16), osMetrics_ + 20);
    (void)FormatVersion(m.U32(212), 3, text, sizeof(text));  // on a too-small buffer the text is left empty
    n->Print("        STP Protocol Ver:  %s (%s)\n", text, GetOSTypeName(m.U32(212)));
    n->Print("\n");
  }
  (void)FormatVersion(r.v2.version, 1, text, sizeof(text));  // on a too-small buffer the text is left empty
  n->Print("    Header Version:        %s\n", text);
  n->Print("       Num Chunk Headers:  %u\n", r.v2.chunkCount);
  n->Print("       Headers Length:     %u\n", r.v2.headersLength);
  if (r.v2Chunks.empty()) return;
  n->Print("\n");
  for (const TESKV2Chunk& c : r.v2Chunks) {
    n->Print("    Chunk Header:\n");
    n->Print("       Type:          0x%02X\n", c.type);
    // Below level 2 a chunk shows its type alone.
    if (level < 2) continue;
    n->Print("       Header Length: %u\n", c.headerLength);
    n->Print("       Num Records:   %u\n", c.runCount);
    n->Print("       Block Size:    %u\n", c.blockSize);
    for (const TESKHWVMapping& m : c.mappings) {
      n->Print("          HWV Mapping:\n");
      n->Print("            ID: 0x%08X\n", m.id);
      n->Print("            HWV Entries:\n");
      for (const HWVRule& e : m.entries) {
        // Both a missing callback and a class it has no name for end up as an empty name, since
        // "%s" must not get a null pointer.
        const char* name = classNames ? classNames(e.classId) : nullptr;
        n->Print("        %s %04X - [0x%02X - 0x%02X], 0x%02X\n", name ? name : "", e.classId, e.minimum, e.maximum,
                 e.flags);
      }
    }
    for (const TESKV2RunRecord& run : c.runs)
      n->Print("          Run Rec Block: %i, (%u block%s)\n", static_cast<int>(run.startBlock), run.blockCount,
               run.blockCount == 1 ? "" : "s");
  }
}

// Start blocks are printed as the records hold them, without the base block that GetRegion adds,
// so the two can differ.
void TESKFileImage::PrintV1(Notifier* n, int32_t level) const {
  const TESKRecord& r = *record_;
  n->Print("\n ** Legacy Headers **\n\n");
  n->Print("    Header Version:        %u\n", r.v1.version);
  n->Print("       Num Chunk Headers:  %u\n", r.v1.chunkCount);
  n->Print("       Headers Length:     %u\n", r.v1.headersLength);
  n->Print("       Data Checksum:      %u\n", r.v1.dataChecksum);
  // The summary above is printed at every level; the chunks need level 2 or more.
  if (level < 2 || r.v1Chunks.empty()) return;
  n->Print("\n");
  for (const TESKV1Chunk& c : r.v1Chunks) {
    n->Print("    Chunk Header:\n");
    n->Print("       Num Records: %u\n", c.runCount);
    n->Print("       Block Size:  %u\n", c.blockSize);
    n->Print("       Device/Part: %u/%u\n", c.deviceNumber, c.partNumber);
    n->Print("       Checksum:    %u\n", c.checksum);
    n->Print("       Flags:       0x%08X\n", c.flags);
    for (const TESKV1RunRecord& run : c.runs)
      n->Print("          Run Rec Block: %i (%u block%s)\n", static_cast<int>(run.startBlock), run.blockCount,
               run.blockCount == 1 ? "" : "s");
  }
}

}  // namespace VTX_PXK
