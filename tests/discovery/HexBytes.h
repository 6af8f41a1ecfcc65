#pragma once
// Byte vectors written like the wire: hex pairs, blanks ignored, and quoted
// text copied as it stands, e.g. Hex("06 'Studio' C0 0C").

#include <cstdint>
#include <string_view>
#include <vector>

namespace orvanet::test {

std::vector<uint8_t> Hex(std::string_view text);

} // namespace orvanet::test
