/*
 * Converts identifiers to registry text and derives stable identifiers from names.
 */
#include "midi/MidiGuid.h"

#include <cstdio>

namespace orvanet {

std::string GUIDToString(const tGUID& g) {
  char text[40];
  // The 38 characters and the terminator fit the 40-byte buffer.
  std::snprintf(text, sizeof text, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", g.Data1,
                g.Data2, g.Data3, g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4],
                g.Data4[5], g.Data4[6], g.Data4[7]);
  return text;
}

tGUID GUIDFromName(const std::string& name) {
  // Two 64-bit FNV-1a hashes with different seeds, shaped as a version-8 GUID.
  uint64_t h1 = 0xcbf29ce484222325ull;
  uint64_t h2 = 0x84222325cbf29ce4ull;
  // Each byte of the name updates both hashes, so the result depends on every byte and its order.
  for (unsigned char c : name) {
    h1 = (h1 ^ c) * 0x100000001b3ull;
    h2 = (h2 ^ c) * 0x100000001b3ull;
  }
  tGUID g;
  g.Data1 = static_cast<uint32_t>(h1 >> 32);
  g.Data2 = static_cast<uint16_t>(h1 >> 16);
  // The top nibble of Data3 becomes 8 for the version, and Data4[0] gets the bits 10 in its top
  // two bits for the variant.
  g.Data3 = static_cast<uint16_t>((h1 & 0x0FFF) | 0x8000);
  for (int i = 0; i < 8; ++i) g.Data4[i] = static_cast<uint8_t>(h2 >> (56 - 8 * i));
  g.Data4[0] = static_cast<uint8_t>((g.Data4[0] & 0x3F) | 0x80);
  return g;
}

} // namespace orvanet
