/*
 * Converts address texts to socket addresses and back, and runs one UDP server socket. Open binds
 * a wildcard socket and registers Readable with the event loop. Readable drains queued datagrams
 * in batches into the loop's scratch room and hands each one, with its sender's text, to the
 * handler. Send writes to an address text, and Close unwatches and closes the socket. The shared
 * flag fAlive links Close and a Readable under way: Close clears it, and Readable stops at its
 * next check.
 */
#include "engine/UdpServer.h"

#include "common/CrashReport.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace orvanet {

bool ToSockaddr(bool ipv6, const std::string& address, uint16_t port, sockaddr_storage& sa,
                socklen_t& len) {
  // Starting from a zeroed structure leaves every field that is not set below, such as the IPv6
  // flow info, at zero.
  std::memset(&sa, 0, sizeof sa);
  if (ipv6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&sa);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(port);
    std::string host = address;
    // The scope is split off before parsing: "fe80::1%eth0" takes the index of interface eth0, and
    // "fe80::1%3" takes 3 when no interface is named "3".
    if (const auto pct = host.find('%'); pct != std::string::npos) {
      const std::string scope = host.substr(pct + 1);
      a->sin6_scope_id = if_nametoindex(scope.c_str());
      // The numeric fallback accepts at most nine digits, whose largest value, 999999999, fits the
      // 32-bit scope field that stoul's result is cast to.
      if (a->sin6_scope_id == 0 && !scope.empty() &&
          scope.find_first_not_of("0123456789") == std::string::npos && scope.size() < 10)
        a->sin6_scope_id = static_cast<uint32_t>(std::stoul(scope));
      host.resize(pct);
    }
    len = sizeof(sockaddr_in6);
    // An IPv4 text on an IPv6 socket fails here, and Send reports it as a bad address; on false,
    // sa already holds the family and port.
    return inet_pton(AF_INET6, host.c_str(), &a->sin6_addr) == 1;
  }
  auto* a = reinterpret_cast<sockaddr_in*>(&sa);
  a->sin_family = AF_INET;
  a->sin_port = htons(port);
  len = sizeof(sockaddr_in);
  return inet_pton(AF_INET, address.c_str(), &a->sin_addr) == 1;
}

// The port is returned through `port`, and the text is in the form ToSockaddr takes back, scope
// included.
std::string FromSockaddr(const sockaddr_storage& sa, uint16_t& port) {
  char text[INET6_ADDRSTRLEN] = {};
  if (sa.ss_family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&sa);
    port = ntohs(a->sin6_port);
    if (IN6_IS_ADDR_V4MAPPED(&a->sin6_addr)) {
      inet_ntop(AF_INET, &a->sin6_addr.s6_addr[12], text, sizeof text);
      return text;
    }
    inet_ntop(AF_INET6, &a->sin6_addr, text, sizeof text);
    std::string address = text;
    // A link-local address means something only together with its link:
    // replies must leave on the interface the datagram came in on.
    if (a->sin6_scope_id != 0) {
      char name[IF_NAMESIZE] = {};
      address += '%';
      // This is the interface name while the index still names one, otherwise the index in digits,
      // e.g. "fe80::1%eth0" or "fe80::1%3"; ToSockaddr accepts both forms.
      address += if_indextoname(a->sin6_scope_id, name) ? std::string(name)
                                                        : std::to_string(a->sin6_scope_id);
    }
    return address;
  }
  const auto* a = reinterpret_cast<const sockaddr_in*>(&sa);
  port = ntohs(a->sin_port);
  inet_ntop(AF_INET, &a->sin_addr, text, sizeof text);
  return text;
}

tUdpServer::tUdpServer(TEventLoop& loop, bool ipv6, tHandler handler)
    : fLoop(loop), fIPv6(ipv6), fHandler(std::move(handler)) {}

tUdpServer::~tUdpServer() {
  Close();
}

// Probes by opening an IPv6 datagram socket and closing it at once; nothing is bound.
bool tUdpServer::IPv6Supported() {
  const int s = socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return false;
  close(s);
  return true;
}

bool tUdpServer::Open(uint16_t port, std::string& error) {
  // Because Open closes first, it can be called again on an open server: the old socket is
  // released before the new one is made.
  Close();
  fSocket = socket(fIPv6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fSocket < 0) {
    error = std::strerror(errno);
    return false;
  }
  // Room for a burst of small datagrams while the listener is not scheduled.
  const int receiveBuffer = 4 << 20;
  // 4 << 20 is 4 MiB; Linux caps the request at its configured maximum.
  setsockopt(fSocket, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
  if (fIPv6) {
    const int one = 1;
    // IPV6_V6ONLY keeps this socket to IPv6 traffic, so an IPv4 socket can bind the same port next
    // to it.
    setsockopt(fSocket, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
  }
  sockaddr_storage sa;
  socklen_t len;
  // The wildcard address lets the socket receive on every address of its family; these fixed
  // literals always parse.
  ToSockaddr(fIPv6, fIPv6 ? "::" : "0.0.0.0", port, sa, len);
  if (bind(fSocket, reinterpret_cast<sockaddr*>(&sa), len) != 0) {
    error = std::strerror(errno);
    close(fSocket);
    fSocket = -1;
    return false;
  }
  sockaddr_storage bound;
  socklen_t boundLen = sizeof bound;
  // The port is read back because `port` may be 0: after Open(0), fPort holds the system's choice
  // for BoundPort.
  getsockname(fSocket, reinterpret_cast<sockaddr*>(&bound), &boundLen);
  FromSockaddr(bound, fPort);
  // Each opening gets a fresh flag, so a Readable still holding the previous flag keeps seeing it
  // cleared.
  fAlive = std::make_shared<bool>(true);
  if (!fLoop.Watch(fSocket, [this] { Readable(); })) {
    error = std::strerror(errno);
    close(fSocket);
    fSocket = -1;
    return false;
  }
  // fActive is set last, so Send works only after binding and watching have both succeeded.
  fActive = true;
  return true;
}

void tUdpServer::Close() {
  // With no socket open this returns at once, so a second Close, or the destructor after a failed
  // Open, does nothing.
  if (fSocket < 0) return;
  // Off the loop, waiting for it means no handler is running any more.
  fLoop.Call([this] { fLoop.Unwatch(fSocket); });
  *fAlive = false;
  fActive = false;
  // The descriptor is closed only after the loop has stopped watching it, so the loop never
  // watches a number the system may hand out again.
  close(fSocket);
  fSocket = -1;
}

bool tUdpServer::Send(const std::string& address, uint16_t port, tByteView data,
                      std::string& reason) {
  // Before a successful Open and after Close, sends are refused with "inactive".
  if (!fActive) {
    reason = "inactive";
    return false;
  }
  sockaddr_storage sa;
  socklen_t len;
  if (!ToSockaddr(fIPv6, address, port, sa, len)) {
    reason = "bad address " + address;
    return false;
  }
  // Each call sends one datagram. MSG_NOSIGNAL keeps the send from raising SIGPIPE, and a failure
  // comes back as the errno text.
  if (sendto(fSocket, data.data(), data.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&sa),
             len) < 0) {
    reason = std::strerror(errno);
    return false;
  }
  return true;
}

void tUdpServer::RaiseBufferSizes(int bytes) {
  // This only raises sizes, never lowers them. If Linux granted Open's 4 MiB, it reports 8 MiB and
  // 8 / 2 = 4 MiB, so a request for 2 MiB changes nothing while one for 6 MiB sets 6 MiB.
  for (const int option : {SO_RCVBUF, SO_SNDBUF}) {
    int size = 0;
    socklen_t len = sizeof size;
    // Linux reports twice the size that was set.
    if (getsockopt(fSocket, SOL_SOCKET, option, &size, &len) == 0 && size / 2 < bytes)
      setsockopt(fSocket, SOL_SOCKET, option, &bytes, sizeof bytes);
  }
}

const std::string& tUdpServer::SenderText(const sockaddr_storage& from, socklen_t length,
                                          uint16_t& port) {
  // Compares the raw address bytes up to `length`, so only a different sender costs a new text
  // conversion. The returned reference points into this server and changes with the next different
  // sender.
  if (length != fLastSenderLength || std::memcmp(&from, &fLastSender, length) != 0) {
    std::memcpy(&fLastSender, &from, length);
    fLastSenderLength = length;
    fLastSenderText = FromSockaddr(from, fLastSenderPort);
  }
  port = fLastSenderPort;
  return fLastSenderText;
}

// Runs on the loop's thread whenever the socket is readable.
void tUdpServer::Readable() {
  // One room per loop, not per socket: a session's four sockets need no room
  // of their own for the largest datagrams.
  uint8_t* const buffer = fLoop.Scratch(kBatch * kSlot);
  mmsghdr messages[kBatch];
  iovec slots[kBatch];
  sockaddr_storage from[kBatch];
  // A few batches per wake-up, then the loop serves the other sockets.
  const auto alive = fAlive;
  // The loop takes at most 64 datagrams, i.e. eight full batches of eight. The local copy `alive`
  // outlives this server, so the check still holds after a handler destroys it.
  for (int taken = 0; taken < 64 && *alive;) {
    // The headers are rebuilt for every batch, since recvmmsg overwrites msg_namelen with each
    // sender's address length and msg_len with each datagram's length.
    for (size_t i = 0; i < kBatch; ++i) {
      slots[i] = {buffer + i * kSlot, kSlot};
      messages[i] = {};
      messages[i].msg_hdr.msg_name = &from[i];
      messages[i].msg_hdr.msg_namelen = sizeof from[i];
      messages[i].msg_hdr.msg_iov = &slots[i];
      messages[i].msg_hdr.msg_iovlen = 1;
    }
    // With MSG_DONTWAIT an empty queue makes the call fail at once instead of blocking the loop,
    // and the wake-up ends there.
    const int n = recvmmsg(fSocket, messages, kBatch, MSG_DONTWAIT, nullptr);
    if (n <= 0) return;
    taken += n;
    for (int i = 0; i < n && *alive; ++i) {
      uint16_t port = 0;
      // A copy: a handler may close the server, and with it the remembered text.
      const std::string address = SenderText(from[i], messages[i].msg_hdr.msg_namelen, port);
      try {
        if (fHandler)
          fHandler(tByteView(buffer + static_cast<size_t>(i) * kSlot, messages[i].msg_len), address,
                   port);
      } catch (...) {
        // A throwing handler is reported, and the remaining datagrams of the batch still go to it.
        ReportCaughtException("tUdpServer::Readable");
      }
    }
    if (static_cast<size_t>(n) < kBatch) return; // nothing more waits
  }
}

} // namespace orvanet
