#pragma once
#include <cstdint>

#include "core/file_image.h"
#include "core/result_code.h"

namespace VTX_PXK {

/// Bytes read at a time from a part whose bytes lie in a file (1 MiB).
constexpr uint64_t kPartBytesPiece = 1u << 20;

/// Copies `length` bytes from `offset` of `part` to `out`, wherever the part
/// holds them (memory, its file region or its data file), a piece at a time.
[[nodiscard]] ResultCode ReadPartBytes(FileImage& part, uint64_t offset, uint64_t length, uint8_t* out);

/// Copies `length` bytes from `offset` of `part` into `to` at `toOffset`;
/// bytes that are not in memory pass through a buffer of one piece.
[[nodiscard]] ResultCode CopyPartBytes(FileImage& part, uint64_t offset, uint64_t length, FileImage* to,
                                       uint64_t toOffset);

}  // namespace VTX_PXK
