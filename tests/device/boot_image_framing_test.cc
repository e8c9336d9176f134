/*
 * Tests how loader packets are framed for sending and checked on receipt, over a FakeTransport
 * that records what is sent and hands out scripted replies. Packet builds the expected bytes on
 * its own, so send tests compare whole packets and receive tests feed them in, intact or damaged.
 * The fixture sets the transport before a test makes its first packet call.
 */
#include "device/boot_image_framing.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include "core/result_code.h"
#include "fake_transport.h"

namespace VTX_PXK {
namespace {

typedef std::vector<uint8_t> Bytes;

// A loader packet built from the layout rules, with zlib's CRC-32.
Bytes Packet(uint8_t code, uint8_t argument, const Bytes& payload) {
  Bytes p;
  // The length counts the whole packet: 2 length bytes, code, argument, payload and 4 CRC bytes.
  // Three payload bytes give 11, stored low byte first as 0B 00.
  uint16_t length = static_cast<uint16_t>(payload.size() + 8);
  p.push_back(length & 0xFF);
  p.push_back(length >> 8);
  p.push_back(code);
  p.push_back(argument);
  p.insert(p.end(), payload.begin(), payload.end());
  // Taken before the CRC is appended, so it covers the header and payload only.
  uint32_t crc = crc32(0, p.data(), static_cast<uInt>(p.size()));
  for (int i = 0; i < 4; ++i) p.push_back(static_cast<uint8_t>(crc >> (8 * i)));
  return p;
}

class FramingTest : public ::testing::Test {
 protected:
  void SetUp() override { framing.SetTransport(&transport); }
  FakeTransport transport;
  BootImageFraming framing;
  uint8_t buffer[BootImageFraming::kMaxPacket] = {};
};

TEST_F(FramingTest, EmptyRequestIsEightBytesWithCrcOfTheHeader) {
  ASSERT_EQ(framing.SendPacket(0x21, 0x05, buffer, 0), kSuccess);
  ASSERT_EQ(transport.sent.size(), 1u);
  EXPECT_EQ(transport.sent[0], Packet(0x21, 0x05, {}));
}

TEST_F(FramingTest, PayloadIsFramedInPlaceAndCrcRecomputedOnResend) {
  Bytes payload = {1, 2, 3, 4, 5, 6, 7};
  std::copy(payload.begin(), payload.end(), buffer + 4);
  ASSERT_EQ(framing.SendPacket(0xB8, 0x00, buffer, 7), kSuccess);
  buffer[4] = 0x99;  // a retry counter updated between two sends
  ASSERT_EQ(framing.SendPacket(0xB8, 0x00, buffer, 7), kSuccess);
  ASSERT_EQ(transport.sent.size(), 2u);
  EXPECT_EQ(transport.sent[0], Packet(0xB8, 0, payload));
  payload[0] = 0x99;
  EXPECT_EQ(transport.sent[1], Packet(0xB8, 0, payload));
}

TEST_F(FramingTest, PayloadBeyondTheBufferIsRefusedWithoutTraffic) {
  EXPECT_EQ(framing.SendPacket(1, 0, buffer, BootImageFraming::kMaxPayload), kSuccess);
  EXPECT_EQ(framing.SendPacket(1, 0, buffer, BootImageFraming::kMaxPayload + 1), Result::kBadParameters);
  // In 16 bits, 0xFFFF + 8 would wrap to 7 and look like a short packet, so the refusal has to
  // rest on the payload length itself.
  EXPECT_EQ(framing.SendPacket(1, 0, buffer, 0xFFFF), Result::kBadParameters);
  EXPECT_EQ(transport.sent.size(), 1u);
}

TEST_F(FramingTest, SendPassesTransportErrorsThrough) {
  transport.sendResult = Result::kChannelClosed;
  EXPECT_EQ(framing.SendPacket(1, 0, buffer, 0), Result::kChannelClosed);
}

TEST_F(FramingTest, GoodReplyLeavesPayloadAndItsLength) {
  transport.replies.push_back(Packet(0x42, 0x01, {9, 8, 7}));
  uint8_t status = 0;
  ASSERT_EQ(framing.ReceivePacket(buffer, &status, 1234), kSuccess);
  EXPECT_EQ(status, 0x42);
  // The first two bytes now hold the payload length, 3, in place of the packet length, 11.
  EXPECT_EQ(buffer[0] | (buffer[1] << 8), 3);
  EXPECT_EQ(Bytes(buffer + 4, buffer + 7), (Bytes{9, 8, 7}));
  EXPECT_EQ(transport.receiveTimeouts, (std::vector<uint32_t>{1234}));
  EXPECT_EQ(transport.receiveCapacities, (std::vector<uint32_t>{16380}));
}

struct ReceiveCase {
  const char* name;
  std::vector<Bytes> deliveries;
  uint8_t status;
  size_t receives;
};

class FramingReceiveTest : public FramingTest, public ::testing::WithParamInterface<ReceiveCase> {};

// A missing or broken packet is not an error return: the call succeeds and the status byte tells,
// 0x1F for a timeout, 0x2F for a bad length and 0x0F for a bad CRC. Status starts as 0xEE so that
// an unwritten one shows.
TEST_P(FramingReceiveTest, MapsEachDeliveryToItsStatus) {
  for (auto& d : GetParam().deliveries) transport.replies.push_back(d);
  uint8_t status = 0xEE;
  ASSERT_EQ(framing.ReceivePacket(buffer, &status, 100), kSuccess);
  EXPECT_EQ(status, GetParam().status);
  EXPECT_EQ(transport.receiveTimeouts.size(), GetParam().receives);
}

Bytes Corrupted(Bytes p, size_t at) {
  p[at] ^= 0x01;
  return p;
}
// The CRC is left as it was and no longer fits either; the expected 0x2F shows that the length is
// judged first.
Bytes WithLength(Bytes p, uint16_t length) {
  p[0] = length & 0xFF;
  p[1] = length >> 8;
  return p;
}

// Claiming 2 or 7 matches the delivered size but is under the 8-byte minimum, hence 0x2F. Each
// ignored delivery costs one receive, so the good packet arrives with the third.
INSTANTIATE_TEST_SUITE_P(
    Deliveries, FramingReceiveTest,
    ::testing::Values(ReceiveCase{"Timeout", {}, 0x1F, 1},
                      ReceiveCase{"EmptyAndOneByteDeliveriesAreIgnored", {{}, {0x08}, Packet(0x30, 0, {})}, 0x30, 3},
                      ReceiveCase{"LengthWordDiffers", {WithLength(Packet(0x30, 0, {1, 2}), 9)}, 0x2F, 1},
                      ReceiveCase{"TwoByteReplyClaimingTwo", {{0x02, 0x00}}, 0x2F, 1},
                      ReceiveCase{"SevenByteReplyClaimingSeven", {{0x07, 0x00, 0x30, 0, 0, 0, 0}}, 0x2F, 1},
                      ReceiveCase{"BadCrc", {Corrupted(Packet(0x30, 0, {1, 2, 3}), 5)}, 0x0F, 1},
                      ReceiveCase{"BadCrcWord", {Corrupted(Packet(0x30, 0, {}), 7)}, 0x0F, 1}),
    [](const ::testing::TestParamInfo<ReceiveCase>& info) { return std::string(info.param.name); });

TEST_F(FramingTest, ReceiveErrorIsReturnedAndStatusLeftAlone) {
  transport.receiveResult = Result::kAborted;
  uint8_t status = 0xEE;
  EXPECT_EQ(framing.ReceivePacket(buffer, &status, 100), Result::kAborted);
  EXPECT_EQ(status, 0xEE);
}

TEST_F(FramingTest, VerifyCrcRefusesLengthsOutsideThePacketRange) {
  Bytes good = Packet(1, 2, {3});
  std::copy(good.begin(), good.end(), buffer);
  EXPECT_TRUE(BootImageFraming::VerifyCRC(buffer));
  // Eight is the smallest packet and 16380 the largest. A length under 4 would also put the CRC
  // before the start of the buffer.
  for (uint16_t length : {0, 3, 4, 7, 16381, 65535}) {
    buffer[0] = length & 0xFF;
    buffer[1] = length >> 8;
    EXPECT_FALSE(BootImageFraming::VerifyCRC(buffer)) << length;
  }
}

TEST_F(FramingTest, ResetDropsOneStalePacketWithoutWaiting) {
  ASSERT_EQ(framing.Reset(), kSuccess);
  ASSERT_EQ(transport.drains.size(), 1u);
  EXPECT_FALSE(transport.drains[0].useTimeout);
  EXPECT_EQ(transport.drains[0].ignored, -1);
  EXPECT_EQ(transport.drains[0].timeoutMs, 0xFFFFFFFFu);
}

TEST_F(FramingTest, MaxPayloadIsPacketSizeLessSixteenCappedToTheBuffer) {
  // Below 16 the result stays 0 instead of wrapping: 17 gives 1, 4 gives 0. From 16388 up it stays
  // at 16372, which is 16380 less the 8 bytes of framing.
  const std::pair<uint32_t, uint32_t> cases[] = {{2044, 2028}, {60, 44}, {17, 1},        {16, 0},
                                                 {4, 0},       {0, 0},   {16388, 16372}, {0xFFFFFFFFu, 16372}};
  for (auto& c : cases) {
    transport.maxPacket = c.first;
    EXPECT_EQ(framing.GetMaxPayload(), c.second) << c.first;
  }
}

}  // namespace
}  // namespace VTX_PXK
