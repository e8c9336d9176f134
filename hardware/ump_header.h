#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

#include "core/result_code.h"

namespace VTX_PXK {

constexpr uint32_t kUMPHeaderSize = 52;
constexpr uint32_t kUMPHeaderMagic = 0x5770A1A9;

/// The 52-byte little-endian header of a UMP package, as a file holds it and
/// as the device reports it for each stored partition. Fields past the
/// bytes supplied read as zero.
class UMPHeader {
 public:
  UMPHeader() { Clear(); }

  void Clear();
  /// Copies min(length, 52) bytes and zero-fills the rest.
  void Set(const uint8_t* bytes, size_t length);
  const uint8_t* GetBytes() const { return raw_; }

  uint32_t GetMagic() const;
  uint32_t GetVersion() const;
  /// Length of the header as recorded in it (may differ from 52).
  uint32_t GetHeaderLength() const;
  /// Data size: the ELF length of a package.
  uint32_t GetDataSize() const;
  /// Additional length: the trailer length of a package.
  uint32_t GetAdditionalLength() const;
  /// The 32-byte name field, up to its first zero.
  std::string GetName() const;
  /// The raw 32 name bytes (not necessarily zero-terminated).
  const char* GetNameField() const { return reinterpret_cast<const char*>(raw_ + 16); }

  /// Magic and version family: 0, or 4 when either is wrong.
  [[nodiscard]] ResultCode CheckMagicAndVersion() const;
  /// Header length against the minor version: 0, or 2 when a length below
  /// 52 comes with a minor of 2 or more, or one above 52 with a minor below 3.
  [[nodiscard]] ResultCode CheckHeaderLength() const;

 private:
  uint8_t raw_[kUMPHeaderSize];
};

}  // namespace VTX_PXK
