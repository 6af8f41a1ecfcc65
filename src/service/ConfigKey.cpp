/*
 * Implements TConfigKey. Values sit in a vector kept in first-write order and are searched
 * linearly; subkeys sit in a vector kept sorted by name and are found by binary search through
 * LowerBound, which also gives the insert position. Find, Create and Delete walk a tKeyPath one
 * part at a time through the single-name methods.
 */
#include "service/ConfigKey.h"

#include <algorithm>
#include <stdexcept>

namespace orvanet {

// `start <= size` lets the loop see the last part; empty parts are skipped, so "\a\\b\" gives
// {"a", "b"} and "" gives {}.
tKeyPath ParseKeyPath(std::string_view backslashPath) {
  tKeyPath path;
  size_t start = 0;
  while (start <= backslashPath.size()) {
    size_t end = backslashPath.find('\\', start);
    if (end == std::string_view::npos) end = backslashPath.size();
    if (end > start) path.emplace_back(backslashPath.substr(start, end - start));
    start = end + 1;
  }
  return path;
}

// Not reversible: a part containing a backslash reads back through ParseKeyPath as two parts.
std::string KeyPathText(const tKeyPath& path) {
  std::string text;
  for (const auto& part : path) {
    if (!text.empty()) text += '\\';
    text += part;
  }
  return text;
}

const TConfigValue* TConfigKey::FindValue(std::string_view name) const {
  for (const auto& [n, v] : fValues)
    if (n == name) return &v;
  return nullptr;
}

// Replacing keeps the value's place; a new name is appended at the end.
void TConfigKey::SetValue(std::string_view name, TConfigValue value) {
  for (auto& [n, v] : fValues)
    if (n == name) {
      v = std::move(value);
      return;
    }
  fValues.emplace_back(std::string(name), std::move(value));
}

bool TConfigKey::DeleteValue(std::string_view name) {
  auto it = std::find_if(fValues.begin(), fValues.end(), [&](auto& e) { return e.first == name; });
  if (it == fValues.end()) return false;
  fValues.erase(it);
  return true;
}

std::vector<std::string> TConfigKey::ValueNames() const {
  std::vector<std::string> names;
  for (const auto& e : fValues) names.push_back(e.first);
  return names;
}

namespace {
// The first subkey whose name is not less than `name`, in byte-wise string order.
template <typename Vec> auto LowerBound(Vec& keys, std::string_view name) {
  return std::lower_bound(keys.begin(), keys.end(), name,
                          [](const auto& e, std::string_view n) { return e.first < n; });
}
} // namespace

const TConfigKey* TConfigKey::FindSubKey(std::string_view name) const {
  auto it = LowerBound(fSubKeys, name);
  return it != fSubKeys.end() && it->first == name ? &it->second : nullptr;
}

TConfigKey* TConfigKey::FindSubKey(std::string_view name) {
  auto it = LowerBound(fSubKeys, name);
  return it != fSubKeys.end() && it->first == name ? &it->second : nullptr;
}

TConfigKey& TConfigKey::CreateSubKey(std::string_view name) {
  if (name.empty()) throw std::invalid_argument("empty key name");
  auto it = LowerBound(fSubKeys, name);
  if (it != fSubKeys.end() && it->first == name) return it->second;
  // Inserting at the lower bound keeps the order; the vector may move, so pointers or references
  // to subkeys of this key taken earlier can dangle.
  return fSubKeys.emplace(it, std::string(name), TConfigKey())->second;
}

bool TConfigKey::DeleteSubKey(std::string_view name) {
  auto it = LowerBound(fSubKeys, name);
  if (it == fSubKeys.end() || it->first != name) return false;
  fSubKeys.erase(it);
  return true;
}

TConfigKey TConfigKey::TakeSubKey(std::string_view name) {
  auto it = LowerBound(fSubKeys, name);
  if (it == fSubKeys.end() || it->first != name) return {};
  TConfigKey key = std::move(it->second);
  fSubKeys.erase(it);
  return key;
}

void TConfigKey::PutSubKey(std::string_view name, TConfigKey key) {
  CreateSubKey(name) = std::move(key);
}

std::vector<std::string> TConfigKey::SubKeyNames() const {
  std::vector<std::string> names;
  for (const auto& e : fSubKeys) names.push_back(e.first);
  return names;
}

// An empty path gives this key.
const TConfigKey* TConfigKey::Find(const tKeyPath& path) const {
  const TConfigKey* key = this;
  for (const auto& part : path)
    if (!(key = key->FindSubKey(part))) return nullptr;
  return key;
}

TConfigKey* TConfigKey::Find(const tKeyPath& path) {
  return const_cast<TConfigKey*>(std::as_const(*this).Find(path));
}

// An empty part throws from CreateSubKey, and the parts made before it stay.
TConfigKey& TConfigKey::Create(const tKeyPath& path) {
  TConfigKey* key = this;
  for (const auto& part : path) key = &key->CreateSubKey(part);
  return *key;
}

// The root itself cannot be deleted; a missing parent gives false.
bool TConfigKey::Delete(const tKeyPath& path) {
  if (path.empty()) return false;
  TConfigKey* parent = Find(tKeyPath(path.begin(), path.end() - 1));
  return parent && parent->DeleteSubKey(path.back());
}

} // namespace orvanet
