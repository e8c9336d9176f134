#pragma once
// Fixture generators for firmware image files (OS, DSP OS, OS extension,
// RAM loader, application), laid out from the format rules. Signed kinds
// get their trailers from signed_image_fixtures.
#include <cstdint>
#include <string>
#include <utility>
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
  TrailerDesc::Signature signature = TrailerDesc::kSigned;
};
std::vector<uint8_t> BuildOsExtImage(const OsExtFields& f);

constexpr uint32_t kFixtureOsMagic = 0xD7A82D1Fu;

/// One LDR-section record: payload length (a pattern of that many bytes
/// unless flag bit 0 says there is none) and flags (bit 15: the last record).
struct LdrRecord {
  uint32_t payloadLength;
  uint16_t flags;
};

/// An OS image: header at byte 32 (magic, base = OS start, metrics address),
/// the start and end words the metrics point at, the metrics record, the
/// kernel record, an LDR section, optional code-signature table, SV number
/// and linked application, then the trailers and the CRC word. The end word
/// is start + the whole size unless overridden. Offsets < 0 leave a part out.
struct OsImageFields {
  uint32_t magic = kFixtureOsMagic;
  uint32_t start = 0x01010000;
  uint32_t bodySize = 0x2000;  ///< bytes before the trailers
  std::vector<TrailerDesc> trailers = {{kTrailerEC512}, {kTrailerEC256}, {kTrailerRSA}};
  uint32_t metricsOffset = 0x100;
  uint32_t rangeWordsOffset = 0x40;
  int64_t endOverride = -1;
  OsMetricsFields metrics;  ///< start, end and the address fields below are filled in
  int64_t kernelOffset = 0x400;
  int64_t kernelHardwareId = -1;  ///< default: the metrics' hardware id
  int64_t ldrOffset = 0x600;
  std::vector<LdrRecord> ldr = {{16, 0}, {7, 0x0001}, {5, 0x8000}};
  int64_t ldrLengthField = -1;  ///< default: the records' total
  int64_t codeSignatureOffset = -1;
  std::vector<std::pair<uint32_t, uint32_t>> codeSignatures;  ///< id, image offset of its data; the end entry follows
  int64_t svOffset = -1;
  uint8_t sv[2] = {1, 2};
  int64_t appOffset = -1;
  uint32_t appAddressDelta = 0;                        ///< added to the application start field
  AppImageFields app;                                  ///< base and placement are filled in
  std::vector<std::pair<uint32_t, uint32_t>> patches;  ///< image offset, word; applied before signing
};
std::vector<uint8_t> BuildOsImage(const OsImageFields& f);

/// An OS of one unsigned (all 0xFF) trailer for the model `hardwareId` at
/// `start`, of one band and `bodySize` bytes before the trailer.
OsImageFields UnsignedOsFields(uint32_t hardwareId, uint32_t start, uint32_t bodySize);

/// An LDR section: reserved word, length of the record area, the records.
std::vector<uint8_t> BuildLdrSection(const std::vector<LdrRecord>& records, int64_t lengthField = -1);

/// A body padded with a counting pattern to `size` bytes.
std::vector<uint8_t> PatternBody(size_t size);

}  // namespace fixtures
}  // namespace VTX_PXK
