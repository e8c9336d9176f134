/*
 * Drives the Brasko, Dulmar and Fennet variants of the SBEP protocol over a scripted tunnel peer
 * and compares the exact bytes they send and the way they take replies apart. The three objects
 * share one tunnel and one peer, so a request's bytes are taken out before the next is compared,
 * and a reply goes to whichever object calls Receive. Receive reads and classifies one frame;
 * ReadData, GetStatus and the other getters then work on that frame. The tests of classification,
 * lengths, error names and kernels need no peer.
 */
#include "radio/corvel_sbep_interface.h"

#include <gtest/gtest.h>

#include "data/corvel_kernels.h"
#include "radio/corvel_sbep_interface_brasko.h"
#include "radio/corvel_sbep_interface_dulmar.h"
#include "radio/corvel_sbep_interface_fennet.h"
#include "radio_test_util.h"
#include "tunnel_peer.h"

namespace VTX_PXK {
namespace {

/// Completes a frame by the rule: last byte = ~(8-bit sum of the others).
Bytes WithChecksum(Bytes frame) {
  // With the last byte added, the low byte of the whole sum is 0xFF. For F1 13 the sum is 0x104,
  // its low byte 04, and the checksum FB.
  unsigned sum = 0;
  for (uint8_t b : frame) sum += b;
  frame.push_back(static_cast<uint8_t>(~sum & 0xFF));
  return frame;
}

class SbepTest : public ::testing::Test {
 protected:
  SbepTest() : peer(&clock), tunnel(&peer, &notifier), brasko(&tunnel), dulmar(&tunnel), fennet(&tunnel) {}

  // Clears the peer's log after reading it, so the next comparison sees the bytes of the next
  // request alone.
  Bytes TakeSent() {
    Bytes out = peer.SentData();
    peer.sent.clear();
    return out;
  }

  // Members are built in this order: the clock has to exist before ScopedClock and the peer take
  // its address, and the tunnel before the three variants that send through it.
  VirtualClock clock;
  ScopedClock scoped{&clock};
  TunnelPeer peer;
  RecordingNotifier notifier;
  CorvelTMPInterface tunnel;
  CorvelSBEPInterface_Brasko brasko;
  CorvelSBEPInterface_Dulmar dulmar;
  CorvelSBEPInterface_Fennet fennet;
};

TEST_F(SbepTest, FirstVariantRequestFrames) {
  ASSERT_EQ(0, brasko.SendRead(0x123456, 128));
  // In a group frame the low nibble of the first byte counts what follows, without the checksum:
  // F5 stands before the five bytes 11 80 12 34 56.
  EXPECT_EQ(WithChecksum({0xF5, 0x11, 0x80, 0x12, 0x34, 0x56}), TakeSent());
  ASSERT_EQ(0, brasko.SendErase(70, 70));
  EXPECT_EQ(WithChecksum({0xF4, 0x15, 0x00, 70, 0x03}), TakeSent());
  const Bytes data = {0xDE, 0xAD, 0xBE, 0xEF, 0x01};
  ASSERT_EQ(0, brasko.SendWrite(0x3F0000, data.data(), 5));
  // A low nibble of F moves the count to bytes 2 and 3, and this count includes the checksum:
  // three address bytes, five data bytes and the checksum make 9. The empty write below still
  // carries its address and so counts 4.
  EXPECT_EQ(WithChecksum({0xFF, 0x17, 0x00, 0x09, 0x3F, 0x00, 0x00, 0xDE, 0xAD, 0xBE, 0xEF, 0x01}), TakeSent());
  ASSERT_EQ(0, brasko.SendWrite(0, nullptr, 0));
  EXPECT_EQ(WithChecksum({0xFF, 0x17, 0x00, 0x04, 0x00, 0x00, 0x00}), TakeSent());
  ASSERT_EQ(0, brasko.SetBaudRate(460800));
  EXPECT_EQ(WithChecksum({0xF4, 0x26, 0x01, 0x00, 0x02}), TakeSent());
}

TEST_F(SbepTest, CommonRequestsUseTheShortGroupRuleOnEveryVariant) {
  // The casts give the braced list one element type; pointers to two different classes would not
  // deduce.
  for (CorvelSBEPInterface* sbep :
       {static_cast<CorvelSBEPInterface*>(&brasko), static_cast<CorvelSBEPInterface*>(&dulmar)}) {
    ASSERT_EQ(0, sbep->SendSync());
    // Dulmar's own requests are long frames under opcode 0x22, but these four keep the short group
    // form, where F1 counts the opcode alone and F3 the opcode and two bytes of argument.
    EXPECT_EQ(WithChecksum({0xF1, 0x13}), TakeSent());
    ASSERT_EQ(0, sbep->SendInitLibrary());
    EXPECT_EQ(WithChecksum({0xF1, 0x40}), TakeSent());
    ASSERT_EQ(0, sbep->SendProgramKey());
    EXPECT_EQ(WithChecksum({0xF1, 0x41}), TakeSent());
    ASSERT_EQ(0, sbep->SendLockQuery(0x0102));
    EXPECT_EQ(WithChecksum({0xF3, 0x51, 0x01, 0x02}), TakeSent());
  }
}

TEST_F(SbepTest, SecondVariantRequestFrames) {
  ASSERT_EQ(0, dulmar.SendRead(0x6000, 1024));
  // Bytes 4 and 5 select the operation. The address follows 0x10 with its high byte first, then
  // the length in 16 bits, 0x0400 for 1024. These eight bytes and the checksum give the count 9.
  EXPECT_EQ(WithChecksum({0xFF, 0x22, 0x00, 0x09, 0x01, 0x01, 0x10, 0x00, 0x60, 0x00, 0x04, 0x00}), TakeSent());
  ASSERT_EQ(0, dulmar.SendErase(8, 9));
  EXPECT_EQ(WithChecksum({0xFF, 0x22, 0x00, 0x07, 0x01, 0x02, 0x00, 0x08, 0x00, 0x09}), TakeSent());
  const Bytes data = {1, 2, 3};
  ASSERT_EQ(0, dulmar.SendWrite(0x7FFFFC, data.data(), 3));
  EXPECT_EQ(WithChecksum({0xFF, 0x22, 0x00, 0x0C, 0x01, 0x00, 0x10, 0x7F, 0xFF, 0xFC, 0x00, 0x03, 1, 2, 3}),
            TakeSent());
  ASSERT_EQ(0, dulmar.SendControl(0x42));
  EXPECT_EQ(WithChecksum({0xFF, 0x22, 0x00, 0x03, 0x05, 0x42}), TakeSent());
  ASSERT_EQ(0, fennet.SetBaudRate(921600));
  EXPECT_EQ(WithChecksum({0xFF, 0x22, 0x00, 0x05, 0x05, 0x00, 0x01, 0x04}), TakeSent());
  ASSERT_EQ(0, dulmar.SendStatusQuery());
  EXPECT_EQ(WithChecksum({0xFF, 0x22, 0x00, 0x03, 0x03, 0x03}), TakeSent());
  // A full 1024-byte write fits one frame.
  Bytes block(1024, 0x5A);
  ASSERT_EQ(0, dulmar.SendWrite(0x10000, block.data(), 1024));
  // The 13 extra bytes are four of header, eight of operation, address and length, and the
  // checksum.
  EXPECT_EQ(1024u + 13, TakeSent().size());
}

TEST_F(SbepTest, RefusedRequestsSendNothing) {
  Bytes big(1025, 0);
  const uint8_t one = 1;
  struct Case {
    const char* name;
    ResultCode expected;
    ResultCode got;
  };
  // Each request runs while the array is being filled, so all of them are over before the loop
  // starts, and one look at the peer's log covers them together. The sizes and addresses lie just
  // outside a limit: 1025 bytes against 1024, and 0x5FFC against 0x6000.
  const Case cases[] = {
      {"brasko erase range", 2, brasko.SendErase(8, 9)},
      {"brasko write 1025", 4, brasko.SendWrite(0x10000, big.data(), 1025)},
      {"brasko control", 2, brasko.SendControl(1)},
      {"brasko 921600", 4, brasko.SetBaudRate(921600)},
      {"brasko 9600", 4, brasko.SetBaudRate(9600)},
      {"dulmar erase sector 2", 101, dulmar.SendErase(2, 2)},
      {"dulmar erase from sector 0", 101, dulmar.SendErase(0, 5)},
      {"dulmar write below 0x6000", 2, dulmar.SendWrite(0x5FFC, &one, 1)},
      {"dulmar write 1025", 4, dulmar.SendWrite(0x10000, big.data(), 1025)},
      {"fennet 9600", 4, fennet.SetBaudRate(9600)},
  };
  for (const Case& c : cases) EXPECT_EQ(c.expected, c.got) << c.name;
  EXPECT_TRUE(peer.sent.empty());
  bool ok = true;
  uint16_t code = 0;
  // GetStatus is refused with 2 on this variant, just as SendControl is.
  EXPECT_EQ(2, brasko.GetStatus(&ok, &code));
}

TEST_F(SbepTest, BaudRateCodes) {
  const uint32_t rates[] = {115200, 230400, 460800, 57600};
  // The position in the array is the expected code, so 57600 comes last with code 3 although it is
  // the slowest rate. Brasko holds the code in byte 4, Dulmar in byte 7.
  for (uint32_t i = 0; i < 4; ++i) {
    ASSERT_EQ(0, brasko.SetBaudRate(rates[i]));
    EXPECT_EQ(i, TakeSent()[4]);
    ASSERT_EQ(0, dulmar.SetBaudRate(rates[i]));
    EXPECT_EQ(i, TakeSent()[7]);
  }
}

TEST_F(SbepTest, FirstVariantShortFramesAcknowledgeAndRefuse) {
  // The high nibble gives the kind: 5 becomes 0, 6 becomes 1, and 7, which has no kind of its own,
  // becomes 40. The whole frame is one byte longer than its low nibble says, hence the length 2.
  peer.ReplyData(WithChecksum({0x51}));
  peer.ReplyData(WithChecksum({0x61}));
  peer.ReplyData(WithChecksum({0x71}));
  uint32_t kind = 99;
  ASSERT_EQ(0, brasko.Receive(&kind));
  EXPECT_EQ(0u, kind);
  EXPECT_EQ(2u, brasko.GetReceiveLength());
  ASSERT_EQ(0, brasko.Receive(&kind));
  EXPECT_EQ(1u, kind);
  ASSERT_EQ(0, brasko.Receive(&kind));
  EXPECT_EQ(40u, kind);
  // A short frame of nibble 0 is one byte and carries no checksum.
  peer.ReplyData({0x50});
  ASSERT_EQ(0, brasko.Receive(&kind));
  EXPECT_EQ(0u, kind);
  EXPECT_EQ(1u, brasko.GetReceiveLength());
}

TEST_F(SbepTest, FirstVariantLongReadFrameCarriesItsData) {
  // 0xFF 0x80, count 8: 12 bytes, 4 data bytes from byte 7.
  const Bytes frame = WithChecksum({0xFF, 0x80, 0x00, 0x08, 0x00, 0x10, 0x00, 0xA1, 0xA2, 0xA3, 0xA4});
  // Taking three address bytes and the checksum from the count of 8 leaves the 4 data bytes.
  ASSERT_EQ(12u, frame.size());
  EXPECT_EQ(12u, brasko.GetMessageLength(frame.data()));
  peer.ReplyData(frame, 5);  // split across messages
  uint32_t kind = 0;
  ASSERT_EQ(0, brasko.Receive(&kind));
  EXPECT_EQ(14u, kind);
  uint8_t out[8] = {0};
  uint32_t length = 0;
  ASSERT_EQ(0, brasko.ReadData(out, sizeof(out), &length));
  EXPECT_EQ(4u, length);
  EXPECT_EQ((Bytes{0xA1, 0xA2, 0xA3, 0xA4}), Bytes(out, out + 4));
  // The first variant reports what fitted the caller's buffer.
  ASSERT_EQ(0, brasko.ReadData(out, 3, &length));
  EXPECT_EQ(3u, length);
  // A reply of another kind has no data to read.
  peer.ReplyData(WithChecksum({0x51}));
  // ReadData copies from the last frame received and does not use it up, which is why the shorter
  // read could follow the full one. This Receive replaces that frame.
  ASSERT_EQ(0, brasko.Receive(&kind));
  EXPECT_EQ(2, brasko.ReadData(out, sizeof(out), &length));
}

TEST_F(SbepTest, FirstVariantWriteReplyLocation) {
  peer.ReplyData(WithChecksum({0xF4, 0x84, 0xFF, 0xFF, 0xFF}));
  uint32_t kind = 0;
  ASSERT_EQ(0, brasko.Receive(&kind));
  EXPECT_EQ(15u, kind);
  // The value is the three bytes after the opcode. With all 24 bits set, the top byte of the
  // 32-bit result must still be zero.
  EXPECT_EQ(0xFFFFFFu, brasko.GetReplyValue24());
  peer.ReplyData(WithChecksum({0xF2, 0xA1, 0x02}));
  ASSERT_EQ(0, brasko.Receive(&kind));
  EXPECT_EQ(21u, kind);
  EXPECT_EQ(2, brasko.GetReplyStatus());
}

TEST_F(SbepTest, BadChecksumAndOversizedFramesAreRefused) {
  Bytes bad = WithChecksum({0xF4, 0x84, 0x00, 0x60, 0x00});
  // One flipped bit leaves the length right, so the frame is read in full and fails on its sum
  // alone.
  bad.back() ^= 0x01;
  peer.ReplyData(bad);
  uint32_t kind = 0;
  EXPECT_EQ(14, brasko.Receive(&kind));
  EXPECT_TRUE(Logged(notifier, 1, "Received SBEP message with bad checksum."));
  // A second-variant count of 0x0804 makes a frame longer than 2055 bytes.
  peer.replies.clear();
  // 0x0804 is 2052, which makes 2056 with the four header bytes. The result is 14 and not 15
  // although the header alone is queued, so the length is refused before the rest is awaited.
  peer.ReplyData({0xFF, 0x23, 0x08, 0x04});
  EXPECT_EQ(14, dulmar.Receive(&kind));
  EXPECT_TRUE(Logged(notifier, 1, "Tunnel out of Sync."));
  // Exactly 2055 bytes is accepted.
  peer.replies.clear();
  Bytes longest = {0xFF, 0x23, 0x08, 0x03, 0x01, 0x81};
  // 2054 bytes and the checksum make 2055, in agreement with the count: 0x0803 is 2051, plus four.
  longest.resize(2054, 0x11);
  peer.ReplyData(WithChecksum(longest));
  EXPECT_EQ(0, dulmar.Receive(&kind));
  EXPECT_EQ(2055u, dulmar.GetReceiveLength());
  // A stream that ends inside a frame times out.
  peer.ReplyData({0xFF, 0x80, 0x00, 0x08, 0x00});
  EXPECT_EQ(15, brasko.Receive(&kind));
}

TEST_F(SbepTest, SecondVariantSkipsPaddingBeforeAFrame) {
  for (size_t pads : {0u, 1u, 7u, 3000u}) {
    // 'P' is 0x50, the byte that Brasko takes for a complete one-byte acknowledgement, so the two
    // variants must treat it differently. 3000 of them are more than the longest frame, so skipped
    // bytes must not count towards the frame limit.
    Bytes stream(pads, 'P');
    // The 16-bit length in bytes 11 and 12 is 3, and the data starts at byte 13.
    const Bytes frame =
        WithChecksum({0xFF, 0x23, 0x00, 0x0D, 0x01, 0x81, 0x00, 0x10, 0x00, 0x60, 0x00, 0x00, 0x03, 7, 8, 9});
    stream.insert(stream.end(), frame.begin(), frame.end());
    peer.ReplyData(stream);
    uint32_t kind = 0;
    ASSERT_EQ(0, fennet.Receive(&kind)) << pads;
    EXPECT_EQ(29u, kind);
    uint8_t out[16];
    uint32_t length = 0;
    ASSERT_EQ(0, fennet.ReadData(out, sizeof(out), &length));
    EXPECT_EQ(3u, length);
    EXPECT_EQ((Bytes{7, 8, 9}), Bytes(out, out + 3));
    // The reply's own length is reported, at most the capacity copied.
    uint8_t tiny[2] = {0, 0};
    ASSERT_EQ(0, fennet.ReadData(tiny, 2, &length));
    // A caller that loops up to the reported length would run past the two-byte buffer, so it has
    // to compare the length with its own capacity.
    EXPECT_EQ(3u, length);
  }
}

TEST_F(SbepTest, SecondVariantReadReplyMustHoldItsData) {
  // Claims 200 data bytes but the frame holds 3.
  peer.ReplyData(WithChecksum({0xFF, 0x23, 0x00, 0x0D, 0x01, 0x81, 0, 0, 0, 0, 0, 0x00, 0xC8, 7, 8, 9}));
  uint32_t kind = 0;
  // Count and checksum are right, so Receive accepts the frame. ReadData has to compare the
  // claimed 0x00C8 with the bytes the frame holds before it copies.
  ASSERT_EQ(0, dulmar.Receive(&kind));
  uint8_t out[256];
  uint32_t length = 0;
  EXPECT_EQ(14, dulmar.ReadData(out, sizeof(out), &length));
}

TEST_F(SbepTest, SecondVariantStatusOfWriteAndEraseReplies) {
  uint32_t kind = 0;
  bool ok = false;
  uint16_t code = 1;
  peer.ReplyData(WithChecksum({0xFF, 0x23, 0x00, 0x04, 0x01, 0x80, 0x00}));
  ASSERT_EQ(0, dulmar.Receive(&kind));
  EXPECT_EQ(27u, kind);
  // Byte 6 equal to 0 settles the status without any traffic, and code goes from its starting 1 to
  // 0.
  ASSERT_EQ(0, dulmar.GetStatus(&ok, &code));
  EXPECT_TRUE(ok);
  EXPECT_EQ(0, code);
  EXPECT_TRUE(peer.sent.empty());

  // Byte 6 equal to 1: the status query fetches the error code.
  peer.ReplyData(WithChecksum({0xFF, 0x23, 0x00, 0x04, 0x01, 0x82, 0x01}));
  ASSERT_EQ(0, dulmar.Receive(&kind));
  EXPECT_EQ(31u, kind);
  // GetStatus sends its query and waits for the answer within one call, so the reply has to be
  // queued from the peer's hook. The error code is in bytes 7 and 8 of that reply, high byte
  // first.
  peer.onMessage = [&](const Bytes&) {
    peer.ReplyData(WithChecksum({0xFF, 0x23, 0x00, 0x06, 0x03, 0x83, 0x00, 0x02, 0x02}));
  };
  ASSERT_EQ(0, dulmar.GetStatus(&ok, &code));
  EXPECT_FALSE(ok);
  EXPECT_EQ(0x0202, code);
  EXPECT_STREQ("Verification Error", CorvelSBEPErrorName(code));
  EXPECT_EQ(WithChecksum({0xFF, 0x22, 0x00, 0x03, 0x03, 0x03}), peer.SentData());
  peer.onMessage = nullptr;

  // A byte 6 of 7 is neither success nor the mark for a stored error code, so the reply itself is
  // refused with 14.
  peer.ReplyData(WithChecksum({0xFF, 0x23, 0x00, 0x04, 0x01, 0x80, 0x07}));
  ASSERT_EQ(0, dulmar.Receive(&kind));
  EXPECT_EQ(14, dulmar.GetStatus(&ok, &code));
  EXPECT_FALSE(ok);
}

TEST(SbepClassifyTest, ReplyKindsByTable) {
  struct Case {
    Bytes frame;
    uint32_t kind;
  };
  // Unless the high nibble is F it decides alone: 0x6F is kind 1 whatever its low nibble, while 4
  // and E fall to 40, the kind for unrecognised frames.
  std::vector<Case> cases = {{{0x51, 0}, 0}, {{0x6F, 0}, 1}, {{0x41, 0}, 40}, {{0xE1, 0}, 40}};
  const std::pair<uint8_t, uint32_t> groups[] = {
      {0x12, 2},  {0x13, 3},  {0x14, 4},  {0x11, 5},  {0x15, 6},  {0x16, 7},  {0x17, 8},  {0x40, 9},
      {0x41, 10}, {0x81, 11}, {0x82, 12}, {0x83, 13}, {0x80, 14}, {0x84, 15}, {0x85, 16}, {0x86, 17},
      {0x90, 18}, {0x91, 19}, {0x51, 20}, {0xA1, 21}, {0x4C, 22}, {0x9C, 23}, {0x00, 40}, {0x99, 40}};
  for (auto& g : groups) cases.push_back({{0xF2, g.first, 0, 0, 0, 0}, g.second});
  // Each row holds bytes 1, 4 and 5 and the expected kind. Opcode 0x22 goes with a byte 5 below
  // 0x80, and 0x23 with the same value plus 0x80: 22 01 02 is kind 30 and 23 01 82 is 31. The last
  // three rows mix the two forms and must fall to 40.
  const uint8_t triples[][4] = {
      {0x22, 0x00, 0x00, 24}, {0x23, 0x00, 0x80, 25}, {0x22, 0x01, 0x00, 26}, {0x23, 0x01, 0x80, 27},
      {0x22, 0x01, 0x01, 28}, {0x23, 0x01, 0x81, 29}, {0x22, 0x01, 0x02, 30}, {0x23, 0x01, 0x82, 31},
      {0x22, 0x01, 0x06, 32}, {0x23, 0x01, 0x86, 33}, {0x22, 0x01, 0x07, 34}, {0x23, 0x01, 0x87, 35},
      {0x22, 0x05, 0x00, 36}, {0x23, 0x05, 0x80, 37}, {0x22, 0x05, 0x01, 38}, {0x23, 0x05, 0x81, 39},
      {0x22, 0x01, 0x80, 40}, {0x23, 0x01, 0x01, 40}, {0x23, 0x05, 0x00, 40}};
  for (auto& t : triples) cases.push_back({{0xFF, t[0], 0, 2, t[1], t[2]}, t[3]});
  for (const Case& c : cases)
    EXPECT_EQ(c.kind, CorvelSBEPInterface::ClassifyReply(c.frame.data(), static_cast<uint32_t>(c.frame.size())))
        << std::hex << int(c.frame[0]) << " " << int(c.frame[1]);
  // A second-family opcode in a frame too short for bytes 4 and 5.
  const Bytes shortFrame = {0xF2, 0x23, 0x01, 0x80};
  // The length argument has to prevent a look at bytes 4 and 5, which lie past the end of this
  // vector.
  EXPECT_EQ(40u, CorvelSBEPInterface::ClassifyReply(shortFrame.data(), 4));
}

TEST(SbepMessageLengthTest, ShortAndGroupRules) {
  // The length comes from the header bytes alone, so a null tunnel will do here.
  CorvelSBEPInterface_Brasko brasko(nullptr);
  CorvelSBEPInterface_Dulmar dulmar(nullptr);
  const Bytes f1 = {0x51}, f2 = {0xF5, 0x11}, f3 = {0x5F, 0x01, 0x00}, f4 = {0xFF, 0x80, 0x00, 0x08},
              f5 = {0xFF, 0x23, 0x01, 0x02};
  // The five rules in turn: nibble plus one, nibble plus two for a group frame, a 16-bit count
  // plus three for 5F, and a 16-bit count plus four for FF on both variants.
  EXPECT_EQ(2u, brasko.GetMessageLength(f1.data()));
  EXPECT_EQ(7u, brasko.GetMessageLength(f2.data()));
  EXPECT_EQ(0x100u + 3, brasko.GetMessageLength(f3.data()));
  EXPECT_EQ(12u, brasko.GetMessageLength(f4.data()));
  EXPECT_EQ(0x102u + 4, dulmar.GetMessageLength(f5.data()));
}

TEST(SbepErrorNameTest, KnownAndUnknownCodes) {
  // The text is compared letter by letter, so a name changed in the table has to change here as
  // well.
  EXPECT_STREQ("No Error", CorvelSBEPErrorName(0));
  EXPECT_STREQ("Invalis Address", CorvelSBEPErrorName(0x020D));
  EXPECT_STREQ("Memory ALignment Not Supported", CorvelSBEPErrorName(0x0301));
  EXPECT_STREQ("Unsupprted Baud", CorvelSBEPErrorName(0x0601));
  EXPECT_STREQ("Non empty reclaiom sector", CorvelSBEPErrorName(0x0803));
  EXPECT_STREQ("Program Error", CorvelSBEPErrorName(0x2005));
  // These two codes lie among others that have names, so a lookup by range or nearest code would
  // show up here.
  EXPECT_STREQ("Unknown error code", CorvelSBEPErrorName(0x0802));
  EXPECT_STREQ("Unknown error code", CorvelSBEPErrorName(0x0205));
}

TEST(SbepKernelTest, EachVariantNamesItsKernel) {
  CorvelSBEPInterface_Brasko brasko(nullptr);
  CorvelSBEPInterface_Dulmar dulmar(nullptr);
  CorvelSBEPInterface_Fennet fennet(nullptr);
  EXPECT_EQ(128u, brasko.GetMaxBlockSize());
  EXPECT_EQ(1024u, dulmar.GetMaxBlockSize());
  EXPECT_EQ(1024u, fennet.GetMaxBlockSize());
  EXPECT_EQ(0x100400u, brasko.GetKernelLoadAddress());
  EXPECT_EQ(0x4300u, brasko.GetKernelSize());
  EXPECT_EQ(0x101150u, dulmar.GetKernelLoadAddress());
  EXPECT_EQ(0x51B0u, dulmar.GetKernelSize());
  EXPECT_EQ(0x100A90u, fennet.GetKernelLoadAddress());
  EXPECT_EQ(0x5660u, fennet.GetKernelSize());
  // Pointers are compared, so the interface must hand out the kernel table's own bytes and not a
  // copy.
  EXPECT_EQ(GetCorvelKernel(kCorvelKernelFennet).bytes, fennet.GetKernelImage());
  EXPECT_NE(dulmar.GetKernelImage(), fennet.GetKernelImage());
  const CorvelKernel& memtest = GetCorvelKernel(kCorvelKernelMemTest);
  EXPECT_EQ(0x100070u, memtest.loadAddress);
  EXPECT_EQ(0x3420u, memtest.size);
  // The shipped kernels are placeholders that carry the Grelling name tag.
  EXPECT_TRUE(kCorvelKernelsArePlaceholders);
  const uint8_t* k = brasko.GetKernelImage();
  bool found = false;
  // The sum on the left keeps the last comparison inside the image, without a subtraction that
  // would wrap for an image shorter than the tag. After the first hit, the || skips further memcmp
  // calls.
  for (uint32_t i = 0; i + kCorvelGrellingNameTagLength <= brasko.GetKernelSize(); ++i)
    found = found || std::memcmp(k + i, kCorvelGrellingNameTag, kCorvelGrellingNameTagLength) == 0;
  EXPECT_TRUE(found);
}

}  // namespace
}  // namespace VTX_PXK
