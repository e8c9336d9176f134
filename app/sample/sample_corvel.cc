#include "app/sample/sample_corvel.h"

#include <cstdint>
#include <cstring>
#include <vector>

#include "app/sample/sample_file.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint32_t kFileMagic = 0x3BC3D828u;
constexpr uint32_t kBlockHeader = 0;
constexpr uint32_t kBlockCodeVersion = 1;
constexpr uint32_t kBlockData = 2;
constexpr uint32_t kBlockConfiguration = 4;
constexpr uint32_t kBlockEnd = 255;
constexpr uint32_t kMetricsVersion = 0x01010101u;
constexpr uint32_t kEntryChip = 1;
constexpr uint32_t kEntryRegion = 2;
constexpr uint32_t kEntryPlatform = 3;
constexpr uint32_t kChip4MiB = 1;

/// The platform ids of the radio kinds the simulated devices carry: the
/// first (ostrel), the second (pellam) and the third (fennet). A radio reads
/// at most four of a file's platforms.
const uint32_t kPlatforms[] = {0x7C0E0001u, 0x7C0E0004u, 0x7C0E0005u};

struct Region {
  uint32_t start, length, type;
};
constexpr uint32_t kRegionCode = 1;
constexpr uint32_t kRegionCodeplugs = 2;
constexpr uint32_t kRegionGrelling = 4;
/// The 4 MiB chip's layout: the kernel's own Grelling region, code, codeplugs.
const Region kRegions[] = {
    {0x000000, 0x6000, kRegionGrelling}, {0x010000, 0x370000, kRegionCode}, {0x380000, 0x80000, kRegionCodeplugs}};

constexpr uint32_t kCodeSize = 0x4000;
constexpr uint32_t kCodeplugSize = 0x1000;

using sample_file::Append32;

void AppendBlock(Bytes& file, uint32_t type, const Bytes& payload) {
  Append32(file, type);
  Append32(file, static_cast<uint32_t>(payload.size() + 8));
  file.insert(file.end(), payload.begin(), payload.end());
}

/// The configuration record: its length, the metrics version, then the
/// platform entries, the region entries and the chip entry.
Bytes Configuration() {
  Bytes entries;
  for (uint32_t id : kPlatforms) {
    Append32(entries, 12);
    Append32(entries, kEntryPlatform);
    Append32(entries, id);
  }
  for (const Region& r : kRegions) {
    Append32(entries, 20);
    Append32(entries, kEntryRegion);
    Append32(entries, r.start);
    Append32(entries, r.length);
    Append32(entries, r.type);
  }
  Append32(entries, 12);
  Append32(entries, kEntryChip);
  Append32(entries, kChip4MiB);
  Bytes record;
  Append32(record, static_cast<uint32_t>(entries.size() + 8));
  Append32(record, kMetricsVersion);
  record.insert(record.end(), entries.begin(), entries.end());
  return record;
}

/// A data block whose bytes follow its head: address, count, their file offset.
void AppendData(Bytes& file, uint32_t address, const Bytes& data) {
  Append32(file, kBlockData);
  Append32(file, static_cast<uint32_t>(data.size() + 20));
  Append32(file, address);
  Append32(file, static_cast<uint32_t>(data.size()));
  Append32(file, static_cast<uint32_t>(file.size() + 4));
  file.insert(file.end(), data.begin(), data.end());
}

/// `n` bytes of a pattern that holds no all-0xFF stretch (those are not sent).
Bytes Pattern(uint32_t n, uint32_t seed, const char* text) {
  Bytes b(n);
  uint32_t x = seed;
  for (uint8_t& byte : b) {
    x = x * 1103515245u + 12345u;
    byte = static_cast<uint8_t>(x >> 16);
  }
  std::memcpy(b.data(), text, std::strlen(text));
  return b;
}

}  // namespace

std::vector<uint8_t> BuildSampleCorvelFile() {
  Bytes file;
  Bytes magic;
  Append32(magic, kFileMagic);
  AppendBlock(file, kBlockHeader, magic);
  Bytes version;
  Append32(version, kSampleCorvelCodeVersion);
  AppendBlock(file, kBlockCodeVersion, version);
  AppendBlock(file, kBlockConfiguration, Configuration());
  AppendData(file, kRegions[1].start, Pattern(kCodeSize, 1, "sample secondary-processor code"));
  AppendData(file, kRegions[2].start, Pattern(kCodeplugSize, 2, "sample secondary-processor codeplugs"));
  Append32(file, kBlockEnd);
  Append32(file, 8);
  return file;
}
