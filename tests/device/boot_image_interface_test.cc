// The RAM-loader protocol over a scripted transport: send and receive with
// resends and log lines, reply mapping, the retry rule, exit notices and the
// handshake.
#include "device/boot_image_interface.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iterator>

#include "core/result_code.h"
#include "hardware/memory_map.h"
#include "scripted_loader_fixture.h"
#include "support/temp_dir.h"

namespace VTX_PXK {
namespace {

typedef LoaderPackets P;

class LoaderProtocolTest : public ScriptedLoaderTest {
 protected:
  // The default argument lets the test framework build the fixture without arguments, so tests on
  // it run over USB timing. Tests for other transports build their own loader.
  explicit LoaderProtocolTest(uint32_t kind = kTransportKindUsb) : ScriptedLoaderTest(kind) {}
};

// A command is one request and one reply with its own code, here 0xD8 answered by 0xC8. The wait
// for this reply uses the long time-out, and the length output is the payload size, not the buffer
// size.
TEST_F(LoaderProtocolTest, UsbTimeoutsAndExactRequestBytes) {
  EXPECT_EQ(loader.GetShortTimeout(), 1000u);
  EXPECT_EQ(loader.GetLongTimeout(), 60000u);
  transport.Then(P::Reply(0xC8, {1, 2, 3}));
  uint8_t buffer[8] = {};
  uint32_t length = 0;
  ASSERT_EQ(loader.GetOSMetrics(buffer, sizeof(buffer), &length), kSuccess);
  ASSERT_EQ(transport.sent.size(), 1u);
  EXPECT_EQ(transport.sent[0], P::Packet(0xD8, 0, {}));
  EXPECT_EQ(transport.receiveTimeouts.back(), 60000u);
  EXPECT_EQ(length, 3u);
  EXPECT_EQ(buffer[2], 3);
  EXPECT_EQ(loader.GetSendCount(), 1u);
  // Every command first discards stale input.
  ASSERT_EQ(transport.drains.size(), 1u);
  EXPECT_FALSE(transport.drains[0].useTimeout);
}

// The time-outs follow from the transport kind at construction: kind 7 gets 250 and 3000 ms where
// USB gets 1000 and 60000 ms.
TEST(LoaderProtocolSerialTest, OtherTransportsUseShortTimeouts) {
  ScriptedTransport transport(7);
  FakeLoaderMap map;
  RecordingNotifier notifier;
  BootImageInterface loader(&transport, &map, &notifier, nullptr);
  EXPECT_EQ(loader.GetShortTimeout(), 250u);
  EXPECT_EQ(loader.GetLongTimeout(), 3000u);
}

TEST_F(LoaderProtocolTest, LogLinesBeforeTheReplyArePrintedAndCountAsResendNotices) {
  // The frames given in one Then call all answer the same send. The loader must therefore keep
  // reading past three log frames to reach the 0xC8 reply, without sending the request again.
  transport.Then({P::Reply(0x18, P::Text("first")), P::Reply(0x18, P::Text("second")),
                  P::Reply(0x18, P::Text("unterminated", false)), P::Reply(0xC8, {9})});
  uint8_t buffer[4] = {};
  uint32_t length = 0;
  ASSERT_EQ(loader.GetOSMetrics(buffer, sizeof(buffer), &length), kSuccess);
  EXPECT_EQ(transport.sent.size(), 1u);
  EXPECT_TRUE(notifier.HasMessage("RAMIMAGE: first\n", 6));
  EXPECT_TRUE(notifier.HasMessage("RAMIMAGE: second\n", 6));
  // Text that comes without a terminator is still printed as a whole line, with the newline added
  // like for the others.
  EXPECT_TRUE(notifier.HasMessage("RAMIMAGE: unterminated\n", 6));
  int notices = 0;
  // The comparison is true or false and adds 1 or 0. The second number in the notice stays 0 for
  // all three lines, since no resend was asked for.
  for (auto& m : notifier.Messages()) notices += m.second == "Re-Sending (0xD8,0)..." && m.first == 2;
  EXPECT_EQ(notices, 3);
  EXPECT_EQ(buffer[0], 9);
}

TEST_F(LoaderProtocolTest, ResendRequestResendsThePacketUnchanged) {
  // Separate Then calls answer successive sends. Two 0x19 replies thus cause two resends, and the
  // third send gets the real answer.
  transport.Then({P::Reply(0x19)});
  transport.Then({P::Reply(0x19)});
  transport.Then({P::Reply(0xCC, P::Words({0x1234}))});
  uint32_t crc = 0;
  ASSERT_EQ(loader.CRCVerify(MemoryRegion(0x2000, 0x1000, false), 0xFFFFFFFFu, &crc), kSuccess);
  ASSERT_EQ(transport.sent.size(), 3u);
  EXPECT_EQ(transport.sent[1], transport.sent[0]);
  EXPECT_EQ(transport.sent[2], transport.sent[0]);
  EXPECT_TRUE(notifier.HasMessage("Retry Requested, Re-Sending (1)...", 2));
  EXPECT_TRUE(notifier.HasMessage("Retry Requested, Re-Sending (2)...", 2));
  // A resend does not count as a send: three packets left the host, but the counters show one send
  // and two resends.
  EXPECT_EQ(loader.GetSendCount(), 1u);
  EXPECT_EQ(loader.GetResendCount(), 2u);
  EXPECT_EQ(crc, 0x1234u);
}

// For 0xF7 the first payload word, at byte 4 after the header, is rewritten with the number of
// resends in the current call. The three packets therefore carry 0, 1 and 2, unlike other
// commands, whose resent packet is identical.
TEST_F(LoaderProtocolTest, ResendOfContainerDataCarriesTheResendCount) {
  uint8_t status = 0;
  transport.Then({P::Reply(0x19)});
  transport.Then({P::Reply(0x19)});
  transport.Then({P::Reply(0xDF)});
  ASSERT_EQ(loader.Transceive(0xF7, 0xDF, 0, &status, 12, 1000), kSuccess);
  ASSERT_EQ(transport.sent.size(), 3u);
  EXPECT_EQ(P::Word(transport.sent[0], 4), 0u);
  EXPECT_EQ(P::Word(transport.sent[1], 4), 1u);
  EXPECT_EQ(P::Word(transport.sent[2], 4), 2u);
  // The counter starts again with every call; the protocol's total does not.
  transport.Then({P::Reply(0x19)});
  transport.Then({P::Reply(0xDF)});
  ASSERT_EQ(loader.Transceive(0xF7, 0xDF, 0, &status, 12, 1000), kSuccess);
  EXPECT_EQ(P::Word(transport.sent.back(), 4), 1u);
  // Two resends in the first call and one in the second make 3, while the packet of the second
  // call carries 1.
  EXPECT_EQ(loader.GetResendCount(), 3u);
}

// A 0x1A frame is neither an answer nor an error. Both frames are queued for one send, so the
// expected 0xD0 must be picked up by reading on.
TEST_F(LoaderProtocolTest, IdleNoticeIsShownAndTheWaitGoesOn) {
  uint8_t status = 0;
  transport.Then({P::Reply(0x1A), P::Reply(0xD0)});
  EXPECT_EQ(loader.Transceive(0xB0, 0xD0, 0, &status, 8, 1000), kSuccess);
  EXPECT_TRUE(notifier.HasMessage("TESK idle timeout, attempting recovery ...", 2));
}

struct MappingCase {
  const char* name;
  Bytes reply;  // empty: no reply at all
  // Whether the transport still reports the device as attached. With no reply, this alone decides
  // between the time-out code 15 and the removal code 40.
  bool present;
  ResultCode result;
  int level;
  const char* message;
};

class ReplyMappingTest : public LoaderProtocolTest, public ::testing::WithParamInterface<MappingCase> {};

// Transceive is called directly here, below the retry rule of the command methods. Code 108 thus
// shows as it is, where a command method would try again and end with 14.
TEST_P(ReplyMappingTest, MapsTheReplyToItsCodeAndMessage) {
  const MappingCase& c = GetParam();
  transport.present = c.present;
  // An empty reply puts nothing in the script, so the receive runs into its time-out.
  if (!c.reply.empty()) transport.Then(c.reply);
  uint8_t status = 0;
  EXPECT_EQ(loader.Transceive(0xD8, 0xC8, 0, &status, 0, 1000), c.result);
  EXPECT_TRUE(notifier.HasMessage(c.message, c.level)) << c.message;
}

Bytes WithBadCrc() {
  Bytes b = P::Reply(0xC8, {1, 2});
  // The end of the frame belongs to its CRC. Flipping bits there leaves command, length and
  // payload intact, so the CRC check is what rejects the frame.
  b.back() ^= 0x55;
  return b;
}

// Refusal statuses 3, 18, 19 and 20 mean a flash failure and 4 an unsupported command; the others
// tried give 108 with the status in the text, and an empty refusal counts as status 0. In the last
// row the length field says 9 but the frame has 8 bytes, and such a frame is reported as 0x2F in
// place of its own command.
INSTANTIATE_TEST_SUITE_P(
    Loader, ReplyMappingTest,
    ::testing::Values(
        MappingCase{"crc", WithBadCrc(), true, 108, 2, "CRC error on host"},
        MappingCase{"nak3", P::Reply(0x15, {3}), true, 142, 2, "Command failed due to flash operation failure"},
        MappingCase{"nak18", P::Reply(0x15, {18}), true, 142, 2, "Command failed due to flash operation failure"},
        MappingCase{"nak19", P::Reply(0x15, {19}), true, 142, 2, "Command failed due to flash operation failure"},
        MappingCase{"nak20", P::Reply(0x15, {20}), true, 142, 2, "Command failed due to flash operation failure"},
        MappingCase{"nak4", P::Reply(0x15, {4}), true, 32, 2, "Command is not supported on this device"},
        MappingCase{"nak7", P::Reply(0x15, {7}), true, 108, 2, "Command failed: 7"},
        MappingCase{"nakEmpty", P::Reply(0x15), true, 108, 2, "Command failed: 0"},
        MappingCase{"permission", P::Reply(0x16), true, 107, 2, "Failure: missing required access permissions"},
        MappingCase{"timeout", Bytes(), true, 15, 3, "Command failed due to timeout"},
        MappingCase{"removed", Bytes(), false, 40, 3, "Command failed due to device removal"},
        MappingCase{"dalk", P::Reply(0x2D), true, 95, 2, "USB driver does not support DALK"},
        MappingCase{"security", P::Reply(0x2E), true, 73, 2, "Security Failure on device"},
        MappingCase{"other", P::Reply(0x77), true, 108, 2, "Unexpected response. Expecting 0xC8, Actual 0x77"},
        MappingCase{"shortLength", Bytes{9, 0, 0xC8, 0, 1, 2, 3, 4}, true, 108, 2,
                    "Unexpected response. Expecting 0xC8, Actual 0x2F"}),
    [](const ::testing::TestParamInfo<MappingCase>& info) { return std::string(info.param.name); });

TEST_F(LoaderProtocolTest, TransportErrorsPassThrough) {
  uint8_t status = 0;
  transport.sendResult = Result::kChannelClosed;
  EXPECT_EQ(loader.Transceive(0xD8, 0xC8, 0, &status, 0, 1000), 37);
  // The send must succeed again before the receive error can be reached, since a failed send ends
  // the call with its own code.
  transport.sendResult = 0;
  transport.receiveResult = Result::kAborted;
  EXPECT_EQ(loader.Transceive(0xD8, 0xC8, 0, &status, 0, 1000), 1);
}

TEST_F(LoaderProtocolTest, UnexpectedFrameSixTimesGivesTheFailureTextAnd14) {
  // Seven replies are scripted though six are used. The spare one shows that the attempt limit
  // ends the loop: an empty script would give the time-out code 15 instead of 14.
  for (int i = 0; i < 7; ++i) transport.Then(P::Reply(0x77));
  uint8_t buffer[4];
  uint32_t length = 0;
  EXPECT_EQ(loader.GetOSMetrics(buffer, sizeof(buffer), &length), 14);
  EXPECT_EQ(transport.sent.size(), 6u);
  EXPECT_TRUE(notifier.HasMessage("GET_METRICS failed", 1));
  // The 300 ms pause lies between attempts, so six sends have five pauses and none follows the
  // last failure.
  EXPECT_EQ(clock.sleeps, std::vector<uint32_t>(5, 300));
}

// The sixth send is still a full attempt: five damaged replies followed by a good one give success
// and the reply's data.
TEST_F(LoaderProtocolTest, UnexpectedFramesThenSuccessWithinSixSends) {
  for (int i = 0; i < 5; ++i) transport.Then(WithBadCrc());
  transport.Then(P::Reply(0xC8, {5}));
  uint8_t buffer[4] = {};
  uint32_t length = 0;
  EXPECT_EQ(loader.GetOSMetrics(buffer, sizeof(buffer), &length), kSuccess);
  EXPECT_EQ(transport.sent.size(), 6u);
  EXPECT_EQ(buffer[0], 5);
}

// Only results of the 108 kind are tried again. An unsupported command and a time-out each return
// after their first send, so two commands make two sends and no pause.
TEST_F(LoaderProtocolTest, OtherFailuresReturnAtOnceWithoutRetrying) {
  transport.Then(P::Reply(0x15, {4}));
  uint8_t buffer[4];
  uint32_t length = 0;
  EXPECT_EQ(loader.GetOSMetrics(buffer, sizeof(buffer), &length), 32);
  EXPECT_EQ(loader.GetDevicePIN(&length), 15);  // nothing scripted: time-out
  EXPECT_EQ(transport.sent.size(), 2u);
  EXPECT_TRUE(clock.sleeps.empty());
}

// The device does not answer these commands, so no receive may be started. Over USB, Exit sends
// one packet and FreshnessSeal four, which makes five in all, with 0x80 as the second header value
// where ordinary requests have 0.
TEST_F(LoaderProtocolTest, ExitAndFreshnessSealSendWithoutReading) {
  EXPECT_EQ(loader.Exit(), kSuccess);
  ASSERT_EQ(transport.sent.size(), 1u);
  EXPECT_EQ(transport.sent[0], P::Packet(0xEF, 0x80, {}));
  EXPECT_EQ(loader.FreshnessSeal(), kSuccess);
  ASSERT_EQ(transport.sent.size(), 5u);
  for (size_t i = 1; i < 5; ++i) EXPECT_EQ(transport.sent[i], P::Packet(0xDF, 0x80, {}));
  EXPECT_TRUE(transport.receiveTimeouts.empty());
  EXPECT_TRUE(notifier.HasMessage("Requesting BootImage Exit", 3));
  EXPECT_TRUE(notifier.HasMessage("Requesting Freshness Seal", 3));
}

TEST(LoaderProtocolSerialTest, ExitOnASerialTransportSendsFourTimes) {
  ScriptedTransport transport(3);
  FakeLoaderMap map;
  RecordingNotifier notifier;
  BootImageInterface loader(&transport, &map, &notifier, nullptr);
  EXPECT_EQ(loader.Exit(), kSuccess);
  // On transport kind 3 the exit packet is sent four times, against once over USB.
  EXPECT_EQ(transport.Commands(), std::vector<uint8_t>(4, 0xEF));
}

// The result is in bytes but grows in steps of whole 4-byte words. Two blank words give 8. A last
// word of 00 FF FF FF stops the count at 0, and so does a buffer of 3 bytes, which holds no whole
// word.
TEST(LoaderHelpersTest, TrailingBlankWords) {
  const uint8_t some[] = {1, 2, 3, 4, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  EXPECT_EQ(BootImageInterface::CountTrailingBlankWords(some, 12), 8u);
  const uint8_t partial[] = {1, 2, 3, 4, 0x00, 0xFF, 0xFF, 0xFF};
  EXPECT_EQ(BootImageInterface::CountTrailingBlankWords(partial, 8), 0u);
  const uint8_t all[] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  EXPECT_EQ(BootImageInterface::CountTrailingBlankWords(all, 8), 8u);
  EXPECT_EQ(BootImageInterface::CountTrailingBlankWords(all, 3), 0u);
}

TEST_F(LoaderProtocolTest, ThroughputLineAndActionLogText) {
  loader.LogThroughput(1000, 1500, 1000);
  // 1000 bytes are 8000 bits; over 500 ms that makes 16 bits per millisecond, or 16 kbps.
  EXPECT_TRUE(notifier.HasMessage("Elapsed time: 500 ms. Throughput: 16.000 kbps", 3));
  // With no time elapsed the rate is printed as zero, so there is no division by zero.
  loader.LogThroughput(10, 10, 1000);
  EXPECT_TRUE(notifier.HasMessage("Elapsed time: 0 ms. Throughput: 0.000 kbps", 3));
  EXPECT_EQ(loader.SetActionLogText("LOAD a.bin"), kSuccess);
  EXPECT_STREQ(loader.GetActionLogText(), "LOAD a.bin");
  // A null text clears the stored one, and the getter then returns null, not an empty string.
  EXPECT_EQ(loader.SetActionLogText(nullptr), kSuccess);
  EXPECT_EQ(loader.GetActionLogText(), nullptr);
}

// ---------------------------------------------------------------- handshake

Bytes FlashIdReply(std::initializer_list<uint32_t> ids) {
  // A flash entry in the reply is three little-endian words, 12 bytes: the id and two fixed values
  // the tests can find again in the map's configuration.
  Bytes b;
  for (uint32_t id : ids) {
    P::Append(&b, id);
    P::Append(&b, 0x11);
    P::Append(&b, 0x22);
  }
  return P::Reply(0xC8, b);
}

// The steps are fixed: connect channel 1 without a time limit, send 0xB0 and wait for 0xD0, then
// read the flash ids with 0xB1. The 12-byte entries are spread over chip entries of 188 bytes, and
// 1504 bytes hold eight of those.
TEST_F(LoaderProtocolTest, HandshakeConnectsAndReadsTheFlashIds) {
  transport.Then(P::Reply(0xD0));
  transport.Then(FlashIdReply({0x7E000001u, 0xFFFFFFFFu}));
  ASSERT_EQ(loader.Handshake(3, LoaderImageFormat::kPlain, ExtraHandshake::kSend, nullptr), kSuccess);
  EXPECT_EQ(transport.connects, std::vector<uint32_t>{1});
  EXPECT_EQ(transport.connectTimeouts, std::vector<uint32_t>{0xFFFFFFFFu});
  EXPECT_EQ(transport.sent[0], P::Packet(0xB0, 0, Bytes(8, 0)));
  EXPECT_EQ(transport.receiveTimeouts[0], 1000u);
  EXPECT_EQ(transport.Commands(), (std::vector<uint8_t>{0xB0, 0xB1}));
  ASSERT_EQ(map.config.size(), 1504u);
  EXPECT_EQ(map.config[0], 0);     // a chip: word 0 = 0
  // In a chip entry the id follows word 0, lowest byte first: 0x7E000001 puts 0x01 at byte 4 and
  // 0x7E at byte 7.
  EXPECT_EQ(map.config[4], 0x01);  // its id
  EXPECT_EQ(map.config[7], 0x7E);
  EXPECT_EQ(map.config[8], 0x11);
  EXPECT_EQ(map.config[12], 0x22);
  EXPECT_EQ(map.config[188], 1);  // all ones: no chip
  // For an absent chip the id stays 0 and the all-ones marker is not copied; the 1 in word 0 is
  // what tells the two apart.
  EXPECT_EQ(map.config[192], 0);
  EXPECT_TRUE(notifier.HasMessage("Connected to BootImage", 3));
  EXPECT_TRUE(notifier.HasMessage("Connected to RAM Image", 3));
  EXPECT_EQ(clock.sleeps.front(), 500u);
}

TEST_F(LoaderProtocolTest, HandshakeReadsTheFlashRegionsWhenTheLoaderCan) {
  features.mask = BootImageInterface::kFeatureFlashRegionsInfo;
  // Region entries are 16 bytes in the reply but 188 bytes apart in the map: entry 1 moves from
  // byte 16 to 188, entry 2 from 32 to 376. Bytes 16 and 32 must stay 0, which shows that the
  // reply was not copied as one block.
  Bytes info(16 * 3, 0);
  info[16] = 0xA1;  // entry 1
  info[32] = 0xA2;  // entry 2
  transport.Then(P::Reply(0xD0));
  transport.Then(P::Reply(0xD2, info));
  ASSERT_EQ(loader.Handshake(3, LoaderImageFormat::kPlain, ExtraHandshake::kSend, nullptr), kSuccess);
  EXPECT_EQ(transport.Commands(), (std::vector<uint8_t>{0xB0, 0xB4}));
  ASSERT_EQ(map.config.size(), 1504u);
  EXPECT_EQ(map.config[188], 0xA1);
  EXPECT_EQ(map.config[376], 0xA2);
  EXPECT_EQ(map.config[16], 0);
  EXPECT_EQ(map.config[32], 0);
}

// The configured word goes out for an OS image of type 5. It has to be set before the handshake,
// since it is the first payload word of 0xB0.
TEST_F(LoaderProtocolTest, HandshakeWordByImageType) {
  loader.SetEDWHandshakeWord(0x5A5AA5A5u);
  transport.Then(P::Reply(0xD0));
  transport.Then(FlashIdReply({1}));
  ASSERT_EQ(loader.Handshake(5, LoaderImageFormat::kOSImage, ExtraHandshake::kSend, nullptr), kSuccess);
  EXPECT_EQ(P::Word(transport.sent[0], 4), 0x5A5AA5A5u);
  // Types 1, 2, 10, 11 and every type without the OS format send 0.
  for (uint32_t type : {1u, 2u, 10u, 11u}) {
    // The list of sent packets is emptied so that index 0 is the handshake of this round.
    transport.sent.clear();
    transport.Then(P::Reply(0xD0));
    transport.Then(FlashIdReply({1}));
    ASSERT_EQ(loader.Handshake(type, LoaderImageFormat::kOSImage, ExtraHandshake::kSend, nullptr), kSuccess);
    EXPECT_EQ(P::Word(transport.sent[0], 4), 0u) << type;
  }
  transport.sent.clear();
  // Type 3 cannot be combined with the OS format. The call is refused with 2 before anything is
  // sent.
  EXPECT_EQ(loader.Handshake(3, LoaderImageFormat::kOSImage, ExtraHandshake::kSend, nullptr), 2);
  EXPECT_TRUE(transport.sent.empty());
}

// For type 4 a 0xBA packet with eight zero bytes goes between the handshake and the flash query.
// Its reply is read, so that it cannot be taken for the answer to 0xB1, but its code does not
// matter. With kSkip the packet is left out.
TEST_F(LoaderProtocolTest, TypeFourSendsTheExtraPacketUnlessSkipped) {
  transport.Then(P::Reply(0xD0));
  transport.Then(P::Reply(0x42));  // answer to the extra packet: not examined
  transport.Then(FlashIdReply({1}));
  ASSERT_EQ(loader.Handshake(4, LoaderImageFormat::kOSImage, ExtraHandshake::kSend, nullptr), kSuccess);
  EXPECT_EQ(transport.Commands(), (std::vector<uint8_t>{0xB0, 0xBA, 0xB1}));
  EXPECT_EQ(transport.sent[1], P::Packet(0xBA, 0, Bytes(8, 0)));
  transport.sent.clear();
  transport.Then(P::Reply(0xD0));
  transport.Then(FlashIdReply({1}));
  ASSERT_EQ(loader.Handshake(4, LoaderImageFormat::kOSImage, ExtraHandshake::kSkip, nullptr), kSuccess);
  EXPECT_EQ(transport.Commands(), (std::vector<uint8_t>{0xB0, 0xB1}));
}

// The handshake follows the same limit as the commands: six sends with a wrong reply, then 14.
// More replies are queued than needed, so the limit is what ends it.
TEST_F(LoaderProtocolTest, HandshakeFailsAfterSixAttempts) {
  for (int i = 0; i < 8; ++i) transport.Then(P::Reply(0x33));
  EXPECT_EQ(loader.Handshake(3, LoaderImageFormat::kPlain, ExtraHandshake::kSend, nullptr), 14);
  EXPECT_EQ(transport.sent.size(), 6u);
  EXPECT_TRUE(notifier.HasMessage("HANDSHAKE failed", 1));
}

// Code 9 has two causes, tried in turn: the map refuses the description, or it accepts it and
// still does not count as configured.
TEST_F(LoaderProtocolTest, HandshakeEndsWithNineWhenTheFlashIsUnknown) {
  transport.Then(P::Reply(0xD0));
  transport.Then(FlashIdReply({1}));
  map.acceptConfig = false;
  EXPECT_EQ(loader.Handshake(3, LoaderImageFormat::kPlain, ExtraHandshake::kSend, nullptr), 9);
  transport.Then(P::Reply(0xD0));
  transport.Then(FlashIdReply({1}));
  map.acceptConfig = true;
  map.configured = false;
  EXPECT_EQ(loader.Handshake(3, LoaderImageFormat::kPlain, ExtraHandshake::kSend, nullptr), 9);
}

// A failed connect is returned with its own code, and no handshake packet may go out on a channel
// that did not open.
TEST_F(LoaderProtocolTest, HandshakeChannelErrorIsReturned) {
  transport.connectResults.push_back(Result::kLoaderChannelBusy);
  EXPECT_EQ(loader.Handshake(3, LoaderImageFormat::kPlain, ExtraHandshake::kSend, nullptr), 35);
  EXPECT_TRUE(transport.sent.empty());
}

// The engine's form reaches the real memory map: an eMMC description is
// taken as it comes; a map without its bootrom set-up refuses a NAND one.
TEST(LoaderEngineFormTest, HandsTheFlashDescriptionToTheMemoryMap) {
  // The handshake pauses before its first packet. The virtual clock takes over for the scope of
  // this test and must outlive the object that installs it, hence the order of the two
  // declarations.
  VirtualClock clock;
  ScopedClock scoped(&clock);
  ScriptedTransport transport;
  RecordingNotifier notifier;
  MemoryMap memoryMap(nullptr);
  BootImageInterface loader(&transport, &memoryMap, &notifier, static_cast<HardwareSpecifics*>(nullptr));
  // Until the map has accepted a description there is nothing to hand out, so the loader returns
  // null. The same call gives the stored bytes at the end of the test.
  EXPECT_EQ(loader.GetFlashConfig(), nullptr);
  transport.Then(P::Reply(0xD0));
  // An id of all ones means that no chip was found. The map stays unconfigured and the handshake
  // ends with 9, although both exchanges with the loader worked.
  transport.Then(FlashIdReply({0xFFFFFFFFu}));
  EXPECT_EQ(loader.Handshake(3, LoaderImageFormat::kPlain, ExtraHandshake::kSend, nullptr), 9);
  EXPECT_FALSE(memoryMap.IsFlashConfigured());
  EXPECT_EQ(transport.Commands(), (std::vector<uint8_t>{0xB0, 0xB1}));  // no library: no regions command
  // One chip entry of 188 bytes is enough here. Fields are little-endian, so 0x02 at byte 9 makes
  // the word at byte 8 equal to 0x200.
  Bytes emmc(188);
  emmc[0] = 2;     // kind eMMC
  emmc[4] = 0x21;  // flash id
  emmc[9] = 0x02;  // block size 0x200
  emmc[12] = 0xFF;
  ASSERT_TRUE(memoryMap.SetFlashConfig(emmc.data(), static_cast<uint32_t>(emmc.size())));
  ASSERT_NE(loader.GetFlashConfig(), nullptr);
  EXPECT_EQ(loader.GetFlashConfig()[0], 2);
}

// Binary mode keeps line ends as they are, so the saved log is compared byte for byte. A file that
// cannot be opened reads as an empty string.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST_F(LoaderProtocolTest, DebugLogPacketsAreSavedThenTheLoaderCountsAsConnected) {
  test_support::TempDir dir;
  const std::string path = dir.File("device.log");
  {
    // The inner scope closes the old file before the loader opens the same path. Its contents must
    // be gone afterwards: the first log packet replaces the file, later ones are appended.
    std::ofstream old(path);
    old << "stale contents";
  }
  transport.Then(P::Reply(0xB5, P::Text("part one,", false)));
  transport.Then(P::Reply(0xB5, P::Text(" part two", false)));
  transport.Then(P::Reply(0x01));  // any other reply ends the transfer
  transport.Then(FlashIdReply({1}));
  ASSERT_EQ(loader.Handshake(3, LoaderImageFormat::kPlain, ExtraHandshake::kSend, path.c_str()), kSuccess);
  EXPECT_EQ(ReadFile(path), "part one, part two");
  EXPECT_TRUE(notifier.HasMessage("Bessart log received", 2));
  // The next 0xB0 is what asks for the next piece. Two log packets and the reply that ends the
  // transfer make three handshakes, and then the flash query follows.
  EXPECT_EQ(transport.Commands(), (std::vector<uint8_t>{0xB0, 0xB0, 0xB0, 0xB1}));
}

// A log packet that comes damaged or not at all ends the transfer. By
// default the loader then counts as connected; when the whole log is required
// the handshake ends there with the code of the packet's status, the pieces
// before it saved.
TEST_F(LoaderProtocolTest, ADamagedDebugLogPacketFailsTheHandshakeOnlyWhenTheWholeLogIsRequired) {
  Bytes badCrc = P::Reply(0xB5, P::Text(" part two", false));
  badCrc.back() ^= 0xFF;
  Bytes badLength = P::Reply(0xB5, P::Text(" part two", false));
  // Dropping the last byte leaves the length field one too high for the frame, so the length check
  // rejects it.
  badLength.pop_back();
  const struct {
    const char* what;
    std::vector<Bytes> second;  // what answers the second handshake
    bool present;
    ResultCode result;
    const char* message;
  } cases[] = {
      {"bad CRC", {badCrc}, true, 108, "CRC error on host"},
      {"wrong length", {badLength}, true, 108, "Unexpected response. Expecting 0xD0, Actual 0x2F"},
      {"no reply in time", {}, true, 15, "Command failed due to timeout"},
      {"device gone", {}, false, 40, "Command failed due to device removal"},
  };
  test_support::TempDir dir;
  const std::string path = dir.File("device.log");
  for (const auto& c : cases) {
    for (bool required : {false, true}) {
      SCOPED_TRACE(std::string(c.what) + (required ? ", whole log required" : ""));
      // When the whole log is required, the handshake stops early and leaves the flash reply
      // unread. Without this clearing, that reply would answer the first handshake of the next
      // pass.
      transport.script.clear();
      transport.sent.clear();
      transport.present = c.present;
      // The notifier keeps the messages of earlier passes, and some cases share a text. Only
      // messages from this index on belong to the current pass.
      const size_t messagesBefore = notifier.Messages().size();
      transport.Then(P::Reply(0xB5, P::Text("part one,", false)));
      // An empty list still takes up one send. The second handshake gets no reply, and the flash
      // reply stays in place for the query after it.
      transport.Then(c.second);
      transport.Then(FlashIdReply({1}));
      loader.SetWholeDebugLogRequired(required);
      EXPECT_EQ(loader.Handshake(3, LoaderImageFormat::kPlain, ExtraHandshake::kSend, path.c_str()),
                required ? c.result : 0);
      EXPECT_EQ(ReadFile(path), "part one,");
      const auto messages = notifier.Messages();
      bool shown = false;
      for (size_t i = messagesBefore; i < messages.size(); ++i) shown |= messages[i].second == c.message;
      EXPECT_EQ(shown, required);
      // Two handshakes are sent in both modes. The third command is 0xB1, which follows only when
      // the damaged packet is tolerated.
      EXPECT_EQ(transport.Commands().size(), required ? 2u : 3u) << "the flash description is read only when connected";
    }
  }
}

// The old file is replaced on the arrival of the first log packet, even when it has no data. If
// that depended on the first bytes, the later packet would be added to the stale contents.
TEST_F(LoaderProtocolTest, EmptyFirstDebugLogPacketStillReplacesTheOldLog) {
  test_support::TempDir dir;
  const std::string path = dir.File("device.log");
  {
    std::ofstream old(path);
    old << "stale contents";
  }
  transport.Then(P::Reply(0xB5));
  transport.Then(P::Reply(0xB5, P::Text("new", false)));
  transport.Then(P::Reply(0x01));
  transport.Then(FlashIdReply({1}));
  ASSERT_EQ(loader.Handshake(3, LoaderImageFormat::kPlain, ExtraHandshake::kSend, path.c_str()), kSuccess);
  EXPECT_EQ(ReadFile(path), "new");
}

// The parent directory does not exist, so the file cannot be created. The handshake fails on the
// first log packet and does not send the next 0xB0, so no further piece of the log is requested.
TEST_F(LoaderProtocolTest, DebugLogThatCannotBeSavedEndsTheHandshake) {
  test_support::TempDir dir;
  const std::string path = dir.File("missing/dir/device.log");
  transport.Then(P::Reply(0xB5, P::Text("log", false)));
  EXPECT_NE(loader.Handshake(3, LoaderImageFormat::kPlain, ExtraHandshake::kSend, path.c_str()), kSuccess);
  EXPECT_EQ(transport.sent.size(), 1u);
}

}  // namespace
}  // namespace VTX_PXK
