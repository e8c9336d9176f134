// Reads and dumps over a scripted transport: every request built from the
// command rules, every reply written by the test.
#include "device/boot_image_interface.h"

#include <gtest/gtest.h>

#include <string>

#include "core/file_image.h"
#include "core/result_code.h"
#include "loader_transfer_fixture.h"

namespace VTX_PXK {
namespace {

typedef LoaderPackets P;
using loader_transfer_test::Concat;
using loader_transfer_test::LoaderTransferTest;
using loader_transfer_test::Pattern;

/// An encrypted reply: the u32 length and the bytes.
Bytes Encrypted(uint8_t code, const Bytes& bytes) {
  Bytes p = P::Words({static_cast<uint32_t>(bytes.size())});
  return P::Reply(code, Concat(p, bytes));
}

// Appends the value from its top byte down, so 0x10 becomes 00 00 00 10. The container's lengths
// use this order, unlike the sector marker in the file-system test below, which is laid out lowest
// byte first.
void PutBE(Bytes* b, uint32_t v) {
  for (int i = 3; i >= 0; --i) b->push_back(static_cast<uint8_t>(v >> (8 * i)));
}

/// The encrypted-dump container written from its layout rules.
Bytes Container(const Bytes& dump, const Bytes& key) {
  // The form type "VXDM" and the first section's tag stand side by side here, because the outer
  // FORM length counts the form type as well as both sections.
  Bytes body = {'V', 'X', 'D', 'M', 'E', 'D', 'M', 'P'};
  PutBE(&body, static_cast<uint32_t>(dump.size()));
  body = Concat(body, dump);
  // Sections start on even offsets. The length written above stays the unpadded one, so a 107-byte
  // dump is recorded as 107 and takes 108 bytes in the file.
  if (dump.size() % 2) body.push_back(0);
  body = Concat(body, {'E', 'K', 'E', 'Y'});
  PutBE(&body, static_cast<uint32_t>(key.size()));
  body = Concat(body, key);
  if (key.size() % 2) body.push_back(0);
  Bytes out = {'F', 'O', 'R', 'M'};
  // Written last because it needs the finished body. It includes any pad bytes but leaves out
  // "FORM" and the length itself, so the file is eight bytes longer than this value.
  PutBE(&out, static_cast<uint32_t>(body.size()));
  return Concat(out, body);
}

// The tests queue replies before calling the loader. Each Then answers one sent packet, and a Then
// holding several frames delivers them all for that one packet. The order of the Then calls is
// therefore the expected order of requests, and a count of sent packets also shows whether the
// loader resent or stopped early.
class LoaderReadsTest : public LoaderTransferTest {
 protected:
  // Sets the regions first, then the size, which is given in the image's own unit: bytes by
  // default, or sectors once SetUnitSize was called. An ASSERT that fails here leaves only this
  // helper, not the calling test.
  void MakeImage(FileImage* image, const std::vector<MemoryRegion>& regions, uint64_t bytes) {
    ASSERT_EQ(image->SetNumRegions(static_cast<uint32_t>(regions.size())), kSuccess);
    for (size_t i = 0; i < regions.size(); ++i)
      ASSERT_EQ(image->SetRegion(static_cast<uint32_t>(i), regions[i]), kSuccess);
    ASSERT_EQ(image->SetSize(bytes, DataStorage::kAllocate), kSuccess);
  }
  // Copies as many bytes as the image reports, so comparing the result with an expected buffer
  // checks the image's size along with its content.
  Bytes ImageBytes(FileImage* image) { return Bytes(image->GetData(), image->GetData() + image->GetSize()); }
};

// ---------------------------------------------------------------- plain reads

TEST_F(LoaderReadsTest, RamRegionIsReadInFullPiecesAndOneExactTail) {
  MaxPayload(0x80);
  const Bytes ram = Pattern(0x91, 5);
  FileImage image;
  // The regions are far apart in memory but their bytes are packed back to back in the image. With
  // a payload of 0x80, the 0x90 bytes of the first region split into 0x80 and 0x10, and the single
  // byte of the second gets its own request instead of joining the 0x10 tail.
  MakeImage(&image, {MemoryRegion(0x80000000u, 0x90, false), MemoryRegion(0x90000000u, 1, false)}, 0x91);
  transport.Then(P::Reply(0xC6, Bytes(ram.begin(), ram.begin() + 0x80)));
  transport.Then(P::Reply(0xC6, Bytes(ram.begin() + 0x80, ram.begin() + 0x90)));
  transport.Then(P::Reply(0xC6, Bytes(ram.begin() + 0x90, ram.end())));
  ASSERT_EQ(loader.DumpRam(&image), kSuccess);
  ASSERT_EQ(transport.sent.size(), 3u);
  EXPECT_EQ(transport.sent[0], P::Packet(0xD6, 0, P::Words({0x80000000u, 0x80})));
  EXPECT_EQ(transport.sent[1], P::Packet(0xD6, 0, P::Words({0x80000080u, 0x10})));
  EXPECT_EQ(transport.sent[2], P::Packet(0xD6, 0, P::Words({0x90000000u, 1})));
  EXPECT_EQ(ImageBytes(&image), ram);
  // The end shown is the last address read: 0x80000000 + 0x90 - 1.
  EXPECT_TRUE(notifier.HasMessage("Dumping Ram: 0x80000000 - 0x8000008F", 3));
  EXPECT_TRUE(notifier.HasMessage("Requesting data: 0x80000080, 0x00000010 bytes", 4));
}

// The name becomes the suffix of the generated test, so it must be unique within the suite and
// hold only letters, digits and underscores.
struct LyingReadCase {
  const char* name;
  Bytes reply;
  ResultCode result;
  const char* message;
};

class LyingReadTest : public LoaderReadsTest, public ::testing::WithParamInterface<LyingReadCase> {};

TEST_P(LyingReadTest, FlashDumpRefusalsAndWrongLengthsNeverOverrun) {
  uint8_t destination[0x20];
  // The buffer is twice the 0x10 bytes asked for. The "Longer" reply would fill exactly the second
  // half if its length were believed, and the loop at the end would then find 1 in place of 0xAA.
  std::memset(destination, 0xAA, sizeof(destination));
  transport.Then(GetParam().reply);
  EXPECT_EQ(loader.FlashDump(destination, 0x1000, 0x10), GetParam().result);
  EXPECT_TRUE(notifier.AnyMessageContains(GetParam().message)) << GetParam().message;
  for (size_t i = 0x10; i < sizeof(destination); ++i) ASSERT_EQ(destination[i], 0xAA);
}

// A wrong length gives 14, while the device's own refusals give 4. Overflow is also a plain 4
// here, whereas the encrypted dump reports it as 102 so that its caller can repeat with smaller
// pieces.
INSTANTIATE_TEST_SUITE_P(
    Cases, LyingReadTest,
    ::testing::Values(LyingReadCase{"Longer", P::Reply(0xCD, Bytes(0x20, 1)), 14, "FLASH_DUMP returned 0x20 bytes"},
                      LyingReadCase{"Shorter", P::Reply(0xCD, Bytes(4, 1)), 14, "FLASH_DUMP returned 0x4 bytes"},
                      LyingReadCase{"OutOfRange", P::Reply(0xCE), 4, "out of range"},
                      LyingReadCase{"Alignment", P::Reply(0xCF), 4, "multiple of a DWORD / WORD"},
                      LyingReadCase{"Overflow", P::Reply(0x11), 4, "Failure: overflow"}),
    [](const ::testing::TestParamInfo<LyingReadCase>& i) { return std::string(i.param.name); });

TEST_F(LoaderReadsTest, UnexpectedFramesFollowTheRetryRule) {
  uint8_t destination[0x10];
  // Each unexpected frame makes the loader send the request again. The first send and five repeats
  // use up the six replies, and then the read gives up with 14.
  for (int i = 0; i < 6; ++i) transport.Then(P::Reply(0x77));
  EXPECT_EQ(loader.FlashDump(destination, 0x1000, 0x10), 14);
  EXPECT_EQ(transport.sent.size(), 6u);
  EXPECT_TRUE(notifier.HasMessage("FLASH_DUMP failed", 1));
}

TEST_F(LoaderReadsTest, FileSystemReadKeepsOnlyMarkedSectorsInDeviceOrder) {
  MaxPayload(0x80);
  map.sectorSize = 0x100;
  FileImage image;
  MakeImage(&image, {MemoryRegion(0x2000, 0xA00, false)}, 0xA00);
  Bytes expected;
  for (int s = 0; s < 10; ++s) {
    Bytes sector = Pattern(0x100, s);
    // The unmarked sectors include two between kept ones and the last of the range, so both
    // closing a gap in the image and ending on a skipped sector are covered.
    const bool marked = s != 1 && s != 4 && s != 9;
    const uint32_t marker = marked ? 0xDA7ABA5Eu : 0x12345678u;
    // The marker fills the first four bytes, lowest byte first: 5E BA 7A DA. The first piece is
    // thus enough to decide whether a sector is kept.
    for (int i = 0; i < 4; ++i) sector[i] = static_cast<uint8_t>(marker >> (8 * i));
    transport.Then(P::Reply(0xCD, Bytes(sector.begin(), sector.begin() + 0x80)));
    // An unmarked sector gets no second reply. If the loader asked for its rest, it would consume
    // the next sector's data and every later comparison would shift.
    if (marked) {
      transport.Then(P::Reply(0xCD, Bytes(sector.begin() + 0x80, sector.end())));
      expected = Concat(expected, sector);
    }
  }
  ASSERT_EQ(loader.DumpSectors(&image), kSuccess);
  // The image was sized for ten sectors, 0xA00 bytes, and must shrink to the seven kept ones.
  EXPECT_EQ(image.GetSize(), 7u * 0x100);
  EXPECT_EQ(ImageBytes(&image), expected);
  // Unmarked sectors are left after their first piece.
  EXPECT_EQ(transport.sent.size(), 17u);
  // Seven kept sectors take two requests and three skipped ones take one, 17 in all. The third
  // request is the start of sector 1, and the fourth already moves on to sector 2 at 0x2200.
  EXPECT_EQ(P::Word(transport.sent[2], 0), 0x2100u);
  EXPECT_EQ(P::Word(transport.sent[3], 0), 0x2200u);
  // The message shows the sector's number, not its address: 0x2100 / 0x100 = 0x21.
  EXPECT_TRUE(notifier.HasMessage("Dumping Sector: 0x00000021, 0x00000100", 3));
}

TEST_F(LoaderReadsTest, UnitAddressedSectorsRepeatTheirIndexForEachPiece) {
  MaxPayload(0x80);
  map.nand = true;
  map.sectorSize = 0x100;
  FileImage image;
  // Must come before MakeImage, which passes a size of 2 that counts sectors of 0x100 bytes, not
  // bytes.
  image.SetUnitSize(0x100);
  MakeImage(&image, {MemoryRegion(7, 2, true)}, 2);
  const Bytes flash = Pattern(0x200, 3);
  for (int i = 0; i < 4; ++i)
    transport.Then(P::Reply(0xCD, Bytes(flash.begin() + i * 0x80, flash.begin() + (i + 1) * 0x80)));
  ASSERT_EQ(loader.DumpFlash(&image, FlashDumpSession::kCrypted, 0), kSuccess);
  ASSERT_EQ(transport.sent.size(), 4u);
  // The first word names the sector and carries no offset within it, so the pieces of one sector
  // differ only by the order in which they are requested.
  const uint32_t expectedIndex[] = {7, 7, 8, 8};
  for (int i = 0; i < 4; ++i) EXPECT_EQ(P::Word(transport.sent[i], 0), expectedIndex[i]);
  EXPECT_EQ(ImageBytes(&image), flash);
  // The log turns sector numbers into byte addresses: 7 * 0x100 up to 9 * 0x100 - 1.
  EXPECT_TRUE(notifier.HasMessage("Dumping Flash: 0x00000700 - 0x000008FF", 3));
}

TEST_F(LoaderReadsTest, BlockDumpReadsWholeBlocksAndFailsWithoutAFile) {
  MaxPayload(0x800);
  map.nand = true;
  map.sectorSize = 0x1000;
  const std::string path = dir.File("blocks.bin");
  Bytes expected;
  for (int i = 0; i < 4; ++i) {
    Bytes piece = Pattern(0x800, i);
    transport.Then(P::Reply(0xCD, piece));
    expected = Concat(expected, piece);
  }
  // The last block is included, so 4 to 5 means two blocks of 0x1000 bytes, each read in two
  // pieces of 0x800.
  ASSERT_EQ(loader.DumpFlashToFile(path.c_str(), 4, 5, OutputFileMode::kReplace), kSuccess);
  EXPECT_EQ(test_support::ReadFileBytes(path), expected);
  const uint32_t blocks[] = {4, 4, 5, 5};
  for (int i = 0; i < 4; ++i) EXPECT_EQ(transport.sent[i], P::Packet(0xDD, 0, P::Words({blocks[i], 0x800})));

  // A failure part way keeps the blocks read before it and is the result.
  const std::string other = dir.File("failed.bin");
  transport.Then(P::Reply(0xCD, Pattern(0x800, 0)));
  // The refusal comes halfway through block 0. The piece already received stays in the file, so a
  // failed dump can end inside a block.
  transport.Then(P::Reply(0xCE));
  EXPECT_EQ(loader.DumpFlashToFile(other.c_str(), 0, 1, OutputFileMode::kReplace), 4);
  EXPECT_EQ(test_support::ReadFileBytes(other), Pattern(0x800, 0));
}

// A NOR loader takes byte addresses: the first and last values are the
// range's addresses and every piece is read at its own address.
TEST_F(LoaderReadsTest, BlockDumpOnAByteAddressedMapReadsTheAddressRange) {
  MaxPayload(0x800);
  map.sectorSize = 0x1000;
  const std::string path = dir.File("range.bin");
  const Bytes first = Pattern(0x800, 1), second = Pattern(0x201, 2);
  transport.Then(P::Reply(0xCD, first));
  transport.Then(P::Reply(0xCD, second));
  // Both ends are included, so the range holds 0xA00 + 1 = 0xA01 bytes, read as 0x800 and 0x201.
  // It is not rounded up to the 0x1000 sector size.
  ASSERT_EQ(loader.DumpFlashToFile(path.c_str(), 0x1000, 0x1A00, OutputFileMode::kReplace), kSuccess);
  EXPECT_EQ(test_support::ReadFileBytes(path), Concat(first, second));
  ASSERT_EQ(transport.sent.size(), 2u);
  EXPECT_EQ(transport.sent[0], P::Packet(0xDD, 0, P::Words({0x1000, 0x800})));
  EXPECT_EQ(transport.sent[1], P::Packet(0xDD, 0, P::Words({0x1800, 0x201})));
}

// ---------------------------------------------------------------- encrypted dumps

TEST_F(LoaderReadsTest, WholeDeviceDumpBuildsTheContainer) {
  MaxPayload(0x100);
  map.sectorSize = 0x200;
  // Integer division makes the order matter: 0x300 / 64 is 12, times 16 is 0xC0. A raw piece is
  // therefore three quarters of the payload, rounded down to a multiple of 16, not the payload
  // less 64 that the other dumps use.
  const uint32_t piece = 0x100 * 3 / 64 * 16;  // raw on a block-addressed NOR-type map
  map.nand = true;
  const Bytes start = Pattern(16, 1), tail = Pattern(11, 2), key = Pattern(16, 3);
  // The device reports two sectors. Multiplied by the map's sector size of 0x200, this gives the
  // 0x400 bytes announced in the start request and set as the image size.
  transport.Then(P::Reply(0xBB, P::Words({2})));
  transport.Then(Encrypted(0x34, start));
  Bytes dump = start;
  // Two sectors of 0x200 bytes in pieces of `piece` (0xC0) bytes.
  std::vector<std::pair<uint32_t, uint32_t>> requests;
  // Pieces do not cross a sector's end, so each sector is asked for as 0xC0, 0xC0 and 0x80 bytes,
  // which makes six data requests.
  for (uint32_t sector = 0; sector < 2; ++sector)
    for (uint32_t off = 0; off < 0x200; off += piece) requests.push_back({sector, std::min(piece, 0x200 - off)});
  for (size_t i = 0; i < requests.size(); ++i) {
    Bytes bytes = Pattern(requests[i].second, static_cast<uint32_t>(10 + i));
    transport.Then(Encrypted(0x35, bytes));
    dump = Concat(dump, bytes);
  }
  transport.Then(Encrypted(0x36, tail));
  dump = Concat(dump, tail);
  // All three frames answer the single key request. The loader has to wait past the first two
  // without sending again, which the exact packet count below confirms.
  transport.Then({P::Reply(0x06), P::Reply(0x18, P::Text("working")), Encrypted(0x37, key)});
  FileImage image;
  ASSERT_EQ(loader.ReadImage(&image), kSuccess);
  EXPECT_TRUE(image.IsEncrypted());
  EXPECT_EQ(image.GetSize(), 0x400u);
  EXPECT_EQ(transport.sent[0], P::Packet(0xBC, 0, Bytes(8, 0)));
  EXPECT_EQ(transport.sent[1], P::Packet(0x30, 0, P::Words({0x400})));
  for (size_t i = 0; i < requests.size(); ++i)
    EXPECT_EQ(transport.sent[2 + i], P::Packet(0x31, 0, P::Words({requests[i].first, requests[i].second})));
  EXPECT_EQ(transport.sent[2 + requests.size()], P::Packet(0x32, 0, P::Words({0, piece})));
  EXPECT_EQ(transport.sent[3 + requests.size()], P::Packet(0x33, 0, P::Words({0, piece})));
  EXPECT_EQ(transport.sent.size(), 4 + requests.size());
  const std::string path = dir.File("device.cdump");
  ASSERT_EQ(image.SaveFile(path.c_str(), OutputFileMode::kReplace), kSuccess);
  // The dump section is the start record, the six data pieces and the finish record joined in
  // order: 16 + 0x400 + 11 = 1051 bytes, an odd length that also exercises the padding.
  EXPECT_EQ(test_support::ReadFileBytes(path), Container(dump, key));
  EXPECT_TRUE(notifier.HasMessage("Requesting data: 1:0x180, 0x80 bytes", 4));
}

TEST_F(LoaderReadsTest, ReadImageRefusesEmmcAndLyingSectorCounts) {
  map.configType = 2;
  FileImage image;
  // The refusal depends only on the map, so it must come before anything is sent.
  EXPECT_EQ(loader.ReadImage(&image), 105);
  EXPECT_TRUE(transport.sent.empty());
  map.configType = 0;
  // The product is exactly 0x100000000, one more than 32 bits can hold, and would wrap to 0. The
  // loader must stop after this one query, before starting a session.
  transport.Then(P::Reply(0xBB, P::Words({0x00100000})));  // 4 GiB of 4 KiB sectors
  EXPECT_EQ(loader.ReadImage(&image), 14);
  EXPECT_EQ(transport.sent.size(), 1u);
}

TEST_F(LoaderReadsTest, OversizedEncryptedLengthFailsAfterTheFirstPiece) {
  MaxPayload(0x100);
  FileImage image;
  MakeImage(&image, {MemoryRegion(0x1000, 0x400, false)}, 0x400);
  image.SetEncrypted(true);
  transport.Then(Encrypted(0xE8, {}));
  // The resize keeps the length word and fills the rest with zeros, so the reply claims far more
  // bytes than the 0xF0 that follow the word.
  Bytes big = P::Words({16361});
  big.resize(0xF4, 0);
  transport.Then(P::Reply(0xE9, big));
  EXPECT_EQ(loader.DumpFlash(&image, FlashDumpSession::kCrypted, 0), 14);
  EXPECT_EQ(transport.sent.size(), 2u);
  EXPECT_TRUE(notifier.HasMessage("Length field of CRYPTED_FLASH_DUMP_RESPONSE is too big.", 4));
  // A length within the limit but past the reply is refused the same way.
  transport.Then(Encrypted(0xE8, {}));
  // Claims 100 bytes but only the four of the second word follow. The same image is used again,
  // which shows that a failed session does not block a new one.
  transport.Then(P::Reply(0xE9, P::Words({100, 1})));
  EXPECT_EQ(loader.DumpFlash(&image, FlashDumpSession::kCrypted, 0), 14);
}

TEST_F(LoaderReadsTest, OverflowRepeatsTheDumpWithSmallPiecesAndKeepsOnlyThatSession) {
  MaxPayload(0x2000);
  FileImage image;
  image.SetEncrypted(true);
  MakeImage(&image, {MemoryRegion(0x10000, 0x2000, false)}, 0x2000);
  // Leaves 64 bytes of the payload free and rounds down to a multiple of 16: 8128 here. The
  // 0x2000-byte region would therefore need two requests even at the normal size.
  const uint32_t normal = (0x2000 - 64) / 16 * 16;
  // This start record belongs to the session that overflows. Its pattern differs from that of
  // `head`, so any leftover in the saved container would show up in the final comparison.
  transport.Then(Encrypted(0xE8, Pattern(8, 1)));
  transport.Then(P::Reply(0x11));
  const Bytes head = Pattern(8, 2), a = Pattern(4096, 3), b = Pattern(4096, 4), tail = Pattern(5, 5),
              key = Pattern(16, 6);
  transport.Then(Encrypted(0xE8, head));
  transport.Then(Encrypted(0xE9, a));
  transport.Then(Encrypted(0xE9, b));
  transport.Then(Encrypted(0xEA, tail));
  transport.Then(Encrypted(0xEC, key));
  ASSERT_EQ(loader.DumpFlash(&image, FlashDumpSession::kCrypted, 0), kSuccess);
  EXPECT_EQ(P::Word(transport.sent[1], 4), normal);
  // The repeat opens a new session with its own start request and reads from the region's first
  // address again, now 4096 bytes at a time. The finish and key requests of the overflowed session
  // are not sent.
  EXPECT_EQ(transport.sent[3], P::Packet(0xE5, 0, P::Words({0x10000, 4096})));
  EXPECT_EQ(transport.sent[4], P::Packet(0xE5, 0, P::Words({0x11000, 4096})));
  EXPECT_EQ(transport.sent[6], P::Packet(0xEB, 0, P::Words({0, 4096})));
  const std::string path = dir.File("fs.cdump");
  ASSERT_EQ(image.SaveFile(path.c_str(), OutputFileMode::kReplace), kSuccess);
  EXPECT_EQ(test_support::ReadFileBytes(path), Container(Concat(Concat(Concat(head, a), b), tail), key));
}

// `step` is also the number of good replies queued before the failing one.
struct SessionFailure {
  const char* name;
  int step;  // 0 start, 1 data, 2 finish, 3 key
  Bytes reply;
  ResultCode result;
  const char* message;
};

class DumpSessionFailureTest : public LoaderReadsTest, public ::testing::WithParamInterface<SessionFailure> {};

TEST_P(DumpSessionFailureTest, RefusalsEndTheSessionAndLeaveTheImageWithoutADump) {
  MaxPayload(0x100);
  FileImage image;
  image.SetEncrypted(true);
  MakeImage(&image, {MemoryRegion(0x1000, 0x40, false)}, 0x40);
  const SessionFailure& c = GetParam();
  // The 0x40-byte region fits in one piece, so a session has exactly one data request and the
  // array index matches the step.
  const Bytes good[] = {Encrypted(0xE8, Pattern(4, 0)), Encrypted(0xE9, Pattern(0x40, 1)),
                        Encrypted(0xEA, Pattern(4, 2))};
  for (int i = 0; i < c.step; ++i) transport.Then(good[i]);
  transport.Then(c.reply);
  // Calls the single-session method directly, so an overflow comes back as 102. Going through
  // DumpFlash would start the repeat with small pieces instead.
  EXPECT_EQ(loader.EncryptedFlashDump(&image, FlashDumpSession::kCrypted, 0, DumpPieces::kNormal), c.result);
  EXPECT_TRUE(notifier.AnyMessageContains(c.message)) << c.message;
  // Start and data records may already have been received, but without the key they must not be
  // saved as a dump, and no file may be left behind.
  EXPECT_NE(image.SaveFile(dir.File("none.cdump").c_str(), OutputFileMode::kReplace), kSuccess);
  EXPECT_FALSE(test_support::FileExists(dir.File("none.cdump")));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DumpSessionFailureTest,
    ::testing::Values(SessionFailure{"StartDumpError", 0, P::Reply(0xE7, P::Words({9})), 14,
                                     "CRYPTED_(RAW)DUMP_START failed with CDUMP_ERROR_CODE 9."},
                      SessionFailure{"StartOther", 0, P::Reply(0x42), 14, "CRYPTED_(RAW)DUMP_START failed"},
                      SessionFailure{"DataOutOfRange", 1, P::Reply(0xCE), 4, "out of range"},
                      SessionFailure{"DataAlignment", 1, P::Reply(0xCF), 4, "not a multiple of a DWORD"},
                      SessionFailure{"DataOverflow", 1, P::Reply(0x11), 102, "Failure: overflow"},
                      SessionFailure{"DataDumpError", 1, P::Reply(0xE7, P::Words({3})), 14,
                                     "CRYPTED_FLASH_DUMP failed with CDUMP_ERROR_CODE 3."},
                      SessionFailure{"FinishDumpError", 2, P::Reply(0xE7, P::Words({5})), 14,
                                     "CRYPTED_(RAW)DUMP_FINISH failed with CDUMP_ERROR_CODE 5."},
                      SessionFailure{"KeyDumpError", 3, P::Reply(0xE7, P::Words({7})), 14,
                                     "CRYPTED_(RAW)DUMP_GETKEY failed with CDUMP_ERROR_CODE 7."},
                      SessionFailure{"KeyTimeout", 3, Bytes(), 15, "Command failed due to timeout"}),
    [](const ::testing::TestParamInfo<SessionFailure>& i) { return std::string(i.param.name); });

TEST_F(LoaderReadsTest, KeyThatNeverArrivesFailsAfter76Replies) {
  MaxPayload(0x100);
  FileImage image;
  image.SetEncrypted(true);
  MakeImage(&image, {MemoryRegion(0x1000, 0x40, false)}, 0x40);
  transport.Then(Encrypted(0xE8, {}));
  transport.Then(Encrypted(0xE9, Pattern(0x40, 1)));
  transport.Then(Encrypted(0xEA, {}));
  // All 80 frames answer one key request. There are more than the 76 the loader will read, so its
  // own limit ends the wait and not a lack of replies.
  transport.Then(std::vector<Bytes>(80, P::Reply(0x06)));
  EXPECT_EQ(loader.EncryptedFlashDump(&image, FlashDumpSession::kCrypted, 0, DumpPieces::kNormal), 14);
  int waits = 0;
  // The comparison adds 1 for each matching message.
  for (auto& m : notifier.Messages()) waits += m.second == "Waiting for CRYPTED_(RAW)DUMP_GETKEY_RESPONSE";
  EXPECT_EQ(waits, 76);
  EXPECT_EQ(SentWith(0xEB).size(), 1u);
}

TEST_F(LoaderReadsTest, MmcLogDump) {
  MaxPayload(0x200);
  const uint32_t piece = (0x200 - 64) / 16 * 16;
  const Bytes a = Pattern(4, 1), log = Pattern(100, 2), tail = Pattern(3, 3), key = Pattern(16, 4);
  transport.Then(Encrypted(0xE8, a));
  transport.Then(Encrypted(0x38, log));
  transport.Then(Encrypted(0xEA, tail));
  transport.Then(Encrypted(0xEC, key));
  FileImage image;
  image.SetEncrypted(true);
  ASSERT_EQ(image.SetSize(log.size(), DataStorage::kAllocate), kSuccess);
  ASSERT_EQ(loader.EncryptedDump(&image), kSuccess);
  EXPECT_EQ(transport.sent[0], P::Packet(0xE4, 0, P::Words({piece})));
  // The request asks for a full piece of 448 bytes although the image holds 100. The shorter reply
  // is accepted and completes the log.
  EXPECT_EQ(transport.sent[1], P::Packet(0x39, 0, P::Words({1, piece})));
  const std::string path = dir.File("mmc.cdump");
  ASSERT_EQ(image.SaveFile(path.c_str(), OutputFileMode::kReplace), kSuccess);
  EXPECT_EQ(test_support::ReadFileBytes(path), Container(Concat(Concat(a, log), tail), key));
  // A device without the log.
  transport.Then(Encrypted(0xE8, a));
  // The session starts normally, and the device's refusal of the log request is what gives the
  // result 32.
  transport.Then(P::Reply(0x15, {4}));
  FileImage other;
  EXPECT_EQ(loader.EncryptedDump(&other), 32);
  EXPECT_TRUE(notifier.HasMessage("Failure: Not a SanDisk MMC", 2));
}

TEST_F(LoaderReadsTest, KeyWaitWithoutASendResendsOnRequestUnannounced) {
  MaxPayload(0x200);
  const Bytes a = Pattern(4, 1), log = Pattern(100, 2), tail = Pattern(3, 3), key = Pattern(16, 4);
  transport.Then(Encrypted(0xE8, a));
  transport.Then(Encrypted(0x38, log));
  transport.Then(Encrypted(0xEA, tail));
  // A refused first answer makes the next wait one without a send first,
  // which then meets a resend request.
  transport.Then({P::Reply(0x15, {5}), P::Reply(0x19)});
  // Queued on its own, so it is delivered only after the key request has gone out a second time.
  transport.Then(Encrypted(0xEC, key));
  FileImage image;
  image.SetEncrypted(true);
  ASSERT_EQ(image.SetSize(log.size(), DataStorage::kAllocate), kSuccess);
  ASSERT_EQ(loader.EncryptedDump(&image), kSuccess);
  const auto keyRequests = SentWith(0xEB);
  ASSERT_EQ(keyRequests.size(), 2u);
  EXPECT_EQ(keyRequests[0], keyRequests[1]);
  // Two key requests were sent but just one counts as a resend. The repeated packet is identical
  // to the first.
  EXPECT_EQ(loader.GetResendCount(), 1u);
  EXPECT_TRUE(notifier.HasMessage("Retry Requested, Re-Sending (1)...", 2));
  // The resend is reported only by the retry line with its decimal count. No message may use the
  // form that continues with a hexadecimal value.
  for (auto& m : notifier.Messages()) EXPECT_EQ(m.second.find("Re-Sending (0x"), std::string::npos) << m.second;
}

}  // namespace
}  // namespace VTX_PXK
