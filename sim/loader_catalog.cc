/*
 * Recognises loader images by size and SHA-1 and derives the traits the simulated device takes on
 * once one runs. One constant table feeds both uses: the list of accepted digests is filtered from
 * it, and a matching image is described from its entry. An image outside the table is described by
 * the record it carries, or else by the defaults.
 */
#include "sim/loader_catalog.h"

namespace VTX_PXK {
namespace sim {
namespace {

constexpr uint32_t kRamLoaderMagic = 0xD7D32D1Fu;

// The secure images are those the build signs with the synthetic test key
// (sim/data/); PKCS#1 v1.5 signing is deterministic, so their digests are
// fixed by the key and the unsigned images.
const std::vector<KnownLoader> kLoaders = {
    {"sim_nor_insecure.bin.gz", FlashKind::kNor, 1, 1208, "aab74dd2786bc76d1f582e202aaec0ef0e2c01a8", 0x00010010u,
     false},
    {"sim_nor_secure.bin.gz", FlashKind::kNor, 2, 1208, "25823223991f65e8fb8ca592fdcc96abd00df5c4", 0x00010010u, false},
    {"sim_nand_insecure.bin.gz", FlashKind::kNand, 1, 1208, "49ac99767675c65cdd594655dc228ef03b0ea6d7", 0x00010010u,
     false},
    {"sim_nand_secure.bin.gz", FlashKind::kNand, 2, 1208, "1e8b8300e2bd69a83fb3e41c167de113f775623e", 0x00010010u,
     false},
    {"sim_emmc_insecure.bin.gz", FlashKind::kEmmc, 1, 1208, "fa1da221c0dc192796cdfd2d974bda2276d6952c", 0x00010010u,
     true},
    {"sim_emmc_secure.bin.gz", FlashKind::kEmmc, 2, 1208, "dcde005174c2a2d566c5256eb582315b0fc51504", 0x00010010u,
     true},
    {"sim_corvel.bin.gz", FlashKind::kNor, kSecondaryProcessorImageType, 1208,
     "661f0b0bf61a0774f393fd12899ae4a45d29834e", 0x00010010u, false},
};

}  // namespace

const std::vector<KnownLoader>& KnownLoaders() { return kLoaders; }

// The hashes are compared as text, so ToHex has to give the same lowercase digits as the table.
const KnownLoader* FindKnownLoader(size_t size, const Bytes& sha1) {
  std::string hex = ToHex(sha1);
  for (const KnownLoader& l : kLoaders)
    if (l.size == size && hex == l.sha1) return &l;
  return nullptr;
}

std::vector<Bytes> LoaderDigestsFor(FlashKind kind, bool secure) {
  std::vector<Bytes> out;
  for (const KnownLoader& l : kLoaders) {
    // Without secure, signed and unsigned images of the kind both pass, and for NOR the type 8
    // image too, which makes three digests; with it, type 2 alone passes, which makes one.
    if (l.kind != kind || (secure && l.imageType != 2)) continue;
    Bytes d;
    if (FromHex(l.sha1, &d)) out.push_back(d);
  }
  return out;
}

LoaderTraits DescribeLoaderImage(const Bytes& image) {
  LoaderTraits t;
  const KnownLoader* k = FindKnownLoader(image.size(), Sha1(image.data(), image.size()));
  if (k) {
    t.name = k->file;
    t.imageType = k->imageType;
    t.protocolVersion = k->protocolVersion;
    t.tunnel = k->tunnel;
    t.known = true;
    return t;
  }
  uint32_t magic = 0, load = 0, metrics = 0;
  // A failed read or check returns the defaults, and metrics below load would wrap the subtraction
  // that follows.
  if (!ReadLe32(image.data(), image.size(), 4, &magic) || magic != kRamLoaderMagic ||
      !ReadLe32(image.data(), image.size(), 8, &load) || !ReadLe32(image.data(), image.size(), 12, &metrics) ||
      metrics < load)
    return t;
  // With load 0x1000 and metrics 0x1400 the record starts at byte 0x400, so the version is read at
  // 0x408 and the flags at 0x420.
  size_t at = metrics - load;
  uint32_t version = 0, type = 0, flags = 0;
  if (!ReadLe32(image.data(), image.size(), at + 8, &version) ||
      !ReadLe32(image.data(), image.size(), at + 12, &type) || !ReadLe32(image.data(), image.size(), at + 32, &flags))
    return t;
  t.name = "uploaded loader";
  t.protocolVersion = version;
  t.imageType = type;
  t.tunnel = (flags & 1) != 0;
  return t;
}

}  // namespace sim
}  // namespace VTX_PXK
