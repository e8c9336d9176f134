/*
 * Reads a text of alternating names and hexadecimal values into a list that can be searched by
 * exact name. LoadFile brings the whole file into memory and passes it to Parse, which calls
 * ReadToken twice for each entry. Parse appends to the entries already held and does not clear
 * them, so a second call adds to the first.
 */
#include "images/api_table.h"
#include "platform/input_file.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

namespace VTX_PXK {
namespace {

// One end character closes a token, so two spaces in a row produce an empty token between them. A
// tab is not an end character; inside the kept part of a token it makes the token unprintable.
bool IsTokenEnd(char c) { return c == '\0' || c == '\n' || c == '\r' || c == ' '; }
bool IsPrintable(char c) { return static_cast<unsigned char>(c) >= 0x20 && static_cast<unsigned char>(c) <= 0x7E; }

// Reads the token at *pos into `out` (cut to 79 characters) and skips its
// terminator, plus the character after a carriage return. False when a kept
// character is not printable.
bool ReadToken(const char* text, size_t length, size_t* pos, char out[kApiNameSize]) {
  size_t n = 0;
  bool printable = true;
  size_t p = *pos;
  for (; p < length && !IsTokenEnd(text[p]); ++p) {
    // Characters past the 79th are consumed, so the next token starts in the right place, but they
    // are neither stored nor checked.
    if (n < kApiNameSize - 1) {
      if (!IsPrintable(text[p])) printable = false;
      out[n++] = text[p];
    }
  }
  out[n] = '\0';
  if (p < length) {
    // Treats "\r\n" as one line end; otherwise the newline would be read as an empty token and
    // names and values would swap places.
    bool cr = text[p] == '\r';
    ++p;
    if (cr && p < length) ++p;
  }
  *pos = p;
  return printable;
}

}  // namespace

const char* ApiTable::GetKindName(int32_t kind) {
  switch (kind) {
    case kApiImportTable:
      return "Import Table";
    case kApiExportTable:
      return "Export Table";
    case kApiFailureTable:
      return "Failure Table";
    default:
      return "";
  }
}

ResultCode ApiTable::Parse(const char* text, size_t length) {
  if (text == nullptr || length == 0) return Result::kFileNotValid;
  ResultCode result = Result::kFileNotValid;
  size_t pos = 0;
  // A name with no value after it gets an empty value token, which becomes 0. "Foo 1F\r\n" gives
  // one entry, Foo with value 31.
  while (pos < length && text[pos] != '\0') {
    ApiEntry entry;
    std::memset(&entry, 0, sizeof(entry));
    if (!ReadToken(text, length, &pos, entry.name)) return Result::kFileNotValid;
    char value[kApiNameSize];
    if (!ReadToken(text, length, &pos, value)) return Result::kFileNotValid;
    // A value that does not read as hexadecimal counts as 0.
    unsigned int v = 0;
    // The width limits the read to eight characters, so "123456789" yields 0x12345678.
    if (std::sscanf(value, "%08X", &v) != 1) v = 0;
    entry.value = v;
    try {
      entries_.push_back(entry);
    } catch (const std::bad_alloc&) {
      return Result::kOutOfMemory;
    }
    result = kSuccess;
  }
  return result;
}

ResultCode ApiTable::LoadFile(const char* path) {
  if (path == nullptr) return Result::kBadParameters;
  FILE* file = OpenInputFile(path);
  if (file == nullptr) return Result::kOpenFailed;
  std::unique_ptr<FILE, int (*)(FILE*)> closer(file, std::fclose);
  if (std::fseek(file, 0, SEEK_END) != 0) return Result::kSeekFailed;
  long size = std::ftell(file);
  if (size < 0) return Result::kFileNotValid;
  if (std::fseek(file, 0, SEEK_SET) != 0) return Result::kSeekFailed;
  // The extra byte holds the terminator. An empty file still gets a buffer, and Parse then refuses
  // its zero length.
  std::unique_ptr<char[]> buffer(new (std::nothrow) char[static_cast<size_t>(size) + 1]);
  if (!buffer) return Result::kOutOfMemory;
  size_t n = static_cast<size_t>(size);
  if (n != 0 && std::fread(buffer.get(), 1, n, file) != n) return Result::kReadFailed;
  buffer[n] = '\0';
  return Parse(buffer.get(), n);
}

const ApiEntry* ApiTable::FindByName(const char* name) const {
  if (name == nullptr) return nullptr;
  // The comparison is case-sensitive. The returned pointer leads into the vector, so a later Parse
  // that adds entries can invalidate it.
  for (const ApiEntry& e : entries_)
    if (std::strcmp(e.name, name) == 0) return &e;
  return nullptr;
}

void ApiTable::Print(Notifier* notifier, int32_t level) const {
  if (notifier == nullptr) return;
  notifier->Print("API Table: %s\n", GetKindName(kind_));
  if (level > 1) notifier->Print("    Number of APIs:    %d\n\n", static_cast<int>(entries_.size()));
}

}  // namespace VTX_PXK
