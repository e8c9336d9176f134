/*
 * Checks how an OSExt record reports itself: before SetState it is invalid and prints nothing, and
 * once valid it prints one line saying whether it is present.
 */
#include "hardware/os_ext.h"

#include <gtest/gtest.h>

#include "support/recording_notifier.h"

namespace VTX_PXK {
namespace {

TEST(OSExt, PrintsOnlyWhenValid) {
  OSExt ext;
  EXPECT_FALSE(ext.IsValid());
  EXPECT_EQ(ext.GetStatus(), 0);
  RecordingNotifier none;
  ext.Print(&none, 2);
  EXPECT_EQ(none.printed, "");
  ext.SetState(true, false);
  RecordingNotifier absent;
  ext.Print(&absent, 1);
  EXPECT_EQ(absent.printed, "OSExt * Not present *\n\n");
  ext.SetState(true, true);
  RecordingNotifier present;
  ext.Print(&present, 1);
  EXPECT_EQ(present.printed, "OSExt * Present *\n\n");
}

}  // namespace
}  // namespace VTX_PXK
