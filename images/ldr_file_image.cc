/*
 * Checks a chain of blocks by walking it from head to head, and loads it from memory or from a
 * file. Both loaders rely on ScanBlocks for the chain's length and block count. The memory loader
 * copies just the chain, while the file loader demands that the chain fill the file. A failed load
 * leaves the image invalid.
 */
#include "images/ldr_file_image.h"

#include "core/byte_view.h"

namespace VTX_PXK {
namespace {

constexpr uint64_t kBlockHeadSize = 10;
constexpr uint16_t kFlagNoPayload = 0x0001;
constexpr uint16_t kFlagLastBlock = 0x8000;

}  // namespace

ResultCode LDRFileImage::ScanBlocks(const uint8_t* data, uint64_t length, uint64_t* chainLength) {
  ByteView v(data, length);
  uint64_t position = 0;
  uint32_t count = 0;
  // A length of zero skips the loop and fails, since no last block was seen.
  while (position < length) {
    if (!v.Has(position, kBlockHeadSize)) return Result::kLdrCorrupt;
    const uint32_t payload = v.U32(position + 4);
    const uint16_t flags = v.U16(position + 8);
    uint64_t end = position + kBlockHeadSize;
    // With the flag set, the payload field does not move the position: the next head follows this
    // one after padding.
    if ((flags & kFlagNoPayload) == 0) {
      if (!v.Has(end, payload)) return Result::kLdrCorrupt;
      end += payload;
    }
    // Heads lie at multiples of 4 from the start of the data: a head at 0 with 5 payload bytes
    // ends at 15, so the next is at 16.
    position = (end + 3) & ~uint64_t(3);
    if (position > length) return Result::kLdrCorrupt;  // the padding runs past the data
    ++count;
    if ((flags & kFlagLastBlock) != 0) {
      if (chainLength != nullptr) *chainLength = position;
      blockCount_ = count;
      return kSuccess;
    }
  }
  return Result::kLdrCorrupt;
}

ResultCode LDRFileImage::LoadImageBuffer(const uint8_t* data, uint64_t length) {
  if (data == nullptr) {
    SetValid(false);
    return Result::kInternalError;
  }
  uint64_t chain = 0;
  ResultCode rc = ScanBlocks(data, length, &chain);
  if (rc == kSuccess) rc = SetSize(chain, DataStorage::kAllocate);
  if (rc == kSuccess) rc = WriteData(0, chain, data);
  if (rc != kSuccess) SetValid(false);
  return rc;
}

ResultCode LDRFileImage::LoadImageFileQuiet(const char* path) {
  ResultCode rc = LoadFileQuiet(path, ImageSize::kFitFile, 0, 0);
  if (rc != kSuccess) {
    SetValid(false);
    return rc;
  }
  uint64_t chain = 0;
  // Null data is given length 0, so the walk fails without reading it.
  rc = ScanBlocks(GetData(), GetData() != nullptr ? GetSize() : 0, &chain);
  if (rc == kSuccess && chain != GetSize()) rc = Result::kLdrCorrupt;
  if (rc != kSuccess) SetValid(false);
  return rc;
}

void LDRFileImage::Print(Notifier* notifier, int32_t /*level*/) const {
  if (notifier == nullptr || !IsValid()) return;
  notifier->Print("\n");
  notifier->Print("LDR Append Chunk: %i blocks\n", static_cast<int>(blockCount_));
}

}  // namespace VTX_PXK
