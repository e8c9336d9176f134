#pragma once
#include <cstdint>
#include <map>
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
  void EraseAll() { chunks_.clear(); }
  /// Ranges [start, end) that hold anything but the erase value, merged.
  std::map<uint64_t, uint64_t> UsedRanges() const;

  /// The side file: magic, size, erase value, records {offset, length,
  /// bytes} of the used chunks and a closing check word. Saved atomically.
  bool Save(const std::string& path, std::string* error) const;
  /// A missing file loads as an erased flash of the present size.
  bool Load(const std::string& path, std::string* error);

 private:
  bool InRange(uint64_t offset, uint64_t n) const { return offset <= size_ && n <= size_ - offset; }
  void DropIfErased(uint64_t index);

  uint64_t size_;
  uint8_t erase_;
  std::map<uint64_t, Bytes> chunks_;  // chunk index -> kChunk bytes
};

/// Writes `data` to `path` through a temporary file and a rename, so a
/// reader sees either the old or the new file, never half of one.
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
