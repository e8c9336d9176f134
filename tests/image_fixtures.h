#pragma once
// Fixture generators for firmware image files (OS, DSP OS, OS extension,
// RAM loader, application), laid out from the format rules. Signed kinds
// get their trailers from signed_image_fixtures.
#include <cstdint>
#include <string>
#include <vector>

#include "metrics_fixtures.h"
#include "signed_image_fixtures.h"

namespace VTX_PXK {
namespace fixtures {

constexpr uint32_t kFixtureDspMagic = 0xD7582D1Fu;
constexpr uint32_t kFixtureRamImageMagic = 0xD7D32D1Fu;
constexpr uint32_t kFixtureAppMagic = 0xD7CC2D1Fu;
constexpr uint32_t kFixtureOsExtMagic = 0xE83764D9u;

/// A DSP OS body (before the trailers): header at byte 12, the metrics
/// record, the kernel record; bytes not named are a counting pattern.
struct DspImageFields {
  uint32_t size = 2048;  ///< bytes before the trailers
  uint32_t magic = kFixtureDspMagic;
  uint32_t base = 0x02000000;
  uint32_t metricsOffset = 0x100;
  uint32_t kernelOffset = 0x200;  ///< the metrics' kernel address is base + this
  uint32_t kernelHardwareId = 0x00004101;
  DspMetricsFields metrics;
};
std::vector<uint8_t> BuildDspOsBody(const DspImageFields& f);

/// A RAM-loader body: header at byte 4 (magic, load address, metrics address), the metrics record.
struct RamLoaderFields {
  uint32_t size = 1024;  ///< bytes before the trailers
  uint32_t magic = kFixtureRamImageMagic;
  uint32_t load = 0x80000000;
  uint32_t metricsOffset = 0x40;
  RamImageFields metrics;
};
std::vector<uint8_t> BuildRamLoaderBody(const RamLoaderFields& f);

/// An application image: header at byte 0 (magic, base, metrics address),
/// the metrics record, whose memory-map start and end, API checksum and RAM
/// and IRAM starts name words placed after the record (as linked images do).
struct AppImageFields {
  uint32_t size = 2048;
  uint32_t magic = kFixtureAppMagic;
  uint32_t base = 0x01400000;
  uint32_t metricsOffset = 0x20;
  int64_t mapLength = -1;  ///< memory map end - start; default: size
  AppMetricsFields metrics;
};
std::vector<uint8_t> BuildAppImage(const AppImageFields& f);

/// One OS-extension sub-block.
struct OsExtBlock {
  uint32_t tag;
  std::vector<uint8_t> bytes;
  int64_t lengthField = -1;  ///< default: bytes.size()
};
/// An OS-extension file: header, the sub-blocks, an RSA trailer, the CRC word.
struct OsExtFields {
  uint32_t magic = kFixtureOsExtMagic;
  uint32_t version = 0x00010000;
  std::vector<OsExtBlock> blocks = {{0, std::vector<uint8_t>(40, 0x11)}, {1, std::vector<uint8_t>(20, 0x22)}};
  int64_t dataLength = -1;  ///< default: the blocks' total
  TrailerSpec::Signature signature = TrailerSpec::kSigned;
};
std::vector<uint8_t> BuildOsExtImage(const OsExtFields& f);

/// A body padded with a counting pattern to `size` bytes.
std::vector<uint8_t> PatternBody(size_t size);

}  // namespace fixtures
}  // namespace VTX_PXK
