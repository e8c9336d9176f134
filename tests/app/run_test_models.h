#pragma once
// What run tests share beyond SimRunTest: the simulated models' hardware ids,
// a fixture that takes any device and a plant image of an OS and a file system.
#include <cstdint>
#include <vector>

#include "fixtures/fs_image_fixtures.h"
#include "fixtures/image_fixtures.h"
#include "fixtures/plant_fixtures.h"
#include "program_run.h"

namespace VTX_PXK {

/// Hardware ids of the simulated models: 0x7E000000 | family << 8.
constexpr uint32_t kNorId = 0x7E000100u;
constexpr uint32_t kNandId = 0x7E001100u;
constexpr uint32_t kNandSecureId = 0x7E001200u;
constexpr uint32_t kEmmcId = 0x7E002100u;
constexpr uint32_t kEmmcSecureId = 0x7E002200u;
/// Platform ids of the simulated radios.
constexpr uint32_t kOstrelId = 0x7C0E0001u;
constexpr uint32_t kPellamId = 0x7C0E0004u;
constexpr uint32_t kFennetId = 0x7C0E0005u;

namespace test_support {

/// An unsigned OS image of `bodySize` bytes for the NOR model at 0x01010000
/// (version 1.2.3.4, band 1).
inline std::vector<uint8_t> UnsignedNorOsImage(uint32_t bodySize) {
  fixtures::OsImageFields f;
  f.start = 0x01010000u;
  f.bodySize = bodySize;
  fixtures::TrailerDesc unsignedRsa;
  unsignedRsa.signature = fixtures::TrailerDesc::kUnsigned;
  f.trailers = {unsignedRsa};
  f.metrics.hardwareId = kNorId;
  f.metrics.osVersion = 0x01020304;
  f.metrics.bands = 0x0001;
  return fixtures::BuildOsImage(f);
}

/// A plant image of an unsigned OS for the NOR model at 0x01010000 and a
/// file system of four 64 KiB sectors: two regions of a LOAD.
struct OsAndFileSystemPlant {
  OsAndFileSystemPlant() {
    os = UnsignedNorOsImage(0x6000);
    fs.sectorCount = 4;
    fs.sectorSize = 0x10000;
    fs.fsCode = 0x04010203;
    sectors = fixtures::BuildFsSectors(fs.sectorCount, fs.sectorSize);
  }
  /// The plant file of `os` and the file system of `sectors`.
  std::vector<uint8_t> File() const {
    return fixtures::BuildPlantFile({{2, os}, {3, fixtures::BuildFsImageFile(fs, sectors)}});
  }
  std::vector<uint8_t> os;
  fixtures::FsImageFields fs;
  std::vector<uint8_t> sectors;
};

#ifdef PXK_EXE
/// Run tests on devices of serial 7 whose runs take whichever device is
/// attached (-IG).
class AnyDeviceRunTest : public SimRunTest {
 protected:
  AnyDeviceRunTest() {
    serial = 7;
    pxkOptions = {"-IG"};
  }
};
#endif

}  // namespace test_support
}  // namespace VTX_PXK
