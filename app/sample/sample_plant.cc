#include "app/sample/sample_plant.h"

#include <sys/types.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "app/sample/sample_corvel.h"
#include "app/sample/sample_file.h"
#include "app/sample/signed_sample_os.h"
#include "core/byte_view.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint32_t kPlantMagic = 0x59AB797Du;
constexpr uint32_t kPlantVersion = 0x10000u;
constexpr uint32_t kSegmentOS = 2;
constexpr uint32_t kSegmentFileSystem = 3;
constexpr uint32_t kSegmentCorvel = 4;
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
/// What a device's file system writes at the start of each sector it uses,
/// on byte-addressed flash and on flash counted in blocks.
constexpr uint32_t kByteSectorMarker = 0xDA7ABA5Eu;
constexpr uint16_t kUnitSectorMarker = 0xDA7A;

/// What differs between the sample's targets: one per simulated device profile.
struct Target {
  const char* name;
  uint32_t hardwareId;  ///< the simulated model's id
  uint32_t fsSectorSize;
  uint32_t fsSectors;
  bool units;             ///< the device's file system counts in blocks (NAND, eMMC), not bytes
  uint8_t blank;          ///< the byte of erased flash on the device
  bool signedOS = false;  ///< the model is secure: its OS is the one signed at build time
  bool filled = false;    ///< file-system sectors full of a pattern rather than blank
  bool radio = false;     ///< the model has a secondary processor
};

// One per profile of pxk-sim, with that model's hardware id and file-system
// sectors. The secure models run only an OS signed with a key they trust:
// theirs is signed at build time (see signed_sample_os.h).
const Target kTargets[] = {
    {"nor", 0x7E000100u, 0x10000u, 8, false, 0xFF},
    {"nor-fs128", 0x7E000100u, 0x20000u, 4, false, 0xFF},
    {"nor-password", 0x7E000100u, 0x10000u, 8, false, 0xFF},
    {"nor-secure", 0x7E000200u, 0x10000u, 8, false, 0xFF, true},
    {"nor-full", 0x7E000300u, 0x10000u, 8, false, 0xFF},
    {"nor-nohis", 0x7E000400u, 0x10000u, 8, false, 0xFF},
    {"nand", 0x7E001100u, 0x20000u, 4, true, 0xFF},
    {"nand-secure", 0x7E001200u, 0x20000u, 4, true, 0xFF, true},
    {"emmc", 0x7E002100u, 0x80000u, 2, true, 0x00, false, false, true},
    {"emmc-secure", 0x7E002200u, 0x80000u, 2, true, 0x00, true, false, true},
    {"corvel-ostrel", 0x7E002100u, 0x80000u, 2, true, 0x00, false, false, true},
    {"corvel-pellam", 0x7E002100u, 0x80000u, 2, true, 0x00, false, false, true},
    {"corvel-fennet", 0x7E002100u, 0x80000u, 2, true, 0x00, false, false, true},
    {"corvel-type8", 0x7E000500u, 0x10000u, 8, false, 0xFF, false, false, true},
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

using sample_file::Append32;
using sample_file::Put32;

// Grows the bytes to hold the field, so the checked store always fits.
void Put16(Bytes& b, size_t at, uint16_t v) {
  if (b.size() < at + 2) b.resize(at + 2);
  (void)VTX_PXK::MutableByteView(b.data(), b.size()).PutU16(at, v);
}

void PutText(Bytes& b, size_t at, const char* text, size_t width) {
  for (size_t i = 0; i < width && text[i] != 0; ++i) b[at + i] = static_cast<uint8_t>(text[i]);
}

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

/// Where a plant image goes: bytes in memory, or a file written as they
/// come. Both keep the CRC register the end segment carries.
class PlantSink {
 public:
  virtual ~PlantSink() = default;
  void Write(const uint8_t* data, size_t n) {
    crc_ = static_cast<uint32_t>(crc32(crc_, data, static_cast<uInt>(n)));
    Put(data, n);
  }
  void Write(const Bytes& b) { Write(b.data(), b.size()); }
  void Write32(uint32_t v) {
    const uint8_t b[4] = {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
                          static_cast<uint8_t>(v >> 24)};
    Write(b, sizeof(b));
  }
  /// `n` bytes of `value`; a file leaves a run of zeros as a hole.
  void Blank(uint64_t n, uint8_t value) {
    if (n == 0) return;
    crc_ = static_cast<uint32_t>(crc32_combine(crc_, BlankCrc(n, value), static_cast<z_off_t>(n)));
    PutBlank(n, value);
  }
  /// The CRC-32 register over every byte so far (the value without its final complement).
  uint32_t Register() const { return crc_ ^ 0xFFFFFFFFu; }
  virtual bool Ok() const = 0;

 protected:
  virtual void Put(const uint8_t* data, size_t n) = 0;
  virtual void PutBlank(uint64_t n, uint8_t value) = 0;

 private:
  // The CRC of a blank run, kept per length: a file system's sectors repeat a few lengths.
  uint32_t BlankCrc(uint64_t n, uint8_t value) {
    const uint64_t key = n << 8 | value;
    for (const auto& [k, v] : blankCrcs_)
      if (k == key) return v;
    const Bytes piece(static_cast<size_t>(std::min<uint64_t>(n, 1u << 20)), value);
    uLong crc = crc32(0L, Z_NULL, 0);
    for (uint64_t left = n; left > 0;) {
      const uInt step = static_cast<uInt>(std::min<uint64_t>(left, piece.size()));
      crc = crc32(crc, piece.data(), step);
      left -= step;
    }
    blankCrcs_.emplace_back(key, static_cast<uint32_t>(crc));
    return static_cast<uint32_t>(crc);
  }

  uint32_t crc_ = 0;
  std::vector<std::pair<uint64_t, uint32_t>> blankCrcs_;
};

class MemorySink : public PlantSink {
 public:
  explicit MemorySink(Bytes* out) : out_(out) {}
  bool Ok() const override { return true; }

 private:
  void Put(const uint8_t* data, size_t n) override { out_->insert(out_->end(), data, data + n); }
  void PutBlank(uint64_t n, uint8_t value) override { out_->resize(out_->size() + n, value); }
  Bytes* out_;
};

class FileSink : public PlantSink {
 public:
  explicit FileSink(std::FILE* file) : file_(file) {}
  bool Ok() const override { return ok_; }
  /// Ends a file whose last bytes were a hole: its length comes from a write.
  bool Finish() { return ok_ && std::fflush(file_) == 0; }

 private:
  void Put(const uint8_t* data, size_t n) override { ok_ = ok_ && std::fwrite(data, 1, n, file_) == n; }
  void PutBlank(uint64_t n, uint8_t value) override {
    if (value == 0) {
      ok_ = ok_ && fseeko(file_, static_cast<off_t>(n), SEEK_CUR) == 0;
      return;
    }
    const Bytes piece(static_cast<size_t>(std::min<uint64_t>(n, 1u << 20)), value);
    for (uint64_t left = n; ok_ && left > 0;) {
      const size_t step = static_cast<size_t>(std::min<uint64_t>(left, piece.size()));
      Put(piece.data(), step);
      left -= step;
    }
  }
  std::FILE* file_;
  bool ok_ = true;
};

void WriteSegment(PlantSink& sink, uint32_t type, const Bytes& payload) {
  sink.Write32(type);
  sink.Write32(static_cast<uint32_t>(payload.size() + 16));
  sink.Write32(0);
  sink.Write(payload);
}

/// The file-system segment: the 40-byte header and its sectors. Each sector
/// opens with the marker a device's file system writes at a sector's start
/// (so that SAVEFS -X keeps it) and a small record, and is blank after it;
/// the sectors past the sample's own count are wholly blank.
void WriteFileSystem(PlantSink& sink, const Target& t, uint32_t recordSectors) {
  Bytes h(40, 0);
  Put32(h, 0, kFSMagic);
  Put32(h, 4, kFSHeaderVersion);
  Put32(h, 8, 40);
  Put32(h, 12, t.fsSectors);
  Put32(h, 16, t.fsSectorSize);
  Put32(h, 20, 0x04010203u);  // code version, suiting the OS's 4.x
  Put32(h, 24, 0);
  h[28] = 4;
  h[29] = 3;
  Put32(h, 36, t.hardwareId);
  const uint64_t data = static_cast<uint64_t>(t.fsSectors) * t.fsSectorSize;
  sink.Write32(kSegmentFileSystem);
  sink.Write32(static_cast<uint32_t>(40 + data + 16));
  sink.Write32(0);
  sink.Write(h);
  Bytes sector;
  for (uint32_t s = 0; s < t.fsSectors; ++s) {
    if (s >= recordSectors) {
      sink.Blank(t.fsSectorSize, t.blank);
      continue;
    }
    sector.assign(4, 0);
    if (t.units)
      Put16(sector, 0, kUnitSectorMarker);
    else
      Put32(sector, 0, kByteSectorMarker);
    char text[64];
    std::snprintf(text, sizeof(text), "sample file system sector %u", s);
    sector.insert(sector.end(), text, text + std::strlen(text));
    if (t.filled) {
      uint32_t x = s * 2654435761u + 1;
      while (sector.size() < t.fsSectorSize) {
        x = x * 1103515245u + 12345u;
        sector.push_back(static_cast<uint8_t>(x >> 16));
      }
    }
    sink.Write(sector);
    sink.Blank(t.fsSectorSize - sector.size(), t.blank);
  }
}

/// The end segment carries the CRC register over every byte before it.
void WriteEnd(PlantSink& sink) {
  const uint32_t reg = sink.Register();
  sink.Write32(kSegmentEnd);
  sink.Write32(20);
  sink.Write32(0);
  sink.Write32(reg);
}

void WritePlant(PlantSink& sink, const Target& t, const Bytes& os, bool withUMP, bool withDSPOS,
                uint32_t recordSectors) {
  sink.Write32(kPlantMagic);
  sink.Write32(kPlantVersion);
  WriteSegment(sink, kSegmentOS, os);
  WriteFileSystem(sink, t, recordSectors);
  if (withDSPOS) WriteSegment(sink, kSegmentDSPOS, BuildDSPOS(t));
  if (withUMP) {
    WriteSegment(sink, kSegmentUMP, BuildUMP("sample-app"));
    WriteSegment(sink, kSegmentUMP, BuildUMP("sample-lib"));
  }
  WriteEnd(sink);
}

/// A plant image of the secondary-processor flash file alone: a plant OS
/// must be one of the platforms the flash file lists, and no simulated
/// model's OS is one.
void WriteRadioPlant(PlantSink& sink) {
  sink.Write32(kPlantMagic);
  sink.Write32(kPlantVersion);
  WriteSegment(sink, kSegmentCorvel, BuildSampleCorvelFile());
  WriteEnd(sink);
}

const Target* FindTarget(const std::string& name) {
  for (const Target& t : kTargets)
    if (name == t.name) return &t;
  return nullptr;
}

/// The OS of `t`'s sample: the signed one a secure model needs, else built
/// here unsigned. False when the build holds no signed OS for it.
bool SampleOS(const Target& t, bool withNDK, Bytes* os) {
  if (!t.signedOS) {
    *os = BuildOS(t, withNDK);
    return true;
  }
  return SignedSampleOS(t.name, os);
}

/// Writes a plant image (`write` fills the sink) to `target` through a file
/// beside it, so a failed write leaves no half file.
template <typename Write>
bool WritePlantFile(const std::string& target, Write write) {
  return sample_file::WriteBeside(target, [&](std::FILE* file) {
    FileSink sink(file);
    write(sink);
    return sink.Finish();
  });
}

bool ParseSize(const char* s, uint64_t* v) {
  errno = 0;
  char* end = nullptr;
  const unsigned long long r = std::strtoull(s, &end, 0);
  if (!*s || s[0] == '-' || errno != 0 || end == nullptr || *end != 0) return false;
  *v = r;
  return true;
}

const char kPlantUsage[] =
    "usage: pxk-sample --plant <output file> [PROFILE] [--ump|--dsp|--radio] [--fs-size BYTES]\n";

}  // namespace

std::vector<uint8_t> BuildSamplePlant(const std::string& kind, bool withUMP, uint32_t fsSectors, bool filled,
                                      bool withDSPOS) {
  if (withUMP && kind != "nand") return {};
  if (withDSPOS && kind != "nor-full") return {};
  const Target* t = FindTarget(kind);
  if (t == nullptr) return {};
  Target sized = *t;
  if (fsSectors != 0) sized.fsSectors = fsSectors;
  sized.filled = filled;
  Bytes os, plant;
  if (!SampleOS(sized, withUMP, &os)) return {};
  MemorySink sink(&plant);
  WritePlant(sink, sized, os, withUMP, withDSPOS, sized.fsSectors);
  return plant;
}

std::vector<uint8_t> BuildUnsignedSampleOS(const std::string& profile) {
  const Target* t = FindTarget(profile);
  return t != nullptr ? BuildOS(*t, false) : Bytes();
}

int RunPlantSample(int argc, char** argv) {
  if (argc < 3) {
    std::fputs(kPlantUsage, stderr);
    return 2;
  }
  std::string kind = "nor";
  bool withUMP = false, withDSPOS = false, radio = false, named = false;
  uint64_t fsSize = 0;
  for (int i = 3; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--ump") {
      withUMP = true;
    } else if (arg == "--dsp") {
      withDSPOS = true;
    } else if (arg == "--radio") {
      radio = true;
    } else if (arg == "--fs-size") {
      if (i + 1 >= argc || !ParseSize(argv[++i], &fsSize) || fsSize == 0) {
        std::fprintf(stderr, "pxk-sample: --fs-size needs a byte count above 0\n");
        return 2;
      }
    } else if (!named && (arg.empty() || arg[0] != '-')) {
      kind = arg;
      named = true;
    } else {
      std::fprintf(stderr, "pxk-sample: unexpected argument '%s'\n%s", arg.c_str(), kPlantUsage);
      return 2;
    }
  }
  const Target* found = FindTarget(kind);
  if (found == nullptr) {
    std::fprintf(stderr, "pxk-sample: unknown profile '%s'; the profiles:", kind.c_str());
    for (const Target& t : kTargets) std::fprintf(stderr, " %s", t.name);
    std::fputc('\n', stderr);
    return 2;
  }
  if (withUMP && kind != "nand") {
    std::fprintf(stderr, "pxk-sample: UMP packages need the nand profile\n");
    return 2;
  }
  if (withDSPOS && kind != "nor-full") {
    std::fprintf(stderr, "pxk-sample: a DSP OS part needs the nor-full profile\n");
    return 2;
  }
  if (radio) {
    if (!found->radio || withUMP || withDSPOS || fsSize != 0) {
      std::fprintf(stderr, "pxk-sample: --radio needs a profile with a secondary processor and no other part option\n");
      return 2;
    }
    if (!WritePlantFile(argv[2], [](PlantSink& sink) { WriteRadioPlant(sink); })) {
      std::fprintf(stderr, "pxk-sample: cannot write %s\n", argv[2]);
      return 1;
    }
    return 0;
  }
  Target t = *found;
  const uint32_t recordSectors = t.fsSectors;
  if (fsSize != 0) {
    // The segment's length word holds the header, the sectors and 16 bytes.
    if (fsSize % t.fsSectorSize != 0 || fsSize > 0xFFFFFFFFull - 56) {
      std::fprintf(stderr,
                   "pxk-sample: --fs-size must be a whole number of the profile's %u-byte file-system sectors, "
                   "below 4 GiB\n",
                   t.fsSectorSize);
      return 2;
    }
    t.fsSectors = static_cast<uint32_t>(fsSize / t.fsSectorSize);
  }
  Bytes os;
  if (!SampleOS(t, withUMP, &os)) {
    std::fprintf(stderr, "pxk-sample: this build holds no signed OS for the %s profile\n", t.name);
    return 1;
  }
  const uint32_t records = std::min(recordSectors, t.fsSectors);
  if (!WritePlantFile(argv[2], [&](PlantSink& sink) { WritePlant(sink, t, os, withUMP, withDSPOS, records); })) {
    std::fprintf(stderr, "pxk-sample: cannot write %s\n", argv[2]);
    return 1;
  }
  return 0;
}
