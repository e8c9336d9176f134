/*
 * Turns the runs of a parsed container into numbered regions and moves their bytes. FindRun works
 * out where a run's data lies by adding up the runs before it, and the region methods share its
 * numbering. Copying opens the container's file again by its path, while the checksum goes through
 * ReopenStream, which can also read a container held in memory. The region methods work only on a
 * loaded container.
 */
#include "images/tesk_file_image.h"

#include <algorithm>
#include <fstream>
#include <limits>
#include <utility>

#include "core/output_file.h"
#include "crypto/crc32.h"
#include "images/tesk_file_image_internal.h"
#include "platform/input_file.h"

// The container's runs as regions, their data copied out, and the payload
// read back for its checksum.

namespace VTX_PXK {

using namespace tesk_detail;

namespace {

constexpr size_t kCopyBufferSize = 1u << 20;
// A piece's length is passed to the CRC as 32 bits, so this size has to stay below 4 GiB.
constexpr size_t kCrcPieceSize = 10u << 20;

/// One non-empty run located in the payload.
struct RunInfo {
  // As the record holds it; the block on the device is this plus baseBlock.
  uint32_t startBlock = 0;
  uint32_t blockCount = 0;
  uint32_t blockSize = 0;
  uint32_t baseBlock = 0;
  uint64_t dataOffset = 0;  ///< from the container start
};

/// The n-th run with a non-zero block count over the chunks that carry the
/// payload (version 2 when present, else version 1).
bool FindRun(const TESKRecord& r, uint32_t n, RunInfo* info) {
  // Data of the runs lies back to back after the headers. With headers of 4096 bytes, blocks of
  // 512 and runs of 2, 0 and 3 blocks, n = 1 is the third run, at 4096 + 1024 = 5120: the empty
  // run takes neither a number nor space.
  uint64_t pos = r.headersLength;
  uint32_t seen = 0;
  auto visit = [&](uint32_t start, uint32_t count, uint32_t blockSize, uint32_t base) {
    if (count == 0) return false;
    if (seen++ == n) {
      info->startBlock = start;
      info->blockCount = count;
      info->blockSize = blockSize;
      info->baseBlock = base;
      info->dataOffset = pos;
      return true;
    }
    // Widened before multiplying: 65536 blocks of 65536 bytes would come out as 0 in 32 bits.
    pos += uint64_t(count) * blockSize;
    return false;
  };
  // Version-2 chunks bring their own base block, while all version-1 chunks share the one in the
  // record.
  if (r.hasV2) {
    for (const TESKV2Chunk& c : r.v2Chunks)
      for (const TESKV2RunRecord& run : c.runs)
        if (visit(run.startBlock, run.blockCount, c.blockSize, c.baseBlock)) return true;
  } else {
    for (const TESKV1Chunk& c : r.v1Chunks)
      for (const TESKV1RunRecord& run : c.runs)
        if (visit(run.startBlock, run.blockCount, c.blockSize, r.v1BaseBlock)) return true;
  }
  return false;
}

}  // namespace

// Gives the run as an inclusive range of device blocks: start 100, base 50 and 10 blocks become
// 150 to 159. The subtraction of 1 cannot fall below the start, because FindRun skips empty runs.
ResultCode TESKFileImage::GetRegion(uint32_t n, MemoryRegion* region) const {
  RunInfo run;
  if (!region || !record_->loaded || !FindRun(*record_, n, &run)) return Result::kInternalError;
  const uint64_t lo = uint64_t(run.startBlock) + run.baseBlock;
  const uint64_t hi = lo + run.blockCount - 1;
  // A run that ends past the last block number is no region of any device.
  if (hi > 0xFFFFFFFFu) return Result::kInternalError;
  *region = MemoryRegion::FromStartEnd(static_cast<uint32_t>(lo), static_cast<uint32_t>(hi), true);
  return kSuccess;
}

// Zero stands for an unknown index or an unloaded container, but also for a run whose block size
// is 0.
uint64_t TESKFileImage::GetRegionDataSize(uint32_t n) const {
  RunInfo run;
  if (!record_->loaded || !FindRun(*record_, n, &run)) return 0;
  return uint64_t(run.blockCount) * run.blockSize;
}

// Copies one run from the container's file to `dest` at `offset`. `dest` stays open and belongs to
// the caller; its position has moved even if a later step fails, and pieces already written are
// not taken back. The source is opened before the index is looked up, so a container without a
// path gives kOpenFailed for any index.
ResultCode TESKFileImage::WriteRegionToFile(FILE* dest, uint64_t offset, uint32_t n, Notifier* notifier) const {
  notifier = OrNullNotifier(notifier);
  if (!dest) {
    Msg(notifier, "TESKFileImage::WriteRegionToFile: NULL dest provided");
    return Result::kBadParameters;
  }
  // A larger value would turn negative in the cast to off_t.
  if (offset > static_cast<uint64_t>(std::numeric_limits<off_t>::max()) ||
      fseeko(dest, static_cast<off_t>(offset), SEEK_SET) != 0) {
    Msg(notifier, "TESKFileImage::WriteRegionToFile: dest failed to seek to offset");
    return Result::kSeekFailed;
  }
  std::vector<uint8_t> buffer;
  try {
    buffer.resize(kCopyBufferSize);
  } catch (const std::bad_alloc&) {
    Msg(notifier, "TESKFileImage::WriteRegionToFile: Failed to allocate write buffer");
    return Result::kOutOfMemory;
  }
  // A container read from memory or a stream has no file to copy from.
  FILE* source = record_->path.empty() ? nullptr : OpenInputFile(record_->path.c_str());
  if (!source) {
    Msg(notifier, "TESKFileImage::WriteRegionToFile: Failed to open TESK image.  Cannot inject TESK data.");
    return Result::kOpenFailed;
  }
  // Closes the source on every return from here on.
  struct Closer {
    FILE* f;
    ~Closer() { fclose(f); }
  } closer{source};
  const uint64_t payload = record_->offset + record_->headersLength;
  if (payload > static_cast<uint64_t>(std::numeric_limits<off_t>::max()) ||
      fseeko(source, static_cast<off_t>(payload), SEEK_SET) != 0) {
    Msg(notifier, "TESKFileImage::WriteRegionToFile: Failed to seek TESK image.  Cannot inject TESK data.");
    return Result::kSeekFailed;
  }
  RunInfo run;
  if (!record_->loaded || !FindRun(*record_, n, &run)) return Result::kInternalError;
  // The run's offset counts from the container start, and the container may itself begin further
  // into the file. A seek past the end of a file still succeeds, so a truncated container shows up
  // as a failed read in the loop.
  const uint64_t at = record_->offset + run.dataOffset;
  if (at > static_cast<uint64_t>(std::numeric_limits<off_t>::max()) ||
      fseeko(source, static_cast<off_t>(at), SEEK_SET) != 0) {
    Msg(notifier, "TESKFileImage::WriteRegionToFile: Failed to seek TESK image. TESK data injection failed.");
    return Result::kSeekFailed;
  }
  const uint64_t size = uint64_t(run.blockCount) * run.blockSize;
  notifier->MessageF(MessageLevel::kWarning, "%s: index %d, blocks 0x%X-0x%X, offset %d, size %d\n",
                     "VTX_PXK::TESKFileImage::WriteRegionToFile", static_cast<int>(n),
                     run.startBlock + record_->v1BaseBlock, run.startBlock + run.blockCount - 1 + record_->v1BaseBlock,
                     static_cast<int>(offset), static_cast<int>(size));
  // Whole blocks per piece; a block larger than the buffer goes in
  // buffer-sized pieces.
  uint64_t piece = run.blockSize == 0 ? kCopyBufferSize : (kCopyBufferSize / run.blockSize) * uint64_t(run.blockSize);
  // Blocks of 3000 bytes give pieces of 349 * 3000 = 1047000 bytes. A block of 2 MiB makes the
  // quotient 0, and with a piece of 0 the loop would never advance.
  if (piece == 0) piece = kCopyBufferSize;
  for (uint64_t done = 0; done < size;) {
    const size_t step = static_cast<size_t>(std::min<uint64_t>(piece, size - done));
    if (fread(buffer.data(), 1, step, source) != step) {
      Msg(notifier, "TESKFileImage::WriteRegionToFile: Failed to read from TESK file.  TESK data injection failed.");
      return Result::kReadFailed;
    }
    if (fwrite(buffer.data(), 1, step, dest) != step) {
      Msg(notifier,
          "TESKFileImage::WriteRegionToFile: Failed to write to flash image file.  TESK data injection failed.");
      return Result::kWriteFailed;
    }
    done += step;
  }
  return kSuccess;
}

// GetRegion is called for its checks alone: a bad index or range fails before the output file is
// opened. Commit comes only after the whole run is copied; a failed copy ends in Abandon, and its
// result code is passed on.
ResultCode TESKFileImage::ExtractRegionToFile(const std::string& path, uint32_t n, Notifier* notifier) const {
  MemoryRegion region;
  if (GetRegion(n, &region) != kSuccess) return Result::kInternalError;
  OutputFile out;
  if (!out.Open(path, false)) {
    Msg(notifier,
        "TESKFileImage::WriteRegionToFile: Failed to write to flash image file.  TESK data injection failed.");
    return Result::kWriteFailed;
  }
  const ResultCode rc = WriteRegionToFile(out.Stream(), 0, n, notifier);
  if (rc != kSuccess) {
    out.Abandon();
    return rc;
  }
  if (!out.Commit()) {
    Msg(notifier,
        "TESKFileImage::WriteRegionToFile: Failed to write to flash image file.  TESK data injection failed.");
    return Result::kWriteFailed;
  }
  return kSuccess;
}

// The stream starts at the beginning of the buffer or file, not at the container's offset, so the
// caller has to seek.
ResultCode TESKFileImage::ReopenStream(std::unique_ptr<std::istream>* stream) const {
  if (!stream) return Result::kBadParameters;
  if (record_->ownedBuffer) {
    record_->ownedBuffer->pubseekpos(0, std::ios_base::in);
    // The new stream borrows the buffer without owning it. It must not outlive the record, and
    // streams made this way share one read position.
    stream->reset(new std::istream(record_->ownedBuffer.get()));
    return kSuccess;
  }
  if (record_->path.empty()) return Result::kOpenFailed;
  std::unique_ptr<std::ifstream> file(new std::ifstream(record_->path, std::ios_base::in | std::ios_base::binary));
  if (!file->is_open()) return Result::kOpenFailed;
  *stream = std::move(file);
  return kSuccess;
}

// Reads containerLength bytes from the container start in pieces. Headers before version 2.0 pass
// without a read; a failed open, seek, allocation or a short read counts as kHeadersInvalid.
ResultCode TESKFileImage::CheckPayloadCrc() const {
  if (record_->headerVersion < kV2) return kSuccess;
  std::unique_ptr<std::istream> stream;
  if (!record_->loaded || ReopenStream(&stream) != kSuccess) return Result::kHeadersInvalid;
  // An owned buffer has the container at its first byte, a file at the recorded offset.
  const uint64_t start = record_->ownedBuffer ? 0 : record_->offset;
  stream->seekg(static_cast<std::streamoff>(start), std::ios_base::beg);
  if (stream->fail()) return Result::kHeadersInvalid;
  std::vector<char> piece;
  try {
    piece.resize(static_cast<size_t>(std::min<uint64_t>(kCrcPieceSize, record_->containerLength)));
  } catch (const std::bad_alloc&) {
    return Result::kHeadersInvalid;
  }
  Crc32 crc;
  for (uint64_t left = record_->containerLength; left > 0;) {
    const size_t step = static_cast<size_t>(std::min<uint64_t>(piece.size(), left));
    stream->read(piece.data(), static_cast<std::streamsize>(step));
    if (static_cast<size_t>(stream->gcount()) != step) return Result::kHeadersInvalid;
    crc.Update(piece.data(), static_cast<uint32_t>(step));
    left -= step;
  }
  // The stored checksum must be the bitwise complement of the CRC, as with 0x12345678 and
  // 0xEDCBA987, whose sum is 0xFFFFFFFF.
  return crc.GetValue() + record_->v1.dataChecksum == 0xFFFFFFFFu ? kSuccess : Result::kHeadersInvalid;
}

}  // namespace VTX_PXK
