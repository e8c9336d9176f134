#pragma once
// Fixture generators for the binary records of the hardware description:
// memory configuration tables, metrics records and ELF note images. They
// follow the format rules directly and use zlib for check words, apart from
// the product's own code.
#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

namespace VTX_PXK {
namespace fixtures {

/// Little-endian byte buffer built by appending or patching fields.
class Bytes {
 public:
  Bytes() {}
  explicit Bytes(size_t size, uint8_t fill = 0) : data_(size, fill) {}
  Bytes& U8(uint8_t v);
  Bytes& U16(uint16_t v);
  Bytes& U32(uint32_t v);
  Bytes& Raw(const std::vector<uint8_t>& v);
  /// Text in a field of `width` bytes, cut or NUL-padded.
  Bytes& Text(const std::string& text, size_t width);
  /// Patches at an offset, growing the buffer when needed.
  Bytes& PutU8(size_t offset, uint8_t v);
  Bytes& PutU16(size_t offset, uint16_t v);
  Bytes& PutU32(size_t offset, uint32_t v);
  Bytes& PutText(size_t offset, const std::string& text, size_t width);
  size_t Size() const { return data_.size(); }
  std::vector<uint8_t>& Vec() { return data_; }
  const std::vector<uint8_t>& Vec() const { return data_; }
  const uint8_t* Data() const { return data_.data(); }

 private:
  std::vector<uint8_t> data_;
};

/// CRC-32 by zlib (the oracle for every check word).
uint32_t ZlibCrc32(const void* data, size_t length);

/// One MCT entry: type, and payload after the 2-byte header. The length byte
/// is 2 + payload size unless `lengthOverride` is given.
struct MctEntry {
  uint8_t type;
  std::vector<uint8_t> payload;
  int lengthOverride = -1;
};

/// Entry whose payload is two bytes (b2, b3) followed by the words.
MctEntry MctWords(uint8_t type, std::initializer_list<uint32_t> words, uint8_t b2 = 0, uint8_t b3 = 0);

/// A whole table: magic, version, entries, then a CRC entry over everything
/// before it and the end word, as this program's tables are built.
std::vector<uint8_t> BuildMct(const std::vector<MctEntry>& entries, uint32_t version = 0x0001001C,
                              bool withCrc = true, bool withEndWord = true);

/// One ELF note as the metrics notes are written: name size, descriptor
/// size, type, a 4-byte name, the descriptor.
std::vector<uint8_t> ElfNote(uint32_t type, const std::vector<uint8_t>& descriptor, uint32_t nameSize = 4,
                             const char name[4] = "VTX");

/// A type-0 descriptor: magic and version.
std::vector<uint8_t> NoteMagicVersion(uint32_t magic, uint32_t version);

/// One section of a fixture ELF image.
struct ElfSection {
  std::string name;
  std::vector<uint8_t> data;
};

/// Offsets inside an image built by BuildElf, for tests that patch it.
struct ElfLayout {
  uint32_t shoff = 0;         ///< section header table
  uint32_t shnum = 0;         ///< null section + given sections + string table
  uint32_t shstrndx = 0;      ///< the string table's index (last)
  std::vector<uint32_t> dataOffset;  ///< per given section
};

/// A little-endian ELF32 file: header, section data, ".shstrtab", and the
/// section header table (a null section first, the string table last).
std::vector<uint8_t> BuildElf(const std::vector<ElfSection>& sections, ElfLayout* layout = nullptr);

}  // namespace fixtures
}  // namespace VTX_PXK
