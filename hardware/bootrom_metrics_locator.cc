#include "hardware/bootrom_metrics_locator.h"

#include <cstring>
#include <initializer_list>

#include "core/byte_view.h"

namespace VTX_PXK {

namespace {

/// Outcome of one probe: not this container, this container and its
/// offset, or this container with a locator that fails.
enum class Probe { kNotMine, kFound, kFailed };

constexpr uint32_t kTocItemSize = 32;
constexpr uint32_t kTocMaxItems = 16;
constexpr uint32_t kTocTableSize = 512;
constexpr uint32_t kAttributeTableOffset = 48;
constexpr uint32_t kAttributeTableEntries = 1018;

// ---------------------------------------------------------------- TIM header

Probe ProbeTim(ByteView f, uint32_t* offset) {
  uint32_t version, id;
  if (!f.ReadU32(0, &version) || !f.ReadU32(4, &id)) return Probe::kNotMine;
  if (id != kTimHeaderId || version < 0x30101) return Probe::kNotMine;
  if (f.Size() < (version > 0x30200 ? 184u : 176u)) return Probe::kNotMine;

  const uint64_t n = f.U32(44), k = f.U32(52);
  if (n == 0) return Probe::kFailed;
  const uint64_t entrySize = version > 0x30200 ? 64 : 60;
  const uint64_t headerEnd = k + n * entrySize + 56;
  if (headerEnd % 4 != 0) return Probe::kFailed;
  for (uint64_t i = 0; i < n; ++i) {
    const uint64_t at = 56 + i * entrySize;
    uint32_t entryId, next, image;
    if (!f.ReadU32(at, &entryId) || !f.ReadU32(at + 4, &next) || !f.ReadU32(at + 8, &image)) break;
    if ((entryId == kTimImageIdOBMI || entryId == kTimImageIdOBMP) && next == 0xFFFFFFFFu) {
      if (image < headerEnd) return Probe::kFailed;
      *offset = image;
      return Probe::kFound;
    }
  }
  return Probe::kFailed;
}

// ------------------------------------------- configuration-header table of contents

/// The kind of table at `base`: 1 "MLO", 2 "CHSETTINGS", 0 neither.
int TocKind(ByteView f, uint64_t base) {
  const uint8_t* name = f.At(base + 20, 4);
  if (name != nullptr && memcmp(name, "MLO", 4) == 0) return 1;
  name = f.At(base + 20, 11);
  if (name != nullptr && memcmp(name, "CHSETTINGS", 11) == 0) return 2;
  return 0;
}

/// start + size of the item with the largest start; false without items or on overflow.
bool TocEnd(ByteView f, uint64_t base, uint64_t* end) {
  bool any = false;
  uint32_t bestStart = 0, bestSize = 0;
  for (uint32_t i = 0; i < kTocMaxItems; ++i) {
    uint32_t start, size;
    if (!f.ReadU32(base + i * kTocItemSize, &start) || !f.ReadU32(base + i * kTocItemSize + 4, &size)) break;
    if (start == 0xFFFFFFFFu && size == 0xFFFFFFFFu) break;
    if (!any || start > bestStart) {
      bestStart = start;
      bestSize = size;
      any = true;
    }
  }
  if (!any) return false;
  *end = static_cast<uint64_t>(bestStart) + bestSize;
  return *end <= 0xFFFFFFFFull;
}

Probe ProbeToc(ByteView f, uint32_t* offset) {
  if (f.Size() <= kTocTableSize) return Probe::kNotMine;
  const int kind = TocKind(f, 0);
  if (kind == 0) return Probe::kNotMine;
  uint64_t value;
  if (kind == 1) {
    if (!TocEnd(f, 0, &value)) return Probe::kFailed;
  } else if (TocKind(f, kTocTableSize) != 0) {
    if (!TocEnd(f, kTocTableSize, &value)) return Probe::kFailed;
    value += kTocTableSize;
  } else {
    uint32_t word;
    if (!f.ReadU32(kTocTableSize, &word)) return Probe::kFailed;
    value = static_cast<uint64_t>(word) + kTocTableSize;
  }
  if (value <= 0x8000) {
    value = 0x8000;
  } else {
    if (value >= 0xFFFFF001ull) return Probe::kFailed;
    value = (value + 0xFFF) & ~0xFFFull;
  }
  *offset = static_cast<uint32_t>(value);
  return Probe::kFound;
}

// -------------------------------------- signed boot header behind a partition table

bool PairAt(ByteView f, uint64_t at) {
  uint32_t a, b;
  return f.ReadU32(at, &a) && f.ReadU32(at + 4, &b) && a == kSignedHeaderMagic0 && b == kSignedHeaderMagic1;
}

bool HeaderAt(ByteView f, uint64_t at) {
  uint32_t a;
  return PairAt(f, at) || (f.ReadU32(at, &a) && a == kSignedHeaderLegacy);
}

Probe ProbeSignedHeader(ByteView f, uint32_t* offset) {
  uint64_t base;
  uint32_t word;
  if (HeaderAt(f, 0)) {
    base = 0;
  } else if (f.ReadU32(512, &word) && word == kGptSignatureWord) {
    base = 0x4400;
  } else if (HeaderAt(f, 512)) {
    base = 512;
  } else {
    return Probe::kNotMine;
  }
  for (uint64_t at : {base + 0x2000, base + 0x2800, base}) {
    if (!PairAt(f, at)) continue;
    uint32_t rel;
    if (!f.ReadU32(at + 20, &rel)) return Probe::kFailed;
    const uint64_t value = base + rel;
    if (value > 0xFFFFFFFFull) return Probe::kFailed;
    *offset = static_cast<uint32_t>(value);
    return Probe::kFound;
  }
  if (f.ReadU32(base, &word) && word == kSignedHeaderLegacy) {
    *offset = static_cast<uint32_t>(base + 40);
    return Probe::kFound;
  }
  return Probe::kFailed;
}

// ------------------------------------------------------ attribute-table header

Probe ProbeAttributeTable(ByteView f, uint32_t* offset) {
  uint32_t a, b;
  if (!f.ReadU32(0, &a) || !f.ReadU32(4, &b) || a != kAttributeHeaderMagic0 || b != kAttributeHeaderMagic1) {
    return Probe::kNotMine;
  }
  uint32_t key;
  switch (f.U32(8)) {
    case 1:
      key = 348;
      break;
    case 2:
      key = 196;
      break;
    default:
      return Probe::kFailed;
  }
  uint64_t block = 512;
  for (uint32_t i = 0; i < kAttributeTableEntries; ++i) {
    uint32_t k, v;
    const uint64_t at = kAttributeTableOffset + 8ull * i;
    if (!f.ReadU32(at, &k) || !f.ReadU32(at + 4, &v)) break;
    if (k != key) continue;
    if (v == 4 || v == 5 || v == 8) block = 2048;
    break;
  }
  const uint64_t second = static_cast<uint64_t>(f.U32(16)) * block;
  uint32_t c, d;
  if (!f.ReadU32(second, &c) || !f.ReadU32(second + 4, &d)) return Probe::kFailed;
  if (c != kAttributeSecondMagic0 || d != kAttributeSecondMagic1) return Probe::kFailed;
  const uint64_t value = second + block;
  if (value > 0xFFFFFFFFull) return Probe::kFailed;
  *offset = static_cast<uint32_t>(value);
  return Probe::kFound;
}

// ------------------------------------------------------------ the small tags

Probe ProbeMiniBootrom(ByteView f, uint32_t* offset) {
  if (f.Size() < 52) return Probe::kNotMine;
  if (memcmp(f.At(32, 16), " Mini-bootrom   ", 16) != 0) return Probe::kNotMine;
  const uint32_t value = f.U32(48);
  if (value % 4 != 0) return Probe::kFailed;
  *offset = value;
  return Probe::kFound;
}

Probe ProbeBootromWord(ByteView f, uint32_t* offset) {
  if (f.Size() < 264 || f.U32(kBootromWordOffset) != kBootromWordMarker) return Probe::kNotMine;
  *offset = 2048;
  return Probe::kFound;
}

}  // namespace

bool ClaimsBootromContainer(const uint8_t* head, size_t headSize, uint64_t fileSize) {
  if (headSize < kBootromContainerHeadSize && headSize < fileSize) return true;
  ByteView f(head, headSize);
  uint32_t a = 0, b = 0, word = 0;
  // The conditions under which each probe answers other than "not mine".
  if (f.ReadU32(0, &a) && f.ReadU32(4, &b) && b == kTimHeaderId && a >= 0x30101) return true;
  if (fileSize > kTocTableSize && TocKind(f, 0) != 0) return true;
  if (HeaderAt(f, 0) || (f.ReadU32(512, &word) && word == kGptSignatureWord) || HeaderAt(f, 512)) return true;
  if (f.ReadU32(0, &a) && f.ReadU32(4, &b) && a == kAttributeHeaderMagic0 && b == kAttributeHeaderMagic1) return true;
  const uint8_t* tag = f.At(32, 16);
  if (fileSize >= 52 && tag != nullptr && memcmp(tag, " Mini-bootrom   ", 16) == 0) return true;
  if (fileSize >= 264 && f.ReadU32(kBootromWordOffset, &word) && word == kBootromWordMarker) return true;
  return false;
}

bool LocateBootromMetrics(const uint8_t* bytes, uint64_t size, uint32_t* offset) {
  uint32_t found = 0;
  if (offset) *offset = 0;
  ByteView f(bytes, size);
  for (Probe (*probe)(ByteView, uint32_t*) :
       {ProbeTim, ProbeToc, ProbeSignedHeader, ProbeAttributeTable, ProbeMiniBootrom, ProbeBootromWord}) {
    switch (probe(f, &found)) {
      case Probe::kNotMine:
        continue;
      case Probe::kFailed:
        return false;
      case Probe::kFound:
        if (offset) *offset = found;
        return true;
    }
  }
  return true;
}

}  // namespace VTX_PXK
