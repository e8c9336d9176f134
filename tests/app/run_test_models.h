#pragma once
// What the run tests of the LOAD road and the radio sub-commands share: the
// simulated models' hardware ids and a fixture that takes any device.
#include <cstdint>

#include "program_run.h"

namespace VTX_PXK {

/// Hardware ids of the simulated models (0x7E000000 | family << 8) and of a
/// radio.
constexpr uint32_t kNorId = 0x7E000100u;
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
