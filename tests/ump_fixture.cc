/*
 * Assembles UMP packages in memory, byte by byte, for tests. BuildUmpElf supplies the default ELF
 * payload, and BuildUmpPackage puts it between header and trailer. The ELF and trailer length
 * overrides change only what the header claims, not the bytes laid out.
 */
#include "tests/ump_fixture.h"

#include "tests/metrics_fixtures.h"

namespace VTX_PXK {
namespace fixtures {

std::vector<uint8_t> BuildUmpElf(uint32_t metricsVersion, uint8_t uuidFirst, const std::string& date,
                                 const std::string& time) {
  std::vector<uint8_t> uuids(40, 0);
  // Bytes 32 to 39 stay zero; values wrap past 0xFF.
  for (size_t i = 0; i < 32; ++i) uuids[i] = static_cast<uint8_t>(uuidFirst + i);
  Bytes build;
  build.Raw(std::vector<uint8_t>(12, 0)).Text(date, 12).Text(time, 12);
  std::vector<uint8_t> notes = ElfNote(0, NoteMagicVersion(0x44AA1234u, metricsVersion));
  for (const std::vector<uint8_t>& note : {ElfNote(2, uuids), ElfNote(3, build.Vec())})
    notes.insert(notes.end(), note.begin(), note.end());
  return BuildElf({{".text", std::vector<uint8_t>(16, 0xE1)}, {".note.vtx", notes}});
}

std::vector<uint8_t> BuildUmpPackage(const UmpPackageFields& f) {
  uint32_t trailerLength = 4;  // the CRC word
  // One RSA and one EC trailer give 4 + 180 + 188 = 372.
  for (const TrailerDesc& t : f.trailers) trailerLength += t.kind == kTrailerRSA ? 180 : 188;
  Bytes header;
  header.U32(f.magic)
      .U32(f.version)
      .U32(f.headerLength)
      .U32(f.elfLengthField >= 0 ? static_cast<uint32_t>(f.elfLengthField) : static_cast<uint32_t>(f.elf.size()))
      .Text(f.name, 32)
      .U32(f.trailerLengthField >= 0 ? static_cast<uint32_t>(f.trailerLengthField) : trailerLength);
  std::vector<uint8_t> body = header.Vec();
  // A headerLength of 48 drops the trailer length word, the last of 52 bytes.
  body.resize(f.headerLength, 0);  // a shorter header is cut, a longer one padded
  body.insert(body.end(), f.elf.begin(), f.elf.end());
  std::vector<uint8_t> out;
  if (f.trailers.empty()) {
    out = body;
    out.resize(out.size() + 4, 0);
    if (f.crc) {
      uint32_t word = ExpectedCrcWord(out);
      // Stored low byte first: 0x11223344 becomes 44 33 22 11.
      for (int i = 0; i < 4; ++i) out[out.size() - 4 + i] = static_cast<uint8_t>(word >> (8 * i));
    }
  } else {
    out = BuildSignedImage(body, f.trailers, f.crc);
  }
  // Added last, so neither computed length counts these bytes.
  out.resize(out.size() + f.extraBytes, 0);
  return out;
}

}  // namespace fixtures
}  // namespace VTX_PXK
