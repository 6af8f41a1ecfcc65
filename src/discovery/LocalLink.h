#pragma once
// Whether an address lies on the local link: on the subnet of an address of
// an interface that is up. Multicast DNS answers only make sense from there
// (RFC 6762, section 11); an address from anywhere else in a DNS-SD answer is
// not a neighbour's.

#include <cstdint>
#include <string>

namespace orvanet {

// IPv4 address in host order.
bool IPv4OnLocalLink(uint32_t ip);
// Dotted IPv4 or IPv6 text (as AddressText writes them); false for anything
// that is not an address.
bool AddressOnLocalLink(const std::string& address);

} // namespace orvanet
