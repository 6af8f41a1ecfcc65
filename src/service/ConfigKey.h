#pragma once
// One key of the configuration tree: named DWORD and string values, in the
// order they were first written, and named subkeys, kept sorted by name.
// Names are compared exactly (case-sensitive); a key name is any non-empty
// text, backslashes included (a path is a list of names, never re-split).

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orvanet {

struct TConfigValue {
  enum class Kind { DWord, String };
  Kind kind = Kind::DWord;
  uint32_t dword = 0;
  std::string text;

  static TConfigValue OfDWord(uint32_t v) { return {Kind::DWord, v, {}}; }
  static TConfigValue OfString(std::string s) { return {Kind::String, 0, std::move(s)}; }
  bool operator==(const TConfigValue&) const = default;
};

using tKeyPath = std::vector<std::string>;

// "Software\Kervalis\Orvanet" -> {"Software", "Kervalis", "Orvanet"}; empty parts are dropped.
tKeyPath ParseKeyPath(std::string_view backslashPath);
// The path joined with backslashes, for diagnostics.
std::string KeyPathText(const tKeyPath& path);

class TConfigKey {
public:
  const TConfigValue* FindValue(std::string_view name) const;
  void SetValue(std::string_view name, TConfigValue value);
  bool DeleteValue(std::string_view name);
  std::vector<std::string> ValueNames() const;
  const std::vector<std::pair<std::string, TConfigValue>>& Values() const { return fValues; }

  const TConfigKey* FindSubKey(std::string_view name) const;
  TConfigKey* FindSubKey(std::string_view name);
  // The subkey, made when missing. Throws std::invalid_argument for an empty name.
  TConfigKey& CreateSubKey(std::string_view name);
  bool DeleteSubKey(std::string_view name);
  // Takes the subkey out of this key (empty key when missing).
  TConfigKey TakeSubKey(std::string_view name);
  void PutSubKey(std::string_view name, TConfigKey key);
  std::vector<std::string> SubKeyNames() const;
  const std::vector<std::pair<std::string, TConfigKey>>& SubKeys() const { return fSubKeys; }

  // Walks a path from this key; nullptr when a part is missing.
  const TConfigKey* Find(const tKeyPath& path) const;
  TConfigKey* Find(const tKeyPath& path);
  TConfigKey& Create(const tKeyPath& path);
  // Deletes the key at the end of the path with everything below it.
  bool Delete(const tKeyPath& path);

  bool operator==(const TConfigKey&) const = default;

private:
  std::vector<std::pair<std::string, TConfigValue>> fValues;
  std::vector<std::pair<std::string, TConfigKey>> fSubKeys; // sorted by name
};

} // namespace orvanet
