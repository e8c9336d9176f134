// The loader upload and the USB reset that may follow it, end to end: only a
// library row of transport kind 3 makes the engine tell the transport to wait
// for the device's return after the upload; a kind-2 row connects to the
// loader on the link as it stands.
#include <string>

#include "data/ram_image_library.h"
#include "engine_fixture.h"

namespace VTX_PXK {
namespace {

class UploadResetTest : public EngineSimTest, public ::testing::WithParamInterface<uint32_t> {};

TEST_P(UploadResetTest, OnlyAKind3LoaderRowExpectsTheUSBReset) {
  const uint32_t kind = GetParam();
  AddDevice("nor");
  // The built-in row of the device's insecure loader (unpacked by the
  // engine's construction), given the transport kind under test.
  HardwareStruct row = {};
  const HardwareStruct* library = GetRamImageLibrary();
  for (uint32_t i = 0; i < GetRamImageLibraryRowCount(); ++i)
    if (library[i].hardwareId == 0x7E000100u && library[i].imageType == 1) row = library[i];
  ASSERT_NE(row.image, nullptr);
  row.transportKind = kind;
  // Fallback mode takes a kind-3 row for the USB transport.
  engine->GetHardwareSpecifics().SetAllowFallback(true);
  ASSERT_EQ(engine->GetHardwareSpecifics().SetLibrary(&row, 1, GetRamImageLibraryVersion()), 0);
  ASSERT_EQ(engine->ConnectToDefaultRamImage(20000, -1, false, false), 0) << Printed();
  EXPECT_EQ(engine->GetState(), LoaderConnected);
  EXPECT_EQ(device->Mode(), sim::DeviceMode::kRamLoader);
  EXPECT_EQ(notifier.HasMessage("Expecting RAMimage to reset USB", 5), kind == 3);
  engine.reset();  // before the row it was given goes away
}

INSTANTIATE_TEST_SUITE_P(TransportKinds, UploadResetTest, ::testing::Values(2u, 3u));

}  // namespace
}  // namespace VTX_PXK
