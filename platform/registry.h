#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace VTX_PXK {

/// Type of a stored value: a 32-bit number or a byte string.
enum class RegistryType { kDword, kString };

/// One named, typed value of a registry key.
struct RegistryValue {
  std::string name;
  RegistryType type = RegistryType::kDword;
  uint32_t dword = 0;
  std::string data;  // kString: the bytes as stored (a terminating zero included if written)
};

/// Outcome of a registry access; "key missing" and "value missing" differ.
enum class RegistryStatus { kOk, kKeyMissing, kValueMissing };

/// A small file-backed store of keys, each holding an ordered list of typed
/// values; key and value names compare without regard to case. The file is
/// text (one "[key]" line per key, then one line per value) and is replaced
/// atomically on every save.
class Registry {
 public:
  /// The store's file: $PXK_REGISTRY, else /etc/pxk/registry.
  static std::string DefaultPath();

  /// Reads the store from `path`. A file that does not exist is an empty
  /// store; false when the file cannot be read or is malformed, and also,
  /// with the reason in `warning`, when it is not a regular file or is too
  /// large to be a store.
  bool Load(const std::string& path, std::string* warning = nullptr);
  /// Writes the store to `path` through a temporary file and a rename, so a
  /// reader sees the old or the new store, never half of one.
  bool Save(const std::string& path) const;
  /// The store from / as the file's text; Parse answers false (leaving an
  /// empty store) for malformed text.
  bool Parse(const std::string& text);
  std::string Serialize() const;

  bool HasKey(const std::string& key) const;
  /// Creates the key and every missing ancestor; an existing key is kept.
  void CreateKey(const std::string& key);
  /// The value at `index` in the key's order; kValueMissing past the end.
  RegistryStatus EnumValue(const std::string& key, size_t index, RegistryValue* out) const;
  RegistryStatus QueryValue(const std::string& key, const std::string& name, RegistryValue* out) const;
  /// Replaces the value of that name in place, or appends it.
  RegistryStatus SetValue(const std::string& key, const RegistryValue& value);
  RegistryStatus SetDword(const std::string& key, const std::string& name, uint32_t value);
  RegistryStatus SetString(const std::string& key, const std::string& name, const std::string& data);
  RegistryStatus DeleteValue(const std::string& key, const std::string& name);

 private:
  struct Key {
    std::string name;
    std::vector<RegistryValue> values;
  };
  bool ParseLines(const std::string& text);
  const Key* FindKey(const std::string& name) const;
  Key* FindKey(const std::string& name);

  std::vector<Key> keys_;
};

}  // namespace VTX_PXK
