#include "common/Language.h"

#include <atomic>
#include <cstdlib>
#include <string>

namespace orvanet {
namespace {

std::atomic<uint32_t> gOverride{0};
std::atomic<uint16_t> gUserLanguage{0};
std::atomic<bool> gRead{false};

// Primary language identifiers of the languages we distinguish; 7 is German.
constexpr uint16_t LANG_GERMAN = 0x07;
constexpr uint16_t LANG_ENGLISH = 0x09;

uint16_t LanguageFromLocale() {
  const char* vars[] = {"LC_ALL", "LC_MESSAGES", "LANG"};
  for (const char* var : vars) {
    const char* value = std::getenv(var);
    if (value && *value) {
      std::string locale(value);
      return (locale.rfind("de", 0) == 0) ? LANG_GERMAN : LANG_ENGLISH;
    }
  }
  return LANG_ENGLISH;
}

uint16_t UserLanguage() {
  if (!gRead.exchange(true))
    gUserLanguage = LanguageFromLocale();
  return gUserLanguage;
}

} // namespace

uint32_t LanguageOverride() { return gOverride; }
void SetLanguageOverride(uint32_t value) { gOverride = value; }

bool IsGerman() {
  uint32_t value = gOverride;
  if (value != 0)
    return value == 1;
  return (UserLanguage() & 0x3FF) == LANG_GERMAN;
}

bool RefreshUserLanguage() {
  uint16_t before = UserLanguage();
  gUserLanguage = LanguageFromLocale();
  return before != gUserLanguage;
}

} // namespace orvanet
