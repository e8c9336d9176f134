/*
 * Keeps named keys with ordered, typed values in memory and carries them to and from a text file.
 * Load reads the file under a size limit and hands its text to Parse, which fills keys_ through
 * ParseLines; Save writes what Serialize builds to a temporary file and renames that over the
 * target. Changes stay in memory until Save is called. Lookups go through FindKey, a linear scan
 * blind to ASCII case, and setters report a missing key instead of creating it, so CreateKey comes
 * first.
 */
#include "platform/registry.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <unordered_set>

#include "platform/hex_digit.h"

namespace VTX_PXK {

namespace {

constexpr char kDefaultPath[] = "/etc/pxk/registry";
constexpr char kFileHeader[] = "PXKREGISTRY 1";

// A store larger than this is no store of port mappings: it is not read.
constexpr uint64_t kMaxFileSize = 16u << 20;

// Folds A to Z as EqualNoCase does. The duplicate checks in ParseLines and the lookups must agree
// on which names are equal, so the two change together.
std::string LowerCase(const std::string& s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool EqualNoCase(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]);
    unsigned char y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Names and data are written with %HH escapes for '%', the separators of the
// format and every control byte, so any byte string round-trips.
std::string Escape(const std::string& s) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    // Escaping '=' lets ParseLines split a line at its first one: the name "a=b" is written as
    // "a%3Db". Bytes from 0x80 up pass unchanged.
    if (c < 0x20 || c == 0x7F || c == '%' || c == '=' || c == '[' || c == ']') {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

bool Unescape(const std::string& s, std::string* out) {
  out->clear();
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      *out += s[i];
      continue;
    }
    // Two characters must follow the '%': in "a%4" i + 2 is 3, equal to the size, and the text is
    // refused, while "a%41" gives "aA".
    if (i + 2 >= s.size()) return false;
    int hi = HexDigitValue(s[i + 1]);
    int lo = HexDigitValue(s[i + 2]);
    if (hi < 0 || lo < 0) return false;
    *out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return true;
}

bool ParseDword(const std::string& s, uint32_t* out) {
  // Ten digits are enough for 4294967295 and cannot overflow the 64-bit sum, so the range is
  // tested once at the end.
  if (s.empty() || s.size() > 10) return false;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  if (v > 0xFFFFFFFFu) return false;
  *out = static_cast<uint32_t>(v);
  return true;
}

}  // namespace

std::string Registry::DefaultPath() {
  const char* env = std::getenv("PXK_REGISTRY");
  // A variable that is set but empty counts as unset.
  if (env && *env) return env;
  return kDefaultPath;
}

// The pointer leads into keys_ and is good until a key is added or the list is cleared.
const Registry::Key* Registry::FindKey(const std::string& name) const {
  for (const Key& k : keys_) {
    if (EqualNoCase(k.name, name)) return &k;
  }
  return nullptr;
}

Registry::Key* Registry::FindKey(const std::string& name) {
  return const_cast<Key*>(static_cast<const Registry*>(this)->FindKey(name));
}

bool Registry::Load(const std::string& path, std::string* warning) {
  keys_.clear();
  // Not blocking on the open: the name may be a FIFO.
  const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    // A store that was never written is empty; any other failure is an error.
    return errno == ENOENT;
  }
  struct stat info;
  bool ok = fstat(fd, &info) == 0;
  // The size is used below to dimension the buffer, which makes sense for a regular file.
  if (ok && !S_ISREG(info.st_mode)) {
    if (warning) *warning = "'" + path + "' is not a regular file";
    ok = false;
  } else if (ok && static_cast<uint64_t>(info.st_size) > kMaxFileSize) {
    if (warning) *warning = "'" + path + "' is larger than " + std::to_string(kMaxFileSize) + " bytes";
    ok = false;
  }
  std::string text;
  if (ok) {
    // One byte more than the size tells a file that grew meanwhile: it is
    // not read on, so no more than the limit is ever held.
    text.resize(static_cast<size_t>(info.st_size) + 1);
    size_t done = 0;
    while (done < text.size()) {
      const ssize_t n = read(fd, &text[done], text.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) ok = false;
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    // A file of 100 bytes gets a buffer of 101 and normally ends with done at 100; 101 means it
    // grew after fstat.
    if (done == text.size()) ok = false;
    text.resize(done);
  }
  close(fd);
  return ok && Parse(text);
}

bool Registry::Parse(const std::string& text) {
  keys_.clear();
  // ParseLines appends as it goes, so a bad line would otherwise leave the keys before it in the
  // store.
  if (!ParseLines(text)) {
    keys_.clear();
    return false;
  }
  return true;
}

bool Registry::ParseLines(const std::string& text) {
  std::istringstream in(text);
  std::string line;
  if (!std::getline(in, line) || line != kFileHeader) return false;
  // SIZE_MAX stands for "no key yet": a value line ahead of the first key line is refused.
  size_t current = SIZE_MAX;
  // Names seen, in lower case, so that duplicates are found in linear time.
  std::unordered_set<std::string> keyNames;
  std::unordered_set<std::string> valueNames;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    if (line[0] == '[') {
      if (line.back() != ']') return false;
      std::string name;
      if (!Unescape(line.substr(1, line.size() - 2), &name)) return false;
      if (name.empty() || !keyNames.insert(LowerCase(name)).second) return false;
      // Value names have to be unique within their key, not across the store.
      valueNames.clear();
      keys_.push_back(Key{name, {}});
      current = keys_.size() - 1;
      continue;
    }
    if (current == SIZE_MAX) return false;
    size_t blank = line.find(' ');
    size_t eq = line.find('=');
    // In "dword port=5" the blank is at 5 and the '=' at 10, so the name is the 4 characters from
    // 6. Blanks inside a name survive because the type ends at the first one.
    if (blank == std::string::npos || eq == std::string::npos || eq < blank) return false;
    std::string type = line.substr(0, blank);
    RegistryValue v;
    if (!Unescape(line.substr(blank + 1, eq - blank - 1), &v.name)) return false;
    std::string data = line.substr(eq + 1);
    if (type == "dword") {
      v.type = RegistryType::kDword;
      if (!ParseDword(data, &v.dword)) return false;
    } else if (type == "string") {
      v.type = RegistryType::kString;
      if (!Unescape(data, &v.data)) return false;
    } else {
      return false;
    }
    if (!valueNames.insert(LowerCase(v.name)).second) return false;
    keys_[current].values.push_back(std::move(v));
  }
  return true;
}

std::string Registry::Serialize() const {
  std::ostringstream text;
  text << kFileHeader << "\n";
  for (const Key& k : keys_) {
    text << "[" << Escape(k.name) << "]\n";
    for (const RegistryValue& v : k.values) {
      if (v.type == RegistryType::kDword) {
        text << "dword " << Escape(v.name) << "=" << v.dword << "\n";
      } else {
        text << "string " << Escape(v.name) << "=" << Escape(v.data) << "\n";
      }
    }
  }
  return text.str();
}

bool Registry::Save(const std::string& path) const {
  const std::string bytes = Serialize();
  std::string temp = path + ".XXXXXX";
  // The temporary file sits beside the target, since a rename replaces a file atomically within
  // one file system.
  int fd = mkstemp(&temp[0]);
  if (fd < 0) return false;
  bool ok = true;
  size_t done = 0;
  while (ok && done < bytes.size()) {
    ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0)
      ok = false;
    else
      done += static_cast<size_t>(n);
  }
  // mkstemp creates the file with mode 0600; this lets other users read the store.
  if (ok && fchmod(fd, 0644) != 0) ok = false;
  // The bytes must be on disk before the name points to them, or a crash could leave a truncated
  // store under the real name.
  if (ok && fsync(fd) != 0) ok = false;
  // Closed after a failed step too, so that the descriptor does not leak; a close error also
  // blocks the rename.
  if (close(fd) != 0) ok = false;
  if (ok && std::rename(temp.c_str(), path.c_str()) != 0) ok = false;
  if (!ok) unlink(temp.c_str());
  return ok;
}

bool Registry::HasKey(const std::string& key) const { return FindKey(key) != nullptr; }

// Walks the backslashes from left to right: "A\B\C" creates "A", "A\B" and "A\B\C" as separate
// entries, parents first. Empty prefixes are skipped.
void Registry::CreateKey(const std::string& key) {
  size_t pos = 0;
  for (;;) {
    size_t sep = key.find('\\', pos);
    std::string prefix = key.substr(0, sep);
    if (!prefix.empty() && !FindKey(prefix)) keys_.push_back(Key{prefix, {}});
    if (sep == std::string::npos) return;
    pos = sep + 1;
  }
}

RegistryStatus Registry::EnumValue(const std::string& key, size_t index, RegistryValue* out) const {
  const Key* k = FindKey(key);
  if (!k) return RegistryStatus::kKeyMissing;
  if (index >= k->values.size()) return RegistryStatus::kValueMissing;
  *out = k->values[index];
  return RegistryStatus::kOk;
}

RegistryStatus Registry::QueryValue(const std::string& key, const std::string& name, RegistryValue* out) const {
  const Key* k = FindKey(key);
  if (!k) return RegistryStatus::kKeyMissing;
  for (const RegistryValue& v : k->values) {
    if (EqualNoCase(v.name, name)) {
      *out = v;
      return RegistryStatus::kOk;
    }
  }
  return RegistryStatus::kValueMissing;
}

RegistryStatus Registry::SetValue(const std::string& key, const RegistryValue& value) {
  Key* k = FindKey(key);
  if (!k) return RegistryStatus::kKeyMissing;
  for (RegistryValue& v : k->values) {
    if (EqualNoCase(v.name, value.name)) {
      std::string keptName = v.name;
      v = value;
      v.name = keptName;  // the store keeps the name as first written
      return RegistryStatus::kOk;
    }
  }
  k->values.push_back(value);
  return RegistryStatus::kOk;
}

RegistryStatus Registry::SetDword(const std::string& key, const std::string& name, uint32_t value) {
  RegistryValue v;
  v.name = name;
  v.type = RegistryType::kDword;
  v.dword = value;
  return SetValue(key, v);
}

RegistryStatus Registry::SetString(const std::string& key, const std::string& name, const std::string& data) {
  RegistryValue v;
  v.name = name;
  v.type = RegistryType::kString;
  v.data = data;
  return SetValue(key, v);
}

RegistryStatus Registry::DeleteValue(const std::string& key, const std::string& name) {
  Key* k = FindKey(key);
  if (!k) return RegistryStatus::kKeyMissing;
  for (size_t i = 0; i < k->values.size(); ++i) {
    if (EqualNoCase(k->values[i].name, name)) {
      // Later values move down one index, so a loop over EnumValue must not advance after a
      // deletion.
      k->values.erase(k->values.begin() + static_cast<long>(i));
      return RegistryStatus::kOk;
    }
  }
  return RegistryStatus::kValueMissing;
}

}  // namespace VTX_PXK
