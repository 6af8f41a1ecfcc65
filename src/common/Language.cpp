/*
 * Turns locale names into language identifiers and keeps the process's message language. The
 * user's language is cached in gUserLanguage. It is read under the shared state's mutex on first
 * use by UserLanguage and again by RefreshUserLanguage, and SetSystemLocaleFiles marks it as not
 * yet read; each read combines the environment's locale with the first readable system locale
 * file. In IsGerman, a nonzero gOverride set through SetLanguageOverride takes precedence over the
 * cached language.
 */
#include "common/Language.h"

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <mutex>

namespace orvanet {
namespace {

constexpr uint16_t LANG_GERMAN = 0x07;
constexpr uint16_t SUBLANG_DEFAULT = 1;
constexpr uint16_t LANGID_ENGLISH_US = 0x0409;
constexpr uint16_t LANGID_NEUTRAL = 0x0400;

// The sublanguage sits above the 10 primary bits: German with sub 3 (AT) gives (3 << 10) | 7 =
// 0xC07, and English with sub 1 gives 0x409.
constexpr uint16_t MakeLangID(uint16_t primary, uint16_t sub) {
  return static_cast<uint16_t>((sub << 10) | primary);
}

struct tLanguageCode {
  std::string_view code;
  uint16_t primary;
};
// Searched in order, and the first matching code wins; "nb", "nn" and "no" share one primary value
// and so give the same identifier.
constexpr tLanguageCode kLanguages[] = {
    {"ar", 0x01}, {"bg", 0x02}, {"ca", 0x03}, {"zh", 0x04}, {"cs", 0x05}, {"da", 0x06},
    {"de", 0x07}, {"el", 0x08}, {"en", 0x09}, {"es", 0x0A}, {"fi", 0x0B}, {"fr", 0x0C},
    {"he", 0x0D}, {"hu", 0x0E}, {"is", 0x0F}, {"it", 0x10}, {"ja", 0x11}, {"ko", 0x12},
    {"nl", 0x13}, {"nb", 0x14}, {"nn", 0x14}, {"no", 0x14}, {"pl", 0x15}, {"pt", 0x16},
    {"ro", 0x18}, {"ru", 0x19}, {"hr", 0x1A}, {"sk", 0x1B}, {"sv", 0x1D}, {"tr", 0x1F},
    {"uk", 0x22}, {"sl", 0x24}, {"et", 0x25}, {"lv", 0x26}, {"lt", 0x27},
};

struct tRegionCode {
  uint16_t primary;
  std::string_view territory;
  uint16_t sub;
};
// Only German and English have territories here. Any other territory keeps SUBLANG_DEFAULT, so
// "de_BE" gives 0x0407.
constexpr tRegionCode kRegions[] = {
    {0x07, "DE", 1}, {0x07, "CH", 2}, {0x07, "AT", 3}, {0x07, "LU", 4},
    {0x07, "LI", 5}, {0x09, "US", 1}, {0x09, "GB", 2}, {0x09, "AU", 3},
    {0x09, "CA", 4}, {0x09, "NZ", 5}, {0x09, "IE", 6}, {0x09, "ZA", 7},
};

// read stays false until the first read, or again after SetSystemLocaleFiles. systemAtFirstRead
// holds the system locale found by that read.
struct tLanguageState {
  std::mutex lock;
  bool read = false;
  std::vector<std::string> files{"/etc/default/locale", "/etc/locale.conf"};
  std::string systemAtFirstRead;
};

// A function-local static is constructed on first call, and C++ makes that initialisation
// thread-safe.
tLanguageState& State() {
  static tLanguageState state;
  return state;
}

// gOverride is read without the state lock. gUserLanguage holds English (US) until the first read.
std::atomic<uint32_t> gOverride{0};
std::atomic<uint16_t> gUserLanguage{LANGID_ENGLISH_US};

constexpr const char* kLocaleVariables[] = {"LC_ALL", "LC_MESSAGES", "LANG"};

// Takes the first variable that is set and non-empty, in the order LC_ALL, LC_MESSAGES, LANG;
// returns empty when none is.
std::string EnvironmentLocale() {
  for (const char* name : kLocaleVariables) {
    const char* value = std::getenv(name);
    if (value && *value) return value;
  }
  return {};
}

// Lines NAME=value or NAME="value"; comments and other lines are skipped.
std::string LocaleFromFile(const std::string& path, bool& found) {
  std::ifstream in(path);
  found = static_cast<bool>(in);
  if (!found) return {};
  std::string values[std::size(kLocaleVariables)];
  std::string line;
  while (std::getline(in, line)) {
    for (size_t i = 0; i < std::size(kLocaleVariables); ++i) {
      const std::string_view name = kLocaleVariables[i];
      // The name must be followed directly by '=': "LANGUAGE=de" fails because the character after
      // "LANG" is 'U'.
      if (line.compare(0, name.size(), name) != 0 || line.size() <= name.size() ||
          line[name.size()] != '=')
        continue;
      std::string value = line.substr(name.size() + 1);
      while (!value.empty() && (value.back() == '\r' || value.back() == ' ')) value.pop_back();
      if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
          value.back() == value.front())
        value = value.substr(1, value.size() - 2);
      values[i] = value;
    }
  }
  for (const std::string& value : values)
    if (!value.empty()) return value;
  return {};
}

// The first file that opens decides, even when it yields an empty locale.
std::string SystemLocale(const std::vector<std::string>& files) {
  for (const std::string& file : files) {
    bool found = false;
    std::string locale = LocaleFromFile(file, found);
    if (found) return locale;
  }
  return {};
}

// Reads the user's default language; the caller holds the state's lock.
uint16_t ReadUserLanguage(tLanguageState& state) {
  const std::string environment = EnvironmentLocale();
  const std::string system = SystemLocale(state.files);
  if (!state.read) {
    state.read = true;
    state.systemAtFirstRead = system;
  }
  std::string locale = environment;
  if ((environment.empty() || environment == state.systemAtFirstRead) && !system.empty())
    locale = system;
  return LanguageIDFromLocale(locale);
}

// Reads only while read is false; afterwards it returns the cached value.
uint16_t UserLanguage() {
  tLanguageState& state = State();
  std::lock_guard lock(state.lock);
  if (!state.read) gUserLanguage = ReadUserLanguage(state);
  return gUserLanguage;
}

} // namespace

uint16_t LanguageIDFromLocale(std::string_view locale) {
  // Cuts at the first '.' or '@': "de_AT.UTF-8@euro" becomes "de_AT".
  const size_t end = locale.find_first_of(".@");
  if (end != std::string_view::npos) locale = locale.substr(0, end);
  if (locale.empty() || locale == "C" || locale == "POSIX") return LANGID_ENGLISH_US;
  // Without an underscore the territory is empty and matches no region, so "de" gives 0x0407.
  const size_t underscore = locale.find('_');
  const std::string_view language = locale.substr(0, underscore);
  const std::string_view territory =
      underscore == std::string_view::npos ? std::string_view() : locale.substr(underscore + 1);
  for (const tLanguageCode& entry : kLanguages) {
    if (entry.code != language) continue;
    uint16_t sub = SUBLANG_DEFAULT;
    for (const tRegionCode& region : kRegions)
      if (region.primary == entry.primary && region.territory == territory) sub = region.sub;
    return MakeLangID(entry.primary, sub);
  }
  // A language missing from kLanguages gives the neutral identifier 0x0400.
  return LANGID_NEUTRAL;
}

uint32_t LanguageOverride() {
  return gOverride;
}
void SetLanguageOverride(uint32_t value) {
  gOverride = value;
}

// An override of 1 means German, and any other nonzero value means English. 0 falls back to the
// user's language, compared on the low 10 bits so that every German territory counts: 0xC07 &
// 0x3FF = 7.
bool IsGerman() {
  const uint32_t value = gOverride;
  if (value != 0) return value == 1;
  return (UserLanguage() & 0x3FF) == LANG_GERMAN;
}

uint16_t UserDefaultLanguageID() {
  return UserLanguage();
}

// Always reads again. The first read after start or after SetSystemLocaleFiles returns false,
// because there is no earlier value to compare with.
bool RefreshUserLanguage() {
  tLanguageState& state = State();
  std::lock_guard lock(state.lock);
  const bool first = !state.read;
  const uint16_t before = gUserLanguage;
  gUserLanguage = ReadUserLanguage(state);
  return !first && before != gUserLanguage;
}

std::vector<std::string> SystemLocaleFiles() {
  tLanguageState& state = State();
  std::lock_guard lock(state.lock);
  return state.files;
}

// Resetting read makes the next read record a new systemAtFirstRead.
void SetSystemLocaleFiles(std::vector<std::string> files) {
  tLanguageState& state = State();
  std::lock_guard lock(state.lock);
  state.files = std::move(files);
  state.read = false;
}

} // namespace orvanet
