#pragma once
// Helpers for engine tests: packets written like the wire, and a recorder of
// diagnostics.

#include "HexBytes.h"
#include "common/Diag.h"
#include "engine/Packet.h"

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orvanet::test {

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
