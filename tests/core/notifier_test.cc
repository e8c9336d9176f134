/*
 * Drives a NullNotifier through a Notifier reference: the reporting calls need only return, while
 * the two questions must come back as no password and no consent.
 */
#include "core/notifier.h"

#include <gtest/gtest.h>

namespace VTX_PXK {
namespace {

TEST(NullNotifierTest, SwallowsEverythingAndAnswersNo) {
  NullNotifier quiet;
  Notifier& n = quiet;
  n.Progress(kPhaseWriting, 50, 0x1000);
  n.Tick();
  n.Message(1, "m");
  n.MessageF(1, "%d", 1);
  n.Print("%s", "p");
  n.Log("l");
  n.StatUInt("a", 1, true);
  n.StatInt("b", -1);
  n.StatUInt64("c", 1);
  n.StatString("d", "e");
  EXPECT_EQ(n.GetPassword(3), nullptr);
  EXPECT_EQ(n.GetPassword(1), nullptr);
  EXPECT_FALSE(n.Confirm("Continue?"));
}

}  // namespace
}  // namespace VTX_PXK
