#pragma once
// Moves the test process into a network namespace of its own, with only its
// loopback interface up, so that nothing it sends can leave the machine. The
// namespace ends with the process. Needs root; without it the test runs on
// the machine's loopback interface, which is private enough for 127.0.0.1.
// Call before any thread is started: threads inherit the namespace.

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <net/if.h>
#include <net/route.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace orvanet {

inline bool EnterPrivateNetwork() {
  static bool entered = false;
  if (entered) return true;
  if (::geteuid() != 0 || ::unshare(CLONE_NEWNET) != 0) return false;
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ifreq ifr = {};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  bool up = fd >= 0 && ::ioctl(fd, SIOCGIFFLAGS, &ifr) == 0;
  ifr.ifr_flags |= IFF_UP;
  up = up && ::ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
  if (fd >= 0) ::close(fd);
  entered = up;
  return up;
}

// Multicast on the loopback interface (flag and route), so that mDNS
// responders in the namespace announce and find each other there.
inline bool EnableLoopbackMulticast() {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  ifreq ifr = {};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  bool ok = ::ioctl(fd, SIOCGIFFLAGS, &ifr) == 0;
  ifr.ifr_flags |= IFF_MULTICAST;
  ok = ok && ::ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
  rtentry route = {};
  auto* dst = reinterpret_cast<sockaddr_in*>(&route.rt_dst);
  auto* mask = reinterpret_cast<sockaddr_in*>(&route.rt_genmask);
  dst->sin_family = mask->sin_family = AF_INET;
  dst->sin_addr.s_addr = htonl(0xE0000000); // 224.0.0.0/4
  mask->sin_addr.s_addr = htonl(0xF0000000);
  route.rt_flags = RTF_UP;
  char device[] = "lo";
  route.rt_dev = device;
  ok = ok && (::ioctl(fd, SIOCADDRT, &route) == 0 || errno == EEXIST);
  ::close(fd);
  return ok;
}

} // namespace orvanet
