/*
 * Checks a transport that packs tunnel messages into packets for a running loader and unpacks its
 * replies. The loader peer records the packets, messages and time-outs it receives and hands back
 * the packets queued in its replies, so a test queues an answer first and then receives. Some
 * cases call the transport directly; two put the tunnel layer on top, which judges the length
 * field of a message and reads typed answers.
 */
#include "radio/corvel_transport.h"

#include <gtest/gtest.h>

#include "device/boot_image_framing.h"
#include "radio/corvel_tmp_interface.h"
#include "radio_test_util.h"
#include "tunnel_peer.h"

namespace VTX_PXK {
namespace {

// Members are built from the top down and destroyed in reverse. The clock therefore exists before
// the loader uses it, and the transport is destroyed while the loader and notifier it was given
// are still alive.
class CorvelTransportTest : public ::testing::Test {
 protected:
  CorvelTransportTest() : loader(&clock), transport(MakeCorvelTransport<BootImageFraming>(&loader, &notifier)) {}

  VirtualClock clock;
  ScopedClock scoped{&clock};
  LoaderTunnelPeer loader;
  RecordingNotifier notifier;
  std::unique_ptr<CorvelTransport> transport;
};

TEST_F(CorvelTransportTest, ConnectSendsBootCorvelModeThreeInsideTunnelCommand) {
  EXPECT_EQ(0, transport->Connect(3, 0xFFFFFFFFu));
  ASSERT_EQ(1u, loader.packets.size());
  EXPECT_EQ(0, loader.badPackets);
  // In the payload 11 is the message type, 5 and 0 are the little-endian length, which counts the
  // four header bytes as well, and 3 is the mode given to Connect.
  EXPECT_EQ(LoaderTunnelPeer::Frame(0xB8, 0x80, {11, 0, 5, 0, 3}), loader.packets[0]);
}

TEST_F(CorvelTransportTest, SendFrameCarriesTheMessageAsThePacketPayload) {
  const Bytes message = TunnelMessage(6, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12});
  EXPECT_EQ(0, transport->SendFrame(message.data(), static_cast<uint32_t>(message.size())));
  ASSERT_EQ(1u, loader.messages.size());
  EXPECT_EQ(0, loader.badPackets);
  EXPECT_EQ(message, loader.messages[0]);
}

TEST_F(CorvelTransportTest, SendFrameRefusesWhatNoPacketCanHold) {
  Bytes big(16373, 0);
  // The size is checked before sending: the call fails with 4 and the loader gets no packet, not
  // even a shortened one.
  EXPECT_EQ(4, transport->SendFrame(big.data(), static_cast<uint32_t>(big.size())));
  EXPECT_TRUE(loader.packets.empty());
}

TEST_F(CorvelTransportTest, ReceiveFrameCopiesOneMessageByItsOwnLength) {
  // The loader may pad the packet: only the message's own length counts.
  Bytes payload = TunnelMessage(17, U32Le(0x12345678));
  payload.push_back(0xEE);
  payload.push_back(0xEE);
  loader.replies.push_back(LoaderTunnelPeer::Frame(0xB8, 0x80, payload));
  uint8_t buffer[64];
  std::memset(buffer, 0xCC, sizeof(buffer));
  int32_t length = 0;
  ASSERT_EQ(0, transport->ReceiveFrame(buffer, &length, sizeof(buffer), 1000));
  // The payload has 10 bytes: 4 of header, 4 of value and 2 of padding. The length field says 8,
  // so 8 is reported and buffer[8] keeps its 0xCC fill.
  EXPECT_EQ(8, length);
  EXPECT_EQ(TunnelMessage(17, U32Le(0x12345678)), Bytes(buffer, buffer + 8));
  EXPECT_EQ(0xCC, buffer[8]);
}

TEST_F(CorvelTransportTest, ReceiveTimeoutGivesMinusOneAndTimeoutsTravelAsSixteenBits) {
  uint8_t buffer[64];
  int32_t length = 0;
  // Silence is not an error here: the result is 0 and only the length of -1 tells it apart from a
  // message, so a caller must test both.
  ASSERT_EQ(0, transport->ReceiveFrame(buffer, &length, sizeof(buffer), 1000));
  EXPECT_EQ(-1, length);
  // A wait longer than 16 bits can hold is held at the longest one, never
  // wrapped to a short wait (70000 would wrap to 4464, the over-erase
  // repair's 200000 to 3392).
  const struct {
    // 0xFFFF is the largest value that fits and goes out unchanged; 0x10000, one more, would
    // become 0 if it were merely cut to 16 bits.
    uint32_t asked, sent;
  } cases[] = {{1000, 1000},    {0xFFFF, 0xFFFF}, {0x10000, 0xFFFF},
               {70000, 0xFFFF}, {200000, 0xFFFF}, {0xFFFFFFFFu, 0xFFFF}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.asked);
    // The receive above and each earlier case have left an entry, so the list is emptied for the
    // count of one below to hold.
    loader.receiveTimeouts.clear();
    ASSERT_EQ(0, transport->ReceiveFrame(buffer, &length, sizeof(buffer), c.asked));
    EXPECT_EQ(-1, length);
    ASSERT_EQ(1u, loader.receiveTimeouts.size());
    EXPECT_EQ(c.sent, loader.receiveTimeouts[0]);
  }
}

TEST_F(CorvelTransportTest, DamagedPacketsAreCommunicationErrors) {
  Bytes badCrc = LoaderTunnelPeer::Frame(0xB8, 0x80, TunnelMessage(12));
  badCrc.back() ^= 1;
  Bytes badLength = LoaderTunnelPeer::Frame(0xB8, 0x80, TunnelMessage(12));
  // The first byte belongs to the packet's length, which now disagrees with the bytes that follow.
  // This must give the same result as a wrong checksum.
  badLength[0] += 1;
  for (const Bytes& packet : {badCrc, badLength}) {
    loader.replies.push_back(packet);
    uint8_t buffer[64];
    int32_t length = 0;
    EXPECT_EQ(14, transport->ReceiveFrame(buffer, &length, sizeof(buffer), 1000));
  }
}

TEST_F(CorvelTransportTest, LengthFieldsThatLieAreCaughtWithoutOverrun) {
  CorvelTMPInterface tunnel(transport.get(), &notifier);
  // The field claims 40 bytes, the packet brings 8: the tunnel sees the mismatch.
  Bytes claimsMore = TunnelMessage(17, U32Le(7));
  // Byte 2 is the low byte of the message length, so the true 8 becomes 40 while the packet around
  // it stays well formed.
  claimsMore[2] = 40;
  loader.ReplyMessage(claimsMore);
  uint8_t type = 0;
  EXPECT_EQ(14, tunnel.ReceivePacket(&type));
  EXPECT_TRUE(Logged(notifier, 1, "Bad tunnel packet length."));
  // A payload shorter than a header.
  loader.replies.push_back(LoaderTunnelPeer::Frame(0xB8, 0x80, {17, 0}));
  EXPECT_EQ(14, tunnel.ReceivePacket(&type));
  EXPECT_TRUE(Logged(notifier, 1, "Bad tunnel packet received (less than 4 bytes)."));
  // A message longer than the caller's buffer is refused, the buffer untouched beyond it.
  loader.ReplyMessage(TunnelMessage(3, Bytes(100, 'x')));
  // The call is told of 16 bytes; the last 8 are guards. The message has 4 + 100 = 104 bytes, so
  // copying before checking the capacity would overwrite the 0xCC fill.
  uint8_t small[16 + 8];
  std::memset(small, 0xCC, sizeof(small));
  int32_t length = 0;
  EXPECT_EQ(14, transport->ReceiveFrame(small, &length, 16, 1000));
  for (size_t i = 16; i < sizeof(small); ++i) EXPECT_EQ(0xCC, small[i]);
}

// The peer's flags and lists show that each call arrived. Later calls are still answered after
// Abort and Detach, so the transport itself does not block them.
TEST_F(CorvelTransportTest, ChannelOperationsGoToTheWrappedTransport) {
  EXPECT_EQ(7u, transport->GetKind());
  transport->Abort();
  EXPECT_TRUE(loader.aborted);
  EXPECT_EQ(0, transport->CloseChannel(true));
  ASSERT_EQ(1u, loader.closes.size());
  EXPECT_TRUE(loader.closes[0]);
  transport->Detach();
  EXPECT_TRUE(loader.detached);
  EXPECT_EQ(4321u, transport->GetTransferTimeout(10, 10));
  EXPECT_EQ(0, transport->DrainInput(DrainWait::kTimeout, 0, 10));
  EXPECT_EQ(1, loader.drains);
  EXPECT_EQ(8192u, transport->GetMaxPacketSize());
  // The tunnel has no presence test of its own.
  EXPECT_TRUE(transport->IsDevicePresent());
}

TEST_F(CorvelTransportTest, TunnelRequestsAndRepliesTravelThroughTheLoader) {
  CorvelTMPInterface tunnel(transport.get(), &notifier);
  // Answers are queued from inside the send, so they are ready when the tunnel next receives: type
  // 16 gets the hardware id in a type 17 message, and type 3 gets the acknowledgement, type 8.
  loader.onMessage = [&](const Bytes& m) {
    if (m[0] == 16) loader.ReplyMessage(TunnelMessage(17, U32Le(0x7C0E0005)));
    if (m[0] == 3) loader.ReplyMessage(TunnelMessage(8));
  };
  ASSERT_EQ(0, tunnel.SendHardwareIdRequest());
  uint32_t id = 0;
  ASSERT_EQ(0, tunnel.ReadHardwareId(&id));
  EXPECT_EQ(0x7C0E0005u, id);
  // 5000 bytes: three DATA packets, each acknowledged.
  Bytes data(5000);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7);
  ASSERT_EQ(0, tunnel.SendPktData(data.data(), 5000, DataSent::kAwait));
  // One hardware id request plus three data messages make four.
  ASSERT_EQ(4u, loader.messages.size());
  EXPECT_EQ(0, loader.badPackets);
  Bytes joined;
  // Index 0 is the id request, so joining starts at 1, and each 4-byte header is skipped to leave
  // just the data.
  for (size_t i = 1; i < 4; ++i) joined.insert(joined.end(), loader.messages[i].begin() + 4, loader.messages[i].end());
  EXPECT_EQ(data, joined);
}

}  // namespace
}  // namespace VTX_PXK
