#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

namespace VTX_PXK {

/// The CRC-32 of each window of a range of a file's bytes, taken as the
/// bytes were checked (a file CRC, a parse), so that the bytes read from the
/// file again later, to be sent or verified, can be held to the checked
/// ones: a file another program rewrote in between does not pass.
class CheckedWindows {
 public:
  /// Bytes per window (the last one may be shorter).
  static constexpr uint64_t kWindow = 64u << 10;

  /// Ready to take the `size` bytes of the range from its start.
  explicit CheckedWindows(uint64_t size = 0) : size_(size) { crcs_.reserve(static_cast<size_t>(WindowCount())); }

  uint64_t Size() const { return size_; }
  uint64_t WindowCount() const { return (size_ + kWindow - 1) / kWindow; }
  /// Takes the next `n` bytes of the range, in order.
  void Feed(const uint8_t* bytes, uint64_t n);
  /// Whether every byte of the range has been taken.
  bool IsComplete() const { return fed_ == size_; }
  /// The CRC register (started at 0xFFFFFFFF, not complemented) over the
  /// whole range, once complete.
  uint32_t Register() const { return whole_; }
  /// Whether the window starting at `offset` (a multiple of kWindow) holds
  /// `bytes` (its whole length) as checked.
  bool Matches(uint64_t offset, const uint8_t* bytes, uint64_t n) const;

 private:
  uint64_t size_;
  uint64_t fed_ = 0;
  uint32_t current_ = 0xFFFFFFFFu;  // the window being taken
  uint32_t whole_ = 0xFFFFFFFFu;
  std::vector<uint32_t> crcs_;
};

}  // namespace VTX_PXK
