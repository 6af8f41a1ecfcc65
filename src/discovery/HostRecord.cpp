/*
 * Fills and queries host records, and turns raw DNS-SD reply data into text.
 */
#include "discovery/HostRecord.h"

#include "discovery/DnsSdApi.h"

#include <algorithm>
#include <cstdio>

namespace orvanet {

bool tHostRecord::AddAddress(const std::string& address) {
  if (address.empty() || std::find(Addresses.begin(), Addresses.end(), address) != Addresses.end())
    return false;
  Addresses.push_back(address);
  // AddressText writes AAAA with colons and A without, so a colon picks the family.
  if (address.find(':') != std::string::npos)
    haveV6 = true;
  else
    haveV4 = true;
  return true;
}

bool tHostRecord::HasWanted(bjAddressType type) const {
  switch (type) {
  case bjIPV4:
    return haveV4;
  case bjIPV6:
    return haveV6;
  default:
    // bjIPBoth, and any other value, accepts either family.
    return haveV4 || haveV6;
  }
}

std::string AddressText(uint16_t rrtype, const void* rdata, uint16_t rdlen) {
  const auto* b = static_cast<const uint8_t*>(rdata);
  char text[64];
  if (rrtype == kDNSServiceType_A && rdata && rdlen >= 4) {
    std::snprintf(text, sizeof text, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
    return text;
  }
  if (rrtype == kDNSServiceType_AAAA && rdata && rdlen >= 16) {
    std::string out;
    for (int i = 0; i < 8; ++i) {
      // Groups are written without zero compression, e.g. bytes FE 80 00 00 give "FE80:0".
      std::snprintf(text, sizeof text, i ? ":%X" : "%X", (b[2 * i] << 8) | b[2 * i + 1]);
      out += text;
    }
    return out;
  }
  return {};
}

std::string TxtText(const unsigned char* txt, uint16_t length) {
  if (!txt) return {};
  // Copies the raw bytes up to the first zero or length, whichever comes first.
  const unsigned char* end = std::find(txt, txt + length, 0);
  return std::string(txt, end);
}

std::string WithoutFinalDot(const char* name) {
  // A null name gives an empty string.
  std::string text = name ? name : "";
  if (!text.empty() && text.back() == '.') text.pop_back();
  return text;
}

} // namespace orvanet
