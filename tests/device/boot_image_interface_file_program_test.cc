// Programming flash from a file over a scripted transport: block by block
// (sector by sector on a byte-addressed map), each block CRC-checked after
// the next one is written, CRC registers by zlib.
#include "device/boot_image_interface.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <string>
#include <vector>

#include "loader_transfer_fixture.h"

namespace VTX_PXK {
namespace {

typedef LoaderPackets P;
using loader_transfer_test::Concat;
using loader_transfer_test::LoaderTransferTest;
using loader_transfer_test::Pattern;

/// The CRC-32 register after `data`, from the register before (no complements).
uint32_t Register(uint32_t before, const Bytes& data) {
  return ~static_cast<uint32_t>(crc32(~before, data.data(), static_cast<uInt>(data.size())));
}

class ProgramFromFileTest : public LoaderTransferTest {
 protected:
  ProgramFromFileTest() {
    MaxPayload(0x100);
    map.nand = true;         // a block-addressed loader unless a test says otherwise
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
  void Device(const std::vector<Bytes>& blocks, int wrongBlock = -1) {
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
  ASSERT_EQ(loader.ProgramFlashFromFile(path.c_str(), 10, 0, 0x30, WriteCheck::kVerify), kSuccess);
  EXPECT_EQ(transport.Commands(),
            (std::vector<uint8_t>{0xEE, 0xFD, 0xFD, 0xEE, 0xFD, 0xFD, 0xDC, 0xEE, 0xFD, 0xDC, 0xC0, 0xDC}));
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
  ASSERT_EQ(loader.ProgramFlashFromFile(path.c_str(), 10, 10, 0, WriteCheck::kVerify), kSuccess);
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
  EXPECT_EQ(loader.ProgramFlashFromFile(path.c_str(), 10, 0, 0, WriteCheck::kVerify), 50);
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
  ASSERT_EQ(loader.ProgramFlashFromFile(path.c_str(), 0x2100, 0, 0, WriteCheck::kVerify), kSuccess);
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
  ASSERT_EQ(loader.ProgramFlashFromFile(path.c_str(), 0x2800, 0x28FF, 0, WriteCheck::kVerify), kSuccess);
  EXPECT_EQ(SentWith(0xFD).size(), 1u);
  EXPECT_EQ(crcBlocks, (std::vector<uint32_t>{0x2800}));
  EXPECT_EQ(Bytes(flash.begin() + 0x800, flash.begin() + 0x900), Bytes(file.begin(), file.begin() + 0x100));

  // An address past the flash is refused before anything is sent.
  transport.sent.clear();
  EXPECT_EQ(loader.ProgramFlashFromFile(path.c_str(), map.flashEnd, 0, 0, WriteCheck::kSkip), 4);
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
  EXPECT_EQ(loader.ProgramFlashFromFile(path.c_str(), 0, 0, 0, WriteCheck::kSkip), 141);
  EXPECT_EQ(transport.Commands(), (std::vector<uint8_t>{0xEE, 0xFD, 0xFD, 0xEE, 0xFD, 0xFD, 0xEE, 0xFD}));
  EXPECT_EQ(loader.ProgramFlashFromFile(nullptr, 0, 0, 0, WriteCheck::kSkip), 4);
  EXPECT_EQ(loader.ProgramFlashFromFile(dir.File("none").c_str(), 0, 0, 0, WriteCheck::kSkip), 17);
}

}  // namespace
}  // namespace VTX_PXK
