#pragma once
// Helpers for engine tests: packets written like the wire, and a recorder of
// diagnostics.

#include "common/Diag.h"
#include "engine/Packet.h"

#include <cctype>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orvanet::test {

// "FF FF 'IN' 0000 0002": hex digits in any grouping, blanks ignored, and
// ASCII text between single quotes.
inline tBytes Hex(std::string_view s) {
  tBytes out;
  int nibble = -1;
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '\'') {
      const size_t end = s.find('\'', i + 1);
      if (end == std::string_view::npos)
        throw std::invalid_argument("unterminated text in hex literal");
      for (size_t k = i + 1; k < end; ++k) out.push_back(static_cast<uint8_t>(s[k]));
      i = end;
      continue;
    }
    if (std::isspace(static_cast<unsigned char>(c))) continue;
    if (!std::isxdigit(static_cast<unsigned char>(c)))
      throw std::invalid_argument("bad character in hex literal");
    const int v =
        std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : std::toupper(c) - 'A' + 10;
    if (nibble < 0) {
      nibble = v;
    } else {
      out.push_back(static_cast<uint8_t>(nibble << 4 | v));
      nibble = -1;
    }
  }
  if (nibble >= 0) throw std::invalid_argument("odd number of hex digits");
  return out;
}

struct DiagRecorder {
  std::vector<std::pair<DiagLevel, std::string>> lines;
  tDiagOutput Output() {
    return [this](DiagLevel s, const std::string& t) { lines.emplace_back(s, t); };
  }
  bool Has(DiagLevel s, std::string_view text) const {
    for (const auto& l : lines)
      if (l.first == s && l.second == text) return true;
    return false;
  }
  bool HasPart(std::string_view part) const {
    for (const auto& l : lines)
      if (l.second.find(part) != std::string::npos) return true;
    return false;
  }
};

} // namespace orvanet::test
