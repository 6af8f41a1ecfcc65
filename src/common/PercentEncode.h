#pragma once
// Writes chosen bytes of a text as %XX (lower-case hexadecimal), so that a
// name can become one part of a path or a key. '%' itself is always written
// out, which keeps the mapping reversible: two texts never give the same result.

#include <string>
#include <string_view>

namespace orvanet {

// `mustEncode(byte, position)` tells which other bytes are written out.
template <typename F> std::string PercentEncode(std::string_view text, F mustEncode) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '%' || mustEncode(c, i)) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

} // namespace orvanet
