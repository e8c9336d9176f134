/*
 * Parses a TESK container from a C file, a caller's stream or a block of memory into a TESKRecord.
 * The open methods wrap their input in a TESKSource, whose offsets count from the container start,
 * and hand it to Parse. Parse runs the step helpers in a fixed order, because later steps use what
 * earlier ones leave in the record: the header length bounds the version-2 headers, and the summed
 * run sizes locate the trailer. Read failures stop the parse at once, while a failed header block
 * or trailer check is held as the result. The open methods then set the loaded flag from that
 * result.
 */
#include "images/tesk_file_image.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <utility>

#include "core/byte_view.h"
#include "images/in_memory_stream_buf.h"
#include "images/tesk_file_image_internal.h"
#include "platform/input_file.h"

namespace VTX_PXK {

using namespace tesk_detail;

namespace {

// Adds run sizes taken from the headers. A wrapped sum would look small and pass the size check in
// PayloadFitsContainer, so an overflowing sum stays at the maximum: with b = 20, an a above the
// maximum minus 20 gives the maximum.
uint64_t SaturatingAdd(uint64_t a, uint64_t b) {
  return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max() : a + b;
}

// Tells a blank signature field from a filled one for ReadTrailer; an empty range counts as blank.
bool AllFF(const uint8_t* p, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    if (p[i] != 0xFF) return false;
  }
  return true;
}

}  // namespace

/// Where a parse reads from: the container inside a C file or a stream,
/// addressed from the container start.
class TESKSource {
 public:
  virtual ~TESKSource() {}
  // Sets the position for the next Read, counted from the container start and not from the start
  // of the file.
  virtual bool Seek(uint64_t offset) = 0;
  // True means the full `size` bytes arrived; a short read is a failure. A read also moves the
  // position on by `size`, which ReadV1Chunks relies on, as it never seeks.
  virtual bool Read(void* buffer, size_t size) = 0;
  /// The container length.
  virtual bool Length(uint64_t* length) = 0;
};

namespace {

// Adds `base_` to each offset, so the parser need not know that the container may lie in the
// middle of a file. The FILE is borrowed and stays open.
class FileSource : public TESKSource {
 public:
  FileSource(FILE* file, uint64_t base, uint64_t length) : file_(file), base_(base), length_(length) {}
  bool Seek(uint64_t offset) override {
    if (offset > static_cast<uint64_t>(std::numeric_limits<off_t>::max()) - base_) return false;
    return fseeko(file_, static_cast<off_t>(base_ + offset), SEEK_SET) == 0;
  }
  // A zero-length read succeeds without touching the file.
  bool Read(void* buffer, size_t size) override { return size == 0 || ReadInput(file_, buffer, size) == size; }
  bool Length(uint64_t* length) override {
    // A length given by the caller is reported as it stands, without measuring the file; 0 means
    // measure.
    if (length_ != 0) {
      *length = length_;
      return true;
    }
    // Measures from the base to the end of the file: 1000 bytes with a base of 200 give 800, and a
    // base of 1200 gives 0 instead of a wrapped difference. The position is left at the end, so
    // the next step has to seek.
    if (fseeko(file_, 0, SEEK_END) != 0) return false;
    const off_t end = ftello(file_);
    if (end < 0) return false;
    *length = static_cast<uint64_t>(end) > base_ ? static_cast<uint64_t>(end) - base_ : 0;
    return true;
  }

 private:
  FILE* file_;
  uint64_t base_;
  uint64_t length_;
};

// Takes stream position 0 as the container start and borrows the stream, which must outlive this
// object.
class StreamSource : public TESKSource {
 public:
  explicit StreamSource(std::istream& stream) : stream_(stream) {}
  bool Seek(uint64_t offset) override {
    // Checked before the cast, since a larger value would not fit the signed streamoff.
    if (offset > static_cast<uint64_t>(std::numeric_limits<std::streamoff>::max())) return false;
    // A short read leaves the fail bit set, and seekg does nothing on a failed stream, so the
    // state is cleared first.
    stream_.clear();
    stream_.seekg(static_cast<std::streamoff>(offset), std::ios_base::beg);
    return !stream_.fail();
  }
  bool Read(void* buffer, size_t size) override {
    if (size == 0) return true;
    stream_.read(static_cast<char*>(buffer), static_cast<std::streamsize>(size));
    return !stream_.fail() && static_cast<size_t>(stream_.gcount()) == size;
  }
  bool Length(uint64_t* length) override {
    stream_.clear();
    stream_.seekg(0, std::ios_base::end);
    // tellg gives -1 on failure, hence the test for a negative end beside the one for the stream
    // state.
    const std::streamoff end = stream_.tellg();
    if (stream_.fail() || end < 0) return false;
    *length = static_cast<uint64_t>(end);
    return true;
  }

 private:
  std::istream& stream_;
};

}  // namespace

// The record exists from construction on, so the accessors can use `record_` without a null check
// even before anything is opened.
TESKFileImage::TESKFileImage() : record_(new TESKRecord) {}

// TESKRecord declares `ownedStream` after `ownedBuffer`; members are destroyed in reverse order,
// so the stream goes before the buffer it reads from.
TESKFileImage::~TESKFileImage() {}

// The record changes hands by pointer, so a trailer pointer obtained earlier stays valid but now
// belongs to the other image. The metrics are an array inside the object and are exchanged byte by
// byte, so a pointer from GetOSMetrics stays with its object and sees the new contents.
void TESKFileImage::Swap(TESKFileImage& other) noexcept {
  record_.swap(other.record_);
  for (size_t i = 0; i < kOSMetricsSize; ++i) std::swap(osMetrics_[i], other.osMetrics_[i]);
  std::swap(hasIFS_, other.hasIFS_);
  std::swap(hasOS_, other.hasOS_);
  std::swap(hasRadio_, other.hasRadio_);
  std::swap(hasUserFS_, other.hasUserFS_);
}

// The pointer refers to the record's own string and lasts until the path is changed or the record
// is destroyed.
const char* TESKFileImage::GetFileName() const { return record_->path.empty() ? nullptr : record_->path.c_str(); }

const uint8_t* TESKFileImage::GetSignatureTrailer(uint16_t* length) const {
  // ReadTrailer keeps a well-formed trailer even when a signature in it is blank; `isSigned` is
  // false then, and the caller gets null.
  if (!record_->isSigned || record_->trailer.empty()) {
    if (length) *length = 0;
    return nullptr;
  }
  // The cast loses nothing, because ReadTrailer stores no trailer longer than kTESKMaxTrailerSize,
  // which is 8192.
  if (length) *length = static_cast<uint16_t>(record_->trailer.size());
  return record_->trailer.data();
}

// Resets the parse results in the record. The offset, path and owned stream are left alone: the
// offset is set just before Parse calls this, and in OpenMemory the parse is about to read from
// the owned stream. The target partition also survives, being a caller's setting and not a parse
// result.
void TESKFileImage::ClearContents() {
  TESKRecord& r = *record_;
  r.loaded = false;
  r.isSigned = false;
  r.payloadSize = 0;
  r.containerLength = 0;
  r.headersLength = 0;
  r.regionCount = 0;
  r.headerVersion = 0;
  r.v1 = TESKV1MainHeader();
  r.v1Chunks.clear();
  r.hasV2 = false;
  r.v2 = TESKV2MainHeader();
  r.v2Chunks.clear();
  memset(r.signatureBlock, 0, sizeof(r.signatureBlock));
  r.trailer.clear();
}

ResultCode TESKFileImage::ExtractMetrics(std::istream& stream, Notifier* notifier) {
  notifier = OrNullNotifier(notifier);
  notifier->Message(MessageLevel::kWarning, "ExtractMetrics istream variant is deprecated\n");
  StreamSource source(stream);
  // The stream is taken as the container itself, so there is no base to remember.
  record_->offset = 0;
  return Parse(source, notifier);
}

// Leaves `loaded` false even on success, because Parse clears it and the open methods are the ones
// that set it. The caller keeps the file and has to close it.
ResultCode TESKFileImage::ExtractMetricsFromFile(FILE* file, Notifier* notifier, uint64_t offset, uint64_t length) {
  if (!file) return Result::kBadParameters;
  FileSource source(file, offset, length);
  // Stored for GetPayloadOffset; the parse itself gets the base through the source.
  record_->offset = offset;
  return Parse(source, notifier);
}

ResultCode TESKFileImage::OpenStream(std::istream& stream, Notifier* notifier) {
  // Drops what an earlier open left behind, so the record does not point at another container's
  // buffer or path. The stream goes before the buffer it may be using.
  record_->ownedStream.reset();
  record_->ownedBuffer.reset();
  record_->path.clear();
  const ResultCode rc = ExtractMetrics(stream, notifier);
  record_->loaded = rc == kSuccess;
  return rc;
}

ResultCode TESKFileImage::OpenMemory(const void* data, size_t size, Notifier* notifier) {
  record_->ownedStream.reset();
  // The old stream is already gone here, so replacing the buffer cannot leave a stream that refers
  // to a destroyed one. The new buffer has to exist before the stream built on it.
  record_->ownedBuffer.reset(new InMemoryStreamBuf(data, size));
  record_->ownedStream.reset(new std::istream(record_->ownedBuffer.get()));
  record_->path.clear();
  // Goes through the same stream path as OpenStream, but the record keeps the stream and its
  // buffer after the parse.
  const ResultCode rc = ExtractMetrics(*record_->ownedStream, notifier);
  record_->loaded = rc == kSuccess;
  return rc;
}

ResultCode TESKFileImage::OpenFile(const char* path, Notifier* notifier, uint64_t offset, uint64_t length) {
  // A null path takes the same way out as a file that cannot be opened.
  FILE* file = path ? OpenInputFile(path) : nullptr;
  if (!file) {
    Msg(notifier, "Can't open file. Path or filename are probably incorrect.");
    record_->loaded = false;
    return Result::kOpenFailed;
  }
  const ResultCode rc = ExtractMetricsFromFile(file, notifier, offset, length);
  fclose(file);
  if (rc == kSuccess) {
    // The path is stored on success alone; GetFileName returns it from then on.
    record_->path = path;
    record_->loaded = true;
  } else {
    record_->loaded = false;
  }
  return rc;
}

namespace {

// The steps of the container parser, in the order of the format.

// The version-1 main header.
[[nodiscard]] ResultCode ReadV1MainHeader(TESKSource& source, Notifier* notifier, TESKRecord& r) {
  // Needed before any other step: the chunk count, the header length and the version-2 offset read
  // here steer the rest of the parse. It also brings the source back to 0, since measuring the
  // length left it at the end.
  uint8_t mainHeader[kTESKV1MainHeaderSize];
  if (!source.Seek(0)) {
    Msg(notifier, "Failed to seek to beginning of TESK payload");
    return Result::kSeekFailed;
  }
  if (!source.Read(mainHeader, sizeof(mainHeader))) {
    Msg(notifier, "Failed to read main TESK header");
    return Result::kReadFailed;
  }
  ByteView mainHeaderView(mainHeader, sizeof(mainHeader));
  r.v1.magic = mainHeaderView.U32(V1MainHeaderField::kMagic);
  r.v1.version = mainHeaderView.U32(V1MainHeaderField::kVersion);
  r.v1.chunkCount = mainHeaderView.U32(V1MainHeaderField::kChunkCount);
  r.v1.headersLength = mainHeaderView.U32(V1MainHeaderField::kHeadersLength);
  r.v1.dataChecksum = mainHeaderView.U32(V1MainHeaderField::kDataChecksum);
  r.v1.v2Offset = mainHeaderView.U32(V1MainHeaderField::kV2Offset);
  // Tested before the version, which means nothing in a file of another kind.
  if (r.v1.magic != kTESKMagic) return Result::kHeadersInvalid;
  // Versions 0 and 1 both pass.
  if (r.v1.version > 1) {
    notifier->MessageF(MessageLevel::kStep, "TESK MH version unsupported. Expected at most: 0x%08X. Found: 0x%08X", 1u,
                       r.v1.version);
    return Result::kVersionUnsupported;
  }
  // Provisional: ReadV2Headers replaces it with the version-2 number when such headers are linked,
  // and IsVersion1 judges by the final value.
  r.headerVersion = r.v1.version;

  return kSuccess;
}

// The version-1 chunks, read one after the other; `v1Length` is the length they cover.
[[nodiscard]] ResultCode ReadV1Chunks(TESKSource& source, Notifier* notifier, TESKRecord& r, uint64_t* v1Length) {
  *v1Length = kTESKV1MainHeaderSize;
  // The source stands right behind the main header here. Each chunk header is followed directly by
  // its run records, and those by the next chunk, so plain reads in this order suffice. A count
  // larger than the data ends in a failed read.
  for (uint32_t c = 0; c < r.v1.chunkCount; ++c) {
    uint8_t chunkHeader[kTESKV1ChunkHeaderSize];
    if (!source.Read(chunkHeader, sizeof(chunkHeader))) {
      Msg(notifier, "Failed to read v1 CH");
      return Result::kReadFailed;
    }
    ByteView chunkView(chunkHeader, sizeof(chunkHeader));
    TESKV1Chunk chunk;
    chunk.magic = chunkView.U32(V1ChunkField::kMagic);
    chunk.version = chunkView.U32(V1ChunkField::kVersion);
    chunk.runCount = chunkView.U32(V1ChunkField::kRunCount);
    chunk.blockSize = chunkView.U32(V1ChunkField::kBlockSize);
    chunk.deviceNumber = chunkView.U32(V1ChunkField::kDeviceNumber);
    chunk.partNumber = chunkView.U32(V1ChunkField::kPartNumber);
    chunk.checksum = chunkView.U32(V1ChunkField::kChecksum);
    chunk.flags = chunkView.U32(V1ChunkField::kFlags);
    // Stored before its runs are read, so that they go into the kept copy. The reference stays
    // valid because the run loop does not grow `v1Chunks`.
    r.v1Chunks.push_back(chunk);
    TESKV1Chunk& kept = r.v1Chunks.back();
    for (uint32_t i = 0; i < kept.runCount; ++i) {
      uint8_t runRecord[kTESKV1RunRecordSize];
      if (!source.Read(runRecord, sizeof(runRecord))) {
        Msg(notifier, "Failed to read v1 RR");
        return Result::kReadFailed;
      }
      TESKV1RunRecord run;
      run.startBlock = ByteView(runRecord, sizeof(runRecord)).U32(V1RunField::kStartBlock);
      run.blockCount = ByteView(runRecord, sizeof(runRecord)).U32(V1RunField::kBlockCount);
      kept.runs.push_back(run);
      // The product of two 32-bit values fits in 64 bits once one is widened; the sum over many
      // runs might not, hence the saturating add. An empty run adds nothing here and is not
      // counted as a region. Example for the covered length: one chunk with 3 runs gives 32 + 40 +
      // 3 * 8 = 96.
      r.payloadSize = SaturatingAdd(r.payloadSize, uint64_t(run.blockCount) * kept.blockSize);
      if (run.blockCount != 0) ++r.regionCount;
    }
    *v1Length += kTESKV1ChunkHeaderSize + uint64_t(kTESKV1RunRecordSize) * kept.runCount;
  }

  // On success `v1Length` serves SetHeadersLength as the header size when the main header states
  // none.
  return kSuccess;
}

// The HWV mappings of a version-2 chunk and their entries.
[[nodiscard]] ResultCode ReadV2Mappings(TESKSource& source, Notifier* notifier, StructureBudget& budget,
                                        uint64_t chunkPos, TESKV2Chunk& kept) {
  // Offsets nest: a mapping's place counts from its chunk header, an entry's place from its
  // mapping. With a chunk at 60 and a mapping offset of 44 the first mapping is at 104; an entry
  // offset of 20 and a stride of 4 put its entries at 124 and 128.
  uint64_t mapPos = chunkPos + kept.mappingOffset;
  for (uint32_t m = 0; m < kept.mappingCount; ++m) {
    if (!source.Seek(mapPos)) {
      Msg(notifier, m == 0 ? "Failed to seek to v2 CH HWV data" : "Failed to seek v2 CH HWV tag");
      return Result::kSeekFailed;
    }
    uint8_t head[kTESKHWVMappingSize];
    if (!source.Read(head, sizeof(head))) {
      Msg(notifier, "Failed to read v2 CH HWV data");
      return Result::kReadFailed;
    }
    ByteView hv(head, sizeof(head));
    TESKHWVMapping mapping;
    mapping.length = hv.U32(HWVMappingField::kLength);
    mapping.id = hv.U32(HWVMappingField::kId);
    mapping.entryCount = hv.U32(HWVMappingField::kEntryCount);
    mapping.entryStride = hv.U32(HWVMappingField::kEntryStride);
    mapping.entryOffset = hv.U32(HWVMappingField::kEntryOffset);
    // The entry count is claimed from the shared budget before any entry is read or stored, so a
    // huge count in the header is refused up front.
    if (!budget.Take(mapping.entryCount, kTESKHWVEntrySize)) {
      notifier->MessageF(MessageLevel::kStep, "TESK V2 headers describe more records than the header area holds");
      return Result::kHeadersInvalid;
    }
    kept.mappings.push_back(mapping);
    TESKHWVMapping& km = kept.mappings.back();
    for (uint32_t e = 0; e < km.entryCount; ++e) {
      // The stride comes from the header and may exceed the 4 bytes read per entry; the bytes
      // between are skipped. Widening `e` keeps the product in 64 bits.
      if (!source.Seek(mapPos + km.entryOffset + uint64_t(e) * km.entryStride)) {
        Msg(notifier, "Failed to seek v2 CH HWV data");
        return Result::kSeekFailed;
      }
      uint8_t entry[kTESKHWVEntrySize];
      if (!source.Read(entry, sizeof(entry))) {
        Msg(notifier, "Failed to read v2 CH HWV data");
        return Result::kReadFailed;
      }
      km.entries.push_back(HWVRule::From(entry));
    }
    // Steps by the length the mapping states, not by the bytes read, so extra data at its end is
    // passed over.
    mapPos += km.length;
  }

  return kSuccess;
}

// The run records of a version-2 chunk.
[[nodiscard]] ResultCode ReadV2Runs(TESKSource& source, Notifier* notifier, TESKRecord& r, uint64_t chunkPos,
                                    TESKV2Chunk& kept) {
  // Like the mappings, the runs are located from the chunk header, so the two tables may come in
  // either order.
  uint64_t runPos = chunkPos + kept.runOffset;
  for (uint32_t i = 0; i < kept.runCount; ++i) {
    if (!source.Seek(runPos)) {
      Msg(notifier, i == 0 ? "Failed to seek to v2 RRs" : "Failed to seek to next v2 RR");
      return Result::kSeekFailed;
    }
    uint8_t runRecord[kTESKV2RunRecordSize];
    if (!source.Read(runRecord, sizeof(runRecord))) {
      Msg(notifier, "Failed to read v2 RR");
      return Result::kReadFailed;
    }
    ByteView runView(runRecord, sizeof(runRecord));
    TESKV2RunRecord run;
    run.magic = runView.U32(V2RunField::kMagic);
    run.length = runView.U32(V2RunField::kLength);
    run.startBlock = runView.U32(V2RunField::kStartBlock);
    run.blockCount = runView.U32(V2RunField::kBlockCount);
    // The magic shows that the offset or the previous record's length led to a real run record; a
    // wrong one stops the parse before its block count is added up.
    if (run.magic != kTESRMagic) {
      notifier->MessageF(MessageLevel::kStep, "TESK V2 RR magic value is incorrect. Expected: 0x%08X  Found: 0x%08X",
                         kTESRMagic, run.magic);
      return Result::kHeadersInvalid;
    }
    kept.runs.push_back(run);
    // Adds to the totals that ReadV2Headers set to 0, so the result covers the version-2 runs
    // alone.
    r.payloadSize = SaturatingAdd(r.payloadSize, uint64_t(run.blockCount) * kept.blockSize);
    if (run.blockCount != 0) ++r.regionCount;
    runPos += run.length;
  }
  return kSuccess;
}

// One version-2 chunk header at `chunkPos`, then its mappings and runs.
[[nodiscard]] ResultCode ReadV2Chunk(TESKSource& source, Notifier* notifier, TESKRecord& r, StructureBudget& budget,
                                     uint32_t c, uint64_t chunkPos) {
  // Seeks for each chunk, because reading the previous chunk's mappings and runs left the source
  // somewhere else.
  if (!source.Seek(chunkPos)) {
    Msg(notifier, c == 0 ? "Failed to seek to v2 CHs" : "Failed to seek to next v2 CH");
    return Result::kSeekFailed;
  }
  uint8_t chunkHeader[kTESKV2ChunkHeaderSize];
  if (!source.Read(chunkHeader, sizeof(chunkHeader))) {
    Msg(notifier, "Failed to read v2 CHs");
    return Result::kReadFailed;
  }
  ByteView chunkView(chunkHeader, sizeof(chunkHeader));
  TESKV2Chunk chunk;
  chunk.magic = chunkView.U32(V2ChunkField::kMagic);
  chunk.version = chunkView.U32(V2ChunkField::kVersion);
  chunk.headerLength = chunkView.U32(V2ChunkField::kHeaderLength);
  chunk.type = chunkView.U32(V2ChunkField::kType);
  chunk.runOffset = chunkView.U32(V2ChunkField::kRunOffset);
  chunk.runCount = chunkView.U32(V2ChunkField::kRunCount);
  chunk.mappingOffset = chunkView.U32(V2ChunkField::kMappingOffset);
  chunk.mappingCount = chunkView.U32(V2ChunkField::kMappingCount);
  chunk.blockSize = chunkView.U32(V2ChunkField::kBlockSize);
  if (chunk.magic != kTESQMagic) {
    notifier->MessageF(MessageLevel::kStep, "TESK V2 CH magic value is incorrect. Expected: 0x%08X  Found: 0x%08X",
                       kTESQMagic, chunk.magic);
    return Result::kHeadersInvalid;
  }
  // The upper 16 bits are the major version: 0x00020001 gives 2 and passes, 0x00030000 gives 3 and
  // is refused.
  if ((chunk.version >> 16) > 2) {
    notifier->MessageF(MessageLevel::kStep, "TESK V2 CH version MAJOR value is unsupported. Expected: %u Found: %u", 2u,
                       chunk.version >> 16);
    return Result::kVersionUnsupported;
  }
  // Both counts are claimed before the chunk is stored and before either loop runs on them.
  if (!budget.Take(chunk.mappingCount, kTESKHWVMappingSize) || !budget.Take(chunk.runCount, kTESKV2RunRecordSize)) {
    notifier->MessageF(MessageLevel::kStep, "TESK V2 headers describe more records than the header area holds");
    return Result::kHeadersInvalid;
  }
  // Exactly one chunk is added per successful call; ReadV2Headers depends on that when it takes
  // the header length from the last element. The helpers below fill `kept` and do not grow
  // `v2Chunks`, so the reference stays valid.
  r.v2Chunks.push_back(chunk);
  TESKV2Chunk& kept = r.v2Chunks.back();

  const ResultCode rc = ReadV2Mappings(source, notifier, budget, chunkPos, kept);
  if (rc != kSuccess) return rc;
  return ReadV2Runs(source, notifier, r, chunkPos, kept);
}

// The version-2 main header and its chunks.
[[nodiscard]] ResultCode ReadV2Headers(TESKSource& source, Notifier* notifier, TESKRecord& r,
                                       uint64_t containerLength) {
  // The version-1 runs have already been counted. Version-2 runs replace them as the description
  // of the data, so the totals start again; otherwise both sets would be summed.
  r.payloadSize = 0;
  r.regionCount = 0;
  r.hasV2 = true;
  // One budget serves the main header, chunks, mappings, entries and runs together. It starts from
  // the smaller of the stated header length and the container length, so an overstated header
  // length does not enlarge it.
  StructureBudget budget(std::min<uint64_t>(r.headersLength, containerLength));
  const uint64_t v2 = r.v1.v2Offset;
  if (!source.Seek(v2)) {
    Msg(notifier, "Failed to seek to V2");
    return Result::kSeekFailed;
  }
  uint8_t v2MainHeader[kTESKV2MainHeaderSize];
  if (!source.Read(v2MainHeader, sizeof(v2MainHeader))) {
    Msg(notifier, "Failed to read v2 MH");
    return Result::kReadFailed;
  }
  ByteView v2HeaderView(v2MainHeader, sizeof(v2MainHeader));
  r.v2.magic = v2HeaderView.U32(V2MainHeaderField::kMagic);
  r.v2.version = v2HeaderView.U32(V2MainHeaderField::kVersion);
  r.v2.headerSize = v2HeaderView.U32(V2MainHeaderField::kHeaderSize);
  r.v2.chunkCount = v2HeaderView.U32(V2MainHeaderField::kChunkCount);
  r.v2.headersLength = v2HeaderView.U32(V2MainHeaderField::kHeadersLength);
  if (r.v2.magic != kTESKMagic) {
    notifier->MessageF(MessageLevel::kStep, "TESK V2 MH magic value is incorrect. Expected: 0x%08X  Found: 0x%08X",
                       kTESKMagic, r.v2.magic);
    return Result::kHeadersInvalid;
  }
  if ((r.v2.version >> 16) > 2) {
    notifier->MessageF(MessageLevel::kStep, "TESK V2 MH version MAJOR value is unsupported. Expected: %u Found: %u", 2u,
                       r.v2.version >> 16);
    return Result::kVersionUnsupported;
  }
  r.headerVersion = r.v2.version;
  if (!budget.Take(1, kTESKV2MainHeaderSize) || !budget.Take(r.v2.chunkCount, kTESKV2ChunkHeaderSize)) {
    notifier->MessageF(MessageLevel::kStep, "TESK V2 headers describe more records than the header area holds");
    return Result::kHeadersInvalid;
  }

  // The first chunk follows the main header by its stated size: version-2 headers at 32 with a
  // header size of 28 put it at 60. Later chunks follow by the header length of the one before.
  uint64_t chunkPos = v2 + r.v2.headerSize;
  for (uint32_t c = 0; c < r.v2.chunkCount; ++c) {
    const ResultCode rc = ReadV2Chunk(source, notifier, r, budget, c, chunkPos);
    if (rc != kSuccess) return rc;
    chunkPos += r.v2Chunks.back().headerLength;
  }
  return kSuccess;
}

// The whole header area, read back and checked as one block. A read
// failure is returned; a failed check is kept in `kept`.
[[nodiscard]] ResultCode CheckHeaderArea(TESKSource& source, Notifier* notifier, const TESKRecord& r,
                                         uint64_t containerLength, ResultCode* kept) {
  // The whole header area, checked as one block. It cannot be longer than
  // the container; refusing that before allocating keeps a forged length
  // from asking for gigabytes.
  if (!source.Seek(0)) {
    Msg(notifier, "Failed to seek to start");
    return Result::kSeekFailed;
  }
  if (r.headersLength > containerLength) {
    Msg(notifier, "Failed to read header for validation");
    return Result::kReadFailed;
  }
  {
    std::vector<uint8_t> area;
    try {
      // A failed allocation becomes a result code here instead of an exception leaving the parser.
      area.resize(r.headersLength);
    } catch (const std::bad_alloc&) {
      return Result::kOutOfMemory;
    }
    if (!source.Read(area.data(), area.size())) {
      Msg(notifier, "Failed to read header for validation");
      return Result::kReadFailed;
    }
    uint32_t version = 0;
    const int64_t checked = ValidateHeaders(area.data(), area.size(), &version);
    // A negative value alone counts as a failure; 0, meaning too short to judge, passes. The
    // failure goes into `kept` while the function still returns success, so Parse carries on and
    // fills in the rest of the record.
    if (checked < 0) {
      notifier->MessageF(MessageLevel::kStep, "TESK validate failed. Returned: %i", static_cast<int>(checked));
      *kept = Result::kHeadersInvalid;
    }
  }

  return kSuccess;
}

// The trailer after the payload and its signature block. A read failure is
// returned; an unusable trailer is kept in `kept`.
[[nodiscard]] ResultCode ReadTrailer(TESKSource& source, Notifier* notifier, TESKRecord& r, uint64_t containerLength,
                                     ResultCode* kept) {
  // Parse calls this after PayloadFitsContainer has succeeded; otherwise the subtraction could
  // wrap. `payloadSize` includes the header area by then, so it is also the trailer's offset. A
  // remainder below 560 bytes, 0 included, means an unsigned container and is no error.
  const uint64_t trailerLength = containerLength - r.payloadSize;
  if (trailerLength > kTESKMaxTrailerSize) {
    notifier->MessageF(MessageLevel::kStep,
                       "TESK signature: signature is larger than can supported by this tool. Update the "
                       "tool to allocate a larger buffer. Size: %u,. Max Size: %u",
                       static_cast<uint32_t>(std::min<uint64_t>(trailerLength, 0xFFFFFFFFu)), kTESKMaxTrailerSize);
    *kept = Result::kTrailerInvalid;
  } else if (trailerLength >= kTESKSignatureBlockSize) {
    std::vector<uint8_t> trailer(static_cast<size_t>(trailerLength));
    if (!source.Seek(r.payloadSize)) {
      Msg(notifier, "Failed to seek to trailer");
      return Result::kSeekFailed;
    }
    if (!source.Read(trailer.data(), trailer.size())) {
      Msg(notifier, "Failed to read trailer");
      return Result::kReadFailed;
    }
    // The signature block is the last 560 bytes of the trailer: with 1000 bytes it starts at byte
    // 440, and what lies before it is kept as part of the trailer.
    ByteView block(trailer.data() + trailer.size() - kTESKSignatureBlockSize, kTESKSignatureBlockSize);
    // Checks the layout alone: both magics and both signature lengths must match. The signatures
    // themselves are not verified here.
    const bool good = block.U32(kEC512Start + kECMagicOffset) == kEC512Magic &&
                      block.U32(kEC512Start + kSignatureLengthOffset) == kECSignatureLength &&
                      block.U32(kEC256Start + kECMagicOffset) == kEC256Magic &&
                      block.U32(kEC256Start + kSignatureLengthOffset) == kECSignatureLength;
    if (!good) {
      *kept = Result::kTrailerInvalid;
    } else {
      // Both signature fields must hold something; one filled with 0xFF makes the container count
      // as unsigned, though the block and trailer are still stored.
      r.isSigned = !AllFF(block.Data() + kEC512Start + kSignatureOffset, kECSignatureLength) &&
                   !AllFF(block.Data() + kEC256Start + kSignatureOffset, kECSignatureLength);
      memcpy(r.signatureBlock, block.Data(), kTESKSignatureBlockSize);
      r.trailer.swap(trailer);
    }
  }

  return kSuccess;
}

// The header area: its length field, or the version-1 part when 0. A
// computed length that does not fit the 32-bit field cannot be a header.
[[nodiscard]] ResultCode SetHeadersLength(TESKRecord& r, uint64_t v1Length) {
  // Has to run before the version-2 headers are read, as their offset and their budget are both
  // measured against this length.
  if (r.v1.headersLength != 0) {
    r.headersLength = r.v1.headersLength;
  } else if (v1Length <= 0xFFFFFFFFu) {
    r.headersLength = static_cast<uint32_t>(v1Length);
  } else {
    return Result::kHeadersInvalid;
  }
  return kSuccess;
}

// The version-2 headers, when the main header points at them; they must
// start inside the header area.
[[nodiscard]] ResultCode ReadLinkedV2Headers(TESKSource& source, Notifier* notifier, TESKRecord& r,
                                             uint64_t containerLength) {
  // Offset 0 is the version-1 main header itself, so it can stand for no version-2 headers.
  if (r.v1.v2Offset == 0) return kSuccess;
  if (r.v1.v2Offset > r.headersLength) {
    notifier->MessageF(MessageLevel::kStep,
                       "TESK MH flags value is set (for V2 support) but point to an offset past the "
                       "header data area. Flags=%u, headers_length=%u",
                       r.v1.v2Offset, r.headersLength);
    return Result::kHeadersInvalid;
  }
  return ReadV2Headers(source, notifier, r, containerLength);
}

// Adds the header area to the payload size the runs claim; false, with the
// reason told, when the container is shorter than that.
bool PayloadFitsContainer(Notifier* notifier, TESKRecord& r, uint64_t containerLength) {
  // Changes the meaning of `payloadSize` from run data to header area plus run data, so it must
  // run once per parse. A container longer than that is accepted; the surplus is what ReadTrailer
  // looks at.
  r.payloadSize = SaturatingAdd(r.payloadSize, r.headersLength);
  if (containerLength >= r.payloadSize) return true;
  notifier->MessageF(MessageLevel::kStep,
                     "TESK: total size of data payload mismatch. Size according to file on disk: %u. "
                     "Size according to Run Records: %u ",
                     static_cast<uint32_t>(containerLength), static_cast<uint32_t>(r.payloadSize));
  return false;
}

/// What a container holds, told by the types of its non-empty version-2 chunks.
struct TESKContents {
  bool ifs = false;
  bool os = false;
  bool radio = false;
  bool userFS = false;
};

TESKContents ContentsOfChunks(const TESKRecord& r) {
  TESKContents contents;
  // Version-1 chunks are not classified, so a container without version-2 headers reports none of
  // the four kinds.
  if (!r.hasV2) return contents;
  for (const TESKV2Chunk& chunk : r.v2Chunks) {
    bool any = false;
    // A chunk whose runs are all empty carries no data and does not count as content.
    for (const TESKV2RunRecord& run : chunk.runs) any = any || run.blockCount != 0;
    if (!any) continue;
    // Bit 7 is masked off before the comparison, so 0x88 is treated as type 8.
    switch (chunk.type & ~0x80u) {
      case 5:
        contents.userFS = true;
        break;
      case 7:
      case 9:
        contents.os = true;
        break;
      case 8:
        // Type 8 holds both parts, so it sets two flags.
        contents.ifs = contents.os = true;
        break;
      case 11:
      case 12:
        contents.radio = true;
        break;
      default:
        break;
    }
  }
  return contents;
}

// The OS metrics from the first non-empty run of the first IFS chunk into
// `metrics`; `found` tells whether there was such a run.
[[nodiscard]] ResultCode ReadOSMetrics(TESKSource& source, Notifier* notifier, const TESKRecord& r, uint8_t* metrics,
                                       size_t size, bool* found) {
  *found = false;
  // Run data starts right after the header area and lies in chunk and run order. With 512 header
  // bytes and two earlier runs of 10 blocks of 512 bytes, the wanted run starts at 512 + 5120 +
  // 5120 = 10752, and the metrics are read from 10796.
  uint64_t pos = r.headersLength;
  for (const TESKV2Chunk& chunk : r.v2Chunks) {
    for (const TESKV2RunRecord& run : chunk.runs) {
      // An empty run takes no space in the data, so skipping it leaves `pos` correct.
      if (run.blockCount == 0) continue;
      if (chunk.type == kTESKChunkTypeIFS) {
        if (!source.Seek(pos + kTESKOSMetricsOffset)) {
          Msg(notifier, "Failed to seek to metrics");
          return Result::kSeekFailed;
        }
        if (!source.Read(metrics, size)) {
          Msg(notifier, "Failed to read metrics");
          return Result::kReadFailed;
        }
        *found = true;
        return kSuccess;
      }
      pos += uint64_t(run.blockCount) * chunk.blockSize;
    }
  }
  return kSuccess;
}

}  // namespace

ResultCode TESKFileImage::Parse(TESKSource& source, Notifier* notifier) {
  // ExtractMetricsFromFile passes the caller's pointer on as it came, and the helpers call
  // MessageF on it directly, so it goes through OrNullNotifier first.
  notifier = OrNullNotifier(notifier);
  ClearContents();
  TESKRecord& r = *record_;
  ResultCode result = kSuccess;
  // The first kept failure wins; a later one does not overwrite it, so the caller learns of the
  // earliest problem.
  auto keep = [&result](ResultCode rc) {
    if (result == kSuccess) result = rc;
  };

  uint64_t containerLength = 0;
  if (!source.Length(&containerLength)) {
    Msg(notifier, "Failed to seek to EOF");
    return Result::kSeekFailed;
  }
  r.containerLength = containerLength;

  ResultCode rc = ReadV1MainHeader(source, notifier, r);
  if (rc != kSuccess) return rc;
  uint64_t v1Length = 0;
  rc = ReadV1Chunks(source, notifier, r, &v1Length);
  if (rc != kSuccess) return rc;
  rc = SetHeadersLength(r, v1Length);
  if (rc != kSuccess) return rc;
  rc = ReadLinkedV2Headers(source, notifier, r, containerLength);
  if (rc != kSuccess) return rc;

  ResultCode kept = kSuccess;
  rc = CheckHeaderArea(source, notifier, r, containerLength, &kept);
  if (rc != kSuccess) return rc;
  keep(kept);

  if (!PayloadFitsContainer(notifier, r, containerLength)) {
    // An earlier header failure still takes precedence as the result. Parsing ends here because
    // neither the trailer nor the run data can be located in a container that is too short.
    keep(Result::kHeadersInvalid);
    source.Seek(0);
    return result;
  }

  // Reset, so that a header check failure is not handed to `keep` again as the trailer's result.
  kept = kSuccess;
  rc = ReadTrailer(source, notifier, r, containerLength, &kept);
  if (rc != kSuccess) return rc;
  keep(kept);

  const TESKContents contents = ContentsOfChunks(r);
  hasIFS_ = contents.ifs;
  hasOS_ = contents.os;
  hasRadio_ = contents.radio;
  hasUserFS_ = contents.userFS;
  if (hasIFS_) {
    bool found = false;
    rc = ReadOSMetrics(source, notifier, r, osMetrics_, sizeof(osMetrics_), &found);
    if (rc != kSuccess) return rc;
    // A type 8 chunk alone is not enough: the flag stays set when the metrics were actually read,
    // so ContainsIFS also tells whether GetOSMetrics was filled by this parse.
    hasIFS_ = found;
  }

  // Leaves the source at the container start for whoever uses the stream or file next. A failure
  // here becomes the result when nothing failed before.
  if (!source.Seek(0)) {
    Msg(notifier, "Failed to seek to v2 header");
    keep(Result::kSeekFailed);
  }
  return result;
}

}  // namespace VTX_PXK
