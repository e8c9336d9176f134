/*
 * Edits the partition entries of a simulated device's memory configuration table and lists the
 * packages in its UMP partition. Each edit follows one path: Load decodes the table into a local
 * copy, the limits are checked against it, its words are changed, and Store encodes it back into
 * the device. A refused edit returns before Store, so the device keeps its old table. Partition
 * bounds are inclusive first and last values, in erase blocks except on NOR.
 */
#include "sim/mct_partitions.h"

#include <algorithm>

#include "sim/bootrom_record.h"
#include "sim/device_file.h"
#include "sim/mct_reader.h"

namespace VTX_PXK {
namespace sim {
namespace {

// NAND entry types: OS fixed, OS NV, UMP fixed, file system fixed.
constexpr uint8_t kOsFixed = 27;
constexpr uint8_t kUmpFixed = 36;
constexpr uint8_t kFsFixed = 28;
constexpr uint8_t kOsExtendedUnit = 59;
// NOR entry types: file system fixed and dynamic, OS extension.
constexpr uint8_t kFsFixedNor = 7;
constexpr uint8_t kFsDynamicNor = 8;
constexpr uint8_t kOsExtended = 19;
constexpr uint32_t kUmpMagic = 0x5770A1A9u;
constexpr size_t kUmpHeaderSize = 52;

/// The entries of the device's table with the index of each type's first entry.
struct Table {
  uint32_t version = 0;
  std::vector<MctEntry> entries;
  int Find(uint8_t type) const {
    for (size_t i = 0; i < entries.size(); ++i)
      if (entries[i].type == type) return static_cast<int>(i);
    return -1;
  }
  // An absent word reads as 0. The index must come from a successful Find, since -1 would be cast
  // to a huge subscript.
  uint32_t Word(int index, size_t n) const {
    uint32_t v = 0;
    entries[static_cast<size_t>(index)].Word(n, &v);
    return v;
  }
  void SetWord(int index, size_t n, uint32_t v) {
    Bytes& p = entries[static_cast<size_t>(index)].payload;
    // Word n sits after the payload's two leading bytes, so word 1 needs 2 + 4 * 2 = 10 bytes; a
    // shorter payload is zero-extended first.
    if (p.size() < 2 + 4 * (n + 1)) p.resize(2 + 4 * (n + 1), 0);
    WriteLe32(p, 2 + 4 * n, v);
  }
};

Table Load(const SimDeviceFile& s) {
  Table t;
  ReadLe32(s.mct.data(), s.mct.size(), 4, &t.version);
  t.entries = ReadMctEntries(s.mct);
  return t;
}

/// Makes `t` the active table; the bootrom reports it from now on too.
void Store(SimDeviceFile& s, const Table& t) {
  MctBuilder b(t.version);
  for (const MctEntry& e : t.entries) b.Entry(e.type, e.payload);
  s.mct = b.Finish();
  // The metrics record carries its own copy of the table: word 148 is the copy's byte offset and
  // word 152 its length in 32-bit words. An offset of 0 or a range outside the record skips the
  // update.
  uint32_t at = 0, words = 0;
  ReadLe32(s.metrics.data(), s.metrics.size(), 148, &at);
  ReadLe32(s.metrics.data(), s.metrics.size(), 152, &words);
  if (at && at <= s.metrics.size() && static_cast<uint64_t>(words) * 4 <= s.metrics.size() - at) {
    Bytes m(s.metrics.begin(), s.metrics.begin() + at);
    m.insert(m.end(), s.mct.begin(), s.mct.end());
    while (m.size() % 4) m.push_back(0);
    // An added or removed entry changes the table's size, so the total size at 4 and the table
    // length at 152 are recomputed after padding.
    WriteLe32(m, 4, static_cast<uint32_t>(m.size()));
    WriteLe32(m, 152, static_cast<uint32_t>((m.size() - at) / 4));
    s.metrics = m;
  }
}

// Rounds up and never gives less than one block: 300000 bytes in 131072-byte units take 3 blocks,
// and 0 bytes take 1.
uint32_t Blocks(const SimDeviceFile& s, uint32_t bytes) {
  const uint32_t unit = s.flash.eraseUnit ? s.flash.eraseUnit : 1;
  return std::max<uint32_t>(1, static_cast<uint32_t>((static_cast<uint64_t>(bytes) + unit - 1) / unit));
}

bool Unit(const SimDeviceFile& s) { return s.flash.kind != FlashKind::kNor; }

}  // namespace

bool MctIsResizable(const SimDeviceFile& s) { return Unit(s) && Load(s).Find(kUmpFixed) >= 0; }

bool UpgradeMctToResizable(SimDeviceFile& s) {
  Table t = Load(s);
  const int fs = t.Find(kFsFixed);
  if (!Unit(s) || t.Find(kUmpFixed) >= 0 || fs < 0) return false;
  // The file system has to span at least two blocks, because it gives up its first. With 100 to
  // 499, UMP becomes 100 to 100 and the file system 101 to 499.
  const uint32_t first = t.Word(fs, 0), last = t.Word(fs, 1);
  if (last <= first) return false;
  MctEntry ump;
  ump.type = kUmpFixed;
  ump.payload.assign(10, 0);
  WriteLe32(ump.payload, 2, first);
  WriteLe32(ump.payload, 6, first);
  t.SetWord(fs, 0, first + 1);
  // Inserting shifts the file system entry up by one, so fs is stale from here on and its word had
  // to be set before.
  t.entries.insert(t.entries.begin() + fs, ump);
  Store(s, t);
  return true;
}

bool DowngradeMctFromResizable(SimDeviceFile& s) {
  Table t = Load(s);
  const int ump = t.Find(kUmpFixed), fs = t.Find(kFsFixed);
  if (ump < 0 || fs < 0) return false;
  t.SetWord(fs, 0, t.Word(ump, 0));
  t.entries.erase(t.entries.begin() + ump);
  Store(s, t);
  return true;
}

bool ResizeMctPartition(SimDeviceFile& s, uint32_t kind, uint32_t bytes, std::string* what) {
  Table t = Load(s);
  const int os = t.Find(kOsFixed), ump = t.Find(kUmpFixed), fs = t.Find(kFsFixed);
  if (ump < 0 || fs < 0 || os < 0) return false;
  const uint32_t blocks = Blocks(s, bytes);
  // The entry that follows the OS partition bounds it (OS NV, or the UMP partition).
  uint32_t next = t.Word(ump, 0);
  // Finds the lowest start above the OS partition's own, beginning with UMP's; the types excluded
  // by number don't act as a bound.
  for (const MctEntry& e : t.entries) {
    uint32_t first = 0;
    if (e.type != kOsFixed && e.Word(0, &first) && first > t.Word(os, 0) && first < next && e.type != 38 &&
        e.type != 11 && e.type != 24 && e.type != 50)
      next = first;
  }
  switch (kind) {
    case 0: {
      const uint32_t last = t.Word(os, 0) + blocks - 1;
      if (last >= next) return false;
      t.SetWord(os, 1, last);
      break;
    }
    case 1: {
      const uint32_t last = t.Word(ump, 0) + blocks - 1;
      if (last >= t.Word(fs, 1)) return false;
      t.SetWord(ump, 1, last);
      // The file system moves up only when UMP would overlap it: UMP from 100 with 4 blocks ends
      // at 103, so a start of 101 becomes 104. When UMP shrinks, the file system's start stays
      // put.
      if (t.Word(fs, 0) <= last) t.SetWord(fs, 0, last + 1);
      break;
    }
    case 2: {
      const uint32_t end = t.Word(fs, 1);
      // The first test keeps the unsigned subtraction from wrapping. With an end of 499, 100
      // blocks start at 400, which must lie above UMP's last block.
      if (blocks > end || end - blocks + 1 <= t.Word(ump, 1)) return false;
      t.SetWord(fs, 0, end - blocks + 1);
      break;
    }
    default:
      return false;
  }
  Store(s, t);
  *what = kind == 0 ? "OS" : kind == 1 ? "UMP" : "file system";
  *what += " partition now " + std::to_string(blocks) + " blocks";
  return true;
}

OSExtendedAdd AddOSExtendedPartition(SimDeviceFile& s) {
  Table t = Load(s);
  const bool unit = Unit(s);
  if (t.Find(unit ? kOsExtendedUnit : kOsExtended) >= 0) return OSExtendedAdd::kPresent;
  // NOR: the end word of the dynamic (or fixed) file system; otherwise the
  // last block of the fixed one.
  int fs = unit ? t.Find(kFsFixed) : t.Find(kFsDynamicNor);
  size_t endWord = 1;
  if (fs < 0 && !unit) {
    fs = t.Find(kFsFixedNor);
    endWord = 2;
  }
  if (fs < 0) return OSExtendedAdd::kNoRoom;
  // The end is inclusive: with 499 and 8 blocks the new entry covers 492 to 499 and the file
  // system ends at 491. On NOR the same sum runs on byte addresses.
  const uint32_t end = t.Word(fs, endWord);
  const uint32_t size = unit ? 8u : 0x100000u;
  // The file system keeps at least as much as it gives.
  const uint32_t floor = unit ? t.Word(fs, 0) : static_cast<uint32_t>(s.flash.base);
  if (end < floor || end - floor < 2 * size) return OSExtendedAdd::kNoRoom;
  MctEntry ext;
  ext.type = unit ? kOsExtendedUnit : kOsExtended;
  ext.payload.assign(10, 0);
  WriteLe32(ext.payload, 2, end - size + 1);
  WriteLe32(ext.payload, 6, end);
  t.SetWord(fs, endWord, end - size);
  t.entries.insert(t.entries.begin() + fs + 1, ext);
  Store(s, t);
  return OSExtendedAdd::kAdded;
}

std::vector<UmpInFlash> ReadUmpStore(const SimDeviceFile& s) {
  std::vector<UmpInFlash> out;
  const Table t = Load(s);
  const int ump = t.Find(kUmpFixed);
  if (!Unit(s) || ump < 0) return out;
  const uint64_t unit = s.flash.eraseUnit;
  const uint64_t start = t.Word(ump, 0) * unit;
  const uint64_t end = (static_cast<uint64_t>(t.Word(ump, 1)) + 1) * unit;
  uint64_t at = start;
  while (at + kUmpHeaderSize <= end && at + kUmpHeaderSize <= s.flash.size) {
    Bytes header(kUmpHeaderSize);
    s.contents.Read(at, header.data(), header.size());
    uint32_t magic = 0, headerLength = 0, dataSize = 0, extra = 0;
    ReadLe32(header.data(), header.size(), 0, &magic);
    ReadLe32(header.data(), header.size(), 8, &headerLength);
    ReadLe32(header.data(), header.size(), 12, &dataSize);
    ReadLe32(header.data(), header.size(), 48, &extra);
    const uint64_t size = static_cast<uint64_t>(headerLength) + dataSize + extra;
    // A zero size would keep the loop in place forever, and a package running past the partition
    // ends the list like a wrong magic does. The size is summed in 64 bits so that large fields
    // can't wrap it.
    if (magic != kUmpMagic || size == 0 || at + size > end) break;
    UmpInFlash p;
    p.firstBlock = static_cast<uint32_t>(at / unit);
    // Packages may share a block. With 131072-byte blocks, 200000 bytes from the start of block
    // 100 end in block 101, and the next package begins there at offset 68928.
    p.lastBlock = static_cast<uint32_t>((at + size - 1) / unit);
    p.offset = static_cast<uint32_t>(at % unit);
    p.header = header;
    out.push_back(p);
    at += size;
  }
  return out;
}

}  // namespace sim
}  // namespace VTX_PXK
