#pragma once
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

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
  /// The number that ties a side file to its device file (0: none); a side
  /// file of another number is one a replaced device left (one without a
  /// number matches any).
  uint64_t FileId() const { return fileId_; }
  void SetFileId(uint64_t id) { fileId_ = id; }

  /// False when the range lies outside the flash.
  bool Read(uint64_t offset, uint8_t* out, uint64_t n) const;
  bool Write(uint64_t offset, const uint8_t* data, uint64_t n);
  bool Erase(uint64_t offset, uint64_t n);
  void EraseAll();
  /// Ranges [start, end) that hold anything but the erase value, merged.
  std::map<uint64_t, uint64_t> UsedRanges() const;
  /// The chunks that hold data.
  uint64_t LiveChunks() const { return chunks_.size(); }

  /// The side file: magic, size, erase value, file number, then records
  /// {offset, length, bytes, check word} of the used chunks (an erased
  /// chunk's without bytes), a later record of a chunk standing for it over
  /// an earlier one. Every save ends with a commit record {magic, file
  /// number, where the save's records start, check word}. Saved whole,
  /// atomically.
  bool Save(const std::string& path, std::string* error) const;
  /// Brings the side file up to date by appending records of the chunks
  /// whose bytes changed since it was last saved or loaded, so that a change
  /// costs what it touched, not the whole flash; their commit is written
  /// once they are on the disk. The file is saved whole instead when it is
  /// not the one last saved or loaded, or when its records would pass
  /// MostFileBytes. An append that fails is taken back.
  bool SaveChanges(const std::string& path, std::string* error);
  /// Reads the side file record by record, holding only the live chunks. A
  /// missing file, or one a replaced device left, loads as an erased flash.
  /// The flash is what the records before the last good commit say; what
  /// follows it is an append that did not finish (cut short, pages zeroed
  /// as a crash leaves them): it is left out (DroppedTailBytes). A bad
  /// record with a good commit after it is damage. In the forms without
  /// commits a tail that is not a whole good record, and from which no good
  /// record follows, is an unfinished append.
  bool Load(const std::string& path, std::string* error);
  /// The bytes of an unfinished append the last Load left out.
  uint64_t DroppedTailBytes() const { return droppedTail_; }
  /// The line that tells what the last Load of `path` left out ("" where
  /// it left nothing out).
  std::string DroppedTailNotice(const std::string& path) const;
  /// Whether the last Load found a side file of another device (and left it out).
  bool IgnoredOtherFile() const { return ignoredOther_; }
  /// The most a side file of these contents holds before it is saved whole:
  /// twice the bytes of the live chunks, the header and one commit record.
  uint64_t MostFileBytes() const;

 private:
  bool InRange(uint64_t offset, uint64_t n) const { return offset <= size_ && n <= size_ - offset; }
  void DropIfErased(uint64_t index);
  void MarkSynced(const std::string& path, uint64_t fileBytes) const;
  void BuildRecord(uint64_t index, Bytes* record) const;
  void Forget();
  bool LoadFile(int fd, uint64_t fileBytes, const std::string& path, std::string* error);

  uint64_t size_;
  uint8_t erase_;
  uint64_t fileId_ = 0;
  std::map<uint64_t, Bytes> chunks_;  // chunk index -> kChunk bytes
  // What the side file last saved or loaded holds, as far as this object
  // knows: its path and length, and the chunks changed since. Kept up by
  // the saves, which do not change the contents themselves.
  mutable std::string syncedPath_;
  mutable uint64_t syncedBytes_ = 0;
  mutable std::set<uint64_t> changed_;
  mutable std::set<uint64_t> held_;  // chunks whose last record in the file holds data
  uint64_t droppedTail_ = 0;
  bool ignoredOther_ = false;
};

/// A file being made beside `path` that replaces it only when committed, so
/// a reader sees either the old or the new file, never half of one. It has
/// no name until it is committed (where the file system allows); a named
/// one carries the writer's process id, so that the next holder of the
/// device's lock removes what a killed writer left (RemoveDeadWritersFiles).
class PendingFile {
 public:
  PendingFile() = default;
  PendingFile(const PendingFile&) = delete;
  PendingFile& operator=(const PendingFile&) = delete;
  ~PendingFile() { Discard(); }

  bool Open(const std::string& path, std::string* error);
  /// Appends bytes; on failure `*error` says why and the file is discarded.
  bool Append(const void* data, size_t n, std::string* error);
  /// Makes it the file `path`.
  bool Commit(std::string* error);
  void Discard();

 private:
  bool Fail(const std::string& what, std::string* error);

  int fd_ = -1;
  std::string path_;
  std::string named_;  // its temporary name, on a file system without unnamed files
  uint64_t at_ = 0;
};

/// Writes `data` to `path` through a PendingFile.
bool WriteFileAtomically(const std::string& path, const std::string& data, std::string* error);
/// The temporary name beside `path` of writer `pid`'s attempt `attempt`,
/// shortened where needed so that it fits in a file name.
std::string TemporaryName(const std::string& path, long pid, unsigned attempt);
/// Removes the temporary files beside each of `paths` (files of one folder,
/// looked through once) that writers no longer running left (killed between
/// naming a file and renaming it).
void RemoveDeadWritersFiles(const std::vector<std::string>& paths);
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
