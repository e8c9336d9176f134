#pragma once
#include <cstdint>

#include "core/result_code.h"
#include "hardware/ram_image_metrics.h"

namespace VTX_PXK {

/// Reads OS-format loader images for the library. The OS image format lives
/// above this layer, so the program installs its reader at start-up.
class OSImageReader {
 public:
  virtual ~OSImageReader() {}
  /// Parses bytes as an OS image; on success the OS start address and
  /// whether its metrics hold a version entry of kind 9 (a loader that
  /// declares itself).
  [[nodiscard]] virtual ResultCode ParseOSImage(const uint8_t* data, uint32_t size, uint32_t* startAddress,
                                                bool* declaresLoader) const = 0;
};

/// The process-wide OS image reader (null: none, and OS parses answer 24).
/// Not owned; it must outlive every library that parses.
void SetOSImageReader(const OSImageReader* reader);
const OSImageReader* GetOSImageReader();

/// What the RAM-loader library asks of an image parser: read a row's bytes
/// as a RAM-loader image (header and metrics) or as an OS-format image. Each
/// parse first forgets the previous one, so the answers always describe the
/// image parsed last, or nothing when that parse failed.
class LoaderImageParser {
 public:
  virtual ~LoaderImageParser() {}
  /// Forgets the last parse.
  virtual void Reset() = 0;
  /// Parses bytes as a RAM-loader image; 0 on success.
  [[nodiscard]] virtual ResultCode ParseRamImage(const uint8_t* data, uint32_t size) = 0;
  /// Parses bytes as an OS image; on success the OS start address and
  /// whether its metrics hold a version entry of kind 9 (a loader that
  /// declares itself). Answers 24 when OS images are not understood.
  [[nodiscard]] virtual ResultCode ParseOSImage(const uint8_t* data, uint32_t size, uint32_t* startAddress,
                                                bool* declaresLoader) = 0;

  /// Answers about the RAM-loader image parsed last (all 0/false after a
  /// failed parse or a Reset).
  virtual bool HasRamImage() const = 0;
  virtual uint32_t GetLoadAddress() const = 0;
  virtual uint32_t GetFormatVersion() const = 0;
  virtual uint32_t GetProtocolVersion() const = 0;
  virtual uint32_t GetRAMSize() const = 0;
  virtual uint32_t GetAuthType() const = 0;
  virtual bool IsInsecureImage() const = 0;
  virtual bool HasCorvelTunnel() const = 0;
  /// The metrics record of that image (its hardware-version rules), or null.
  virtual const RamImageMetrics* GetRamImageMetrics() const = 0;
};

}  // namespace VTX_PXK
