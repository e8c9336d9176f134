#pragma once
// The fixture of the tests that drive the loader client reply by reply: a
// BootImageInterface on a scripted transport.
#include <gtest/gtest.h>

#include <vector>

#include "device/boot_image_interface.h"
#include "loader_script.h"
#include "platform/clock.h"
#include "support/recording_notifier.h"
#include "support/virtual_clock.h"

namespace VTX_PXK {

/// A BootImageInterface on a ScriptedTransport of `kind`, with a fake memory
/// map and feature set, a recording notifier, and a virtual clock that is
/// the process's clock for the test.
class ScriptedLoaderTest : public ::testing::Test {
 protected:
  explicit ScriptedLoaderTest(uint32_t kind = kTransportKindUsb)
      : transport(kind), scoped(&clock), loader(&transport, &map, &notifier, &features) {}

  /// The packets sent with command byte `command`, in order.
  std::vector<Bytes> SentWith(uint8_t command) const {
    std::vector<Bytes> out;
    for (const Bytes& s : transport.sent)
      if (s.size() > 2 && s[2] == command) out.push_back(s);
    return out;
  }

  ScriptedTransport transport;
  FakeLoaderMap map;
  FakeFeatures features;
  RecordingNotifier notifier;
  VirtualClock clock;
  ScopedClock scoped;
  BootImageInterface loader;
};

}  // namespace VTX_PXK
