// Erasing and programming over a scripted transport: erase requests,
// programming with the SHA-1 skip and blank trimming, CRC and byte-pattern
// verification.
#include <gtest/gtest.h>
#include <openssl/sha.h>

#include "core/file_image.h"
#include "core/flash_kind.h"
#include "device/boot_image_interface.h"
#include "scripted_loader_fixture.h"

namespace VTX_PXK {
namespace {

// Checks the frames a loader sends to erase, program and verify flash, and the result it makes of
// the answers. A test queues device frames with transport.Then in the order the loader will
// consume them, makes a call, then inspects the recorded requests, the notifier's messages and the
// progress reports. Replies must be queued in the order of the exchange, because a missing or
// extra frame shifts what the following request receives. In a recorded frame the payload starts
// at byte 4, and P::Word takes offsets within that payload.
typedef LoaderPackets P;

// The small map and packet settings made here are the defaults; tests that need blocks, other
// sector sizes or smaller pieces change map, features or transport before calling the loader.
class LoaderProgramTest : public ScriptedLoaderTest {
 protected:
  LoaderProgramTest() {
    // The 0x10 bytes above 0x1000 leave room for the 4-byte header and the two words that precede
    // the data, so a sector goes out as one data frame. Tests that count one 0xFD per sector rely
    // on this.
    transport.maxPacket = 0x1010;  // pieces of one whole 4 KiB sector
  }

  /// An image of `bytes` at `address` (byte-addressed).
  void MakeImage(FileImage* image, uint32_t address, const Bytes& bytes) {
    // The ASSERT macros need a function returning void, and a failure here returns from this
    // helper alone, so the calling test would carry on with a half-built image.
    ASSERT_EQ(image->SetSize(bytes.size(), DataStorage::kAllocate), kSuccess);
    ASSERT_EQ(image->WriteData(0, bytes.size(), bytes.data()), kSuccess);
    ASSERT_EQ(image->SetNumRegions(1), kSuccess);
    ASSERT_EQ(image->SetRegion(0, MemoryRegion(address, static_cast<uint32_t>(bytes.size()), false)), kSuccess);
  }
  // SHA-1 gives 20 bytes, the space between payload offsets 8 and 28 of an erase request.
  static Bytes Sha1(const uint8_t* data, size_t n) {
    Bytes d(20);
    SHA1(data, n, d.data());
    return d;
  }
};

// 300 blocks from block 10 split into 10..137, 138..265 and 266..309, that is 128, 128 and 44
// blocks. Each request needs its own answer, hence three queued replies.
TEST_F(LoaderProgramTest, MultiBlockEraseGoesOutIn128BlockRequests) {
  features.mask = BootImageInterface::kFeatureMultiBlockErase;
  map.nand = true;
  map.sectorSize = 0x20000;
  for (int i = 0; i < 3; ++i) transport.Then(P::Reply(0xDE, P::Words({1})));
  ASSERT_EQ(loader.EraseRegion(MemoryRegion(10, 300, true), 300ull * 0x20000, 0), kSuccess);
  auto erases = SentWith(0xEE);
  ASSERT_EQ(erases.size(), 3u);
  const uint32_t starts[] = {10, 138, 266}, blocks[] = {128, 128, 44};
  for (int i = 0; i < 3; ++i) {
    // The 36 bytes are the start, the length, 20 digest bytes, the erase mode at offset 28 and the
    // block count at offset 32.
    EXPECT_EQ(P::PayloadOf(erases[i]).size(), 36u);
    EXPECT_EQ(P::Word(erases[i], 0), starts[i]);
    // The start is a block number but the length is in bytes: 44 blocks give 44 * 0x20000 =
    // 0x580000.
    EXPECT_EQ(P::Word(erases[i], 4), blocks[i] * 0x20000);
    EXPECT_EQ(P::Word(erases[i], 28), 1u);  // plain erase
    EXPECT_EQ(P::Word(erases[i], 32), blocks[i]);
  }
  EXPECT_EQ(transport.receiveTimeouts[0], 62000u);
  // The length shown is that of the first request, 128 * 0x20000 = 0x01000000 bytes.
  EXPECT_TRUE(notifier.HasMessage("Requesting ERASE_SECTOR 0x00000010:0x01000000. Erasing 128 blocks.", 4) ||
              notifier.HasMessage("Requesting ERASE_SECTOR 0x0000000A:0x01000000. Erasing 128 blocks.", 4));
  auto progress = notifier.ProgressCalls();
  ASSERT_FALSE(progress.empty());
  // The size passed to EraseRegion equals the bytes erased, and the last report stands at 100
  // percent.
  EXPECT_EQ(progress.back().phase, kPhaseErasing);
  EXPECT_EQ(progress.back().percent, 100u);
}

TEST_F(LoaderProgramTest, ByteAddressedEraseRoundsToSectorsOneRequestEach) {
  for (int i = 0; i < 3; ++i) transport.Then(P::Reply(0xDE, P::Words({1})));
  // 0x1800..0x37FF touches the sectors at 0x1000, 0x2000 and 0x3000.
  ASSERT_EQ(loader.EraseRegion(MemoryRegion(0x1800, 0x2000, false), 0x3000, 0), kSuccess);
  auto erases = SentWith(0xEE);
  ASSERT_EQ(erases.size(), 3u);
  EXPECT_EQ(P::Word(erases[0], 0), 0x1000u);
  EXPECT_EQ(P::Word(erases[2], 0), 0x3000u);
  EXPECT_EQ(P::Word(erases[2], 4), 0x1000u);
  EXPECT_TRUE(notifier.HasMessage("Requesting ERASE_SECTOR 0x00002000", 4));
  EXPECT_EQ(loader.EraseRegion(MemoryRegion(0x20000000, 0x10, false), 0x10, 0), 2);  // no flash there
  // An empty region succeeds without a request, while a default-constructed region is refused with
  // 4.
  EXPECT_EQ(loader.EraseRegion(MemoryRegion(0x1000, 0, false), 0, 0), kSuccess);
  EXPECT_EQ(loader.EraseRegion(MemoryRegion(), 0, 0), 4);
  // The count is still three, so none of the last three calls reached the transport.
  EXPECT_EQ(SentWith(0xEE).size(), 3u);
}

// Erase groups are counted from the start of the partition, not from block 0. With 1024 blocks in
// a group, block 110 lies 10 into the partition at 100, so 1024 - 10 = 1014 blocks reach the
// boundary. The next request starts at 1124 and goes back to 128 blocks.
TEST_F(LoaderProgramTest, EmmcEraseAlignsLaterRequestsToEraseGroups) {
  features.mask = BootImageInterface::kFeatureMultiBlockErase;
  map.nand = true;
  map.configType = 2;
  map.sectorSize = 512;
  map.eraseGroup = 512 * 1024;  // 1024 blocks
  map.partitionStart = 100;
  // The number of requests is left open: twenty answers are queued, and just the first two
  // requests are checked.
  for (int i = 0; i < 20; ++i) transport.Then(P::Reply(0xDE, P::Words({1})));
  // Block 110 is 10 blocks into its partition: the first request stops at the group boundary.
  ASSERT_EQ(loader.EraseRegion(MemoryRegion(110, 2000, true), 2000ull * 512, 0), kSuccess);
  auto erases = SentWith(0xEE);
  ASSERT_GE(erases.size(), 2u);
  EXPECT_EQ(P::Word(erases[0], 32), 1014u);
  EXPECT_EQ(P::Word(erases[1], 0), 110u + 1014u);
  EXPECT_EQ(P::Word(erases[1], 32), 128u);
  map.partitionStart = 200;  // the start is in no partition
  // Requests recorded above have to go first, or the check that nothing was sent would fail.
  transport.sent.clear();
  EXPECT_EQ(loader.EraseRegion(MemoryRegion(110, 2000, true), 1, 0), 2);
  EXPECT_TRUE(notifier.HasMessage("Failure: Unable to retrieve partition information during erase.", 1));
  EXPECT_TRUE(transport.sent.empty());
}

// One refusal frame with the result, the notifier level and the exact text it must lead to.
struct RefusalCase {
  uint8_t code;
  ResultCode result;
  int level;
  const char* text;
};

class EraseRefusalTest : public LoaderProgramTest, public ::testing::WithParamInterface<RefusalCase> {};

// A single answer is queued and a single request expected: a refusal code ends the erase at once,
// unlike an unknown frame, which is tried again.
TEST_P(EraseRefusalTest, RefusalsEndTheEraseWithoutRetrying) {
  transport.Then(P::Reply(GetParam().code));
  EXPECT_EQ(loader.EraseRegion(MemoryRegion(0, 0x1000, false), 0x1000, 0), GetParam().result);
  EXPECT_TRUE(notifier.HasMessage(GetParam().text, GetParam().level));
  EXPECT_EQ(transport.sent.size(), 1u);
}

// Three of the refusals share result 4 and can be told apart by their text; write protection has
// its own result, 141. Overflow is reported at level 2, the others at level 1.
INSTANTIATE_TEST_SUITE_P(
    Loader, EraseRefusalTest,
    ::testing::Values(RefusalCase{0x11, 4, 2, "Failure: overflow"},
                      RefusalCase{0xCE, 4, 1, "The flash region specified is out of range.  Check Address and length"},
                      RefusalCase{0xCF, 4, 1,
                                  "Failure: Address / length specified is not a multiple of a DWORD / WORD"},
                      RefusalCase{0xD4, 141, 1, "Failure: The flash region specified is write protected."}));

// 0x55 is neither an erase answer nor a refusal, so the same request is repeated. Six answers are
// consumed by six requests before the call gives up with 14.
TEST_F(LoaderProgramTest, EraseRetriesOtherFramesThenFails) {
  for (int i = 0; i < 6; ++i) transport.Then(P::Reply(0x55));
  EXPECT_EQ(loader.EraseRegion(MemoryRegion(0, 0x1000, false), 0x1000, 0), 14);
  EXPECT_EQ(SentWith(0xEE).size(), 6u);
  EXPECT_TRUE(notifier.HasMessage("ERASE_SECTOR failed", 1));
}

// The first frame is unexpected and causes a second request; the byte in the 0xF4 answer then
// decides, 1 for success and 0 for failure.
TEST_F(LoaderProgramTest, EraseAllMct) {
  transport.Then(P::Reply(0x77));
  transport.Then(P::Reply(0xF4, {1}));
  EXPECT_EQ(loader.EraseAllMCT(), kSuccess);
  EXPECT_EQ(SentWith(0xF3).size(), 2u);
  int requests = 0;
  // The message is given once per attempt, so the repeated request shows up as two messages.
  for (auto& m : notifier.Messages()) requests += m.second == "Requesting ERASE_ALL_MCT";
  EXPECT_EQ(requests, 2);
  transport.Then(P::Reply(0xF4, {0}));
  EXPECT_EQ(loader.EraseAllMCT(), 14);
  EXPECT_TRUE(notifier.HasMessage("ERASE_ALL_MCT failed", 1));
}

// With kSkip each erase request carries the digest of the new sector contents. An answer word of 0
// means that the flash already matches, so no 0xFD frame follows and just the final 0xC0 is left
// to send.
TEST_F(LoaderProgramTest, SkipFlagSendsOneErasePerMatchingSectorAndOneComplete) {
  Bytes bytes(0x3000);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 7);
  FileImage image;
  MakeImage(&image, 0x4000, bytes);
  for (int i = 0; i < 3; ++i) transport.Then(P::Reply(0xDE, P::Words({0})));  // already holds the bytes
  transport.Then(P::Reply(0x06));
  ASSERT_EQ(loader.FlashProgram(&image, UnchangedBlocks::kSkip, SectorErase::kErase), kSuccess);
  EXPECT_EQ(transport.Commands(), (std::vector<uint8_t>{0xEE, 0xEE, 0xEE, 0xC0}));
  auto erases = SentWith(0xEE);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(P::Word(erases[i], 0), 0x4000u + 0x1000u * i);
    // Mode 2 marks an erase that depends on the digest; a plain erase before writing uses 0.
    EXPECT_EQ(P::Word(erases[i], 28), 2u);
    // The 4 steps over the frame header, and 8 to 28 is the digest's place in the payload.
    Bytes digest(erases[i].begin() + 4 + 8, erases[i].begin() + 4 + 28);
    EXPECT_EQ(digest, Sha1(bytes.data() + 0x1000 * i, 0x1000)) << i;
  }
  EXPECT_EQ(SentWith(0xC0)[0], P::Packet(0xC0, 0x40, {}));
  EXPECT_TRUE(notifier.HasMessage("CRC Passed. Not erasing/writing", 3));
  EXPECT_TRUE(notifier.HasMessage("Programming Flash: 0x00004000 - 0x00006FFF", 3));
}

// The skip digest of a sector the image ends inside covers the whole
// sector as it will read: a byte-addressed write sends the rest as blank
// (0xFF); a block the region ends inside keeps the rest erased, which reads
// 0x00 on eMMC.
TEST_F(LoaderProgramTest, SkipDigestCoversTheSectorTailAsItWillRead) {
  struct Case {
    const char* name;
    uint32_t configType;
    bool units;
    uint8_t tail;
    size_t eraseRequests;  // the fake map aligns a byte address on a block map to itself
  };
  const Case cases[] = {
      {"byte-addressed on eMMC", kFlashKindEMMC, false, 0xFF, 2},
      {"byte-addressed on NAND", kFlashKindNAND, false, 0xFF, 2},
      {"blocks on eMMC", kFlashKindEMMC, true, 0x00, 1},
      {"blocks on NAND", kFlashKindNAND, true, 0xFF, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The four cases share one fixture, so requests of the case before would otherwise be counted
    // again.
    transport.sent.clear();
    map.nand = true;
    map.configType = c.configType;
    map.sectorSize = 0x1000;
    Bytes bytes(0x800);
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 5 + 1);
    FileImage image;
    if (c.units) {
      ASSERT_EQ(image.SetSize(bytes.size(), DataStorage::kAllocate), kSuccess);
      ASSERT_EQ(image.WriteData(0, bytes.size(), bytes.data()), kSuccess);
      // The unit size is set before the region is given in units. Region (4, 1) spans one block of
      // 0x1000 bytes although the image holds 0x800, so the region ends in the middle of its
      // block.
      image.SetUnitSize(0x1000);
      ASSERT_EQ(image.SetNumRegions(1), kSuccess);
      ASSERT_EQ(image.SetRegion(0, MemoryRegion(4, 1, true)), kSuccess);
    } else {
      MakeImage(&image, 0x4000, bytes);
    }
    // Every erase is answered: the flash already holds the bytes.
    for (size_t i = 0; i < c.eraseRequests; ++i) transport.Then(P::Reply(0xDE, P::Words({0})));
    transport.Then(P::Reply(0x06));
    ASSERT_EQ(loader.FlashProgram(&image, UnchangedBlocks::kSkip, SectorErase::kErase), kSuccess);
    const auto erases = SentWith(0xEE);
    ASSERT_EQ(erases.size(), c.eraseRequests);
    Bytes sector = bytes;
    // The expected contents are the 0x800 image bytes followed by 0x800 bytes of the case's tail
    // value. A digest over the image bytes alone would not match.
    sector.resize(0x1000, c.tail);
    for (const Bytes& erase : erases) {
      EXPECT_EQ(P::Word(erase, 28), 2u);
      const Bytes digest(erase.begin() + 4 + 8, erase.begin() + 4 + 28);
      EXPECT_EQ(digest, Sha1(sector.data(), sector.size()));
    }
  }
}

// Blank words at the end of a piece are counted in the second payload word instead of being sent.
// Blank bytes inside the part that is sent stay, as in piece 2, whose word is 12 FF FF FF.
TEST_F(LoaderProgramTest, WritesPiecesWithinSectorsAndLeavesTrailingBlankWordsOff) {
  transport.maxPacket = 0x410;  // pieces of 0x400 bytes
  Bytes bytes(0x1000, 0xFF);
  for (size_t i = 0; i < 0x3F0; ++i) bytes[i] = static_cast<uint8_t>(i);  // piece 0: 0x10 blank bytes
  bytes[0x800] = 0x12;                                                    // piece 2: one word, then blank
  FileImage image;
  MakeImage(&image, 0x8000, bytes);
  transport.Then(P::Reply(0xDE, P::Words({1})));
  for (int i = 0; i < 4; ++i) transport.Then(P::Reply(0xDF));
  transport.Then(P::Reply(0x06));
  ASSERT_EQ(loader.FlashProgram(&image, UnchangedBlocks::kWrite, SectorErase::kErase), kSuccess);
  EXPECT_EQ(transport.Commands(), (std::vector<uint8_t>{0xEE, 0xFD, 0xFD, 0xFD, 0xFD, 0xC0}));
  auto data = SentWith(0xFD);
  EXPECT_EQ(P::Word(SentWith(0xEE)[0], 28), 0u);  // erase before writing
  EXPECT_EQ(P::Word(data[0], 0), 0x8000u);
  EXPECT_EQ(P::Word(data[0], 4), 0x10u);
  // Piece 0 sends 0x3F0 bytes after the two words and declares the other 0x10, which add up to
  // 0x400.
  EXPECT_EQ(P::PayloadOf(data[0]).size(), 8u + 0x3F0u);
  EXPECT_EQ(P::Word(data[1], 0), 0x8400u);
  EXPECT_EQ(P::Word(data[1], 4), 0x400u);  // all blank: only the two words
  EXPECT_EQ(P::PayloadOf(data[1]).size(), 8u);
  // One 4-byte word is kept, so 0x400 - 4 = 0x3FC bytes are left off and the payload is 8 + 4 = 12
  // bytes.
  EXPECT_EQ(P::Word(data[2], 4), 0x3FCu);
  EXPECT_EQ(P::PayloadOf(data[2]).size(), 12u);
  EXPECT_EQ(P::PayloadOf(data[2])[8], 0x12);
  EXPECT_TRUE(notifier.HasMessage("FLASH_DATA 0x8000:0x00008000, 0x400 bytes (0x10 FF)", 4));
  auto progress = notifier.ProgressCalls();
  EXPECT_EQ(progress.front().phase, kPhaseWriting);
  EXPECT_EQ(progress.back().percent, 100u);
}

// Without erasing, the data goes out under command 0xFE instead of 0xFD, and no 0xEE is sent. The
// first progress report still carries the erasing phase.
TEST_F(LoaderProgramTest, NoEraseModeSendsFlashDataWithoutErasing) {
  FileImage image;
  MakeImage(&image, 0x1000, Bytes(0x100, 0x5A));
  transport.Then(P::Reply(0xDF));
  transport.Then(P::Reply(0x06));
  ASSERT_EQ(loader.FlashProgram(&image, UnchangedBlocks::kWrite, SectorErase::kSkip), kSuccess);
  EXPECT_EQ(transport.Commands(), (std::vector<uint8_t>{0xFE, 0xC0}));
  EXPECT_EQ(notifier.ProgressCalls().front().phase, kPhaseErasing);
}

// The lost write belongs to the second sector, yet the loader goes back one sector further and
// repeats both: erase and data for 0x0, then for 0x1000. Moving back means erasing again, so the
// replies after 0x99 start with another erase answer.
TEST_F(LoaderProgramTest, UnexpectedFrameOnDataRewritesFromTheSectorBefore) {
  FileImage image;
  MakeImage(&image, 0x0, Bytes(0x2000, 0x33));
  transport.Then(P::Reply(0xDE, P::Words({1})));
  transport.Then(P::Reply(0xDF));
  transport.Then(P::Reply(0xDE, P::Words({1})));
  transport.Then(P::Reply(0x99));  // second sector's data: unexpected
  transport.Then(P::Reply(0xDE, P::Words({1})));
  transport.Then(P::Reply(0xDF));
  transport.Then(P::Reply(0xDE, P::Words({1})));
  transport.Then(P::Reply(0xDF));
  transport.Then(P::Reply(0x06));
  ASSERT_EQ(loader.FlashProgram(&image, UnchangedBlocks::kWrite, SectorErase::kErase), kSuccess);
  EXPECT_EQ(transport.Commands(), (std::vector<uint8_t>{0xEE, 0xFD, 0xEE, 0xFD, 0xEE, 0xFD, 0xEE, 0xFD, 0xC0}));
  auto erases = SentWith(0xEE);
  EXPECT_EQ(P::Word(erases[2], 0), 0u);  // back to the first sector
  // One wait of 300 is made for the one failure.
  EXPECT_EQ(clock.sleeps, std::vector<uint32_t>{300});
}

// A refusal ends the programming even with retries enabled. The retry count of 0 set afterwards
// stays in force for the last two calls, so a single unexpected frame makes them fail, first on
// data and then on the closing 0xC0.
TEST_F(LoaderProgramTest, DataRefusalsAndDisabledRetries) {
  FileImage image;
  MakeImage(&image, 0x0, Bytes(0x100, 0x33));
  transport.Then(P::Reply(0xDE, P::Words({1})));
  transport.Then(P::Reply(0xD4));
  EXPECT_EQ(loader.FlashProgram(&image, UnchangedBlocks::kWrite, SectorErase::kErase), 141);
  EXPECT_TRUE(notifier.HasMessage("Failure: The flash region specified is write protected.", 1));
  loader.SetRetryCount(0);
  transport.Then(P::Reply(0xDE, P::Words({1})));
  transport.Then(P::Reply(0x99));
  EXPECT_EQ(loader.FlashProgram(&image, UnchangedBlocks::kWrite, SectorErase::kErase), 14);
  EXPECT_TRUE(notifier.HasMessage("FLASH_DATA failed", 1));
  transport.Then(P::Reply(0xDE, P::Words({1})));
  transport.Then(P::Reply(0xDF));
  transport.Then(P::Reply(0x99));
  EXPECT_EQ(loader.FlashProgram(&image, UnchangedBlocks::kWrite, SectorErase::kErase), 14);
  EXPECT_TRUE(notifier.HasMessage("COMPLETE failed", 1));
}

// An empty image, a null image and an image outside the flash are refused with 4 before any frame
// goes out. The erase call on its own returns 2 for such an address.
TEST_F(LoaderProgramTest, ImagesThatCannotBeProgrammed) {
  FileImage empty;
  EXPECT_EQ(loader.FlashProgram(&empty, UnchangedBlocks::kWrite, SectorErase::kErase), 4);
  EXPECT_EQ(loader.FlashProgram(nullptr, UnchangedBlocks::kWrite, SectorErase::kErase), 4);
  FileImage outside;
  MakeImage(&outside, 0x20000000, Bytes(16, 1));
  EXPECT_EQ(loader.FlashProgram(&outside, UnchangedBlocks::kWrite, SectorErase::kErase), 4);
  EXPECT_TRUE(notifier.HasMessage(
      "FlashProgram failed: The flash region specified is out of range.  Check Address and length", 1));
  EXPECT_TRUE(transport.sent.empty());
}

// The 0x1800 bytes fill blocks 5, 6 and 7 of 0x800 bytes. The first and last erase use mode 0 and
// the middle one mode 3; data frames carry the block number as their address.
TEST_F(LoaderProgramTest, UnitAddressedImageOnNandErasesWithModesZeroAndThree) {
  map.nand = true;
  map.sectorSize = 0x800;
  FileImage image;
  Bytes bytes(0x1800, 0x44);
  ASSERT_EQ(image.SetSize(bytes.size(), DataStorage::kAllocate), kSuccess);
  ASSERT_EQ(image.WriteData(0, bytes.size(), bytes.data()), kSuccess);
  image.SetUnitSize(0x800);
  ASSERT_EQ(image.SetNumRegions(1), kSuccess);
  ASSERT_EQ(image.SetRegion(0, MemoryRegion(5, 3, true)), kSuccess);
  for (int i = 0; i < 3; ++i) {
    transport.Then(P::Reply(0xDE, P::Words({1})));
    transport.Then(P::Reply(0xDF));
  }
  transport.Then(P::Reply(0x06));
  ASSERT_EQ(loader.FlashProgram(&image, UnchangedBlocks::kWrite, SectorErase::kSkip),
            kSuccess);  // no-erase is ignored for units
  auto erases = SentWith(0xEE);
  ASSERT_EQ(erases.size(), 3u);
  EXPECT_EQ(P::Word(erases[0], 0), 5u);
  EXPECT_EQ(P::Word(erases[0], 28), 0u);
  EXPECT_EQ(P::Word(erases[1], 0), 6u);
  EXPECT_EQ(P::Word(erases[1], 28), 3u);
  EXPECT_EQ(P::Word(erases[2], 28), 0u);
  auto data = SentWith(0xFD);
  ASSERT_EQ(data.size(), 3u);
  EXPECT_EQ(P::Word(data[2], 0), 7u);
}

// 0x100000 bytes allow 8200, while 32 times that length stops at 65535, the largest 16-bit value.
TEST_F(LoaderProgramTest, CrcVerifyTimeoutGrowsWithTheLengthAndSaturates) {
  transport.Then(P::Reply(0xCC, P::Words({0xCAFEF00Du})));
  uint32_t crc = 0;
  ASSERT_EQ(loader.CRCVerify(MemoryRegion(0, 0x100000, false), 0xFFFFFFFFu, &crc), kSuccess);
  EXPECT_EQ(crc, 0xCAFEF00Du);
  EXPECT_EQ(transport.receiveTimeouts.back(), 8200u);
  const Bytes& request = transport.sent.back();
  EXPECT_EQ(P::PayloadOf(request).size(), 36u);
  EXPECT_EQ(P::Word(request, 4), 0x100000u);
  // The third word is the register to start from, which lets a caller continue a CRC over several
  // regions.
  EXPECT_EQ(P::Word(request, 8), 0xFFFFFFFFu);
  EXPECT_TRUE(notifier.HasMessage("Requesting DO_CRC_VERIFY 0x00000000-0x000FFFFF", 4));
  transport.Then(P::Reply(0xCC, P::Words({1})));
  ASSERT_EQ(loader.CRCVerify(MemoryRegion(0, 0x2000000, false), 0xFFFFFFFFu, &crc), kSuccess);
  EXPECT_EQ(transport.receiveTimeouts.back(), 65535u);
  transport.Then(P::Reply(0xCE));
  EXPECT_EQ(loader.CRCVerify(MemoryRegion(0, 4, false), 0, &crc), 4);
  transport.Then(P::Reply(0xCC, {1, 2}));  // too short to hold the register
  EXPECT_EQ(loader.CRCVerify(MemoryRegion(0, 4, false), 0, &crc), 2);
  // The refusal and the short answer leave the output as the last success set it, to 1.
  EXPECT_EQ(crc, 1u);
}

// 400 bytes split into 160, 160 and 80, starting at 256, 416 and 576. The message names the last
// request's address and count, then the total.
TEST_F(LoaderProgramTest, ReadVerifyGoesIn160ByteRequests) {
  for (int i = 0; i < 3; ++i) transport.Then(P::Reply(0x28, P::Words({0})));
  ASSERT_EQ(loader.ReadVerify(MemoryRegion(0x100, 400, false), 0xA5), kSuccess);
  auto requests = SentWith(0xC4);
  ASSERT_EQ(requests.size(), 3u);
  const uint32_t counts[] = {160, 160, 80};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(P::Word(requests[i], 0), 0x100u + 160u * i);
    EXPECT_EQ(P::Word(requests[i], 4), counts[i]);
    EXPECT_EQ(P::PayloadOf(requests[i])[8], 0xA5);
  }
  EXPECT_TRUE(notifier.HasMessage("READVERIFY 576 80     400", 3));
  // A nonzero answer word is a verification failure and gives 169; a frame of another kind gives
  // 108.
  transport.Then(P::Reply(0x28, P::Words({7})));
  EXPECT_EQ(loader.ReadVerify(MemoryRegion(0x100, 400, false), 0xA5), 169);
  EXPECT_TRUE(notifier.HasMessage("ReadVerify failed verification with error code: 7", 2));
  transport.Then(P::Reply(0x77));  // sent once: no retry
  EXPECT_EQ(loader.ReadVerify(MemoryRegion(0x100, 4, false), 0), 108);
}

}  // namespace
}  // namespace VTX_PXK
