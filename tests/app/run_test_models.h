#pragma once
// What run tests share beyond SimRunTest: the simulated models' hardware ids
// and a fixture that takes any device.
#include <cstdint>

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

namespace pxktest {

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

}  // namespace pxktest
}  // namespace VTX_PXK
