// The container load over a scripted transport: numbered payload packets,
// the signature trailer and the completion, every reply written by the test.
#include "device/boot_image_interface.h"

#include <gtest/gtest.h>

#include <string>

#include "loader_transfer_fixture.h"

namespace VTX_PXK {
namespace {

typedef LoaderPackets P;
using loader_transfer_test::Concat;
using loader_transfer_test::LoaderTransferTest;
using loader_transfer_test::Pattern;

/// A container file: `prefix` bytes of something else, then the payload.
class FakeContainer : public LoaderContainer {
 public:
  // An unset path is answered with null, not with an empty string.
  const char* GetFileName() const override { return path.empty() ? nullptr : path.c_str(); }
  uint64_t GetPayloadOffset() const override { return offset; }
  uint64_t GetPayloadSize() const override { return size; }
  uint32_t GetTargetPartition() const override { return partition; }
  const uint8_t* GetSignatureTrailer(uint32_t* length) const override {
    *length = static_cast<uint32_t>(trailer.size());
    return trailer.empty() ? nullptr : trailer.data();
  }
  std::string path;
  uint64_t offset = 0, size = 0;
  uint32_t partition = 0;
  Bytes trailer;
};

class LoaderContainerTest : public LoaderTransferTest {
 protected:
  // Puts 0x5A filler before the payload and points the container past it, so a load that ignored
  // the offset would send filler. Partition and trailer stay as the test set them.
  void Write(const Bytes& payload, uint64_t prefix = 16) {
    container.path = dir.File("c.tesk");
    test_support::WriteFileBytes(container.path, Concat(Bytes(prefix, 0x5A), payload));
    container.offset = prefix;
    container.size = payload.size();
  }
  FakeContainer container;
};

TEST_F(LoaderContainerTest, PayloadGoesInNumberedPacketsThenTrailerAndComplete) {
  MaxPayload(0x108);
  const Bytes payload = Pattern(0x250, 1);
  Write(payload);
  container.trailer = Pattern(600, 2);
  // Replies are used up in order, so they are queued to match the packets: 0xDF for each of the
  // three data packets, then 0x06 for the trailer and again for the completion.
  for (int i = 0; i < 3; ++i) transport.Then(P::Reply(0xDF));
  transport.Then(P::Reply(0x06));
  transport.Then(P::Reply(0x06));
  ASSERT_EQ(loader.LoadTESK(&container, TESKRegion::kPrimary), kSuccess);
  ASSERT_EQ(transport.sent.size(), 5u);
  // 0x250 is 592 bytes: 264 + 264 + 64. The two words ahead of the data, packet number and resend
  // count, come on top of the 0x108.
  const uint32_t pieces[] = {0x108, 0x108, 0x40};
  // The offset moves on by pieces[i] before i is raised; the other order would add the next size
  // and read past the array at the end.
  for (uint32_t i = 0, at = 0; i < 3; at += pieces[i], ++i)
    EXPECT_EQ(
        transport.sent[i],
        P::Packet(0xF7, 0, Concat(P::Words({i, 0}), Bytes(payload.begin() + at, payload.begin() + at + pieces[i]))));
  // The trailer length goes low byte first, 600 as 58 02, followed by the trailer and then zeros
  // up to a fixed 16368 bytes.
  Bytes trailerPayload = {static_cast<uint8_t>(600 & 0xFF), static_cast<uint8_t>(600 >> 8)};
  trailerPayload = Concat(trailerPayload, container.trailer);
  trailerPayload.resize(16368, 0);
  EXPECT_EQ(transport.sent[3], P::Packet(0xF9, 0x40, trailerPayload));
  EXPECT_EQ(transport.sent[4], P::Packet(0xC0, 0x40, {}));
  EXPECT_TRUE(notifier.HasMessage("Programming Flash. Filesize: 592 total bytes", 3));
  EXPECT_FALSE(notifier.AnyMessageContains("retries requested"));
}

// Partition 2 sends its data under 0xF8, where partition 0 uses 0xF7. No 0xF9 packet may appear
// when there is no trailer.
TEST_F(LoaderContainerTest, EmptyTrailerSendsOnlyComplete) {
  Write(Pattern(10, 1));
  container.partition = 2;
  transport.Then(P::Reply(0xDF));
  transport.Then(P::Reply(0x06));
  ASSERT_EQ(loader.LoadTESK(&container, TESKRegion::kPrimary), kSuccess);
  EXPECT_EQ(transport.Commands(), (std::vector<uint8_t>{0xF8, 0xC0}));
}

TEST_F(LoaderContainerTest, ResendOfPacketFiveCarriesItsCountAndIsReported) {
  MaxPayload(0x100);
  Write(Pattern(0x100 * 6, 1));
  // Packets 0 to 4 are accepted; packet 5 gets 0x19 and goes out again, which makes seven data
  // packets for six pieces. The resend keeps number 5 and raises the second word from 0 to 1.
  for (int i = 0; i < 5; ++i) transport.Then(P::Reply(0xDF));
  transport.Then(P::Reply(0x19));
  transport.Then(P::Reply(0xDF));
  transport.Then(P::Reply(0x06));
  ASSERT_EQ(loader.LoadTESK(&container, TESKRegion::kPrimary), kSuccess);
  const auto data = SentWith(0xF7);
  ASSERT_EQ(data.size(), 7u);
  EXPECT_EQ(P::Word(data[5], 0), 5u);
  EXPECT_EQ(P::Word(data[5], 4), 0u);
  EXPECT_EQ(P::Word(data[6], 0), 5u);
  EXPECT_EQ(P::Word(data[6], 4), 1u);
  EXPECT_TRUE(notifier.HasMessage("1 retries requested by device\n", 2));
}

// With the alternative-region flag the DYR partition the container does not
// target is made unbootable first: the first sector of index 1 for a
// partition-0 container (0xF7), of index 0 for any other (0xF8).
TEST_F(LoaderContainerTest, TheAlternativeRegionFlagErasesTheOtherDYRPartitionFirst) {
  map.dyrRegions = {MemoryRegion(0x00100000u, 0x20000, false), MemoryRegion(0x00200000u, 0x20000, false)};
  const struct {
    uint32_t partition;
    bool flag;
    uint8_t command;
    int index;  // -1: nothing erased
  } cases[] = {{0, true, 0xF7, 1}, {1, true, 0xF8, 0}, {0, false, 0xF7, -1}};
  Write(Pattern(40, 1));
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.partition) + (c.flag ? " with the flag" : " without it"));
    // Commands are compared as a whole list, so those of the previous case have to go first.
    transport.sent.clear();
    container.partition = c.partition;
    // Queued only when an erase is expected; otherwise the first data packet would get the reply
    // meant for the erase.
    if (c.index >= 0) transport.Then(P::Reply(0xDE));
    transport.Then(P::Reply(0xDF));
    transport.Then(P::Reply(0x06));
    ASSERT_EQ(loader.LoadTESK(&container, c.flag ? TESKRegion::kAlternative : TESKRegion::kPrimary), kSuccess);
    if (c.index < 0) {
      EXPECT_EQ(transport.Commands(), (std::vector<uint8_t>{c.command, 0xC0}));
      continue;
    }
    EXPECT_EQ(transport.Commands(), (std::vector<uint8_t>{0xEE, c.command, 0xC0}));
    const Bytes erase = transport.sent[0];
    EXPECT_EQ(P::Word(erase, 0), map.dyrRegions[static_cast<size_t>(c.index)].GetStart());
    EXPECT_EQ(P::Word(erase, 4), map.sectorSize) << "only the first sector";
    EXPECT_EQ(P::Word(erase, 28), 1u) << "erase mode 1";
    EXPECT_TRUE(
        notifier.HasMessage("Corrupting opposite DYR partition " + std::to_string(c.index) + ", on archive load", 3));
  }
  // A map without the other partition loads without erasing; a refused
  // erase ends the load before any data.
  map.dyrRegions.resize(1);
  transport.sent.clear();
  // Partition 0 calls for region index 1, which is gone, so the data follows at once.
  container.partition = 0;
  transport.Then(P::Reply(0xDF));
  transport.Then(P::Reply(0x06));
  ASSERT_EQ(loader.LoadTESK(&container, TESKRegion::kAlternative), kSuccess);
  EXPECT_EQ(transport.Commands(), (std::vector<uint8_t>{0xF7, 0xC0}));
  transport.sent.clear();
  // Partition 1 calls for index 0, which is still in the map, so its erase is sent and answered
  // with 0xD4.
  container.partition = 1;
  transport.Then(P::Reply(0xD4));
  EXPECT_EQ(loader.LoadTESK(&container, TESKRegion::kAlternative), 141);
  EXPECT_EQ(transport.Commands(), (std::vector<uint8_t>{0xEE}));
}

// The word travels as the payload of a 0x15 reply and is not itself the result: word 2 gives 43,
// while result 2 belongs to word 99.
struct NakCase {
  uint32_t word;
  ResultCode result;
  const char* message;
};

class ContainerNakTest : public LoaderContainerTest, public ::testing::WithParamInterface<NakCase> {};

TEST_P(ContainerNakTest, NakWordsMapToTheirCodes) {
  Write(Pattern(40, 1));
  transport.Then(P::Reply(0x15, P::Words({GetParam().word})));
  EXPECT_EQ(loader.LoadTESK(&container, TESKRegion::kPrimary), GetParam().result);
  EXPECT_TRUE(notifier.HasMessage(GetParam().message, 1)) << GetParam().message;
  EXPECT_EQ(transport.sent.size(), 1u);  // data packets are not retried
}

INSTANTIATE_TEST_SUITE_P(Words, ContainerNakTest,
                         ::testing::Values(NakCase{2, 43, "TESK Load reports MCT mismatch or bad MCT."},
                                           NakCase{6, 129,
                                                   "TESK Load reports TESK source is not compatible with the device"},
                                           NakCase{10, 73, "TESK Load reports problem with the TESK signature."},
                                           NakCase{11, 14, "TESK Load reports unexpected request type."},
                                           NakCase{99, 2, "TESK Load encountered an internal error."}));

// One loader takes all these failures in turn, so each load must leave it able to start the next.
TEST_F(LoaderContainerTest, RefusalsFilesAndTrailerLimits) {
  Write(Pattern(40, 1));
  transport.Then(P::Reply(0xD4));
  EXPECT_EQ(loader.LoadTESK(&container, TESKRegion::kPrimary), 141);
  transport.Then(P::Reply(0x42));
  EXPECT_EQ(loader.LoadTESK(&container, TESKRegion::kPrimary), 4);
  EXPECT_TRUE(notifier.HasMessage("Unexpected frame", 2));

  // With its 2-byte length the trailer makes 16369 bytes, one more than the 16368-byte payload.
  // The data packet is answered first, so the refusal comes only once the data is through.
  container.trailer.assign(16367, 1);
  transport.Then(P::Reply(0xDF));
  EXPECT_EQ(loader.LoadTESK(&container, TESKRegion::kPrimary), 2);
  EXPECT_TRUE(notifier.HasMessage("TESK signature trailer is larger than BootImage SignatureTrailerReq buffer", 1));
  container.trailer.clear();

  // The file holds 16 + 40 = 56 bytes, so the read falls short.
  container.size = 400;  // more than the file holds
  transport.Then(P::Reply(0xDF));
  EXPECT_EQ(loader.LoadTESK(&container, TESKRegion::kPrimary), 19);
  EXPECT_TRUE(notifier.HasMessage("Failed to read from TESK to send to device", 1));
  container.path = dir.File("missing.tesk");
  // No reply is queued here, since the load ends with 17 when the file cannot be opened.
  EXPECT_EQ(loader.LoadTESK(&container, TESKRegion::kPrimary), 17);
  EXPECT_TRUE(notifier.HasMessage("Failed to open TESK to send to device", 1));
}

}  // namespace
}  // namespace VTX_PXK
