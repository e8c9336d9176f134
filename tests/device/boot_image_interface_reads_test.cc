// Reads, dumps, the container load and the block programmer over a scripted
// transport: every request built from the command rules, every reply written
// by the test, CRC registers by zlib.
#include "device/boot_image_interface.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <string>

#include "core/file_image.h"
#include "device/device_result.h"
#include "scripted_loader_fixture.h"
#include "temp_dir.h"

namespace VTX_PXK {
namespace {

typedef LoaderPackets P;

Bytes Pattern(size_t n, uint32_t seed) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>((i * 131 + seed) ^ (i >> 7));
  return b;
}

Bytes Concat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

/// An encrypted reply: the u32 length and the bytes.
Bytes Encrypted(uint8_t code, const Bytes& bytes) {
  Bytes p = P::Words({static_cast<uint32_t>(bytes.size())});
  return P::Reply(code, Concat(p, bytes));
}

void PutBE(Bytes* b, uint32_t v) {
  for (int i = 3; i >= 0; --i) b->push_back(static_cast<uint8_t>(v >> (8 * i)));
}

/// The encrypted-dump container written from its layout rules.
Bytes Container(const Bytes& dump, const Bytes& key) {
  Bytes body = {'V', 'X', 'D', 'M', 'E', 'D', 'M', 'P'};
  PutBE(&body, static_cast<uint32_t>(dump.size()));
  body = Concat(body, dump);
  if (dump.size() % 2) body.push_back(0);
  body = Concat(body, {'E', 'K', 'E', 'Y'});
  PutBE(&body, static_cast<uint32_t>(key.size()));
  body = Concat(body, key);
  if (key.size() % 2) body.push_back(0);
  Bytes out = {'F', 'O', 'R', 'M'};
  PutBE(&out, static_cast<uint32_t>(body.size()));
  return Concat(out, body);
}

/// The CRC-32 register after `data`, from the register before (no complements).
uint32_t Register(uint32_t before, const Bytes& data) {
  return ~static_cast<uint32_t>(crc32(~before, data.data(), static_cast<uInt>(data.size())));
}

class LoaderReadsTest : public ScriptedLoaderTest {
 protected:
  /// Packets whose max payload is `payload` bytes.
  void MaxPayload(uint32_t payload) { transport.maxPacket = payload + 16; }
  void MakeImage(FileImage* image, const std::vector<MemoryRegion>& regions, uint64_t bytes) {
    ASSERT_EQ(image->SetNumRegions(static_cast<uint32_t>(regions.size())), 0);
    for (size_t i = 0; i < regions.size(); ++i) ASSERT_EQ(image->SetRegion(static_cast<uint32_t>(i), regions[i]), 0);
    ASSERT_EQ(image->SetSize(bytes, DataStorage::kAllocate), 0);
  }
  Bytes ImageBytes(FileImage* image) { return Bytes(image->GetData(), image->GetData() + image->GetSize()); }
  test_support::TempDir dir;
};

// ---------------------------------------------------------------- plain reads

TEST_F(LoaderReadsTest, RamRegionIsReadInFullPiecesAndOneExactTail) {
  MaxPayload(0x80);
  const Bytes ram = Pattern(0x91, 5);
  FileImage image;
  MakeImage(&image, {MemoryRegion(0x80000000u, 0x90, false), MemoryRegion(0x90000000u, 1, false)}, 0x91);
  transport.Then(P::Reply(0xC6, Bytes(ram.begin(), ram.begin() + 0x80)));
  transport.Then(P::Reply(0xC6, Bytes(ram.begin() + 0x80, ram.begin() + 0x90)));
  transport.Then(P::Reply(0xC6, Bytes(ram.begin() + 0x90, ram.end())));
  ASSERT_EQ(loader.DumpRam(&image), 0);
  ASSERT_EQ(transport.sent.size(), 3u);
  EXPECT_EQ(transport.sent[0], P::Packet(0xD6, 0, P::Words({0x80000000u, 0x80})));
  EXPECT_EQ(transport.sent[1], P::Packet(0xD6, 0, P::Words({0x80000080u, 0x10})));
  EXPECT_EQ(transport.sent[2], P::Packet(0xD6, 0, P::Words({0x90000000u, 1})));
  EXPECT_EQ(ImageBytes(&image), ram);
  EXPECT_TRUE(notifier.HasMessage("Dumping Ram: 0x80000000 - 0x8000008F", 3));
  EXPECT_TRUE(notifier.HasMessage("Requesting data: 0x80000080, 0x00000010 bytes", 4));
}

struct LyingReadCase {
  const char* name;
  Bytes reply;
  ResultCode result;
  const char* message;
};

class LyingReadTest : public LoaderReadsTest, public ::testing::WithParamInterface<LyingReadCase> {};

TEST_P(LyingReadTest, FlashDumpRefusalsAndWrongLengthsNeverOverrun) {
  uint8_t destination[0x20];
  std::memset(destination, 0xAA, sizeof(destination));
  transport.Then(GetParam().reply);
  EXPECT_EQ(loader.FlashDump(destination, 0x1000, 0x10), GetParam().result);
  EXPECT_TRUE(notifier.AnyMessageContains(GetParam().message)) << GetParam().message;
  for (size_t i = 0x10; i < sizeof(destination); ++i) ASSERT_EQ(destination[i], 0xAA);
}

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
    const bool marked = s != 1 && s != 4 && s != 9;
    const uint32_t marker = marked ? 0xDA7ABA5Eu : 0x12345678u;
    for (int i = 0; i < 4; ++i) sector[i] = static_cast<uint8_t>(marker >> (8 * i));
    transport.Then(P::Reply(0xCD, Bytes(sector.begin(), sector.begin() + 0x80)));
    if (marked) {
      transport.Then(P::Reply(0xCD, Bytes(sector.begin() + 0x80, sector.end())));
      expected = Concat(expected, sector);
    }
  }
  ASSERT_EQ(loader.DumpSectors(&image), 0);
  EXPECT_EQ(image.GetSize(), 7u * 0x100);
  EXPECT_EQ(ImageBytes(&image), expected);
  // Unmarked sectors are left after their first piece.
  EXPECT_EQ(transport.sent.size(), 17u);
  EXPECT_EQ(P::Word(transport.sent[2], 0), 0x2100u);
  EXPECT_EQ(P::Word(transport.sent[3], 0), 0x2200u);
  EXPECT_TRUE(notifier.HasMessage("Dumping Sector: 0x00000021, 0x00000100", 3));
}

TEST_F(LoaderReadsTest, UnitAddressedSectorsRepeatTheirIndexForEachPiece) {
  MaxPayload(0x80);
  map.nand = true;
  map.sectorSize = 0x100;
  FileImage image;
  image.SetUnitSize(0x100);
  MakeImage(&image, {MemoryRegion(7, 2, true)}, 2);
  const Bytes flash = Pattern(0x200, 3);
  for (int i = 0; i < 4; ++i) transport.Then(P::Reply(0xCD, Bytes(flash.begin() + i * 0x80, flash.begin() + (i + 1) * 0x80)));
  ASSERT_EQ(loader.DumpFlash(&image, false, 0), 0);
  ASSERT_EQ(transport.sent.size(), 4u);
  const uint32_t expectedIndex[] = {7, 7, 8, 8};
  for (int i = 0; i < 4; ++i) EXPECT_EQ(P::Word(transport.sent[i], 0), expectedIndex[i]);
  EXPECT_EQ(ImageBytes(&image), flash);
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
  ASSERT_EQ(loader.DumpFlashToFile(path.c_str(), 4, 5, false), 0);
  EXPECT_EQ(test_support::ReadFileBytes(path), expected);
  const uint32_t blocks[] = {4, 4, 5, 5};
  for (int i = 0; i < 4; ++i) EXPECT_EQ(transport.sent[i], P::Packet(0xDD, 0, P::Words({blocks[i], 0x800})));

  // A failure part way keeps the blocks read before it and is the result.
  const std::string other = dir.File("failed.bin");
  transport.Then(P::Reply(0xCD, Pattern(0x800, 0)));
  transport.Then(P::Reply(0xCE));
  EXPECT_EQ(loader.DumpFlashToFile(other.c_str(), 0, 1, false), 4);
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
  ASSERT_EQ(loader.DumpFlashToFile(path.c_str(), 0x1000, 0x1A00, false), 0);
  EXPECT_EQ(test_support::ReadFileBytes(path), Concat(first, second));
  ASSERT_EQ(transport.sent.size(), 2u);
  EXPECT_EQ(transport.sent[0], P::Packet(0xDD, 0, P::Words({0x1000, 0x800})));
  EXPECT_EQ(transport.sent[1], P::Packet(0xDD, 0, P::Words({0x1800, 0x201})));
}

// ---------------------------------------------------------------- encrypted dumps

TEST_F(LoaderReadsTest, WholeDeviceDumpBuildsTheContainer) {
  MaxPayload(0x100);
  map.sectorSize = 0x200;
  const uint32_t piece = 0x100 * 3 / 64 * 16;  // raw on a block-addressed NOR-type map
  map.nand = true;
  const Bytes start = Pattern(16, 1), tail = Pattern(11, 2), key = Pattern(16, 3);
  transport.Then(P::Reply(0xBB, P::Words({2})));
  transport.Then(Encrypted(0x34, start));
  Bytes dump = start;
  // Two sectors of 0x200 bytes in pieces of `piece` (0xC0) bytes.
  std::vector<std::pair<uint32_t, uint32_t>> requests;
  for (uint32_t sector = 0; sector < 2; ++sector)
    for (uint32_t off = 0; off < 0x200; off += piece) requests.push_back({sector, std::min(piece, 0x200 - off)});
  for (size_t i = 0; i < requests.size(); ++i) {
    Bytes bytes = Pattern(requests[i].second, static_cast<uint32_t>(10 + i));
    transport.Then(Encrypted(0x35, bytes));
    dump = Concat(dump, bytes);
  }
  transport.Then(Encrypted(0x36, tail));
  dump = Concat(dump, tail);
  transport.Then({P::Reply(0x06), P::Reply(0x18, P::Text("working")), Encrypted(0x37, key)});
  FileImage image;
  ASSERT_EQ(loader.ReadImage(&image), 0);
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
  ASSERT_EQ(image.SaveFile(path.c_str(), OutputFileMode::kReplace), 0);
  EXPECT_EQ(test_support::ReadFileBytes(path), Container(dump, key));
  EXPECT_TRUE(notifier.HasMessage("Requesting data: 1:0x180, 0x80 bytes", 4));
}

TEST_F(LoaderReadsTest, ReadImageRefusesEmmcAndLyingSectorCounts) {
  map.configType = 2;
  FileImage image;
  EXPECT_EQ(loader.ReadImage(&image), 105);
  EXPECT_TRUE(transport.sent.empty());
  map.configType = 0;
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
  Bytes big = P::Words({16361});
  big.resize(0xF4, 0);
  transport.Then(P::Reply(0xE9, big));
  EXPECT_EQ(loader.DumpFlash(&image, false, 0), 14);
  EXPECT_EQ(transport.sent.size(), 2u);
  EXPECT_TRUE(notifier.HasMessage("Length field of CRYPTED_FLASH_DUMP_RESPONSE is too big.", 4));
  // A length within the limit but past the reply is refused the same way.
  transport.Then(Encrypted(0xE8, {}));
  transport.Then(P::Reply(0xE9, P::Words({100, 1})));
  EXPECT_EQ(loader.DumpFlash(&image, false, 0), 14);
}

TEST_F(LoaderReadsTest, OverflowRepeatsTheDumpWithSmallPiecesAndKeepsOnlyThatSession) {
  MaxPayload(0x2000);
  FileImage image;
  image.SetEncrypted(true);
  MakeImage(&image, {MemoryRegion(0x10000, 0x2000, false)}, 0x2000);
  const uint32_t normal = (0x2000 - 64) / 16 * 16;
  transport.Then(Encrypted(0xE8, Pattern(8, 1)));
  transport.Then(P::Reply(0x11));
  const Bytes head = Pattern(8, 2), a = Pattern(4096, 3), b = Pattern(4096, 4), tail = Pattern(5, 5), key = Pattern(16, 6);
  transport.Then(Encrypted(0xE8, head));
  transport.Then(Encrypted(0xE9, a));
  transport.Then(Encrypted(0xE9, b));
  transport.Then(Encrypted(0xEA, tail));
  transport.Then(Encrypted(0xEC, key));
  ASSERT_EQ(loader.DumpFlash(&image, false, 0), 0);
  EXPECT_EQ(P::Word(transport.sent[1], 4), normal);
  EXPECT_EQ(transport.sent[3], P::Packet(0xE5, 0, P::Words({0x10000, 4096})));
  EXPECT_EQ(transport.sent[4], P::Packet(0xE5, 0, P::Words({0x11000, 4096})));
  EXPECT_EQ(transport.sent[6], P::Packet(0xEB, 0, P::Words({0, 4096})));
  const std::string path = dir.File("fs.cdump");
  ASSERT_EQ(image.SaveFile(path.c_str(), OutputFileMode::kReplace), 0);
  EXPECT_EQ(test_support::ReadFileBytes(path), Container(Concat(Concat(Concat(head, a), b), tail), key));
}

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
  const Bytes good[] = {Encrypted(0xE8, Pattern(4, 0)), Encrypted(0xE9, Pattern(0x40, 1)),
                        Encrypted(0xEA, Pattern(4, 2))};
  for (int i = 0; i < c.step; ++i) transport.Then(good[i]);
  transport.Then(c.reply);
  EXPECT_EQ(loader.EncryptedFlashDump(&image, false, 0, false), c.result);
  EXPECT_TRUE(notifier.AnyMessageContains(c.message)) << c.message;
  EXPECT_NE(image.SaveFile(dir.File("none.cdump").c_str(), OutputFileMode::kReplace), 0);
  EXPECT_FALSE(test_support::FileExists(dir.File("none.cdump")));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DumpSessionFailureTest,
    ::testing::Values(
        SessionFailure{"StartDumpError", 0, P::Reply(0xE7, P::Words({9})), 14,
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
  transport.Then(std::vector<Bytes>(80, P::Reply(0x06)));
  EXPECT_EQ(loader.EncryptedFlashDump(&image, false, 0, false), 14);
  int waits = 0;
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
  ASSERT_EQ(image.SetSize(log.size(), DataStorage::kAllocate), 0);
  ASSERT_EQ(loader.EncryptedDump(&image), 0);
  EXPECT_EQ(transport.sent[0], P::Packet(0xE4, 0, P::Words({piece})));
  EXPECT_EQ(transport.sent[1], P::Packet(0x39, 0, P::Words({1, piece})));
  const std::string path = dir.File("mmc.cdump");
  ASSERT_EQ(image.SaveFile(path.c_str(), OutputFileMode::kReplace), 0);
  EXPECT_EQ(test_support::ReadFileBytes(path), Container(Concat(Concat(a, log), tail), key));
  // A device without the log.
  transport.Then(Encrypted(0xE8, a));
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
  transport.Then(Encrypted(0xEC, key));
  FileImage image;
  image.SetEncrypted(true);
  ASSERT_EQ(image.SetSize(log.size(), DataStorage::kAllocate), 0);
  ASSERT_EQ(loader.EncryptedDump(&image), 0);
  const auto keyRequests = SentWith(0xEB);
  ASSERT_EQ(keyRequests.size(), 2u);
  EXPECT_EQ(keyRequests[0], keyRequests[1]);
  EXPECT_EQ(loader.GetResendCount(), 1u);
  EXPECT_TRUE(notifier.HasMessage("Retry Requested, Re-Sending (1)...", 2));
  for (auto& m : notifier.Messages()) EXPECT_EQ(m.second.find("Re-Sending (0x"), std::string::npos) << m.second;
}

// ---------------------------------------------------------------- container load

/// A container file: `prefix` bytes of something else, then the payload.
class FakeContainer : public LoaderContainer {
 public:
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

class LoaderContainerTest : public LoaderReadsTest {
 protected:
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
  for (int i = 0; i < 3; ++i) transport.Then(P::Reply(0xDF));
  transport.Then(P::Reply(0x06));
  transport.Then(P::Reply(0x06));
  ASSERT_EQ(loader.LoadTESK(&container, false), 0);
  ASSERT_EQ(transport.sent.size(), 5u);
  const uint32_t pieces[] = {0x108, 0x108, 0x40};
  for (uint32_t i = 0, at = 0; i < 3; at += pieces[i], ++i)
    EXPECT_EQ(transport.sent[i],
              P::Packet(0xF7, 0, Concat(P::Words({i, 0}), Bytes(payload.begin() + at, payload.begin() + at + pieces[i]))));
  Bytes trailerPayload = {static_cast<uint8_t>(600 & 0xFF), static_cast<uint8_t>(600 >> 8)};
  trailerPayload = Concat(trailerPayload, container.trailer);
  trailerPayload.resize(16368, 0);
  EXPECT_EQ(transport.sent[3], P::Packet(0xF9, 0x40, trailerPayload));
  EXPECT_EQ(transport.sent[4], P::Packet(0xC0, 0x40, {}));
  EXPECT_TRUE(notifier.HasMessage("Programming Flash. Filesize: 592 total bytes", 3));
  EXPECT_FALSE(notifier.AnyMessageContains("retries requested"));
}

TEST_F(LoaderContainerTest, EmptyTrailerSendsOnlyComplete) {
  Write(Pattern(10, 1));
  container.partition = 2;
  transport.Then(P::Reply(0xDF));
  transport.Then(P::Reply(0x06));
  ASSERT_EQ(loader.LoadTESK(&container, false), 0);
  EXPECT_EQ(transport.Commands(), (std::vector<uint8_t>{0xF8, 0xC0}));
}

TEST_F(LoaderContainerTest, ResendOfPacketFiveCarriesItsCountAndIsReported) {
  MaxPayload(0x100);
  Write(Pattern(0x100 * 6, 1));
  for (int i = 0; i < 5; ++i) transport.Then(P::Reply(0xDF));
  transport.Then(P::Reply(0x19));
  transport.Then(P::Reply(0xDF));
  transport.Then(P::Reply(0x06));
  ASSERT_EQ(loader.LoadTESK(&container, false), 0);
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
    transport.sent.clear();
    container.partition = c.partition;
    if (c.index >= 0) transport.Then(P::Reply(0xDE));
    transport.Then(P::Reply(0xDF));
    transport.Then(P::Reply(0x06));
    ASSERT_EQ(loader.LoadTESK(&container, c.flag), 0);
    if (c.index < 0) {
      EXPECT_EQ(transport.Commands(), (std::vector<uint8_t>{c.command, 0xC0}));
      continue;
    }
    EXPECT_EQ(transport.Commands(), (std::vector<uint8_t>{0xEE, c.command, 0xC0}));
    const Bytes erase = transport.sent[0];
    EXPECT_EQ(P::Word(erase, 0), map.dyrRegions[static_cast<size_t>(c.index)].GetStart());
    EXPECT_EQ(P::Word(erase, 4), map.sectorSize) << "only the first sector";
    EXPECT_EQ(P::Word(erase, 28), 1u) << "erase mode 1";
    EXPECT_TRUE(notifier.HasMessage(
        "Corrupting opposite DYR partition " + std::to_string(c.index) + ", on archive load", 3));
  }
  // A map without the other partition loads without erasing; a refused
  // erase ends the load before any data.
  map.dyrRegions.resize(1);
  transport.sent.clear();
  container.partition = 0;
  transport.Then(P::Reply(0xDF));
  transport.Then(P::Reply(0x06));
  ASSERT_EQ(loader.LoadTESK(&container, true), 0);
  EXPECT_EQ(transport.Commands(), (std::vector<uint8_t>{0xF7, 0xC0}));
  transport.sent.clear();
  container.partition = 1;
  transport.Then(P::Reply(0xD4));
  EXPECT_EQ(loader.LoadTESK(&container, true), 141);
  EXPECT_EQ(transport.Commands(), (std::vector<uint8_t>{0xEE}));
}

struct NakCase {
  uint32_t word;
  ResultCode result;
  const char* message;
};

class ContainerNakTest : public LoaderContainerTest, public ::testing::WithParamInterface<NakCase> {};

TEST_P(ContainerNakTest, NakWordsMapToTheirCodes) {
  Write(Pattern(40, 1));
  transport.Then(P::Reply(0x15, P::Words({GetParam().word})));
  EXPECT_EQ(loader.LoadTESK(&container, false), GetParam().result);
  EXPECT_TRUE(notifier.HasMessage(GetParam().message, 1)) << GetParam().message;
  EXPECT_EQ(transport.sent.size(), 1u);  // data packets are not retried
}

INSTANTIATE_TEST_SUITE_P(Words, ContainerNakTest,
                         ::testing::Values(NakCase{2, 43, "TESK Load reports MCT mismatch or bad MCT."},
                                           NakCase{6, 129, "TESK Load reports TESK source is not compatible with the device"},
                                           NakCase{10, 73, "TESK Load reports problem with the TESK signature."},
                                           NakCase{11, 14, "TESK Load reports unexpected request type."},
                                           NakCase{99, 2, "TESK Load encountered an internal error."}));

TEST_F(LoaderContainerTest, RefusalsFilesAndTrailerLimits) {
  Write(Pattern(40, 1));
  transport.Then(P::Reply(0xD4));
  EXPECT_EQ(loader.LoadTESK(&container, false), 141);
  transport.Then(P::Reply(0x42));
  EXPECT_EQ(loader.LoadTESK(&container, false), 4);
  EXPECT_TRUE(notifier.HasMessage("Unexpected frame", 2));

  container.trailer.assign(16367, 1);
  transport.Then(P::Reply(0xDF));
  EXPECT_EQ(loader.LoadTESK(&container, false), 2);
  EXPECT_TRUE(notifier.HasMessage("TESK signature trailer is larger than BootImage SignatureTrailerReq buffer", 1));
  container.trailer.clear();

  container.size = 400;  // more than the file holds
  transport.Then(P::Reply(0xDF));
  EXPECT_EQ(loader.LoadTESK(&container, false), 19);
  EXPECT_TRUE(notifier.HasMessage("Failed to read from TESK to send to device", 1));
  container.path = dir.File("missing.tesk");
  EXPECT_EQ(loader.LoadTESK(&container, false), 17);
  EXPECT_TRUE(notifier.HasMessage("Failed to open TESK to send to device", 1));
}

// ---------------------------------------------------------------- programming from a file

class ProgramFromFileTest : public LoaderReadsTest {
 protected:
  ProgramFromFileTest() {
    MaxPayload(0x100);
    map.nand = true;  // a block-addressed loader unless a test says otherwise
    map.sectorSize = 0x200;  // the block size
  }
  /// Answers as a byte-addressed (NOR) device holding `flash` from `base`:
  /// erases fill with 0xFF, data lands at its address, CRCs run over it.
  void NorDevice(uint32_t base, Bytes* flash) {
    transport.responder = [this, base, flash](const Bytes& sent) {
      const uint8_t code = sent[2];
      const uint32_t at = P::Word(sent, 0) - base;
      if (code == 0xEE) {
        std::fill(flash->begin() + at, flash->begin() + at + P::Word(sent, 4), 0xFF);
        transport.replies.push_back(P::Reply(0xDE, P::Words({1})));
      }
      if (code == 0xFD) {
        const Bytes payload = P::PayloadOf(sent);
        std::copy(payload.begin() + 8, payload.end(), flash->begin() + at);
        transport.replies.push_back(P::Reply(0xDF));
      }
      if (code == 0xC0) transport.replies.push_back(P::Reply(0x06));
      if (code == 0xDC) {
        crcBlocks.push_back(P::Word(sent, 0));
        const Bytes data(flash->begin() + at, flash->begin() + at + P::Word(sent, 4));
        transport.replies.push_back(P::Reply(0xCC, P::Words({Register(P::Word(sent, 8), data)})));
      }
    };
  }
  /// Answers every request as a device holding what it is sent would,
  /// CRC requests over `blocks` (one block each) from the register given.
  void Device(std::vector<Bytes> blocks, int wrongBlock = -1) {
    transport.responder = [this, blocks, wrongBlock](const Bytes& sent) {
      const uint8_t code = sent[2];
      if (code == 0xEE) transport.replies.push_back(P::Reply(0xDE, P::Words({1})));
      if (code == 0xFD) transport.replies.push_back(P::Reply(0xDF));
      if (code == 0xC0) transport.replies.push_back(P::Reply(0x06));
      if (code == 0xDC) {
        const uint32_t block = P::Word(sent, 0) - 10;
        crcBlocks.push_back(block + 10);
        Bytes data = blocks[block];
        if (static_cast<int>(block) == wrongBlock) data[7] ^= 1;
        transport.replies.push_back(P::Reply(0xCC, P::Words({Register(P::Word(sent, 8), data)})));
      }
    };
  }
  std::vector<uint32_t> crcBlocks;
};

TEST_F(ProgramFromFileTest, ThreeBlocksAreVerifiedEachAfterTheNextAndTheLastAfterComplete) {
  const Bytes file = Pattern(0x400 + 100, 1);  // ends 100 bytes into the third block
  const std::string path = dir.File("fs.bin");
  test_support::WriteFileBytes(path, Concat(Bytes(0x30, 0), file));
  Bytes third(file.begin() + 0x400, file.end());
  third.resize(0x200, 0xFF);
  Device({Bytes(file.begin(), file.begin() + 0x200), Bytes(file.begin() + 0x200, file.begin() + 0x400), third});
  ASSERT_EQ(loader.ProgramFlashFromFile(path.c_str(), 10, 0, 0x30, true), 0);
  EXPECT_EQ(transport.Commands(), (std::vector<uint8_t>{0xEE, 0xFD, 0xFD, 0xEE, 0xFD, 0xFD, 0xDC, 0xEE, 0xFD, 0xDC,
                                                        0xC0, 0xDC}));
  EXPECT_EQ(crcBlocks, (std::vector<uint32_t>{10, 11, 12}));
  EXPECT_EQ(transport.sent[0], P::Packet(0xEE, 0, P::Words({10, 0x200, 0, 0, 0, 0, 0, 1, 1})));
  // The third block's only piece: 100 bytes sent, the rest of the piece blank.
  const Bytes last = SentWith(0xFD).back();
  EXPECT_EQ(last, P::Packet(0xFD, 0, Concat(P::Words({12, 0x100 - 100}), Bytes(file.begin() + 0x400, file.end()))));
  // The range shown adds the end position in the file, offset included.
  EXPECT_TRUE(notifier.HasMessage("Programming Flash: 0x00001400 - 0x00001893", 3));
  EXPECT_TRUE(notifier.HasMessage("FLASH_DATA Block 12, offset: 0x00000000, 0x64 bytes with (0x9C FF)", 4));
}

TEST_F(ProgramFromFileTest, BlockLimitAndSingleBlockVerification) {
  const Bytes file = Pattern(0x800, 2);
  const std::string path = dir.File("big.bin");
  test_support::WriteFileBytes(path, file);
  Device({Bytes(file.begin(), file.begin() + 0x200)});
  ASSERT_EQ(loader.ProgramFlashFromFile(path.c_str(), 10, 10, 0, true), 0);
  EXPECT_EQ(SentWith(0xFD).size(), 2u);
  EXPECT_EQ(crcBlocks, (std::vector<uint32_t>{10}));
}

TEST_F(ProgramFromFileTest, CrcMismatchNamesTheBlock) {
  const Bytes file = Pattern(0x600, 3);
  const std::string path = dir.File("fs.bin");
  test_support::WriteFileBytes(path, file);
  std::vector<Bytes> blocks;
  for (int i = 0; i < 3; ++i) blocks.push_back(Bytes(file.begin() + i * 0x200, file.begin() + (i + 1) * 0x200));
  Device(blocks, 1);
  EXPECT_EQ(loader.ProgramFlashFromFile(path.c_str(), 10, 0, 0, true), 50);
  EXPECT_TRUE(notifier.AnyMessageContains("Flash CRC verification failed at block 11, file CRC is 0x"));
  EXPECT_EQ(crcBlocks, (std::vector<uint32_t>{10, 11}));
}

// On a NOR map the values are addresses: each block is the flash sector under
// the current address (the first one from a start inside its sector), erased
// as that sector, written piece by piece at the pieces' own addresses and
// verified over its byte range.
TEST_F(ProgramFromFileTest, OnAByteAddressedMapBlocksAreSectorsAtTheirAddresses) {
  map.nand = false;
  Bytes flash(0x1000, 0x00);
  NorDevice(0x2000, &flash);
  const Bytes file = Pattern(0x300, 6);
  const std::string path = dir.File("nor.bin");
  test_support::WriteFileBytes(path, file);
  ASSERT_EQ(loader.ProgramFlashFromFile(path.c_str(), 0x2100, 0, 0, true), 0);
  EXPECT_EQ(transport.Commands(), (std::vector<uint8_t>{0xEE, 0xFD, 0xEE, 0xFD, 0xFD, 0xDC, 0xC0, 0xDC}));
  const std::vector<Bytes> erases = SentWith(0xEE), data = SentWith(0xFD);
  EXPECT_EQ(P::Word(erases[0], 0), 0x2000u);
  EXPECT_EQ(P::Word(erases[0], 4), 0x200u);
  EXPECT_EQ(P::Word(erases[1], 0), 0x2200u);
  EXPECT_EQ(P::Word(data[0], 0), 0x2100u);
  EXPECT_EQ(P::Word(data[1], 0), 0x2200u);
  EXPECT_EQ(P::Word(data[2], 0), 0x2300u);
  EXPECT_EQ(crcBlocks, (std::vector<uint32_t>{0x2100, 0x2200}));
  EXPECT_EQ(Bytes(flash.begin() + 0x100, flash.begin() + 0x400), file);
  EXPECT_EQ(Bytes(flash.begin(), flash.begin() + 0x100), Bytes(0x100, 0xFF)) << "the first sector is erased whole";
  EXPECT_TRUE(notifier.HasMessage("Programming Flash: 0x00002100 - 0x000023FF", 3));

  // A last address limits the bytes taken from the file.
  transport.sent.clear();
  crcBlocks.clear();
  ASSERT_EQ(loader.ProgramFlashFromFile(path.c_str(), 0x2800, 0x28FF, 0, true), 0);
  EXPECT_EQ(SentWith(0xFD).size(), 1u);
  EXPECT_EQ(crcBlocks, (std::vector<uint32_t>{0x2800}));
  EXPECT_EQ(Bytes(flash.begin() + 0x800, flash.begin() + 0x900), Bytes(file.begin(), file.begin() + 0x100));

  // An address past the flash is refused before anything is sent.
  transport.sent.clear();
  EXPECT_EQ(loader.ProgramFlashFromFile(path.c_str(), map.flashEnd, 0, 0, false), 4);
  EXPECT_TRUE(transport.sent.empty());
  EXPECT_TRUE(notifier.HasMessage("The flash region specified is out of range.  Check Address and length", 1));
}

TEST_F(ProgramFromFileTest, UnexpectedDataReplyRewritesTheBlockAndRefusalsStop) {
  const Bytes file = Pattern(0x300, 4);
  const std::string path = dir.File("fs.bin");
  test_support::WriteFileBytes(path, file);
  transport.Then(P::Reply(0xDE, P::Words({1})));
  transport.Then(P::Reply(0xDF));
  transport.Then(P::Reply(0x77));  // second piece of block 0 lost
  transport.Then(P::Reply(0xDE, P::Words({1})));
  transport.Then(P::Reply(0xDF));
  transport.Then(P::Reply(0xDF));
  transport.Then(P::Reply(0x42));  // an unexpected erase reply is ignored
  transport.Then(P::Reply(0xD4));
  EXPECT_EQ(loader.ProgramFlashFromFile(path.c_str(), 0, 0, 0, false), 141);
  EXPECT_EQ(transport.Commands(), (std::vector<uint8_t>{0xEE, 0xFD, 0xFD, 0xEE, 0xFD, 0xFD, 0xEE, 0xFD}));
  EXPECT_EQ(loader.ProgramFlashFromFile(nullptr, 0, 0, 0, false), 4);
  EXPECT_EQ(loader.ProgramFlashFromFile(dir.File("none").c_str(), 0, 0, 0, false), 17);
}

}  // namespace
}  // namespace VTX_PXK
