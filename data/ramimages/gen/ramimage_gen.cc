// Writes the synthetic placeholder RAM-loader images of data/ramimages/ for
// the simulated device models (one per flash kind and image type, and one
// for the secondary processor; the manifest assigns them to the models'
// hardware ids). They are not loaders: they carry a valid header, a
// RamImageMetrics record and an unsigned signature trailer, so the library,
// the selection rules and the simulated devices can work with them.
//
//   pxk-ramimage-gen <output directory>
//
// Each image is written gzip-compressed (no file name, time stamp 0) so the
// output is the same on every run with the same zlib.
#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "data/ramimages/gen/gzip_member.h"

namespace {

/// One placeholder image to write.
struct Placeholder {
  const char* file;
  uint32_t imageType;  // 1 insecure, 2 secure, 8 secondary processor
  uint32_t loadAddress;
  uint32_t ramSize;
  uint32_t protocolVersion;
  uint32_t formatVersion;
  uint32_t authType;
  uint32_t flags;  // bit 0: secondary-processor tunnel
};

const Placeholder kPlaceholders[] = {
    {"sim_nor_insecure.bin.gz", 1, 0x80000000, 0x00100000, 0x00010010, 0x00010009, 0, 0},
    {"sim_nor_secure.bin.gz", 2, 0x80000000, 0x00100000, 0x00010010, 0x00010009, 1, 0},
    {"sim_nand_insecure.bin.gz", 1, 0x80000000, 0x00200000, 0x00010010, 0x00010009, 0, 0},
    {"sim_nand_secure.bin.gz", 2, 0x80000000, 0x00200000, 0x00010010, 0x00010009, 1, 0},
    {"sim_emmc_insecure.bin.gz", 1, 0x80000000, 0x00400000, 0x00010010, 0x00010009, 0, 1},
    {"sim_emmc_secure.bin.gz", 2, 0x80000000, 0x00400000, 0x00010010, 0x00010009, 1, 1},
    // The secondary processor's own loader (image type 8): the device runs
    // it in place of a flash loader and bridges the radio on a channel of its
    // own, so it carries no tunnel.
    {"sim_corvel.bin.gz", 8, 0x80000000, 0x00100000, 0x00010010, 0x00010009, 0, 0},
};

constexpr uint32_t kBodySize = 1024;
constexpr uint32_t kMetricsOffset = 0x40;
constexpr uint32_t kRsaTrailerSize = 180;

void Put32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

std::vector<uint8_t> BuildImage(const Placeholder& p) {
  std::vector<uint8_t> image(kBodySize + kRsaTrailerSize + 4, 0);
  Put32(image, 0, 0xEAFFFFFE);  // a branch to itself: never meant to run
  Put32(image, 4, 0xD7D32D1F);  // RAM-loader magic
  Put32(image, 8, p.loadAddress);
  Put32(image, 12, p.loadAddress + kMetricsOffset);
  const char tag[] = "PXK PLACEHOLDER RAM LOADER";
  for (size_t i = 0; i + 1 < sizeof(tag); ++i) image[16 + i] = static_cast<uint8_t>(tag[i]);
  size_t m = kMetricsOffset;
  Put32(image, m + 0, p.formatVersion);
  Put32(image, m + 4, 128);
  Put32(image, m + 8, p.protocolVersion);
  Put32(image, m + 12, p.imageType);
  Put32(image, m + 16, 2);  // USB
  Put32(image, m + 20, p.ramSize);
  Put32(image, m + 24, p.authType);
  Put32(image, m + 28, 0x030A0000);  // program version the loader is built for
  Put32(image, m + 32, p.flags);
  Put32(image, m + 36, 1);    // block map version
  Put32(image, m + 40, 128);  // HWV table right after the record, empty
  Put32(image, m + 44, 0);
  // Unsigned RSA trailer: signature bytes all 0xFF.
  size_t t = kBodySize;
  const char signer[] = "PLACEHOLDER";
  for (size_t i = 0; i + 1 < sizeof(signer); ++i) image[t + i] = static_cast<uint8_t>(signer[i]);
  Put32(image, t + 32, 49);
  Put32(image, t + 36, 128);
  for (size_t i = 0; i < 128; ++i) image[t + 40 + i] = 0xFF;
  Put32(image, t + 168, kRsaTrailerSize);
  Put32(image, t + 176, 0xD7C82D1F);
  size_t crcAt = image.size() - 4;
  uint32_t crc = static_cast<uint32_t>(crc32(0L, image.data(), static_cast<uInt>(crcAt)));
  Put32(image, crcAt, ~crc);
  return image;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <output directory>\n", argv[0]);
    return 2;
  }
  for (const Placeholder& p : kPlaceholders) {
    std::string path = std::string(argv[1]) + "/" + p.file;
    if (!VTX_PXK::gen::WriteGzip(path, BuildImage(p))) {
      std::fprintf(stderr, "cannot write %s\n", path.c_str());
      return 1;
    }
  }
  return 0;
}
