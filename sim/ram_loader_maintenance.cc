// The RAM loader's maintenance requests: the modes and settings the device
// keeps, what identifies and secures it, the memory configuration table,
// the UMP store and the erasing of whole areas.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "sim/device_mct.h"
#include "sim/mct_partitions.h"
#include "sim/mct_reader.h"
#include "sim/ram_loader_handler.h"
#include "sim/ram_loader_support.h"
#include "sim/sim_device.h"

namespace VTX_PXK {
namespace sim {

using namespace loader;
using namespace ram_loader;

namespace {

/// HIS modes as the device reports them.
constexpr uint32_t kHisDefaultMode = 0;
// Stored in the his_mode record and sent back as it is in the HIS reply, so a different constant
// would no longer match device files that already hold this one.
constexpr uint32_t kHisDeveloperMode = 0xA92C8F91u;
/// The MCT entry of the app store.
constexpr uint8_t kMctAppStore = 14;

// The bootrom's own area: never part of a whole-table erase.
void BootromRange(const SimDeviceFile& s, uint64_t* offset, uint64_t* n) {
  *offset = 0;
  *n = 0;
  // The entry type depends on the flash: 24 where Unit holds, 23 otherwise. Without a range from
  // the table, the area is taken to start at 0 and cover four erase units or 64 KiB; an erase unit
  // of 0x20000 gives 0x80000 bytes.
  if (!MctRange(s, Unit(s) ? 24 : 23, offset, n)) {
    *offset = 0;
    *n = Unit(s) ? 4ull * s.flash.eraseUnit : 0x10000u;
  }
}

}  // namespace

// ------------------------------------------------------------- maintenance

RamLoaderHandler::Answer RamLoaderHandler::Maintenance(SimDevice& device, uint8_t code, const Bytes& p) {
  using Group = std::optional<Answer> (RamLoaderHandler::*)(SimDevice&, uint8_t, const Bytes&);
  // The first group that returns an answer ends the search, and a NAK counts as an answer; only
  // nullopt passes the code on. A code handled in two groups would therefore never reach the later
  // one.
  for (Group group :
       {&RamLoaderHandler::MaintenanceModes, &RamLoaderHandler::MaintenanceIdentity, &RamLoaderHandler::MaintenanceMct,
        &RamLoaderHandler::MaintenanceUmpStore, &RamLoaderHandler::MaintenanceNukes})
    if (std::optional<Answer> answer = (this->*group)(device, code, p)) return *std::move(answer);
  // Reached only when all five groups returned nullopt, so a known command refused for its
  // arguments is not logged here.
  device.Record("ram loader: command " + Hex(code) + " not supported");
  return Nak(kNakNotSupported);
}

// Modes and settings the device keeps: test mode, HIS, USB mass storage, LED,
// boot mode, boot region and count, the DDR test.
std::optional<RamLoaderHandler::Answer> RamLoaderHandler::MaintenanceModes(SimDevice& device, uint8_t code,
                                                                           const Bytes& p) {
  SimDeviceFile& s = device.State();
  switch (code) {
    case command::kSetTestMode:
      SetWord(device, "test_mode", W(p, 0));
      device.Record("ram loader: test mode " + Hex(W(p, 0)));
      return Reply(response::kSetTestMode, Words({W(p, 0)}));
    case command::kHis: {  // 0 query, 1 HIS (default mode), 2 HOS (developer mode); answers the previous mode
      // The fallback of 0xFFFFFFFF lies above 2, so a request without a mode word is refused
      // instead of passing as a query.
      uint32_t mode = W(p, 0, 0xFFFFFFFFu);
      if (mode > 2) return Nak(kNakFailed);
      // Must be read before SetWord below, because the reply carries the mode from before the
      // change. On a fresh device, request 2 answers {2, 0}, and a query after it answers {0,
      // 0xA92C8F91}.
      const uint32_t previous = GetWord(s, "his_mode", kHisDefaultMode);
      if (mode) {
        SetWord(device, "his_mode", mode == 1 ? kHisDefaultMode : kHisDeveloperMode);
        device.Record(mode == 1 ? "ram loader: HIS mode set (default mode)"
                                : "ram loader: HOS mode set (developer mode)");
      }
      return Reply(response::kHis, Words({mode, previous}));
    }
    case command::kUsbms: {  // 0 query, 1 enable, 2 disable
      uint32_t mode = W(p, 0, 0xFFFFFFFFu);
      if (mode > 2) return Nak(kNakFailed);
      if (mode) {
        SetWord(device, "usbms", mode == 1 ? 1u : 0u);
        device.Record(mode == 1 ? "ram loader: USB mass storage on" : "ram loader: USB mass storage off");
      }
      // Unlike the HIS reply, this reads the setting after the change: enabling answers {1, 1},
      // disabling {2, 0}, and a query gives 0 followed by the kept state.
      return Reply(response::kUsbms, Words({mode, GetWord(s, "usbms", 0)}));
    }
    case command::kSetTriColourLed:
      // The payload is kept whole as hex text without being interpreted. It bypasses SetWord, so
      // the device has to be marked dirty by hand.
      s.loader["led"] = ToHex(p);
      device.MarkDirty();
      return Reply(kAck);
    case command::kBootMode: {  // 0 query, 1 switch, 2 set count
      uint32_t action = W(p, 0), value = W(p, 1);
      // Both are read before any change, so a refused request reports the values that stay in
      // force.
      uint32_t mode = GetWord(s, "boot_mode", 0), count = GetWord(s, "boot_mode_count", 0);
      const uint32_t kMaxCount = 10;
      // Any value is stored, but only 1 is logged as FACTORY and lets action 2 set a count
      // afterwards. The count itself survives the switch.
      if (action == 1) {
        SetWord(device, "boot_mode", value);
        device.Record(std::string("ram loader: boot mode ") + (value == 1 ? "FACTORY" : "PRODUCT"));
        return Reply(response::kBootModeSwitch, Words({0, value, count}));
      }
      if (action == 2) {
        // The first reply word is the outcome: 0 done, 1 unknown action, 2 count too large, 3 boot
        // mode is not 1. For outcome 2 the third word is the limit, not the kept count: in mode 1
        // a value of 12 answers {2, 1, 10}, while 10 is accepted.
        if (mode != 1) return Reply(response::kBootMode, Words({3, mode, count}));
        if (value > kMaxCount) return Reply(response::kBootMode, Words({2, mode, kMaxCount}));
        SetWord(device, "boot_mode_count", value);
        return Reply(response::kBootMode, Words({0, mode, value}));
      }
      if (action != 0) return Reply(response::kBootMode, Words({1, mode, count}));
      return Reply(response::kBootMode, Words({0, mode, count}));
    }
    case command::kBootCountCommand:
    case command::kSetBootRegion: {
      // Both commands share the reply below; the region is stored first, so a set request is
      // answered with the new region.
      if (code == command::kSetBootRegion) {
        // The empty check has to come first, since p[0] does not exist in an empty payload. Only
        // regions 0 and 1 are accepted.
        if (p.empty() || p[0] > 1) return Nak(kNakFailed);
        SetWord(device, "boot_region", p[0]);
        device.Record("ram loader: boot region " + std::to_string(p[0]));
      }
      Bytes out =
          Words({0, GetWord(s, "boot_count", 1), GetWord(s, "boot_retries", 0), GetWord(s, "boot_region", 0), 0, 0, 0});
      return Reply(response::kBootCount, out);
    }
    case command::kFixMisc: {  // report or start the DDR test
      // Taken before the test is started, so the starting request still reports the earlier state:
      // 0xFFFFFFFF if no test was ever recorded. The next request then reports 0.
      uint32_t previous = GetWord(s, "ddr_test", 0xFFFFFFFFu);
      if (W(p, 0) == 0xFDFDFDFDu) {
        SetWord(device, "ddr_test", 0);
        device.Record("ram loader: DDR test started");
      }
      Bytes out = Words({previous});
      // The reply has a fixed length: the 4-byte state followed by 160 zero bytes.
      out.resize(164, 0);
      return Reply(response::kFixMisc, out);
    }
    default:
      // No value means the code belongs to another group, and Maintenance goes on to the next one.
      // Returning a NAK here would cut off the groups after this one.
      return std::nullopt;
  }
}

// What identifies and secures the device: vendor id, PIN, serial number, the
// bootrom hash, the hardware-id override, the authentication key, Trustzone,
// the security wipe, the blocked OS lists, the persistent data.
std::optional<RamLoaderHandler::Answer> RamLoaderHandler::MaintenanceIdentity(SimDevice& device, uint8_t code,
                                                                              const Bytes& p) {
  SimDeviceFile& s = device.State();
  uint32_t v = device.Loader().traits.protocolVersion;
  switch (code) {
    case command::kVendorId: {  // u16 flag (the id is known), u16 id
      Bytes r(4, 0);
      // Both halves are little-endian, so a device without records answers the bytes 01 00 7E 00.
      WriteLe16(r, 0, static_cast<uint16_t>(GetWord(s, "vendor_known", 1)));
      WriteLe16(r, 2, static_cast<uint16_t>(GetWord(s, "vendor_id", 0x7E)));
      return Reply(response::kVendorId, r);
    }
    case command::kGetDevicePin:
      if (v < 0x10007u) return Nak(kNakNotSupported);
      // A stored pin record takes precedence; otherwise the low 32 bits of skpin are reported.
      return Reply(response::kGetDevicePin, Words({GetWord(s, "pin", static_cast<uint32_t>(s.skpin))}));
    case command::kGetDeviceBsn:
      if (v < 0x1000Eu) return Nak(kNakNotSupported);
      // Without a bsn record the number is derived from skpin: its low 24 bits under a top byte of
      // 0x7E, so 0x12345678 gives 0x7E345678.
      return Reply(response::kGetDeviceBsn,
                   Words({GetWord(s, "bsn", 0x7E000000u | (static_cast<uint32_t>(s.skpin) & 0xFFFFFF))}));
    case command::kHashBootrom: {
      uint64_t offset = 0, n = 0;
      BootromRange(s, &offset, &n);
      // The length comes from the table, so it is capped at the flash size to keep the buffer from
      // growing past what the flash can hold.
      Bytes bytes(static_cast<size_t>(std::min<uint64_t>(n, s.flash.size)));
      s.contents.Read(offset, bytes.data(), bytes.size());
      return Reply(response::kHashBootrom, Sha1(bytes.data(), bytes.size()));
    }
    case command::kGetHardwareIdOverride:
      return Reply(response::kGetHardwareIdOverride,
                   Words({GetWord(s, "hwid_override.first", s.hwidOverride), GetWord(s, "hwid_override.second", 0)}));
    case command::kSetHardwareIdOverride:
      // The request's words arrive in the opposite order to the records: {A, B} stores B as first
      // and A as second, and a later get answers {B, A}.
      SetWord(device, "hwid_override.first", W(p, 1));
      SetWord(device, "hwid_override.second", W(p, 0));
      // Keeps the device field equal to the first record; the get command falls back on this field
      // when no record exists.
      s.hwidOverride = W(p, 1);
      device.Record("ram loader: hardware id override " + Hex(W(p, 1)) + ", " + Hex(W(p, 0)));
      return Reply(response::kSetHardwareIdOverride, Words({1}));
    case command::kSetAuthKey: {
      // Provisioning happens once. The first request stores the flag and answers 64; later ones
      // answer 2 and change nothing.
      bool done = GetWord(s, "authkey", 0) != 0;
      if (!done) {
        SetWord(device, "authkey", 1);
        device.Record("ram loader: authentication key provisioned");
      }
      return Reply(response::kSetAuthKey, Words({done ? 2u : 64u}));
    }
    case command::kGetTrustzoneInfo: {
      Bytes t(32, 0);
      // The three parts combine to 0x151.
      WriteLe32(t, 0, 0x1u | (5u << 4) | (1u << 8));
      WriteLe32(t, 4, 0x04030201u);
      // Copies the 17 characters without a terminator. They fill bytes 8 to 24, and the
      // zero-filled buffer leaves byte 25 as the end of the string, before the two values set
      // next.
      memcpy(t.data() + 8, "Jan 01 2026 00:00", 17);
      t[26] = 5;
      t[27] = 1;
      return Reply(response::kGetTrustzoneInfo, t);
    }
    case command::kWipeSecurity: {
      uint32_t mask = W(p, 0);
      // Accepts exactly one set bit: 4 & 3 is 0 and passes, while 6 & 5 is 4 and is refused, as is
      // an empty mask.
      if (mask == 0 || (mask & (mask - 1))) return Nak(kNakFailed);
      // Wipes accumulate: mask 1 followed by mask 4 leaves 5 in the record.
      SetWord(device, "security_wiped", GetWord(s, "security_wiped", 0) | mask);
      device.Record("ram loader: security record wiped, mask " + Hex(mask));
      return Reply(kAck);
    }
    case command::kBlockedOsList:
    case command::kBlockedRadioOsList: {
      const bool os = code == command::kBlockedOsList;
      Bytes list = GetBlob(s, os ? "blocked_os" : "blocked_radio_os");
      // The reply length is fixed, so a shorter list is padded with zeros and a longer one is cut
      // at 124 bytes.
      list.resize(124, 0);
      return Reply(os ? response::kBlockedOsList : response::kBlockedRadioOsList, list);
    }
    case command::kGetPersistData: {
      // These eleven words take 44 bytes and the rest is zero. The third word, 100, equals the
      // length set by the resize below, so the two must change together.
      Bytes r = Words({0x50455253u, GetWord(s, "persist_version", 0x00010008u), 100, 0, GetWord(s, "debug_flags", 0), 0,
                       0, 0, 1, 0, 0});
      r.resize(100, 0);
      return Reply(response::kGetPersistData, r);
    }
    default:
      return std::nullopt;
  }
}

// The memory configuration table and its partitions.
std::optional<RamLoaderHandler::Answer> RamLoaderHandler::MaintenanceMct(SimDevice& device, uint8_t code,
                                                                         const Bytes& p) {
  SimDeviceFile& s = device.State();
  switch (code) {
    case command::kSetActiveMct: {
      uint32_t n = W(p, 0, 0xFFFFFFFFu);
      // The table must fit in what follows the 4-byte length word: n = 64 needs at least 68
      // payload bytes. The min keeps the subtraction from wrapping for payloads shorter than 4
      // bytes, and the iterators below rely on this whole check.
      if (n == 0 || n > 4096 || n > p.size() - std::min<size_t>(p.size(), 4)) return Nak(kNakFailed);
      Bytes mct(p.begin() + 4, p.begin() + 4 + n);
      // Parsed before anything is replaced, so a table without readable entries leaves the active
      // one in place.
      if (ReadMctEntries(mct).empty()) return Nak(kNakFailed);
      ReplaceDeviceMct(s, mct);
      device.MarkDirty();
      device.Record("ram loader: active MCT replaced (" + std::to_string(n) + " bytes)");
      return Reply(kAck);
    }
    case command::kUpgradeMctToResizable:
    case command::kDowngradeMctFromResizable: {
      bool up = code == command::kUpgradeMctToResizable;
      // The table is edited only where Unit holds and no mct_resizable record exists. With such a
      // record, or on other flash, the state is just a flag, handled further down.
      if (Unit(s) && !s.loader.count("mct_resizable")) {
        // The table itself changes: the UMP partition is added or removed.
        const bool done = up ? UpgradeMctToResizable(s) : DowngradeMctFromResizable(s);
        if (done) {
          device.MarkDirty();
          device.Record(up ? "ram loader: MCT made resizable, UMP partition added"
                           : "ram loader: MCT made dynamic again, UMP partition removed");
        }
        return Reply(up ? response::kUpgradeMctToResizable : response::kDowngradeMctFromResizable,
                     Words({done ? 1u : 0u}));
      }
      bool resizable = GetWord(s, "mct_resizable", 0) != 0;
      // Asking for the state the device already has answers 0 and changes nothing. Without a
      // record, an upgrade stores 1 and answers 1, and repeating it answers 0.
      if (up == resizable)
        return Reply(up ? response::kUpgradeMctToResizable : response::kDowngradeMctFromResizable, Words({0}));
      SetWord(device, "mct_resizable", up ? 1 : 0);
      device.Record(up ? "ram loader: MCT made resizable" : "ram loader: MCT made dynamic again");
      return Reply(up ? response::kUpgradeMctToResizable : response::kDowngradeMctFromResizable, Words({1}));
    }
    case command::kResizeMctPartition:
      // The same split as for upgrade and downgrade, so a device whose resizable state is only a
      // flag never has its table edited here.
      if (Unit(s) && !s.loader.count("mct_resizable")) {
        std::string what;
        const bool done = ResizeMctPartition(s, W(p, 0), W(p, 1), &what);
        if (done) {
          device.MarkDirty();
          device.Record("ram loader: MCT partition resized, " + what);
        }
        return Reply(response::kResizeMctPartition, Words({done ? 1u : 0u}));
      }
      // On the flag path a resize needs the flag set, and is then logged and answered with 1 while
      // table and flash stay as they are.
      if (!GetWord(s, "mct_resizable", 0)) return Reply(response::kResizeMctPartition, Words({0}));
      device.Record("ram loader: MCT partition resized " + Hex(W(p, 0)) + ", " + Hex(W(p, 1)));
      return Reply(response::kResizeMctPartition, Words({1}));
    case command::kRemoveInstaller: {  // its bytes, its table entry and its metrics go
      uint64_t offset = 0, n = 0;
      const uint8_t type = Unit(s) ? 31 : 16;
      // Here 1 means there was no installer and 0 that it was removed, the reverse of the resize
      // reply, where 1 is success.
      if (!MctRange(s, type, &offset, &n)) return Reply(response::kRemoveInstaller, Words({1}));
      // The range has to be found and erased while the entry still exists; once the table is
      // replaced, nothing in it tells where the installer was.
      s.contents.Erase(offset, n);
      ReplaceDeviceMct(s, MctWithout(s.mct, type));
      s.loader.erase("installer_metrics");
      device.MarkDirty(true);
      device.Record("ram loader: installer removed");
      return KeptOrFailed(device, Reply(response::kRemoveInstaller, Words({0})));
    }
    case command::kAddOsExtended:  // the table the loader and the bootrom report changes
      // A partition that is already present is acknowledged like a new one, so the request can be
      // repeated. The break for no room leaves only this inner switch and reaches the NAK below
      // it.
      switch (AddOSExtendedPartition(s)) {
        case OSExtendedAdd::kAdded:
          device.MarkDirty(true);
          device.Record("ram loader: OS extension partition added");
          return KeptOrFailed(device, Reply(response::kAddOsExtended));
        case OSExtendedAdd::kPresent:
          device.Record("ram loader: OS extension partition added already, table unchanged");
          return Reply(response::kAddOsExtended);
        case OSExtendedAdd::kNoRoom:
          break;
      }
      device.Record("ram loader: no room for an OS extension partition");
      return Nak(kNakFailed);
    default:
      return std::nullopt;
  }
}

// The UMP store: its partition count and one partition.
std::optional<RamLoaderHandler::Answer> RamLoaderHandler::MaintenanceUmpStore(SimDevice& device, uint8_t code,
                                                                              const Bytes& p) {
  SimDeviceFile& s = device.State();
  switch (code) {
    case command::kGetNumUmps: {
      // The broken flag is checked before any counting and hides whatever partitions exist; the
      // first reply word is 1 for this and 0 for a valid count.
      if (GetWord(s, "ump_store_broken", 0)) return Reply(response::kGetNumUmps, Words({1, 0}));
      // Counting stops at the first gap, so the records ump.0, ump.1 and ump.3 give 2.
      uint32_t count = 0;
      while (s.loader.count("ump." + std::to_string(count))) ++count;
      // Without listed partitions the store is what the UMP partition holds.
      if (count == 0) count = static_cast<uint32_t>(ReadUmpStore(s).size());
      return Reply(response::kGetNumUmps, Words({0, count}));
    }
    case command::kGetUmpInfo: {
      if (GetWord(s, "ump_store_broken", 0)) return Reply(response::kGetUmpInfo, Words({1}));
      auto it = s.loader.find("ump." + std::to_string(W(p, 0)));
      // Flash is consulted only when ump.0 is not listed, which matches the count command: as soon
      // as that record exists, an index without a record answers 2 instead of falling through to
      // the store.
      if (it == s.loader.end() && !s.loader.count("ump.0")) {
        const std::vector<UmpInFlash> store = ReadUmpStore(s);
        if (W(p, 0) >= store.size()) return Reply(response::kGetUmpInfo, Words({2}));
        const UmpInFlash& u = store[W(p, 0)];
        Bytes out = Words({0, u.firstBlock, u.lastBlock, u.offset});
        out.insert(out.end(), u.header.begin(), u.header.end());
        return Reply(response::kGetUmpInfo, out);
      }
      if (it == s.loader.end()) return Reply(response::kGetUmpInfo, Words({2}));
      // "start end offset header-hex"
      std::istringstream in(it->second);
      std::string a, b, c, hex;
      Bytes header;
      // Status 3 marks a listed record that lacks one of its four fields or whose header is not
      // valid hex.
      if (!(in >> a >> b >> c >> hex) || !FromHex(hex, &header)) return Reply(response::kGetUmpInfo, Words({3}));
      // Pads or cuts the header to 52 bytes, so with the four words before it a listed partition's
      // reply is 68 bytes long.
      header.resize(52, 0);
      // Base 0 lets the record use either notation: 0x40 and 64 both give 64. Text that is not a
      // number becomes 0, not an error.
      Bytes out = Words({0, static_cast<uint32_t>(strtoul(a.c_str(), nullptr, 0)),
                         static_cast<uint32_t>(strtoul(b.c_str(), nullptr, 0)),
                         static_cast<uint32_t>(strtoul(c.c_str(), nullptr, 0))});
      out.insert(out.end(), header.begin(), header.end());
      return Reply(response::kGetUmpInfo, out);
    }
    default:
      return std::nullopt;
  }
}

// Erasing whole areas: everything but the bootrom, the app store, the super nuke.
std::optional<RamLoaderHandler::Answer> RamLoaderHandler::MaintenanceNukes(SimDevice& device, uint8_t code,
                                                                           const Bytes& /*p*/) {
  SimDeviceFile& s = device.State();
  switch (code) {
    case command::kEraseAllMct: {  // everything but the bootrom
      uint64_t offset = 0, n = 0;
      BootromRange(s, &offset, &n);
      // EraseAll spares nothing, so the bootrom bytes must be copied out before it and written
      // back at the same offset after it. Swapping these steps would save erased bytes.
      Bytes keep(static_cast<size_t>(std::min<uint64_t>(n, s.flash.size)));
      s.contents.Read(offset, keep.data(), keep.size());
      s.contents.EraseAll();
      s.contents.Write(offset, keep.data(), keep.size());
      device.MarkDirty(true);
      device.Record("ram loader: all MCT regions erased");
      // The success reply is built first, but KeptOrFailed replaces it with a NAK if the change
      // does not reach the device's files.
      return KeptOrFailed(device, Reply(response::kEraseAllMct, Words({1})));
    }
    case command::kAppstoreNuke:
    case command::kSuperNuke: {
      bool super = code == command::kSuperNuke;
      std::string erased;
      for (uint8_t type : super ? std::vector<uint8_t>{7, 28, 37, 39} : std::vector<uint8_t>{kMctAppStore}) {
        uint64_t offset = 0, n = 0;
        // An area that the table does not list is skipped, so the others are still erased; with
        // none found, only the log entry says so and the reply is the same.
        if (!MctRange(s, type, &offset, &n)) continue;
        s.contents.Erase(offset, n);
        erased += " " + Hex(static_cast<uint32_t>(offset)) + "+" + Hex(static_cast<uint32_t>(n));
      }
      if (super) {
        // These NVRAM records live in the loader map, not in the flash contents, so erasing the
        // areas above does not remove them.
        s.loader.erase("nvram.0x2081");
        s.loader.erase("nvram.0x2083");
      }
      device.MarkDirty(true);
      device.Record(std::string("ram loader: ") + (super ? "super nuke" : "app store nuke") +
                    (erased.empty() ? ", nothing to erase" : ", erased" + erased));
      return KeptOrFailed(device, Reply(super ? response::kSuperNuke : response::kAppstoreNuke, Words({6})));
    }
    default:
      return std::nullopt;
  }
}

}  // namespace sim
}  // namespace VTX_PXK
