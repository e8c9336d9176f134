/*
 * Turns a simulated device into text and back, and keeps that text and the flash bytes in two
 * files handled as a pair. Load goes through LoadRead to Parse, which builds a whole new device
 * before replacing the current one; the flash bytes then load against the size, erase value and
 * file number the text gave. Save writes what Format prints and then the bytes, and undoes the
 * text when the bytes fail; it takes no lock itself, so the caller must already hold the one from
 * TakeLock. A key Format prints must be one Parse accepts.
 */
#include "sim/device_file.h"
#include "sim/link_model.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <set>
#include <sstream>

namespace VTX_PXK {
namespace sim {
namespace {

// Stripping '\r' lets a file with CR LF line ends parse like one with plain line feeds. A string
// of blanks alone gives an empty one.
std::string Trim(const std::string& s) {
  size_t a = s.find_first_not_of(" \t\r");
  if (a == std::string::npos) return std::string();
  size_t b = s.find_last_not_of(" \t\r");
  return s.substr(a, b - a + 1);
}

// Base 0 takes decimal, 0x hex and leading-zero octal, so "010" is 8. The minus sign is refused up
// front because strtoull would wrap "-1" to the largest value instead of failing.
bool ParseU64(const std::string& s, uint64_t* v) {
  if (s.empty() || s[0] == '-') return false;
  // strtoull reports overflow only through errno and never clears it, so an older error would
  // otherwise look like a bad number.
  errno = 0;
  char* end = nullptr;
  unsigned long long r = strtoull(s.c_str(), &end, 0);
  if (errno || !end || *end) return false;
  *v = r;
  return true;
}

// For unsigned T only: the bound is T with all bits set, so for uint8_t "255" passes and "256"
// fails instead of being cut to 0. `*v` is left alone on failure.
template <typename T>
bool ParseNumber(const std::string& s, T* v) {
  uint64_t r = 0;
  if (!ParseU64(s, &r) || r > static_cast<uint64_t>(static_cast<T>(~T(0)))) return false;
  *v = static_cast<T>(r);
  return true;
}

// Takes the signed and the unsigned spelling of the same 32 bits: "-1" and "0xFFFFFFFF" both give
// -1. Format depends on this, as it prints skpin as unsigned hex.
bool ParseI32(const std::string& s, int32_t* v) {
  errno = 0;
  char* end = nullptr;
  long long r = strtoll(s.c_str(), &end, 0);
  if (s.empty() || errno || !end || *end || r < INT32_MIN || r > UINT32_MAX) return false;
  *v = static_cast<int32_t>(static_cast<uint32_t>(r));
  return true;
}

bool ParseBool(const std::string& s, bool* v) {
  if (s == "1" || s == "yes" || s == "true") return *v = true, true;
  if (s == "0" || s == "no" || s == "false") return *v = false, true;
  return false;
}

// Commas, spaces and tabs separate alike and a run of them counts once, so "1, 2" gives two items
// and no empty one between them.
std::vector<std::string> SplitList(const std::string& s) {
  std::vector<std::string> items;
  std::string cur;
  for (char c : s) {
    if (c == ',' || c == ' ' || c == '\t') {
      if (!cur.empty()) items.push_back(cur);
      cur.clear();
    } else {
      cur.push_back(c);
    }
  }
  if (!cur.empty()) items.push_back(cur);
  return items;
}

std::string Hex32(uint32_t v) {
  char b[16];
  snprintf(b, sizeof(b), "0x%08X", v);
  return b;
}

// Not padded, unlike Hex32; the longest result, 0x and 16 digits, fits the buffer with its
// terminator.
std::string Hex64(uint64_t v) {
  char b[24];
  snprintf(b, sizeof(b), "0x%llX", static_cast<unsigned long long>(v));
  return b;
}

/// The keys every device file holds (Format writes them whatever the
/// device): a file without one of them was cut short.
// clang-format off
const char* const kRequiredKeys[] = {
    "format", "profile", "model", "guid", "device_name", "hub_address", "skpin", "network_type", "hardware_id",
    "flash.kind", "flash.base", "flash.size", "flash.erase_unit", "flash.page_size", "flash.erase_value",
    "ram.base", "ram.size", "mct", "metrics", "bootrom.packet_size", "bootrom.ram_setup", "bootrom.hwid_override",
    "bootrom.selection", "secure", "ram_image.accept_any", "password.digest", "password.tries_left",
    "password.on_open", "auth.key", "auth.client_key", "channel.packet_sizes", "start_mode", "reset_delay_ms",
    "sealed", "action_log", "debug_log"};
// clang-format on

}  // namespace

// The names must stay the ones Parse compares with for "flash.kind". The return after the switch
// serves a value outside the enum.
const char* FlashKindName(FlashKind kind) {
  switch (kind) {
    case FlashKind::kNor:
      return "nor";
    case FlashKind::kNand:
      return "nand";
    case FlashKind::kEmmc:
      return "emmc";
  }
  return "nor";
}

void SimDeviceFile::AddHistory(const std::string& line) {
  history.push_back(line);
  if (history.size() > kMaxHistory) history.erase(history.begin(), history.end() - kMaxHistory);
}

// On failure the device keeps its former state and `*error` says why. Of a repeated single-value
// key the last line counts, while "ram_image.digest", "history" and "fault" lines add up in file
// order.
bool SimDeviceFile::Parse(const std::string& text, std::string* error) {
  // Written whole, a file ends with a line break and holds every key.
  if (!text.empty() && text.back() != '\n') {
    *error = "cut short (its last line has no line break)";
    return false;
  }
  SimDeviceFile d;
  std::istringstream in(text);
  std::string line;
  int lineNo = 0;
  bool sawFormat = false;
  std::set<std::string> seen;
  // Held aside until the loop ends, because the contents can be set up only once the flash size
  // and erase value are known, and keys may come in any order.
  uint64_t fileId = 0;
  while (std::getline(in, line)) {
    ++lineNo;
    std::string t = Trim(line);
    // A '#' starts a comment only at the head of a line; further on it belongs to the value.
    if (t.empty() || t[0] == '#') continue;
    size_t eq = t.find('=');
    auto fail = [&](const std::string& why) {
      *error = "line " + std::to_string(lineNo) + ": " + why;
      return false;
    };
    if (eq == std::string::npos) return fail("expected key = value");
    // Only the first '=' splits, so a value may hold more of them: "fault = nak status=5" gives
    // the key "fault" and the value "nak status=5".
    std::string key = Trim(t.substr(0, eq)), value = Trim(t.substr(eq + 1));
    // Noted whatever the value is: a required key may stand with nothing after it, as
    // "password.digest" does on a device without a password.
    seen.insert(key);
    bool ok = true;
    if (key == "format") {
      uint32_t f = 0;
      ok = ParseNumber(value, &f) && f == kFormat;
      sawFormat = ok;
    } else if (key == "profile") {
      d.profile = value;
    } else if (key == "model") {
      d.model = value;
    } else if (key == "guid") {
      d.guid = value;
    } else if (key == "device_name") {
      d.deviceName = value;
    } else if (key == "hub_address") {
      d.hubAddress = value;
    } else if (key == "skpin") {
      ok = ParseI32(value, &d.skpin);
    } else if (key == "network_type") {
      ok = ParseI32(value, &d.networkType);
    } else if (key == "hardware_id") {
      ok = ParseNumber(value, &d.hardwareId);
    } else if (key == "flash.kind") {
      if (value == "nor")
        d.flash.kind = FlashKind::kNor;
      else if (value == "nand")
        d.flash.kind = FlashKind::kNand;
      else if (value == "emmc")
        d.flash.kind = FlashKind::kEmmc;
      else
        ok = false;
    } else if (key == "flash.base") {
      ok = ParseNumber(value, &d.flash.base);
    } else if (key == "flash.size") {
      // At most 2^40 bytes (1 TiB). Zero is refused here, which lets a size still at 0 after the
      // loop mean that the line was absent.
      ok = ParseNumber(value, &d.flash.size) && d.flash.size > 0 && d.flash.size <= (1ull << 40);
    } else if (key == "flash.erase_unit") {
      ok = ParseNumber(value, &d.flash.eraseUnit) && d.flash.eraseUnit > 0;
    } else if (key == "flash.page_size") {
      ok = ParseNumber(value, &d.flash.pageSize);
    } else if (key == "flash.erase_value") {
      ok = ParseNumber(value, &d.flash.eraseValue);
    } else if (key == "flash.id") {
      ok = ParseU64(value, &fileId);
    } else if (key == "ram.base") {
      ok = ParseNumber(value, &d.ramBase);
    } else if (key == "ram.size") {
      ok = ParseNumber(value, &d.ramSize);
    } else if (key == "mct") {
      ok = FromHex(value, &d.mct);
    } else if (key == "metrics") {
      ok = FromHex(value, &d.metrics);
    } else if (key == "inactive_metrics") {
      ok = FromHex(value, &d.inactiveMetrics);
    } else if (key == "bootrom.packet_size") {
      ok = ParseNumber(value, &d.bootromPacketSize);
    } else if (key == "bootrom.ram_setup") {
      ok = ParseBool(value, &d.ramSetup);
    } else if (key == "bootrom.unsupported") {
      // A bad item still pushes a 0, but it also clears `ok`, so the whole parse fails and that 0
      // goes no further than the local device.
      for (const std::string& item : SplitList(value)) {
        uint16_t c = 0;
        if (!ParseNumber(item, &c)) ok = false;
        d.unsupportedCommands.push_back(c);
      }
    } else if (key == "bootrom.hwid_override") {
      ok = ParseNumber(value, &d.hwidOverride);
    } else if (key == "bootrom.selection") {
      ok = ParseNumber(value, &d.bootromSelection);
    } else if (key == "bootrom.secure_boot") {
      ok = FromHex(value, &d.secureBoot) && d.secureBoot.size() == 76;
    } else if (key == "secure") {
      ok = ParseBool(value, &d.secure);
    } else if (key == "ram_image.accept_any") {
      ok = ParseBool(value, &d.acceptAnyRamImage);
    } else if (key == "ram_image.digest") {
      Bytes digest;
      ok = FromHex(value, &digest) && digest.size() == 20;
      if (ok) d.ramImageDigests.push_back(digest);
    } else if (key == "password.digest") {
      // Either no digest at all or exactly the 20 bytes of a SHA-1; a partial one is refused
      // rather than kept as a password nobody can match.
      ok = FromHex(value, &d.passwordDigest) && (d.passwordDigest.empty() || d.passwordDigest.size() == 20);
    } else if (key == "password.tries_left") {
      ok = ParseNumber(value, &d.passwordTriesLeft) && d.passwordTriesLeft <= kMaxPasswordTries;
    } else if (key == "password.on_open") {
      ok = ParseBool(value, &d.passwordOnOpen);
    } else if (key == "auth.channels") {
      for (const std::string& item : SplitList(value)) {
        uint32_t c = 0;
        if (!ParseNumber(item, &c)) ok = false;
        d.authChannels.push_back(c);
      }
    } else if (key == "auth.key") {
      ok = FromHex(value, &d.authKey);
    } else if (key == "auth.client_key") {
      ok = FromHex(value, &d.clientKey);
    } else if (key == "channel.packet_sizes") {
      std::vector<std::string> items = SplitList(value);
      // Exactly two numbers, each at most 65535 as the fields have 16 bits; one alone does not
      // stand for both.
      ok = items.size() == 2 && ParseNumber(items[0], &d.channelPacketSizes[0]) &&
           ParseNumber(items[1], &d.channelPacketSizes[1]);
    } else if (key == "start_mode") {
      ok = value == "bootrom" || value == "os";
      d.startMode = value;
    } else if (key == "reset_delay_ms") {
      ok = ParseNumber(value, &d.resetDelayMs);
    } else if (key == "link") {
      LinkModel model;
      std::string why;
      // Parsed only to refuse a bad model early. The device keeps the text, so Format writes it
      // back unchanged.
      ok = LinkModel::Parse(value, &model, &why);
      d.link = value;
    } else if (key == "sealed") {
      ok = ParseBool(value, &d.sealed);
    } else if (key == "action_log") {
      ok = FromHex(value, &d.actionLog);
    } else if (key == "debug_log") {
      ok = FromHex(value, &d.debugLog);
    } else if (key == "history") {
      d.history.push_back(value);
    } else if (key == "fault") {
      // Stored without checking the syntax; FaultScript::Add is what judges such a line.
      d.faults.push_back(value);
    } else if (key.compare(0, 7, "loader.") == 0 && key.size() > 7) {
      // The prefix is cut off and the rest is the map key: "loader.corvel.flash" is kept as
      // "corvel.flash". A bare "loader." falls through to the unknown keys.
      d.loader[key.substr(7)] = value;
    } else {
      // Failing here rather than skipping the line matters because Format prints only known
      // fields, so the next save would silently drop it.
      return fail("unknown key '" + key + "'");
    }
    if (!ok) return fail("bad value for '" + key + "'");
  }
  if (!sawFormat) {
    *error = "not a simulated device file (no 'format = 1' line)";
    return false;
  }
  if (d.flash.size == 0) {
    *error = "flash.size missing";
    return false;
  }
  // Catches a file that was cut exactly at a line break, which the test of the last character lets
  // through. Keys that Format prints only under a condition must stay out of this list, or valid
  // devices would be refused.
  for (const char* key : kRequiredKeys) {
    if (seen.count(key) == 0) {
      *error = std::string("cut short: no '") + key + "' line";
      return false;
    }
  }
  // Parse leaves the contents erased, with the right size and file number; LoadRead fills them
  // afterwards.
  d.contents.Reset(d.flash.size, d.flash.eraseValue);
  d.contents.SetFileId(fileId);
  *this = std::move(d);
  return true;
}

// Optional keys are left out when empty because Parse would refuse some of them: an empty
// "bootrom.secure_boot" is not 76 bytes long. The keys in kRequiredKeys are printed whatever their
// value.
std::string SimDeviceFile::Format() const {
  std::ostringstream o;
  // Values go out unescaped, so one with a line break in it would be read back as two lines.
  auto kv = [&](const char* key, const std::string& value) { o << key << " = " << value << "\n"; };
  o << "# Simulated device for pxk (written by the simulated service; see pxk-sim)\n";
  kv("format", std::to_string(kFormat));
  kv("profile", profile);
  kv("model", model);
  kv("guid", guid);
  kv("device_name", deviceName);
  kv("hub_address", hubAddress);
  kv("skpin", Hex32(static_cast<uint32_t>(skpin)));
  kv("network_type", std::to_string(networkType));
  kv("hardware_id", Hex32(hardwareId));
  kv("flash.kind", FlashKindName(flash.kind));
  kv("flash.base", Hex32(flash.base));
  kv("flash.size", Hex64(flash.size));
  kv("flash.erase_unit", Hex32(flash.eraseUnit));
  kv("flash.page_size", Hex32(flash.pageSize));
  kv("flash.erase_value", Hex32(flash.eraseValue));
  // 0 stands for no number, which is also what Parse assumes when the line is absent.
  if (contents.FileId() != 0) kv("flash.id", Hex64(contents.FileId()));
  kv("ram.base", Hex32(ramBase));
  kv("ram.size", Hex32(ramSize));
  kv("mct", ToHex(mct));
  kv("metrics", ToHex(metrics));
  if (!inactiveMetrics.empty()) kv("inactive_metrics", ToHex(inactiveMetrics));
  kv("bootrom.packet_size", std::to_string(bootromPacketSize));
  kv("bootrom.ram_setup", ramSetup ? "1" : "0");
  if (!unsupportedCommands.empty()) {
    std::string list;
    for (uint16_t c : unsupportedCommands) {
      char b[12];
      // The separator goes before each item but the first, giving for example "0x0001,0x0102".
      snprintf(b, sizeof(b), "%s0x%04X", list.empty() ? "" : ",", c);
      list += b;
    }
    kv("bootrom.unsupported", list);
  }
  kv("bootrom.hwid_override", Hex32(hwidOverride));
  kv("bootrom.selection", Hex32(bootromSelection));
  if (!secureBoot.empty()) kv("bootrom.secure_boot", ToHex(secureBoot));
  kv("secure", secure ? "1" : "0");
  kv("ram_image.accept_any", acceptAnyRamImage ? "1" : "0");
  for (const Bytes& digest : ramImageDigests) kv("ram_image.digest", ToHex(digest));
  kv("password.digest", ToHex(passwordDigest));
  kv("password.tries_left", std::to_string(passwordTriesLeft));
  kv("password.on_open", passwordOnOpen ? "1" : "0");
  if (!authChannels.empty()) {
    std::string list;
    for (uint32_t c : authChannels) list += (list.empty() ? "" : ",") + std::to_string(c);
    kv("auth.channels", list);
  }
  kv("auth.key", ToHex(authKey));
  kv("auth.client_key", ToHex(clientKey));
  kv("channel.packet_sizes", std::to_string(channelPacketSizes[0]) + " " + std::to_string(channelPacketSizes[1]));
  kv("start_mode", startMode);
  kv("reset_delay_ms", std::to_string(resetDelayMs));
  if (!link.empty()) kv("link", link);
  kv("sealed", sealed ? "1" : "0");
  kv("action_log", ToHex(actionLog));
  kv("debug_log", ToHex(debugLog));
  // The map is sorted by name, so an unchanged device prints the same text each time.
  for (const auto& item : loader) kv(("loader." + item.first).c_str(), item.second);
  for (const std::string& f : faults) kv("fault", f);
  for (const std::string& h : history) kv("history", h);
  return o.str();
}

// Running out of memory while reading becomes an ordinary error, so a huge file does not end the
// program with an exception.
bool SimDeviceFile::Load(const std::string& path, std::string* error) {
  try {
    std::string text, why;
    if (!ReadWholeFile(path, &text, &why)) {
      *error = "cannot read " + path + ": " + why;
      return false;
    }
    return LoadRead(path, text, error);
  } catch (const std::bad_alloc&) {
    *error = "cannot read " + path + ": out of memory";
    return false;
  }
}

bool SimDeviceFile::LoadRead(const std::string& path, const std::string& text, std::string* error) {
  try {
    std::string why;
    if (!Parse(text, &why)) {
      *error = path + ": " + why;
      return false;
    }
  } catch (const std::bad_alloc&) {
    *error = "cannot read " + path + ": out of memory";
    return false;
  }
  // Has to follow Parse, which sets the size and file number for the contents. When this step
  // fails, the description in this object is already the new one.
  return contents.Load(ContentsPath(path), error);
}

int SimDeviceFile::TakeLock(const std::string& path, std::string* why) {
  // An empty `*why` together with -1 is how the caller learns that the lock is held elsewhere, so
  // old text must not remain.
  why->clear();
  const std::string lockPath = LockPath(path);
  // O_CLOEXEC keeps the descriptor out of programs started later; a flock lasts until the last
  // copy of its descriptor is closed, so such a program would go on holding it.
  int fd = open(lockPath.c_str(), O_RDWR | O_CREAT | O_NONBLOCK | O_CLOEXEC, 0666);
  // Saved before the second open overwrites errno, so the message gives the reason the file could
  // not be made.
  const int made = errno;
  // A lock file another user made may be only readable: it locks alike.
  if (fd < 0) fd = open(lockPath.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    *why = "cannot make the lock file " + lockPath + ": " + strerror(made);
    return -1;
  }
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    // close may change errno, and the code decides between "held by another" and a real failure.
    const int code = errno;
    close(fd);
    if (code != EWOULDBLOCK) *why = "cannot take the lock of " + lockPath + ": " + strerror(code);
    return -1;
  }
  // Only the lock's holder writes the files: what a writer killed while
  // naming one left beside them is gone for good.
  RemoveDeadWritersFiles({path, ContentsPath(path)});
  // The caller owns the descriptor and must keep it open for as long as it writes the files.
  return fd;
}

// The description goes first: its flash file number makes a flash file it
// does not name (the one of a device this one replaces) load as erased, so
// that a writer killed between the two leaves the old or the new device.
bool SimDeviceFile::Save(const std::string& path, bool withContents, std::string* error) const {
  if (!withContents) return WriteFileAtomically(path, Format(), error);
  // The description the name held, put back should the contents fail.
  std::string old;
  const bool hadOld = ReadWholeFile(path, &old);
  // Tells a missing description from an unreadable one by the errno ReadWholeFile leaves, so no
  // other call may come between the two lines.
  const bool hadNone = !hadOld && errno == ENOENT;
  // The contents file has not been touched yet, so there is nothing to undo.
  if (!WriteFileAtomically(path, Format(), error)) return false;
  if (contents.Save(ContentsPath(path), error)) return true;
  std::string why;
  if (hadOld && !WriteFileAtomically(path, old, &why))
    *error += "; the old description was not put back: " + why;
  else if (hadNone && unlink(path.c_str()) != 0 && errno != ENOENT)
    *error += "; cannot remove " + path + ": " + strerror(errno);
  // False even when the old description is back in place. `*error` starts with the reason from the
  // contents, and a failed undo is added behind it.
  return false;
}

}  // namespace sim
}  // namespace VTX_PXK
