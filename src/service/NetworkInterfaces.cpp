/*
 * Builds the adapter list in two passes. getifaddrs yields one record per address, and the records
 * are merged by name into one entry per interface, in first-seen order, gathering the addresses,
 * the MAC and the up state. A second pass adds the index, MTU and link type by ioctl on one
 * datagram socket. It then adds the speed and driver from sysfs, but only when sysfs shows the
 * same interface index. The Find functions search that list linearly.
 */
#include "service/NetworkInterfaces.h"

#include <arpa/inet.h>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace orvanet {
namespace {

// Reads only the attribute's first line. A file that cannot be opened leaves the value as
// constructed, so the caller gets an empty string.
std::string ReadSysNet(const std::string& name, const char* attribute) {
  std::ifstream in("/sys/class/net/" + name + "/" + attribute);
  std::string value;
  std::getline(in, value);
  return value;
}

// Empty, unparsable or non-positive text gives 0, so the -1 that a speedless link reports reads as
// unknown. For example, "1000" gives 1000 and "-1" gives 0.
uint32_t ReadSysNetNumber(const std::string& name, const char* attribute) {
  std::string text = ReadSysNet(name, attribute);
  try {
    long long v = text.empty() ? 0 : std::stoll(text);
    return v > 0 ? static_cast<uint32_t>(v) : 0;
  } catch (...) {
    return 0;
  }
}

// Returns the last path component of the driver symlink's target, for example
// "../../../bus/pci/drivers/e1000e" gives "e1000e". A missing link gives an empty string. The
// string is built from the returned length, so readlink's missing terminator does not matter.
std::string DriverName(const std::string& name) {
  std::string link = "/sys/class/net/" + name + "/device/driver";
  char target[PATH_MAX];
  ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
  if (n <= 0) return {};
  std::string t(target, static_cast<size_t>(n));
  size_t slash = t.rfind('/');
  return slash == std::string::npos ? t : t.substr(slash + 1);
}

// Writes upper-case hex bytes joined by hyphens, at most 8 of them, for example bytes 00 11 22 33
// 44 55 give "00-11-22-33-44-55". An address made only of zero bytes gives the empty string the
// header uses for "none".
std::string MacText(const sockaddr_ll* ll) {
  std::string mac;
  bool allZero = true;
  for (int i = 0; i < ll->sll_halen && i < 8; ++i) {
    char buf[4];
    std::snprintf(buf, sizeof buf, i ? "-%02X" : "%02X", ll->sll_addr[i]);
    mac += buf;
    allZero = allZero && ll->sll_addr[i] == 0;
  }
  return allZero ? std::string() : mac;
}

// Returns the entry with that name, appending a fresh one the first time a name is seen. The
// caller uses the reference only until the next call, since an append may move the vector's
// elements.
tNetworkInterface& Entry(tNetworkInterfaceList& list, const std::string& name) {
  for (auto& e : list)
    if (e.adapterName == name) return e;
  tNetworkInterface& e = list.emplace_back();
  e.adapterName = name;
  return e;
}

} // namespace

bool GetNetworkInterfaces(tNetworkInterfaceList& list) {
  list.clear();
  ifaddrs* addrs = nullptr;
  if (::getifaddrs(&addrs) != 0) return false;
  for (ifaddrs* a = addrs; a; a = a->ifa_next) {
    if (!a->ifa_name) continue;
    tNetworkInterface& e = Entry(list, a->ifa_name);
    // Applies OR across all records of the interface: it counts as up when any one record carries
    // both IFF_UP and IFF_RUNNING.
    e.isUp = e.isUp || ((a->ifa_flags & IFF_UP) && (a->ifa_flags & IFF_RUNNING));
    // The entry was already created above, so an interface whose records carry no address is still
    // listed.
    if (!a->ifa_addr) continue;
    char text[INET6_ADDRSTRLEN] = {};
    switch (a->ifa_addr->sa_family) {
    case AF_INET:
      ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(a->ifa_addr)->sin_addr, text,
                  sizeof text);
      e.addresses.push_back({text, kAddressVersionIPv4});
      break;
    case AF_INET6:
      ::inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(a->ifa_addr)->sin6_addr, text,
                  sizeof text);
      e.addresses.push_back({text, kAddressVersionIPv6});
      break;
    case AF_PACKET:
      e.macAddress = MacText(reinterpret_cast<sockaddr_ll*>(a->ifa_addr));
      break;
    default:
      break;
    }
  }
  ::freeifaddrs(addrs);
  // One socket serves every ioctl below. When it cannot be made, MTU and link type stay 0 for
  // every entry.
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  for (auto& e : list) {
    e.ifIndex = ::if_nametoindex(e.adapterName.c_str());
    // MTU and link type from the interface itself: sysfs may show another
    // network namespace than this process's.
    ifreq ifr = {};
    // The zeroed ifreq and the IFNAMSIZ-1 limit keep the name terminated. The same ifr is reused
    // for both requests, since only the result union changes.
    std::strncpy(ifr.ifr_name, e.adapterName.c_str(), IFNAMSIZ - 1);
    if (fd >= 0 && ::ioctl(fd, SIOCGIFMTU, &ifr) == 0) e.mtu = static_cast<uint32_t>(ifr.ifr_mtu);
    if (fd >= 0 && ::ioctl(fd, SIOCGIFHWADDR, &ifr) == 0) e.ifType = ifr.ifr_hwaddr.sa_family;
    e.adapterFriendly = e.adapterName;
    // With no index, or a sysfs index that differs, the speed stays 0 and the friendly name stays
    // the bare interface name.
    if (e.ifIndex == 0 || ReadSysNetNumber(e.adapterName, "ifindex") != e.ifIndex) continue;
    // Mbit/s in sysfs; links without a speed (virtual ones) report nothing or -1.
    uint64_t speed = static_cast<uint64_t>(ReadSysNetNumber(e.adapterName, "speed")) * 1000000u;
    // For example, 1000 Mbit/s becomes 1,000,000,000 bit/s. Larger products keep only their low 32
    // bits.
    e.rxSpeed = e.txSpeed = static_cast<uint32_t>(speed);
    std::string driver = DriverName(e.adapterName);
    if (!driver.empty()) e.adapterFriendly += " (" + driver + ")";
  }
  if (fd >= 0) ::close(fd);
  // False also when getifaddrs succeeded but reported no records at all.
  return !list.empty();
}

int FindInterfaceByName(const tNetworkInterfaceList& list, const std::string& adapterName) {
  if (adapterName.empty()) return -1;
  for (size_t i = 0; i < list.size(); ++i)
    if (list[i].adapterName == adapterName) return static_cast<int>(i);
  return -1;
}

int FindInterfaceByIndex(const tNetworkInterfaceList& list, uint32_t ifIndex) {
  if (ifIndex == 0) return -1;
  for (size_t i = 0; i < list.size(); ++i)
    if (list[i].ifIndex == ifIndex) return static_cast<int>(i);
  return -1;
}

} // namespace orvanet
