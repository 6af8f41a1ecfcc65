#pragma once
// The message language: every user-visible text exists in German and English.
//
// The user's default language is the locale the process sees, as a language
// identifier: primary language in the low 10 bits (7 German, 9 English),
// sublanguage above. It is read on first use and again by
// RefreshUserLanguage, in this order:
//   1. the process environment: the first non-empty of LC_ALL, LC_MESSAGES,
//      LANG;
//   2. the system's configured locale: the first readable file of
//      SystemLocaleFiles() (by default /etc/default/locale, then
//      /etc/locale.conf), and in it the first non-empty of LC_ALL,
//      LC_MESSAGES, LANG.
// The environment wins when it names a locale of its own. When it is empty,
// or names the very locale the system configuration named when the language
// was first read (the process inherited it, as services and sessions do),
// the system configuration as it is now decides, so a change of the
// system's locale is noticed while the program runs.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace orvanet {

// 0 automatic (the user's default language), 1 German, anything else English.
uint32_t LanguageOverride();
void SetLanguageOverride(uint32_t value);

// True when messages are to be German.
bool IsGerman();

// Re-reads the user's default language; true if it changed.
bool RefreshUserLanguage();

// The user's default language identifier as last read.
uint16_t UserDefaultLanguageID();

// The language identifier of a locale name such as "de_AT.UTF-8@euro";
// "C", "POSIX" and empty give 0x0409 (English, United States), a language
// without an identifier of its own 0x0400.
uint16_t LanguageIDFromLocale(std::string_view locale);

// The files naming the system's configured locale, in the order tried.
std::vector<std::string> SystemLocaleFiles();
// Replaces them (tests, unusual systems). The next read starts afresh: the
// locale it finds counts as the one read first.
void SetSystemLocaleFiles(std::vector<std::string> files);

// Picks the text of the message language.
inline const char* Lang(const char* german, const char* english) {
  return IsGerman() ? german : english;
}

} // namespace orvanet
