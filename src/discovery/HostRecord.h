#pragma once
// What resolving a DNS-SD service yields: host, port, addresses, TXT text;
// and the address families a caller wants.

#include <cstdint>
#include <string>
#include <vector>

namespace orvanet {

enum bjAddressType { bjIPV4, bjIPV6, bjIPBoth };

struct tHostRecord {
  std::string Host; // target host name, without final dot
  uint32_t InterfaceIndex = 0;
  std::vector<std::string> Addresses;
  uint16_t Port = 0; // host order
  std::string Text;  // TXT data read as text
  bool haveV4 = false;
  bool haveV6 = false;

  // Adds an address text unless present; true when it was new.
  bool AddAddress(const std::string& address);
  // Whether an address of the wanted family is present.
  bool HasWanted(bjAddressType type) const;
};

// Text of the rdata of an A record (at least 4 bytes: dotted decimal) or an
// AAAA record (at least 16 bytes: eight upper-case hexadecimal groups without
// leading zeros, e.g. FE80:0:0:0:211:22FF:FE33:4455); empty for anything else.
std::string AddressText(uint16_t rrtype, const void* rdata, uint16_t rdlen);

// TXT data as text: its bytes up to the first zero byte (or its end).
std::string TxtText(const unsigned char* txt, uint16_t length);

// A name received from DNS-SD without its final dot.
std::string WithoutFinalDot(const char* name);

} // namespace orvanet
