/*
 * Writes big-endian fields onto the end of a byte vector and reads them back by offset, and
 * formats numbers as hexadecimal. Each wider writer or reader is built from the next narrower one,
 * high half first, so a 64-bit value passes through two 32-bit and four 16-bit steps.
 */
#include "engine/Packet.h"

#include <cstdio>

namespace orvanet {

void AppendUInt8(tBytes& d, uint8_t b) {
  d.push_back(b);
}

void AppendInt16BE(tBytes& d, uint16_t v) {
  d.push_back(static_cast<uint8_t>(v >> 8));
  d.push_back(static_cast<uint8_t>(v));
}

void AppendInt32BE(tBytes& d, uint32_t v) {
  AppendInt16BE(d, static_cast<uint16_t>(v >> 16));
  AppendInt16BE(d, static_cast<uint16_t>(v));
}

void AppendInt64BE(tBytes& d, uint64_t v) {
  AppendInt32BE(d, static_cast<uint32_t>(v >> 32));
  AppendInt32BE(d, static_cast<uint32_t>(v));
}

void AppendBytes(tBytes& d, tByteView a) {
  d.insert(d.end(), a.begin(), a.end());
}

void AppendCString(tBytes& d, std::string_view s) {
  d.insert(d.end(), s.begin(), s.end());
  d.push_back(0);
}

uint8_t ReadUInt8(tByteView d, size_t i) {
  return i < d.size() ? d[i] : 0;
}

uint16_t ReadInt16BE(tByteView d, size_t i) {
  // Each byte goes through ReadUInt8, so a field that runs past the end keeps its present bytes as
  // its high part: reading 16 bits at the last offset of {0x12} gives 0x1200.
  return static_cast<uint16_t>(ReadUInt8(d, i) << 8 | ReadUInt8(d, i + 1));
}

uint32_t ReadInt32BE(tByteView d, size_t i) {
  return static_cast<uint32_t>(ReadInt16BE(d, i)) << 16 | ReadInt16BE(d, i + 2);
}

uint64_t ReadInt64BE(tByteView d, size_t i) {
  return static_cast<uint64_t>(ReadInt32BE(d, i)) << 32 | ReadInt32BE(d, i + 4);
}

std::string ReadCString(tByteView d, size_t i) {
  std::string s;
  for (; i < d.size() && d[i] != 0; ++i) s.push_back(static_cast<char>(d[i]));
  return s;
}

std::string HexUpper(uint64_t value, int digits) {
  char buf[32];
  // The `*` takes the width from `digits` and `0` pads with zeros: 0x1F with digits 4 gives
  // "001F".
  std::snprintf(buf, sizeof buf, "%0*llX", digits, static_cast<unsigned long long>(value));
  return buf;
}

} // namespace orvanet
