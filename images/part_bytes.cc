/*
 * Moves a range of a part's bytes to memory or into another image, from the view GetData gives
 * when there is one and otherwise through ReadBytes in pieces of at most 1 MiB. Pieces already
 * moved stay in the target when a later one fails.
 */
#include "images/part_bytes.h"

#include <cstring>
#include <memory>
#include <new>

namespace VTX_PXK {

ResultCode ReadPartBytes(FileImage& part, uint64_t offset, uint64_t length, uint8_t* out) {
  if (length == 0) return kSuccess;
  // Compared by subtraction, so a huge length cannot wrap past the check.
  if (out == nullptr || offset > part.GetSize() || length > part.GetSize() - offset) return Result::kInternalError;
  // A part's own view of its bytes first: some kinds present other bytes than they store.
  if (const uint8_t* data = part.GetData()) {
    std::memcpy(out, data + offset, static_cast<size_t>(length));
    return kSuccess;
  }
  for (uint64_t done = 0; done < length;) {
    const uint64_t n = length - done < kPartBytesPiece ? length - done : kPartBytesPiece;
    const ResultCode rc = part.ReadBytes(offset + done, n, out + done);
    if (rc != kSuccess) return rc;
    done += n;
  }
  return kSuccess;
}

ResultCode CopyPartBytes(FileImage& part, uint64_t offset, uint64_t length, FileImage* to, uint64_t toOffset) {
  if (to == nullptr) return Result::kInternalError;
  if (length == 0) return kSuccess;
  if (offset > part.GetSize() || length > part.GetSize() - offset) return Result::kInternalError;
  if (const uint8_t* data = part.GetData()) return to->WriteData(toOffset, length, data + offset);
  const uint64_t bufferSize = length < kPartBytesPiece ? length : kPartBytesPiece;
  // The buffer is no larger than the copy itself, so a small copy does not take a full 1 MiB.
  std::unique_ptr<uint8_t[]> buffer(new (std::nothrow) uint8_t[bufferSize]);
  if (!buffer) return Result::kOutOfMemory;
  for (uint64_t done = 0; done < length;) {
    const uint64_t n = length - done < bufferSize ? length - done : bufferSize;
    ResultCode rc = part.ReadBytes(offset + done, n, buffer.get());
    if (rc == kSuccess) rc = to->WriteData(toOffset + done, n, buffer.get());
    if (rc != kSuccess) return rc;
    done += n;
  }
  return kSuccess;
}

}  // namespace VTX_PXK
