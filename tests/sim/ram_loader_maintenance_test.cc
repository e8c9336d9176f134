// The simulated RAM loader's maintenance state: HIS modes with the previous
// mode, installer removal, the OS-extension partition, the app store and
// the signed-record challenge.
#include <cstring>

#include "loader_test_support.h"
#include "sim/bootrom_record.h"
#include "sim/device_mct.h"
#include "sim/mct_reader.h"
#include "sim/nvram_signing.h"
#include "sim/sim_device.h"

namespace VTX_PXK {
namespace {

using namespace simtest;

constexpr uint32_t kUserMode = 0xBACD00A1u;
constexpr uint32_t kDeveloperMode = 0xA92C8F91u;

class RamLoaderMaintenanceTest : public LoaderFixture {};

// Each reply repeats the request in word 0 and gives in word 1 the mode held before that request,
// so a change of mode shows only in the reply to the next step.
TEST_F(RamLoaderMaintenanceTest, HISAnswersTheModeBeforeEachRequest) {
  Start("nor", [](sim::SimDeviceFile& d) { d.loader["his_mode"] = "0xBACD00A1"; });
  struct Step {
    uint32_t request;
    uint32_t previous;
  };
  // The order of the steps matters. Request 0 leaves the mode alone, 2 sets the developer mode and
  // 1 clears the mode to 0: the 0 after {2, kUserMode} reads kDeveloperMode, and the 0 after {1,
  // kDeveloperMode} reads 0.
  const Step steps[] = {{0, kUserMode}, {2, kUserMode}, {0, kDeveloperMode}, {1, kDeveloperMode}, {0, 0}};
  for (const Step& s : steps) {
    LoaderFrame r = Send(0xDA, LeWords({s.request}));
    ASSERT_EQ(0xCA, r.code);
    EXPECT_EQ(s.request, r.Word(0));
    EXPECT_EQ(s.previous, r.Word(1)) << "request " << s.request;
  }
  EXPECT_EQ(0x15, Send(0xDA, LeWords({3})).code);
}

TEST_F(RamLoaderMaintenanceTest, RemovingTheInstallerDropsItsBytesEntryAndMetrics) {
  // The full-featured NOR model: installer at 0x01E00000-0x01EFFFFF.
  Start("nor-full", [](sim::SimDeviceFile& d) {
    d.loader["installer_metrics"] = "01020304";
    const Bytes data(0x100, 0x5A);
    // Contents are addressed from the start of the flash and the table from 0x01000000, so
    // 0x01E00000 becomes 0xE00000 here. The bytes must differ from 0xFF, or the erase checked
    // below would not show.
    d.contents.Write(0xE00000, data.data(), data.size());
  });
  // Entry 16 has to be present first; otherwise its absence after the request would prove nothing.
  ASSERT_NE(nullptr, sim::FindMctEntry(sim::ReadMctEntries(State().mct), 16));
  LoaderFrame r = Send(0xE0);
  ASSERT_EQ(0xC3, r.code);
  // The first payload byte is 0 when an installer was removed and 1 when there was none, as the
  // repeated request at the end shows.
  EXPECT_EQ(0u, r.payload.at(0));
  const sim::SimDeviceFile s = State();
  Bytes back(0x100);
  s.contents.Read(0xE00000, back.data(), back.size());
  EXPECT_EQ(Bytes(0x100, 0xFF), back);
  const std::vector<sim::MctEntry> entries = sim::ReadMctEntries(s.mct);
  EXPECT_EQ(nullptr, sim::FindMctEntry(entries, 16));
  EXPECT_NE(nullptr, sim::FindMctEntry(entries, 14)) << "the other entries stay";
  EXPECT_EQ(0u, s.loader.count("installer_metrics"));
  // The bootrom's copy of the table changed with it.
  const uint32_t at = Get32(s.metrics, 148), words = Get32(s.metrics, 152);
  // Metrics words at 148 and 152 hold the copy's byte offset and its length in 32-bit words. 4ull
  // makes the sum 64 bits wide, so a large word count cannot wrap round and pass the bound.
  ASSERT_LE(at + 4ull * words, s.metrics.size());
  EXPECT_EQ(0, std::memcmp(s.metrics.data() + at, s.mct.data(), s.mct.size()));
  EXPECT_EQ(1u, Send(0xE0).payload.at(0)) << "no installer any more";
}

// Adding the OS-extension partition takes the top of the file system, in
// the loader's table and in the bootrom's copy; a second request leaves the
// table as it is, and a file system too small to give is refused.
TEST_F(RamLoaderMaintenanceTest, AddingTheOSExtensionPartitionChangesBothTables) {
  struct Case {
    const char* profile;
    uint8_t extType, fsType;
    size_t fsEndWord;
    uint32_t first, last, fsEnd;
  };
  // NOR limits are byte addresses and NAND limits are block numbers, both inclusive. The NAND
  // partition 2024 to 2031 is eight blocks, so the file system must now end at 2023; the NOR one
  // is 0x100000 bytes and the file system ends one byte below it.
  for (const Case& c : {Case{"nor-nohis", 19, 8, 1, 0x01EE0000u, 0x01FDFFFFu, 0x01EDFFFFu},
                        Case{"nand", 59, 28, 1, 2024, 2031, 2023}}) {
    SCOPED_TRACE(c.profile);
    Start(c.profile);
    ASSERT_EQ(0xF1, Send(0xE3).code);
    const sim::SimDeviceFile s = State();
    const std::vector<sim::MctEntry> entries = sim::ReadMctEntries(s.mct);
    const sim::MctEntry* ext = sim::FindMctEntry(entries, c.extType);
    ASSERT_NE(nullptr, ext);
    uint32_t first = 0, last = 0, fsEnd = 0;
    ASSERT_TRUE(ext->Word(0, &first) && ext->Word(1, &last));
    EXPECT_EQ(c.first, first);
    EXPECT_EQ(c.last, last);
    ASSERT_TRUE(sim::FindMctEntry(entries, c.fsType)->Word(c.fsEndWord, &fsEnd));
    EXPECT_EQ(c.fsEnd, fsEnd);
    const uint32_t at = Get32(s.metrics, 148), words = Get32(s.metrics, 152);
    ASSERT_LE(at + 4ull * words, s.metrics.size());
    EXPECT_EQ(0, std::memcmp(s.metrics.data() + at, s.mct.data(), s.mct.size()));
    EXPECT_EQ(Send(0xD9).payload, s.mct) << "the loader reports the new table";
    // A repeated request still answers 0xF1, so the code alone does not tell whether a partition
    // was added; the unchanged table does.
    ASSERT_EQ(0xF1, Send(0xE3).code);
    EXPECT_EQ(State().mct, s.mct) << "present already";
  }
  Start("nand", [](sim::SimDeviceFile& d) {
    // A file system of four blocks has no eight to give.
    std::vector<sim::MctEntry> entries = sim::ReadMctEntries(d.mct);
    sim::MctBuilder b;
    for (sim::MctEntry& e : entries) {
      // Only the file system entry is altered. The others are copied in their order, so the
      // rebuilt table differs from the profile's in this one value.
      if (e.type == 28) sim::WriteLe32(e.payload, 6, 299);
      b.Entry(e.type, e.payload);
    }
    sim::ReplaceDeviceMct(d, b.Finish());
  });
  const Bytes before = State().mct;
  // A refusal must also leave the table as it was, with no half-made change to the file system
  // entry.
  EXPECT_NE(0xF1, Send(0xE3).code);
  EXPECT_EQ(State().mct, before);
}

TEST_F(RamLoaderMaintenanceTest, AppStoreNukeErasesTheAppStoreRegion) {
  Start("nor-full", [](sim::SimDeviceFile& d) {
    const Bytes data(0x100, 0x33);
    d.contents.Write(0xF00000, data.data(), data.size());  // app store
    // This second block is the control: it must survive, because an erase of the whole flash would
    // also pass the app store check.
    d.contents.Write(0xC00000, data.data(), data.size());  // DSP OS
  });
  LoaderFrame r = Send(0xD4);
  ASSERT_EQ(0xC4, r.code);
  EXPECT_EQ(6u, r.Word(0));
  const sim::SimDeviceFile s = State();
  Bytes back(0x100);
  s.contents.Read(0xF00000, back.data(), back.size());
  EXPECT_EQ(Bytes(0x100, 0xFF), back);
  s.contents.Read(0xC00000, back.data(), back.size());
  EXPECT_EQ(Bytes(0x100, 0x33), back);
}

TEST_F(RamLoaderMaintenanceTest, RecordChallengesNameTheDeviceAndTheRecord) {
  Start("nor");
  // The 0xF0 request for the record must succeed before 0xFA asks for a challenge on the same
  // record number.
  ASSERT_EQ(0u, Send(0xF0, LeWords({0x2083u, 4, 1})).Word(0));
  LoaderFrame ch = Send(0xFA, LeWords({0x2083u}));
  ASSERT_EQ(0u, ch.Word(0));
  // Three words come before the challenge: word 0 is the result and word 2 the challenge's length
  // in bytes, hence the offset of 12.
  const Bytes challenge(ch.payload.begin() + 12, ch.payload.end());
  ASSERT_EQ(ch.Word(2), challenge.size());
  std::string guid;
  ASSERT_TRUE(sim::ParseChallengeGuid(challenge.data(), challenge.size(), &guid));
  EXPECT_EQ(State().guid, guid);
  EXPECT_TRUE(sim::IsNvramChallenge(challenge.data(), challenge.size()));
  // The challenge ends with the record number as a little-endian word, which ties it to this
  // record as the GUID ties it to this device.
  EXPECT_EQ(0x2083u, Get32(challenge, challenge.size() - 4));
  // A second challenge differs.
  LoaderFrame again = Send(0xFA, LeWords({0x2083u}));
  EXPECT_NE(ch.payload, again.payload);
}

TEST_F(RamLoaderMaintenanceTest, AnEmptyChallengeOnRequest) {
  Start("nor", [](sim::SimDeviceFile& d) { d.loader["nvram_empty_challenge"] = "1"; });
  ASSERT_EQ(0u, Send(0xF0, LeWords({0x2081u, 4, 1})).Word(0));
  LoaderFrame ch = Send(0xFA, LeWords({0x2081u}));
  // The result is still 0, so only the zero length in word 2 shows that the challenge is empty.
  EXPECT_EQ(0u, ch.Word(0));
  EXPECT_EQ(0u, ch.Word(2));
}

}  // namespace
}  // namespace VTX_PXK
