#pragma once
// The computer's network adapters, listed afresh at every use. A remembered
// DNS-SD participant is tied to the adapter it was reached on by the adapter's
// stable name in the store and by its interface index at run time.

#include <cstdint>
#include <string>
#include <vector>

namespace orvanet {

struct tNetworkAddress {
  std::string address;         // textual IPv4 or IPv6 address
  uint32_t addressVersion = 0; // 2 IPv4, 23 IPv6 (the family values the control protocol uses)
};

inline constexpr uint32_t kAddressVersionIPv4 = 2;
inline constexpr uint32_t kAddressVersionIPv6 = 23;

struct tNetworkInterface {
  std::string adapterName;     // the interface name ("eth0"), stable across restarts
  std::string adapterFriendly; // description: the name, with the driver when known
  std::string macAddress;      // "00-11-22-33-44-55", empty when the link has none
  std::vector<tNetworkAddress> addresses;
  bool isUp = false;
  uint32_t rxSpeed = 0; // bits per second, low 32 bits; 0 unknown
  uint32_t txSpeed = 0;
  uint32_t mtu = 0;
  uint32_t ifType = 0;  // ARPHRD_* link type
  uint32_t ifIndex = 0; // 0 means none
};

using tNetworkInterfaceList = std::vector<tNetworkInterface>;

// Fills `list` in the order the system reports the interfaces; false (and an
// empty list) when the system delivered none.
bool GetNetworkInterfaces(tNetworkInterfaceList& list);

// Position of the first adapter with that name or index, or -1. An empty name
// and index 0 are never found.
int FindInterfaceByName(const tNetworkInterfaceList& list, const std::string& adapterName);
int FindInterfaceByIndex(const tNetworkInterfaceList& list, uint32_t ifIndex);

} // namespace orvanet
