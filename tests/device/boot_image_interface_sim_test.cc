// End to end: the RAM-loader client through the real USB transport against
// the simulated device, after the loader was uploaded through the bootrom.
#include "loader_sim_fixture.h"

namespace VTX_PXK {
namespace {

// With no feature bit set by the test, the handshake asks for the flash with 0xB1 after 0xB0. The
// map then gets 1504 bytes, which is eight chip entries of 188 bytes, so the second chip starts at
// byte 188.
TEST_F(LoaderSimTest, HandshakeReadsTheFlashDescription) {
  StartLoader();
  ASSERT_EQ(loader->Handshake(1, LoaderImageFormat::kPlain, ExtraHandshake::kSend, nullptr), kSuccess);
  EXPECT_EQ(device->Mode(), sim::DeviceMode::kRamLoader);
  EXPECT_TRUE(HistoryHas("ram loader: handshake, word 0x0"));
  EXPECT_EQ(recorder->Commands(), (std::vector<uint8_t>{0xB0, 0xB1}));
  ASSERT_EQ(map.config.size(), 1504u);
  const Bytes& c = map.config;
  // Words are little-endian. The top byte is widened to uint32_t before the shift, because a byte
  // of 0x80 or more shifted by 24 would not fit a signed int.
  auto word = [&](size_t at) { return c[at] | (c[at + 1] << 8) | (c[at + 2] << 16) | (uint32_t(c[at + 3]) << 24); };
  EXPECT_EQ(word(0), 0u);            // a chip
  EXPECT_NE(word(4), 0u);            // its id
  EXPECT_EQ(word(8), 0x01000000u);   // base
  EXPECT_EQ(word(12), 0x01FFFFFFu);  // last address
  EXPECT_EQ(word(188), 0u);          // no second chip
}

TEST_F(LoaderSimTest, HandshakeWithFlashRegionsSpreadsTheCompactEntries) {
  // The bit has to be in the mask before the handshake runs, since it decides which flash query
  // follows 0xB0: 0xB4 here, 0xB1 without it.
  features.mask |= BootImageInterface::kFeatureFlashRegionsInfo;
  StartLoader();
  ASSERT_EQ(loader->Handshake(1, LoaderImageFormat::kPlain, ExtraHandshake::kSend, nullptr), kSuccess);
  EXPECT_EQ(recorder->Commands(), (std::vector<uint8_t>{0xB0, 0xB4}));
  const Bytes& c = map.config;
  EXPECT_EQ(c[8] | (c[9] << 8) | (c[10] << 16) | (c[11] << 24), 0x01000000);
}

// The log is put into the simulated device before the loader starts. The handshake fetches it to
// the given path, and the transfer also empties the device's copy, which the last check reads
// back.
TEST_F(LoaderSimTest, HeldDebugLogIsSavedBeforeTheHandshake) {
  const Bytes held = Pattern(5000, 9);
  StartLoader("nor", [&](sim::SimDeviceFile& s) { s.debugLog = held; });
  const std::string path = log.File("bessart.log");
  ASSERT_EQ(loader->Handshake(1, LoaderImageFormat::kPlain, ExtraHandshake::kSend, path.c_str()), kSuccess);
  EXPECT_EQ(test_support::ReadFileBytes(path), held);
  EXPECT_TRUE(notifier.HasMessage("Bessart log received", 2));
  EXPECT_TRUE(device->Snapshot().debugLog.empty());
}

TEST_F(LoaderSimTest, EraseIsSkippedWhereTheSectorAlreadyHoldsTheBytes) {
  Connect();
  const Bytes bytes = Pattern(0x20000, 1);  // two 64 KiB sectors
  // SetFlash takes an offset from the flash base, the image an absolute address: 0x01010000 minus
  // base 0x01000000 is 0x10000, so both name the same two sectors.
  SetFlash(0x10000, bytes);
  FileImage image;
  MakeImage(&image, 0x01010000, bytes);
  ASSERT_EQ(loader->FlashProgram(&image, UnchangedBlocks::kSkip, SectorErase::kErase), kSuccess);
  // One 0xEE goes out for each sector even when nothing changes. The device's history shows that
  // both were found unchanged, so no erase and no 0xFD data packet follows.
  EXPECT_EQ(recorder->Count(0xEE), 2u);
  EXPECT_EQ(recorder->Count(0xFD), 0u);
  EXPECT_EQ(recorder->Count(0xC0), 1u);
  EXPECT_TRUE(HistoryHas("0 erases, 2 unchanged, 0 data packets"));
  EXPECT_TRUE(notifier.HasMessage("CRC Passed. Not erasing/writing", 3));
}

TEST_F(LoaderSimTest, BlockWrittenAndCrcVerified) {
  Connect();
  Bytes bytes = Pattern(0x10000, 2);
  // The trimmed tail must still read back as 0xFF after the erase, which is why the whole 64 KiB
  // block can be compared with the source bytes below.
  std::fill(bytes.end() - 0x100, bytes.end(), 0xFF);  // a blank tail is not sent
  SetFlash(0x30000, Bytes(0x10000, 0x00));            // old contents: must be erased first
  FileImage image;
  MakeImage(&image, 0x01030000, bytes);
  ASSERT_EQ(loader->FlashProgram(&image, UnchangedBlocks::kSkip, SectorErase::kErase), kSuccess);
  EXPECT_EQ(Flash(0x30000, bytes.size()), bytes);
  // Without the blank tail 0xFF00 bytes remain, or 65280. At 16384 bytes a packet, three packets
  // carry 49152, so at least four are needed.
  EXPECT_GE(recorder->Count(0xFD), 4u);  // 16 KiB packets at most
  uint32_t reg = 0;
  ASSERT_EQ(loader->CRCVerify(MemoryRegion(0x01030000, 0x10000, false), 0xFFFFFFFFu, &reg), kSuccess);
  // CRCVerify starts from all ones and returns the register without the final inversion. zlib's
  // crc32 does invert at the end, so the register is inverted before the two are compared.
  EXPECT_EQ(~reg, static_cast<uint32_t>(crc32(0, bytes.data(), static_cast<uInt>(bytes.size()))));
  ASSERT_EQ(loader->ReadVerify(MemoryRegion(0x0103FF00, 0x100, false), 0xFF), kSuccess);
  // ReadVerify compares a region with one fill byte. The last 0x100 bytes are blank and pass; the
  // first 0x100 hold the pattern, so the same call gives the mismatch code 169.
  EXPECT_EQ(loader->ReadVerify(MemoryRegion(0x01030000, 0x100, false), 0xFF), 169);
}

// A resend request costs a second send of 0xBF, while log lines that come before the reply are
// printed and cost none: two sends in all, one of them counted as a resend.
TEST_F(LoaderSimTest, ResendRequestAndLogLinesBeforeTheReply) {
  Connect();
  Fault("resend cmd=0xBF");
  Fault("log burst=3 cmd=0xBF n=2");
  uint8_t dram[36] = {};
  ASSERT_EQ(loader->GetDRAMInfo(dram), kSuccess);
  EXPECT_TRUE(notifier.HasMessage("Retry Requested, Re-Sending (1)...", 2));
  EXPECT_EQ(loader->GetResendCount(), 1u);
  EXPECT_EQ(recorder->Count(0xBF), 2u);
  for (int i = 1; i <= 3; ++i)
    EXPECT_TRUE(notifier.HasMessage("RAMIMAGE: sim loader log line " + std::to_string(i) + "\n", 6)) << i;
}

TEST_F(LoaderSimTest, UnexpectedFrameSixTimesGives14) {
  Connect();
  // A count of 0 keeps the fault active for all sends of the command; without a count it strikes
  // once, as the one-time faults in the table below show.
  Fault("wrong_code count=0 cmd=0xBF");
  uint8_t dram[36];
  EXPECT_EQ(loader->GetDRAMInfo(dram), 14);
  EXPECT_EQ(recorder->Count(0xBF), 6u);
  EXPECT_TRUE(notifier.HasMessage("GET_DRAM_INFO failed - timeout", 1));
}

struct SimReplyCase {
  const char* name;
  const char* fault;
  ResultCode result;
  // How many 0xBF frames the host must have sent: 1 means the result came without a retry, 2 that
  // one retry cured it, 6 that the attempts ran out.
  size_t sends;
  const char* message;
};

class LoaderSimReplyTest : public LoaderSimTest, public ::testing::WithParamInterface<SimReplyCase> {};

TEST_P(LoaderSimReplyTest, FailureReplyMapsToItsCode) {
  Connect();
  // Nothing races the reply time-out of a lost reply: it need not be slow.
  fast.SetGear(100);
  Fault(GetParam().fault);
  uint8_t dram[36];
  EXPECT_EQ(loader->GetDRAMInfo(dram), GetParam().result);
  EXPECT_EQ(recorder->Count(0xBF), GetParam().sends);
  EXPECT_TRUE(notifier.AnyMessageContains(GetParam().message)) << GetParam().message;
}

// A damaged, malformed or generally refused reply is retried, and six failures give 14. Statuses 4
// and 19 and a lost reply end the command after one send. The names become test name suffixes, so
// they may hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Faults, LoaderSimReplyTest,
    ::testing::Values(
        SimReplyCase{"NotSupported", "nak status=4 cmd=0xBF", 32, 1, "Command is not supported on this device"},
        SimReplyCase{"FlashFailure", "nak status=19 cmd=0xBF", 142, 1, "Command failed due to flash operation failure"},
        SimReplyCase{"OtherNak", "nak status=7 count=0 cmd=0xBF", 14, 6, "Command failed: 7"},
        SimReplyCase{"OneBadCrc", "corrupt_crc cmd=0xBF", 0, 2, "CRC error on host"},
        SimReplyCase{"EveryCrcBad", "corrupt_crc count=0 cmd=0xBF", 14, 6, "CRC error on host"},
        SimReplyCase{"BadLength", "corrupt_length cmd=0xBF", 0, 2, "Actual 0x2F"},
        SimReplyCase{"LostReply", "drop cmd=0xBF", 15, 1, "Command failed due to timeout"}),
    [](const ::testing::TestParamInfo<SimReplyCase>& info) { return std::string(info.param.name); });

TEST_F(LoaderSimTest, FlashRefusalsMapToTheirCodes) {
  Connect();
  // The protected range is given as flash offsets. The image at 0x01040000 lies at offset 0x40000,
  // the first protected byte.
  device->Modify([](sim::SimDeviceFile& s) { s.loader["write_protect"] = "0x40000-0x4FFFF"; });
  FileImage image;
  MakeImage(&image, 0x01040000, Pattern(0x1000, 4));
  EXPECT_EQ(loader->FlashProgram(&image, UnchangedBlocks::kWrite, SectorErase::kErase), 141);
  EXPECT_TRUE(notifier.HasMessage("Failure: The flash region specified is write protected.", 1));
  map.anyAddress = true;  // the host does not know where the flash ends
  // The flash ends at 0x01FFFFFF, so 0x03000000 is outside it. With the host's own address check
  // out of the way, code 4 comes from the device's refusal.
  EXPECT_EQ(loader->EraseRegion(MemoryRegion(0x03000000, 0x10000, false), 0x10000, 0), 4);
  EXPECT_TRUE(notifier.HasMessage("The flash region specified is out of range.  Check Address and length", 1));
  uint32_t reg = 0;
  EXPECT_EQ(loader->CRCVerify(MemoryRegion(0x03000000, 0x100, false), 0xFFFFFFFFu, &reg), 4);
}

TEST_F(LoaderSimTest, NandBlocksWrittenByIndexAndCrcVerified) {
  // The map's flash kind and sector size are set before connecting, and they match the 128 KiB
  // blocks of the simulated device.
  map.nand = true;
  map.sectorSize = 0x20000;
  Connect("nand");
  Bytes bytes = Pattern(0x40000, 5);  // two blocks
  FileImage image;
  ASSERT_EQ(image.SetSize(bytes.size(), DataStorage::kAllocate), kSuccess);
  ASSERT_EQ(image.WriteData(0, bytes.size(), bytes.data()), kSuccess);
  image.SetUnitSize(0x20000);
  ASSERT_EQ(image.SetNumRegions(1), kSuccess);
  // For NAND the region counts blocks, not bytes: start at block 100, two blocks. Two units of
  // 0x20000 make up the 0x40000 image bytes, and the data lands at offset 100 * 0x20000 =
  // 0xC80000.
  ASSERT_EQ(image.SetRegion(0, MemoryRegion(100, 2, true)), kSuccess);
  ASSERT_EQ(loader->FlashProgram(&image, UnchangedBlocks::kWrite, SectorErase::kErase), kSuccess);
  EXPECT_EQ(Flash(100ull * 0x20000, bytes.size()), bytes);
  EXPECT_EQ(recorder->Count(0xEE), 2u);
  uint32_t reg = 0;
  ASSERT_EQ(loader->CRCVerify(MemoryRegion(100, 2, true), 0xFFFFFFFFu, &reg), kSuccess);
  EXPECT_EQ(~reg, static_cast<uint32_t>(crc32(0, bytes.data(), static_cast<uInt>(bytes.size()))));
}

TEST_F(LoaderSimTest, ExitRestartsTheDevice) {
  Connect();
  EXPECT_EQ(loader->Exit(), kSuccess);
  EXPECT_EQ(recorder->Commands(), std::vector<uint8_t>{0xEF});
  // Exit returns without waiting for a reply, so the device may not have handled the packet yet.
  // The flush has to come before its history is read.
  service->Flush();
  EXPECT_TRUE(HistoryHas("ram loader: exit requested"));
}

}  // namespace
}  // namespace VTX_PXK
