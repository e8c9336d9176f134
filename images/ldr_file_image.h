#pragma once
#include <cstdint>

#include "core/file_image.h"
#include "core/notifier.h"
#include "core/result_code.h"

namespace VTX_PXK {

/// LDR append data: a chain of LDR blocks that an OS with a companion
/// binary needs programmed right after it. The data is the chain exactly.
class LDRFileImage : public virtual FileImage {
 public:
  LDRFileImage() {}
  ~LDRFileImage() override {}

  /// Walks the chain in `length` bytes; `*chainLength` becomes the offset
  /// after its last block. 88 when no last block lies inside the data.
  [[nodiscard]] virtual ResultCode ScanBlocks(const uint8_t* data, uint64_t length, uint64_t* chainLength);
  /// Takes the chain at the start of `data`; bytes after it are left.
  [[nodiscard]] ResultCode LoadImageBuffer(const uint8_t* data, uint64_t length);
  /// The file must hold the chain exactly.
  [[nodiscard]] ResultCode LoadImageFileQuiet(const char* path);
  void Print(Notifier* notifier, int32_t level) const;

  uint32_t GetBlockCount() const { return blockCount_; }

 private:
  uint32_t blockCount_ = 0;
};

}  // namespace VTX_PXK
