#pragma once
// Test fixtures written like the wire, and files read back whole.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace orvanet::test {

// "FF FF 'IN' 0000 0002": hex digits in any grouping, blanks ignored, and
// text between single quotes copied as it stands. Throws on anything else.
std::vector<uint8_t> Hex(std::string_view text);

// The whole file, or empty when it cannot be read.
std::string ReadFile(const std::string& path);

} // namespace orvanet::test
