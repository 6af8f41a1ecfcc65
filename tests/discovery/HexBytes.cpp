/*
 * Parses a wire-style byte spec: blanks are skipped, quoted text is copied as raw bytes, and
 * anything else must be a hex pair, or std::invalid_argument is thrown.
 */
#include "HexBytes.h"

#include <cctype>
#include <stdexcept>

namespace orvanet::test {

std::vector<uint8_t> Hex(std::string_view text) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i < text.size();) {
    const char c = text[i];
    if (std::isspace(static_cast<unsigned char>(c))) {
      ++i;
    } else if (c == '\'') {
      const size_t end = text.find('\'', i + 1);
      if (end == std::string_view::npos) throw std::invalid_argument("unterminated text");
      out.insert(out.end(), text.begin() + i + 1, text.begin() + end);
      i = end + 1;
    } else {
      // A lone trailing digit, such as the last F in "0F F", fails here instead of reading past
      // the end.
      if (i + 1 >= text.size() || !std::isxdigit(static_cast<unsigned char>(c)) ||
          !std::isxdigit(static_cast<unsigned char>(text[i + 1])))
        throw std::invalid_argument("bad hex at " + std::to_string(i));
      out.push_back(static_cast<uint8_t>(std::stoi(std::string(text.substr(i, 2)), nullptr, 16)));
      i += 2;
    }
  }
  return out;
}

} // namespace orvanet::test
