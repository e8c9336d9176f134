/*
 * Drives the simulated bootrom through its channel with raw protocol packets and checks the
 * replies and the resulting device state. Start launches a service from a named profile,
 * optionally edited, and opens the boot-loader channel; Send then frames a request, waits for its
 * answer and checks the framing before a test looks at response, status and payload. Tests that
 * make the device leave the bootrom wait on the channel sink and on the service's connect and
 * disconnect events, so those events must be reset before the step that fires them.
 */
#include "sim/bootrom_handler.h"

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <cstring>

#include "sim_test_support.h"

namespace VTX_PXK {
namespace {

using namespace simtest;

constexpr uint32_t kAck = 6, kNak = 21;
constexpr uint32_t kOk = 0x80000000u;

/// One device with its boot-loader channel open; requests are built here.
class BootromTest : public SimServiceFixture {
 protected:
  void Start(const std::string& profile, const std::function<void(sim::SimDeviceFile&)>& edit = nullptr,
             const std::string& password = std::string()) {
    StartService(profile, edit, password);
    // Clears the events raised by start-up, so later waits see only what the test itself causes. A
    // failed ASSERT in this helper leaves only Start, not the calling test.
    events_.connected.Reset();
    events_.disconnected.Reset();
    device_ = FirstDevice(*service_);
    ASSERT_TRUE(device_);
    ASSERT_EQ(kServiceOk, device_->OpenChannel(kChannelNames[kChannelBootLoader], &sink_, &channel_));
  }
  void TearDown() override {
    // The channel is released before its service stops. Some tests call TearDown themselves to
    // restart with another profile, and the framework calls it again at the end, so it must
    // tolerate having nothing open.
    channel_.reset();
    StopService();
  }
  BootromReply Send(uint16_t command, const Bytes& payload = {}) {
    // Each request takes a new number, so a stale reply to an earlier request fails the sequence
    // check.
    uint16_t seq = sequence_++;
    Bytes reply;
    EXPECT_TRUE(Exchange(*channel_, sink_, BootromRequest(seq, command, payload), &reply)) << std::hex << command;
    BootromReply r = ParseBootromReply(reply);
    EXPECT_TRUE(r.sound) << std::hex << command;
    EXPECT_EQ(seq, r.sequence);
    // The reply code keeps the command's low byte under 0xFF: a request 0xF009 is answered with
    // 0xFF09.
    EXPECT_EQ(0xFF00 | (command & 0xFF), r.code);
    return r;
  }
  Bytes Words(std::initializer_list<uint32_t> words) {
    Bytes b;
    for (uint32_t w : words) Put32(b, w);
    return b;
  }
  /// Uploads `image` at the device's RAM base in chunks, with set-up and verify.
  BootromReply Upload(const Bytes& image, uint32_t chunk = 1000) {
    // The base is read from the running device, so uploads follow the profile's memory layout.
    uint32_t base = service_->DeviceAt(0)->Snapshot().ramBase;
    BootromReply r = Send(0xF009, Words({base, static_cast<uint32_t>(image.size())}));
    EXPECT_EQ(kAck, r.response);
    for (size_t off = 0; off < image.size(); off += chunk) {
      // The last chunk carries what is left: 4096 bytes in chunks of 1000 make four full writes
      // and one of 96.
      size_t n = std::min<size_t>(chunk, image.size() - off);
      Bytes p = Words({static_cast<uint32_t>(base + off), static_cast<uint32_t>(n)});
      p.insert(p.end(), image.begin() + off, image.begin() + off + n);
      r = Send(0xF004, p);
      EXPECT_EQ(kAck, r.response);
    }
    // The caller judges the verify reply, since some tests expect a refusal here; set-up and
    // writes must already have been acknowledged.
    return Send(0xF00A);
  }

  std::shared_ptr<Device> device_;
  RecordingChannelSink sink_;
  std::shared_ptr<Channel> channel_;
  uint16_t sequence_ = 0x100;
};

// The bytes run 3, 10, 17 and so on, repeating every 256. Chunks of 1000 therefore start at
// different points of the pattern, and a misplaced chunk changes the image's digest.
Bytes TestImage(size_t n) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 7 + 3);
  return b;
}

TEST_F(BootromTest, PingIsAnsweredWithAGoodFrame) {
  Start("nor");
  // A ping is two bare bytes with no header or sequence number, so it bypasses Send.
  const uint8_t ping[2] = {0x06, 0x06};
  ASSERT_EQ(kServiceOk, channel_->WritePacket(ping, 2));
  Bytes reply;
  ASSERT_TRUE(ReadOne(*channel_, sink_, &reply));
  BootromReply r = ParseBootromReply(reply);
  EXPECT_TRUE(r.sound);
  // Twenty bytes is a reply header with no payload.
  EXPECT_EQ(20u, reply.size());
  EXPECT_EQ(0xFF00, r.code);
  EXPECT_EQ(kAck, r.response);
  EXPECT_EQ(kOk, r.status);
}

TEST_F(BootromTest, MetricsFollowTheRecordLayout) {
  Start("nor");
  BootromReply r = Send(0xF001);
  ASSERT_EQ(kAck, r.response);
  ASSERT_EQ(kOk, r.status);
  const Bytes& m = r.payload;
  ASSERT_GE(m.size(), 212u);
  // The reply header adds 20 bytes to the record.
  EXPECT_LE(m.size() + 20, 2060u) << "fits the host's reply buffer";
  // The high half holds the major number and the low half the minor: 0x0006 is 6 and 0x002B is 43.
  EXPECT_EQ(0x0006002Bu, Get32(m, 0)) << "version 6.43";
  EXPECT_EQ(m.size(), Get32(m, 4)) << "record length";
  EXPECT_LE(Get32(m, 8) >> 24, 5u) << "bootrom version top byte";
  EXPECT_EQ(service_->DeviceAt(0)->Snapshot().hardwareId, Get32(m, 12));
  EXPECT_EQ(0u, Get32(m, 12) & 0x80000000u) << "no band map";
  EXPECT_NE(0, m[16]) << "description text";
  EXPECT_EQ(1u, Get32(m, 124)) << "an open device reports security disabled";
  // Offsets count from the start of the record. This list is made of two-byte pairs, hence the
  // factor 2 in the bounds check, while the MCT below is counted in four-byte words.
  uint32_t hwvOffset = Get32(m, 140), hwvCount = Get32(m, 144);
  EXPECT_GT(hwvOffset, 128u);
  ASSERT_LE(hwvOffset + 2 * hwvCount, m.size());
  EXPECT_EQ(0xFF, m[hwvOffset + 2 * (hwvCount - 1)]) << "the pair list ends with class 0xFF";
  uint32_t mctOffset = Get32(m, 148), mctWords = Get32(m, 152);
  EXPECT_GT(mctOffset, 128u);
  ASSERT_LE(mctOffset + 4 * mctWords, m.size());
  EXPECT_EQ(0x92BE564Au, Get32(m, mctOffset));
  EXPECT_EQ(1u, Get32(m, mctOffset + 4) >> 16) << "MCT major version";
  // Walk the MCT to its CRC entry and check it with zlib.
  size_t at = mctOffset + 8;
  bool crcFound = false;
  // An entry starts with a type byte and a length byte, and the length leads to the next entry.
  // Type 0xFF ends the list; a zero length must also stop the walk, or it would never advance.
  while (at + 2 <= mctOffset + 4 * mctWords && m[at] != 0xFF && m[at + 1] != 0) {
    if (m[at] == 9) {
      // The CRC covers the table from its first word up to, but not including, the CRC entry,
      // whose value sits four bytes into that entry.
      EXPECT_EQ(ZCrc(m.data() + mctOffset, at - mctOffset), Get32(m, at + 4));
      crcFound = true;
      break;
    }
    at += m[at + 1];
  }
  EXPECT_TRUE(crcFound);
  EXPECT_EQ(1u, Get32(m, 156)) << "flash drivers word";
  EXPECT_EQ(0x7E000000u, Get32(m, 188) & 0xFF000000u) << "bootrom id";
}

// Reads the same word at 124 that is 1 on the open "nor" device.
TEST_F(BootromTest, SecureProfilesReportSecurityEnabled) {
  Start(
      "nand-secure", [](sim::SimDeviceFile& f) { f.passwordDigest.clear(); }, "unused");
  BootromReply r = Send(0xF001);
  EXPECT_EQ(0u, Get32(r.payload, 124));
}

struct SimpleCase {
  const char* profile;
  uint16_t command;
  uint32_t response;
  uint32_t status;
  // Not compared for the acknowledged 0xF00E row, whose record has no fixed size here.
  size_t payloadSize;
};

TEST_F(BootromTest, SimpleCommandsAnswerAsTheProtocolSays) {
  const SimpleCase cases[] = {
      {"nor", 0xF00B, kAck, kOk, 4},          // hardware-id override
      {"nor", 0xF00D, 2048, kOk, 0},          // packet size in the response word
      {"nor", 0xF00F, kAck, kOk, 80},         // selection word + secure-boot record
      {"nor", 0xF00E, kNak, 0x8000000Du, 0},  // no secondary bootrom
      {"emmc", 0xF00E, kAck, kOk, 0},         // inactive metrics (size checked below)
      {"nor", 0xF007, kNak, 0x80000001u, 0},  // change bps: unknown
      {"nor", 0xF0AA, kNak, 0x80000001u, 0},  // unknown command
      {"nor", 0xF003, kAck, kOk, 0},          // freshness seal
  };
  for (const SimpleCase& c : cases) {
    SCOPED_TRACE(std::string(c.profile) + " " + std::to_string(c.command));
    // Each case gets a freshly started device, so no state carries over from the row before. On
    // the first pass nothing has been started yet.
    TearDown();
    Start(c.profile);
    BootromReply r = Send(c.command);
    EXPECT_EQ(c.response, r.response);
    EXPECT_EQ(c.status, r.status);
    if (c.command == 0xF00E && c.response == kAck) {
      // The metrics record varies in length, so it is checked against a minimum and against its
      // own length word.
      ASSERT_GE(r.payload.size(), 212u);
      EXPECT_EQ(r.payload.size(), Get32(r.payload, 4));
    } else {
      EXPECT_EQ(c.payloadSize, r.payload.size());
    }
  }
}

// The selection reply is a four-byte word followed by the 76-byte record, so record bytes 0 and 75
// appear at payload 4 and 79. Marking both ends catches a shifted or shortened copy.
TEST_F(BootromTest, OverrideAndStatusesComeFromTheDeviceFile) {
  Start("nor", [](sim::SimDeviceFile& f) {
    f.hwidOverride = 0x7E0012AB;
    f.bootromSelection = 2;
    f.secureBoot.assign(76, 0);
    f.secureBoot[0] = 0x55;
    f.secureBoot[75] = 0x66;
  });
  EXPECT_EQ(0x7E0012ABu, Get32(Send(0xF00B).payload, 0));
  BootromReply s = Send(0xF00F);
  EXPECT_EQ(2u, Get32(s.payload, 0));
  EXPECT_EQ(0x55, s.payload[4]);
  EXPECT_EQ(0x66, s.payload[79]);
}

TEST_F(BootromTest, BadRequestsAreNakedWithTheirStatus) {
  // 0xF00B is acknowledged on an unedited "nor" device; listing it here shows that an unsupported
  // command gets a different status from an unknown one, which answers 0x80000001.
  Start("nor", [](sim::SimDeviceFile& f) { f.unsupportedCommands = {0xF00B}; });
  // A request whose check word is wrong: BAD CRC with the sequence echoed.
  Bytes bad = BootromRequest(0x4242, 0xF001);
  // Only one bit of the first byte changes, so the sequence number is still readable for the echo.
  // Send cannot be used because it builds well-formed requests and expects its own sequence.
  bad[0] ^= 1;
  Bytes reply;
  ASSERT_TRUE(Exchange(*channel_, sink_, bad, &reply));
  BootromReply r = ParseBootromReply(reply);
  EXPECT_TRUE(r.sound);
  EXPECT_EQ(0x4242, r.sequence);
  EXPECT_EQ(kNak, r.response);
  EXPECT_EQ(0x80000002u, r.status);
  // A length word that disagrees with the packet: BAD LENGTH.
  Bytes longer = BootromRequest(0x4243, 0xF001);
  // The extra byte makes the packet one longer than its length word says.
  longer.push_back(0);
  ASSERT_TRUE(Exchange(*channel_, sink_, longer, &reply));
  EXPECT_EQ(0x80000004u, ParseBootromReply(reply).status);
  // A command this bootrom does not support: NAK with 0x8000000B.
  r = Send(0xF00B);
  EXPECT_EQ(kNak, r.response);
  EXPECT_EQ(0x8000000Bu, r.status);
}

TEST_F(BootromTest, PasswordCommandUnlocksALockedBootrom) {
  Start(
      "nor-password", [](sim::SimDeviceFile& f) { f.passwordOnOpen = false; }, "open sesame");
  EXPECT_EQ(511u, Send(0xF001).response) << "locked: PASSWORD_REQUIRED";
  // Twenty 0xFF bytes ask for the number of tries left. The count is 10 after the probe and 9
  // after the first wrong digest, so the probe cost nothing.
  Bytes probe(20, 0xFF);
  BootromReply r = Send(0xF006, probe);
  EXPECT_EQ(kNak, r.response);
  EXPECT_EQ(kOk, r.status);
  // The length counts the 20-byte header plus the four-byte try counter.
  EXPECT_EQ(24u, r.length);
  EXPECT_EQ(10u, Get32(r.payload, 0)) << "the probe is not a try";
  r = Send(0xF006, Sha1Of("open says me"));
  EXPECT_EQ(kNak, r.response);
  EXPECT_EQ(9u, Get32(r.payload, 0));
  r = Send(0xF006, Sha1Of("open sesame"));
  EXPECT_EQ(kAck, r.response);
  EXPECT_EQ(kAck, Send(0xF001).response);
  // The size check applies even though the bootrom has just been unlocked.
  EXPECT_EQ(kNak, Send(0xF006, Bytes(19, 0)).response) << "a digest of the wrong size";
}

TEST_F(BootromTest, PasswordProbeOnAnOpenDeviceIsAcked) {
  Start("nor");
  BootromReply r = Send(0xF006, Bytes(20, 0xFF));
  EXPECT_EQ(kAck, r.response);
  EXPECT_EQ(24u, r.length);
}

// Follows a whole session: upload, execute, reconnect as the RAM loader, then return to the
// bootrom when the loader's channel goes.
TEST_F(BootromTest, UploadAndExecuteSwitchToTheRamLoaderChannel) {
  Start("nor");
  Bytes image = TestImage(4096);
  BootromReply r = Upload(image, 1000);
  ASSERT_EQ(kAck, r.response);
  ASSERT_EQ(kOk, r.status);
  uint32_t base = service_->DeviceAt(0)->Snapshot().ramBase;
  // Reset before the execute request, since the device may reconnect before the waits below begin.
  events_.connected.Reset();
  r = Send(0xF005, Words({base}));
  ASSERT_EQ(kAck, r.response);
  ASSERT_TRUE(sink_.closed.Wait(kWaitMs)) << "the bootrom's channel closes after the reply is read";
  ASSERT_TRUE(events_.disconnected.Wait(kWaitMs));
  ASSERT_TRUE(events_.connected.Wait(kWaitMs));
  EXPECT_EQ(sim::DeviceMode::kRamLoader, service_->DeviceAt(0)->Mode());

  // The restarted device is announced as a new arrival, so the test takes the latest one and not
  // device_.
  std::shared_ptr<Device> back = events_.Last();
  RecordingChannelSink loaderSink;
  std::shared_ptr<Channel> loader, boot;
  EXPECT_EQ(kChannelAlreadyOpen, back->OpenChannel(kChannelNames[kChannelBootLoader], &loaderSink, &boot));
  ASSERT_EQ(kServiceOk, back->OpenChannel(kChannelNames[kChannelRamLoader], &loaderSink, &loader));

  // Hashed here from the source bytes, so a match in the history shows that the chunks were put
  // together in the right order and without gaps.
  uint8_t digest[20];
  SHA1(image.data(), image.size(), digest);
  std::string history;
  for (const std::string& h : service_->DeviceAt(0)->Snapshot().history) history += h + "\n";
  // Forty hex digits and a terminator. Each snprintf writes two digits and a zero that the next
  // one overwrites, which is why its limit is 3.
  char hex[41];
  for (int i = 0; i < 20; ++i) snprintf(hex + 2 * i, 3, "%02x", digest[i]);
  EXPECT_NE(std::string::npos, history.find(std::string("executing RAM image at 0x80000000, sha1 ") + hex));

  // Releasing the loader's channel ends the loader: the device restarts in its bootrom.
  events_.connected.Reset();
  // Dropping this reference is what ends the session, so the connect event had to be cleared
  // first.
  loader.reset();
  ASSERT_TRUE(events_.connected.Wait(kWaitMs));
  EXPECT_EQ(sim::DeviceMode::kBootrom, service_->DeviceAt(0)->Mode());
}

// The steps share one device and depend on their order: each refusal is tried in the state left by
// the step before. The accepted set-up covers 8 bytes, filled by two 4-byte writes.
TEST_F(BootromTest, UploadStatusesFollowTheSetupAndVerifyRules) {
  Start("nor");
  uint32_t base = service_->DeviceAt(0)->Snapshot().ramBase;
  // A write payload is address, byte count, then data; this one fills the first half of the range.
  Bytes write = Words({base, 4, 0x11111111});
  EXPECT_EQ(0x80000007u, Send(0xF004, write).status) << "write before set-up";
  EXPECT_EQ(0x80000008u, Send(0xF005, Words({base})).status) << "execute before verify";
  EXPECT_EQ(0x80000005u, Send(0xF009, Words({base + 2, 16})).status) << "misaligned set-up";
  EXPECT_EQ(0x80000005u, Send(0xF009, Words({0x10, 16})).status) << "set-up outside RAM";
  ASSERT_EQ(kOk, Send(0xF009, Words({base, 8})).status);
  // The range ends at base + 8, so a write starting there is already outside it.
  EXPECT_EQ(0x80000009u, Send(0xF004, Words({base + 8, 4, 0})).status) << "write past the set-up range";
  // The count says 8 but only one four-byte word follows.
  EXPECT_EQ(0x80000004u, Send(0xF004, Words({base, 8, 0})).status) << "count disagrees with the data";
  ASSERT_EQ(kOk, Send(0xF004, write).status);
  // Only 4 of the 8 bytes have arrived. The refusal does not discard them: after the second write
  // the same image verifies.
  EXPECT_EQ(0x8000000Au, Send(0xF00A).status) << "verify of an incomplete image";
  ASSERT_EQ(kOk, Send(0xF004, Words({base + 4, 4, 0x22222222})).status);
  EXPECT_EQ(kOk, Send(0xF00A).status);
  // Even a verified image may be started only at its set-up address, not four bytes in.
  EXPECT_EQ(0x80000005u, Send(0xF005, Words({base + 4})).status) << "execute elsewhere";
}

// The same image is uploaded twice and only the digest list in the device file differs, so the
// changed verify result comes from that list.
TEST_F(BootromTest, SecureBootromRunsOnlyImagesItKnows) {
  Bytes image = TestImage(512);
  Bytes digest(20);
  SHA1(image.data(), image.size(), digest.data());
  Start("nor-secure");
  EXPECT_EQ(0x8000000Au, Upload(image).status) << "unknown image refused at verify";
  // A restart is needed because the edit is applied when Start launches the service.
  TearDown();
  Start("nor-secure", [&](sim::SimDeviceFile& f) { f.ramImageDigests = {digest}; });
  EXPECT_EQ(kOk, Upload(image).status);
}

// With ramSetup off, set-up and verify answer as unknown commands, and write and execute must work
// without them.
TEST_F(BootromTest, BootromWithoutSetupTakesWritesAndExecute) {
  Start("nor", [](sim::SimDeviceFile& f) { f.ramSetup = false; });
  uint32_t base = service_->DeviceAt(0)->Snapshot().ramBase;
  EXPECT_EQ(0x80000001u, Send(0xF009, Words({base, 8})).status) << "set-up unknown to this bootrom";
  EXPECT_EQ(0x80000001u, Send(0xF00A).status);
  // Two data words, 1 and 2, make up the 8 bytes announced.
  ASSERT_EQ(kOk, Send(0xF004, Words({base, 8, 1, 2})).status);
  ASSERT_EQ(kOk, Send(0xF005, Words({base})).status);
  ASSERT_TRUE(sink_.closed.Wait(kWaitMs));
  // No reset is needed first, because Start cleared this event and nothing since has restarted the
  // device.
  ASSERT_TRUE(events_.connected.Wait(kWaitMs));
  service_->Flush();
  EXPECT_EQ(sim::DeviceMode::kRamLoader, service_->DeviceAt(0)->Mode());
}

TEST_F(BootromTest, ExitLeavesForTheOsAndTheSealPersists) {
  Start("nor");
  ASSERT_EQ(kOk, Send(0xF003).status);
  events_.connected.Reset();
  // The exit reply is still delivered; the channel closes afterwards.
  ASSERT_EQ(kAck, Send(0xF002).response);
  ASSERT_TRUE(sink_.closed.Wait(kWaitMs));
  ASSERT_TRUE(events_.connected.Wait(kWaitMs));
  std::shared_ptr<Channel> again;
  RecordingChannelSink other;
  EXPECT_EQ(kChannelNotSupported, events_.Last()->OpenChannel(kChannelNames[0], &other, &again))
      << "the OS runs: no boot-loader channel";
  // The service is stopped before the device file is loaded, so the check reads what was persisted
  // and not the live state.
  TearDown();
  sim::SimDeviceFile saved;
  std::string error;
  ASSERT_TRUE(saved.Load(path_, &error)) << error;
  EXPECT_TRUE(saved.sealed);
}

// Three bytes are stored at 0x30000 beforehand; without them the later check for empty contents
// would prove nothing.
TEST_F(BootromTest, NukeChannelWipesTheDevice) {
  Start("nor", [](sim::SimDeviceFile& f) {
    const uint8_t data[3] = {9, 9, 9};
    f.contents.Write(0x30000, data, 3);
  });
  channel_.reset();
  RecordingChannelSink nukeSink;
  std::shared_ptr<Channel> nuke;
  // Opening this channel is itself the wipe request. It yields an error code instead of a usable
  // channel, and the work shows as a disconnect followed by a new arrival.
  EXPECT_EQ(kChannelUnexpected, device_->OpenChannel(kChannelNames[kChannelBootNuke], &nukeSink, &nuke))
      << "a nuke is under way";
  ASSERT_TRUE(events_.disconnected.Wait(kWaitMs));
  ASSERT_TRUE(events_.connected.Wait(kWaitMs));
  EXPECT_TRUE(service_->DeviceAt(0)->Snapshot().contents.UsedRanges().empty());
  // Over other transports the bootrom's own command does the same.
  std::shared_ptr<Channel> boot;
  ASSERT_EQ(kServiceOk, events_.Last()->OpenChannel(kChannelNames[0], &sink_, &boot));
  // Send talks through channel_, so the newly opened channel has to replace the one released
  // above.
  channel_ = boot;
  EXPECT_EQ(kAck, Send(0xF008).response);
}

}  // namespace
}  // namespace VTX_PXK
