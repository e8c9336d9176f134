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
std::vector<uint8_t> BuildMct(const std::vector<MctEntry>& entries, uint32_t version = 0x0001001C, bool withCrc = true,
                              bool withEndWord = true);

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
  uint32_t shoff = 0;                ///< section header table
  uint32_t shnum = 0;                ///< null section + given sections + string table
  uint32_t shstrndx = 0;             ///< the string table's index (last)
  std::vector<uint32_t> dataOffset;  ///< per given section
};

/// A little-endian ELF32 file: header, section data, ".shstrtab", and the
/// section header table (a null section first, the string table last).
std::vector<uint8_t> BuildElf(const std::vector<ElfSection>& sections, ElfLayout* layout = nullptr);

/// Fields of an OS metrics record. The variable part is laid out after the
/// 244 fixed bytes: the HWV table, the package text, then the version table;
/// their offset fields point there unless overridden.
struct OsMetricsFields {
  uint32_t version = 0x00030011;
  uint32_t start = 0x01010000, end = 0x01800000, ramEnd = 0x80FFFFFF;
  std::string buildUser = "builder", buildDate = "Jan 02 2025", buildTime = "12:34:56";
  std::string hardwareName = "Test Board";
  uint32_t hardwareId = 0x00004101, osVersion = 0x05060708, iramEnd = 0xFFFFFFFF, appStart = 0;
  uint32_t apiChecksum = 0x11223344, jumpLow = 0x01010100, jumpHigh = 0x01010200;
  uint16_t bands = 0;
  uint32_t kernelAddress = 0, companion = 0, fsCode = 0x04000000, svAddress = 0, fatCode = 0;
  uint32_t radioCode = 2, osApi = 0x00020003, ldrBlocks = 0x01700000, stp = 0x01000204;
  uint32_t dspRom2 = 0, dspRom2Size = 0, osExtended = 0, ramStart = 0, codeSignature = 0;
  std::vector<std::vector<uint8_t>> hwv;  ///< 4-byte rules
  bool withPackage = true;
  std::string package = "pkg 1.0";
  struct VersionEntry {
    uint32_t value;
    uint16_t kind;
    uint8_t layout;
  };
  std::vector<VersionEntry> versions;
  int64_t hwvOffset = -1, hwvCount = -1, packageOffset = -1, versionOffset = -1, versionLength = -1;
  int64_t lengthField = -1;  ///< default: the record's size
};
std::vector<uint8_t> BuildOsMetrics(const OsMetricsFields& f);

/// A kernel metrics record (124 bytes).
std::vector<uint8_t> BuildKernelMetrics(uint32_t version, uint32_t kernelVersion, uint32_t hardwareId,
                                        const std::string& name = "Kernel Board");

/// Fields of an application metrics record (112 bytes).
struct AppMetricsFields {
  uint32_t version = 0x00010007, length = 112;
  uint32_t mapStart = 0x01400000, mapEnd = 0x01500000, ramEnd = 0x81000000, iramEnd = 0x81000004;
  uint32_t cMain = 0x01400100, appVersion = 0x01020304;
  std::string buildUser = "appuser", buildDate = "Feb 03 2025", buildTime = "01:02:03";
  uint32_t apiChecksum = 0xAABBCCDD, ramStart = 0, iramStart = 0, jumpLow = 0x01400200, jumpHigh = 0x01400300;
  uint32_t appFs = 0x0A010203, osApi = 0x00020001, appType = 1, appFsSize = 0x20000;
  uint8_t layout = 0;
};
std::vector<uint8_t> BuildAppMetrics(const AppMetricsFields& f);

/// A DSP OS metrics record (44 bytes).
struct DspMetricsFields {
  uint32_t version = 0x00010005, length = 44, dspVersion = 0x02038005, kernelAddress = 0;
  uint32_t start = 0x02000000, end = 0x020FFFFF, overlay = 0x02100000, overflowStart = 0x02200000;
  uint32_t overflowEnd = 0x02210000, ldrBlocks = 0x02300000, radioCode = 6;
};
std::vector<uint8_t> BuildDspMetrics(const DspMetricsFields& f);

/// A RAM-loader metrics record: 48 fixed bytes, then the HWV rules.
struct RamImageFields {
  uint32_t version = 0x00010009, protocol = 0x00020001, imageType = 2, transport = 2, ramSize = 0x40000;
  uint32_t auth = 3, pxkVersion = 0x030A0000, flags = 1, blockMap = 4;
  std::vector<std::vector<uint8_t>> hwv;
  int64_t hwvOffset = -1, hwvCount = -1, lengthField = -1;
};
std::vector<uint8_t> BuildRamImageMetrics(const RamImageFields& f);

}  // namespace fixtures
}  // namespace VTX_PXK
