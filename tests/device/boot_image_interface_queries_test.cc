// Loader queries and maintenance commands over a scripted transport.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "device/boot_image_interface.h"
#include "hardware/blocked_os_list.h"
#include "hardware/trustzone_info.h"
#include "scripted_loader_fixture.h"

namespace VTX_PXK {
namespace {

// Checks the loader's smaller commands: the request each sends, how the reply is decoded into the
// caller's variables and which result a status word becomes. Device frames are queued with
// transport.Then, a loader method is called, and the outputs, the last recorded frame and the
// notifier's messages are compared. Queries that share one shape run through parameter tables; the
// others have tests of their own. Many replies open with a status or an echoed value that must be
// right before the rest is used, so the tests pair a good reply with a short, mismatched or
// refusing one. Queued replies are consumed in order, so they must precede the call they answer.
typedef LoaderPackets P;

class LoaderQueriesTest : public ScriptedLoaderTest {};

// The command and reply codes, messages and a callable for one query. The callable gives methods
// with different parameter lists one signature, so a single test body can run them.
struct CopyCase {
  const char* name;
  uint8_t command;
  uint8_t reply;
  const char* start;
  const char* failText;
  const char* done;
  std::function<ResultCode(BootImageInterface&, uint8_t*, uint32_t, uint32_t*)> call;
};

class CopyQueryTest : public LoaderQueriesTest, public ::testing::WithParamInterface<CopyCase> {};

// Six bytes arrive for a buffer of four, so the copy has to stop at the buffer's end and still
// succeed.
TEST_P(CopyQueryTest, SendsItsCommandAndCopiesAtMostTheBuffer) {
  const CopyCase& c = GetParam();
  transport.Then(P::Reply(c.reply, {1, 2, 3, 4, 5, 6}));
  uint8_t buffer[4] = {};
  uint32_t length = 99;
  ASSERT_EQ(c.call(loader, buffer, sizeof(buffer), &length), kSuccess);
  EXPECT_EQ(transport.sent.back(), P::Packet(c.command, 0, {}));
  EXPECT_EQ(buffer[3], 4);
  // 99 is a marker: queries without a length output leave it alone and skip this check, while the
  // others must report the four bytes copied, not the six received.
  if (length != 99) {
    EXPECT_EQ(length, 4u);
  }
  EXPECT_TRUE(notifier.HasMessage(c.start, 3));
  EXPECT_TRUE(notifier.HasMessage(c.done, 3));
  // Six unexpected frames use up the attempts, after which the query fails with 14 and its own
  // text.
  for (int i = 0; i < 6; ++i) transport.Then(P::Reply(0x42));
  EXPECT_EQ(c.call(loader, buffer, sizeof(buffer), &length), 14);
  EXPECT_TRUE(notifier.HasMessage(c.failText, 1));
}

// The method name has to be pasted into a lambda, which a macro can do. COPY2 drops the length
// pointer, since its methods take just a buffer and a size.
#define COPY3(method) [](BootImageInterface& l, uint8_t* b, uint32_t s, uint32_t* n) { return l.method(b, s, n); }
#define COPY2(method) [](BootImageInterface& l, uint8_t* b, uint32_t s, uint32_t*) { return l.method(b, s); }

// Six of the queries share reply 0xC8 and differ by command. The DDR query uses 0xFF for both
// directions. The names become test name suffixes, so they must be unique and alphanumeric.
INSTANTIATE_TEST_SUITE_P(
    Loader, CopyQueryTest,
    ::testing::Values(CopyCase{"os", 0xD8, 0xC8, "Retrieving OS Metrics", "GET_METRICS failed", "Got OS Metrics",
                               COPY3(GetOSMetrics)},
                      CopyCase{"installer", 0xE1, 0xC8, "Retrieving Installer Metrics", "GET_INSTALLER_METRICS failed",
                               "Got Installer Metrics", COPY3(GetInstallerMetrics)},
                      CopyCase{"dsp", 0xB2, 0xC8, "Retrieving DSP OS Metrics", "GET_DSPOSMETRICS failed",
                               "Got DSP OS Metrics", COPY3(GetDSPOSMetrics)},
                      CopyCase{"app", 0xD3, 0xC8, "Retrieving App Metrics", "GET_APPMETRICS failed", "Got App Metrics",
                               COPY3(GetAppMetrics)},
                      CopyCase{"kernel", 0xD2, 0xC8, "Retrieving Kernel Metrics", "GET_KERNELMETRICS failed",
                               "Got Kernel Metrics", COPY3(GetKernelMetrics)},
                      CopyCase{"svn", 0xD1, 0xC8, "Retrieving SVN", "GET_SVN failed", "Got SVN", COPY3(GetSVN)},
                      CopyCase{"mct", 0xD9, 0xC9, "Retrieving MCT", "GET_MEMCFGTABLE failed", "Got MemCfgTable",
                               COPY3(GetMemCfgTable)},
                      CopyCase{"flashInfo", 0xB5, 0xD3, "Retrieving Flash Info", "GET_FLASH_INFO failed - timeout",
                               "Got Flash Info", COPY2(GetFlashInfo)},
                      CopyCase{"ddr", 0xFF, 0xFF, "Retrieving DDR Info", "GET_DDR_INFO failed - timeout",
                               "Got DDR Info", COPY2(GetDDRInfo)}),
    [](const ::testing::TestParamInfo<CopyCase>& info) { return std::string(info.param.name); });

// The first frame is unexpected and is reported at level 2 before the query is repeated; the
// second is accepted. A null buffer is refused with 4.
TEST_F(LoaderQueriesTest, DspMetricsReportEveryUnexpectedFrame) {
  transport.Then(P::Reply(0x42));
  transport.Then(P::Reply(0xC8, {1}));
  uint8_t buffer[4];
  uint32_t length = 0;
  ASSERT_EQ(loader.GetDSPOSMetrics(buffer, 4, &length), kSuccess);
  EXPECT_TRUE(notifier.HasMessage("Failure retrieving metrics.", 2));
  EXPECT_EQ(loader.GetOSMetrics(nullptr, 4, &length), 4);
}

TEST_F(LoaderQueriesTest, WordQueriesAndShortReplies) {
  transport.Then(P::Reply(0xBE, P::Words({0x11, 0x22})));
  uint32_t first = 0, second = 0;
  ASSERT_EQ(loader.GetHardwareIDOverride(&first, &second), kSuccess);
  EXPECT_EQ(first, 0x11u);
  EXPECT_EQ(second, 0x22u);
  transport.Then(P::Reply(0xBF, {1}));
  ASSERT_EQ(loader.SetHardwareIDOverride(0xAA, 0xBB), kSuccess);
  // The two values go out in reverse order: the second argument, 0xBB, at offset 0 and the first,
  // 0xAA, at offset 4. The query above returns its words in the order received.
  EXPECT_EQ(P::Word(transport.sent.back(), 0), 0xBBu);
  EXPECT_EQ(P::Word(transport.sent.back(), 4), 0xAAu);
  // The reply kind is right but its byte is 0, which makes the call fail with 2.
  transport.Then(P::Reply(0xBF, {0}));
  EXPECT_EQ(loader.SetHardwareIDOverride(0xAA, 0xBB), 2);
  uint32_t bsn = 0, pin = 0;
  transport.Then(P::Reply(0xFC, P::Words({12345})));
  ASSERT_EQ(loader.GetDeviceBSN(&bsn), kSuccess);
  EXPECT_EQ(bsn, 12345u);
  transport.Then(P::Reply(0xD1, {1, 2}));  // a lying device: too short for the PIN
  EXPECT_EQ(loader.GetDevicePIN(&pin), 2);
  // A reply too short for the value leaves the output untouched.
  EXPECT_EQ(pin, 0u);
  // The flag comes first and the vendor follows at offset 2, low byte first: 34 12 reads as
  // 0x1234.
  transport.Then(P::Reply(0xCB, {1, 0, 0x34, 0x12}));
  uint16_t vendor = 0;
  bool flag = false;
  ASSERT_EQ(loader.GetVendorID(&vendor, &flag), kSuccess);
  EXPECT_EQ(vendor, 0x1234);
  EXPECT_TRUE(flag);
}

TEST_F(LoaderQueriesTest, BlockedListsTrustzoneAndBootromHash) {
  // The reply is a count followed by range words. The count says 2, and the list takes that number
  // although 30 words follow.
  Bytes blocked = P::Words({2});
  for (uint32_t i = 0; i < 30; ++i) P::Append(&blocked, i + 1);
  transport.Then(P::Reply(0xFD, blocked));
  BlockedOSList list;
  ASSERT_EQ(loader.GetDeviceBlockedOSnPXK(&list), kSuccess);
  EXPECT_EQ(list.GetCount(), 2u);
  EXPECT_EQ(transport.sent.back()[2], 0xEC);
  transport.Then(P::Reply(0xFE, P::Words({1})));  // without its ranges
  EXPECT_EQ(loader.GetDeviceBlockedRadioOSnPXK(&list), 2);
  // The failed call must not disturb the list already loaded, so it still holds the two entries
  // from before.
  EXPECT_EQ(list.GetCount(), 2u);

  Bytes tz(32);
  // The platform is read from byte 26 of the 32-byte reply.
  tz[26] = 7;
  transport.Then(P::Reply(0xC2, tz));
  TrustzoneInfo info;
  ASSERT_EQ(loader.GetTrustzoneInformation(&info), kSuccess);
  EXPECT_EQ(info.GetPlatform(), 7);

  Bytes digest(20);
  for (int i = 0; i < 20; ++i) digest[i] = static_cast<uint8_t>(i + 100);
  transport.Then(P::Reply(0xF3, digest));
  uint8_t out[20] = {};
  ASSERT_EQ(loader.HashBootrom(out), kSuccess);
  EXPECT_EQ(Bytes(out, out + 20), digest);
  EXPECT_EQ(transport.sent.back(), P::Packet(0xB7, 0, P::Words({0})));
  EXPECT_TRUE(notifier.HasMessage("Received HASH_BOOTROM_RESPONSE", 4));
}

// The record states its own length in the third word, here 12, and that decides how much is
// copied, not the 16 bytes received. The first frame is unexpected, reported as error 108, and the
// request is repeated.
TEST_F(LoaderQueriesTest, PersistentDataCopiesItsOwnLength) {
  Bytes record = P::Words({1, 2, 12, 0xEEEEEEEEu});
  transport.Then(P::Reply(0x42));
  transport.Then(P::Reply(0x39, record));
  uint8_t buffer[1024];
  std::memset(buffer, 0xAB, sizeof(buffer));
  ASSERT_EQ(loader.GetPersistentData(buffer), kSuccess);
  EXPECT_EQ(P::PayloadOf(transport.sent.back()).size(), 1024u);
  EXPECT_EQ(buffer[8], 12);
  EXPECT_EQ(buffer[12], 0xAB);  // past the record's own length
  EXPECT_TRUE(notifier.HasMessage("GET_PERSIST_DATA encountered error 108\n", 0));
}

// Ten entries of three words arrive, but the buffer has room for two records of 188 bytes. The
// returned count is in bytes, 2 * 188 = 376, not in records.
TEST_F(LoaderQueriesTest, FlashIdsFillOneRecordPerEntryWithinTheBuffer) {
  Bytes reply;
  for (uint32_t i = 0; i < 10; ++i) {
    P::Append(&reply, 0x100 + i);
    P::Append(&reply, 0);
    P::Append(&reply, 0);
  }
  transport.Then(P::Reply(0xC8, reply));
  uint8_t buffer[188 * 2];
  uint32_t count = 0;
  ASSERT_EQ(loader.GetFlashID(buffer, sizeof(buffer), &count), kSuccess);
  EXPECT_EQ(count, 376u);
  // This looks into the second record, where 0x01 fits the low byte of the second entry's word,
  // 0x101; the first entry's 0x100 would give 0.
  EXPECT_EQ(buffer[188 + 4], 0x01);
}

// These commands send a mode and get it back beside a value. The echo has to equal the mode sent,
// otherwise the result is 2 even though the frame itself is of the expected kind.
TEST_F(LoaderQueriesTest, EchoCommandsCheckTheModeTheyGetBack) {
  uint32_t value = 0;
  transport.Then(P::Reply(0xCA, P::Words({2, 77})));
  ASSERT_EQ(loader.HIS(HISRequest::kSet, HISMode::kUser, &value), kSuccess);
  EXPECT_EQ(value, 77u);
  EXPECT_EQ(P::Word(transport.sent.back(), 0), 2u);
  // kHIS goes out as 1 but 0 comes back, so the value 5 is not taken as success.
  transport.Then(P::Reply(0xCA, P::Words({0, 5})));  // echoes another mode
  EXPECT_EQ(loader.HIS(HISRequest::kSet, HISMode::kHIS, &value), 2);
  EXPECT_EQ(P::Word(transport.sent.back(), 0), 1u);
  // Mode 3 is refused with 4, while mode 1 is accepted below.
  EXPECT_EQ(loader.USBMS(&value, 3), 4);
  transport.Then(P::Reply(0xF2, P::Words({1, 9})));
  ASSERT_EQ(loader.USBMS(&value, 1), kSuccess);
  EXPECT_EQ(value, 9u);
  transport.Then(P::Reply(0x29, P::Words({5})));
  EXPECT_EQ(loader.SetTestMode(6), 2);
  EXPECT_TRUE(notifier.HasMessage("Failed to switch test mode from 0x00000005 to 0x00000006", 2));
}

// An outcome word and the result it must become; super chooses between the two commands, which
// read some words differently.
struct OutcomeCase {
  bool super;
  uint32_t word;
  ResultCode result;
};

class NukeOutcomeTest : public LoaderQueriesTest, public ::testing::WithParamInterface<OutcomeCase> {};

TEST_P(NukeOutcomeTest, MapsTheOutcomeWord) {
  const OutcomeCase& c = GetParam();
  transport.Then(P::Reply(c.super ? 0xC5 : 0xC4, P::Words({c.word})));
  EXPECT_EQ(c.super ? loader.SuperNuke() : loader.AppstoreNuke(), c.result);
  EXPECT_EQ(transport.sent.back()[2], c.super ? 0xD5 : 0xD4);
}

// Words 6 and 7 mean the same to both commands, but 8 and 9 are swapped: 8 gives 43 for SuperNuke
// and 2 for AppstoreNuke, and 9 gives 2 and 43. Merging the two mappings would break one of them.
INSTANTIATE_TEST_SUITE_P(Loader, NukeOutcomeTest,
                         ::testing::Values(OutcomeCase{true, 6, 0}, OutcomeCase{true, 7, 70}, OutcomeCase{true, 8, 43},
                                           OutcomeCase{true, 9, 2}, OutcomeCase{false, 3, 50}, OutcomeCase{false, 6, 0},
                                           OutcomeCase{false, 7, 70}, OutcomeCase{false, 9, 43},
                                           OutcomeCase{false, 8, 2}));

TEST_F(LoaderQueriesTest, InstallerAndMctRequests) {
  // Here 14 is the success value of the reply byte; 5 is shown in the error text and gives 2.
  transport.Then(P::Reply(0xC3, {14}));
  EXPECT_EQ(loader.RemoveInstaller(), kSuccess);
  EXPECT_EQ(transport.receiveTimeouts.back(), 62000u);
  transport.Then(P::Reply(0xC3, {5}));
  EXPECT_EQ(loader.RemoveInstaller(), 2);
  EXPECT_TRUE(notifier.HasMessage("Error removing installer partition: 5", 1));

  Bytes mct(100, 0x5C);
  transport.Then(P::Reply(0x06));
  ASSERT_EQ(loader.SetActiveMCT(mct.data(), 100), kSuccess);
  // The reference points into the recorded frames, so it is read before another request is added.
  const Bytes& sent = transport.sent.back();
  EXPECT_EQ(sent[3], 0x40);
  // The payload has a fixed size: a length word and 4096 bytes of table, 4100 in all, of which 100
  // are filled here. A table of 4097 bytes is therefore refused with 4.
  EXPECT_EQ(P::PayloadOf(sent).size(), 4100u);
  EXPECT_EQ(P::Word(sent, 0), 100u);
  EXPECT_EQ(P::PayloadOf(sent)[4 + 99], 0x5C);
  EXPECT_EQ(loader.SetActiveMCT(mct.data(), 4097), 4);
  // The device's refusal byte 4 turns into result 32, which the message repeats.
  transport.Then(P::Reply(0x15, {4}));
  EXPECT_EQ(loader.SetActiveMCT(mct.data(), 100), 32);
  EXPECT_TRUE(notifier.HasMessage("SetActiveMCT transceive error ?32", 3));

  // The three resize-related commands each have their own reply code and use its first byte as a
  // success flag, 1 for done and 0 for result 2.
  transport.Then(P::Reply(0xF6, {1}));
  EXPECT_EQ(loader.UpgradeMCTToResizable(), kSuccess);
  EXPECT_EQ(transport.sent.back(), P::Packet(0xF1, 0, {0xFF}));
  transport.Then(P::Reply(0xF9, {0}));
  EXPECT_EQ(loader.DowngradeMCTFromResizable(), 2);
  transport.Then(P::Reply(0xF5, {1}));
  EXPECT_EQ(loader.ResizeMCTPartition(3, 4), kSuccess);
  EXPECT_EQ(P::Word(transport.sent.back(), 4), 4u);
}

TEST_F(LoaderQueriesTest, UmpQueries) {
  uint32_t count = 0;
  transport.Then(P::Reply(0xF7, P::Words({0, 3})));
  ASSERT_EQ(loader.GetNumUMPs(&count), kSuccess);
  EXPECT_EQ(count, 3u);
  // The first word is a status and the count follows; a status of 1 gives 113.
  transport.Then(P::Reply(0xF7, P::Words({1, 0})));
  EXPECT_EQ(loader.GetNumUMPs(&count), 113);

  // After the status come the three words returned to the caller, then a header that carries its
  // own length at offset 8.
  Bytes info = P::Words({0, 7, 8, 9});
  Bytes header(80, 0x61);
  header[8] = 80;  // the header's own length word
  header[9] = header[10] = header[11] = 0;
  info.insert(info.end(), header.begin(), header.end());
  transport.Then(P::Reply(0xF8, info));
  uint32_t words[3] = {};
  uint8_t out[60];
  std::memset(out, 0xEE, sizeof(out));
  ASSERT_EQ(loader.GetUMPInfo(2, words, out), kSuccess);
  EXPECT_EQ(words[2], 9u);
  EXPECT_EQ(out[51], 0x61);
  // The header claims 80 bytes, but the copy ends after 52, so the marker byte at index 52
  // survives. A caller has to provide at least 52 bytes.
  EXPECT_EQ(out[52], 0xEE);  // 52 bytes at most
  // Indexed by status minus one: status 1 gives 113, 2 gives 4, 3 gives 114 and 4 gives 2. These
  // replies hold nothing but the status word.
  const ResultCode codes[] = {113, 4, 114, 2};
  for (uint32_t w = 1; w <= 4; ++w) {
    transport.Then(P::Reply(0xF8, P::Words({w})));
    EXPECT_EQ(loader.GetUMPInfo(0, words, out), codes[w - 1]) << w;
  }
}

// 0x6 has two bits set and 0 has none, so both are refused before anything is sent; 0x4 has
// exactly one. An unexpected frame gives 108 straight away, without another attempt.
TEST_F(LoaderQueriesTest, WipeSecurityTakesOneBit) {
  EXPECT_EQ(loader.WipeSecurity(0x6), 4);
  EXPECT_EQ(loader.WipeSecurity(0), 4);
  EXPECT_TRUE(transport.sent.empty());
  transport.Then(P::Reply(0x06));
  EXPECT_EQ(loader.WipeSecurity(0x4), kSuccess);
  EXPECT_EQ(transport.sent.back(), P::Packet(0xE8, 0, P::Words({4})));
  transport.Then(P::Reply(0x42));
  EXPECT_EQ(loader.WipeSecurity(0x4), 108);  // once
}

TEST_F(LoaderQueriesTest, BootRegionAndAuthKey) {
  uint8_t record[24];
  // Region 2 is refused with 4 without a reply being queued; region 1 is accepted below.
  EXPECT_EQ(loader.SetBootRegion(2, record), 4);
  // A zero status word precedes the 24-byte record and is not copied, so record[0] is the first
  // byte after it.
  Bytes reply = P::Words({0});
  for (int i = 0; i < 24; ++i) reply.push_back(static_cast<uint8_t>(i + 1));
  transport.Then(P::Reply(0xFB, reply));
  ASSERT_EQ(loader.SetBootRegion(1, record), kSuccess);
  EXPECT_EQ(transport.sent.back(), P::Packet(0xBB, 0, {1}));
  EXPECT_EQ(record[0], 1);
  EXPECT_EQ(record[23], 24);
  // Reply word 64 is the success value, 1 to 3 give result 1, and 5 stands for a word outside
  // those, giving 2.
  const std::pair<uint32_t, ResultCode> outcomes[] = {{64, 0}, {1, 1}, {2, 1}, {3, 1}, {5, 2}};
  for (auto& o : outcomes) {
    transport.Then(P::Reply(0x40, P::Words({o.first})));
    EXPECT_EQ(loader.SetAuthKey(), o.second) << o.first;
  }
}

// The memory details are fetched first, and byte 16 decides whether the test runs: 1 ends the call
// with success after that single request, 3 lets the second request follow.
TEST_F(LoaderQueriesTest, DdrTestNeedsElpidaMemory) {
  Bytes dram(36);
  dram[16] = 1;
  transport.Then(P::Reply(0xD9, dram));
  uint8_t buffer[8];
  std::memset(buffer, 0x77, sizeof(buffer));
  EXPECT_EQ(loader.FixMisc(buffer, sizeof(buffer)), kSuccess);
  EXPECT_EQ(transport.Commands(), std::vector<uint8_t>{0xBF});
  // The caller's buffer is cleared even when no test is run.
  EXPECT_EQ(buffer[0], 0);
  EXPECT_TRUE(notifier.HasMessage("\nNot Elpida memory, no need to test\n", 0));

  dram[16] = 3;
  transport.Then(P::Reply(0xD9, dram));
  // The report is a failure count and then records of four words: kind, address, expected and
  // actual. The low byte of 0xE0000032 is 0x32 = 50, the percentage in the message.
  Bytes report = P::Words({2, 0xFFFFFFFFu, 0x100, 1, 2, 0xE0000032u, 0x200, 3, 4});
  transport.Then(P::Reply(0xED, report));
  // A null buffer of size 0 is accepted; the findings still reach the notifier.
  EXPECT_EQ(loader.FixMisc(nullptr, 0), kSuccess);
  EXPECT_EQ(P::Word(transport.sent.back(), 0), 0xFDFDFDFDu);
  EXPECT_EQ(P::Word(transport.sent.back(), 4), 10000u);
  EXPECT_TRUE(notifier.HasMessage("Previous DDR test failed 2 times\n", 0));
  EXPECT_TRUE(
      notifier.HasMessage("Edge mat dummy cell test address:0x00000100 expected: 0x00000001 actual: 0x00000002\n", 0));
  EXPECT_TRUE(
      notifier.HasMessage("SR Oscillator: 50% address: 0x00000200 expected 0x00000003, actual: 0x00000004\n", 0));
}

TEST_F(LoaderQueriesTest, BootModeHandler) {
  uint32_t mode = 0, count = 0;
  EXPECT_EQ(loader.BootModeHandler(BootModeSwitch::kSwitch, &mode, &count, BootModeCount::kSet), 4);
  // The three reply words are status, mode and count.
  transport.Then(P::Reply(0xFA, P::Words({0, 1, 5})));
  ASSERT_EQ(loader.BootModeHandler(BootModeSwitch::kKeep, &mode, &count, BootModeCount::kKeep), kSuccess);
  EXPECT_EQ(mode, 1u);
  EXPECT_EQ(count, 5u);
  // The count is an input when it is being set. Status 2 refuses the 200 asked for, and the third
  // reply word then holds the maximum, 10, which goes into the message.
  count = 200;
  transport.Then(P::Reply(0xFA, P::Words({2, 0, 10})));
  EXPECT_EQ(loader.BootModeHandler(BootModeSwitch::kKeep, &mode, &count, BootModeCount::kSet), 4);
  EXPECT_EQ(P::Word(transport.sent.back(), 0), 2u);
  EXPECT_EQ(P::Word(transport.sent.back(), 4), 200u);
  EXPECT_TRUE(notifier.HasMessage("Requested boot count out of range. (Max: 10)", 1));
  // A switch returns what the exchange gives, without reading the reply.
  mode = 1;
  transport.Then(P::Reply(0xC5));
  EXPECT_EQ(loader.BootModeHandler(BootModeSwitch::kSwitch, &mode, &count, BootModeCount::kKeep), kSuccess);
  EXPECT_TRUE(notifier.HasMessage("Boot Mode Switch to FACTORY", 3));
  // A query retries time-outs too, then fails.
  EXPECT_EQ(loader.BootModeHandler(BootModeSwitch::kKeep, &mode, &count, BootModeCount::kKeep), 14);
  EXPECT_TRUE(notifier.HasMessage("BOOT_MODE failed", 1));
}

TEST_F(LoaderQueriesTest, ActionLogEntries) {
  // The text is 200 characters long so that the entry is certain to be cut.
  ASSERT_EQ(loader.SetActionLogText(std::string(200, 'x').c_str()), kSuccess);
  transport.Then(P::Reply(0xB4));
  ASSERT_EQ(loader.WriteLoaderActionLog("LI", 170), kSuccess);
  Bytes payload = P::PayloadOf(transport.sent.back());
  // A word telling a write (1) from a read (0) is followed by 128 bytes of text, the last kept for
  // the terminator: 4 + 128 = 132.
  ASSERT_EQ(payload.size(), 132u);
  EXPECT_EQ(P::Word(transport.sent.back(), 0), 1u);
  EXPECT_EQ(payload[4 + 126], 'x');
  EXPECT_EQ(payload[4 + 127], 0);  // cut at 127 characters
  const std::string start(reinterpret_cast<const char*>(payload.data() + 4));
  EXPECT_NE(start.find(":3.10.0.15:LI:xxx"), std::string::npos) << start;

  // A null text clears the one stored before, so the next entry ends right after the result, --0.
  ASSERT_EQ(loader.SetActionLogText(nullptr), kSuccess);
  transport.Then(P::Reply(0xB4));
  ASSERT_EQ(loader.WriteLoaderActionLog("DONE:LI", 0), kSuccess);
  payload = P::PayloadOf(transport.sent.back());
  const std::string end(reinterpret_cast<const char*>(payload.data() + 4));
  // The part before the first colon is left out of the comparison; the message below is compared
  // with the whole entry.
  EXPECT_EQ(end.substr(end.find(':')), ":3.10.0.15:DONE:LI--0");
  EXPECT_TRUE(notifier.HasMessage("Writing to Loader Action Log \"" + end + "\"", 3));
  EXPECT_EQ(loader.WriteLoaderActionLog(nullptr, 0), 4);

  Bytes log = P::Words({11});
  // The explicit length 8 keeps the zero bytes between the entries; without it the string would
  // stop at A:1.
  for (char ch : std::string("A:1\0B:2\0", 8)) log.push_back(static_cast<uint8_t>(ch));
  transport.Then(P::Reply(0xB4, log));
  char buffer[64] = {};
  // The length is the buffer size on the way in and the reply's leading word, 11, on the way out.
  uint32_t length = sizeof(buffer);
  ASSERT_EQ(loader.GetLoaderActionLog(buffer, &length), kSuccess);
  EXPECT_EQ(length, 11u);
  EXPECT_STREQ(buffer + 4, "B:2");
  EXPECT_EQ(P::Word(transport.sent.back(), 0), 0u);
}

// Replies in this group carry a status and the record number, and both are checked: a nonzero
// status gives 73, another record number gives 2.
TEST_F(LoaderQueriesTest, NvramRecords) {
  uint8_t data[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  uint32_t out = 0;
  EXPECT_EQ(loader.NVRAMStoreRecord(1, 0, data, &out), 4);
  // The data field holds 4096 bytes after two words, 4104 in all, so sizes 0 and 4097 fall just
  // outside the accepted range.
  EXPECT_EQ(loader.NVRAMStoreRecord(1, 4097, data, &out), 4);
  Bytes reply = P::Words({0, 9, 4});
  reply.insert(reply.end(), {9, 9, 9, 9});
  transport.Then(P::Reply(0xEB, reply));
  ASSERT_EQ(loader.NVRAMStoreRecord(9, 8, data, &out), kSuccess);
  EXPECT_EQ(P::PayloadOf(transport.sent.back()).size(), 4104u);
  EXPECT_EQ(out, 4u);
  // The reply is written back over the caller's data. Four bytes are returned, so data[0] becomes
  // 9 while data[4] keeps its 5.
  EXPECT_EQ(data[0], 9);
  EXPECT_EQ(data[4], 5);
  transport.Then(P::Reply(0xEB, P::Words({0, 8, 0})));
  EXPECT_EQ(loader.NVRAMStoreRecord(9, 8, data, &out), 2);
  EXPECT_TRUE(notifier.HasMessage("Mismatch in NVRAM record number within response\n", 0));
  transport.Then(P::Reply(0xEB, P::Words({5, 9, 0})));
  EXPECT_EQ(loader.NVRAMStoreRecord(9, 8, data, &out), 73);

  Bytes challenge = P::Words({0, 3, 16});
  challenge.resize(challenge.size() + 16, 0xC1);
  transport.Then(P::Reply(0xEE, challenge));
  uint8_t small[8];
  // The 16-byte challenge does not fit the 8-byte buffer, and the call fails with 2 instead of
  // copying a part.
  EXPECT_EQ(loader.NVRAMGetChallenge(3, sizeof(small), small, &out), 2);
  EXPECT_TRUE(notifier.HasMessage("Invalid challenge length received - 16\n", 0));
  transport.Then(P::Reply(0xEE, challenge));
  uint8_t big[32];
  ASSERT_EQ(loader.NVRAMGetChallenge(3, sizeof(big), big, &out), kSuccess);
  EXPECT_EQ(out, 16u);
  EXPECT_EQ(big[15], 0xC1);

  const uint8_t header[3] = {0xA, 0xB, 0xC}, signature[2] = {0xD, 0xE};
  // Two 2-byte lengths, 3 header bytes and 1020 signature bytes make 1027, more than the 1024 that
  // follow the two leading words.
  EXPECT_EQ(loader.NVRAMStoreSig(3, header, 3, signature, 1020), 4);
  transport.Then(P::Reply(0xEF, P::Words({0, 3})));
  ASSERT_EQ(loader.NVRAMStoreSig(3, header, 3, signature, 2), kSuccess);
  Bytes sent = P::PayloadOf(transport.sent.back());
  ASSERT_EQ(sent.size(), 1032u);
  // The used size is 2 + 2 + 3 + 2 = 9: the lengths at 8 and 10, the header from 12 and the
  // signature right behind it at 15.
  EXPECT_EQ(P::Word(transport.sent.back(), 4), 9u);
  EXPECT_EQ(sent[8], 3);
  EXPECT_EQ(sent[10], 2);
  EXPECT_EQ(sent[12], 0xA);
  EXPECT_EQ(sent[15], 0xD);
  transport.Then(P::Reply(0xF0, P::Words({1, 3})));
  EXPECT_EQ(loader.NVRAMVerifySig(3), 73);
  EXPECT_TRUE(notifier.HasMessage("VERIFY_NVSIG_DALK_RESPONSE error 1\n", 0));
}

}  // namespace
}  // namespace VTX_PXK
