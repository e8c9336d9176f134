#pragma once
#include <cstdint>
#include <map>
#include <set>
#include <string>

#include "sim/le_bytes.h"

namespace VTX_PXK {
namespace sim {

/// The bytes of a simulated flash, held sparsely: chunks that hold only the
/// erase value are not stored. Offsets count from the start of the flash.
class FlashContents {
 public:
  static constexpr uint32_t kChunk = 0x10000;

  FlashContents(uint64_t size = 0, uint8_t eraseValue = 0xFF) : size_(size), erase_(eraseValue) {}

  uint64_t Size() const { return size_; }
  uint8_t EraseValue() const { return erase_; }
  /// Re-shapes the flash; every byte becomes erased.
  void Reset(uint64_t size, uint8_t eraseValue);

  /// False when the range lies outside the flash.
  bool Read(uint64_t offset, uint8_t* out, uint64_t n) const;
  bool Write(uint64_t offset, const uint8_t* data, uint64_t n);
  bool Erase(uint64_t offset, uint64_t n);
  void EraseAll();
  /// Ranges [start, end) that hold anything but the erase value, merged.
  std::map<uint64_t, uint64_t> UsedRanges() const;

  /// The side file: magic, size, erase value, then records {offset,
  /// length, bytes, check word} of the used chunks, a later record of a
  /// chunk standing for it over an earlier one. Saved atomically.
  bool Save(const std::string& path, std::string* error) const;
  /// Brings the side file up to date by appending records of the chunks
  /// changed since it was last saved or loaded, so that a change costs what
  /// it touched, not the whole flash; the whole file is saved instead when
  /// it is not the one last saved or loaded, or would outgrow what a file
  /// of this flash may hold. Process death between records loses only the
  /// record being appended (a cut-off last record is ignored on load).
  bool SaveChanges(const std::string& path, std::string* error);
  /// A missing file loads as an erased flash of the present size.
  bool Load(const std::string& path, std::string* error);

 private:
  bool InRange(uint64_t offset, uint64_t n) const { return offset <= size_ && n <= size_ - offset; }
  void DropIfErased(uint64_t index);
  /// The bytes a side file of this flash holds at most.
  uint64_t MaxFileBytes() const;
  void AppendRecord(std::string& s, uint64_t index) const;
  void MarkSynced(const std::string& path, uint64_t fileBytes) const;

  uint64_t size_;
  uint8_t erase_;
  std::map<uint64_t, Bytes> chunks_;  // chunk index -> kChunk bytes
  // What the side file last saved or loaded holds, as far as this object
  // knows: its path and length, and the chunks changed since. Kept up by
  // the saves, which do not change the contents themselves.
  mutable std::string syncedPath_;
  mutable uint64_t syncedBytes_ = 0;
  mutable std::set<uint64_t> changed_;
  mutable std::set<uint64_t> held_;  // chunks whose last record in the file holds data
};

/// Writes `data` to `path` through a temporary file and a rename, so a
/// reader sees either the old or the new file, never half of one. The
/// temporary file has no name until it is whole (where the file system
/// allows), so a writer killed while writing leaves none behind.
bool WriteFileAtomically(const std::string& path, const std::string& data, std::string* error);
/// The most a file that ReadWholeFile reads may hold unless told otherwise.
constexpr uint64_t kMaxReadFileBytes = 256u << 20;
/// Reads the regular file `path` whole when it holds at most `maxBytes`.
/// The open does not wait (a FIFO would wait for a writer) and anything but
/// a regular file is refused at once, so that no read waits or grows
/// without end. On failure `*why` (when given) says why and errno is that
/// of the open (ENOENT: there is no such file) or EINVAL.
bool ReadWholeFile(const std::string& path, std::string* data, std::string* why = nullptr,
                   uint64_t maxBytes = kMaxReadFileBytes);

}  // namespace sim
}  // namespace VTX_PXK
