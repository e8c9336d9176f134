#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace VTX_PXK {

/// Builds secondary-processor flash files, S-record texts and configuration
/// texts from the format rules, independently of the product's writer, so
/// the reader and the writer are checked against the rules themselves.
class CorvelFileFixture {
 public:
  typedef std::vector<uint8_t> Bytes;

  struct Region {
    uint32_t start, length, type;
  };

  explicit CorvelFileFixture(uint32_t magic = 0x3BC3D828u);

  /// Appends a raw block {type, length} with `payload` (length = payload + 8
  /// unless given).
  CorvelFileFixture& Block(uint32_t type, const Bytes& payload, int64_t length = -1);
  CorvelFileFixture& CodeVersion(uint32_t word);
  /// A data block whose bytes follow its head (file offset = right after it).
  CorvelFileFixture& Data(uint32_t address, const Bytes& data);
  /// A data block whose head states `fileOffset`; its bytes are not written.
  CorvelFileFixture& DataAt(uint32_t address, uint32_t count, uint32_t fileOffset);
  /// The script block: `text` scrambled with the shipped key table.
  CorvelFileFixture& Script(const std::string& text);
  CorvelFileFixture& Configuration(const std::vector<uint32_t>& platforms, const std::vector<Region>& regions,
                                   uint32_t chip);
  CorvelFileFixture& End();

  const Bytes& bytes() const { return bytes_; }
  uint32_t size() const { return static_cast<uint32_t>(bytes_.size()); }

  /// Scrambling as the rule says: byte 0 picks key position 4 × byte 0, every
  /// later byte is XORed with the next key byte, wrapping at 1024.
  static Bytes Scramble(const Bytes& plain, size_t count);
  /// One Motorola S-record (S1, S2 or S3 by `kind`) with its checksum.
  static std::string SRecord(int kind, uint32_t address, const Bytes& data);
  static void PutU32(Bytes* out, uint32_t v);

 private:
  Bytes bytes_;
};

}  // namespace VTX_PXK
