#include "app/os_loader_reader.h"

#include "hardware/loader_image_parser.h"
#include "images/os_file_image.h"

namespace VTX_PXK {
namespace {

/// Reads a library row as an OS image: its start address, and whether its
/// version table holds the kind-9 entry by which a loader declares itself.
class OSLoaderReader : public OSImageReader {
 public:
  static const OSLoaderReader& Instance() {
    static const OSLoaderReader reader{};
    return reader;
  }

  ResultCode ParseOSImage(const uint8_t* data, uint32_t size, uint32_t* startAddress,
                          bool* declaresLoader) const override {
    if (data == nullptr) return Result::kRamImageInvalid;
    OSFileImage image;
    const ResultCode rc = image.Parse(data, size);
    if (rc != kSuccess) return rc;
    *startAddress = image.GetOS().GetStartAddress();
    *declaresLoader = image.GetOS().FindVersionEntry(kLoaderVersionKind, nullptr, nullptr);
    return kSuccess;
  }

 private:
  static constexpr uint32_t kLoaderVersionKind = 9;
};

}  // namespace

void InstallOSLoaderReader() { SetOSImageReader(&OSLoaderReader::Instance()); }

}  // namespace VTX_PXK
