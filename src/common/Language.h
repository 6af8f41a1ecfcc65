#pragma once
// The message language: every user-visible text exists in German and English.

#include <cstdint>

namespace orvanet {

// 0 automatic (the user's default language), 1 German, anything else English.
uint32_t LanguageOverride();
void SetLanguageOverride(uint32_t value);

// True when messages are to be German.
bool IsGerman();

// Re-reads the user's default language; true if it changed.
bool RefreshUserLanguage();

// Picks the text of the message language.
inline const char* Lang(const char* german, const char* english) {
  return IsGerman() ? german : english;
}

} // namespace orvanet
