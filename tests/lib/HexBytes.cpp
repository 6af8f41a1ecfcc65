/*
 * Turns fixture text into bytes and reads files back whole. Hex scans the text once, pairing hex
 * digits into bytes as they come and copying quoted text byte for byte. It reports any other
 * character, an unclosed quote or a lone final digit by throwing std::invalid_argument.
 */
#include "HexBytes.h"

#include <cctype>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace orvanet::test {

std::vector<uint8_t> Hex(std::string_view text) {
  std::vector<uint8_t> out;
  // -1 means no high digit is waiting; blanks between digits are skipped, so "A 1" still gives
  // 0xA1.
  int nibble = -1;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\'') {
      const size_t end = text.find('\'', i + 1);
      if (end == std::string_view::npos)
        throw std::invalid_argument("unterminated text in hex literal");
      out.insert(out.end(), text.begin() + i + 1, text.begin() + end);
      i = end;
      continue;
    }
    if (std::isspace(static_cast<unsigned char>(c))) continue;
    if (!std::isxdigit(static_cast<unsigned char>(c)))
      throw std::invalid_argument("bad character in hex literal at " + std::to_string(i));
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

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

} // namespace orvanet::test
