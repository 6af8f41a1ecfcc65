/*
 * Makes random version-4 GUIDs in braces with upper-case hex digits, and checks that a string has
 * that shape.
 */
#include "service/Guid.h"

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <random>

namespace orvanet {

std::string NewGuidString() {
  static std::mutex lock;
  // One generator serves all threads. It is seeded once from random_device, and the mutex guards
  // each pair of draws.
  static std::mt19937_64 generator{std::random_device{}()};
  uint64_t hi, lo;
  {
    std::lock_guard guard(lock);
    hi = generator();
    lo = generator();
  }
  // Version 4, variant 1, as random GUIDs are.
  hi = (hi & ~0xF000ull) | 0x4000ull;
  lo = (lo & ~(0xC0ull << 56)) | (0x80ull << 56);
  char buf[40];
  std::snprintf(buf, sizeof buf, "{%08X-%04X-%04X-%04X-%012llX}", static_cast<unsigned>(hi >> 32),
                static_cast<unsigned>((hi >> 16) & 0xFFFF), static_cast<unsigned>(hi & 0xFFFF),
                static_cast<unsigned>(lo >> 48),
                static_cast<unsigned long long>(lo & 0xFFFFFFFFFFFFull));
  return buf;
}

bool IsGuidString(std::string_view text) {
  static const char pattern[] = "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}";
  // Only the shape is checked: lower-case hex passes too, and the version digits are not tested.
  if (text.size() != sizeof pattern - 1) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    if (pattern[i] == 'X' ? !std::isxdigit(static_cast<unsigned char>(text[i]))
                          : text[i] != pattern[i])
      return false;
  }
  return true;
}

} // namespace orvanet
