#include "app/sample/sample_plant.h"

#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "core/byte_view.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint32_t kPlantMagic = 0x59AB797Du;
constexpr uint32_t kPlantVersion = 0x10000u;
constexpr uint32_t kSegmentOS = 2;
constexpr uint32_t kSegmentFileSystem = 3;
constexpr uint32_t kSegmentEnd = 6;
constexpr uint32_t kSegmentDSPOS = 14;
constexpr uint32_t kSegmentUMP = 17;
constexpr uint32_t kUMPMagic = 0x5770A1A9u;
constexpr uint32_t kUMPVersion = 0x00010002u;
constexpr uint32_t kUMPHeaderSize = 52;
/// The version-table kind naming the NDK ABI version a UMP package needs.
constexpr uint16_t kNDKABIVersionKind = 11;
constexpr uint32_t kOSImageMagic = 0xD7A82D1Fu;
constexpr uint32_t kOSMetricsMagic = 0xC3D0E193u;
constexpr uint32_t kRSATrailerMagic = 0xD7C82D1Fu;
constexpr uint32_t kFSMagic = 0xD7F02D1Fu;
constexpr uint32_t kFSHeaderVersion = 0x10005u;
constexpr uint32_t kDSPOSMagic = 0xD7582D1Fu;

/// What differs between the simulated device kinds.
struct Target {
  const char* name;
  uint32_t hardwareId;  ///< the simulated model's id
  uint32_t fsSectorSize;
  uint32_t fsSectors;
  bool filled = false;  ///< file-system sectors full of a pattern rather than blank
};

const Target kTargets[] = {
    {"nor", 0x7E000100u, 0x10000u, 8, false},
    {"nand", 0x7E001100u, 0x20000u, 4, false},
    {"emmc", 0x7E002100u, 0x80000u, 2, false},
    {"nor-full", 0x7E000300u, 0x10000u, 8, false},
};

/// Where the full-featured NOR model keeps its DSP OS, and the version the
/// sample's carries (shown as 2.1.0.5).
constexpr uint32_t kDSPOSStart = 0x01C00000u;
constexpr uint32_t kDSPOSVersion = 0x02010005u;
constexpr uint32_t kDSPOSBodySize = 0x1000;
constexpr uint32_t kDSPMetricsAt = 0x100;
constexpr uint32_t kDSPKernelAt = 0x140;

/// The sample OS's place and version (shown as 3.10.0.1 by INFO).
constexpr uint32_t kOSStart = 0x01010000u;
constexpr uint32_t kOSVersion = 0x030A0001u;
constexpr uint32_t kOSBodySize = 0x4000;
constexpr uint32_t kMetricsAt = 0x100;
constexpr uint32_t kRangeWordsAt = 0x40;

// Both grow the bytes to hold the field, so the checked store always fits.
void Put32(Bytes& b, size_t at, uint32_t v) {
  if (b.size() < at + 4) b.resize(at + 4);
  (void)VTX_PXK::MutableByteView(b.data(), b.size()).PutU32(at, v);
}

void Put16(Bytes& b, size_t at, uint16_t v) {
  if (b.size() < at + 2) b.resize(at + 2);
  (void)VTX_PXK::MutableByteView(b.data(), b.size()).PutU16(at, v);
}

void PutText(Bytes& b, size_t at, const char* text, size_t width) {
  for (size_t i = 0; i < width && text[i] != 0; ++i) b[at + i] = static_cast<uint8_t>(text[i]);
}

void Append32(Bytes& b, uint32_t v) { Put32(b, b.size(), v); }

uint32_t Crc32(const Bytes& b) { return static_cast<uint32_t>(crc32(0L, b.data(), static_cast<uInt>(b.size()))); }

/// Closes a signed image kind without a signature: an RSA trailer (signer
/// name and id, the signature length, a blank signature, the trailer size,
/// a reserved word and the magic), then the CRC word over everything.
void AppendUnsignedTrailer(Bytes& b) {
  Bytes trailer(180, 0);
  PutText(trailer, 0, "Unsigned sample", 32);
  Put32(trailer, 32, 0);
  Put32(trailer, 36, 128);
  std::memset(trailer.data() + 40, 0xFF, 128);
  Put32(trailer, 168, 180);
  Put32(trailer, 176, kRSATrailerMagic);
  b.insert(b.end(), trailer.begin(), trailer.end());
  Append32(b, Crc32(b));
}

/// An unsigned OS image: the header at byte 32 (magic, start, metrics
/// address), the two words holding its range, the metrics record (version
/// 3.17), an RSA trailer whose signature is blank, and the CRC word.
Bytes BuildOS(const Target& t, bool withNDK) {
  Bytes b(kOSBodySize);
  for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<uint8_t>(i * 13 + 7);
  const uint32_t total = kOSBodySize + 180 + 4;
  Put32(b, 32, kOSImageMagic);
  Put32(b, 36, kOSStart);
  Put32(b, 40, kOSStart + kMetricsAt);
  Put32(b, kRangeWordsAt, kOSStart);
  Put32(b, kRangeWordsAt + 4, kOSStart + total);
  Bytes m(244, 0);
  Put32(m, 0, 0x00030011u);
  Put32(m, 8, kOSStart + kRangeWordsAt);
  Put32(m, 12, kOSStart + kRangeWordsAt + 4);
  Put32(m, 16, 0x80FFFFFFu);
  PutText(m, 20, "sample", 16);
  PutText(m, 36, "Jan 02 2026", 12);
  PutText(m, 48, "12:00:00", 12);
  PutText(m, 60, "Sample Board", 64);
  Put32(m, 124, t.hardwareId);
  Put32(m, 128, kOSVersion);
  Put32(m, 132, 0xFFFFFFFFu);
  Put16(m, 154, 0x0001);  // network bands
  Put32(m, 156, kOSMetricsMagic);
  Put32(m, 160, 244);  // empty HWV rule table
  Put32(m, 164, 0);
  Put32(m, 184, 0x04000000u);  // file-system code version
  Put32(m, 200, 2);
  Put32(m, 204, 0x00020003u);
  Put32(m, 212, 0x01000204u);
  Put32(m, 176, 244);  // package version text
  const char package[] = "sample 1.0";
  m.insert(m.end(), package, package + sizeof(package));
  while (m.size() % 4) m.push_back(0);
  Put32(m, 228, static_cast<uint32_t>(m.size()));  // the version table
  Put32(m, 232, withNDK ? 8 : 0);
  if (withNDK) {
    Append32(m, 0x00010002u);
    m.push_back(static_cast<uint8_t>(kNDKABIVersionKind));
    m.push_back(0);
    m.push_back(0);  // layout
    m.push_back(0);
  }
  Put32(m, 4, static_cast<uint32_t>(m.size()));
  std::memcpy(b.data() + kMetricsAt, m.data(), m.size());
  AppendUnsignedTrailer(b);
  return b;
}

/// An unsigned DSP OS image: the header at byte 12 (magic, base, metrics
/// address), the metrics record (version 1.5, no overflow code) naming the
/// kernel record of the model's hardware id, and the trailer of an OS.
Bytes BuildDSPOS(const Target& t) {
  Bytes b(kDSPOSBodySize);
  for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<uint8_t>(i * 29 + 3);
  const uint32_t total = kDSPOSBodySize + 180 + 4;
  Put32(b, 12, kDSPOSMagic);
  Put32(b, 16, kDSPOSStart);
  Put32(b, 20, kDSPOSStart + kDSPMetricsAt);
  Bytes m(44, 0);
  Put32(m, 0, 0x00010005u);
  Put32(m, 4, 44);
  Put32(m, 8, kDSPOSVersion);
  Put32(m, 12, kDSPOSStart + kDSPKernelAt);
  Put32(m, 16, kDSPOSStart);
  Put32(m, 20, kDSPOSStart + total - 1);
  std::memcpy(b.data() + kDSPMetricsAt, m.data(), m.size());
  Bytes k(124, 0);
  Put32(k, 0, 0x00010002u);
  Put32(k, 4, 124);
  Put32(k, 8, 0x01000000u);
  Put32(k, 12, t.hardwareId);
  PutText(k, 16, "Sample DSP Kernel", 64);
  PutText(k, 80, "sample", 16);
  PutText(k, 96, "Jan 02 2026", 16);
  PutText(k, 112, "12:00:00", 12);
  std::memcpy(b.data() + kDSPKernelAt, k.data(), k.size());
  AppendUnsignedTrailer(b);
  return b;
}

/// A file-system image: the 40-byte header and its sectors.
Bytes BuildFileSystem(const Target& t) {
  Bytes b(40, 0);
  Put32(b, 0, kFSMagic);
  Put32(b, 4, kFSHeaderVersion);
  Put32(b, 8, 40);
  Put32(b, 12, t.fsSectors);
  Put32(b, 16, t.fsSectorSize);
  Put32(b, 20, 0x04010203u);  // code version, suiting the OS's 4.x
  Put32(b, 24, 0);
  b[28] = 4;
  b[29] = 3;
  Put32(b, 36, t.hardwareId);
  const size_t data = static_cast<size_t>(t.fsSectors) * t.fsSectorSize;
  const size_t at = b.size();
  b.resize(at + data, 0xFF);
  for (uint32_t s = 0; s < t.fsSectors; ++s) {
    // Each sector begins with a small record and is blank after it.
    char text[64];
    std::snprintf(text, sizeof(text), "sample file system sector %u", s);
    uint8_t* sector = b.data() + at + static_cast<size_t>(s) * t.fsSectorSize;
    const size_t used = std::strlen(text);
    std::memcpy(sector, text, used);
    if (t.filled) {
      uint32_t x = s * 2654435761u + 1;
      for (size_t i = used; i < t.fsSectorSize; ++i) {
        x = x * 1103515245u + 12345u;
        sector[i] = static_cast<uint8_t>(x >> 16);
      }
    }
  }
  return b;
}

/// An unsigned UMP package: the 52-byte header, a small payload and the
/// trailer that is just the CRC word.
Bytes BuildUMP(const char* name) {
  Bytes b(kUMPHeaderSize, 0);
  // Packages stand end to end in the partition, so each is a whole number of words.
  const char payload[] = "sample UMP package payload.";
  Put32(b, 0, kUMPMagic);
  Put32(b, 4, kUMPVersion);
  Put32(b, 8, kUMPHeaderSize);
  Put32(b, 12, sizeof(payload));
  PutText(b, 16, name, 32);
  Put32(b, 48, 4);
  b.insert(b.end(), payload, payload + sizeof(payload));
  Append32(b, Crc32(b));
  return b;
}

void AppendSegment(Bytes& plant, uint32_t type, const Bytes& payload) {
  Append32(plant, type);
  Append32(plant, static_cast<uint32_t>(payload.size() + 16));
  Append32(plant, 0);
  plant.insert(plant.end(), payload.begin(), payload.end());
}

Bytes BuildPlant(const Target& t, bool withUMP, bool withDSPOS) {
  Bytes plant;
  Append32(plant, kPlantMagic);
  Append32(plant, kPlantVersion);
  AppendSegment(plant, kSegmentOS, BuildOS(t, withUMP));
  AppendSegment(plant, kSegmentFileSystem, BuildFileSystem(t));
  if (withDSPOS) AppendSegment(plant, kSegmentDSPOS, BuildDSPOS(t));
  if (withUMP) {
    AppendSegment(plant, kSegmentUMP, BuildUMP("sample-app"));
    AppendSegment(plant, kSegmentUMP, BuildUMP("sample-lib"));
  }
  // The end segment carries the CRC register over every byte before it.
  const uint32_t reg = Crc32(plant) ^ 0xFFFFFFFFu;
  Append32(plant, kSegmentEnd);
  Append32(plant, 20);
  Append32(plant, 0);
  Append32(plant, reg);
  return plant;
}

bool WriteWhole(const std::string& target, const Bytes& bytes) {
  // Written beside the target first, so a failed write leaves no half file.
  const std::string temp = target + ".tmp";
  std::FILE* file = std::fopen(temp.c_str(), "wb");
  if (file == nullptr) return false;
  const bool written = std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
  const bool closed = std::fclose(file) == 0;
  if (!written || !closed || std::rename(temp.c_str(), target.c_str()) != 0) {
    std::remove(temp.c_str());
    return false;
  }
  return true;
}

}  // namespace

std::vector<uint8_t> BuildSamplePlant(const std::string& kind, bool withUMP, uint32_t fsSectors, bool filled,
                                      bool withDSPOS) {
  if (withUMP && kind != "nand") return {};
  if (withDSPOS && kind != "nor-full") return {};
  for (const Target& t : kTargets) {
    if (kind != t.name) continue;
    Target sized = t;
    if (fsSectors != 0) sized.fsSectors = fsSectors;
    sized.filled = filled;
    return BuildPlant(sized, withUMP, withDSPOS);
  }
  return {};
}

int RunPlantSample(int argc, char** argv) {
  const std::string option = argc == 5 ? argv[4] : "";
  const bool withUMP = option == "--ump", withDSPOS = option == "--dsp";
  if (argc < 3 || argc > 5 || (argc == 5 && !withUMP && !withDSPOS)) {
    std::fprintf(stderr, "usage: pxk-sample --plant <output file> [nor|nand|emmc|nor-full] [--ump|--dsp]\n");
    return 2;
  }
  const std::string kind = argc >= 4 ? argv[3] : "nor";
  if (withUMP && kind != "nand") {
    std::fprintf(stderr, "pxk-sample: UMP packages need the NAND device kind\n");
    return 2;
  }
  if (withDSPOS && kind != "nor-full") {
    std::fprintf(stderr, "pxk-sample: a DSP OS part needs the nor-full device kind\n");
    return 2;
  }
  const Bytes plant = BuildSamplePlant(kind, withUMP, 0, false, withDSPOS);
  if (plant.empty()) {
    std::fprintf(stderr, "pxk-sample: unknown device kind '%s' (nor, nand, emmc or nor-full)\n", kind.c_str());
    return 2;
  }
  if (!WriteWhole(argv[2], plant)) {
    std::fprintf(stderr, "pxk-sample: cannot write %s\n", argv[2]);
    return 1;
  }
  return 0;
}
