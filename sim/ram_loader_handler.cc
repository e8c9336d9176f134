/*
 * Turns each packet from the host into changes of the simulated device and into the packets that
 * go back. OnPacket parses the bytes, applies the faults set for the reply, puts the cursors back
 * for a retry and passes the request to OnCommand, whose handlers return an Answer instead of
 * sending it themselves. On flash addressed by erase unit, a write cursor and a read cursor
 * remember how far the current sector has got, so repeated requests for one sector walk through
 * it. Containers, dump sessions and NVRAM challenges live across packets and depend on order:
 * packet 0 first and Complete last, dump start before dump data, challenge before signature.
 */
#include "sim/ram_loader_handler.h"

#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "sim/bootrom_record.h"
#include "sim/flash_description.h"
#include "sim/mct_reader.h"
#include "sim/nvram_signing.h"
#include "sim/os_in_flash.h"
#include "sim/ram_loader_support.h"
#include "sim/sim_device.h"

namespace VTX_PXK {
namespace sim {

using namespace loader;
using namespace ram_loader;

namespace {

// Expected in word 39 of an OS metrics record that is read straight from flash; without it the
// bytes are not reported as metrics.
constexpr uint32_t kOsMetricsMagic = 0xC3D0E193u;
constexpr size_t kOsMetricsSize = 464;
// Distance from the start of the OS region to the metrics record behind it.
constexpr size_t kOsImageHeader = 44;
// The tags are compared as little-endian words, so this one stands in the container as the bytes
// 6B 73 65 74.
constexpr uint32_t kTeskMagic = 0x7465736Bu;       // "tesk"
constexpr uint32_t kTeskChunkMagic = 0x74657371u;  // "tesq"
constexpr uint32_t kTeskRunMagic = 0x74657372u;    // "tesr"
// For these two records a 4-byte value is masked when stored, and an accepted signature copies it
// to the loader's "debug_flags" value.
constexpr uint32_t kDebugFlagsRecord = 0x2081u;
constexpr uint32_t kDebugFlagsNoExpiryRecord = 0x2083u;
constexpr uint8_t kMctDspOs = 18;
// Limit on the plain bytes of one encrypted reply. The length word in front brings the largest
// payload to 16364 bytes.
constexpr size_t kEncryptedMax = 16360;

}  // namespace

namespace ram_loader {

// Uppercase digits without leading zeros, so 255 gives "0xFF". The text also forms the keys of
// stored NVRAM records ("nvram.0x2081"); another format would no longer find records already
// saved.
std::string Hex(uint32_t v) {
  char b[16];
  snprintf(b, sizeof(b), "0x%X", v);
  return b;
}

// The index counts words, not bytes: index 2 reads bytes 8 to 11. v starts as the fallback, so a
// word that ReadLe32 does not store comes back as that fallback.
uint32_t W(const Bytes& p, size_t index, uint32_t fallback) {
  uint32_t v = fallback;
  ReadLe32(p.data(), p.size(), 4 * index, &v);
  return v;
}

Bytes Words(std::initializer_list<uint32_t> words) {
  Bytes b;
  LeWriter w{b};
  for (uint32_t v : words) w.U32(v);
  return b;
}

RamLoaderHandler::Answer Reply(uint8_t code, Bytes payload) {
  RamLoaderHandler::Answer a;
  a.code = code;
  a.payload = std::move(payload);
  return a;
}

// The reason travels as one little-endian word, so reason 4 is the payload 04 00 00 00.
RamLoaderHandler::Answer Nak(uint32_t reason) { return Reply(kNak, Words({reason})); }

// Typed access to the loader's persisted values.
uint32_t GetWord(const SimDeviceFile& s, const std::string& key, uint32_t fallback) {
  // Base 0 accepts decimal, 0x hex and octal with a leading 0. The whole text has to be a number:
  // "12x" stops at the x and gives the fallback.
  auto it = s.loader.find(key);
  if (it == s.loader.end()) return fallback;
  char* end = nullptr;
  unsigned long v = strtoul(it->second.c_str(), &end, 0);
  return end && *end == 0 ? static_cast<uint32_t>(v) : fallback;
}

void SetWord(SimDevice& device, const std::string& key, uint32_t v) {
  // Stored as hex text, which GetWord reads back through its base 0 parse.
  device.State().loader[key] = Hex(v);
  device.MarkDirty();
}

// A missing key gives an empty blob. Callers take empty as "nothing configured" and go on to build
// or look up a value of their own.
Bytes GetBlob(const SimDeviceFile& s, const std::string& key) {
  Bytes b;
  auto it = s.loader.find(key);
  if (it != s.loader.end()) FromHex(it->second, &b);
  return b;
}

// True when requests name flash by erase unit number, false on NOR where they carry byte
// addresses. Handlers that take a flash target branch on this before they compute an offset.
bool Unit(const SimDeviceFile& s) { return s.flash.kind != FlashKind::kNor; }

// Flash offset of a NOR byte address range; false outside the flash.
bool NorOffset(const SimDeviceFile& s, uint64_t address, uint64_t n, uint64_t* offset) {
  // The base is tested first so that the subtraction cannot wrap.
  if (address < s.flash.base) return false;
  uint64_t off = address - s.flash.base;
  // n is compared with the room left rather than added to off, which could overflow. With base
  // 0x1000 and size 0x2000, address 0x2F00 becomes offset 0x1F00, where n of 0x100 just fits and
  // 0x101 is refused. On refusal *offset keeps its old value.
  if (off > s.flash.size || n > s.flash.size - off) return false;
  *offset = off;
  return true;
}

// Written as a subtraction for the same reason as NorOffset. A length of 0 at the very end of
// flash counts as inside.
bool InFlash(const SimDeviceFile& s, uint64_t offset, uint64_t n) {
  return offset <= s.flash.size && n <= s.flash.size - offset;
}

// A flash range [offset, offset + n) of one MCT entry of `type` (words
// first, last: addresses on NOR, blocks otherwise).
bool MctRange(const SimDeviceFile& s, uint8_t type, uint64_t* offset, uint64_t* n) {
  // Both words are inclusive, hence the + 1 in the lengths. On a flash with units of 0x20000,
  // blocks 4 to 7 give offset 0x80000 and length 0x80000. On unit-addressed flash the outputs are
  // written before the range check, so use them only when the result is true.
  std::vector<MctEntry> e = ReadMctEntries(s.mct);
  const MctEntry* m = FindMctEntry(e, type);
  uint32_t a = 0, b = 0;
  // A last word below the first is refused, which keeps b - a from wrapping.
  if (!m || !m->Word(0, &a) || !m->Word(1, &b) || b < a) return false;
  if (!Unit(s)) {
    if (!NorOffset(s, a, static_cast<uint64_t>(b) - a + 1, offset)) return false;
    *n = static_cast<uint64_t>(b) - a + 1;
    return true;
  }
  *offset = static_cast<uint64_t>(a) * s.flash.eraseUnit;
  *n = (static_cast<uint64_t>(b) - a + 1) * s.flash.eraseUnit;
  return InFlash(s, *offset, *n);
}

}  // namespace ram_loader

namespace {

// With send false, OnPacket returns before it encodes anything.
RamLoaderHandler::Answer NoReply() {
  RamLoaderHandler::Answer a;
  a.send = false;
  return a;
}

// The register after `n` flash bytes from `offset`, starting from `reg`
// (not complemented; a fresh CRC-32 starts from 0xFFFFFFFF).
uint32_t CrcRegister(const FlashContents& c, uint64_t offset, uint64_t n, uint32_t reg) {
  // zlib takes and returns the complemented value, so the register is inverted on the way in and
  // again on the way out. A register of 0xFFFFFFFF thus starts zlib at 0. With n of 0 the register
  // comes back unchanged, and a result can be passed in again to continue over the next range.
  uLong crc = ~reg & 0xFFFFFFFFu;
  Bytes buf;
  while (n) {
    // Reading in pieces keeps the buffer at kChunk bytes or less, however long the range is.
    size_t piece = static_cast<size_t>(std::min<uint64_t>(n, FlashContents::kChunk));
    buf.resize(piece);
    c.Read(offset, buf.data(), piece);
    crc = crc32(crc, buf.data(), static_cast<uInt>(piece));
    offset += piece;
    n -= piece;
  }
  return ~static_cast<uint32_t>(crc);
}

// Start of the OS region as a flash offset, from the MCT; false without one.
bool OsRegionOffset(const SimDeviceFile& s, uint64_t* offset) {
  // NOR entries hold addresses and the other kinds hold block numbers, and the two use different
  // entry types. The order of the types is the order of preference.
  std::vector<MctEntry> e = ReadMctEntries(s.mct);
  uint32_t v = 0;
  if (!Unit(s)) {
    for (uint8_t type : {uint8_t(1), uint8_t(2)}) {
      const MctEntry* m = FindMctEntry(e, type);
      // The length of 0 tests only where the region starts. Callers that read from it on NOR have
      // to check the extent themselves, as Metrics does before its direct read.
      if (m && m->Word(0, &v) && NorOffset(s, v, 0, offset)) return true;
    }
    return false;
  }
  for (uint8_t type : {uint8_t(27), uint8_t(25)}) {
    const MctEntry* m = FindMctEntry(e, type);
    if (m && m->Word(0, &v)) {
      *offset = static_cast<uint64_t>(v) * s.flash.eraseUnit;
      // Header and metrics, 44 + 464 = 508 bytes, must fit behind the start. The first entry that
      // has a word 0 decides the result, so type 25 is tried only when type 27 gives none.
      return InFlash(s, *offset, kOsImageHeader + kOsMetricsSize);
    }
  }
  return false;
}

// Write-protected flash ranges: "loader.write_protect = START-END,..." (offsets).
bool WriteProtected(const SimDeviceFile& s, uint64_t offset, uint64_t n) {
  // An empty range is never protected. Leaving here for n of 0 also keeps offset + n - 1 further
  // down from wrapping.
  auto it = s.loader.find("write_protect");
  if (it == s.loader.end() || n == 0) return false;
  const std::string& list = it->second;
  size_t at = 0;
  while (at < list.size()) {
    size_t comma = list.find(',', at);
    std::string item = list.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
    size_t dash = item.find('-');
    // An item without a dash is passed over and the rest of the list still counts.
    if (dash != std::string::npos) {
      uint64_t a = strtoull(item.substr(0, dash).c_str(), nullptr, 0);
      uint64_t b = strtoull(item.substr(dash + 1).c_str(), nullptr, 0);
      // Both ends of an item are inclusive. With "0x1000-0x1FFF", 0x10 bytes at 0xFF8 end at
      // 0x1007 and so count as protected.
      if (offset <= b && offset + n - 1 >= a) return true;
    }
    if (comma == std::string::npos) break;
    at = comma + 1;
  }
  return false;
}

// How often a loader without end sends its log lines.
constexpr uint32_t kEndlessLogEveryMs = 5;

// Tells whether a fault keeps the host from accepting the reply, in which case the same request is
// expected again. Faults such as extra log lines leave the reply usable and do not count.
bool LostReply(const std::vector<Fault>& faults) {
  for (const Fault& f : faults) {
    switch (f.kind) {
      case FaultKind::kDropReply:
      case FaultKind::kCorruptCrc:
      case FaultKind::kCorruptLength:
      case FaultKind::kWrongCode:
      case FaultKind::kWrongSequence:
        return true;
      default:
        break;
    }
  }
  return false;
}

}  // namespace

// ------------------------------------------------------------------ packets

void RamLoaderHandler::OnPacket(SimDevice& device, uint32_t channel, const uint8_t* data, size_t size) {
  // The order of the stages matters: faults that replace the answer return before the command
  // runs, and the cursors are put back and saved just before it, so that a retried request acts on
  // the same bytes as the first time.
  LoaderPacket request;
  LoaderPacket::Error error = LoaderPacket::Parse(data, size, &request);
  if (error != LoaderPacket::Error::kNone) {
    // A damaged request: the loader asks for it again.
    ++framingErrors_;
    device.Record("ram loader: badly framed packet of " + std::to_string(size) + " bytes, resend requested");
    LoaderPacket resend;
    resend.code = kResendRequest;
    Send(device, channel, resend, {});
    return;
  }
  // A copy of the packet as received, since a retry is recognised by comparing all its bytes with
  // the previous request.
  Bytes raw(data, data + size);
  // Commands that the loader never answers.
  if (request.code == command::kExit || request.code == command::kFreshnessSeal) {
    OnCommand(device, channel, request);
    return;
  }
  std::vector<Fault> faults = device.ReplyFaults(channel, request.code);
  // These kinds stand in for the answer: the command does not run, no cursor moves and
  // lastRequest_ stays as it was.
  for (const Fault& f : faults) {
    if (f.kind == FaultKind::kResendRequest) {
      device.Record("fault: resend requested (" + f.text + ")");
      LoaderPacket resend;
      resend.code = kResendRequest;
      Send(device, channel, resend, {});
      return;
    }
    if (f.kind == FaultKind::kLogEndless) {
      device.Record("fault: " + f.text);
      LoaderPacket line;
      line.code = kLogLine;
      const std::string text = "sim loader log line without end";
      line.payload.assign(text.begin(), text.end());
      line.payload.push_back(0);
      device.ReplyWithoutEnd(channel, line.Encode(), kEndlessLogEveryMs);
      return;
    }
    if (f.kind == FaultKind::kNak) {
      device.Record("fault: " + f.text);
      LoaderPacket nak;
      nak.code = kNak;
      // The fault supplies the NAK's reason word.
      nak.payload = Words({f.status});
      Send(device, channel, nak, {});
      lastReplyLost_ = false;
      return;
    }
  }
  for (const Fault& f : faults) {
    // A burst of 3 sends three extra packets, with log lines numbered 1 to 3, and then the normal
    // answer follows. They go out without faults of their own.
    for (uint32_t i = 0; i < f.burst && (f.kind == FaultKind::kLogFirst || f.kind == FaultKind::kIdleFirst); ++i) {
      LoaderPacket extra;
      if (f.kind == FaultKind::kLogFirst) {
        extra.code = kLogLine;
        std::string line = "sim loader log line " + std::to_string(i + 1);
        // Log text is sent with a terminating zero.
        extra.payload.assign(line.begin(), line.end());
        extra.payload.push_back(0);
      } else {
        extra.code = kIdle;
      }
      Send(device, channel, extra, {});
    }
  }
  // The same request again after a reply that went astray is a retry:
  // it continues from where the lost one started.
  if (lastReplyLost_ && raw == lastRequest_) {
    write_ = writeBefore_;
    read_ = readBefore_;
  }
  // Saved after the restore, so a request that is lost several times in a row returns to the same
  // place each time.
  writeBefore_ = write_;
  readBefore_ = read_;
  Answer answer = OnCommand(device, channel, request);
  lastRequest_ = std::move(raw);
  if (!answer.send) return;
  std::vector<Bytes> encoded;
  if (answer.tunnel) {
    // Each bridge message goes back as a tunnel packet of its own.
    for (Bytes& message : answer.messages) {
      LoaderPacket packet;
      packet.code = command::kCorvelTunnel;
      packet.argument = kTunnelArgument;
      packet.payload = std::move(message);
      // Oversized payloads are cut to the packet limit rather than refused; the same holds for
      // ordinary replies.
      if (packet.payload.size() > kMaxPayload) packet.payload.resize(kMaxPayload);
      encoded.push_back(packet.Encode());
    }
  } else {
    LoaderPacket reply;
    reply.code = answer.code;
    reply.payload = std::move(answer.payload);
    if (reply.payload.size() > kMaxPayload) reply.payload.resize(kMaxPayload);
    encoded.push_back(reply.Encode());
  }
  // Set only now because the retry test before the command needed the value from the previous
  // packet.
  lastReplyLost_ = LostReply(faults);
  device.Answer(channel, std::move(encoded), FrameShape::kLoader, faults, &lastReply_);
}

void RamLoaderHandler::Send(SimDevice& device, uint32_t channel, const LoaderPacket& reply,
                            const std::vector<Fault>& faults) {
  // Sends a single packet beside the normal answer. It leaves lastRequest_ and lastReplyLost_
  // alone, so resend requests and log lines do not affect how the next packet is judged.
  device.Reply(channel, reply.Encode(), FrameShape::kLoader, faults);
}

RamLoaderHandler::Answer RamLoaderHandler::OnCommand(SimDevice& device, uint32_t channel, const LoaderPacket& request) {
  const Bytes& p = request.payload;
  SimDeviceFile& s = device.State();
  // The loader's protocol version gates several commands: one that the loaded version is too old
  // for is refused with kNakNotSupported.
  uint32_t v = device.Loader().traits.protocolVersion;
  const uint8_t code = request.code;
  switch (code) {
    case command::kHandshake:
      return Handshake(device, p);
    case command::kExtraHandshake:
      return Reply(kAck);
    case command::kGetFlashId:
      device.Record("ram loader: flash ids reported");
      return Reply(response::kMetrics, BuildFlashIdReply(s));
    case command::kGetFlashRegionsInfo:
      if (v < 0x10008u) return Nak(kNakNotSupported);
      return Reply(response::kGetFlashRegionsInfo, BuildFlashRegionsInfo(s));
    case command::kGetFlashInfo:
      if (v < 0x1000Bu || s.flash.kind != FlashKind::kEmmc) return Nak(kNakNotSupported);
      // A record configured for the device takes precedence over the one built from the flash
      // description.
      if (Bytes record = GetBlob(s, "emmc_info"); !record.empty()) return Reply(response::kGetFlashInfo, record);
      return Reply(response::kGetFlashInfo, BuildEmmcInfoRecord(s));
    case command::kGetDramInfo:
      return Reply(response::kGetDramInfo, BuildDramInfo(s));
    case command::kGetDdrInfo:
      return Reply(response::kGetDdrInfo, BuildDdrRegisters(s));
    case command::kGetMemCfgTable:
      return Reply(response::kGetMemCfgTable, s.mct);
    case command::kWholeImageSize:
      return Reply(response::kWholeImageSize, Words({DeviceBlockCount(s)}));
    case command::kLal:
      if (v < 0x10002u) return Nak(kNakNotSupported);
      return ActionLog(device, p);
    case command::kEraseSector:
      return Erase(device, channel, p);
    case command::kFlashData:
    case command::kFlashDataWithoutErase:
      return FlashData(device, channel, code, p);
    case command::kComplete:
      return Complete(device, channel);
    case command::kFlashDump:
      return FlashDump(device, p);
    case command::kDoCrcVerify:
      return CrcVerify(device, p);
    case command::kReadVerify:
      return ReadVerify(device, p);
    case command::kRamDump:
      return RamDump(device, p);
    case command::kGetMetrics:
    case command::kGetDspOsMetrics:
    case command::kGetInstallerMetrics:
    case command::kGetAppMetrics:
    case command::kGetKernelMetrics:
    case command::kGetSvn:
      return Metrics(device, code);
    case command::kStoreNvramRecord:
    case command::kGetNvsigDalkChallenge:
    case command::kStoreNvsigDalk:
    case command::kVerifyNvsigDalk:
      return Nvram(device, code, p);
    case command::kCryptedRawDumpStart:
    case command::kCryptedRawFlashDump:
    case command::kCryptedRawDumpFinish:
    case command::kCryptedRawDumpGetKey:
    case command::kCryptedMmcLog:
    case command::kCryptedDumpStart:
    case command::kCryptedFlashDump:
    case command::kCryptedDumpFinish:
    case command::kCryptedDumpGetKey:
      return Dump(device, code, p);
    case command::kContainerData:
    case command::kContainerDataOtherPartition:
      return ContainerData(device, channel, code, p);
    case command::kSignatureTrailer: {
      uint16_t n = 0;
      // The first two bytes give the trailer's length. ReadLe16 must succeed first, which ensures
      // that p.size() - 2 does not wrap. A payload of 10 bytes allows a length of up to 8; bytes
      // beyond the stated length are ignored.
      if (!ReadLe16(p.data(), p.size(), 0, &n) || n > p.size() - 2) return Nak(kTeskSignature);
      // The trailer is kept in container_, which packet 0 of a container clears. It therefore has
      // to arrive after that packet and before Complete.
      container_.trailer.assign(p.begin() + 2, p.begin() + 2 + n);
      device.Record("ram loader: signature trailer of " + std::to_string(n) + " bytes");
      return Reply(kAck);
    }
    case command::kCorvelTunnel:
      return CorvelTunnel(device, channel, p);
    case command::kExit:
      device.Record("ram loader: exit requested; device restarts");
      device.LeaveAfter(20, device.RestartMode());
      return NoReply();
    case command::kFreshnessSeal:
      // Sealing twice changes nothing more; the record line is written just for the first time.
      if (!s.sealed) device.Record("ram loader: freshness seal applied");
      s.sealed = true;
      device.MarkDirty();
      return NoReply();
    default:
      return Maintenance(device, code, p);
  }
}

// ---------------------------------------------------------------- handshake

RamLoaderHandler::Answer RamLoaderHandler::Handshake(SimDevice& device, const Bytes& p) {
  // A held log delays the real reply. A log of two and a half pieces answers three handshakes with
  // kDebugLog, and the fourth gets kHandshake.
  SimDeviceFile& s = device.State();
  if (debugLogSent_ < s.debugLog.size()) {
    // A held debug log goes to the host first, one piece per handshake.
    size_t n = std::min(kDebugLogPiece, s.debugLog.size() - debugLogSent_);
    Bytes piece(s.debugLog.begin() + static_cast<long>(debugLogSent_),
                s.debugLog.begin() + static_cast<long>(debugLogSent_ + n));
    debugLogSent_ += n;
    return Reply(kDebugLog, piece);
  }
  // The log is dropped on the handshake after its last piece. The sent count goes back to 0 with
  // it, so that a later log is handed over from its beginning.
  if (!s.debugLog.empty()) {
    device.Record("ram loader: debug log of " + std::to_string(s.debugLog.size()) + " bytes handed over");
    s.debugLog.clear();
    debugLogSent_ = 0;
    device.MarkDirty();
  }
  // Word 1 of the request is recorded but does not influence the answer.
  device.Record("ram loader: handshake, word " + Hex(W(p, 1)));
  return Reply(response::kHandshake);
}

// -------------------------------------------------------------- flash writes

void RamLoaderHandler::Program(SimDevice& device, uint64_t offset, const uint8_t* data, size_t n) {
  // Range and write protection are not tested here. FlashData and CommitContainer check both
  // before they call it.
  SimDeviceFile& s = device.State();
  if (!n) return;
  if (s.flash.eraseValue == 0xFF) {
    // NOR and NAND cells only go from 1 to 0 when programmed.
    Bytes cur(n);
    s.contents.Read(offset, cur.data(), n);
    // The old and new bytes are combined: 0xF0 written over 0x3C leaves 0x30. Data therefore
    // arrives intact only where the flash was erased beforehand.
    for (size_t i = 0; i < n; ++i) cur[i] &= data[i];
    s.contents.Write(offset, cur.data(), n);
  } else {
    s.contents.Write(offset, data, n);
  }
  device.ChargeWork(LinkWork::kProgram, n);
  // The true argument goes with changes to the flash contents; changes to other state call
  // MarkDirty without it.
  device.MarkDirty(true);
}

RamLoaderHandler::Answer RamLoaderHandler::Erase(SimDevice& device, uint32_t /*channel*/, const Bytes& p) {
  SimDeviceFile& s = device.State();
  // Nine words: the first unit or address, the length, a 20-byte SHA-1 digest in bytes 8 to 27,
  // the mode in word 7 and the block count in word 8.
  if (p.size() < 36) return Reply(kMisaligned);
  uint32_t first = W(p, 0), length = W(p, 1), mode = W(p, 7), blocks = W(p, 8);
  Bytes digest(p.begin() + 8, p.begin() + 28);
  // Modes 0 to 3 are accepted, and of these only mode 2 changes what happens here, by adding the
  // digest comparison.
  if (mode > 3) return Nak(kNakFailed);
  uint64_t offset = 0, n = 0;
  if (Unit(s)) {
    uint32_t unit = s.flash.eraseUnit;
    // A block count of 0 is derived from the length, rounded up: 0x20001 bytes in units of 0x20000
    // make 2 blocks. The sum is done in 64 bits because length + unit - 1 can pass 32 bits.
    if (blocks == 0) blocks = static_cast<uint32_t>((static_cast<uint64_t>(length) + unit - 1) / unit);
    if (blocks > 1 && device.Loader().traits.protocolVersion < 0x1000Du) return Nak(kNakNotSupported);
    if (blocks > 128) return Reply(kOverflow);
    offset = static_cast<uint64_t>(first) * unit;
    n = static_cast<uint64_t>(blocks) * unit;
    // The length may not exceed the blocks that go, which also bounds the buffer allocated for the
    // digest.
    if (!InFlash(s, offset, n) || length > n) return Reply(kOutOfRange);
    // Points the next data packet at the start of this unit. It happens before the digest test, so
    // the cursor is also reset when the erase is skipped. Without it, rewriting the same unit
    // would continue from where the earlier data ended.
    write_ = Cursor{true, first, 0};
    if (mode == 2) {
      Bytes cur(length);
      s.contents.Read(offset, cur.data(), length);
      // When the flash already holds the content the digest describes, nothing is erased and the
      // reply word is 0; an erase that took place answers 1.
      if (Sha1(cur.data(), cur.size()) == digest) {
        ++skipped_;
        return Reply(response::kEraseSector, Words({0}));
      }
    }
  } else {
    if (first % 2 || length % 2) return Reply(kMisaligned);
    if (!NorOffset(s, first, length, &offset)) return Reply(kOutOfRange);
    // Must come before the sector search, which would otherwise pick a whole sector for an empty
    // range at an odd position within it.
    if (length == 0) return Reply(response::kEraseSector, Words({0}));
    if (mode == 2) {
      Bytes cur(length);
      s.contents.Read(offset, cur.data(), length);
      if (Sha1(cur.data(), cur.size()) == digest) {
        ++skipped_;
        return Reply(response::kEraseSector, Words({0}));
      }
    }
    // Whole sectors go, as on the chip.
    uint64_t start = offset, end = offset + length;
    // Sectors can differ in size by position, so the start is found by walking from offset 0. With
    // sectors of 0x20000, the range 0x30000 to 0x50000 widens to 0x20000 up to 0x60000.
    uint64_t a = 0;
    while (a + NorSectorSize(s, a) <= start) a += NorSectorSize(s, a);
    uint64_t b = a;
    while (b < end) b += NorSectorSize(s, b);
    offset = a;
    // The last sector is clipped to the end of flash.
    n = std::min<uint64_t>(b, s.flash.size) - a;
  }
  // Tested after the widening, so a protected range elsewhere in an affected sector also stops the
  // erase.
  if (WriteProtected(s, offset, n)) return Reply(kWriteProtected);
  s.contents.Erase(offset, n);
  device.ChargeWork(LinkWork::kErase, n);
  ++erased_;
  device.MarkDirty(true);
  return KeptOrFailed(device, Reply(response::kEraseSector, Words({1})));
}

RamLoaderHandler::Answer RamLoaderHandler::FlashData(SimDevice& device, uint32_t channel, uint8_t code,
                                                     const Bytes& p) {
  SimDeviceFile& s = device.State();
  // Two words come before the data: the target and the number of blank bytes that follow the data
  // in flash.
  if (p.size() < 8) return Reply(kMisaligned);
  uint32_t target = W(p, 0), blank = W(p, 1);
  Bytes data(p.begin() + 8, p.end());
  uint64_t offset = 0;
  // Computed in 64 bits so that a large blank count cannot wrap and slip past the range checks.
  uint64_t span = data.size() + static_cast<uint64_t>(blank);
  if (Unit(s)) {
    // The same sector number continues at the cursor and another one starts at 0. Three packets of
    // 0x4000 bytes for one sector land at 0, 0x4000 and 0x8000.
    if (!write_.valid || write_.sector != target) write_ = Cursor{true, target, 0};
    // A packet may fill the unit to its end but not run on into the next one.
    if (write_.offset + span > s.flash.eraseUnit) return Reply(kOutOfRange);
    offset = static_cast<uint64_t>(target) * s.flash.eraseUnit + write_.offset;
    if (!InFlash(s, offset, span)) return Reply(kOutOfRange);
  } else {
    if (target % 2) return Reply(kMisaligned);
    if (!NorOffset(s, target, span, &offset)) return Reply(kOutOfRange);
  }
  if (WriteProtected(s, offset, span)) return Reply(kWriteProtected);
  if (!device.StoreFaults(channel, code).empty() && !data.empty()) {
    // Flips bits in the middle byte while the reply still reports success, so the damage shows
    // only when the flash is read or its CRC is checked.
    data[data.size() / 2] ^= 0x5A;
    device.Record("fault: wrong bytes stored at flash offset " + Hex(static_cast<uint32_t>(offset)));
  }
  Program(device, offset, data.data(), data.size());
  // Blank bytes must read as 0xFF. Where erased flash already has that value, programming 0xFF
  // would change nothing, so the write is needed only for other erase values.
  if (blank && s.flash.eraseValue != 0xFF) {
    Bytes ff(blank, 0xFF);
    Program(device, offset + data.size(), ff.data(), ff.size());
  }
  // Blank bytes count too, so the next packet lands behind them.
  if (Unit(s)) write_.offset += span;
  programmed_ += span;
  ++dataPackets_;
  // Acknowledged without writing the device files; that waits for Complete, which goes through
  // KeptOrFailed.
  return Reply(response::kFlashData);
}

RamLoaderHandler::Answer RamLoaderHandler::Complete(SimDevice& device, uint32_t channel) {
  // An active container is written to flash now, not while its packets arrive. It is cleared
  // whether the commit succeeds or not, so a failed load has to begin again with packet 0.
  if (container_.active) {
    uint32_t word = CommitContainer(device, channel);
    container_ = Container();
    if (word) return Nak(word);
    return KeptOrFailed(device, Reply(kAck));
  }
  if (dataPackets_ || erased_ || skipped_) {
    device.Record("ram loader: region complete: " + std::to_string(erased_) + " erases, " + std::to_string(skipped_) +
                  " unchanged, " + std::to_string(dataPackets_) + " data packets, " + std::to_string(programmed_) +
                  " bytes");
  }
  // The counters serve only the record line and start afresh for the next region.
  dataPackets_ = erased_ = skipped_ = programmed_ = 0;
  return KeptOrFailed(device, Reply(kAck));
}

// A completed flash write, an erase or a maintenance request that changes
// the flash is acknowledged only once the device has written its files, as
// a real device keeps what it acknowledged: one that cannot keep its state
// refuses it as a failed flash operation. The flash file takes only the
// chunks changed since it was last written.
RamLoaderHandler::Answer RamLoaderHandler::KeptOrFailed(SimDevice& device, Answer done) {
  if (device.KeepStateLocked()) return done;
  device.Record("ram loader: request refused: the device files cannot be written");
  return Nak(kNakFlash);
}

// --------------------------------------------------------------- flash reads

bool RamLoaderHandler::ReadFlashAt(SimDevice& device, uint32_t target, uint32_t n, Bytes* out) {
  SimDeviceFile& s = device.State();
  uint64_t offset = 0;
  // The buffer has n bytes of the erase value even when the read is refused.
  out->assign(n, s.flash.eraseValue);
  if (Unit(s)) {
    // As with writes, asking again for the same sector continues where the last read stopped, and
    // a different sector starts at its beginning.
    if (!read_.valid || read_.sector != target) read_ = Cursor{true, target, 0};
    offset = static_cast<uint64_t>(target) * s.flash.eraseUnit + read_.offset;
    if (!InFlash(s, offset, n)) return false;
    // Advances only after the range check, so a refused read does not move the position within the
    // sector.
    read_.offset += n;
  } else if (!NorOffset(s, target, n, &offset)) {
    return false;
  }
  s.contents.Read(offset, out->data(), n);
  return true;
}

RamLoaderHandler::Answer RamLoaderHandler::FlashDump(SimDevice& device, const Bytes& p) {
  if (p.size() < 8) return Reply(kMisaligned);
  uint32_t target = W(p, 0), n = W(p, 1);
  // Tested before ReadFlashAt allocates a buffer of n bytes.
  if (n > kMaxPayload) return Reply(kOverflow);
  if (!Unit(device.State()) && target % 2) return Reply(kMisaligned);
  Bytes out;
  if (!ReadFlashAt(device, target, n, &out)) return Reply(kOutOfRange);
  return Reply(response::kFlashDump, std::move(out));
}

RamLoaderHandler::Answer RamLoaderHandler::CrcVerify(SimDevice& device, const Bytes& p) {
  SimDeviceFile& s = device.State();
  if (p.size() < 12) return Reply(kMisaligned);
  uint32_t start = W(p, 0), length = W(p, 1), reg = W(p, 2);
  uint64_t offset = 0, n = length;
  if (Unit(s)) {
    // Here both words count erase units: start 2 and length 3 with units of 0x20000 cover 0x60000
    // bytes from offset 0x40000. On NOR they are an address and a byte count.
    offset = static_cast<uint64_t>(start) * s.flash.eraseUnit;
    n = static_cast<uint64_t>(length) * s.flash.eraseUnit;
    if (!InFlash(s, offset, n)) return Reply(kOutOfRange);
  } else if (!NorOffset(s, start, n, &offset)) {
    return Reply(kOutOfRange);
  }
  device.ChargeWork(LinkWork::kCrc, n);
  return Reply(response::kDoCrcVerify, Words({CrcRegister(s.contents, offset, n, reg)}));
}

RamLoaderHandler::Answer RamLoaderHandler::ReadVerify(SimDevice& device, const Bytes& p) {
  SimDeviceFile& s = device.State();
  // Two words and one byte: address, count and the value each byte should have.
  if (p.size() < 9) return Reply(kMisaligned);
  uint32_t address = W(p, 0), n = W(p, 1);
  uint8_t expected = p[8];
  if (n > 160) return Reply(kOverflow);
  // On unit-addressed flash this request gives a byte offset, unlike the dump and CRC requests,
  // which give unit numbers.
  uint64_t offset = address;
  if (!Unit(s) && !NorOffset(s, address, n, &offset)) return Reply(kOutOfRange);
  if (Unit(s) && !InFlash(s, offset, n)) return Reply(kOutOfRange);
  Bytes cur(n);
  s.contents.Read(offset, cur.data(), n);
  // An empty range matches, because all_of is true for no elements. The reply word is 0 for a
  // match and 1 otherwise.
  bool match = std::all_of(cur.begin(), cur.end(), [&](uint8_t b) { return b == expected; });
  return Reply(response::kReadVerify, Words({match ? 0u : 1u}));
}

RamLoaderHandler::Answer RamLoaderHandler::RamDump(SimDevice& device, const Bytes& p) {
  const SimDeviceFile& s = device.State();
  if (p.size() < 8) return Reply(kMisaligned);
  // Held in 64 bits so that address + n cannot wrap past the end test.
  uint64_t address = W(p, 0), n = W(p, 1);
  if (n > kMaxPayload) return Reply(kOverflow);
  uint64_t ramEnd = static_cast<uint64_t>(s.ramBase) + s.ramSize;
  if (address < s.ramBase || address + n > ramEnd) return Reply(kOutOfRange);
  // RAM holds the running loader where it was loaded, zeros elsewhere.
  Bytes out(static_cast<size_t>(n), 0);
  const RunningLoader& l = device.Loader();
  for (uint64_t i = 0; i < n; ++i) {
    uint64_t a = address + i;
    // The base is compared first to keep the subtraction from wrapping for addresses below the
    // image.
    if (a >= l.base && a - l.base < l.image.size()) out[i] = l.image[a - l.base];
  }
  return Reply(response::kRamDump, out);
}

// ------------------------------------------------------------ action log

RamLoaderHandler::Answer RamLoaderHandler::ActionLog(SimDevice& device, const Bytes& p) {
  SimDeviceFile& s = device.State();
  // A payload without an operation word yields 0xFFFFFFFF, which is neither append (1) nor read
  // (0) and is refused.
  uint32_t op = W(p, 0, 0xFFFFFFFFu);
  if (op == 1) {
    // The text begins at byte 4 and ends at a zero, at the end of the payload or after 127
    // characters, so the host need not send the zero.
    size_t n = 0;
    while (n < 127 && 4 + n < p.size() && p[4 + n]) ++n;
    if (n == 0) return Nak(kNakFailed);
    s.actionLog.insert(s.actionLog.end(), p.begin() + 4, p.begin() + 4 + static_cast<long>(n));
    s.actionLog.push_back(0);
    // The oldest entries make room for new ones.
    while (s.actionLog.size() > kActionLogLimit) {
      // Removes the first entry together with its zero, so the log still begins at an entry.
      // Should no zero be left, the whole log goes, which ends the loop.
      auto nul = std::find(s.actionLog.begin(), s.actionLog.end(), 0);
      s.actionLog.erase(s.actionLog.begin(), nul == s.actionLog.end() ? nul : nul + 1);
    }
    device.MarkDirty();
    device.Record("ram loader: action log entry \"" + std::string(p.begin() + 4, p.begin() + 4 + static_cast<long>(n)) +
                  "\"");
    return Reply(response::kLal, Words({static_cast<uint32_t>(s.actionLog.size())}));
  }
  if (op != 0) return Nak(kNakFailed);
  // Reading returns the size word and then the zero-terminated entries, oldest first.
  Bytes out = Words({static_cast<uint32_t>(s.actionLog.size())});
  out.insert(out.end(), s.actionLog.begin(), s.actionLog.end());
  return Reply(response::kLal, out);
}

// ----------------------------------------------------------------- metrics

RamLoaderHandler::Answer RamLoaderHandler::Metrics(SimDevice& device, uint8_t code) {
  // The sources have a fixed precedence: a configured blob, then what can be found in flash for
  // the OS, DSP OS and kernel records, then zeros of the record's size. A host therefore gets a
  // kMetrics reply even when there is no image.
  const SimDeviceFile& s = device.State();
  switch (code) {
    case command::kGetMetrics: {
      Bytes m = GetBlob(s, "os_metrics");
      if (!m.empty()) return Reply(response::kMetrics, m);
      // The metrics of an OS in flash sit right after its image header.
      m.assign(kOsMetricsSize, 0);
      uint64_t offset = 0;
      if (OsRegionOffset(s, &offset) && ReadOsMetricsInFlash(s.contents, s.flash.size, offset, &m))
        return Reply(response::kMetrics, m);
      // The second try reads straight behind the 44-byte header when the header did not lead to a
      // record. The range check is needed because on NOR only the start of the region has been
      // tested.
      if (OsRegionOffset(s, &offset) && InFlash(s, offset + kOsImageHeader, kOsMetricsSize)) {
        Bytes cur(kOsMetricsSize);
        s.contents.Read(offset + kOsImageHeader, cur.data(), cur.size());
        uint32_t version = W(cur, 0), magic = W(cur, 39);
        // A first word of 0 or all ones is what blank flash would give, so both are rejected; the
        // magic must also match. Otherwise the zeros set before stay as the answer.
        if (version != 0 && version != 0xFFFFFFFFu && magic == kOsMetricsMagic) m = cur;
      }
      return Reply(response::kMetrics, m);
    }
    case command::kGetDspOsMetrics: {
      Bytes m = GetBlob(s, "dspos_metrics");
      // The metrics of a DSP OS in its region of flash.
      uint64_t offset = 0, n = 0;
      if (m.empty() && MctRange(s, kMctDspOs, &offset, &n))
        ReadDspOsMetricsInFlash(s.contents, s.flash.size, offset, &m);
      // 168 bytes: the DSP OS metrics and the kernel record behind them.
      if (m.empty()) m.assign(44 + 124, 0);
      return Reply(response::kMetrics, m);
    }
    case command::kGetInstallerMetrics: {
      Bytes m = GetBlob(s, "installer_metrics");
      if (m.empty()) m.assign(kOsMetricsSize, 0);
      return Reply(response::kMetrics, m);
    }
    case command::kGetAppMetrics: {
      Bytes m = GetBlob(s, "app_metrics");
      if (m.empty()) m.assign(64, 0);
      return Reply(response::kMetrics, m);
    }
    case command::kGetKernelMetrics: {
      Bytes m = GetBlob(s, "kernel_metrics");
      uint64_t os = 0;
      if (m.empty() && OsRegionOffset(s, &os)) ReadKernelMetricsInFlash(s.contents, s.flash.size, os, &m);
      if (m.empty()) m.assign(124, 0);
      return Reply(response::kMetrics, m);
    }
    default: {  // GET_SVN
      Bytes m = GetBlob(s, "svn");
      if (m.empty()) m.assign(4, 0);
      return Reply(response::kMetrics, m);
    }
  }
}

// -------------------------------------------------------------- NVRAM records

RamLoaderHandler::Answer RamLoaderHandler::Nvram(SimDevice& device, uint8_t code, const Bytes& p) {
  SimDeviceFile& s = device.State();
  uint32_t record = W(p, 0);
  // Formed through Hex, so the same record number leads to the same key in each of the cases.
  std::string key = "nvram." + Hex(record);
  switch (code) {
    case command::kStoreNvramRecord: {
      uint32_t n = W(p, 1);
      // The size is tested before 8 is subtracted from it, so the difference cannot wrap. A
      // refusal carries status 1, the record number and a stored length of 0.
      if (n == 0 || n > 4096 || p.size() < 8 || n > p.size() - 8)
        return Reply(response::kStoreNvramRecord, Words({1, record, 0}));
      Bytes data(p.begin() + 8, p.begin() + 8 + n);
      if ((record == kDebugFlagsRecord || record == kDebugFlagsNoExpiryRecord) && n == 4) {
        // Only the bits this device permits are taken.
        uint32_t accepted = W(data, 0) & GetWord(s, "debug_flags_permitted", 0x0000FFFFu);
        WriteLe32(data, 0, accepted);
      }
      // A device that keeps fewer bytes than it was sent ("nvram_keep_bytes").
      if (uint32_t keep = GetWord(s, "nvram_keep_bytes", 0); keep && keep < n) {
        // n is shortened as well because the reply reports it, so the host can see that less was
        // kept than it sent.
        n = keep;
        data.resize(n);
      }
      s.loader[key] = ToHex(data);
      // A signature stored for the earlier contents must not carry over to the new ones.
      s.loader.erase(key + ".signature");
      device.MarkDirty();
      device.Record("ram loader: NVRAM record " + Hex(record) + " stored (" + std::to_string(n) + " bytes)");
      Bytes out = Words({0, record, n});
      // The data goes back as stored, after masking and shortening, not as received.
      out.insert(out.end(), data.begin(), data.end());
      return Reply(response::kStoreNvramRecord, out);
    }
    case command::kGetNvsigDalkChallenge: {
      if (!s.loader.count(key)) return Reply(response::kGetNvsigDalkChallenge, Words({1, record, 0}));
      // Reports success with a challenge of length 0 and remembers none, so this answer alone does
      // not allow a signature to be stored.
      if (GetWord(s, "nvram_empty_challenge", 0)) return Reply(response::kGetNvsigDalkChallenge, Words({0, record, 0}));
      // The counter, shared with the dump sessions, gives each challenge a different input. A new
      // challenge replaces the record's previous one, and a signature made for the old one then no
      // longer matches.
      Bytes challenge = MakeNvramChallenge(s.guid, record, ++nonce_);
      challenges_[record] = challenge;
      Bytes out = Words({0, record, static_cast<uint32_t>(challenge.size())});
      out.insert(out.end(), challenge.begin(), challenge.end());
      return Reply(response::kGetNvsigDalkChallenge, out);
    }
    case command::kStoreNvsigDalk: {
      uint16_t l1 = 0, l2 = 0;
      ReadLe16(p.data(), p.size(), 8, &l1);
      ReadLe16(p.data(), p.size(), 10, &l2);
      // The lengths stand at bytes 8 and 10 and the two parts follow from byte 12: parts of 32 and
      // 32 bytes need a payload of at least 76. A payload too short for the length fields leaves
      // them 0 and still fails the 12-byte minimum.
      if (!challenges_.count(record) || p.size() < 12u + l1 + l2)
        return Reply(response::kStoreNvsigDalk, Words({1, record}));
      // Both parts are kept joined as one blob, the form that the verify step compares.
      s.loader[key + ".signature"] = ToHex(Bytes(p.begin() + 12, p.begin() + 12 + l1 + l2));
      device.MarkDirty();
      return Reply(response::kStoreNvsigDalk, Words({0, record}));
    }
    default: {  // VERIFY_NVSIG_DALK: the signature of this session's challenge, made with the device key
      // count comes before the index, since operator[] on a missing record would insert an empty
      // challenge. A signature kept from an earlier session fails here until a challenge has been
      // requested again.
      bool ok = challenges_.count(record) && s.loader.count(key + ".signature") &&
                GetBlob(s, key + ".signature") == NvramSignature(s.authKey, challenges_[record]);
      if (!ok) device.Record("ram loader: NVRAM record " + Hex(record) + " signature refused");
      if (ok) {
        // The debug flags take effect here and not when the record is stored, so they depend on an
        // accepted signature.
        if (record == kDebugFlagsRecord || record == kDebugFlagsNoExpiryRecord)
          SetWord(device, "debug_flags", W(GetBlob(s, key), 0));
        device.Record("ram loader: NVRAM record " + Hex(record) + " signature accepted");
      }
      return Reply(response::kVerifyNvsigDalk, Words({ok ? 0u : 1u, record}));
    }
  }
}

// ------------------------------------------------------------ encrypted dumps

void RamLoaderHandler::Encrypt(Bytes& bytes) {
  // A keystream of SHA-1 blocks over the session key and the position.
  const size_t keySize = dump_.key.size();
  // Each block hashes the key followed by the block number in 8 little-endian bytes. Because the
  // result is XORed in, the same steps at the same position decrypt. dump_.stream runs on across
  // calls, so a host has to decrypt the replies in the order they were made.
  Bytes seed = dump_.key;
  seed.resize(keySize + 8);
  uint8_t ks[kSha1Size];
  for (size_t i = 0; i < bytes.size();) {
    // SHA-1 gives 20 bytes per block, so stream position 45 uses block 2 from its byte 5.
    uint64_t block = dump_.stream / kSha1Size;
    for (size_t k = 0; k < 8; ++k) seed[keySize + k] = static_cast<uint8_t>(block >> (8 * k));
    Sha1To(seed.data(), seed.size(), ks);
    // Begins inside the block when the previous piece ended there; later blocks start at 0. The
    // position moves with every byte, so no part of the keystream is used twice in a session.
    for (size_t j = dump_.stream % kSha1Size; j < kSha1Size && i < bytes.size(); ++j, ++i, ++dump_.stream)
      bytes[i] ^= ks[j];
  }
}

RamLoaderHandler::Answer RamLoaderHandler::Dump(SimDevice& device, uint8_t code, const Bytes& p) {
  SimDeviceFile& s = device.State();
  // True for the four raw dump commands, 0x30 to 0x33. The MMC log command, 0x39, lies outside and
  // counts as not raw.
  bool raw = code >= command::kCryptedRawDumpStart && code <= command::kCryptedRawDumpGetKey;
  auto encrypted = [&](uint8_t replyCode, Bytes plain) {
    // Refused before Encrypt runs, so the keystream position does not move for a reply that
    // carries no data.
    if (plain.size() > kEncryptedMax) return Reply(kOverflow);
    Encrypt(plain);
    // The length word stays readable and only the bytes behind it are encrypted.
    Bytes out = Words({static_cast<uint32_t>(plain.size())});
    out.insert(out.end(), plain.begin(), plain.end());
    return Reply(replyCode, out);
  };
  auto fail = [&](uint32_t why) { return Reply(kDumpError, Words({why})); };
  switch (code) {
    case command::kCryptedRawDumpStart:
    case command::kCryptedDumpStart: {
      // A new start discards an open session, and the keystream begins at position 0 again.
      dump_ = DumpSession();
      dump_.active = true;
      dump_.raw = raw;
      // The announced total goes into the record line and the opening block; it does not limit the
      // pieces that follow.
      dump_.total = W(p, 0);
      ++nonce_;
      uint8_t seed[16];
      // The counter fills the first 8 bytes of the seed and the device's guid the rest, so two
      // sessions on one device get different keys.
      for (int i = 0; i < 8; ++i) seed[i] = static_cast<uint8_t>(nonce_ >> (8 * i));
      memcpy(seed + 8, s.guid.data(), std::min<size_t>(8, s.guid.size()));
      dump_.key = Sha1(seed, sizeof(seed));
      // The 20-byte digest is cut to a 16-byte key.
      dump_.key.resize(16);
      device.Record(std::string("ram loader: encrypted ") + (raw ? "raw " : "") + "dump started, " +
                    std::to_string(dump_.total) + " bytes");
      std::string head = "PXKSIM-DUMP1";
      Bytes plain(head.begin(), head.end());
      // Twelve characters and the total make 16 bytes, so the first flash data is encrypted from
      // stream position 16 on.
      LeWriter{plain}.U32(static_cast<uint32_t>(dump_.total));
      return encrypted(raw ? response::kCryptedRawDumpStart : response::kCryptedDumpStart, plain);
    }
    case command::kCryptedRawFlashDump:
    case command::kCryptedFlashDump: {
      // The kind must match the start command: a session opened as raw accepts only raw pieces,
      // and the reverse.
      if (!dump_.active || dump_.raw != raw) return fail(1);
      uint32_t target = W(p, 0), n = W(p, 1);
      if (n > kEncryptedMax) return Reply(kOverflow);
      Bytes plain;
      if (Unit(s)) {
        // Raw dumps of a unit-addressed flash carry the spare bytes after
        // each sector's data: they read as erased.
        if (!read_.valid || read_.sector != target) read_ = Cursor{true, target, 0};
        // Filled with 0xFF first; the read then covers whatever part lies in the sector's data.
        plain.assign(n, 0xFF);
        uint64_t base = static_cast<uint64_t>(target) * s.flash.eraseUnit;
        // The part of this piece that falls in the sector's data, read at once.
        const uint64_t unit = s.flash.eraseUnit;
        const uint64_t from = read_.offset;
        // With a unit of 0x20000 and the cursor at 0x1FF00, a piece of 0x200 bytes takes 0x100
        // from flash and leaves 0x100 as spare. From the end of the unit on, the whole piece is
        // spare.
        const uint64_t inData = from < unit ? std::min<uint64_t>(n, unit - from) : 0;
        if (inData != 0) {
          if (!InFlash(s, base + from, inData)) return Reply(kOutOfRange);
          s.contents.Read(base + from, plain.data(), inData);
        }
        // May pass the end of the unit, unlike in ReadFlashAt's plain reads by sector data alone,
        // so the next piece goes on within the spare bytes.
        read_.offset += n;
      } else if (!ReadFlashAt(device, target, n, &plain)) {
        return Reply(kOutOfRange);
      }
      return encrypted(raw ? response::kCryptedRawFlashDump : response::kCryptedFlashDump, plain);
    }
    case command::kCryptedMmcLog: {
      if (!dump_.active) return fail(1);
      if (s.flash.kind != FlashKind::kEmmc) return Nak(kNakNotSupported);
      Bytes log = GetBlob(s, "mmc_log");
      if (log.empty()) {
        std::string text = "simulated MMC log of " + s.model + "\n";
        log.assign(text.begin(), text.end());
      }
      return encrypted(response::kCryptedMmcLog, log);
    }
    case command::kCryptedRawDumpFinish:
    case command::kCryptedDumpFinish: {
      // The session stays open after this step, because the key still has to be fetched from it.
      if (!dump_.active) return fail(1);
      std::string tail = "PXKSIM-END";
      return encrypted(raw ? response::kCryptedRawDumpFinish : response::kCryptedDumpFinish,
                       Bytes(tail.begin(), tail.end()));
    }
    default: {  // GETKEY
      if (!dump_.active) return fail(1);
      // The key comes last, in the clear. Dropping the session afterwards makes further dump
      // requests fail until a new start.
      Bytes out = Words({static_cast<uint32_t>(dump_.key.size())});
      out.insert(out.end(), dump_.key.begin(), dump_.key.end());
      dump_ = DumpSession();
      device.Record("ram loader: dump session key handed over");
      return Reply(raw ? response::kCryptedRawDumpGetKey : response::kCryptedDumpGetKey, out);
    }
  }
}

// ------------------------------------------------------------- containers

RamLoaderHandler::Answer RamLoaderHandler::ContainerData(SimDevice& device, uint32_t channel, uint8_t code,
                                                         const Bytes& p) {
  (void)channel;
  const SimDeviceFile& s = device.State();
  // Word 0 is the packet number and the data begins at byte 8. This test also keeps p.size() - 8
  // from wrapping below.
  if (p.size() < 8) return Nak(kTeskUnexpected);
  uint32_t packet = W(p, 0);
  bool other = code == command::kContainerDataOtherPartition;
  // Packet 0 begins a new container and throws away what was held, including a trailer. Later
  // packets must use the same partition command as packet 0.
  if (packet == 0) {
    container_ = Container();
    container_.active = true;
    container_.otherPartition = other;
  } else if (!container_.active || container_.otherPartition != other) {
    return Nak(kTeskUnexpected);
  }
  // After packets 0 to 4 the next is 5: packet 4 again is acknowledged without being appended
  // twice, and packet 6 is refused as out of order.
  if (container_.nextPacket > 0 && packet == container_.nextPacket - 1 && packet != 0) {
    return Reply(response::kFlashData);  // a packet sent again: already held
  }
  if (packet != container_.nextPacket) return Nak(kTeskPayload);
  // Leaves 0x100000 bytes beyond the flash size for headers, and bounds the memory one container
  // can take.
  if (container_.data.size() + p.size() - 8 > s.flash.size + 0x100000u) return Nak(kTeskPayload);
  container_.data.insert(container_.data.end(), p.begin() + 8, p.end());
  ++container_.nextPacket;
  return Reply(response::kFlashData);
}

uint32_t RamLoaderHandler::CommitContainer(SimDevice& device, uint32_t channel) {
  SimDeviceFile& s = device.State();
  // Works in two passes: the headers are first turned into a list of runs and the total size is
  // checked, and only then is flash erased and written. Returns 0 on success or the word for the
  // NAK.
  const Bytes& c = container_.data;
  struct Run {
    uint64_t startBlock, blocks, blockSize;
  };
  std::vector<Run> runs;
  // Word 6 is the offset of a second header. 0 means the first layout, whose chunk records begin
  // at byte 32.
  uint32_t magic = W(c, 0), chunks = W(c, 3), headers = W(c, 4), v2 = W(c, 6);
  if (magic != kTeskMagic) return kTeskHeader;
  if (v2 == 0) {
    size_t at = 32;
    for (uint32_t i = 0; i < chunks; ++i) {
      uint32_t cm = 0, n = 0, blockSize = 0;
      // Each read is bounds-checked, so a false chunk count ends in a header error once the
      // records run past the data.
      if (!ReadLe32(c.data(), c.size(), at, &cm) || cm != kTeskChunkMagic ||
          !ReadLe32(c.data(), c.size(), at + 12, &n) || !ReadLe32(c.data(), c.size(), at + 16, &blockSize) ||
          n > 0x10000)
        return kTeskHeader;
      // The run entries follow the 40-byte chunk record directly, 8 bytes each: start block and
      // block count.
      at += 40;
      for (uint32_t r = 0; r < n; ++r, at += 8) {
        uint32_t start = 0, count = 0;
        if (!ReadLe32(c.data(), c.size(), at, &start) || !ReadLe32(c.data(), c.size(), at + 4, &count))
          return kTeskHeader;
        runs.push_back({start, count, blockSize});
      }
    }
    // Without a stated header size the payload begins right after the last run entry: one chunk
    // with 3 runs gives 32 + 40 + 24 = 96.
    if (headers == 0) headers = static_cast<uint32_t>(at);
  } else {
    uint32_t m2 = 0, size2 = 0, chunks2 = 0;
    if (!ReadLe32(c.data(), c.size(), v2, &m2) || m2 != kTeskMagic || !ReadLe32(c.data(), c.size(), v2 + 12, &size2) ||
        !ReadLe32(c.data(), c.size(), v2 + 16, &chunks2) || chunks2 > 0x10000)
      return kTeskHeader;
    // Kept in 64 bits, since the offset and size come from the container and their sum can pass 32
    // bits.
    uint64_t at = static_cast<uint64_t>(v2) + size2;
    for (uint32_t i = 0; i < chunks2; ++i) {
      uint32_t cm = 0, length = 0, runOffset = 0, n = 0, blockSize = 0;
      // Chunk records state their own length and are stepped over by it, so later fields can be
      // added to them. A length of 0 would read the same record again and is refused.
      if (at > c.size() || !ReadLe32(c.data(), c.size(), at, &cm) || cm != kTeskChunkMagic ||
          !ReadLe32(c.data(), c.size(), at + 8, &length) || !ReadLe32(c.data(), c.size(), at + 16, &runOffset) ||
          !ReadLe32(c.data(), c.size(), at + 20, &n) || !ReadLe32(c.data(), c.size(), at + 40, &blockSize) ||
          n > 0x10000 || length == 0)
        return kTeskHeader;
      // The run offset counts from the start of its chunk record, not from the start of the
      // container.
      uint64_t r = at + runOffset;
      for (uint32_t k = 0; k < n; ++k) {
        uint32_t rm = 0, rl = 0, start = 0, count = 0;
        if (r > c.size() || !ReadLe32(c.data(), c.size(), r, &rm) || rm != kTeskRunMagic ||
            !ReadLe32(c.data(), c.size(), r + 4, &rl) || !ReadLe32(c.data(), c.size(), r + 8, &start) ||
            !ReadLe32(c.data(), c.size(), r + 12, &count) || rl == 0)
          return kTeskHeader;
        runs.push_back({start, count, blockSize});
        r += rl;
      }
      at += length;
    }
    // This layout has no fallback for the header size, as its records need not end where the
    // payload begins.
    if (headers == 0) return kTeskHeader;
  }
  uint64_t payload = headers;
  for (const Run& r : runs) payload += r.blocks * r.blockSize;
  // The size must match exactly: 4096 header bytes with runs of 2 and 3 blocks of 512 require
  // 6656. The copy loop relies on this to stay within the container.
  if (payload != c.size()) return kTeskPayload;
  // A secure device requires the trailer packet before Complete. Tested before the first erase, so
  // a container without one leaves the flash as it was.
  if (s.secure && container_.trailer.empty()) return kTeskSignature;
  uint64_t at = headers;
  // Looked up once under the command that carried the data, because the bytes are stored here and
  // not when the packets arrive.
  bool wrong = !device
                    .StoreFaults(channel, container_.otherPartition ? command::kContainerDataOtherPartition
                                                                    : command::kContainerData)
                    .empty();
  for (const Run& r : runs) {
    uint64_t n = r.blocks * r.blockSize, offset = r.startBlock * r.blockSize;
    if (!InFlash(s, offset, n)) return kTeskFlash;
    if (WriteProtected(s, offset, n)) return kTeskWriteProtected;
    // Payload bytes lie in the order of the runs with no gaps, so one position advanced by each
    // run's length is enough.
    Bytes data(c.begin() + static_cast<long>(at), c.begin() + static_cast<long>(at + n));
    if (wrong && !data.empty()) {
      data[data.size() / 2] ^= 0x5A;
      device.Record("fault: wrong bytes stored at flash offset " + Hex(static_cast<uint32_t>(offset)));
      // One fault damages one run; the others are stored as sent.
      wrong = false;
    }
    // Needed before Program, which on flash that erases to 0xFF can only clear bits and would mix
    // old and new data.
    s.contents.Erase(offset, n);
    Program(device, offset, data.data(), data.size());
    at += n;
  }
  device.MarkDirty(true);
  device.Record("ram loader: container loaded into partition " + std::string(container_.otherPartition ? "1" : "0") +
                ": " + std::to_string(runs.size()) + " runs, " + std::to_string(c.size()) + " bytes" +
                (container_.trailer.empty() ? ", unsigned" : ", signed"));
  return 0;
}

}  // namespace sim
}  // namespace VTX_PXK
