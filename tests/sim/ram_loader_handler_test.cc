/*
 * Drives the simulated RAM loader through its packet channel and checks each reply's code, payload
 * and effect on the device. A test creates a device file from a profile, is uploaded into the
 * loader by LoaderFixture, and then sends framed requests one at a time. The helpers below build
 * request payloads and work out the expected digests and CRC registers independently of the
 * loader. Requests within a test build on each other: erase comes before data, a dump session
 * opens before its pieces, and a restart shows what was saved. NOR requests name byte addresses,
 * while NAND and eMMC requests name block numbers. The last tests check the catalog of known
 * loader images.
 */
#include "sim/ram_loader_handler.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>
#include <zlib.h>

#include <cstring>
#include <fstream>

#include "fixtures/form_container_fixtures.h"
#include "loader_test_support.h"
#include "sim/loader_catalog.h"

namespace VTX_PXK {
namespace {

using namespace simtest;

// The reply code of a refusal that has no code of its own; its payload may carry a word or a
// status byte with the reason.
constexpr uint8_t kNak = 0x15;
// The first NOR address. The flash is 16 MiB, so its last byte is at 0x01FFFFFF, and contents in
// the device file count from 0 at this address.
constexpr uint32_t kNorBase = 0x01000000u;
constexpr uint32_t kNandBlock = 0x20000u;

// Repeatable test data: with seed 1 it starts 1, 14, 27. As 13 is odd, 256 bytes in a row are all
// different, after which the values repeat; different seeds tell two pieces apart.
Bytes Pattern(size_t n, uint8_t seed) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 13 + seed);
  return b;
}

Bytes Sha1Bytes(const Bytes& b) {
  // SHA1 writes 20 bytes through the pointer, so the room has to be there before the call.
  Bytes d(20);
  SHA1(b.data(), b.size(), d.data());
  return d;
}

/// The register of a fresh CRC-32 after `b`, as DO_CRC_VERIFY answers it.
uint32_t Register(const Bytes& b, uint32_t from = 0xFFFFFFFFu) {
  // zlib inverts the register on the way in and out, so both are undone here. A start of
  // 0xFFFFFFFF becomes 0, which is zlib's own starting value. Passing the result back as `from`
  // continues the sum: the register of two halves equals that of the whole.
  return ~static_cast<uint32_t>(crc32(~from & 0xFFFFFFFFu, b.data(), static_cast<uInt>(b.size())));
}

/// ERASE_SECTOR payload: first block, length, digest, mode, blocks.
Bytes EraseRequest(uint32_t first, uint32_t length, uint32_t mode, uint32_t blocks, const Bytes& digest = {}) {
  // The payload is 36 bytes: two words, a digest of 20 bytes, two words. `first` is an address on
  // NOR and a block number on NAND and eMMC, and `length` covers all the blocks, so two NAND
  // blocks need 0x40000.
  Bytes p = LeWords({first, length});
  Bytes d = digest;
  // The digest field has a fixed size; when none is given it is sent as zeros.
  d.resize(20, 0);
  p.insert(p.end(), d.begin(), d.end());
  Bytes tail = LeWords({mode, blocks});
  p.insert(p.end(), tail.begin(), tail.end());
  return p;
}

// `blank` counts bytes of 0xFF that follow the data but are not sent. 4088 bytes with a blank of 8
// therefore cover 4096 bytes of flash.
Bytes DataRequest(uint32_t target, const Bytes& data, uint32_t blank = 0) {
  Bytes p = LeWords({target, blank});
  p.insert(p.end(), data.begin(), data.end());
  return p;
}

class RamLoaderTest : public LoaderFixture {};

// ------------------------------------------------------------------ handshake

TEST_F(RamLoaderTest, HandshakeIsAnsweredWithConnected) {
  Start("nor");
  LoaderFrame r = Send(0xB0, LeWords({0, 0}));
  ASSERT_TRUE(r.sound);
  EXPECT_EQ(0xD0, r.code);
  EXPECT_TRUE(r.payload.empty());
}

// A log of 9000 bytes goes out as 4096, 4096 and 808. Each piece answers one handshake request, so
// the request is repeated until the real reply comes.
TEST_F(RamLoaderTest, HeldDebugLogGoesOutInPiecesBeforeTheHandshakeReplyAndIsThenGone) {
  Bytes log = Pattern(9000, 1);
  Start("nand", [&](sim::SimDeviceFile& d) { d.debugLog = log; });
  Bytes got;
  std::vector<size_t> pieces;
  LoaderFrame r = Send(0xB0, LeWords({0, 0}));
  // A damaged frame ends the loop too, and the code check after it then fails instead of the test
  // running on.
  while (r.sound && r.code == sim::loader::kDebugLog) {
    pieces.push_back(r.payload.size());
    got.insert(got.end(), r.payload.begin(), r.payload.end());
    r = Send(0xB0, LeWords({0, 0}));
  }
  EXPECT_EQ(0xD0, r.code);
  EXPECT_EQ((std::vector<size_t>{4096, 4096, 808}), pieces);
  EXPECT_EQ(log, got);
  EXPECT_TRUE(State().debugLog.empty());
  // The next session finds no log: it was handed over and the file says so.
  Stop();
  // The file is read after Stop(), when no service holds it, so this checks what was saved and not
  // what is in memory.
  sim::SimDeviceFile saved;
  std::string error;
  ASSERT_TRUE(saved.Load(path_, &error)) << error;
  EXPECT_TRUE(saved.debugLog.empty());
}

TEST_F(RamLoaderTest, BadlyFramedRequestIsAnsweredWithAResendRequest) {
  Start("nor");
  Bytes bad = LoaderRequest(0xB0, LeWords({0, 0}));
  // Changes one bit of the CRC and leaves the rest of the frame as it was.
  bad.back() ^= 1;
  ASSERT_TRUE(Write(bad));
  EXPECT_EQ(sim::loader::kResendRequest, Next().code);
  Bytes shortLength = LoaderRequest(0xB0);
  // An empty request is 8 bytes long. A length of 4 is less than any frame can have, and it also
  // breaks the CRC, which covers the length.
  shortLength[0] = 4;
  ASSERT_TRUE(Write(shortLength));
  EXPECT_EQ(sim::loader::kResendRequest, Next().code);
}

// ---------------------------------------------------------- flash descriptions

TEST_F(RamLoaderTest, NorFlashDescriptionNamesAFlashTablePartAndItsRange) {
  // Two commands describe the same chip. The first reply is id, first address and last address;
  // the second puts one more word in front of the same three.
  Start("nor");
  LoaderFrame id = Send(0xB1);
  ASSERT_EQ(0xC8, id.code);
  ASSERT_EQ(12u, id.payload.size());
  EXPECT_EQ(0x7E200001u, id.Word(0));
  EXPECT_EQ(kNorBase, id.Word(1));
  EXPECT_EQ(0x01FFFFFFu, id.Word(2));
  LoaderFrame regions = Send(0xB4);
  ASSERT_EQ(0xD2, regions.code);
  ASSERT_EQ(16u, regions.payload.size()) << "compact chip entries";
  EXPECT_EQ(0u, regions.Word(0));
  EXPECT_EQ(0x7E200001u, regions.Word(1));
  EXPECT_EQ(kNorBase, regions.Word(2));
  EXPECT_EQ(0x01FFFFFFu, regions.Word(3));
}

// For NAND the two range words are the block size and the last block number: 2048 blocks of
// 0x20000 bytes make 256 MiB.
TEST_F(RamLoaderTest, NandFlashDescriptionIsOneSlotOfBlocks) {
  Start("nand");
  LoaderFrame id = Send(0xB1);
  ASSERT_EQ(0xC8, id.code);
  EXPECT_EQ(0xFFFFFFFFu, id.Word(0)) << "NAND devices report no NOR id";
  EXPECT_EQ(kNandBlock, id.Word(1));
  EXPECT_EQ(2047u, id.Word(2));
  LoaderFrame regions = Send(0xB4);
  ASSERT_EQ(0xD2, regions.code);
  ASSERT_EQ(188u, regions.payload.size());
  EXPECT_EQ(1u, regions.Word(0));
  // Takes the second lowest byte of the id word.
  EXPECT_EQ(0x40u, (regions.Word(1) >> 8) & 0xFF) << "a device id of the NAND geometry table";
  EXPECT_EQ(kNandBlock, regions.Word(2));
  EXPECT_EQ(2047u, regions.Word(3));
}

// Words and single bytes are mixed in this reply, so some checks go by byte offset. 2048 blocks of
// 0x80000 bytes make the 1 GiB that the partition size and the sector count must also come to.
TEST_F(RamLoaderTest, EmmcFlashDescriptionCarriesCidFieldsAndPartitions) {
  Start("emmc");
  LoaderFrame r = Send(0xB4);
  ASSERT_EQ(0xD2, r.code);
  ASSERT_EQ(188u, r.payload.size());
  EXPECT_EQ(2u, r.Word(0));
  EXPECT_EQ(0x80000u, r.Word(2));
  EXPECT_EQ(2047u, r.Word(3));
  EXPECT_EQ(0x200u, r.Word(4)) << "page size";
  EXPECT_EQ(0x15, r.payload[20]) << "manufacturer";
  EXPECT_EQ(0, memcmp(r.payload.data() + 24, "SIMMC1", 6));
  ASSERT_EQ(3u, r.Word(10)) << "partition count at 40";
  // Partition records start at 44 and take 20 bytes each, which puts the third at 44 + 40 with its
  // size in the next word.
  EXPECT_EQ(6u, Get32(r.payload, 44 + 40)) << "third partition is the user area";
  EXPECT_EQ(1024u * 1024u, Get32(r.payload, 44 + 44)) << "1 GiB in KB";
  LoaderFrame info = Send(0xB5);
  ASSERT_EQ(0xD3, info.code);
  EXPECT_EQ(400u, info.payload.size());
  EXPECT_EQ(0x40000000u / 512, Get32(info.payload, 72)) << "SECTOR_COUNT";
}

// ------------------------------------------------------- erase, write, verify

TEST_F(RamLoaderTest, NorEraseProgramReadAndCrcAgree) {
  // Takes one NOR sector through erase, program, read back, CRC and pattern check, so that the
  // commands are held against each other and against zlib.
  Start("nor");
  const uint32_t at = 0x01010000u;
  Bytes data = Pattern(4096, 5);
  LoaderFrame e = Send(0xEE, EraseRequest(at, 0x10000, 0, 1));
  ASSERT_EQ(0xDE, e.code);
  EXPECT_EQ(1u, e.Word(0));
  // The last 8 bytes are 0xFF and are left off the wire.
  Bytes sent(data.begin(), data.end() - 8);
  // What the flash should hold: the sent bytes, then eight of 0xFF in place of those that Pattern
  // gave.
  Bytes full = data;
  std::fill(full.end() - 8, full.end(), 0xFF);
  ASSERT_EQ(0xDF, Send(0xFD, DataRequest(at, sent, 8)).code);
  ASSERT_EQ(0x06, Send(0xC0, {}, 0x40).code);
  LoaderFrame d = Send(0xDD, LeWords({at, 4096}));
  ASSERT_EQ(0xCD, d.code);
  EXPECT_EQ(full, d.payload);
  LoaderFrame c = Send(0xDC, LeWords({at, 4096, 0xFFFFFFFFu}));
  ASSERT_EQ(0xCC, c.code);
  EXPECT_EQ(Register(full), c.Word(0));
  // A register carried over two halves ends where one pass ends.
  uint32_t half = Send(0xDC, LeWords({at, 2048, 0xFFFFFFFFu})).Word(0);
  EXPECT_EQ(Register(full), Send(0xDC, LeWords({at + 2048, 2048, half})).Word(0));
  // Byte-pattern check: erased bytes after the data are 0xFF.
  EXPECT_EQ(0u, Send(0xC4,
                     [&] {
                       // The request is an address, a length and a single pattern byte, which is
                       // why the byte is added after the words. 160 is the longest range this
                       // command takes; the refusal table tries 161.
                       Bytes p = LeWords({at + 4096, 160});
                       p.push_back(0xFF);
                       return p;
                     }())
                    .Word(0));
  // The programmed range is not all 0xFF, so the same check must answer something other than 0
  // here.
  EXPECT_NE(0u, Send(0xC4,
                     [&] {
                       Bytes p = LeWords({at, 160});
                       p.push_back(0xFF);
                       return p;
                     }())
                    .Word(0));
}

// With mode 2 the loader compares the sector's digest first. Word 0 of the reply counts what was
// erased: 0 when the contents already match, 1 when they do not.
TEST_F(RamLoaderTest, EraseWithTheSectorsDigestLeavesItAndAnotherDigestErases) {
  Start("nor");
  const uint32_t at = 0x01020000u;
  Bytes sector = Pattern(0x10000, 9);
  Send(0xEE, EraseRequest(at, 0x10000, 1, 1));
  for (uint32_t off = 0; off < sector.size(); off += 0x4000)
    ASSERT_EQ(0xDF, Send(0xFD, DataRequest(at + off, Bytes(sector.begin() + off, sector.begin() + off + 0x4000))).code);
  // The digest has to cover the whole sector of 0x10000 bytes, which is why all four pieces of
  // 0x4000 are written before it is used.
  LoaderFrame same = Send(0xEE, EraseRequest(at, 0x10000, 2, 1, Sha1Bytes(sector)));
  ASSERT_EQ(0xDE, same.code);
  EXPECT_EQ(0u, same.Word(0)) << "already holds these bytes";
  EXPECT_EQ(Bytes(sector.begin(), sector.begin() + 0x2000), Send(0xDD, LeWords({at, 0x2000})).payload);
  // A digest that does not belong to the contents; the sector must then read back as 0xFF.
  LoaderFrame other = Send(0xEE, EraseRequest(at, 0x10000, 2, 1, Bytes(20, 0x11)));
  EXPECT_EQ(1u, other.Word(0));
  EXPECT_EQ(Bytes(0x2000, 0xFF), Send(0xDD, LeWords({at, 0x2000})).payload);
}

// Programming can turn a 1 into a 0 but not back, so the second write is ANDed with the first:
// 0xF0 & 0x0F = 0x00. A plain overwrite would read 0x0F.
TEST_F(RamLoaderTest, NorProgrammingOnlyClearsBits) {
  Start("nor");
  const uint32_t at = 0x01030000u;
  Send(0xEE, EraseRequest(at, 0x10000, 1, 1));
  Send(0xFE, DataRequest(at, Bytes(4, 0xF0)));
  Send(0xFE, DataRequest(at, Bytes(4, 0x0F)));
  EXPECT_EQ(Bytes(4, 0x00), Send(0xDD, LeWords({at, 4})).payload) << "no erase between: bits stay cleared";
}

// A NAND request names a block and has no offset within it, so the loader keeps its place between
// requests. Here 0x3000 and 0x2000 bytes and a blank of 0x100 fill the first 0x5100 bytes of block
// 300.
TEST_F(RamLoaderTest, NandRequestsForOneSectorContinueWhereTheLastEnded) {
  Start("nand");
  Bytes a = Pattern(0x3000, 1), b = Pattern(0x2000, 2);
  ASSERT_EQ(0xDE, Send(0xEE, EraseRequest(300, kNandBlock, 0, 1)).code);
  ASSERT_EQ(0xDF, Send(0xFD, DataRequest(300, a)).code);
  ASSERT_EQ(0xDF, Send(0xFD, DataRequest(300, b, 0x100)).code);
  Send(0xC0, {}, 0x40);
  Bytes ab = a;
  ab.insert(ab.end(), b.begin(), b.end());
  ab.resize(ab.size() + 0x100, 0xFF);
  // Reading has a place of its own as well: the first dump gives 0x2000 bytes from the start, and
  // the same block asked for again gives the remaining 0x3100.
  Bytes got = Send(0xDD, LeWords({300, 0x2000})).payload;
  Bytes rest = Send(0xDD, LeWords({300, static_cast<uint32_t>(ab.size() - 0x2000)})).payload;
  got.insert(got.end(), rest.begin(), rest.end());
  EXPECT_EQ(ab, got);
  // Another sector starts from its beginning; CRC counts whole blocks.
  EXPECT_EQ(Bytes(16, 0xFF), Send(0xDD, LeWords({301, 16})).payload);
  // The CRC length is 1 block, not bytes, so the expected data is filled up with 0xFF to the full
  // 0x20000.
  Bytes block = ab;
  block.resize(kNandBlock, 0xFF);
  EXPECT_EQ(Register(block), Send(0xDC, LeWords({300, 1, 0xFFFFFFFFu})).Word(0));
  // A piece that would run past the sector is refused.
  EXPECT_EQ(sim::loader::kOutOfRange, Send(0xFD, DataRequest(302, Bytes(16), kNandBlock)).code);
}

// Erased eMMC holds 0x00, so the blank bytes have to be stored as 0xFF; on NOR and NAND the erase
// has already put them there. The ninth byte read was not written and stays 0.
TEST_F(RamLoaderTest, EmmcWritesTheBlankTailExplicitly) {
  Start("emmc");
  ASSERT_EQ(0xDE, Send(0xEE, EraseRequest(40, 0x80000, 0, 1)).code);
  EXPECT_EQ(Bytes(8, 0x00), Send(0xDD, LeWords({41, 8})).payload) << "erased eMMC reads 0x00";
  ASSERT_EQ(0xDF, Send(0xFD, DataRequest(40, Bytes{1, 2, 3, 4}, 4)).code);
  EXPECT_EQ((Bytes{1, 2, 3, 4, 0xFF, 0xFF, 0xFF, 0xFF, 0}), Send(0xDD, LeWords({40, 9})).payload);
}

// One row of the refusal table: a request that is framed correctly but cannot be carried out, and
// the reply code expected for it.
struct Refusal {
  const char* what;
  const char* profile;
  uint8_t code;
  Bytes payload;
  uint8_t reply;
};

TEST_F(RamLoaderTest, RefusalsUseTheLoadersReplyCodes) {
  // The values pass their limits narrowly where they can: a dump of 0x20 bytes from 0x01FFFFF0
  // ends 16 bytes past the flash, and 9 blocks from 2040 reach 2049 where there are 2048.
  const Refusal cases[] = {
      {"erase past the flash", "nor", 0xEE, EraseRequest(0x02000000u, 0x10000, 1, 1), sim::loader::kOutOfRange},
      {"erase below the flash", "nor", 0xEE, EraseRequest(0x00FF0000u, 0x10000, 1, 1), sim::loader::kOutOfRange},
      {"odd erase address", "nor", 0xEE, EraseRequest(0x01010001u, 0x10, 1, 1), sim::loader::kMisaligned},
      {"odd data address", "nor", 0xFD, DataRequest(0x01010001u, Bytes(4)), sim::loader::kMisaligned},
      {"dump longer than a packet", "nor", 0xDD, LeWords({kNorBase, 20000}), sim::loader::kOverflow},
      {"dump past the flash", "nor", 0xDD, LeWords({0x01FFFFF0u, 0x20}), sim::loader::kOutOfRange},
      {"block past the flash", "nand", 0xEE, EraseRequest(2048, kNandBlock, 1, 1), sim::loader::kOutOfRange},
      {"more than 128 blocks", "nand", 0xEE, EraseRequest(0, kNandBlock, 1, 129), sim::loader::kOverflow},
      {"CRC past the flash", "nand", 0xDC, LeWords({2040, 9, 0xFFFFFFFFu}), sim::loader::kOutOfRange},
      {"RAM outside the RAM", "nor", 0xD6, LeWords({0x10000000u, 16}), sim::loader::kOutOfRange},
      {"verify of more than 160 bytes", "nor", 0xC4, LeWords({kNorBase, 161, 0xFF}), sim::loader::kOverflow},
      {"unknown command", "nor", 0x77, {}, kNak},
      {"tunnel", "nor", 0xB8, {}, kNak},
      {"MMC log without a dump session", "emmc", 0x39, LeWords({1, 4096}), sim::loader::kDumpError},
      {"flash info on NOR", "nor", 0xB5, {}, kNak},
  };
  std::string profile;
  for (const Refusal& c : cases) {
    SCOPED_TRACE(c.what);
    // A device is started when the profile changes, so neighbouring rows of one profile share it.
    // A refusal must therefore leave the loader able to serve the next row, and a new row is
    // cheapest next to its own kind.
    if (profile != c.profile) {
      Stop();
      Start(c.profile);
      profile = c.profile;
    }
    LoaderFrame r = Send(c.code, c.payload);
    ASSERT_TRUE(r.sound);
    EXPECT_EQ(c.reply, r.code);
  }
}

// The protected range counts from the start of the flash and includes its end, so 0x0-0xFFFF
// covers the first 0x10000 bytes after kNorBase. The last erase begins on the first byte outside
// it.
TEST_F(RamLoaderTest, WriteProtectedRangesAreRefused) {
  Start("nor", [](sim::SimDeviceFile& d) { d.loader["write_protect"] = "0x0-0xFFFF"; });
  EXPECT_EQ(sim::loader::kWriteProtected, Send(0xEE, EraseRequest(kNorBase, 0x2000, 1, 1)).code);
  EXPECT_EQ(sim::loader::kWriteProtected, Send(0xFD, DataRequest(kNorBase + 0x100, Bytes(4))).code);
  EXPECT_EQ(0xDE, Send(0xEE, EraseRequest(kNorBase + 0x10000, 0x10000, 1, 1)).code);
}

TEST_F(RamLoaderTest, OldLoadersRefuseTheNewerCommands) {
  // Create() and Boot() are called apart because Start() boots with the default protocol,
  // 0x00010010. The upper half is the major version and the lower half the minor, so this loader
  // speaks 1.1.
  Create("nand");
  Boot(0x00010001u);
  EXPECT_EQ(kNak, Send(0xB4).code) << "flash regions info needs 1.8";
  // Not each command is refused alike: this one answers with its usual code and puts a status of 4
  // in the payload.
  EXPECT_EQ(4u, Send(0xB3, LeWords({0})).Word(0)) << "action log needs 1.2: not supported";
  EXPECT_EQ(kNak, Send(0xEE, EraseRequest(10, kNandBlock * 2, 1, 2)).code) << "multi-block erase needs 1.13";
  EXPECT_EQ(0xC8, Send(0xB1).code);
}

// -------------------------------------------------------------- action log

TEST_F(RamLoaderTest, ActionLogEntriesAreKeptAndReadBackAcrossServices) {
  // Three entries are written, then read back after the service has gone and come again, so the
  // log has to pass through the device file.
  Start("nor");
  auto entry = [](const std::string& text) {
    Bytes p = LeWords({1});
    Bytes field(128, 0);
    // At most 127 bytes are copied into a field of 128, so a zero remains at the end however long
    // the text is. The entry of 200 characters comes back as 127.
    memcpy(field.data(), text.data(), std::min<size_t>(text.size(), 127));
    p.insert(p.end(), field.begin(), field.end());
    return p;
  };
  ASSERT_EQ(0xB4, Send(0xB3, entry("693F7E00:3.10.0.15:LI:pxk load")).code);
  ASSERT_EQ(0xB4, Send(0xB3, entry("693F7E10:3.10.0.15:DONE:LI:pxk load--0")).code);
  ASSERT_EQ(0xB4, Send(0xB3, entry(std::string(200, 'x'))).code);
  Stop();
  Boot();
  Bytes read = LeWords({0});
  // The read request is given the size of a write, 4 + 128 bytes, with the field left empty.
  read.resize(132, 0);
  LoaderFrame r = Send(0xB3, read);
  ASSERT_EQ(0xB4, r.code);
  std::string expected = std::string("693F7E00:3.10.0.15:LI:pxk load") + '\0' +
                         "693F7E10:3.10.0.15:DONE:LI:pxk load--0" + '\0' + std::string(127, 'x') + '\0';
  // The reply holds the length of the log first, counting the zero after each entry, and then the
  // text itself.
  EXPECT_EQ(expected.size(), r.Word(0));
  EXPECT_EQ(expected, std::string(r.payload.begin() + 4, r.payload.end()));
}

TEST_F(RamLoaderTest, ActionLogDropsItsOldestEntriesWhenFull) {
  Start("nor");
  for (int i = 0; i < 60; ++i) {
    Bytes p = LeWords({1});
    Bytes field(128, 0);
    snprintf(reinterpret_cast<char*>(field.data()), 128, "%08X:3.10.0.15:%s", i, std::string(80, 'E').c_str());
    p.insert(p.end(), field.begin(), field.end());
    ASSERT_EQ(0xB4, Send(0xB3, p).code);
  }
  Bytes log = State().actionLog;
  EXPECT_LE(log.size(), sim::loader::kActionLogLimit);
  std::string text(log.begin(), log.end());
  ASSERT_EQ('\0', text.back());
  // Starts the search before the final zero, finds the zero that ends the entry before, and steps
  // past it to the start of the last entry.
  size_t last = text.rfind('\0', text.size() - 2) + 1;
  // The loop ends at 59, which is 0x3B.
  EXPECT_EQ("0000003B", text.substr(last, 8)) << "the newest is last";
  EXPECT_NE("00000000", text.substr(0, 8)) << "the oldest went";
  // Would fail if the log were cut by bytes instead of by entries.
  EXPECT_EQ(0u, text.size() % 100) << "whole entries only";
}

// ----------------------------------------------------------- persistence

TEST_F(RamLoaderTest, WhatOneServiceProgramsTheNextOneReads) {
  // Stores one block and one setting, restarts the service on the same file and asks for both.
  Start("nand");
  Bytes data = Pattern(0x1000, 3);
  Send(0xEE, EraseRequest(500, kNandBlock, 0, 1));
  Send(0xFD, DataRequest(500, data));
  Send(0xC0, {}, 0x40);
  Bytes mode = LeWords({2});
  EXPECT_EQ(0u, Send(0xDA, mode).Word(1)) << "HOS, from default mode";
  Stop();
  Boot();
  EXPECT_EQ(data, Send(0xDD, LeWords({500, 0x1000})).payload);
  // A mode of 0 is a query and changes nothing; it returns the value that the request with 2 had
  // set before the restart.
  LoaderFrame his = Send(0xDA, LeWords({0}));
  EXPECT_EQ(0u, his.Word(0));
  EXPECT_EQ(0xA92C8F91u, his.Word(1)) << "developer mode";
}

// --------------------------------------------------- every command answered

struct Command {
  // A request and the code its reply must have; what the reply says is left to the other tests.
  uint8_t code;
  Bytes payload;
  uint8_t reply;
};

TEST_F(RamLoaderTest, EveryCommandOfTheSetIsAnswered) {
  // eMMC is needed because some of these commands, such as 0xB5, are refused on NOR.
  Start("emmc");
  Bytes nv = LeWords({0x2081u, 4, 0x3});
  // The order of the rows matters, as they run on one device. 0xE4 opens a dump session that 0xE5
  // and 0x39 need and that 0xEB ends, and the erase of block 100 comes before the data written to
  // it.
  const Command cases[] = {
      {0x20, Bytes(1024, 0), 0x39},
      {0xAF, LeWords({7, 0}), 0x29},
      {0xB0, LeWords({0, 0}), 0xD0},
      {0xB1, {}, 0xC8},
      {0xB2, {}, 0xC8},
      {0xB3, LeWords({0}), 0xB4},
      {0xB4, {}, 0xD2},
      {0xB5, {}, 0xD3},
      {0xB6, LeWords({1}), 0xF2},
      {0xB7, LeWords({0}), 0xF3},
      {0xBA, LeWords({0, 0}), 0x06},
      {0xBB, Bytes{1}, 0xFB},
      {0xBC, LeWords({0, 0}), 0xBB},
      {0xBD, {}, 0xBE},
      {0xBE, LeWords({16, 0x7E000321u}), 0xBF},
      {0xBF, {}, 0xD9},
      {0xC0, {}, 0x06},
      {0xC1, {}, 0x40},
      {0xC2, {}, 0xC2},
      {0xC3, Bytes{1, 0xFF, 0, 0}, 0x06},
      {0xC4, LeWords({0, 16, 0}), 0x28},
      {0xD1, {}, 0xC8},
      {0xD2, {}, 0xC8},
      {0xD3, {}, 0xC8},
      {0xD4, {}, 0xC4},
      {0xD5, {}, 0xC5},
      {0xD6, LeWords({0x80000000u, 64}), 0xC6},
      {0xD8, {}, 0xC8},
      {0xD9, {}, 0xC9},
      {0xDA, LeWords({0}), 0xCA},
      {0xDB, {}, 0xCB},
      {0xDC, LeWords({0, 1, 0xFFFFFFFFu}), 0xCC},
      {0xDD, LeWords({0, 64}), 0xCD},
      {0xDE, LeWords({0, 0}), 0xFA},
      {0xDE, LeWords({1, 1}), 0xC5},
      {0xE0, {}, 0xC3},
      {0xE1, {}, 0xC8},
      {0xE2, Bytes(16, 0), 0xED},
      {0xE3, {}, 0xF1},
      {0xE4, LeWords({0x1000}), 0xE8},
      {0xE5, LeWords({0, 0x1000}), 0xE9},
      {0x39, LeWords({1, 4096}), 0x38},
      {0xE6, LeWords({0, 4096}), 0xEA},
      {0xEB, LeWords({0, 4096}), 0xEC},
      {0x30, LeWords({0x1000}), 0x34},
      {0x31, LeWords({0, 0x1000}), 0x35},
      {0x32, LeWords({0, 4096}), 0x36},
      {0x33, LeWords({0, 4096}), 0x37},
      {0xE7, {}, 0xD1},
      {0xE8, LeWords({2}), 0x06},
      {0xE9, LeWords({0}), 0xFB},
      {0xEA, {}, 0xFC},
      {0xEC, {}, 0xFD},
      {0xED, {}, 0xFE},
      {0xEE, EraseRequest(100, 0x80000, 1, 1), 0xDE},
      {0xF0, nv, 0xEB},
      {0xF1, Bytes{0xFF}, 0xF6},
      {0xF2, LeWords({1, 2}), 0xF5},
      {0xF6, Bytes{0xFF}, 0xF9},
      {0xF3, {}, 0xF4},
      {0xF4, {}, 0xF7},
      {0xF5, LeWords({0}), 0xF8},
      {0xFA, LeWords({0x2081u}), 0xEE},
      {0xFB, LeWords({0x2081u, 12, 0x00040004u, 1, 2}), 0xEF},
      {0xFC, LeWords({0x2081u}), 0xF0},
      {0xFD, DataRequest(100, Bytes(16, 1)), 0xDF},
      {0xFE, DataRequest(100, Bytes(16, 1)), 0xDF},
      {0xF9, Bytes{0, 0}, 0x06},
      {0xFF, {}, 0xFF},
  };
  for (const Command& c : cases) {
    SCOPED_TRACE(testing::Message() << "command 0x" << std::hex << int(c.code));
    LoaderFrame r = Send(c.code, c.payload);
    ASSERT_TRUE(r.sound);
    EXPECT_EQ(c.reply, r.code);
  }
  // The two requests the loader never answers: the seal sticks, the exit restarts the device.
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(Write(LoaderRequest(0xDF, {}, 0x80)));
  // No reply is read after these writes, so the only sign that they arrived is the changed state.
  EXPECT_TRUE(State().sealed);
  // Reset before the request goes out. The event is still set from an earlier connection, and
  // without this the wait could end before the device has restarted.
  events_.connected.Reset();
  ASSERT_TRUE(Write(LoaderRequest(0xEF, {}, 0x80)));
  ASSERT_TRUE(events_.connected.Wait(kWaitMs));
  EXPECT_EQ(sim::DeviceMode::kBootrom, Device().Mode());
}

// ---------------------------------------------------------------- queries

TEST_F(RamLoaderTest, OsMetricsComeFromTheDeviceFileOrTheOsInFlash) {
  // Without an OS the reply keeps its full length of 464 bytes, all zero. With one, the loader
  // finds the record in flash, after a header of 44 bytes.
  Start("nor");
  LoaderFrame none = Send(0xD8);
  ASSERT_EQ(0xC8, none.code);
  EXPECT_EQ(Bytes(464, 0), none.payload) << "no OS: version word 0";
  // An OS image at the OS region: a 44-byte header, then its metrics record.
  Bytes os(44 + 464, 0);
  // The record's second word is its own length, 464. The magic goes to byte 156 of the record,
  // which is 44 + 156 in the image.
  Bytes m = LeWords({0x00030011u, 464, 0x01010000u, 0x01010000u + 0x20000u});
  std::copy(m.begin(), m.end(), os.begin() + 44);
  Bytes magic = LeWords({0xC3D0E193u});
  std::copy(magic.begin(), magic.end(), os.begin() + 44 + 156);
  Send(0xEE, EraseRequest(0x01010000u, 0x10000, 0, 1));
  Send(0xFD, DataRequest(0x01010000u, os));
  Send(0xC0, {}, 0x40);
  // The reply is the record alone, so the comparison leaves out the 44 bytes of header.
  EXPECT_EQ(Bytes(os.begin() + 44, os.end()), Send(0xD8).payload);
}

// Values are stored in the device file as hexadecimal text and must come back byte for byte at
// their own length: 300 bytes here, not filled up to 464.
TEST_F(RamLoaderTest, MetricsFromTheDeviceFileWin) {
  Bytes dsp = Pattern(168, 4), os = Pattern(300, 8);
  Start("nand", [&](sim::SimDeviceFile& d) {
    d.loader["dspos_metrics"] = sim::ToHex(dsp);
    d.loader["os_metrics"] = sim::ToHex(os);
  });
  EXPECT_EQ(os, Send(0xD8).payload);
  EXPECT_EQ(dsp, Send(0xB2).payload);
  Stop();
  // Start() makes the device file anew, so the values set above are gone and the zero default
  // shows.
  Start("nand");
  EXPECT_EQ(Bytes(168, 0), Send(0xB2).payload) << "no DSP OS";
}

TEST_F(RamLoaderTest, UmpPartitionsAreCountedAndReportedWithTheirHeaders) {
  // The header is 16 + 32 + 4 = 52 bytes, which is what its third word says. The two have to be
  // changed together.
  Bytes header = LeWords({0x5770A1A9u, 0x00010002u, 52, 4096});
  Bytes name(32, 0);
  memcpy(name.data(), "maps", 4);
  header.insert(header.end(), name.begin(), name.end());
  Bytes extra = LeWords({0});
  header.insert(header.end(), extra.begin(), extra.end());
  // The entry's text is first block, last block, offset and then the header in hexadecimal.
  Start("nand", [&](sim::SimDeviceFile& d) { d.loader["ump.0"] = "216 219 0 " + sim::ToHex(header); });
  LoaderFrame n = Send(0xF4);
  ASSERT_EQ(0xF7, n.code);
  EXPECT_EQ(0u, n.Word(0));
  EXPECT_EQ(1u, n.Word(1));
  LoaderFrame info = Send(0xF5, LeWords({0}));
  ASSERT_EQ(0xF8, info.code);
  EXPECT_EQ(0u, info.Word(0));
  EXPECT_EQ(216u, info.Word(1));
  EXPECT_EQ(219u, info.Word(2));
  EXPECT_EQ(52u, Get32(info.payload, 24)) << "the header's own length word";
  // Four words come before the header in the reply, so it runs from 16 to 68, and its length word,
  // at 8 within the header, is found at 24.
  EXPECT_EQ(header, Bytes(info.payload.begin() + 16, info.payload.begin() + 68));
  // There is one partition, so 0 is the last index that can be asked for.
  EXPECT_EQ(2u, Send(0xF5, LeWords({1})).Word(0)) << "index out of range";
}

TEST_F(RamLoaderTest, MaintenanceRequestsChangeWhatTheDeviceReportsLater) {
  // These requests share one device and leave state behind, so their order is part of the test:
  // the count that is refused first is accepted once factory mode is on.
  Start("nor");
  // Boot mode: a count only in factory mode, and not above the maximum.
  EXPECT_EQ(3u, Send(0xDE, LeWords({2, 5})).Word(0));
  ASSERT_EQ(0xC5, Send(0xDE, LeWords({1, 1})).code);
  EXPECT_EQ(2u, Send(0xDE, LeWords({2, 11})).Word(0));
  EXPECT_EQ(0u, Send(0xDE, LeWords({2, 5})).Word(0));
  // Reads the mode and the count back. The refused 11 must have left no trace, so the count is 5.
  LoaderFrame q = Send(0xDE, LeWords({0, 0}));
  EXPECT_EQ(1u, q.Word(1));
  EXPECT_EQ(5u, q.Word(2));
  // Boot region, USB mass storage, test mode, authentication key.
  EXPECT_EQ(1u, Send(0xBB, Bytes{1}).Word(3));
  EXPECT_EQ(kNak, Send(0xBB, Bytes{2}).code);
  EXPECT_EQ(1u, Send(0xE9, LeWords({0})).Word(3));
  EXPECT_EQ(1u, Send(0xB6, LeWords({1})).Word(1));
  EXPECT_EQ(0u, Send(0xB6, LeWords({2})).Word(1));
  EXPECT_EQ(7u, Send(0xAF, LeWords({7})).Word(0));
  // The first request creates the key and reports 64; the second reports 2 instead. The restart at
  // the end shows that this too is remembered.
  EXPECT_EQ(64u, Send(0xC1).Word(0));
  EXPECT_EQ(2u, Send(0xC1).Word(0)) << "already provisioned";
  // Hardware-id override: request w0 = second, w1 = first.
  Send(0xBE, LeWords({16, 0x7E000155u}));
  LoaderFrame o = Send(0xBD);
  EXPECT_EQ(0x7E000155u, o.Word(0));
  EXPECT_EQ(16u, o.Word(1));
  EXPECT_EQ(0x7E000155u, State().hwidOverride) << "the bootrom reports it after a restart";
  // Security wipes take one bit.
  EXPECT_EQ(kNak, Send(0xE8, LeWords({6})).code);
  EXPECT_EQ(0x06, Send(0xE8, LeWords({4})).code);
  // DDR test: never run, then passed.
  EXPECT_EQ(0xFFFFFFFFu, Send(0xE2, Bytes(16, 0)).Word(0));
  // This starts the test, where a payload of zeros asks for the last result.
  Send(0xE2, LeWords({0xFDFDFDFDu, 10000, 150, 16}));
  EXPECT_EQ(0u, Send(0xE2, Bytes(16, 0)).Word(0));
  Stop();
  Boot();
  EXPECT_EQ(1u, Send(0xE9, LeWords({0})).Word(3)) << "boot region persisted";
  EXPECT_EQ(2u, Send(0xC1).Word(0));
}

TEST_F(RamLoaderTest, SetActiveMctReplacesTheTableTheBootromReports) {
  Start("nand");
  // The first table comes from the device state, and the command must report the same bytes before
  // the replacement says anything.
  Bytes mct = State().mct;
  LoaderFrame old = Send(0xD9);
  ASSERT_EQ(mct, old.payload);
  // A table of its own: magic, version, one chip entry, CRC entry, end word.
  Bytes t = LeWords({0x92BE564Au, 0x0001001Cu});
  t.push_back(29);
  // An entry's length counts its own 4 bytes of header: 4 + 8 = 12 for this one, and 8 for the CRC
  // entry below.
  t.push_back(12);
  t.push_back(0);
  t.push_back(0);
  Bytes w = LeWords({0, 1023});
  t.insert(t.end(), w.begin(), w.end());
  // The sum is taken before the CRC entry is added, so it covers the first 20 bytes: the magic,
  // the version and the chip entry.
  uint32_t crc = ZCrc(t.data(), t.size());
  t.push_back(9);
  t.push_back(8);
  t.push_back(0);
  t.push_back(0);
  Bytes tail = LeWords({crc, 0xFFFFFFFFu});
  t.insert(t.end(), tail.begin(), tail.end());
  Bytes p = LeWords({static_cast<uint32_t>(t.size())});
  p.insert(p.end(), t.begin(), t.end());
  ASSERT_EQ(0x06, Send(0xD7, p, 0x40).code);
  EXPECT_EQ(t, Send(0xD9).payload);
  Bytes metrics = State().metrics;
  // The metrics record names the table by a byte offset at 148 and a count of words at 152. Both
  // are read again after the change, as a new table may have another size.
  uint32_t at = Get32(metrics, 148), words = Get32(metrics, 152);
  // Checked with ASSERT because the next comparison builds iterators from these numbers.
  ASSERT_LE(at + words * 4, metrics.size());
  EXPECT_EQ(t, Bytes(metrics.begin() + at, metrics.begin() + at + t.size()));
  // The record's own length word has to follow when the table inside it changes size.
  EXPECT_EQ(metrics.size(), Get32(metrics, 4));
  // Claims 5000 bytes and sends none.
  EXPECT_EQ(kNak, Send(0xD7, LeWords({5000}), 0x40).code);
}

// ------------------------------------------------------------ NVRAM records

TEST_F(RamLoaderTest, DebugFlagsTakeThePermittedBitsAndCountOnceSigned) {
  // Goes through the states of one record: value set, unsigned, signed wrongly, signed correctly.
  // 0xFC answers 1 until the signature fits and 0 from then on.
  Start("nor");
  LoaderFrame st = Send(0xF0, LeWords({0x2081u, 4, 0xFFFF0003u}));
  ASSERT_EQ(0xEB, st.code);
  EXPECT_EQ(0u, st.Word(0));
  EXPECT_EQ(0x2081u, st.Word(1));
  EXPECT_EQ(4u, st.Word(2));
  // 0xFFFF0003 was asked for and 3 was stored: bits that are not permitted are dropped without an
  // error, so the caller has to read the reply to know.
  EXPECT_EQ(0x0003u, st.Word(3)) << "only permitted bits";
  EXPECT_EQ(1u, Send(0xFC, LeWords({0x2081u})).Word(0)) << "not signed yet";
  LoaderFrame ch = Send(0xFA, LeWords({0x2081u}));
  ASSERT_EQ(0u, ch.Word(0));
  ASSERT_GT(ch.Word(2), 4u);
  ASSERT_EQ(ch.payload.size(), 12u + ch.Word(2));
  // The reply has three words in front, the third being the challenge's length, so the challenge
  // starts at 12.
  const Bytes challenge(ch.payload.begin() + 12, ch.payload.end());
  // A signature of other bytes is stored but does not verify.
  EXPECT_EQ(0u, Send(0xFB, LeWords({0x2081u, 12, 0x00040004u, 1, 2})).Word(0));
  EXPECT_EQ(1u, Send(0xFC, LeWords({0x2081u})).Word(0)) << "a wrong signature";
  // The signature: the record id, then the HMAC-SHA-256 of the challenge
  // under the device key (empty on an open device).
  uint8_t mac[32];
  unsigned macLength = 0;
  const uint8_t noKey = 0;
  // The key length is 0; noKey just gives HMAC a pointer that is not null.
  ASSERT_NE(nullptr, HMAC(EVP_sha256(), &noKey, 0, challenge.data(), challenge.size(), mac, &macLength));
  // The length is 40: two 16-bit lengths (4 and 32), the record id in 4 bytes, and the 32 bytes of
  // the HMAC. The rejected one above has the same form with lengths 4 and 4, hence its 12.
  Bytes sig = LeWords({0x2081u, 4 + 4 + 32});
  sig.insert(sig.end(), {4, 0, 32, 0, 0x81, 0x20, 0, 0});
  sig.insert(sig.end(), mac, mac + 32);
  EXPECT_EQ(0u, Send(0xFB, sig).Word(0));
  EXPECT_EQ(0u, Send(0xFC, LeWords({0x2081u})).Word(0));
  // Ties the signed record to another command: the same flags appear in word 4 of this reply.
  EXPECT_EQ(3u, Send(0x20, Bytes(1024, 0)).Word(4)) << "persistent data shows the debug flags";
  EXPECT_EQ(0x00010008u, Send(0x20, Bytes(1024, 0)).Word(1));
}

// ------------------------------------------------------------ encrypted dumps

TEST_F(RamLoaderTest, EncryptedDumpDecryptsWithTheKeyHandedOverLast) {
  // Runs one whole dump session: start, two pieces of 0x1000, finish, key. The key comes last, so
  // the pieces have to be kept until then.
  Start("nor");
  Bytes data = Pattern(0x2000, 7);
  Send(0xEE, EraseRequest(0x01040000u, 0x10000, 0, 1));
  Send(0xFD, DataRequest(0x01040000u, data));
  std::vector<Bytes> pieces;
  // Each reply in a session has a length word in front of the encrypted bytes. It is checked and
  // left off, so the pieces can be joined.
  auto take = [&](const LoaderFrame& f) {
    ASSERT_GE(f.payload.size(), 4u);
    ASSERT_EQ(f.Word(0), f.payload.size() - 4);
    pieces.emplace_back(f.payload.begin() + 4, f.payload.end());
  };
  LoaderFrame s = Send(0xE4, LeWords({0x2000}));
  ASSERT_EQ(0xE8, s.code);
  take(s);
  LoaderFrame d1 = Send(0xE5, LeWords({0x01040000u, 0x1000}));
  ASSERT_EQ(0xE9, d1.code);
  take(d1);
  LoaderFrame d2 = Send(0xE5, LeWords({0x01041000u, 0x1000}));
  take(d2);
  LoaderFrame f = Send(0xE6, LeWords({0, 0x1000}));
  ASSERT_EQ(0xEA, f.code);
  take(f);
  LoaderFrame k = Send(0xEB, LeWords({0, 0x1000}));
  ASSERT_EQ(0xEC, k.code);
  Bytes key(k.payload.begin() + 4, k.payload.end());
  ASSERT_EQ(16u, key.size());
  Bytes all;
  // The header, the data and the closing piece are decrypted as one run of bytes, so they must be
  // joined in the order they came.
  for (const Bytes& p : pieces) all.insert(all.end(), p.begin(), p.end());
  all = fixtures::SimDumpPlain(all, key);
  // The plain data begins where the start reply's piece ends.
  size_t head = pieces[0].size();
  EXPECT_EQ(0, memcmp(all.data(), "PXKSIM-DUMP1", 12));
  EXPECT_EQ(data, Bytes(all.begin() + head, all.begin() + head + data.size()));
  EXPECT_NE(Bytes(data.begin(), data.begin() + 0x1000), Bytes(d1.payload.begin() + 4, d1.payload.end()))
      << "the wire never carries the plain bytes";
  // Handing over the key closes the session; a further piece needs a new 0xE4, as the next request
  // shows.
  EXPECT_EQ(sim::loader::kDumpError, Send(0xE5, LeWords({0x01040000u, 16})).code) << "session over";
  Send(0xE4, LeWords({0x2000}));
  EXPECT_EQ(sim::loader::kOverflow, Send(0xE5, LeWords({0x01040000u, 16361})).code);
}

// -------------------------------------------------------------- containers

/// A version-1 container: main header, one chunk of `blocks` runs, payload.
Bytes Container(uint32_t blockSize, const std::vector<std::pair<uint32_t, uint32_t>>& runs, const Bytes& payload) {
  // The fifth word is where the payload starts: 32 bytes of main header, 40 of chunk header and 8
  // for each run, so 88 with two runs. The payload is not checked against the runs here, which
  // lets the fault cases below build containers that do not add up.
  Bytes c = LeWords({0x7465736Bu, 0, 1, 1, static_cast<uint32_t>(32 + 40 + 8 * runs.size()), 0, 0, 0});
  Bytes chunk = LeWords({0x74657371u, 0, 1, static_cast<uint32_t>(runs.size()), blockSize, 0, 0, 0, 0, 0});
  c.insert(c.end(), chunk.begin(), chunk.end());
  for (auto& r : runs) {
    // A run is a first block and a number of blocks. Runs take their data from the payload in the
    // order they are listed.
    Bytes rr = LeWords({r.first, r.second});
    c.insert(c.end(), rr.begin(), rr.end());
  }
  c.insert(c.end(), payload.begin(), payload.end());
  return c;
}

// The two runs are far apart in flash but next to each other in the payload, so the loader has to
// follow the run list and not simply write on. The container is 262232 bytes long, sent as 17
// packets: 16 of 16000 bytes and one of 6232.
TEST_F(RamLoaderTest, StreamedContainerIsPlacedByItsRunsOnCompletion) {
  Start("nand");
  Bytes payload = Pattern(2 * kNandBlock, 11);
  Bytes c = Container(kNandBlock, {{600, 1}, {900, 1}}, payload);
  const size_t piece = 16000;
  uint32_t packet = 0;
  for (size_t at = 0; at < c.size(); at += piece, ++packet) {
    // Each packet starts with its number, counted from 0, which is how the loader can recognise a
    // repeat.
    Bytes p = LeWords({packet, 0});
    p.insert(p.end(), c.begin() + at, c.begin() + std::min(c.size(), at + piece));
    ASSERT_EQ(0xDF, Send(0xF7, p).code) << packet;
    if (packet == 3) {
      // If the repeated packet were added again, everything after it would move by 16000 bytes and
      // the CRCs below would differ.
      ASSERT_EQ(0xDF, Send(0xF7, p).code) << "a packet sent twice is kept once";
    }
  }
  Bytes trailer(600, 0xAB);
  // The trailer's length goes in front as 16 bits, low byte first: 600 is 0x0258, so 0x58 and then
  // 0x02.
  Bytes t = {static_cast<uint8_t>(trailer.size()), static_cast<uint8_t>(trailer.size() >> 8)};
  t.insert(t.end(), trailer.begin(), trailer.end());
  ASSERT_EQ(0x06, Send(0xF9, t, 0x40).code);
  // The data packets were merely collected. This request closes the stream, and the container's
  // errors would be reported here.
  ASSERT_EQ(0x06, Send(0xC0, {}, 0x40).code);
  EXPECT_EQ(Register(Bytes(payload.begin(), payload.begin() + kNandBlock)),
            Send(0xDC, LeWords({600, 1, 0xFFFFFFFFu})).Word(0));
  EXPECT_EQ(Register(Bytes(payload.begin() + kNandBlock, payload.end())),
            Send(0xDC, LeWords({900, 1, 0xFFFFFFFFu})).Word(0));
  EXPECT_NE(std::string::npos, History().find("container loaded into partition 0: 2 runs"));
}

TEST_F(RamLoaderTest, ContainerFaultsAreNakedWithTheirWords) {
  struct Case {
    const char* what;
    // A function and not ready bytes, so each row can build a good container and then spoil one
    // thing in it.
    std::function<Bytes()> make;
    bool secure;
    uint32_t word;
  };
  Bytes payload = Pattern(kNandBlock, 2);
  const Case cases[] = {
      {"bad magic",
       [&] {
         Bytes c = Container(kNandBlock, {{10, 1}}, payload);
         c[0] ^= 1;
         return c;
       },
       false, 5},
      {"payload short",
       [&] {
         Bytes c = Container(kNandBlock, {{10, 1}}, payload);
         c.resize(c.size() - 4);
         return c;
       },
       false, 7},
      {"run past the flash",
       [&] {
         // Two blocks from 2047 reach past the last one. The payload has the full two blocks, so
         // the range is the one thing wrong.
         return Container(kNandBlock, {{2047, 2}}, Pattern(2 * kNandBlock, 1));
       },
       false, 8},
      {"unsigned on a secure device",
       [&] {
         return Container(kNandBlock, {{10, 1}}, payload);
       },
       true, 10},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    Stop();
    Start("nand", [&](sim::SimDeviceFile& d) {
      if (k.secure) {
        // A secure bootrom runs only the loaders it lists.
        d.secure = true;
        d.authChannels.clear();
        // This must be the digest of the very image that Boot() uploads: same load address, same
        // default version, default image type. If the default in Boot() changes, this has to
        // change with it, or the secure device will not start the loader.
        d.ramImageDigests.push_back(Sha1Bytes(PlaceholderLoaderImage(d.ramBase, 0x00010010u)));
      }
    });
    Bytes c = k.make();
    uint32_t packet = 0;
    for (size_t at = 0; at < c.size(); at += 16000, ++packet) {
      Bytes p = LeWords({packet, 0});
      p.insert(p.end(), c.begin() + at, c.begin() + std::min(c.size(), at + 16000));
      // Even a bad container has its packets accepted one by one; the refusal comes with the
      // closing request below.
      ASSERT_EQ(0xDF, Send(0xF7, p).code);
    }
    LoaderFrame r = Send(0xC0, {}, 0x40);
    EXPECT_EQ(kNak, r.code);
    EXPECT_EQ(k.word, r.Word(0));
  }
  // The failed close ended the session on the last device, so packet 5 arrives with nothing to
  // continue.
  EXPECT_EQ(11u, Send(0xF7, LeWords({5, 0, 1, 2})).Word(0)) << "a packet without a session";
}

// ------------------------------------------------------------------ faults

TEST_F(RamLoaderTest, ResendRequestComesFirstAndTheResentRequestIsServed) {
  // With count=2 the fault meets the first two copies of the request. The third copy is served,
  // which takes three writes of the same bytes.
  Start("nor");
  std::string error;
  ASSERT_TRUE(Device().AddFault("resend cmd=0xB1 count=2", &error)) << error;
  Bytes req = LoaderRequest(0xB1);
  ASSERT_TRUE(Write(req));
  EXPECT_EQ(sim::loader::kResendRequest, Next().code);
  ASSERT_TRUE(Write(req));
  EXPECT_EQ(sim::loader::kResendRequest, Next().code);
  ASSERT_TRUE(Write(req));
  EXPECT_EQ(0xC8, Next().code);
}

TEST_F(RamLoaderTest, LogLinesAndIdlePacketsPrecedeTheReply) {
  Start("nor");
  std::string error;
  ASSERT_TRUE(Device().AddFault("log burst=3 cmd=0xD9", &error)) << error;
  ASSERT_TRUE(Device().AddFault("idle cmd=0xD9", &error)) << error;
  // One write, then five reads: three log lines, one idle packet and the reply. Send() would take
  // the first of them for the answer.
  ASSERT_TRUE(Write(LoaderRequest(0xD9)));
  for (int i = 1; i <= 3; ++i) {
    LoaderFrame l = Next();
    ASSERT_EQ(sim::loader::kLogLine, l.code);
    // Building the string from a bare pointer stops at the zero byte, which the next check
    // confirms to be part of the payload.
    EXPECT_EQ("sim loader log line " + std::to_string(i), std::string(reinterpret_cast<const char*>(l.payload.data())));
    EXPECT_EQ(0, l.payload.back()) << "zero-terminated";
  }
  EXPECT_EQ(sim::loader::kIdle, Next().code);
  EXPECT_EQ(0xC9, Next().code);
}

TEST_F(RamLoaderTest, WrongCodeWrongSequenceAndNakFaults) {
  // Each fault names its own command, so the three can be set up together and then met one after
  // another.
  Start("nor");
  std::string error;
  ASSERT_TRUE(Device().AddFault("wrong_code cmd=0xB1", &error));
  ASSERT_TRUE(Device().AddFault("wrong_sequence cmd=0xDB", &error));
  ASSERT_TRUE(Device().AddFault("nak status=18 cmd=0xD9", &error));
  LoaderFrame w = Send(0xB1);
  EXPECT_TRUE(w.sound);
  // The fault flips one bit of the code, 0xC8 to 0x88, in a frame that is otherwise sound, so the
  // CRC alone would not show it.
  EXPECT_EQ(0xC8 ^ 0x40, w.code);
  EXPECT_EQ(0xC8, Send(0xB1).code) << "once";
  // A stale reply is the one sent before, so the good 0xB1 just above decides that 0xC8 is
  // expected here.
  LoaderFrame stale = Send(0xDB);
  EXPECT_EQ(0xC8, stale.code) << "the previous reply again";
  EXPECT_EQ(0xCB, Send(0xDB).code);
  LoaderFrame nak = Send(0xD9);
  EXPECT_EQ(kNak, nak.code);
  EXPECT_EQ(18, nak.payload.at(0));
}

// The place kept for a NAND block must not move on for a reply that was damaged. Three equal
// requests give a bad frame, then the first 0x400 bytes, then the next 0x400.
TEST_F(RamLoaderTest, RetryAfterALostReplyReadsTheSameBytesAgain) {
  Start("nand");
  Bytes data = Pattern(0x800, 6);
  Send(0xEE, EraseRequest(700, kNandBlock, 0, 1));
  Send(0xFD, DataRequest(700, data));
  std::string error;
  ASSERT_TRUE(Device().AddFault("corrupt_crc cmd=0xDD", &error));
  EXPECT_FALSE(Send(0xDD, LeWords({700, 0x400})).sound);
  EXPECT_EQ(Bytes(data.begin(), data.begin() + 0x400), Send(0xDD, LeWords({700, 0x400})).payload);
  EXPECT_EQ(Bytes(data.begin() + 0x400, data.end()), Send(0xDD, LeWords({700, 0x400})).payload);
}

TEST_F(RamLoaderTest, StoreWrongFaultMakesTheDeviceCrcDisagree) {
  Start("nor");
  std::string error;
  // n=2 picks the second 0xFD request, so the first piece is stored correctly and the second is
  // not.
  ASSERT_TRUE(Device().AddFault("store_wrong cmd=0xFD n=2", &error)) << error;
  Bytes data = Pattern(0x2000, 1);
  Send(0xEE, EraseRequest(0x01050000u, 0x10000, 0, 1));
  Send(0xFD, DataRequest(0x01050000u, Bytes(data.begin(), data.begin() + 0x1000)));
  Send(0xFD, DataRequest(0x01051000u, Bytes(data.begin() + 0x1000, data.end())));
  EXPECT_NE(Register(data), Send(0xDC, LeWords({0x01050000u, 0x2000, 0xFFFFFFFFu})).Word(0));
  // A CRC over the first 0x1000 bytes still agrees, which places the damage in the second piece.
  EXPECT_EQ(Register(Bytes(data.begin(), data.begin() + 0x1000)),
            Send(0xDC, LeWords({0x01050000u, 0x1000, 0xFFFFFFFFu})).Word(0))
      << "the first piece is right";
  EXPECT_NE(std::string::npos, History().find("fault: wrong bytes stored"));
}

// The device stores the second piece and then leaves without answering. A sender that misses the
// reply cannot conclude that nothing was written.
TEST_F(RamLoaderTest, DetachMidTransferLeavesWhatWasWritten) {
  Start("nor");
  std::string error;
  ASSERT_TRUE(Device().AddFault("detach cmd=0xFD n=2", &error)) << error;
  Send(0xEE, EraseRequest(0x01060000u, 0x10000, 0, 1));
  ASSERT_EQ(0xDF, Send(0xFD, DataRequest(0x01060000u, Bytes(16, 0x12))).code);
  // Cleared before the request that causes the detach, so the wait below cannot be met by an
  // earlier one.
  events_.disconnected.Reset();
  ASSERT_TRUE(Write(LoaderRequest(0xFD, DataRequest(0x01060010u, Bytes(16, 0x34)))));
  ASSERT_TRUE(events_.disconnected.Wait(kWaitMs));
  EXPECT_FALSE(Next().sound) << "no reply";
  Stop();
  sim::SimDeviceFile saved;
  ASSERT_TRUE(saved.Load(path_, &error)) << error;
  Bytes got(32);
  // The device file counts from the start of the flash: 0x01060000 less the base 0x01000000 is
  // 0x60000.
  saved.contents.Read(0x60000, got.data(), got.size());
  Bytes expected(16, 0x12);
  expected.insert(expected.end(), 16, 0x34);
  EXPECT_EQ(expected, got) << "the flash side file holds both pieces";
}

// ------------------------------------------------------------ known loaders

TEST(LoaderCatalogTest, PlaceholderImagesOfTheLibraryMatchTheCatalog) {
  // The library's placeholder images, when this tree carries them: the
  // repository's files, and for the secure ones the copies the build signed.
  size_t checked = 0;
  for (const sim::KnownLoader& k : sim::KnownLoaders()) {
    // Images of type 2 are taken from the build directory and the others from the source tree.
    std::string path = std::string(k.imageType == 2 ? PXK_BINARY_DIR : PXK_SOURCE_DIR) + "/data/ramimages/" + k.file;
    gzFile f = gzopen(path.c_str(), "rb");
    // A missing file is passed over and not counted; if none is found, the test reports itself as
    // skipped instead of passed.
    if (!f) continue;
    Bytes image;
    uint8_t buf[4096];
    // gzread gives 0 at the end and -1 on an error, and both end the loop. An image cut short by
    // an error then fails the size check. Size and digest are those of the unpacked image.
    int n = 0;
    while ((n = gzread(f, buf, sizeof(buf))) > 0) image.insert(image.end(), buf, buf + n);
    gzclose(f);
    SCOPED_TRACE(k.file);
    EXPECT_EQ(k.size, image.size());
    EXPECT_EQ(k.sha1, sim::ToHex(Sha1Bytes(image)));
    sim::LoaderTraits t = sim::DescribeLoaderImage(image);
    EXPECT_TRUE(t.known);
    EXPECT_EQ(k.imageType, t.imageType);
    ++checked;
  }
  if (!checked) GTEST_SKIP() << "no RAM-loader images in this tree";
}

TEST(LoaderCatalogTest, ProfilesAcceptTheirKindsImagesAndSecureOnesOnlySecureImages) {
  for (const char* name : {"nor", "nor-secure", "nand", "nand-secure", "emmc", "emmc-secure"}) {
    SCOPED_TRACE(name);
    sim::ProfileOptions o;
    o.password = "pw";
    sim::SimDeviceFile d;
    std::string error;
    ASSERT_TRUE(sim::MakeProfileDevice(name, o, &d, &error)) << error;
    // The loop below checks nothing when the list is empty, so that case has to fail here.
    ASSERT_FALSE(d.ramImageDigests.empty());
    for (const Bytes& digest : d.ramImageDigests) {
      const sim::KnownLoader* k = sim::FindKnownLoader(1208, digest);
      ASSERT_TRUE(k);
      EXPECT_EQ(d.flash.kind, k->kind);
      // The rule works one way: a secure profile lists images of type 2, while nothing is asked
      // here of the others.
      if (d.secure) {
        EXPECT_EQ(2u, k->imageType);
      }
    }
  }
}

TEST(LoaderCatalogTest, UnknownImagesAreDescribedByTheirMetricsRecord) {
  // This image is made on the spot and is not in the catalog, so the version and the type have to
  // come from the record inside it.
  sim::LoaderTraits t = sim::DescribeLoaderImage(PlaceholderLoaderImage(0x80000000u, 0x00010007u, 2));
  EXPECT_FALSE(t.known);
  EXPECT_EQ(0x00010007u, t.protocolVersion);
  EXPECT_EQ(2u, t.imageType);
  // The record starts at 0x40, which is 64, so an image of 64 bytes ends just before it and the
  // defaults are used. The default version is the one that Boot() uses too.
  sim::LoaderTraits none = sim::DescribeLoaderImage(Bytes(64, 0));
  EXPECT_EQ(0x00010010u, none.protocolVersion) << "defaults";
}

}  // namespace
}  // namespace VTX_PXK
