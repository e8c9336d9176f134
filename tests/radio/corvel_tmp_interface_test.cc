/*
 * Exercises the tunnel that carries serial bytes and control messages in typed packets, against a
 * scripted peer and a virtual clock. Replies are queued beforehand or from the peer's hooks, then
 * taken by typed readers, by waits for a message type, or as a byte stream through GetByte and the
 * prompt waits. Serial bytes that arrive during a wait for a type are kept for later byte reads,
 * so these paths share state and the order of calls matters. Because time is virtual, elapsed
 * milliseconds and the number of receives can be checked exactly.
 */
#include "radio/corvel_tmp_interface.h"

#include <gtest/gtest.h>

#include "radio_test_util.h"
#include "tunnel_peer.h"

namespace VTX_PXK {
namespace {

class TunnelTest : public ::testing::Test {
 protected:
  TunnelTest() : peer(&clock), tunnel(&peer, &notifier) {}

  // ScopedClock is built before the peer and the tunnel, and since members are destroyed in
  // reverse, it outlives both.
  VirtualClock clock;
  ScopedClock scoped{&clock};
  TunnelPeer peer;
  RecordingNotifier notifier;
  CorvelTMPInterface tunnel;
};

TEST(CorvelTMPMessageNameTest, NamesEveryTypeAndUnknownForTheRest) {
  const char* names[] = {"INFO_REQUEST",
                         "INFO_RESPONSE",
                         "DATA",
                         "CONTROL_TIMINGS",
                         "CONTROL_SIGNALS_IN",
                         "CONTROL_SIGNALS_OUT",
                         "CODE_REJECT",
                         "DATA_SENT",
                         "SET_LOAD_STATUS",
                         "LOAD_STATUS_RETURN",
                         "BOOT_CORVEL",
                         "BOOT_CORVEL_COMPLETE",
                         "BATTERY_VOLTAGE_REQUEST",
                         "BATTERY_VOLTAGE_RESPONSE"};
  // Types count from 1 and the array from 0. Type 15 has no name, which is why the loop stops at
  // 14 and 16 to 19 are checked on their own.
  for (uint32_t t = 1; t <= 14; ++t) EXPECT_STREQ(names[t - 1], CorvelTMPMessageName(t));
  EXPECT_STREQ("HARDWAREID_REQUEST", CorvelTMPMessageName(16));
  EXPECT_STREQ("HARDWAREID_RESPONSE", CorvelTMPMessageName(17));
  EXPECT_STREQ("DIGEST_REQUEST", CorvelTMPMessageName(18));
  EXPECT_STREQ("DIGEST_RESPONSE", CorvelTMPMessageName(19));
  // The low byte of 0x103 is 3, the type of DATA, so the lookup has to compare the full 32-bit
  // value.
  for (uint32_t t : {0u, 15u, 20u, 255u, 0x103u}) EXPECT_STREQ("Unknown", CorvelTMPMessageName(t));
}

TEST_F(TunnelTest, RequestsAreBuiltByTheMessageRules) {
  const uint8_t digest[20] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20};
  ASSERT_EQ(0, tunnel.SendInfoRequest());
  ASSERT_EQ(0, tunnel.SendBatteryVoltageRequest());
  ASSERT_EQ(0, tunnel.SendHardwareIdRequest());
  ASSERT_EQ(0, tunnel.SendControlSignals(0x10000, 0x18000, 115200));
  ASSERT_EQ(0, tunnel.SendControlTimings(1024, 20));
  ASSERT_EQ(0, tunnel.SendBoot(2));
  ASSERT_EQ(0, tunnel.SendSetLoadStatus(1));
  ASSERT_EQ(0, tunnel.SendDigestRequest(1, digest));
  ASSERT_EQ(0, tunnel.SendDigestRequest(2, nullptr));
  // Three little-endian words in argument order, with the four header bytes, give the 16 bytes
  // checked at the end.
  Bytes signals = U32Le(0x10000);
  for (uint32_t w : {0x18000u, 115200u}) {
    Bytes b = U32Le(w);
    signals.insert(signals.end(), b.begin(), b.end());
  }
  Bytes store = {1};
  store.insert(store.end(), digest, digest + 20);
  // A null digest still sends the whole field, as 20 zero bytes, so both forms of the request have
  // the same length.
  Bytes read(21, 0);
  read[0] = 2;
  // The two timing values are 16 bits each, low byte first: 1024 goes out as 00 04, and 20 as 20,
  // 0.
  const std::vector<Bytes> expected = {TunnelMessage(1),
                                       TunnelMessage(13),
                                       TunnelMessage(16),
                                       TunnelMessage(6, signals),
                                       TunnelMessage(4, {0x00, 0x04, 20, 0}),
                                       TunnelMessage(11, {2}),
                                       TunnelMessage(9, {1}),
                                       TunnelMessage(18, store),
                                       TunnelMessage(18, read)};
  ASSERT_EQ(expected.size(), peer.sent.size());
  for (size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(expected[i], peer.sent[i]) << i;
  EXPECT_EQ(16u, peer.sent[3].size());
  EXPECT_EQ(25u, peer.sent[7].size());
}

TEST_F(TunnelTest, TypedRepliesAreRead) {
  // Each reader takes the next message, so the replies have to be queued in the order of the reads
  // below.
  peer.Reply(TunnelMessage(2, U32Le(0x01020304)));
  peer.Reply(TunnelMessage(14, U32Le(3850)));
  peer.Reply(TunnelMessage(17, U32Le(0x7C0E0004)));
  peer.Reply(TunnelMessage(10, {1}));
  // The reply has one byte ahead of the digest. If ReadDigest did not skip it, 0xAA would stand at
  // the front of the output.
  Bytes digest = {0xAA};
  for (int i = 0; i < 20; ++i) digest.push_back(static_cast<uint8_t>(0x40 + i));
  peer.Reply(TunnelMessage(19, digest));
  uint32_t info = 0, mv = 0, id = 0;
  uint8_t status = 0;
  uint8_t out[20];
  ASSERT_EQ(0, tunnel.ReadInfo(&info));
  ASSERT_EQ(0, tunnel.ReadBatteryVoltage(&mv));
  ASSERT_EQ(0, tunnel.ReadHardwareId(&id));
  ASSERT_EQ(0, tunnel.ReadLoadStatus(&status));
  ASSERT_EQ(0, tunnel.ReadDigest(out));
  EXPECT_EQ(0x01020304u, info);
  EXPECT_EQ(3850u, mv);
  EXPECT_EQ(0x7C0E0004u, id);
  EXPECT_EQ(1, status);
  EXPECT_EQ(Bytes(digest.begin() + 1, digest.end()), Bytes(out, out + 20));
}

TEST_F(TunnelTest, CodeRejectToHardwareIdRequestGivesIdZeroAndSuccess) {
  peer.Reply(TunnelMessage(7));
  uint32_t id = 99;
  // A result of 0 does not prove that an id arrived. Callers have to look at the id as well, which
  // is overwritten here from 99 to 0.
  EXPECT_EQ(0, tunnel.ReadHardwareId(&id));
  EXPECT_EQ(0u, id);
  // Anywhere else a reject is result 12.
  peer.Reply(TunnelMessage(7));
  uint32_t mv = 0;
  EXPECT_EQ(12, tunnel.ReadBatteryVoltage(&mv));
}

TEST_F(TunnelTest, RepliesTooShortForTheirFieldsAreRefused) {
  // Each body is too short for its field: two of four id bytes, ten where one byte and the digest
  // need 21, and none for the one-byte status.
  peer.Reply(TunnelMessage(17, {1, 2}));
  uint32_t id = 0;
  EXPECT_EQ(14, tunnel.ReadHardwareId(&id));
  peer.Reply(TunnelMessage(19, Bytes(10, 1)));
  uint8_t digest[20];
  EXPECT_EQ(14, tunnel.ReadDigest(digest));
  peer.Reply(TunnelMessage(10));
  uint8_t status = 0;
  EXPECT_EQ(14, tunnel.ReadLoadStatus(&status));
}

TEST_F(TunnelTest, ReceivePacketChecksWhatTheTransportDelivered) {
  struct Case {
    Bytes message;
    int32_t reportLength;
    ResultCode result;
    const char* log;
  };
  Bytes lying = TunnelMessage(3, {1, 2, 3});
  lying[2] = 9;  // field 9, 7 bytes delivered
  // With -1 the peer reports the true size. The length field in the header must equal the size
  // delivered. The last message is 2044 + 4 = 2048 bytes and fills the buffer, while the transport
  // claims 4000.
  const Case cases[] = {
      {TunnelMessage(12), -1, 0, nullptr},
      {Bytes{12, 0, 4}, -1, 14, "Bad tunnel packet received (less than 4 bytes)."},
      {lying, -1, 14, "Bad tunnel packet length."},
      // A direct transport that reports more than fits the 2048-byte buffer.
      {TunnelMessage(3, Bytes(2044, 1)), 4000, 14, "Bad tunnel packet length."},
  };
  for (const Case& c : cases) {
    // The last two cases expect the same text, so an entry left over from one would hide a missing
    // entry in the other.
    notifier.leveled.clear();
    peer.reportLength = c.reportLength;
    peer.Reply(c.message);
    uint8_t type = 0;
    EXPECT_EQ(c.result, tunnel.ReceivePacket(&type));
    if (c.log) {
      EXPECT_TRUE(Logged(notifier, 1, c.log)) << c.log;
    }
  }
  peer.reportLength = -1;
  uint8_t type = 0;
  EXPECT_EQ(15, tunnel.ReceivePacket(&type));
  peer.receiveResult = 38;
  EXPECT_EQ(38, tunnel.ReceivePacket(&type));
  EXPECT_TRUE(Logged(notifier, 1, "Error receiving USB packet."));
}

TEST_F(TunnelTest, WaitForReplyDropsOtherMessagesButKeepsData) {
  peer.ReplyText("ab");
  uint8_t b = 0;
  ASSERT_EQ(0, tunnel.GetByte(&b));
  EXPECT_EQ('a', b);
  // b is still unread when the wait begins. c and d arrive during the wait and have to line up
  // behind it, while the type 8 message is dropped.
  peer.ReplyText("cd");
  peer.Reply(TunnelMessage(8));
  peer.Reply(TunnelMessage(12));
  EXPECT_EQ(0, tunnel.WaitForReply(12));
  // The serial bytes that came before the reply are still read, in order.
  std::string rest;
  while (tunnel.GetByte(&b) == 0) rest += static_cast<char>(b);
  EXPECT_EQ("bcd", rest);
  // A flush drops kept bytes too.
  peer.ReplyText("xy");
  peer.Reply(TunnelMessage(12));
  EXPECT_EQ(0, tunnel.WaitForReply(12));
  EXPECT_EQ(0, tunnel.FlushInput());
  EXPECT_EQ(15, tunnel.GetByte(&b));
  // A list of types: the first listed type to arrive ends the wait.
  peer.Reply(TunnelMessage(14, U32Le(1)));
  peer.Reply(TunnelMessage(10, {0}));
  const uint8_t types[] = {10, 14};
  uint8_t got = 0;
  // Arrival decides, not the place in the list: 14 is queued first, so it wins over 10.
  EXPECT_EQ(0, tunnel.WaitForReplies(2, types, &got));
  EXPECT_EQ(14, got);
}

TEST_F(TunnelTest, WaitForReplyStopsOnceItsTimeHasPassedBetweenMessages) {
  tunnel.SetTimeout(1000);
  peer.perReplyMs = 400;
  for (int i = 0; i < 5; ++i) peer.Reply(TunnelMessage(8));
  peer.Reply(TunnelMessage(12));
  uint8_t got = 0;
  const uint8_t type = 12;
  // Time is compared after each unwanted message: at 400 and 800 ms the wait goes on, at 1200 it
  // is past its 1000. The awaited message stands sixth and is not reached, and got becomes 0xFF to
  // mark that nothing matched.
  EXPECT_EQ(15, tunnel.WaitForReplies(1, &type, &got));
  EXPECT_EQ(0xFF, got);
  // Three messages read: 400, 800, 1200 ms.
  EXPECT_EQ(3u, peer.receiveTimeouts.size());
}

TEST_F(TunnelTest, WaitForBootCompleteKeepsWaitingUntilItsOwnTime) {
  tunnel.SetTimeout(1000);
  int idle = 0;
  peer.onIdle = [&] {
    // Each empty receive costs the set 1000 ms. Three of them pass, and the fourth finds the reply
    // queued here, which gives the 3000 ms below. A single receive that times out must therefore
    // not end this wait.
    if (++idle == 4) peer.Reply(TunnelMessage(12));
  };
  const uint64_t start = clock.now;
  EXPECT_EQ(0, tunnel.WaitForBootComplete(14000));
  EXPECT_EQ(3000u, clock.now - start);
  // Nothing ever comes: 15 after the given time.
  peer.onIdle = nullptr;
  const uint64_t second = clock.now;
  EXPECT_EQ(15, tunnel.WaitForBootComplete(4000));
  EXPECT_EQ(4000u, clock.now - second);
}

TEST_F(TunnelTest, GetByteReadsTheStreamAcrossMessages) {
  peer.ReplyText("ab");
  peer.Reply(TunnelMessage(8));
  peer.ReplyText("c");
  std::string got;
  // The type 8 message between the two texts carries no serial data, and the stream has to
  // continue across it.
  for (int i = 0; i < 3; ++i) {
    uint8_t b = 0;
    ASSERT_EQ(0, tunnel.GetByte(&b));
    got += static_cast<char>(b);
  }
  EXPECT_EQ("abc", got);
  uint8_t b = 0;
  EXPECT_EQ(15, tunnel.GetByte(&b));
}

TEST_F(TunnelTest, GetByteCountsItsTimeOutInWholeSeconds) {
  // Below 1000 ms any time between two messages without data ends the wait.
  tunnel.SetTimeout(999);
  peer.perReplyMs = 1;
  peer.Reply(TunnelMessage(8));
  peer.Reply(TunnelMessage(8));
  peer.ReplyText("z");
  uint8_t b = 0;
  // 999 ms is cut down to 0 whole seconds, so the 1 ms spent on the first message is already too
  // much and the second is not read.
  EXPECT_EQ(15, tunnel.GetByte(&b));
  EXPECT_EQ(1u, peer.receiveTimeouts.size());
  // With 1000 ms it waits while no more than one second has passed.
  peer.replies.clear();
  peer.receiveTimeouts.clear();
  tunnel.SetTimeout(1000);
  peer.perReplyMs = 500;
  peer.Reply(TunnelMessage(8));
  peer.Reply(TunnelMessage(8));
  peer.ReplyText("z");
  // Two messages bring the wait to exactly 1000 ms, which is not more than one second, so a third
  // receive is made and finds z.
  EXPECT_EQ(0, tunnel.GetByte(&b));
  EXPECT_EQ('z', b);
  peer.Reply(TunnelMessage(8));
  peer.Reply(TunnelMessage(8));
  peer.Reply(TunnelMessage(8));
  peer.ReplyText("y");
  // The third message without data makes it 1500 ms, and the wait ends before y is read.
  EXPECT_EQ(15, tunnel.GetByte(&b));
}

TEST_F(TunnelTest, AWaitThatStartsLateStillReadsWhatHasArrived) {
  // Time passes between every two looks at the clock; a byte already there
  // is read before the time-out is looked at, whatever the time-out.
  for (uint32_t timeout : {10u, 100u, 999u, 1000u}) {
    SCOPED_TRACE(timeout);
    // Every look moves the clock on, so some time has already gone when the first receive is made.
    clock.msPerLook = 1;
    tunnel.SetTimeout(timeout);
    peer.ReplyText("Z");
    uint8_t b = 0;
    ASSERT_EQ(0, tunnel.GetByte(&b));
    EXPECT_EQ('Z', b);
  }
  // A prompt wait whose time-out has passed before it reads its first byte.
  clock.msPerLook = 5000;
  peer.ReplyText(">");
  // One look costs 5000 ms against a limit of 1000, so a wait that compared the time before
  // reading the stream would return 15 here.
  EXPECT_EQ(0, tunnel.WaitForString(">", 1000));
  // Nothing there: both still end with the time-out.
  clock.msPerLook = 1;
  uint8_t b = 0;
  tunnel.SetTimeout(100);
  EXPECT_EQ(15, tunnel.GetByte(&b));
  EXPECT_EQ(15, tunnel.WaitForString("OK\r", 1000));
}

TEST_F(TunnelTest, FlushInputDropsEverythingAndRestoresTheTimeOut) {
  tunnel.SetTimeout(1234);
  peer.ReplyText("stale");
  peer.Reply(TunnelMessage(8));
  EXPECT_EQ(0, tunnel.FlushInput());
  EXPECT_EQ(1234u, tunnel.GetTimeout());
  // The flush receives with a time-out of 0, so it takes what has arrived without waiting for
  // more. The time-out that ends it counts as success.
  for (uint32_t t : peer.receiveTimeouts) EXPECT_EQ(0u, t);
  uint8_t b = 0;
  EXPECT_EQ(15, tunnel.GetByte(&b));
  // A failure other than the time-out is returned.
  peer.Reply(TunnelMessage(7));
  EXPECT_EQ(12, tunnel.FlushInput());
  // The caller's time-out has to come back on the failing path too, or later reads would run with
  // 0.
  EXPECT_EQ(1234u, tunnel.GetTimeout());
}

TEST_F(TunnelTest, SendPktDataCutsIntoChunksOfAMessage) {
  struct Case {
    uint32_t length;
    std::vector<size_t> chunks;
  };
  // 2044 is what a 2048-byte message leaves after its four-byte header. The empty list for 0xFFFF
  // is not its expected result: the loop checks that case by message count and last size.
  const Case cases[] = {{0, {}}, {1, {1}}, {2044, {2044}}, {2045, {2044, 1}}, {5000, {2044, 2044, 912}}, {0xFFFF, {}}};
  for (const Case& c : cases) {
    peer.sent.clear();
    Bytes data(c.length);
    // Mixing in the high byte of the index keeps the pattern from repeating every 256 bytes, so a
    // lost or swapped chunk shows in the final comparison.
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i ^ (i >> 8));
    ASSERT_EQ(0, tunnel.SendPktData(data.data(), c.length, DataSent::kDontWait)) << c.length;
    if (c.length == 0xFFFF) {
      EXPECT_EQ(33u, peer.sent.size());
      // 32 full chunks hold 65408 of the 65535 bytes. The 33rd message carries the other 127 and
      // its header, 131 in all.
      EXPECT_EQ(0xFFFFu - 32 * 2044 + 4, peer.sent.back().size());
    } else {
      ASSERT_EQ(c.chunks.size(), peer.sent.size()) << c.length;
      for (size_t i = 0; i < c.chunks.size(); ++i) {
        EXPECT_EQ(3, peer.sent[i][0]);
        EXPECT_EQ(c.chunks[i] + 4, peer.sent[i].size());
        EXPECT_EQ(c.chunks[i] + 4, size_t(peer.sent[i][2] | (peer.sent[i][3] << 8)));
      }
    }
    EXPECT_EQ(data, peer.SentData());
  }
  Bytes tooLong(0x10000);
  peer.sent.clear();
  // One byte over 0xFFFF is refused before the first chunk goes out, so no part of the data is
  // sent.
  EXPECT_EQ(2, tunnel.SendPktData(tooLong.data(), 0x10000, DataSent::kDontWait));
  EXPECT_TRUE(peer.sent.empty());
}

TEST_F(TunnelTest, SendPktDataWaitsForDataSentAfterEachChunk) {
  // The echo is queued ahead of the acknowledgement, so the wait for type 8 has to step over data.
  // 4100 bytes make chunks of 2044, 2044 and 12, and each gets its own acknowledgement.
  peer.onMessage = [&](const Bytes& m) {
    if (m[0] == 3) {
      peer.ReplyText("echo");  // kept for later byte reads
      peer.Reply(TunnelMessage(8));
    }
  };
  Bytes data(4100, 'q');
  EXPECT_EQ(0, tunnel.SendPktData(data.data(), 4100, DataSent::kAwait));
  EXPECT_EQ(3u, peer.sent.size());
  // Without the acknowledgement the wait times out.
  peer.onMessage = nullptr;
  EXPECT_EQ(15, tunnel.SendPktData(data.data(), 10, DataSent::kAwait));
}

TEST_F(TunnelTest, TransmitFailuresAreRetriedTwice) {
  // Fails twice with 38, then works: success after two 100 ms sleeps.
  peer.sendResults = {38, 38, 0};
  Bytes data(10, 1);
  EXPECT_EQ(0, tunnel.SendPktData(data.data(), 10, DataSent::kDontWait));
  EXPECT_EQ((std::vector<uint32_t>{100, 100}), clock.sleeps);
  EXPECT_EQ(2, CountLogged(notifier, "Potential COM error, retrying send."));
  EXPECT_TRUE(Logged(notifier, 3, "SendFrame worked on retry."));
  EXPECT_EQ(3u, peer.sendAttempts.size());

  // Three failures: the code is returned.
  notifier.leveled.clear();
  peer.sendAttempts.clear();
  // The 0 in fourth place would turn the call into a success if one more attempt were made. The
  // log gives the code in hex: 38 is 0x26.
  peer.sendResults = {38, 38, 38, 0};
  EXPECT_EQ(38, tunnel.SendPktData(data.data(), 10, DataSent::kDontWait));
  EXPECT_EQ(3u, peer.sendAttempts.size());
  EXPECT_TRUE(Logged(notifier, 1, "USB SendFrame failed (code 0x26)"));

  // Any other failure is returned at once.
  notifier.leveled.clear();
  peer.sendAttempts.clear();
  // Result 1 gets no second attempt, unlike 38, so the count of attempts stays at one.
  peer.sendResults = {1};
  EXPECT_EQ(1, tunnel.SendPktData(data.data(), 10, DataSent::kDontWait));
  EXPECT_EQ(1u, peer.sendAttempts.size());
  EXPECT_TRUE(Logged(notifier, 1, "USB SendFrame failed (code 0x1)"));
}

TEST_F(TunnelTest, PromptWaitMatchesTheShorterTextAsSoonAsTheStreamEndsWithIt) {
  // The matching text is split over two messages, so the comparison has to carry on from one to
  // the next. FS also begins the first text, but the O that follows rules it out.
  peer.ReplyText("boot...FSO");
  peer.ReplyText("K\r\nFSERR\r\n");
  const char* texts[] = {"FSERR\r\n", "OK\r\n"};
  int32_t index = 5;
  ASSERT_EQ(0, tunnel.WaitForAnyString(texts, 2, &index, 1000));
  EXPECT_EQ(1, index);
  char transcript[64];
  tunnel.GetTranscript(transcript, sizeof(transcript));
  EXPECT_STREQ("boot...FSOK\r\n", transcript);
  // Bytes after the match stay unread.
  uint8_t b = 0;
  ASSERT_EQ(0, tunnel.GetByte(&b));
  EXPECT_EQ('F', b);
}

TEST_F(TunnelTest, PromptWaitPrefersTheEarlierTextWhenBothMatchAtOneByte) {
  peer.ReplyText("xxDOBBET> ");
  // Both texts end at the same space, and the first in the list wins, not the longest. A caller
  // that has to tell them apart must list the longer one first.
  const char* texts[] = {"> ", "DOBBET> "};
  int32_t index = -5;
  ASSERT_EQ(0, tunnel.WaitForAnyString(texts, 2, &index, 1000));
  EXPECT_EQ(0, index);
  peer.ReplyText("xxDOBBET> ");
  const char* reversed[] = {"DOBBET> ", "> "};
  ASSERT_EQ(0, tunnel.WaitForAnyString(reversed, 2, &index, 1000));
  EXPECT_EQ(0, index);
}

TEST_F(TunnelTest, PromptWaitKeepsTheFirst1023CharactersAndRestoresTheTimeOut) {
  tunnel.SetTimeout(777);
  std::string text(5000, '.');
  for (size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>('a' + i % 26);
  // The match lies beyond character 5000, long after the transcript has stopped growing, so
  // matching must not depend on the transcript. The lowercase filler cannot match by itself.
  text += "PASS\r\n";
  peer.ReplyText(text);
  ASSERT_EQ(0, tunnel.WaitForString("PASS\r\n", 200000));
  EXPECT_EQ(777u, tunnel.GetTimeout());
  std::vector<char> transcript(2000);
  tunnel.GetTranscript(transcript.data(), 2000);
  EXPECT_EQ(text.substr(0, 1023), std::string(transcript.data()));
  // Cut to the caller's size.
  char small[6];
  // Six bytes hold five characters and the terminator.
  tunnel.GetTranscript(small, sizeof(small));
  EXPECT_STREQ("abcde", small);
}

TEST_F(TunnelTest, PromptWaitTimesOutAndReportsNoMatch) {
  peer.perReplyMs = 300;
  // All ten messages would take 3000 ms against a limit of 1000. The transcript must therefore
  // begin with some of them but stay below the full 20 characters.
  for (int i = 0; i < 10; ++i) peer.ReplyText("no");
  int32_t index = 3;
  const char* texts[] = {"yes"};
  EXPECT_EQ(15, tunnel.WaitForAnyString(texts, 1, &index, 1000));
  EXPECT_EQ(-1, index);
  char transcript[64];
  tunnel.GetTranscript(transcript, sizeof(transcript));
  EXPECT_EQ(0u, std::string(transcript).find("nonono"));
  EXPECT_GT(20u, std::string(transcript).size());
  // A stream failure ends the wait with its code.
  peer.replies.clear();
  peer.Reply(TunnelMessage(7));
  EXPECT_EQ(12, tunnel.WaitForString("yes", 1000));
}

TEST_F(TunnelTest, EmptyTranscriptBeforeAnyWait) {
  // The buffer starts with text, so a call that left it untouched would be noticed.
  char transcript[8] = "junk";
  tunnel.GetTranscript(transcript, sizeof(transcript));
  EXPECT_STREQ("", transcript);
}

TEST_F(TunnelTest, ControlSignalsReplyIsCopiedWithItsHeader) {
  Bytes words = U32Le(0x8000);
  Bytes extra = U32Le(0x55);
  words.insert(words.end(), extra.begin(), extra.end());
  peer.ReplyText("pending");
  peer.Reply(TunnelMessage(5, words));
  uint8_t buffer[64] = {0};
  uint32_t length = 0;
  // Unlike WaitForReply, this read drops serial data that is pending, as the 15 from GetByte below
  // shows. The length of 12 covers the four header bytes and two words.
  ASSERT_EQ(0, tunnel.ReadControlSignals(buffer, sizeof(buffer), &length));
  EXPECT_EQ(12u, length);
  EXPECT_EQ(TunnelMessage(5, words), Bytes(buffer, buffer + 12));
  uint8_t b = 0;
  EXPECT_EQ(15, tunnel.GetByte(&b));
  // Without a buffer the reply is only awaited.
  peer.Reply(TunnelMessage(5, words));
  EXPECT_EQ(0, tunnel.ReadControlSignals());
}

TEST_F(TunnelTest, AbortedTransportResultsPassThrough) {
  // Result 1 has to stay apart from the time-out 15. This matters most in FlushInput, which turns
  // a time-out into success but must hand on 1.
  peer.receiveResult = 1;
  uint8_t b = 0;
  EXPECT_EQ(1, tunnel.GetByte(&b));
  EXPECT_EQ(1, tunnel.WaitForDataSent());
  EXPECT_EQ(1, tunnel.WaitForString("x", 1000));
  EXPECT_EQ(1, tunnel.FlushInput());
  peer.sendResults = {1};
  EXPECT_EQ(1, tunnel.SendInfoRequest());
}

}  // namespace
}  // namespace VTX_PXK
