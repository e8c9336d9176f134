#pragma once
#include <cstdint>

#include "core/byte_view.h"

namespace VTX_PXK {

constexpr uint32_t kElfHeaderSize = 52;
constexpr uint32_t kElfSectionHeaderSize = 40;
constexpr uint32_t kNoteMetricsSize = 184;
constexpr uint32_t kNoteMetricsMagic = 0x44AA1234u;

/// The metrics a UMP partition's ELF image carries in its ".note.vtx"
/// section, gathered note by note into one 184-byte record.
struct NoteMetricsRecord {
  uint8_t bytes[kNoteMetricsSize] = {};

  ByteView View() const { return ByteView(bytes, sizeof(bytes)); }
  uint32_t GetMagic() const { return View().U32(0); }
  uint32_t GetVersion() const { return View().U32(4); }
  const uint8_t* GetAppUUID() const { return bytes + 28; }     ///< 16 bytes
  const uint8_t* GetVendorUUID() const { return bytes + 44; }  ///< 16 bytes
  const uint8_t* GetBuildDate() const { return bytes + 80; }   ///< 12 bytes, maybe unterminated
  const uint8_t* GetBuildTime() const { return bytes + 92; }   ///< 12 bytes, maybe unterminated
  uint32_t GetTypeFiveWord() const { return View().U32(140); }
};

/// Collects the notes of a metrics note section into `record`; false for a
/// malformed note or a section that does not end exactly after its last note.
bool ParseMetricsNotes(const uint8_t* notes, uint64_t length, NoteMetricsRecord* record);

/// Reads the ELF32 image inside a UMP partition: checks its header, finds
/// the ".note.vtx" section and parses its notes into a NoteMetricsRecord.
class ElfImage {
 public:
  ElfImage() {}
  virtual ~ElfImage() {}

  /// True when the header is good, the note section exists and its notes parse.
  bool Open(const uint8_t* image, uint64_t length);
  const NoteMetricsRecord& GetMetrics() const { return metrics_; }

  /// Index of the section named `name` (names compared with their
  /// terminator), looked up in the string table of `stringTable`; -1 if none.
  int32_t FindSection(const char* name, const uint8_t* stringTable) const;
  bool ParseNoteSection(int32_t index);
  /// The header test alone (of the copy Open took).
  bool CheckHeader() const;
  /// Copies section header `index` of the image being opened.
  bool GetSectionHeader(uint8_t* out, uint32_t index) const;

 private:
  ByteView HeaderView() const { return ByteView(header_, sizeof(header_)); }

  ByteView image_;  // set only while Open runs
  uint8_t header_[kElfHeaderSize] = {};
  NoteMetricsRecord metrics_;
};

}  // namespace VTX_PXK
