#include "common/Diag.h"

#include <cstdio>
#include <mutex>

namespace orvanet {

std::string DiagLevelName(DiagLevel level) {
  static const char* const names[] = {"DIAG_NONE   ", "DIAG_FATAL  ", "DIAG_ERROR  ",
                                      "DIAG_WARNING", "DIAG_INFO   ", "DIAG_VERBOSE",
                                      "DIAG_BLABBER"};
  if (level <= DIAG_BLABBER) return names[level];
  return "unknown: " + std::to_string(level);
}

void DebugOutput(std::string_view line) {
  // One write per line so lines of different threads never interleave.
  std::string buffer(line);
  buffer += '\n';
  std::fwrite(buffer.data(), 1, buffer.size(), stderr);
}

} // namespace orvanet
