#pragma once
// Fixture generator for UMP packages, laid out from the format rules: the
// 52-byte header, an ELF image with a metrics note section, and a trailer of
// signature trailers (signed by the test keys) ended by the CRC word.
#include <cstdint>
#include <string>
#include <vector>

#include "tests/signed_image_fixtures.h"

namespace VTX_PXK {
namespace fixtures {

constexpr uint32_t kFixtureUMPMagic = 0x5770A1A9;

/// The ELF part of a package: its ".note.vtx" section carries the metrics
/// version, the two UUIDs (application bytes from `uuidFirst`, vendor bytes
/// following them) and the build date and time.
std::vector<uint8_t> BuildUmpElf(uint32_t metricsVersion = 3, uint8_t uuidFirst = 0x40,
                                 const std::string& date = "Feb 03 2026", const std::string& time = "01:02:03");

/// What a package holds; lengths and fields are written as given.
struct UmpPackageFields {
  uint32_t magic = kFixtureUMPMagic;
  uint32_t version = 0x00010002;
  uint32_t headerLength = 52;
  std::string name = "app";
  std::vector<uint8_t> elf = BuildUmpElf();
  /// Signature trailers in order; none makes an unsigned trailer that is
  /// just the CRC word.
  std::vector<TrailerDesc> trailers;
  bool crc = true;                  ///< false: the last word is 0
  int64_t trailerLengthField = -1;  ///< default: the trailer's true length
  int64_t elfLengthField = -1;      ///< default: the ELF's true length
  uint32_t extraBytes = 0;          ///< zero bytes appended after the package
};

std::vector<uint8_t> BuildUmpPackage(const UmpPackageFields& f);

}  // namespace fixtures
}  // namespace VTX_PXK
