#pragma once
// Growable byte arrays for datagrams: appending big-endian fields when building
// a packet, reading them by offset when taking one apart. Readers never look
// past the end of the data: bytes beyond it read as zero.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace orvanet {

using tBytes = std::vector<uint8_t>;
using tByteView = std::span<const uint8_t>;

void AppendUInt8(tBytes& d, uint8_t b);
void AppendInt16BE(tBytes& d, uint16_t v);
void AppendInt32BE(tBytes& d, uint32_t v);
void AppendInt64BE(tBytes& d, uint64_t v);
void AppendBytes(tBytes& d, tByteView a);
// The bytes of `s` and one zero byte.
void AppendCString(tBytes& d, std::string_view s);

uint8_t ReadUInt8(tByteView d, size_t i);
uint16_t ReadInt16BE(tByteView d, size_t i);
uint32_t ReadInt32BE(tByteView d, size_t i);
uint64_t ReadInt64BE(tByteView d, size_t i);
// The bytes from offset i up to the first zero byte or the end of the data;
// empty when i is at or past the end.
std::string ReadCString(tByteView d, size_t i);

// `value` in uppercase hexadecimal with at least `digits` digits.
std::string HexUpper(uint64_t value, int digits);

} // namespace orvanet
