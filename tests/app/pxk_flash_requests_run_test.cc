// Black-box runs of the built pxk for the exact lines, codes and order of the
// flash-data commands against simulated devices: the requests READVERIFY
// sends and its mismatch code, the refusals of WRITE and ERASE that come
// before the action-log bracket, the erase, write, read and encrypted-dump
// request lines in the order they go out, the block numbers of a buffered
// NAND read, and the buffered road a WRITE too large for memory falls back to.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "program_run.h"
#include "support/captured_file.h"
#include "support/temp_dir.h"

namespace VTX_PXK {
namespace {

using test_support::kCanLimitAddressSpace;

using test_support::ProgramOutput;

/// The console output with progress redraws ('\r') turned into line ends.
std::string Lines(const ProgramOutput& run) {
  std::string text = run.out;
  for (char& c : text)
    if (c == '\r') c = '\n';
  return text;
}

/// True when every one of `parts` stands in `text`, each after the one before.
::testing::AssertionResult InOrder(const std::string& text, const std::vector<std::string>& parts) {
  size_t at = 0;
  for (const std::string& part : parts) {
    const size_t found = text.find(part, at);
    if (found == std::string::npos)
      return ::testing::AssertionFailure() << "missing, or out of order: \"" << part << "\"\n" << text;
    at = found + part.size();
  }
  return ::testing::AssertionSuccess();
}

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

std::string Noise(size_t n, uint32_t seed) {
  std::mt19937 generator(seed);
  std::string bytes(n, '\0');
  // Never a 0xFF byte, so that no piece ends in blank words by chance.
  for (char& c : bytes) c = static_cast<char>(generator() % 0xFF);
  return bytes;
}

class PxkFlashRequestsTest : public test_support::SimRunTest {
 protected:
  PxkFlashRequestsTest() { pxkOptions = {"-IG"}; }
  /// Runs pxk with `args`, expecting success and each of `parts` in order;
  /// the output with progress redraws as lines.
  std::string Succeeds(const std::vector<std::string>& args, const std::vector<std::string>& parts) {
    const ProgramOutput run = Pxk(args);
    EXPECT_EQ(run.exitCode, 0) << run.out;
    const std::string lines = Lines(run);
    EXPECT_TRUE(InOrder(lines, parts));
    return lines;
  }
};

// ------------------------------------------------------------ READVERIFY

// 400 bytes go out as requests of 160, 160 and 80 bytes, each announced with
// its address, count and running total; a mismatch ends the run with 169 at
// the request that found it, its loader code shown only from verbosity 2.
TEST_F(PxkFlashRequestsTest, ReadVerifyAnnouncesEachRequestAndAMismatchEndsWith169) {
  MakeDevice("nor");
  Succeeds({"-v3", "READVERIFY", "0x1100000-0x110018F", "0xFF"},
           {"ReadVerify: 0x1100000-110018F against 0xff\n", "READVERIFY 17825792 160     160\n",
            "READVERIFY 17825952 160     320\n", "READVERIFY 17826112 80     400\n",
            "\nSuccess: flash reagion was verified successfully\n", "\nDone.\n\n"});

  // Two zero bytes at the start of the second request's span.
  const std::string marked = std::string(0xA0, '\xFF') + std::string(2, '\0');
  ASSERT_EQ(Pxk({"WRITE", "0x1100000", Write("marked.bin", marked)}).exitCode, 0);
  const ProgramOutput quiet = Pxk({"READVERIFY", "0x1100000-0x110018F", "0xFF"});
  EXPECT_EQ(quiet.exitCode, 169) << quiet.out;
  EXPECT_FALSE(Has(quiet.out, "ReadVerify failed verification")) << quiet.out;
  EXPECT_FALSE(Has(quiet.out, "Success:")) << quiet.out;
  EXPECT_TRUE(
      Has(quiet.out, "\n\nError: The flash range specified failed verification against verification value.\n\n"))
      << quiet.out;

  // Verbosity 2 shows the loader's code but not the requests (level 3).
  const ProgramOutput warned = Pxk({"-v2", "READVERIFY", "0x1100000-0x110018F", "0xFF"});
  EXPECT_EQ(warned.exitCode, 169) << warned.out;
  EXPECT_TRUE(Has(warned.out, "ReadVerify failed verification with error code: 1\n")) << warned.out;
  EXPECT_FALSE(Has(warned.out, "READVERIFY 17825792")) << warned.out;

  const std::string lines = Lines(Pxk({"-v3", "READVERIFY", "0x1100000-0x110018F", "0xFF"}));
  EXPECT_TRUE(
      InOrder(lines, {"READVERIFY 17825952 160     320\n", "ReadVerify failed verification with error code: 1\n"}));
  EXPECT_FALSE(Has(lines, "READVERIFY 17826112")) << lines;
}

// ------------------------------------------------------------ refusals

// WRITE checks the region's alignment, and ERASE the range and its sector
// alignment, before the bracket's first entry: a refusal leaves no entry.
TEST_F(PxkFlashRequestsTest, RefusedWritesAndErasesLeaveNoActionLogEntry) {
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string text;  // a console line besides the code's own message (empty: none)
    std::string message;
  };
  MakeDevice("nor");
  const std::string even = Write("even.bin", Noise(0x100, 1));
  const std::string odd = Write("odd.bin", Noise(0x101, 2));
  const Case cases[] = {
      {{"WRITE", "0x1100000", odd}, 71, "", "Write must be sector aligned and a multiple of 2 bytes."},
      {{"WRITE", "0x1100100", even}, 71, "", "Write must be sector aligned and a multiple of 2 bytes."},
      {{"ERASE", "0x1100000-0x1100FFF"}, 69, "", "Flash region is not sector aligned."},
      {{"ERASE", "0x2000000-0x200FFFF"},
       4,
       "Command Range: 0x02000000-0x0200FFFF, Allowed Range:  0x01000000-0x01FFFFFF\n",
       "Bad Parameters!"},
  };
  for (const Case& c : cases) {
    const ProgramOutput run = Pxk(c.args);
    EXPECT_EQ(run.exitCode, c.code) << c.args[1] << "\n" << run.out;
    EXPECT_TRUE(Has(run.out, c.text)) << run.out;
    EXPECT_TRUE(Has(run.out, "\n\nError: " + c.message + "\n\n")) << run.out;
  }
  const std::string history = History();
  EXPECT_FALSE(Has(history, ":WF:")) << history;
  EXPECT_FALSE(Has(history, ":EF:")) << history;
}

// ------------------------------------------------------------ erase

// A NOR range is erased by its byte address; a NAND range counts sectors and
// goes out as one request for both sectors, inside one "EF" bracket.
TEST_F(PxkFlashRequestsTest, EraseRequestsNameAddressesOnNorAndSectorsOnNand) {
  struct Case {
    std::string profile, range, request, firstShown, lastShown;
  };
  const Case cases[] = {
      {"nor", "0x1100000-0x111FFFF", "Requesting ERASE_SECTOR 0x01100000\n", "Erasing 0x01100000",
       "Erasing 0x0111FFFF"},
      {"nand", "0x100-0x101", "Requesting ERASE_SECTOR 0x00000100:0x00040000. Erasing 2 blocks.\n",
       "Erasing 0x00000100", "Erasing 0x00000101"},
  };
  for (const Case& c : cases) {
    MakeDevice(c.profile);
    const std::string lines =
        Succeeds({"-v4", "ERASE", c.range}, {":EF:PXK -IG -v4 ERASE " + c.range + "\"\n", c.firstShown, c.request,
                                             "Received DONE_ERASE_SECTOR\n", c.lastShown + " ] [############## 100",
                                             ":DONE:EF:PXK -IG -v4 ERASE " + c.range + "--0\"\n", "\nDone.\n\n"});
    EXPECT_EQ(lines.find("Requesting ERASE_SECTOR", lines.find(c.request) + 1), std::string::npos) << lines;
  }
}

// ------------------------------------------------------------ write

// Each piece names its sector and address, its length and the blank words
// left off its end; the region ends with COMPLETE.
TEST_F(PxkFlashRequestsTest, WritePiecesNameTheirSectorAndTheBlankWordsLeftOff) {
  MakeDevice("nor");
  const std::string data = Noise(0x20, 3) + std::string(0x10, '\xFF');
  Succeeds({"-v4", "WRITE", "0x1100000", Write("tail.bin", data)},
           {"Programming Flash: 0x01100000 - 0x0110002F\n", "Requesting ERASE_SECTOR 0x01100000\n",
            "Received DONE_ERASE_SECTOR\n", "FLASH_DATA 0x1100000:0x01100000, 0x30 bytes (0x10 FF)\n",
            "Received DONE_FLASH_DATA\n", "Requesting COMPLETE\n", "Received COMPLETE_DONE\n",
            "Writing  0x01100000 ] [############## 100", "\nDone.\n\n"});
  Succeeds({"READ", "0x1100000-0x110002F", Path("back.bin")}, {"\nDone.\n\n"});
  EXPECT_TRUE(test_support::ReadWholeFile(Path("back.bin")) == data);
}

// A file too large for memory makes WRITE say so and go the buffered road,
// which writes all of it. (Most of the file is zeros, the erased value of
// the device, so that the simulated flash in the process stays small.)
TEST_F(PxkFlashRequestsTest, AWriteTooLargeForMemoryFallsBackToTheBufferedRoad) {
  if (!kCanLimitAddressSpace) GTEST_SKIP() << "address-space limit not usable in a sanitizer build";
  MakeDevice("emmc");
  constexpr uint64_t kSize = 110000000, kBlock = 0x80000, kEdge = 0x10000;
  const std::string head = Noise(kEdge, 5), tail = Noise(kEdge, 6);
  {
    std::ofstream out(Path("big.bin"), std::ios::binary | std::ios::trunc);
    out.write(head.data(), head.size());
    out.seekp(kSize - kEdge);
    out.write(tail.data(), tail.size());
    ASSERT_TRUE(out.good());
  }
  // 110 MB of data in a process that may map 100 MB.
  const ProgramOutput write =
      Pxk({"WRITE", "0xF0", Path("big.bin")}, device_, test_support::AddressSpaceLimit(100000000));
  ASSERT_EQ(write.exitCode, 0) << write.out.substr(0, 3000);
  EXPECT_TRUE(InOrder(write.out, {"\nUnable to allocate buffer or load file to RAM. Forcibly enabling BigFile support "
                                  "(-b).\n",
                                  "\nDone.\n\n"}));

  Succeeds({"READ", "0xF0,1", Path("first.bin")}, {"\nDone.\n\n"});
  EXPECT_TRUE(test_support::ReadWholeFile(Path("first.bin")).substr(0, kEdge) == head);
  const uint64_t lastBlock = (kSize - 1) / kBlock;
  Succeeds({"READ", std::to_string(0xF0 + lastBlock) + ",1", Path("last.bin")}, {"\nDone.\n\n"});
  EXPECT_TRUE(test_support::ReadWholeFile(Path("last.bin")).substr((kSize - kEdge) % kBlock, kEdge) == tail);
}

// ------------------------------------------------------------ reads

TEST_F(PxkFlashRequestsTest, ReadsAnnounceTheirRangeAndEachRequest) {
  MakeDevice("nor");
  Succeeds({"-v4", "READ", "0x1100000-0x11000FF", Path("plain.bin")},
           {"Dumping Flash: 0x01100000 - 0x011000FF\n", "Requesting data: 0x01100000, 0x00000100 bytes\n",
            "Received DONE_FLASH_DUMP\n", "Reading 0x01100000 ] [############## 100", "\nDone.\n\n"});

  // The encrypted dump: session, data pieces of the payload less 64 bytes
  // in whole 16-byte steps, completion, then the key.
  Succeeds({"-v4", "CREAD", "0x1100000-0x110FFFF", Path("c.bin")},
           {"Requesting encrypted flash dump session.\n", "Received CRYPTED_(RAW)DUMP_START_RESPONSE\n",
            "Dumping Flash: 0x01100000 - 0x0110FFFF\n", "Requesting data: 0x01100000, 0x00003FA0 bytes\n",
            "Received CRYPTED_FLASH_DUMP_RESPONSE\n", "Requesting data: 0x01103FA0, 0x00003FA0 bytes\n",
            "Requesting data: 0x0110FE80, 0x00000180 bytes\n", "Received CRYPTED_FLASH_DUMP_RESPONSE\n",
            "Requesting completion of flash dump session.\n", "Received CRYPTED_(RAW)DUMP_FINISH_RESPONSE\n",
            "Requesting the encrypted session key from the device.  This may take a while.\n",
            "Waiting for CRYPTED_(RAW)DUMP_GETKEY_RESPONSE\n", "Received CRYPTED_(RAW)DUMP_GETKEY_RESPONSE\n",
            "CRYPTED_(RAW)DUMP_GETKEY completed in ", " ms.\n", "\nDone.\n\n"});
}

// On NAND an encrypted read names each piece by sector and offset; the
// buffered plain read announces its first block and its last block less one,
// and asks for each block by its number.
TEST_F(PxkFlashRequestsTest, NandReadsNameSectorsAndBlocks) {
  MakeDevice("nand");
  Succeeds({"-v4", "CREAD", "0x100-0x101", Path("c.bin")},
           {"Dumping Flash: 0x02000000 - 0x0203FFFF\n", "Requesting data: 256:0x0, 0x3FA0 bytes\n",
            "Requesting data: 256:0x3FA0, 0x3FA0 bytes\n", "Requesting data: 256:0x1FD00, 0x300 bytes\n",
            "Requesting data: 257:0x0, 0x3FA0 bytes\n", "Requesting data: 257:0x1FD00, 0x300 bytes\n",
            "Requesting completion of flash dump session.\n", "\nDone.\n\n"});

  const std::string lines =
      Succeeds({"-v4", "READ", "0x100-0x102", "-b", Path("b.bin")},
               {":RFBF:PXK -IG -v4 READ 0x100-0x102\"\n", "Dumping Flash: 0x00000100 - 0x00000101\n",
                "Requesting data: 0x00000100, ", "Requesting data: 0x00000101, ", "Requesting data: 0x00000102, ",
                ":DONE:RFBF:PXK -IG -v4 READ 0x100-0x102--0\"\n"});
  EXPECT_FALSE(Has(lines, "Requesting data: 0x00000103")) << lines;
  EXPECT_EQ(test_support::ReadWholeFile(Path("b.bin")).size(), 3u * 0x20000u);
}

}  // namespace
}  // namespace VTX_PXK
