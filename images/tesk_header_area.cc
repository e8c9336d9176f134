// The checks of a container's header area held in memory: ValidateHeaders,
// and the search for one version-1 run record with its chunk header.
#include <algorithm>
#include <cstdint>
#include <vector>

#include "core/byte_view.h"
#include "images/tesk_file_image.h"
#include "images/tesk_file_image_internal.h"

namespace VTX_PXK {

using namespace tesk_detail;

// Walks the version-1 chunks, then the version-2 header and its chunks if the main header points
// to one. A result of -1 rejects the area, 0 says it is too short for what it announces, and a
// positive result is the length the headers take up. A version-2 main header that does not fit
// gives -1, not 0. `version` may be null, and it can already be written when a later check fails.
int64_t ValidateHeaders(const uint8_t* area, uint64_t length, uint32_t* version) {
  if (!area) return -1;
  if (length < kTESKV1MainHeaderSize) return 0;
  ByteView v(area, length);
  if (v.U32(V1MainHeaderField::kMagic) != kTESKMagic || v.U32(V1MainHeaderField::kVersion) > 1) return -1;
  const uint32_t chunkCount = v.U32(V1MainHeaderField::kChunkCount);
  // An early size test before the walk: 10 chunks ask for 480 bytes after the main header. The
  // 64-bit factor keeps a huge chunk count from wrapping to a small product.
  if (length < kTESKV1MainHeaderSize + 48ull * chunkCount) return 0;

  uint64_t pos = kTESKV1MainHeaderSize;
  uint64_t computed = kTESKV1MainHeaderSize;
  for (uint32_t c = 0; c < chunkCount; ++c) {
    if (pos > length) return -1;
    const uint64_t remaining = length - pos;
    // The magic is tested as soon as its four bytes are there, so wrong data is rejected even when
    // the area is also too short.
    if (remaining >= 4 && !IsTesq(v.U32(pos))) return -1;
    if (remaining < 44) return 0;
    if (v.U32(pos + V1ChunkField::kVersion) > 1) return -1;
    const uint64_t runs = v.U32(pos + V1ChunkField::kRunCount);
    if (remaining < 44 + 16 * runs) return 0;
    const uint64_t size = kTESKV1ChunkHeaderSize + kTESKV1RunRecordSize * runs;
    if (size > remaining) return -1;
    pos += size;
    computed += size;
  }

  const uint32_t v2Offset = v.U32(V1MainHeaderField::kV2Offset);
  if (v2Offset == 0) {
    if (version) *version = v.U32(V1MainHeaderField::kVersion);
    return static_cast<int64_t>(pos);
  }

  const uint64_t headersLength =
      v.U32(V1MainHeaderField::kHeadersLength) != 0 ? v.U32(V1MainHeaderField::kHeadersLength) : computed;
  if (v2Offset > headersLength) return -1;
  // The version-2 offset may point back into the version-1 chunks, so the room left is measured
  // from whichever lies further on.
  const uint64_t from = std::max<uint64_t>(pos, v2Offset);
  if (from > length || length - from < kTESKV2MainHeaderSize || !v.Has(v2Offset, kTESKV2MainHeaderSize)) return -1;
  uint64_t remaining = length - from;
  if (v.U32(v2Offset) != kTESKMagic || (v.U32(v2Offset + V2MainHeaderField::kVersion) >> 16) > 2) return -1;
  if (version) *version = v.U32(v2Offset + V2MainHeaderField::kVersion);
  const uint32_t headerSize = v.U32(v2Offset + V2MainHeaderField::kHeaderSize);
  const uint32_t v2Chunks = v.U32(v2Offset + V2MainHeaderField::kChunkCount);
  if (v2Chunks != 0 && remaining < headerSize) return -1;

  // Every structure must lie inside the area, so no more of them can exist
  // than the area holds: the same budget as the parser's.
  StructureBudget budget(length);
  if (!budget.Take(v2Chunks, kTESKV2ChunkHeaderSize)) return -1;
  uint64_t chunk = uint64_t(v2Offset) + headerSize;
  uint64_t end = std::max(pos, chunk);
  for (uint32_t c = 0; c < v2Chunks; ++c) {
    if (chunk > length) return -1;
    remaining = length - chunk;
    if (remaining >= 4 && !IsTesq(v.U32(chunk))) return -1;
    if (remaining < kTESKV2ChunkHeaderSize) return 0;
    if ((v.U32(chunk + V2ChunkField::kVersion) >> 16) > 2) return -1;
    const uint32_t headerLength = v.U32(chunk + V2ChunkField::kHeaderLength);
    if (remaining < headerLength) return 0;
    const uint32_t runCount = v.U32(chunk + V2ChunkField::kRunCount);
    const uint32_t mappingCount = v.U32(chunk + V2ChunkField::kMappingCount);
    // All chunks draw on the one budget, so chunks that point at the same records pay for them
    // again.
    if (!budget.Take(mappingCount, kTESKHWVMappingSize) || !budget.Take(runCount, kTESKV2RunRecordSize)) return -1;
    uint64_t mappingAt = chunk + v.U32(chunk + V2ChunkField::kMappingOffset);
    for (uint32_t i = 0; i < mappingCount; ++i) {
      if (mappingAt > length || length - mappingAt < kTESKHWVMappingSize) return -1;
      // The step comes from the record itself and may be zero; the count, already paid for, still
      // ends the loop.
      mappingAt += v.U32(mappingAt + HWVMappingField::kLength);
    }
    uint64_t runAt = chunk + v.U32(chunk + V2ChunkField::kRunOffset);
    for (uint32_t i = 0; i < runCount; ++i) {
      if (runAt > length || length - runAt < kTESKV2RunRecordSize) return -1;
      runAt += v.U32(runAt + V2RunField::kLength);
    }
    chunk += headerLength;
    end = std::max(end, chunk);
  }
  // The cut matters when there are no version-2 chunks, since the header size is then not checked:
  // offset 1024 and size 8192 end at 9216, but an area of 4096 bytes returns 4096.
  return static_cast<int64_t>(std::min<uint64_t>(end, length));
}

// Builds a small piece of its own in `out`: the chunk header followed by the one run record. The
// index counts through all chunks, empty runs included. `out` stays as it was when the result is
// -1.
int32_t TESKFileImage::FindV1RunRecord(const uint8_t* area, size_t length, uint32_t index, std::vector<uint8_t>* out) {
  ByteView v(area, length);
  if (!out || v.U32(V1MainHeaderField::kMagic) != kTESKMagic) return -1;
  const uint32_t chunkCount = v.U32(V1MainHeaderField::kChunkCount);
  uint64_t pos = kTESKV1MainHeaderSize;
  uint64_t seen = 0;
  for (uint32_t c = 0; c < chunkCount; ++c) {
    if (!v.Has(pos, kTESKV1ChunkHeaderSize)) return -1;
    const uint32_t runs = v.U32(pos + 12);
    // With chunks of 3 and 4 runs, index 5 passes the first chunk (seen becomes 3) and picks
    // record 2 of the second.
    if (index < seen + runs) {
      const uint64_t run = pos + kTESKV1ChunkHeaderSize + kTESKV1RunRecordSize * (index - seen);
      if (!v.Has(run, kTESKV1RunRecordSize)) return -1;
      out->assign(area + pos, area + pos + kTESKV1ChunkHeaderSize);
      out->insert(out->end(), area + run, area + run + kTESKV1RunRecordSize);
      // The copied header still has the chunk's full run count; it must say 1 to match the single
      // record behind it.
      MutableByteView(out->data(), out->size()).PutU32(12, 1);
      return 0;
    }
    seen += runs;
    pos += kTESKV1ChunkHeaderSize + uint64_t(kTESKV1RunRecordSize) * runs;
  }
  return -1;
}

}  // namespace VTX_PXK
