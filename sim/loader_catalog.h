#pragma once
// The RAM loaders a simulated device knows: the placeholder images that the
// program's RAM-loader library ships for the simulated models (data/ramimages),
// by size and SHA-1, and what each behaves like once it runs. An uploaded
// image is never executed; the device checks it against this list (or the
// digests of its device file) and then answers as that loader would.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "sim/device_file.h"
#include "sim/le_bytes.h"

namespace VTX_PXK {
namespace sim {

/// The image type of the secondary processor's own loader.
constexpr uint32_t kSecondaryProcessorImageType = 8;

/// One known loader image and the behaviour it stands for.
struct KnownLoader {
  const char* file;          ///< name of the image in the library's data
  FlashKind kind;            ///< the flash of the models it serves
  uint32_t imageType;        ///< 1 insecure, 2 secure, 8 secondary processor
  uint32_t size;             ///< inflated size in bytes
  const char* sha1;          ///< SHA-1 of the inflated image, hex
  uint32_t protocolVersion;  ///< the loader protocol version it speaks
  bool tunnel;               ///< carries the secondary-processor tunnel
};

/// What a running loader offers: its protocol version decides which
/// optional commands it answers (the same thresholds the host tests).
struct LoaderTraits {
  std::string name = "unknown";
  uint32_t imageType = 1;
  uint32_t protocolVersion = 0x00010010u;
  bool tunnel = false;
  bool known = false;  ///< listed in the catalog or in the device file
};

const std::vector<KnownLoader>& KnownLoaders();
/// The catalog entry of an image with this size and SHA-1, or null.
const KnownLoader* FindKnownLoader(size_t size, const Bytes& sha1);
/// The digests of the catalog images a device of this flash kind accepts
/// (a secure bootrom only the secure images).
std::vector<Bytes> LoaderDigestsFor(FlashKind kind, bool secure);
/// Traits of an uploaded image: the catalog's, else those its RAM-loader
/// metrics record declares (magic at 4, metrics address at 12 relative to
/// the load address at 8), else the defaults.
LoaderTraits DescribeLoaderImage(const Bytes& image);

}  // namespace sim
}  // namespace VTX_PXK
