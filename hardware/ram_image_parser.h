#pragma once
#include <cstdint>

#include "hardware/loader_image_parser.h"
#include "hardware/ram_image_metrics.h"

namespace VTX_PXK {

constexpr uint32_t kRamImageMagic = 0xD7D32D1Fu;

/// The library's own reader of RAM-loader images: the header (magic at 4,
/// load address at 8, metrics address at 12) and the RamImageMetrics record
/// it points at, bounded by the image's bytes. OS images it hands to the
/// installed OSImageReader.
class RamImageParser : public LoaderImageParser {
 public:
  void Reset() override;
  [[nodiscard]] ResultCode ParseRamImage(const uint8_t* data, uint32_t size) override;
  [[nodiscard]] ResultCode ParseOSImage(const uint8_t* data, uint32_t size, uint32_t* startAddress,
                                        bool* declaresLoader) override;

  bool HasRamImage() const override { return parsed_; }
  uint32_t GetLoadAddress() const override { return parsed_ ? loadAddress_ : 0xFFFFFFFFu; }
  uint32_t GetFormatVersion() const override { return parsed_ ? metrics_.GetFormatVersion() : 0; }
  uint32_t GetProtocolVersion() const override { return parsed_ ? metrics_.GetProtocolVersion() : 0; }
  uint32_t GetRAMSize() const override { return parsed_ ? metrics_.GetRAMSize() : 0; }
  uint32_t GetAuthType() const override { return parsed_ ? metrics_.GetAuthType() : 0; }
  bool IsInsecureImage() const override { return parsed_ && metrics_.IsInsecureImage(); }
  bool HasCorvelTunnel() const override { return parsed_ && metrics_.HasCorvelTunnel(); }
  const RamImageMetrics* GetRamImageMetrics() const override { return parsed_ ? &metrics_ : nullptr; }

 private:
  RamImageMetrics metrics_;
  bool parsed_ = false;
  uint32_t loadAddress_ = 0xFFFFFFFFu;
};

}  // namespace VTX_PXK
