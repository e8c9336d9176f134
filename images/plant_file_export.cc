// Exporting the parts of a plant image to separate files and SHA-1 digest files.
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "core/output_file.h"
#include "images/plant_file_image.h"

namespace VTX_PXK {

namespace {

constexpr size_t kMaxBaseLength = 1000;
constexpr size_t kUMPNameLength = 32;

/// One run of bytes of an output file.
struct Chunk {
  const uint8_t* data;
  uint64_t size;
};

/// Writes the chunks one after another into a new `path`: the file is
/// complete or, on any failure, absent (or left as it was).
[[nodiscard]] ResultCode WriteChunks(const std::string& path, const std::vector<Chunk>& chunks) {
  for (const Chunk& p : chunks)
    if (p.data == nullptr && p.size != 0) return Result::kInternalError;
  OutputFile out;
  if (!out.Open(path, false)) return Result::kOpenFailed;
  for (const Chunk& p : chunks) {
    if (p.size != 0 && fwrite(p.data, 1, static_cast<size_t>(p.size), out.Stream()) != p.size) {
      out.Abandon();
      return Result::kWriteFailed;
    }
  }
  return out.Commit() ? kSuccess : Result::kWriteFailed;
}

/// A stored part name as a file-name suffix that stays in the base's folder:
/// every character outside letters, digits, '.', '_' and '-' becomes '_', and
/// a name that would be only dots is prefixed with '_'.
std::string SafeName(const char* name) {
  std::string out;
  for (size_t i = 0; i < kUMPNameLength && name[i] != '\0'; ++i) {
    const unsigned char c = static_cast<unsigned char>(name[i]);
    const bool plain =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
    out.push_back(plain ? static_cast<char>(c) : '_');
  }
  if (out.find_first_not_of('.') == std::string::npos) out.insert(out.begin(), '_');
  return out;
}

/// The base cut to 1023 characters; false for a null or too long base.
bool BaseOf(const char* base, std::string* out) {
  if (base == nullptr) return false;
  const size_t n = strnlen(base, kMaxBaseLength + 1);
  if (n > kMaxBaseLength) return false;
  out->assign(base, n);
  return true;
}

}  // namespace

ResultCode PlantFileImage::ExportParts(const char* baseName, PartExport form) {
  const bool raw = form == PartExport::kRaw;
  std::string base;
  if (!BaseOf(baseName, &base)) return Result::kBadParameters;
  ResultCode rc = kSuccess;
  auto save = [&](FileImage& part, const char* suffix) -> ResultCode {
    if (!part.IsValid()) return kSuccess;
    return part.SaveFile((base + suffix).c_str(), OutputFileMode::kReplace);
  };
  if ((rc = save(bootrom_, "-br.bin")) != kSuccess) return rc;
  if (os_.IsValid()) {
    if (raw && ldr_.IsValid()) {
      rc = WriteChunks(base + "-os", {{os_.GetData(), os_.GetSize()}, {ldr_.GetData(), ldr_.GetSize()}});
    } else {
      rc = save(os_, "-os");
    }
    if (rc != kSuccess) return rc;
  }
  if ((rc = save(dspos_, "-dspos")) != kSuccess) return rc;
  if ((rc = save(osExt_, "-osext")) != kSuccess) return rc;
  if (fileSystem_.IsValid() && (rc = fileSystem_.SaveImageFile((base + "-fs.dmp").c_str())) != kSuccess) return rc;
  if (qcnv_.IsValid() && (rc = qcnv_.SaveImageFile((base + "-qcnv.bin").c_str())) != kSuccess) return rc;
  if ((rc = save(app_, "-app.bin")) != kSuccess) return rc;
  if ((rc = save(importTable_, "-import.txt")) != kSuccess) return rc;
  if ((rc = save(exportTable_, "-export.txt")) != kSuccess) return rc;
  if ((rc = save(failureTable_, "-failure.txt")) != kSuccess) return rc;
  if (corvel_.IsValid()) {
    if (raw) {
      const CorvelFileReader* reader = GetCorvelFileReader();
      if (reader == nullptr) return Result::kFileNotValid;
      rc = reader->WriteFlashBinary(corvel_.GetData(), corvel_.GetSize(), (base + "-corvel").c_str(), false);
    } else {
      rc = save(corvel_, "-corvel");
    }
    if (rc != kSuccess) return rc;
  }
  if (umps_.GetPartCount() != 0) {
    if (raw) {
      // One new file holding every part; an older export is replaced, not appended to.
      std::vector<Chunk> chunks;
      for (uint32_t i = 0; i < umps_.GetPartCount(); ++i) {
        UMPFileImage* part = umps_.GetPart(i);
        if (part == nullptr || !part->IsValid()) return Result::kInvalidObject;
        chunks.push_back({part->GetData(), part->GetSize()});
      }
      if ((rc = WriteChunks(base + "-ump", chunks)) != kSuccess) return rc;
    } else {
      for (uint32_t i = 0; i < umps_.GetPartCount(); ++i) {
        UMPFileImage* part = umps_.GetPart(i);
        if (part == nullptr || !part->IsValid()) continue;
        const std::string name = "-" + SafeName(part->GetHeader().GetName().c_str()) + ".ump";
        if ((rc = part->SaveFile((base + name).c_str(), OutputFileMode::kReplace)) != kSuccess) return rc;
      }
    }
  }
  if (!raw && (rc = save(ldr_, "-LDRAppend.bin")) != kSuccess) return rc;
  return kSuccess;
}

ResultCode PlantFileImage::WriteHashFiles(const char* baseName) {
  std::string base;
  if (!BaseOf(baseName, &base)) return Result::kBadParameters;
  ResultCode rc = kSuccess;
  if (os_.IsValid()) {
    if (ldr_.IsValid()) {
      // The digest of the OS as the device holds it: its bytes followed by the LDR bytes.
      FileImage joined;
      const uint64_t osSize = os_.GetSize();
      const uint64_t ldrSize = ldr_.GetSize();
      if (os_.GetData() == nullptr || ldr_.GetData() == nullptr) return Result::kInternalError;
      if ((rc = joined.SetSize(osSize + ldrSize, DataStorage::kAllocate)) != kSuccess) return rc;
      if ((rc = joined.WriteData(0, osSize, os_.GetData())) != kSuccess) return rc;
      if ((rc = joined.WriteData(osSize, ldrSize, ldr_.GetData())) != kSuccess) return rc;
      rc = joined.WriteHashFile((base + "-os.sha").c_str());
    } else {
      rc = os_.WriteHashFile((base + "-os.sha").c_str());
    }
    if (rc != kSuccess) return rc;
  }
  if (dspos_.IsValid() && (rc = dspos_.WriteHashFile((base + "-dspos.sha").c_str())) != kSuccess) return rc;
  if (osExt_.IsValid() && (rc = osExt_.WriteHashFile((base + "-osext.sha").c_str())) != kSuccess) return rc;
  if (corvel_.IsValid()) {
    const CorvelFileReader* reader = GetCorvelFileReader();
    if (reader == nullptr) return Result::kFileNotValid;
    rc = reader->WriteDigestFile(corvel_.GetData(), corvel_.GetSize(), (base + "-corvel.sha").c_str());
    if (rc != kSuccess) return rc;
  }
  if (umps_.GetPartCount() != 0 && (rc = umps_.WriteHashFile((base + "-ump.sha").c_str())) != kSuccess) return rc;
  return kSuccess;
}

}  // namespace VTX_PXK
