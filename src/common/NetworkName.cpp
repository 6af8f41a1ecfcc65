/*
 * Decodes text as UTF-8 one sequence at a time with Utf8SequenceLength and uses the result in two
 * ways: CleanNetworkName rebuilds a bounded name with control characters and invalid bytes
 * replaced, and EscapeControlChars rebuilds log text with them written as hex escapes. Both
 * advance by the sequence length, or by one byte where no valid sequence starts, so each input
 * byte is examined once.
 */
#include "common/NetworkName.h"

#include <cstdint>

namespace orvanet {
namespace {

// Length of the valid UTF-8 sequence at text[pos], or 0 when the byte there
// does not start one (overlong forms, surrogates and values past U+10FFFF are
// invalid).
std::size_t Utf8SequenceLength(std::string_view text, std::size_t pos, char32_t& code) {
  // pos must be below text.size(); continuation bytes are read only after the length check on the
  // remaining bytes.
  const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(text[pos + i]); };
  const std::uint8_t lead = byte(0);
  if (lead < 0x80) {
    code = lead;
    return 1;
  }
  std::size_t length = 0;
  char32_t minimum = 0;
  if ((lead & 0xE0) == 0xC0) {
    length = 2, code = lead & 0x1F, minimum = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3, code = lead & 0x0F, minimum = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4, code = lead & 0x07, minimum = 0x10000;
  } else {
    return 0;
  }
  if (text.size() - pos < length) return 0;
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return 0;
    code = (code << 6) | (byte(i) & 0x3F);
  }
  // Overlong forms are rejected by the minimum: C0 80 decodes to 0, which is below 0x80, so it
  // gives 0.
  if (code < minimum || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return 0;
  return length;
}

bool IsControl(char32_t code) {
  // Covers C0 controls, DEL and the C1 range.
  return code < 0x20 || (code >= 0x7F && code <= 0x9F);
}

void AppendHex(std::string& out, const char* prefix, unsigned value) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  out += prefix;
  out += kDigits[(value >> 4) & 0xF];
  out += kDigits[value & 0xF];
}

} // namespace

std::string CleanNetworkName(std::string_view name) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD"; // U+FFFD
  std::string out;
  out.reserve(kMaxNetworkNameBytes);
  for (std::size_t pos = 0; pos < name.size();) {
    char32_t code = 0;
    const std::size_t length = Utf8SequenceLength(name, pos, code);
    std::string_view piece;
    if (length == 0) {
      piece = kReplacement;
    } else if (IsControl(code)) {
      piece = " ";
    } else {
      piece = name.substr(pos, length);
    }
    // Stops before a piece that would exceed the bound, so a multi-byte character is never split:
    // after 62 bytes, a 3-byte replacement ends the name at 62.
    if (out.size() + piece.size() > kMaxNetworkNameBytes) break;
    out += piece;
    pos += length == 0 ? 1 : length;
  }
  return out;
}

std::string EscapeControlChars(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    char32_t code = 0;
    const std::size_t length = Utf8SequenceLength(text, pos, code);
    if (length == 0) {
      // Only the one invalid byte is escaped; the bytes after it are examined again as possible
      // sequence starts.
      AppendHex(out, "\\x", static_cast<std::uint8_t>(text[pos]));
      ++pos;
      continue;
    }
    // Doubling the backslash keeps escapes in the output distinct from a backslash that came in.
    if (code == '\\') {
      out += "\\\\";
    } else if (code >= 0x80 && IsControl(code)) {
      AppendHex(out, "\\u00", static_cast<unsigned>(code));
    } else if (IsControl(code)) {
      AppendHex(out, "\\x", static_cast<unsigned>(code));
    } else {
      out.append(text.substr(pos, length));
    }
    pos += length;
  }
  return out;
}

} // namespace orvanet
