#pragma once
// Diagnostic levels and the shape of the diagnostic chain. Every object of the
// engine and the service hands its messages, with a severity, to a tDiagOutput
// that ends in the session controller's sink.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace orvanet {

using DiagLevel = uint32_t;

inline constexpr DiagLevel DIAG_NONE = 0;
inline constexpr DiagLevel DIAG_FATAL = 1;
inline constexpr DiagLevel DIAG_ERROR = 2;
inline constexpr DiagLevel DIAG_WARNING = 3;
inline constexpr DiagLevel DIAG_INFO = 4;
inline constexpr DiagLevel DIAG_VERBOSE = 5;
inline constexpr DiagLevel DIAG_BLABBER = 6;

// The 12-character name of a level, or "unknown: <decimal>".
std::string DiagLevelName(DiagLevel level);

// Where a component sends its diagnostics; may be empty (nothing is sent).
using tDiagOutput = std::function<void(DiagLevel severity, const std::string& diag)>;

// The process's debugger output: standard error, one line per call.
void DebugOutput(std::string_view line);

} // namespace orvanet
