// Writing plant files: the inverse of PlantFileImage::Parse.
#include <zlib.h>

#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "core/byte_view.h"
#include "crypto/crc32.h"
#include "images/part_bytes.h"
#include "images/plant_file_image.h"

namespace VTX_PXK {

namespace {

// Lays the parts of a plant image out as one block of bytes: a magic and version, one segment for
// each valid part, and an end segment with a CRC. Serialize first plans the segments, then adds up
// their sizes, and only then allocates and writes, so that the buffer is sized once. The
// compressed form builds the same bytes in a temporary buffer and wraps them in a zlib stream
// behind a short head. Saving to a path or a stream serializes into memory first and then hands
// the result on.
constexpr uint64_t k4GiB = 0x100000000ull;
// Seven 32-bit words, at offsets 0 to 24, precede the zlib stream.
constexpr uint32_t kCompressedHeadSize = 28;

/// One segment to write: its type, version word and payload (a head block
/// of up to 40 bytes written before the part's bytes, for the file-system
/// and NV headers). The part's bytes are taken from wherever it holds them.
struct SegmentPlan {
  uint32_t type;
  uint32_t version;
  // Points into buffers local to Serialize and is null when there is no head block, so a plan must
  // not outlive that call.
  const uint8_t* head;
  uint32_t headSize;
  FileImage* part;
  // Taken when the plan is made. The buffer is sized from it, so the part must not change size
  // before it is written.
  uint64_t dataSize;
};

bool Present(const FileImage& part) { return part.IsValid(); }

}  // namespace

// Starts from the highest version the form and the UMP parts call for and steps down while the
// parts that need it are absent. Each test relies on the value the line before left, so their
// order matters. An uncompressed image with a DSP OS but no UMP parts or OS extension goes from
// 0x10007 to 0x10006 to 0x10005 and stops there.
uint32_t PlantFileImage::GetWriteVersion(PlantFileForm form) {
  const bool compress = form == PlantFileForm::kCompressed;
  uint32_t valid = 0;
  for (uint32_t i = 0; i < umps_.GetPartCount(); ++i) {
    const UMPFileImage* part = umps_.GetPart(i);
    // The same test as in Serialize, so a part that gets no segment does not raise the version.
    if (part != nullptr && part->IsValid()) ++valid;
  }
  uint32_t version = valid != 0 ? 0x10008u : 0x10007u;
  // No later step lowers 0x10007, so a compressed image without UMP parts keeps it whatever else
  // it holds.
  if (!compress && version == 0x10007u) version = 0x10006u;
  if (version == 0x10006u && !Present(osExt_)) version = 0x10005u;
  if (version == 0x10005u && !Present(dspos_)) version = 0x10004u;
  if (version == 0x10004u && !Present(app_) && !Present(importTable_) && !Present(exportTable_) &&
      !Present(failureTable_))
    version = 0x10003u;
  if (version == 0x10003u && !Present(labels_)) version = 0x10001u;
  if (version == 0x10001u && !Present(qcnv_)) version = 0x10000u;
  return version;
}

// In the compressed form the output is not touched until the stream is ready. In the uncompressed
// form it is resized early and freed again if a part cannot be read.
ResultCode PlantFileImage::Serialize(FileImage* out, PlantFileForm form) {
  const bool compress = form == PlantFileForm::kCompressed;
  if (out == nullptr) return Result::kInternalError;
  const uint32_t version = GetWriteVersion(form);

  // Declared outside the plan's blocks because the plan keeps pointers to these buffers until the
  // write loop has copied them.
  uint8_t fsHeader[kFileSystemHeaderSize] = {};
  uint8_t nvHeader[kQCNVHeaderSize] = {};
  std::vector<SegmentPlan> plan;
  auto add = [&plan](uint32_t type, uint32_t word, FileImage& part, const uint8_t* head, uint32_t headSize) {
    plan.push_back({type, word, head, headSize, &part, part.GetSize()});
  };
  if (Present(bootrom_)) add(kPlantSegmentBootrom, bootrom_.GetBootrom().GetVersion(), bootrom_, nullptr, 0);
  if (Present(os_)) add(kPlantSegmentOS, os_.GetOS().GetVersion(), os_, nullptr, 0);
  if (Present(dspos_)) add(kPlantSegmentDSPOS, dspos_.GetDSPOS().GetVersion(), dspos_, nullptr, 0);
  if (Present(osExt_)) add(kPlantSegmentOSExt, osExt_.GetHeaderVersion(), osExt_, nullptr, 0);
  if (Present(fileSystem_)) {
    fileSystem_.BuildHeader(fsHeader);
    add(kPlantSegmentFileSystem, kFileSystemHeaderVersion, fileSystem_, fsHeader, kFileSystemHeaderSize);
  }
  if (Present(swPartList_)) add(kPlantSegmentSwPartList, 0, swPartList_, nullptr, 0);
  if (Present(labels_)) add(kPlantSegmentLabels, 0x10000u, labels_, nullptr, 0);
  if (Present(qcnv_)) {
    ResultCode rc = qcnv_.BuildHeader(nvHeader);
    if (rc != kSuccess) return rc;
    add(kPlantSegmentQCNV, qcnv_.GetDataVersion(), qcnv_, nvHeader, kQCNVHeaderSize);
  }
  if (Present(app_)) add(kPlantSegmentApp, app_.GetApp().GetVersion(), app_, nullptr, 0);
  if (Present(exportTable_)) add(kPlantSegmentExportTable, 0, exportTable_, nullptr, 0);
  if (Present(importTable_)) add(kPlantSegmentImportTable, 0, importTable_, nullptr, 0);
  if (Present(failureTable_)) add(kPlantSegmentFailureTable, 0, failureTable_, nullptr, 0);
  // The version word comes out of the part's own bytes, which takes a reader. Without one the
  // whole write fails rather than leaving the part out.
  if (Present(corvel_)) {
    const CorvelFileReader* reader = GetCorvelFileReader();
    if (reader == nullptr) return Result::kFileNotValid;
    uint32_t codeVersion = 0;
    ResultCode rc = reader->ReadCodeVersion(corvel_.GetData(), corvel_.GetSize(), &codeVersion);
    if (rc != kSuccess) return rc;
    add(kPlantSegmentCorvel, codeVersion, corvel_, nullptr, 0);
  }
  for (uint32_t i = 0; i < umps_.GetPartCount(); ++i) {
    UMPFileImage* part = umps_.GetPart(i);
    if (part == nullptr || !part->IsValid()) continue;
    add(kPlantSegmentUMP, part->GetHeader().GetVersion(), *part, nullptr, 0);
  }
  if (Present(ldr_)) add(kPlantSegmentLDRAppend, 1, ldr_, nullptr, 0);

  uint64_t total = kPlantHeaderSize + kPlantEndSegmentSize;
  for (const SegmentPlan& s : plan) {
    total += kPlantSegmentHeadSize + s.headSize + s.dataSize;
    // Segment lengths and the total are stored in 32 bits. Staying below 4 GiB keeps the casts
    // further down from cutting them.
    if (total >= k4GiB) return Result::kInternalError;
  }

  std::vector<uint8_t> plain;
  uint8_t* bytes = nullptr;
  if (compress) {
    // The uncompressed image is only an intermediate: keep it off the output.
    try {
      plain.resize(static_cast<size_t>(total));
    } catch (const std::bad_alloc&) {
      return Result::kOutOfMemory;
    }
    bytes = plain.data();
  } else {
    ResultCode rc = out->SetSize(total, DataStorage::kAllocate);
    if (rc != kSuccess) return rc;
    // The segments are written through a raw pointer, so the output must have its buffer in
    // memory.
    if (!out->IsValid() || out->GetData() == nullptr) return Result::kInternalError;
    bytes = out->GetData();
  }
  MutableByteView view(bytes, total);
  view.PutU32(0, kPlantMagic);
  view.PutU32(4, version);
  // Advances by the same amounts that were summed into the total, so after the loop exactly the
  // end segment's room is left.
  uint64_t at = kPlantHeaderSize;
  for (const SegmentPlan& s : plan) {
    const uint64_t payload = s.headSize + s.dataSize;
    view.PutU32(at, s.type);
    // The stored length is the payload plus 16: a 100-byte part without a head block is recorded
    // as 116.
    view.PutU32(at + 4, static_cast<uint32_t>(payload + 16));
    view.PutU32(at + 8, s.version);
    at += kPlantSegmentHeadSize;
    if (s.headSize != 0) std::memcpy(bytes + at, s.head, s.headSize);
    at += s.headSize;
    // A part read where it lies in its file is read from there, a piece at a time.
    ResultCode rc = ReadPartBytes(*s.part, 0, s.dataSize, bytes + at);
    if (rc != kSuccess) {
      if (!compress) out->FreeData();  // no half-written file is left as if it were good
      return rc;
    }
    at += s.dataSize;
  }
  // Covers everything from the magic up to the end segment, so it must be computed after the last
  // part is written. The register is stored as returned.
  const uint32_t reg = Crc32Update(0xFFFFFFFFu, bytes, at);
  view.PutU32(at, kPlantSegmentEnd);
  view.PutU32(at + 4, 20);
  view.PutU32(at + 8, 0);
  view.PutU32(at + 12, reg);
  if (!compress) return kSuccess;

  // The magic and version stay outside the stream because they are written again in front of it.
  // The end segment and its CRC are compressed with the rest.
  const uLong source = static_cast<uLong>(total - kPlantHeaderSize);
  // The worst-case size for this input, so the stream cannot run out of room. The compress call
  // then replaces it with the real length, which the lines below use.
  uLongf packed = compressBound(source);
  std::unique_ptr<uint8_t[]> stream(new (std::nothrow) uint8_t[packed]);
  if (!stream) return Result::kOutOfMemory;
  if (::compress(stream.get(), &packed, bytes + kPlantHeaderSize, source) != Z_OK) return Result::kOutOfMemory;
  const uint64_t written = static_cast<uint64_t>(packed) + kCompressedHeadSize;
  if (written >= k4GiB) return Result::kInternalError;
  ResultCode rc = out->SetSize(written, DataStorage::kAllocate);
  if (rc != kSuccess) return rc;
  if (!out->IsValid() || out->GetData() == nullptr) return Result::kInternalError;
  MutableByteView file(out->GetData(), written);
  file.PutU32(0, kPlantMagic);
  file.PutU32(4, version);
  file.PutU32(8, kPlantSegmentCompressed);
  file.PutU32(12, 24);
  file.PutU32(16, 1);
  file.PutU32(20, 1);
  // The size of the uncompressed image with its header, so inflating the stream yields
  // kPlantHeaderSize bytes fewer than this.
  file.PutU32(24, static_cast<uint32_t>(total));
  std::memcpy(out->GetData() + kCompressedHeadSize, stream.get(), packed);
  return kSuccess;
}

// The file is opened for writing only after serialization has succeeded, so a failure there leaves
// an existing file at the path as it was.
ResultCode PlantFileImage::SaveImageFile(const char* path, PlantFileForm form) {
  if (path == nullptr) return Result::kBadParameters;
  FileImage image;
  ResultCode rc = Serialize(&image, form);
  if (rc != kSuccess) return rc;
  return image.SaveFile(path, OutputFileMode::kReplace);
}

// Nothing is sent to the stream unless the whole image could be built.
ResultCode PlantFileImage::WriteStream(FILE* file, PlantFileForm form) {
  if (file == nullptr) return Result::kBadParameters;
  FileImage image;
  ResultCode rc = Serialize(&image, form);
  if (rc != kSuccess) return rc;
  return image.WriteStream(file);
}

}  // namespace VTX_PXK
