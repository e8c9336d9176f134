// The engine creating, driving and aborting the Corvel driver over the real
// USB transport against a simulated device with a secondary processor: the
// loader's tunnel.
#include <gtest/gtest.h>

#include "device/corvel.h"
#include "device/engine_fixture.h"
#include "radio/corvel_factory.h"
#include "sim/corvel_radio.h"

namespace VTX_PXK {
namespace {

class EngineCorvelTest : public EngineSimTest {
 protected:
  EngineCorvelTest() { InstallRadioCorvelFactory(); }
  ~EngineCorvelTest() override {
    engine.reset();
    SetCorvelFactory(nullptr);
  }
  size_t HistoryCount(const std::string& part) {
    size_t n = 0;
    for (auto& line : device->Snapshot().history) n += line.find(part) != std::string::npos;
    return n;
  }
};

TEST_F(EngineCorvelTest, TheLoaderWithTheTunnelGetsADriverThatReachesTheRadio) {
  AddDevice("corvel-fennet");
  ASSERT_EQ(0, engine->ConnectToDefaultRamImage(20000, -1, false, false));
  Corvel* corvel = engine->GetCorvel();
  ASSERT_NE(nullptr, corvel);
  ASSERT_EQ(0, corvel->Connect(10000, 14000, 19200, true));
  EXPECT_EQ(0, corvel->PrintInfo());
  EXPECT_NE(std::string::npos, Printed().find("Corvel Grelling version      : G03.02.01\n"));
  EXPECT_GE(HistoryCount("corvel: tunnel opened"), 1u);
  // The digest probe of a load: a connect without start, then the digest.
  uint8_t digest[kCorvelDigestSize];
  ASSERT_EQ(0, corvel->Connect(10000, 14000, 19200, false));
  EXPECT_EQ(0, corvel->GetDigest(digest));
}

TEST_F(EngineCorvelTest, NoDriverWithoutTheFactoryOrWithoutTheTunnel) {
  AddDevice("nor");
  ASSERT_EQ(0, engine->ConnectToDefaultRamImage(20000, -1, false, false));
  EXPECT_EQ(nullptr, engine->GetCorvel());
  SetCorvelFactory(nullptr);
  AddDevice("corvel-pellam");
  ASSERT_EQ(0, engine->ConnectToDefaultRamImage(20000, -1, false, false));
  EXPECT_EQ(nullptr, engine->GetCorvel());
}

}  // namespace
}  // namespace VTX_PXK
