/*
 * Decides whether an address shares a subnet with an interface that is up by walking the
 * getifaddrs list and comparing masked bytes. Each call reads the interface list afresh, so
 * address changes are seen at once.
 */
#include "discovery/LocalLink.h"

#include <arpa/inet.h>
#include <cstring>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

namespace orvanet {
namespace {

// Whether `a` and `b` agree on every bit set in `mask` (all `n` bytes long).
bool SamePrefix(const uint8_t* a, const uint8_t* b, const uint8_t* mask, size_t n) {
  // Bytes that differ under the mask end the check; an all-zero mask matches anything.
  for (size_t i = 0; i < n; ++i)
    if ((a[i] ^ b[i]) & mask[i]) return false;
  return true;
}

// Whether `address` (family AF_INET or AF_INET6, network byte order) is on the
// subnet of an address of an interface that is up.
bool OnLocalLink(int family, const uint8_t* address) {
  ifaddrs* list = nullptr;
  // If the interface list cannot be read, the address counts as not local.
  if (getifaddrs(&list) != 0) return false;
  bool found = false;
  for (ifaddrs* a = list; a && !found; a = a->ifa_next) {
    if (!a->ifa_addr || a->ifa_addr->sa_family != family || !(a->ifa_flags & IFF_UP)) continue;
    if (family == AF_INET) {
      const auto* ip = &reinterpret_cast<const sockaddr_in*>(a->ifa_addr)->sin_addr;
      // An interface without a netmask gets an all-ones mask, so only its exact address matches.
      const uint32_t all = 0xFFFFFFFFu;
      const void* mask = a->ifa_netmask
                             ? static_cast<const void*>(
                                   &reinterpret_cast<const sockaddr_in*>(a->ifa_netmask)->sin_addr)
                             : &all;
      found = SamePrefix(address, reinterpret_cast<const uint8_t*>(ip),
                         static_cast<const uint8_t*>(mask), 4);
    } else {
      const auto* ip = &reinterpret_cast<const sockaddr_in6*>(a->ifa_addr)->sin6_addr;
      uint8_t all[16];
      std::memset(all, 0xFF, sizeof all);
      const uint8_t* mask =
          a->ifa_netmask ? reinterpret_cast<const uint8_t*>(
                               &reinterpret_cast<const sockaddr_in6*>(a->ifa_netmask)->sin6_addr)
                         : all;
      found = SamePrefix(address, reinterpret_cast<const uint8_t*>(ip), mask, 16);
    }
  }
  freeifaddrs(list);
  return found;
}

} // namespace

bool IPv4OnLocalLink(uint32_t ip) {
  // getifaddrs holds addresses in network order, so the host-order value is converted first.
  const uint32_t wire = htonl(ip);
  return OnLocalLink(AF_INET, reinterpret_cast<const uint8_t*>(&wire));
}

bool AddressOnLocalLink(const std::string& address) {
  uint8_t bytes[16];
  // inet_pton returns 1 on success; IPv4 is tried first, and the 16-byte buffer holds either
  // family.
  if (inet_pton(AF_INET, address.c_str(), bytes) == 1) return OnLocalLink(AF_INET, bytes);
  if (inet_pton(AF_INET6, address.c_str(), bytes) == 1) return OnLocalLink(AF_INET6, bytes);
  return false;
}

} // namespace orvanet
