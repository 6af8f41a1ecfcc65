#include "discovery/mDNS.h"

#include "common/CrashReport.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace orvanet {

// --- name pieces -------------------------------------------------------------------

std::string EnsureFinalDot(const std::string& name) {
  return !name.empty() && name.back() == '.' ? name : name + ".";
}

std::string StripFinalDot(const std::string& name) {
  return !name.empty() && name.back() == '.' ? name.substr(0, name.size() - 1) : name;
}

std::string FirstLabel(const std::string& name) {
  return name.substr(0, name.find('.'));
}

std::string MiddleLabels(const std::string& name) {
  const size_t first = name.find('.');
  if (first == std::string::npos) return "";
  const std::string rest = StripFinalDot(name.substr(first + 1));
  const size_t last = rest.rfind('.');
  return last == std::string::npos ? "" : rest.substr(0, last);
}

std::string LastLabel(const std::string& name) {
  const std::string text = StripFinalDot(name);
  const size_t last = text.rfind('.');
  return last == std::string::npos ? text : text.substr(last + 1);
}

std::string NumberedName(const std::string& base, int n) {
  const std::string suffix = " (" + std::to_string(n) + ")";
  size_t keep = std::min(base.size(), 63 - suffix.size());
  while (keep > 0 && (static_cast<unsigned char>(base[keep]) & 0xC0) == 0x80) --keep;
  return base.substr(0, keep) + suffix;
}

// --- host facts ----------------------------------------------------------------------

const std::string& LocalHostName() {
  static const std::string name = [] {
    char host[257] = {};
    if (gethostname(host, 256) != 0) return std::string();
    // A name with a domain ("box.example.com") is published as box.local.
    return FirstLabel(host);
  }();
  return name;
}

namespace {

bool IsLoopback(uint32_t ip) {
  return (ip >> 24) == 127;
}

struct tIfAddrs {
  ifaddrs* list = nullptr;
  tIfAddrs() {
    if (getifaddrs(&list) != 0) list = nullptr;
  }
  ~tIfAddrs() {
    if (list) freeifaddrs(list);
  }
  tIfAddrs(const tIfAddrs&) = delete;
  tIfAddrs& operator=(const tIfAddrs&) = delete;

  template <class F> void EachIPv4(F f) const {
    for (ifaddrs* a = list; a; a = a->ifa_next) {
      if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET || !(a->ifa_flags & IFF_UP)) continue;
      const uint32_t ip = ntohl(reinterpret_cast<sockaddr_in*>(a->ifa_addr)->sin_addr.s_addr);
      const uint32_t mask =
          a->ifa_netmask ? ntohl(reinterpret_cast<sockaddr_in*>(a->ifa_netmask)->sin_addr.s_addr)
                         : 0xFFFFFFFFu;
      if (f(*a, ip, mask)) return;
    }
  }
};

} // namespace

uint32_t LocalIPv4Address() {
  // The source address the kernel picks for the mDNS group is the address on
  // the interface our multicast leaves by. Connecting a datagram socket sends
  // nothing, and unlike resolving the host name it never waits for a DNS server.
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd >= 0) {
    sockaddr_in group{};
    group.sin_family = AF_INET;
    group.sin_port = htons(MDNS_PORT);
    group.sin_addr.s_addr = htonl(MDNS_GROUP);
    sockaddr_in local{};
    socklen_t len = sizeof local;
    const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&group), sizeof group) == 0 &&
                    getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) == 0;
    close(fd);
    const uint32_t ip = ntohl(local.sin_addr.s_addr);
    if (ok && ip != 0 && !IsLoopback(ip)) return ip;
  }
  uint32_t found = 0;
  tIfAddrs addrs;
  addrs.EachIPv4([&found](const ifaddrs&, uint32_t ip, uint32_t) {
    if (IsLoopback(ip)) return false;
    found = ip;
    return true;
  });
  return found;
}

// --- socket ----------------------------------------------------------------------------

namespace {

[[noreturn]] void Fail(int fd, const char* step) {
  const int err = errno;
  if (fd >= 0) close(fd);
  throw EmDNSSocketError(std::string(step) + std::to_string(err));
}

// `joinError`: why the group could not be joined on the default interface (0 if
// it was). A host without a default route may still have interfaces to join on.
int OpenSocket(int& joinError) {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) Fail(fd, "Socket could not be created: ");
  const int on = 1;
  if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
      setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) != 0)
    Fail(fd, "Socket-option(SO_REUSE) could not be set: ");
  sockaddr_in any{};
  any.sin_family = AF_INET;
  any.sin_port = htons(MDNS_PORT);
  any.sin_addr.s_addr = htonl(INADDR_ANY);
  if (bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0)
    Fail(fd, "Socket could not be bound: ");
  ip_mreq group{};
  group.imr_multiaddr.s_addr = htonl(MDNS_GROUP);
  group.imr_interface.s_addr = htonl(INADDR_ANY);
  joinError = setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &group, sizeof group) != 0 ? errno : 0;
  const int ttl = 255;
  if (setsockopt(fd, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl) != 0)
    Fail(fd, "Socket-option(IP_MULTICAST_TTL) could not be set: ");
  const unsigned char loop = 1;
  if (setsockopt(fd, IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof loop) != 0)
    Fail(fd, "Socket-option(IP_MULTICAST_LOOP) could not be set: ");
  // The receiving interface tells whether a query came from the local link.
  if (setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &on, sizeof on) != 0)
    Fail(fd, "Socket-option(IP_PKTINFO) could not be set: ");
  const int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0)
    Fail(fd, "Socket could not be set to non-blocking: ");
  return fd;
}

} // namespace

TmDNS::TmDNS(void* context, tMdnsClock clock)
    : Context(context), fmDNSSocket(OpenSocket(fJoinError)), fClock(std::move(clock)),
      fmDNS(std::make_unique<tmdnsd_struct>(1, 1000, fClock)) {
  fWakeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  fPollFd = epoll_create1(EPOLL_CLOEXEC);
  epoll_event ev{};
  ev.events = EPOLLIN;
  bool ok = fWakeFd >= 0 && fPollFd >= 0;
  ev.data.fd = fmDNSSocket;
  ok = ok && epoll_ctl(fPollFd, EPOLL_CTL_ADD, fmDNSSocket, &ev) == 0;
  ev.data.fd = fWakeFd;
  ok = ok && epoll_ctl(fPollFd, EPOLL_CTL_ADD, fWakeFd, &ev) == 0;
  if (!ok) {
    const int err = errno;
    for (int fd : {fmDNSSocket, fWakeFd, fPollFd})
      if (fd >= 0) close(fd);
    throw EmDNSSocketError("Socket could not be created: " + std::to_string(err));
  }
  ReadInterfaces(true);
  if (fJoinError && fJoined.empty()) {
    for (int fd : {fmDNSSocket, fWakeFd, fPollFd}) close(fd);
    throw EmDNSSocketError("Socket-option(IP_ADD_MEMBERSHIP) could not be set: " +
                           std::to_string(fJoinError));
  }
}

void TmDNS::Close() {
  {
    std::lock_guard<std::mutex> lock(fCritical);
    fShutdown = true;
    fSignalled = true;
  }
  fEvent.notify_all();
  if (fThread.joinable()) fThread.join();
  std::lock_guard<std::mutex> lock(fCritical);
  if (!fmDNS) return;
  fmDNS->MdnsShutdown();
  uint32_t ip;
  uint16_t port;
  while (fmDNS->MdnsOut(*fOut, ip, port) > 0)
    if (!SendMessage(*fOut, ip, port)) break;
  fmDNS.reset();
}

TmDNS::~TmDNS() {
  Close();
  for (int fd : {fmDNSSocket, fWakeFd, fPollFd})
    if (fd >= 0) close(fd);
}

void TmDNS::RenewEngine() {
  fmDNS = std::make_unique<tmdnsd_struct>(1, 1000, fClock);
  ReadInterfaces(true);
}

void TmDNS::StartThread() {
  fThread = std::thread([this] { ThreadBody(); });
}

void TmDNS::Defer(std::function<void()> reply) {
  fPending.push_back(std::move(reply));
  const uint64_t one = 1;
  if (write(fWakeFd, &one, sizeof one) < 0) {
    // Already readable: the counter is far from overflowing, nothing else can fail.
  }
}

bool TmDNS::SendMessage(tmessage& m, uint32_t ip, uint16_t port) {
  ReadInterfaces();
  const uint8_t* packet = MessagePacket(m);
  const int length = MessageLength(m);
  std::vector<uint8_t> bytes(packet, packet + length);
  const std::vector<int> none;
  const std::vector<int>& addressAt = fmDNS ? fmDNS->MdnsOutAddressAt() : none;
  auto withAddress = [&](uint32_t address) {
    const uint32_t wire = htonl(address);
    for (int at : addressAt)
      if (at >= 0 && at + 4 <= length) std::memcpy(bytes.data() + at, &wire, 4);
  };
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(ip);
  auto sendVia = [&](int ifindex, uint32_t source) {
    iovec iov{bytes.data(), bytes.size()};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in_pktinfo))] = {};
    msghdr msg{};
    msg.msg_name = &to;
    msg.msg_namelen = sizeof to;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    if (ifindex > 0) {
      msg.msg_control = control;
      msg.msg_controllen = sizeof control;
      cmsghdr* c = CMSG_FIRSTHDR(&msg);
      c->cmsg_level = IPPROTO_IP;
      c->cmsg_type = IP_PKTINFO;
      c->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
      in_pktinfo info{};
      info.ipi_ifindex = ifindex;
      info.ipi_spec_dst.s_addr = htonl(source);
      std::memcpy(CMSG_DATA(c), &info, sizeof info);
    }
    return sendmsg(fmDNSSocket, &msg, MSG_NOSIGNAL) == length;
  };

  if (ip != MDNS_GROUP) { // a unicast reply: the address on the destination's subnet
    for (const tSubnet& net : fSubnets)
      if (net.multicast && ((net.ip ^ ip) & net.mask) == 0) {
        withAddress(net.ip);
        break;
      }
    return sendVia(0, 0);
  }
  bool any = false, sent = false;
  std::vector<int> done;
  for (const tSubnet& net : fSubnets) {
    if (!net.multicast || std::find(fJoined.begin(), fJoined.end(), net.ifindex) == fJoined.end() ||
        std::find(done.begin(), done.end(), net.ifindex) != done.end())
      continue;
    done.push_back(net.ifindex);
    any = true;
    withAddress(net.ip);
    sent = sendVia(net.ifindex, net.ip) || sent;
  }
  return any ? sent : sendVia(0, 0); // no interface known: the default one
}

void TmDNS::SendAll() {
  ReadInterfaces();
  uint32_t ip;
  uint16_t port;
  while (!fShutdown && fmDNS->MdnsOut(*fOut, ip, port) > 0)
    if (!SendMessage(*fOut, ip, port)) break;
}

void TmDNS::ThreadBody() {
  pthread_setname_np(pthread_self(), "tmDNSThread");
  try {
    std::unique_lock<std::mutex> lock(fCritical);
    while (!fShutdown) {
      const timeval sleep = fmDNS->MdnsSleep();
      const int64_t us = int64_t(sleep.tv_sec) * 1000000 + sleep.tv_usec;
      if (us > 0) {
        fSignalled = false;
        // Whole milliseconds, rounded up, so a short pause never turns into a busy loop.
        // At most a few seconds, so that interfaces that come up are joined.
        const int64_t ms = std::min<int64_t>((us + 999) / 1000, 5000);
        fEvent.wait_for(lock, std::chrono::milliseconds(ms),
                        [this] { return fSignalled || fShutdown; });
        if (fShutdown) return;
      }
      SendAll();
    }
  } catch (...) {
    ReportCaughtException("mdnsBase::tmDNSThread");
  }
}

void TmDNS::ReadInterfaces(bool force) {
  const auto now = std::chrono::steady_clock::now();
  if (!force && fSubnetsRead.time_since_epoch().count() != 0 &&
      now - fSubnetsRead < std::chrono::seconds(2))
    return;
  fSubnetsRead = now;
  fSubnets.clear();
  tIfAddrs addrs;
  addrs.EachIPv4([this](const ifaddrs& a, uint32_t ip, uint32_t mask) {
    const bool multicast =
        (a.ifa_flags & IFF_MULTICAST) && !(a.ifa_flags & IFF_LOOPBACK) && !IsLoopback(ip);
    fSubnets.push_back({static_cast<int>(if_nametoindex(a.ifa_name)), ip, mask, multicast});
    return false;
  });
  std::vector<int> joined;
  std::vector<uint32_t> local;
  bool added = false;
  for (const tSubnet& net : fSubnets) {
    if (!net.multicast || net.ifindex <= 0) continue;
    local.push_back(net.ip);
    if (std::find(joined.begin(), joined.end(), net.ifindex) != joined.end()) continue;
    if (std::find(fJoined.begin(), fJoined.end(), net.ifindex) == fJoined.end()) {
      ip_mreqn group{};
      group.imr_multiaddr.s_addr = htonl(MDNS_GROUP);
      group.imr_ifindex = net.ifindex;
      // EADDRINUSE: the default interface, joined when the socket was set up.
      if (setsockopt(fmDNSSocket, IPPROTO_IP, IP_ADD_MEMBERSHIP, &group, sizeof group) != 0 &&
          errno != EADDRINUSE)
        continue; // tried again with the next reading
      added = true;
    }
    joined.push_back(net.ifindex);
  }
  fJoined = std::move(joined);
  if (!fmDNS) return;
  fmDNS->MdnsLocalAddresses(std::move(local));
  // Hosts on a network that just came up have not heard our records yet.
  if (added) fmDNS->MdnsAnnounceAgain();
}

bool TmDNS::OnLink(uint32_t source, int ifindex) {
  // The subnets are read again at most every two seconds: queries come often.
  ReadInterfaces();
  for (const tSubnet& net : fSubnets)
    if ((ifindex <= 0 || net.ifindex == ifindex) && ((net.ip ^ source) & net.mask) == 0)
      return true;
  return false;
}

DNSServiceErrorType TmDNS::ProcessResult() {
  bool free = false;
  {
    std::lock_guard<std::mutex> lock(fCritical);
    fProcessingThread = std::this_thread::get_id();
    uint64_t wakes;
    if (read(fWakeFd, &wakes, sizeof wakes) < 0) {
      // Nothing pending: only datagrams to read.
    }
    // A bounded batch: under a flood the socket stays readable and the owner comes back,
    // so replies and the owner's other work are not starved.
    for (int batch = 0; batch < 256; ++batch) {
      sockaddr_in from{};
      iovec iov{buf.data(), buf.size()};
      alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in_pktinfo))];
      msghdr msg{};
      msg.msg_name = &from;
      msg.msg_namelen = sizeof from;
      msg.msg_iov = &iov;
      msg.msg_iovlen = 1;
      msg.msg_control = control;
      msg.msg_controllen = sizeof control;
      const ssize_t n = recvmsg(fmDNSSocket, &msg, MSG_DONTWAIT);
      if (n < 0) {
        if (errno == EINTR) continue;
        break;
      }
      int ifindex = 0;
      for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c))
        if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO)
          ifindex = reinterpret_cast<in_pktinfo*>(CMSG_DATA(c))->ipi_ifindex;
      try {
        ParseDatagram(*_message, buf, static_cast<size_t>(n));
        const uint32_t source = ntohl(from.sin_addr.s_addr);
        fmDNS->MdnsIn(*_message, ntohs(from.sin_port), source, OnLink(source, ifindex));
      } catch (...) {
        // One bad datagram must not stop the others.
      }
    }
    AfterInput();
    // Replies may be queued while earlier ones run.
    for (size_t i = 0; i < fPending.size() && !fFreeAfterProcessing; ++i) {
      auto reply = std::move(fPending[i]);
      reply();
    }
    fPending.clear();
    fProcessingThread = std::thread::id();
    fSignalled = true;
    // Under the lock: once it is released, a Deallocate from another thread may free us.
    fEvent.notify_all();
    free = fFreeAfterProcessing;
  }
  if (free) {
    Close();
    delete this;
  }
  return kDNSServiceErr_NoError;
}

void TmDNS::Deallocate(TmDNS* object) {
  if (!object) return;
  // Called from a reply callback inside ProcessResult: the lock is held there.
  if (object->fProcessingThread.load() == std::this_thread::get_id()) {
    object->fFreeAfterProcessing = true;
    return;
  }
  object->Close();
  delete object;
}

} // namespace orvanet
