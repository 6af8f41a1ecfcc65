#include "discovery/mDNSResponder.h"

#include "common/CrashReport.h"
#include "common/Diag.h"
#include "discovery/mDNS.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <ifaddrs.h>
#include <map>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace orvanet {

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

TmDNSResponder::TmDNSResponder(tMdnsClock clock)
    : fSocket(OpenSocket(fJoinError)),
      fEngine(std::make_unique<tmdnsd_struct>(1, 1000, std::move(clock))) {
  fWakeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (fWakeFd < 0) {
    const int err = errno;
    close(fSocket);
    throw EmDNSSocketError("Socket could not be created: " + std::to_string(err));
  }
  ReadInterfaces(true);
  if (fJoinError && fJoined.empty()) {
    close(fSocket);
    close(fWakeFd);
    throw EmDNSSocketError("Socket-option(IP_ADD_MEMBERSHIP) could not be set: " +
                           std::to_string(fJoinError));
  }
  fThread = std::thread([this] { ThreadBody(); });
}

TmDNSResponder::~TmDNSResponder() {
  {
    std::lock_guard<std::mutex> lock(fLock);
    fShutdown = true;
  }
  Wake();
  if (fThread.joinable()) fThread.join();
  fEngine->MdnsShutdown();
  uint32_t ip;
  uint16_t port;
  while (fEngine->MdnsOut(*fOut, ip, port) > 0)
    if (!SendMessage(*fOut, ip, port)) break;
  close(fSocket);
  close(fWakeFd);
}

std::shared_ptr<TmDNSResponder> TmDNSResponder::Shared() {
  static std::mutex lock;
  // By network namespace: a thread that entered another one (a test playing
  // several hosts) gets a responder on that network.
  static std::map<ino_t, std::weak_ptr<TmDNSResponder>> current;
  static std::string told; // the set-up failure logged last
  struct stat ns {};
  const ino_t network = stat("/proc/thread-self/ns/net", &ns) == 0 ? ns.st_ino : 0;
  std::lock_guard<std::mutex> guard(lock);
  std::erase_if(current, [](const auto& entry) { return entry.second.expired(); });
  if (auto responder = current[network].lock()) return responder;
  try {
    auto responder = std::make_shared<TmDNSResponder>();
    current[network] = responder;
    told.clear();
    return responder;
  } catch (const EmDNSSocketError& e) {
    // Every registration and browse tries again; the link hears of it once.
    if (told != e.what()) DebugOutput(std::string("mDNS: ") + e.what());
    told = e.what();
    throw;
  }
}

void TmDNSResponder::Wake() {
  const uint64_t one = 1;
  if (write(fWakeFd, &one, sizeof one) < 0) {
    // Already readable: the counter is far from overflowing, nothing else can fail.
  }
}

void TmDNSResponder::Attach(IClient* client) {
  fClients.push_back(client);
}

void TmDNSResponder::Detach(IClient* client) {
  std::erase(fClients, client);
  ReleaseInstance(client);
  std::vector<std::pair<std::string, uint16_t>> ended;
  for (const tAsker& a : fAskers)
    if (a.client == client) ended.emplace_back(a.name, a.type);
  std::erase_if(fAskers, [client](const tAsker& a) { return a.client == client; });
  for (const auto& [name, type] : ended)
    if (std::none_of(fAskers.begin(), fAskers.end(), [&, &n = name, t = type](const tAsker& a) {
          return a.type == t && a.name == n;
        }))
      fEngine->MdnsQuery(name, type, {});
}

void TmDNSResponder::Ask(IClient* client, const std::string& name, uint16_t type, TANSWER answer) {
  const bool asked = std::any_of(fAskers.begin(), fAskers.end(),
                                 [&](const tAsker& a) { return a.type == type && a.name == name; });
  fAskers.push_back({client, name, type, answer});
  if (asked) {
    // The engine asked already; what it holds goes to the newcomer alone.
    fEngine->MdnsCached(name, type, [&answer](const Tmdnsda_struct& rr) { answer(rr, 1); });
    return;
  }
  fEngine->MdnsQuery(name, type, [this, name, type](const Tmdnsda_struct& rr, int add) {
    for (const tAsker& a : fAskers)
      if (a.type == type && a.name == name) a.answer(rr, add);
    return 0;
  });
}

bool TmDNSResponder::InstanceTaken(const std::string& instance, const IClient* client) const {
  return std::any_of(fInstances.begin(), fInstances.end(), [&](const auto& held) {
    return held.second != client && held.first == instance;
  });
}

void TmDNSResponder::HoldInstance(const std::string& instance, const IClient* client) {
  ReleaseInstance(client);
  fInstances.emplace_back(instance, client);
}

void TmDNSResponder::ReleaseInstance(const IClient* client) {
  std::erase_if(fInstances, [client](const auto& held) { return held.second == client; });
}

void TmDNSResponder::ThreadBody() {
  pthread_setname_np(pthread_self(), "tmDNSThread");
  try {
    for (;;) {
      int wait;
      {
        std::lock_guard<std::mutex> lock(fLock);
        if (fShutdown) return;
        SendAll();
        const timeval sleep = fEngine->MdnsSleep();
        const int64_t us = int64_t(sleep.tv_sec) * 1000000 + sleep.tv_usec;
        // Whole milliseconds, rounded up, so a short pause never turns into a busy loop.
        // At most a few seconds, so that interfaces that come up are joined.
        wait = static_cast<int>(std::min<int64_t>((us + 999) / 1000, 5000));
      }
      pollfd fds[2] = {{fSocket, POLLIN, 0}, {fWakeFd, POLLIN, 0}};
      if (poll(fds, 2, wait) < 0 && errno != EINTR) return;
      if (fds[1].revents & POLLIN) {
        uint64_t wakes;
        if (read(fWakeFd, &wakes, sizeof wakes) < 0) {
          // Someone else read it: nothing is lost, the engine is looked at anyway.
        }
      }
      if (fds[0].revents & POLLIN) ReadInput();
    }
  } catch (...) {
    ReportCaughtException("mdnsBase::tmDNSThread");
  }
}

void TmDNSResponder::ReadInput() {
  std::lock_guard<std::mutex> lock(fLock);
  // A bounded batch: under a flood the socket stays readable and the loop comes
  // back, so what is due to be sent is not starved.
  for (int batch = 0; batch < 256 && !fShutdown; ++batch) {
    sockaddr_in from{};
    iovec iov{fBuffer.data(), fBuffer.size()};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in_pktinfo))];
    msghdr msg{};
    msg.msg_name = &from;
    msg.msg_namelen = sizeof from;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    const ssize_t n = recvmsg(fSocket, &msg, MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    int ifindex = 0;
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c))
      if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO)
        ifindex = reinterpret_cast<in_pktinfo*>(CMSG_DATA(c))->ipi_ifindex;
    try {
      ParseDatagram(*fIn, fBuffer, static_cast<size_t>(n));
      const uint32_t source = ntohl(from.sin_addr.s_addr);
      fEngine->MdnsIn(*fIn, ntohs(from.sin_port), source, OnLink(source, ifindex));
    } catch (...) {
      // One bad datagram must not stop the others.
    }
  }
  // A client may drop and add records here (a registration taking a new name).
  const std::vector<IClient*> clients = fClients;
  for (IClient* client : clients) client->AfterInput(*fEngine);
}

void TmDNSResponder::SendAll() {
  ReadInterfaces();
  uint32_t ip;
  uint16_t port;
  while (!fShutdown && fEngine->MdnsOut(*fOut, ip, port) > 0)
    if (!SendMessage(*fOut, ip, port)) break;
}

bool TmDNSResponder::SendMessage(tmessage& m, uint32_t ip, uint16_t port) {
  ReadInterfaces();
  const uint8_t* packet = MessagePacket(m);
  const int length = MessageLength(m);
  std::vector<uint8_t> bytes(packet, packet + length);
  const std::vector<int> none;
  const std::vector<int>& addressAt = fEngine ? fEngine->MdnsOutAddressAt() : none;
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
    return sendmsg(fSocket, &msg, MSG_NOSIGNAL) == length;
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

void TmDNSResponder::ReadInterfaces(bool force) {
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
      if (setsockopt(fSocket, IPPROTO_IP, IP_ADD_MEMBERSHIP, &group, sizeof group) != 0 &&
          errno != EADDRINUSE)
        continue; // tried again with the next reading
      added = true;
    }
    joined.push_back(net.ifindex);
  }
  fJoined = std::move(joined);
  if (!fEngine) return;
  fEngine->MdnsLocalAddresses(std::move(local));
  // Hosts on a network that just came up have not heard our records yet.
  if (added) fEngine->MdnsAnnounceAgain();
}

bool TmDNSResponder::OnLink(uint32_t source, int ifindex) {
  // The subnets are read again at most every two seconds: queries come often.
  ReadInterfaces();
  for (const tSubnet& net : fSubnets)
    if ((ifindex <= 0 || net.ifindex == ifindex) && ((net.ip ^ source) & net.mask) == 0)
      return true;
  return false;
}

} // namespace orvanet
