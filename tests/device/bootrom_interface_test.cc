/*
 * Drives BootromInterface against a simulated device and checks the frames it sends, the results
 * it returns and the messages it reports. The fixture joins the pieces: the client sends through a
 * FakeTransport, whose responder hands each request to the ScriptedBootrom and queues the answer
 * as the next reply. Tests replace single command handlers to inject refusals, damaged frames or
 * lost replies, then read what the transport, notifier and clock recorded. One client serves a
 * whole test, so its sequence numbers run on from call to call, and expected frames must count
 * every earlier request. Derived fixtures add a non-USB transport, a device RAM model for uploads,
 * and a password check.
 */
#include "device/bootrom_interface.h"

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <atomic>
#include <cstring>

#include "bootrom_frames.h"
#include "core/result_code.h"
#include "fake_transport.h"
#include "platform/clock.h"
#include "support/recording_notifier.h"
#include "support/virtual_clock.h"

namespace VTX_PXK {
namespace {

typedef std::vector<uint8_t> Bytes;
typedef BootromFrames F;

class BootromTest : public ::testing::Test {
 protected:
  // The kind has to be settled here because the client takes its timeouts from it. The scoped
  // clock is given the address of `fast`, which is declared before it and so already exists.
  explicit BootromTest(uint32_t kind = kTransportKindUsb) : transport(kind), scoped(&fast) {
    transport.responder = [this](const Bytes& request) {
      Bytes reply = bootrom.Answer(request);
      // An empty answer queues nothing, which is how a handler plays a lost reply; pushing an
      // empty frame would instead be a reply of length zero.
      if (!reply.empty()) transport.replies.push_back(reply);
    };
  }
  // Builds the client on first use and returns the same one afterwards, so sequence numbers
  // continue through a test. In `{0, 1, 2, 3}` order, for example, the fourth request of a test
  // carries sequence 3.
  BootromInterface& Client() {
    if (!client) client.reset(new BootromInterface(&transport, &notifier));
    return *client;
  }
  // Requests sent, pings left out.
  std::vector<Bytes> Requests() const {
    // Pings are two bytes, 06 06, with no sequence or code, so callers that index byte 10 of a
    // request rely on their being left out.
    std::vector<Bytes> out;
    for (auto& s : transport.sent)
      if (!F::IsPing(s)) out.push_back(s);
    return out;
  }

  // Declaration order matters: members are destroyed in reverse, so the client goes first, while
  // the transport and notifier it was given pointers to still exist, and the scoped clock goes
  // before the clock it refers to.
  FakeTransport transport;
  RecordingNotifier notifier;
  ScriptedBootrom bootrom;
  FastClock fast{1000};
  ScopedClock scoped;
  std::unique_ptr<BootromInterface> client;
};

class SerialBootromTest : public BootromTest {
 protected:
  // Kind 1 stands for a transport other than USB; the tests on this fixture expect the short
  // timeouts, a nuke sent as a command, and the password step on connect.
  SerialBootromTest() : BootromTest(1) {}
};

TEST_F(BootromTest, UsbTimeoutsAreChosenFromTheTransportKind) {
  EXPECT_EQ(Client().GetPingTimeout(), 1000u);
  EXPECT_EQ(Client().GetReplyTimeout(), 10000u);
  EXPECT_TRUE(notifier.HasMessage("Using USB timeout values.\n", 2));
}

TEST_F(SerialBootromTest, OtherTransportsUseShortTimeouts) {
  EXPECT_EQ(Client().GetPingTimeout(), 48u);
  EXPECT_EQ(Client().GetReplyTimeout(), 500u);
  EXPECT_FALSE(notifier.AnyMessageContains("USB timeout"));
}

// Exact request bytes for commands with known payloads; every request takes
// the next sequence number.
TEST_F(BootromTest, RequestFramesFollowTheFrameRules) {
  uint32_t value = 0;
  // The default handler acknowledges without a payload, so there is no value word to read and the
  // call fails. The request was still sent, so it uses up sequence 0 and the next one starts at 1.
  ASSERT_EQ(Client().RetrieveHardwareIDOverride(&value), Result::kInternalError);  // no payload in reply
  bootrom.handlers[BootromInterface::kCmdGetHwidOverride] = [](const Bytes& r) {
    Bytes p;
    F::PutU32(p, 0x12345678);
    return F::Reply(F::SequenceOf(r), 0x0B, 6, 0x80000000u, p);
  };
  ASSERT_EQ(Client().RetrieveHardwareIDOverride(&value), kSuccess);
  EXPECT_EQ(value, 0x12345678u);
  ASSERT_EQ(Client().FreshnessSeal(), kSuccess);
  ASSERT_EQ(Client().ExitBootrom(), kSuccess);

  // Four calls give sequences 0 to 3, the failed one included. Without a payload a request is 12
  // bytes: 4 of CRC, 4 of length, 2 of sequence and 2 of code.
  std::vector<Bytes> expected = {F::Request(0, 0x0B), F::Request(1, 0x0B), F::Request(2, 0x03), F::Request(3, 0x02)};
  EXPECT_EQ(Requests(), expected);
  EXPECT_EQ(expected[0].size(), 12u);
  EXPECT_EQ(transport.receiveTimeouts.back(), 10000u);
  // The receive buffer of 2060 bytes equals the largest RAM write chunk, 2040, plus its 20 bytes
  // of header, address and count.
  EXPECT_EQ(transport.receiveCapacities.back(), 2060u);
  // A single close is recorded, so leaving the bootrom closes the transport and the calls before
  // it do not.
  EXPECT_EQ(transport.closes, (std::vector<bool>{true}));
}

TEST_F(BootromTest, PingLoopConnectsAfterTwoGoodReplies) {
  // The good replies are the first and the last, with six bad ones between them. Connecting on the
  // eighth ping shows that two good replies are needed in total, not in a row, and that a bad one
  // does not reset the count.
  std::vector<Bytes> pingReplies = {
      F::Reply(0, 0x00),                  // good
      {},                                 // lost
      F::Reply(0, 0x01),                  // wrong code
      F::Reply(0, 0x00, 21),              // NAK
      F::Reply(0, 0x00, 6, 0x80000003u),  // bad status
      [] {
        Bytes b = F::Reply(0, 0);
        // Flips a bit of the stored CRC itself, leaving the rest of the frame well formed, so the
        // CRC check is what has to reject it.
        b[0] ^= 1;
        return b;
      }(),                      // bad CRC
      Bytes{0x06, 0x06, 0, 0},  // too short
      F::Reply(0, 0x00),        // second good one
  };
  size_t next = 0;
  // Pings are counted and dispatched as command 0. `at` throws if a ninth ping is sent, so a loop
  // that runs on too long cannot pass unnoticed.
  bootrom.handlers[0] = [&](const Bytes&) { return pingReplies.at(next++); };
  ASSERT_EQ(Client().ConnectToBootrom(-1, -1, false, 3), kSuccess);
  EXPECT_TRUE(Client().IsConnected());
  EXPECT_EQ(bootrom.counts[0], 8);
  for (auto& s : transport.sent) EXPECT_TRUE(F::IsPing(s));
  // The channel is opened once, before the pings, and bad ping replies do not cause it to be
  // opened again.
  EXPECT_EQ(transport.connects, (std::vector<uint32_t>{0}));
  for (uint32_t t : transport.receiveTimeouts) EXPECT_EQ(t, 1000u);
  EXPECT_TRUE(notifier.HasMessage("Connected to bootrom over USB", 3));
  auto progress = notifier.ProgressCalls();
  ASSERT_EQ(progress.size(), 2u);
  EXPECT_EQ(progress[0].phase, 0);
  EXPECT_EQ(progress[1].phase, 3);
  EXPECT_EQ(progress[1].value, -1);
}

// The retries run on protocol time alone: on the fast real-time clock a loaded
// machine could use up the connect time-out between two tries. Half a second
// passes between two tries, none after the last.
TEST_F(BootromTest, ChannelOpenIsRetriedAndAbortEndsAtOnce) {
  VirtualClock stepping;  // time moves on by a step at every look and by every sleep
  stepping.msPerLook = 10;
  // Replaces the fixture's clock for this test. It is declared after `stepping`, so it is
  // destroyed before the clock it points to.
  ScopedClock steps(&stepping);
  // Results are used up in order: 34 and 35 are failures worth another try, and 0 opens the
  // channel on the third, which leaves two pauses of 500 ms.
  transport.connectResults = {34, 35, 0};
  ASSERT_EQ(Client().ConnectToBootrom(5000, -1, false, 3), kSuccess);
  EXPECT_EQ(transport.connects.size(), 3u);
  EXPECT_EQ(transport.connectTimeouts[0], 5000u);
  EXPECT_EQ(stepping.sleeps, std::vector<uint32_t>(2, 500));

  transport.connects.clear();
  stepping.sleeps.clear();
  // Result 1 is an abort and ends the attempts at once. The 0 after it would succeed if a third
  // try were made, so two connects prove that none was.
  transport.connectResults = {34, 1, 0};
  EXPECT_EQ(Client().ConnectToBootrom(5000, -1, false, 3), Result::kAborted);
  EXPECT_EQ(transport.connects.size(), 2u);
  EXPECT_EQ(stepping.sleeps, std::vector<uint32_t>(1, 500));

  transport.connects.clear();
  stepping.sleeps.clear();
  // A last argument of 3 allows three retries after the first try, four in all. The fourth gives
  // 36, which is returned as it is, and the 0 behind it is never reached.
  transport.connectResults = {34, 34, 34, 36, 0};
  EXPECT_EQ(Client().ConnectToBootrom(5000, -1, false, 3), 36);  // the last result, after 4 tries
  EXPECT_EQ(transport.connects.size(), 4u);
  EXPECT_EQ(stepping.sleeps, std::vector<uint32_t>(3, 500));
}

TEST_F(BootromTest, PingTimeoutIs15WhilePresentAnd40AfterDeparture) {
  VirtualClock stepping;  // time moves on by a step at every look and by every sleep
  stepping.msPerLook = 10;
  ScopedClock steps(&stepping);
  // With every ping lost, only the time limit can end the loop. The stepping clock moves on with
  // each look, so the limit is reached without real waiting.
  bootrom.handlers[0] = [](const Bytes&) { return Bytes(); };
  EXPECT_EQ(Client().ConnectToBootrom(3000, 100, false, -1), Result::kTimedOut);
  // A last argument of -1 skips opening a channel and goes straight to the pings.
  EXPECT_TRUE(transport.connects.empty());
  EXPECT_GT(notifier.Ticks(), 0);
  // Absence changes the result from kTimedOut to kDeviceDisappeared, so callers can tell a silent
  // device from one that has gone.
  transport.present = false;
  EXPECT_EQ(Client().ConnectToBootrom(3000, -1, false, -1), Result::kDeviceDisappeared);
  EXPECT_FALSE(Client().IsConnected());
}

// One way for the first reply to go wrong. A null `reason` marks the case where no reply arrives
// at all, in which there is no invalid frame to report and no input to drain.
struct ExchangeFault {
  const char* name;
  std::function<Bytes(const Bytes&)> first;  // the answer to the first send
  const char* reason;                        // printed at level 4, or null
};

class BootromExchangeTest : public BootromTest, public ::testing::WithParamInterface<ExchangeFault> {};

// A faulty first reply is discarded, the input drained, the request resent
// unchanged, and the good second reply accepted.
TEST_P(BootromExchangeTest, FaultyReplyIsDiscardedAndTheRequestResent) {
  int n = 0;
  // The first send gets the fault and later sends a good reply, so success needs exactly one
  // resend. FreshnessSeal serves as the probe because it has no payload in either direction.
  bootrom.handlers[0x03] = [&](const Bytes& r) {
    return n++ == 0 ? GetParam().first(r) : F::Reply(F::SequenceOf(r), 0x03);
  };
  ASSERT_EQ(Client().FreshnessSeal(), kSuccess);
  ASSERT_EQ(transport.sent.size(), 2u);
  // Equal bytes mean the resend keeps its sequence number; a new number would make it a different
  // request.
  EXPECT_EQ(transport.sent[0], transport.sent[1]);
  if (GetParam().reason) {
    EXPECT_TRUE(notifier.HasMessage(GetParam().reason, 4));
    EXPECT_TRUE(notifier.HasMessage("Received invalid SLIP frame", 4));
    // The drain clears leftovers of the bad frame before the resend, so they cannot be taken for
    // the start of the next reply. A lost reply leaves nothing behind and skips this step.
    ASSERT_EQ(transport.drains.size(), 1u);
    EXPECT_TRUE(transport.drains[0].useTimeout);
    EXPECT_EQ(transport.drains[0].ignored, 100);
    EXPECT_EQ(transport.drains[0].timeoutMs, 2000u);
  } else {
    EXPECT_TRUE(transport.drains.empty());
  }
}

// The last argument turns each `name` into part of the test name, so names must be unique and hold
// only letters, digits or underscores. RequestCrcRejected is itself a sound frame: it reports that
// the device refused the request's CRC, and is answered with a resend like the damaged ones.
INSTANTIATE_TEST_SUITE_P(
    Faults, BootromExchangeTest,
    ::testing::Values(ExchangeFault{"Lost", [](const Bytes&) { return Bytes(); }, nullptr},
                      ExchangeFault{"BadCrc",
                                    [](const Bytes& r) {
                                      Bytes b = F::Reply(F::SequenceOf(r), 0x03);
                                      // Byte 12 is the low byte of the response word, so 6 becomes
                                      // 0x46 while the CRC still belongs to the old value.
                                      b[12] ^= 0x40;
                                      return b;
                                    },
                                    "Invalid frame returned"},
                      ExchangeFault{"LengthWordWrong",
                                    [](const Bytes& r) {
                                      Bytes b = F::Reply(F::SequenceOf(r), 0x03);
                                      // The length word still says 20, but 21 bytes arrive.
                                      b.push_back(0);
                                      return b;
                                    },
                                    "Invalid frame returned"},
                      ExchangeFault{"ShorterThanAReplyHeader",
                                    [](const Bytes& r) {
                                      // Sealed with a correct CRC and length but only 12 bytes
                                      // long, so response and status are missing. A check of CRC
                                      // and length alone would let it through and read past its
                                      // end.
                                      Bytes body;
                                      F::PutU16(body, F::SequenceOf(r));
                                      F::PutU16(body, 0xFF03);
                                      return F::Seal(body);
                                    },
                                    "Invalid frame returned"},
                      ExchangeFault{"WayTooShort",
                                    [](const Bytes&) {
                                      // Three bytes do not even hold the CRC word, so the size
                                      // must be checked before any field is read.
                                      return Bytes{1, 2, 3};
                                    },
                                    "Invalid frame returned"},
                      ExchangeFault{"RequestCrcRejected",
                                    [](const Bytes& r) { return F::Reply(F::SequenceOf(r), 0x03, 21, 0x80000002u); },
                                    "Invalid frame (CRC) sent"},
                      ExchangeFault{
                          "WrongSequence",
                          [](const Bytes& r) { return F::Reply(static_cast<uint16_t>(F::SequenceOf(r) + 1), 0x03); },
                          "Bad sequence number"}),
    [](const ::testing::TestParamInfo<ExchangeFault>& info) { return std::string(info.param.name); });

TEST_F(BootromTest, ExchangeGivesUpAfterElevenAttemptsAndExitAfterSix) {
  // Each reply is sound except for its sequence, so no attempt can succeed and the count shows the
  // limit: 11 sends for an ordinary command, 6 for exit.
  bootrom.handlers[0x03] = [](const Bytes& r) { return F::Reply(static_cast<uint16_t>(F::SequenceOf(r) + 7), 0x03); };
  EXPECT_EQ(Client().FreshnessSeal(), Result::kCommunicationsError);
  EXPECT_EQ(bootrom.counts[0x03], 11);
  EXPECT_TRUE(notifier.HasMessage("Could not get a valid response to command", 4));
  bootrom.handlers[0x02] = [](const Bytes&) { return Bytes(); };
  EXPECT_EQ(Client().ExitBootrom(), Result::kCommunicationsError);
  EXPECT_EQ(bootrom.counts[0x02], 6);
  // A failed exit leaves the transport open, unlike the successful one, which closes it.
  EXPECT_TRUE(transport.closes.empty());
}

TEST_F(BootromTest, RefusalsMapToTheirCodes) {
  // The refusals are correctly sealed and numbered, so they count as answers and not as damaged
  // frames. The status picks the result for a NAK, while response 511 gives 2 even with an OK
  // status. The printed code is 0xF000 with the command in its low byte, hence 0xF003.
  struct Case {
    uint32_t response, status;
    ResultCode result;
    const char* message;
  } cases[] = {
      {21, 0x80000001u, 14, "UNKNOWN Command (0xF003). This feature isn't yet supported"},
      {21, 0x8000000Bu, 32, "Command (0xF003) not supported"},
      {511, 0x80000000u, 2, "Password not handled!"},
      {21, 0x80000003u, 2, "FreshnessSeal created a bad packet..."},
  };
  for (auto& c : cases) {
    bootrom.handlers[0x03] = [&](const Bytes& r) { return F::Reply(F::SequenceOf(r), 0x03, c.response, c.status); };
    EXPECT_EQ(Client().FreshnessSeal(), c.result) << c.message;
    EXPECT_TRUE(notifier.AnyMessageContains(c.message)) << c.message;
  }
  // These three lines describe the last case, where the packet is printed in words because its
  // status has no handling of its own in this call.
  EXPECT_TRUE(notifier.HasMessage("   Status Code: BAD PACKET", 4));
  EXPECT_TRUE(notifier.HasMessage("      Response: NAK", 4));
  EXPECT_TRUE(notifier.HasMessage("       Command: CMD_FRESHNESS_SEAL", 4));
}

TEST_F(BootromTest, OversizeReplyGives7AndTransportErrorsPassThrough) {
  transport.reportFullLength = true;
  // 2100 bytes of payload and a 20-byte header make 2120, more than the 2060 the client can
  // receive.
  bootrom.handlers[0x03] = [](const Bytes& r) { return F::Reply(F::SequenceOf(r), 0x03, 6, 0x80000000u, Bytes(2100)); };
  EXPECT_EQ(Client().FreshnessSeal(), Result::kHugeFrame);
  transport.receiveResult = Result::kChannelClosed;
  EXPECT_EQ(Client().FreshnessSeal(), Result::kChannelClosed);
  // The receive error is still set here, yet the send error comes back, because a failed send
  // returns before anything is received.
  transport.sendResult = Result::kTransmitFailed;
  EXPECT_EQ(Client().FreshnessSeal(), Result::kTransmitFailed);
}

// Builds a patterned record that states its own length in bytes 4 to 7, low byte first,
// independently of how many bytes it really has. For 600 these are 58 02 00 00. Only 16 bits are
// stored, so `ownLength` must stay below 65536, and `total` must be at least 8.
Bytes Metrics(uint32_t ownLength, size_t total) {
  Bytes m(total);
  for (size_t i = 0; i < total; ++i) m[i] = static_cast<uint8_t>(i * 7);
  m[4] = ownLength & 0xFF;
  m[5] = (ownLength >> 8) & 0xFF;
  m[6] = m[7] = 0;
  return m;
}

TEST_F(BootromTest, MetricsCopyTheRecordBoundedByBufferAndReply) {
  Bytes record = Metrics(600, 600);
  bootrom.handlers[0x01] = [&](const Bytes& r) { return F::Reply(F::SequenceOf(r), 0x01, 6, 0x80000000u, record); };
  // The 0xAA fill is a guard: the first byte past the expected copy must still hold it.
  std::vector<uint8_t> buffer(5120, 0xAA);
  ASSERT_EQ(Client().RetrieveBootromMetrics(buffer.data(), 5120, true), kSuccess);
  EXPECT_TRUE(std::equal(record.begin(), record.end(), buffer.begin()));
  EXPECT_EQ(buffer[600], 0xAA);
  std::fill(buffer.begin(), buffer.end(), 0xAA);
  // 508 is the smallest buffer accepted. The 600-byte record is cut to fit, and byte 508 must stay
  // untouched.
  ASSERT_EQ(Client().RetrieveBootromMetrics(buffer.data(), 508, true), kSuccess);
  EXPECT_TRUE(std::equal(record.begin(), record.begin() + 508, buffer.begin()));
  EXPECT_EQ(buffer[508], 0xAA);
  // A record claiming more than the reply holds copies only what came.
  record = Metrics(4000, 520);
  // The handler refers to `record` itself, so it now sends the new one: 4000 bytes claimed, 520
  // delivered. The buffer could take all 4000, so only the reply's size can stop the copy at 520.
  std::fill(buffer.begin(), buffer.end(), 0xAA);
  ASSERT_EQ(Client().RetrieveBootromMetrics(buffer.data(), 5120, true), kSuccess);
  EXPECT_EQ(buffer[520], 0xAA);
}

TEST_F(BootromTest, MetricsOfTheInactiveBootromAndTheirRefusals) {
  size_t before = transport.sent.size();
  // One byte below the smallest accepted size. Both this and the null buffer are refused before a
  // request goes out, which the unchanged send count shows.
  uint8_t small[507];
  EXPECT_EQ(Client().RetrieveBootromMetrics(small, sizeof(small), true), Result::kBadParameters);
  EXPECT_EQ(Client().RetrieveBootromMetrics(nullptr, 5120, true), Result::kBadParameters);
  EXPECT_EQ(transport.sent.size(), before);

  std::vector<uint8_t> buffer(5120);
  uint32_t status = 0x8000000Du;
  // Reads `status` by reference, so assigning a new value below changes the next refusal without a
  // new handler.
  bootrom.handlers[0x0E] = [&](const Bytes& r) { return F::Reply(F::SequenceOf(r), 0x0E, 21, status); };
  EXPECT_EQ(Client().RetrieveBootromMetrics(buffer.data(), 5120, false), Result::kSecondaryBootromError);
  EXPECT_TRUE(notifier.HasMessage("No secondary BR exists", 2));
  status = 0x8000000Eu;
  EXPECT_EQ(Client().RetrieveBootromMetrics(buffer.data(), 5120, false), Result::kInternalError);
  EXPECT_TRUE(notifier.HasMessage("Could not retrieve the inactive bootrom metrics", 2));
  // Passing false selects command 0x0E instead of 0x01. The code 0xF00E is sent low byte first, so
  // it appears as 0E at byte 10 and F0 at byte 11.
  EXPECT_EQ(Requests().back()[10], 0x0E);
  EXPECT_EQ(Requests().back()[11], 0xF0);
}

TEST_F(BootromTest, StatusesCarryTheSelectionWordAndTheSecureBootRecord) {
  Bytes payload;
  F::PutU32(payload, 0x00000002);
  // Together with the selection word the payload is 80 bytes. The pattern wraps at the end: byte
  // 75 is 0xC0 + 75 = 267, which is stored as 0x0B, so the check below needs the same cast.
  for (int i = 0; i < 76; ++i) payload.push_back(static_cast<uint8_t>(0xC0 + i));
  bootrom.handlers[0x0F] = [&](const Bytes& r) { return F::Reply(F::SequenceOf(r), 0x0F, 6, 0x80000000u, payload); };
  BootromStatuses statuses;
  ASSERT_EQ(Client().RetrieveBootromStatuses(&statuses), kSuccess);
  EXPECT_EQ(statuses.bootromSelection, 2u);
  EXPECT_EQ(statuses.secureBoot[0], 0xC0);
  EXPECT_EQ(statuses.secureBoot[75], static_cast<uint8_t>(0xC0 + 75));
  // Leaves the selection word and only 36 of the record's 76 bytes, so the whole reply is refused.
  payload.resize(40);  // a reply too short for the record
  EXPECT_EQ(Client().RetrieveBootromStatuses(&statuses), Result::kInternalError);
  EXPECT_TRUE(notifier.HasMessage("RetrieveBootromStatuses created a bad packet...", 2));
}

TEST_F(BootromTest, PacketSizeMapsToTheRamWriteChunk) {
  // The device gives its packet size in the response word. The size is held between 256 and 2060,
  // then 20 is taken off for the header, address and count of a write: 1024 gives 1004, 100 gives
  // 256 - 20 = 236, and 3000 gives 2040.
  const std::pair<uint32_t, uint32_t> cases[] = {{100, 236},   {3000, 2040}, {1024, 1004}, {2060, 2040},
                                                 {2061, 2040}, {256, 236},   {255, 236}};
  for (auto& c : cases) {
    bootrom.handlers[0x0D] = [&](const Bytes& r) { return F::Reply(F::SequenceOf(r), 0x0D, c.first); };
    EXPECT_EQ(Client().GetMaxPacketSize(), c.second) << c.first;
  }
  // A reply carrying another command's code, or the refusal below, gives a plain 256 with nothing
  // taken off. In the refusal the response word is 21, which must not be read as a size, since
  // that would give 236.
  bootrom.handlers[0x0D] = [](const Bytes& r) { return F::Reply(F::SequenceOf(r), 0x01, 1024); };
  EXPECT_EQ(Client().GetMaxPacketSize(), 256u);
  bootrom.handlers[0x0D] = [](const Bytes& r) { return F::Reply(F::SequenceOf(r), 0x0D, 21, 0x80000001u); };
  EXPECT_EQ(Client().GetMaxPacketSize(), 256u);
}

TEST_F(BootromTest, NukeOnUsbOpensTheNukeChannel) {
  // For the nuke channel 41 counts as success, while 34 is passed back to the caller. The channel
  // opened is 2, without a limit on the wait, and no frame follows.
  transport.connectResults = {41};
  EXPECT_EQ(Client().NukeDevice(), kSuccess);
  transport.connectResults = {34};
  EXPECT_EQ(Client().NukeDevice(), 34);
  EXPECT_EQ(transport.connects, (std::vector<uint32_t>{2, 2}));
  EXPECT_EQ(transport.connectTimeouts[0], 0xFFFFFFFFu);
  EXPECT_TRUE(transport.sent.empty());
}

TEST_F(SerialBootromTest, NukeElsewhereSendsTheCommand) {
  EXPECT_EQ(Client().NukeDevice(), kSuccess);
  EXPECT_EQ(Requests(), (std::vector<Bytes>{F::Request(0, 0x08)}));
}

// --- RAM-image upload ----------------------------------------------------

class UploadTest : public BootromTest {
 protected:
  // The view only points into `image`, so a test must not resize that vector afterwards. The
  // packet size of 1024 makes each write carry 1004 bytes.
  UploadTest() {
    image.resize(5000);
    for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<uint8_t>(i * 13 + 1);
    view.valid = true;
    view.base = 0x80010000u;
    view.length = static_cast<uint32_t>(image.size());
    view.data = image.data();
    view.dataSize = image.size();
    bootrom.handlers[0x0D] = [](const Bytes& r) { return F::Reply(F::SequenceOf(r), 0x0D, 1024); };
    // Plays the device's memory. A write holds its address at byte 12, its count at byte 16 and
    // the data from byte 20. `ram` starts at `view.base` and grows as needed; an address below the
    // base would wrap the unsigned offset.
    bootrom.handlers[0x04] = [this](const Bytes& r) {
      uint32_t address = F::GetU32(r, 12), count = F::GetU32(r, 16);
      EXPECT_EQ(r.size(), count + 20u);
      if (ram.size() < address - view.base + count) ram.resize(address - view.base + count);
      std::copy(r.begin() + 20, r.end(), ram.begin() + (address - view.base));
      return F::Reply(F::SequenceOf(r), 0x04);
    };
  }
  std::vector<uint8_t> CommandsSent() const {
    std::vector<uint8_t> out;
    for (auto& r : Requests()) out.push_back(r[10]);
    return out;
  }
  Bytes image, ram;
  RamImageView view;
};

TEST_F(UploadTest, SetupDataVerifyExecuteInOrder) {
  ASSERT_EQ(Client().UploadRamImage(view, true), kSuccess);
  EXPECT_EQ(ram, image);
  // setup, size query, 5 writes of 1004 (the last 984), verify, execute
  EXPECT_EQ(CommandsSent(), (std::vector<uint8_t>{0x09, 0x0D, 4, 4, 4, 4, 4, 0x0A, 0x05}));
  auto requests = Requests();
  Bytes setup;
  F::PutU32(setup, view.base);
  F::PutU32(setup, 5000);
  EXPECT_EQ(requests[0], F::Request(0, 0x09, setup));
  EXPECT_EQ(requests[0].size(), 20u);
  // Request 6 is the fifth write: 5000 - 4 * 1004 = 984.
  EXPECT_EQ(F::GetU32(requests[6], 16), 984u);
  Bytes execute;
  F::PutU32(execute, view.base);
  EXPECT_EQ(requests[8], F::Request(8, 0x05, execute));
  EXPECT_EQ(requests[7].size(), 12u);
  auto progress = notifier.ProgressCalls();
  // One call before the data and one after each of the five writes.
  ASSERT_EQ(progress.size(), 6u);
  EXPECT_EQ(progress[1].percent, 20u);  // 1004 * 100 / 5000
  // The value is an address passed as a signed number, so it is negative for a base of 0x80010000
  // and needs the same cast to compare.
  EXPECT_EQ(progress[1].value, static_cast<int32_t>(view.base + 1004));
  EXPECT_EQ(progress[5].percent, 100u);
  EXPECT_EQ(progress[5].value, static_cast<int32_t>(view.base + 5000));
  EXPECT_TRUE(notifier.AnyMessageContains("Elapsed time: "));
}

TEST_F(UploadTest, ImageRefusedAtVerifyGives24) {
  // A refused verify must stop the upload, since the next step would run the image; the zero count
  // of command 0x05 checks this.
  bootrom.handlers[0x0A] = [](const Bytes& r) { return F::Reply(F::SequenceOf(r), 0x0A, 21, 0x8000000Au); };
  EXPECT_EQ(Client().UploadRamImage(view, true), Result::kRamImageInvalid);
  EXPECT_TRUE(
      notifier.HasMessage("Bootrom failed to validate uploaded image. CRC or RSA signature may be invalid.", 1));
  EXPECT_EQ(bootrom.counts[0x05], 0);
}

TEST_F(UploadTest, UnknownSetupFallsBackToUploadWithoutSetupOrVerify) {
  // A device that does not know the setup command still gets the image. Verify is then left out
  // too, and execute follows the last write directly.
  bootrom.handlers[0x09] = [](const Bytes& r) { return F::Reply(F::SequenceOf(r), 0x09, 21, 0x80000001u); };
  ASSERT_EQ(Client().UploadRamImage(view, true), kSuccess);
  EXPECT_EQ(CommandsSent(), (std::vector<uint8_t>{0x09, 0x0D, 4, 4, 4, 4, 4, 0x05}));
  EXPECT_EQ(ram, image);
}

TEST_F(UploadTest, MissingSetupOrVerifyRestartsWithSetup) {
  int writes = 0;
  // Keeps a copy of the fixture's handler before the slot is replaced, so that the wrapper can
  // pass the other writes on to it.
  auto write = bootrom.handlers[0x04];
  bootrom.handlers[0x04] = [&](const Bytes& r) {
    if (writes++ == 1) return F::Reply(F::SequenceOf(r), 0x04, 21, 0x80000007u);
    return write(r);
  };
  ASSERT_EQ(Client().UploadRamImage(view, false), kSuccess);
  // Started without setup, the upload loses its second write to status 0x80000007. It then begins
  // again from the first byte, this time with setup and verify, and asks for the packet size anew.
  EXPECT_EQ(CommandsSent(), (std::vector<uint8_t>{0x0D, 4, 4, 0x09, 0x0D, 4, 4, 4, 4, 4, 0x0A, 0x05}));

  transport.sent.clear();
  int executes = 0;
  // Refuses only the first execute. The write handler above has already used up its one refusal,
  // so this upload gets as far as execute before it restarts.
  bootrom.handlers[0x05] = [&](const Bytes& r) {
    bool first = executes++ == 0;
    return F::Reply(F::SequenceOf(r), 0x05, first ? 21 : 6, first ? 0x80000008u : 0x80000000u);
  };
  ASSERT_EQ(Client().UploadRamImage(view, false), kSuccess);
  EXPECT_EQ(bootrom.counts[0x09], 2);  // one from the first upload, one from this restart
}

TEST_F(UploadTest, FiveRestartsEndWith15Or40) {
  // Each execute asks for a restart, so the upload can never finish. It gives up after five
  // rounds, and whether the device is still present decides between the two results.
  bootrom.handlers[0x05] = [](const Bytes& r) { return F::Reply(F::SequenceOf(r), 0x05, 21, 0x80000008u); };
  EXPECT_EQ(Client().UploadRamImage(view, true), Result::kTimedOut);
  EXPECT_EQ(bootrom.counts[0x05], 5);
  transport.present = false;
  EXPECT_EQ(Client().UploadRamImage(view, true), Result::kDeviceDisappeared);
}

TEST_F(UploadTest, BadImagesAreRefusedWithoutTraffic) {
  // Each case starts from the good view and breaks one rule: not valid, a length of 4998 that is
  // no multiple of 4, a base off by 2, or fewer data bytes than the length claims.
  RamImageView bad = view;
  bad.valid = false;
  EXPECT_EQ(Client().UploadRamImage(bad, true), Result::kBadParameters);
  bad = view;
  bad.length = 4998;
  EXPECT_EQ(Client().UploadRamImage(bad, true), Result::kBadParameters);
  EXPECT_TRUE(notifier.HasMessage("UploadRamImage got non-DWORD lengthed Image\n", 2));
  bad = view;
  bad.base += 2;
  EXPECT_EQ(Client().UploadRamImage(bad, true), Result::kBadParameters);
  EXPECT_TRUE(notifier.HasMessage("UploadRamImage got non-DWORD aligned base address\n", 2));
  bad = view;
  bad.dataSize = 4000;
  EXPECT_EQ(Client().UploadRamImage(bad, true), Result::kBadParameters);
  EXPECT_TRUE(transport.sent.empty());
}

TEST_F(UploadTest, UnexpectedRepliesGiveTwoWithTheirMessages) {
  struct Case {
    uint8_t command;
    const char* message;
  } cases[] = {{0x09, "Upload Image Setup created a bad packet.\n"},
               {0x04, "Upload Image created a bad packet.\n"},
               {0x0A, "Upload Verify created a bad packet.\n"},
               {0x05, "Upload Image created a bad packet during 'execute'."}};
  for (auto& c : cases) {
    // Restores the full set after each case, so every upload passes the steps before the one under
    // test and fails exactly there.
    auto saved = bootrom.handlers;
    bootrom.handlers[c.command] = [&](const Bytes& r) {
      return F::Reply(F::SequenceOf(r), c.command, 21, 0x80000009u);
    };
    EXPECT_EQ(Client().UploadRamImage(view, true), Result::kInternalError) << c.message;
    EXPECT_TRUE(notifier.HasMessage(c.message, 2)) << c.message;
    bootrom.handlers = saved;
  }
}

// --- Password unlock -----------------------------------------------------

class PasswordTest : public SerialBootromTest {
 protected:
  // Plays the device's password check. The request carries a 20-byte digest after its 12-byte
  // header. Twenty FF bytes are the probe, accepted only when no password is set and costing no
  // try; a wrong digest costs one. Each reply has an OK status and the tries left as payload, so
  // the response word alone tells acceptance from refusal.
  PasswordTest() {
    bootrom.handlers[0x06] = [this](const Bytes& r) {
      Bytes digest(r.begin() + 12, r.end());
      digests.push_back(digest);
      Bytes tries;
      uint32_t response = 21;
      if (digest == Bytes(20, 0xFF)) {
        response = password.empty() ? 6 : 21;
      } else if (digest == Sha1(password)) {
        response = 6;
      } else {
        --triesLeft;
      }
      F::PutU32(tries, triesLeft);
      return F::Reply(F::SequenceOf(r), 0x06, response, 0x80000000u, tries);
    };
  }
  static Bytes Sha1(const std::string& s) {
    Bytes d(20);
    SHA1(reinterpret_cast<const unsigned char*>(s.data()), s.size(), d.data());
    return d;
  }
  std::string password = "Tr0ub4dor&3";
  uint32_t triesLeft = 10;
  std::vector<Bytes> digests;
};

TEST_F(PasswordTest, DeviceWithoutPasswordAcksTheProbe) {
  password.clear();
  ASSERT_EQ(Client().UnlockPassword(), kSuccess);
  EXPECT_TRUE(notifier.HasMessage("PASSWORD not set", 3));
  EXPECT_TRUE(notifier.PromptedWith().empty());
  ASSERT_EQ(Requests().size(), 1u);
  // The probe is 12 bytes of header and 20 of digest.
  EXPECT_EQ(Requests()[0].size(), 32u);
}

TEST_F(PasswordTest, PromptedUntilAcceptedEmptyAnswersSendNothing) {
  notifier.QueuePassword("");
  notifier.QueuePassword("wrong");
  notifier.QueuePassword("");
  notifier.QueuePassword(password);
  // Connecting on a non-USB transport with the password flag unlocks.
  ASSERT_EQ(Client().ConnectToBootrom(-1, -1, true, -1), kSuccess);
  // The probe leaves 10 tries, and an empty answer asks again without spending one. "wrong" brings
  // the count to 9, shown for the next two prompts. Only three digests reach the device: the probe
  // and the two answers that were not empty.
  EXPECT_EQ(notifier.PromptedWith(), (std::vector<int32_t>{10, 10, 9, 9}));
  ASSERT_EQ(digests.size(), 3u);
  EXPECT_EQ(digests[1], Sha1("wrong"));
  EXPECT_EQ(digests[2], Sha1(password));
  EXPECT_TRUE(notifier.HasMessage("PASSWORD not accepted", 3));
  EXPECT_TRUE(notifier.HasMessage("PASSWORD accepted", 3));
  // probe 0, prompt takes 1, empty takes 2, "wrong" sent as 2, then 3, empty 4, password as 4
  auto requests = Requests();
  EXPECT_EQ(F::SequenceOf(requests[1]), 2);
  EXPECT_EQ(F::SequenceOf(requests[2]), 4);
  // What the user types must not show up in any message, whether it was accepted or not.
  EXPECT_FALSE(notifier.AnyMessageContains(password));
  EXPECT_FALSE(notifier.AnyMessageContains("wrong"));
}

TEST_F(PasswordTest, CancelledPromptIsAnAbort) {
  notifier.QueueCancel();
  EXPECT_EQ(Client().UnlockPassword(), Result::kAborted);
}

TEST_F(PasswordTest, UnsoundRepliesTakeTheBadPacketPath) {
  // The probe does not change the count, so the reply reports 11 tries. That is above the 10
  // accepted in the other tests, and it is refused as a bad packet before any prompt.
  triesLeft = 11;
  EXPECT_EQ(Client().UnlockPassword(), Result::kInternalError);
  EXPECT_TRUE(notifier.HasMessage("PASSWORD created a bad packet...", 2));
  triesLeft = 3;
  bootrom.handlers[0x06] = [](const Bytes& r) { return F::Reply(F::SequenceOf(r), 0x06, 21); };  // no tries word
  EXPECT_EQ(Client().UnlockPassword(), Result::kInternalError);
}

// The password flag is set here as in the serial test, but on USB connecting succeeds without a
// single 0x06 request.
TEST_F(BootromTest, UsbConnectNeverSendsThePassword) {
  ASSERT_EQ(Client().ConnectToBootrom(-1, -1, true, -1), kSuccess);
  EXPECT_EQ(bootrom.counts[0x06], 0);
}

// Values without a name give a fixed text and not null, so the result can always be printed.
// 0x7FFFFFFF lies below the status range and must not be used as an index into it.
TEST(BootromNames, PacketInfoNames) {
  EXPECT_STREQ(BootromInterface::CommandName(0x0A), "CMD_WRITE_RAM_VERIFY");
  EXPECT_STREQ(BootromInterface::CommandName(0x0B), "CMD_ Unknown!!!");
  EXPECT_STREQ(BootromInterface::ResponseName(511), "PASSWORD_REQUIRED");
  EXPECT_STREQ(BootromInterface::ResponseName(7), "Unknown!!");
  EXPECT_STREQ(BootromInterface::StatusName(0x8000000Au), "INVALID RAM IMAGE");
  EXPECT_STREQ(BootromInterface::StatusName(0x8000000Bu), "Unknown!!");
  EXPECT_STREQ(BootromInterface::StatusName(0x7FFFFFFFu), "Unknown!!");
}

}  // namespace
}  // namespace VTX_PXK
