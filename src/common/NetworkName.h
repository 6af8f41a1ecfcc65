#pragma once
// Names that arrive from the network (participant names, DNS-SD instance
// names): bounded in length and free of control characters before they enter
// any list, notification or log line.

#include <cstddef>
#include <string>
#include <string_view>

namespace orvanet {

// The longest name kept, in UTF-8 bytes (the DNS-SD instance label bound).
inline constexpr std::size_t kMaxNetworkNameBytes = 63;

// Returns the name as UTF-8 of at most kMaxNetworkNameBytes bytes, cut at a
// character boundary. Control characters (C0, DEL, C1) become spaces; bytes
// that are not valid UTF-8 become U+FFFD. Linear in the input's length.
std::string CleanNetworkName(std::string_view name);

// Returns text for a log line: control characters and invalid UTF-8 bytes are
// written as \xNN (C1 characters as \u00NN) and a backslash as \\, so a line
// stays one line and every byte that came in can be read back.
std::string EscapeControlChars(std::string_view text);

} // namespace orvanet
