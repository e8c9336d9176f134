// The run tests' split of pxk's output into the device events' lines and
// the run's own: each event block is taken whole wherever the service's
// thread put it, and the run's own lines stay as the run printed them.
#include <gtest/gtest.h>

#include <string>

#include "program_run.h"

namespace VTX_PXK {
namespace {

// Each case feeds one captured output to the splitter and checks both halves in full, so a line
// that lands in the wrong half, is lost or changes order fails. The cases turn on state: the same
// GUID or abort line goes to the events inside an open block and to the run's own text outside
// one.
TEST(SplitDeviceEventsTest, TakesEachEventBlockWhereverItFellAndLeavesTheRunsOwnLines) {
  // The splitter appends every piece of the input to exactly one half, so in a new case `own` and
  // `events` must together account for all of `printed`, line breaks included. In the attach case
  // "In RecordDeviceInfo" goes to `own` without closing the block: "Device Name = d" after it is
  // still an event, and only the verdict makes the next GUID line the run's own.
  const struct {
    const char* name;
    std::string printed;
    std::string own;
    std::string events;
  } cases[] = {
      {"no events", "--> GUID = 1\nDone.\n", "--> GUID = 1\nDone.\n", ""},
      {"an attach between the run's lines; the search's listing of the same properties stays",
       "--> Checking connected device (1 of 1)\n--> Device Attached.\n--> GUID = 1\n--> In RecordDeviceInfo\n"
       "--> Device Name = d\n--> ... don't care -- not looking for specific device\n--> GUID = 1\n",
       "--> Checking connected device (1 of 1)\n--> In RecordDeviceInfo\n--> GUID = 1\n",
       "--> Device Attached.\n--> GUID = 1\n--> Device Name = d\n"
       "--> ... don't care -- not looking for specific device\n"},
      {"the device taken back after its reset, into a line the run has begun",
       "Resetting Device: --> Device Attached.\n--> GUID = 1\n--> Device we are waiting for connected.\n"
       "--> In RecordDeviceInfo\nConnected\n--> ::SpecificDeviceAttached!\n",
       "Resetting Device: Connected\n--> ::SpecificDeviceAttached!\n",
       "--> Device Attached.\n--> GUID = 1\n--> Device we are waiting for connected.\n--> In RecordDeviceInfo\n"},
      {"a departure that kills the transfer; the run's own abort stays",
       "--> USBDriver::Abort() called\n--> Device Detached\n--> Requesting data\n--> Transfer killed, aborting\n"
       "--> USBDriver::Abort() called\n",
       "--> USBDriver::Abort() called\n--> Requesting data\n",
       "--> Device Detached\n--> Transfer killed, aborting\n--> USBDriver::Abort() called\n"},
      {"a property read that fails ends its message with a line break of its own",
       "--> Device Attached.\n--> COM error dumping device info. DumpUSBInfo():properties == 0x80004005\n\n"
       "--> ... not correct device\n\nDone.\n",
       "\nDone.\n",
       "--> Device Attached.\n--> COM error dumping device info. DumpUSBInfo():properties == 0x80004005\n\n"
       "--> ... not correct device\n"},
      {"an appliance passed over at attach", "a\n--> Device Attached: security appliance detected...ignoring\nb\n",
       "a\nb\n", "--> Device Attached: security appliance detected...ignoring\n"},
  };
  for (const auto& c : cases) {
    // All cases share the same two checks, so the name is what tells a failure's case apart.
    SCOPED_TRACE(c.name);
    // The old text must be gone afterwards, which shows that the splitter clears both strings
    // before it appends.
    std::string own = "stale", events = "stale";
    test_support::SplitDeviceEvents(c.printed, &own, &events);
    // A mismatch does not stop the loop, so the other half and the remaining cases are still
    // checked.
    EXPECT_EQ(own, c.own);
    EXPECT_EQ(events, c.events);
  }
}

}  // namespace
}  // namespace VTX_PXK
