// A hostile or busy neighbour for interoperability tests, speaking raw mDNS
// from a namespace host until SIGTERM or SIGINT:
//
//   mdns_flood announce PREFIX COUNT PORT [SOURCE]
//       announces COUNT services "PREFIX-1" ... of _apple-midi._udp on host
//       PREFIX.local (A: SOURCE, else this host's first address), sent from
//       SOURCE when given (e.g. an address off the receiver's subnet), and
//       answers questions for their SRV, TXT and A records; prints "announced COUNT".
//   mdns_flood claim NAME
//       claims the instance NAME._apple-midi._udp.local. with records of its
//       own (port 5999, host rival.local.) every 200 ms and whenever someone
//       probes or asks for it; prints "claiming".
//   mdns_flood invite SOURCE SPORT ADDRESS PORT
//       sends an AppleMIDI invitation (IN) from SOURCE:SPORT to ADDRESS:PORT and
//       prints the answer's command ("answer OK", "answer NO") or "no answer"
//       after ten seconds; then ends.
#include "discovery/Message.h"

#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

using namespace orvanet;

namespace {

volatile sig_atomic_t stopping = 0;
void Stop(int) {
  stopping = 1;
}

void Print(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "mdns_flood: %s: %s\n", what.c_str(), std::strerror(errno));
  std::exit(2);
}

uint32_t FirstAddress() { // host order
  ifaddrs* list = nullptr;
  uint32_t found = 0;
  if (getifaddrs(&list) != 0) Die("getifaddrs");
  for (ifaddrs* a = list; a && !found; a = a->ifa_next)
    if (a->ifa_addr && a->ifa_addr->sa_family == AF_INET && !(a->ifa_flags & IFF_LOOPBACK))
      found = ntohl(reinterpret_cast<sockaddr_in*>(a->ifa_addr)->sin_addr.s_addr);
  freeifaddrs(list);
  return found;
}

sockaddr_in At(uint32_t ip, uint16_t port) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(ip);
  return to;
}

uint32_t Parse(const char* text) {
  in_addr a{};
  if (inet_pton(AF_INET, text, &a) != 1) {
    std::fprintf(stderr, "mdns_flood: not an address: %s\n", text);
    std::exit(2);
  }
  return ntohl(a.s_addr);
}

// A socket bound to source:port (any address when 0).
int Bound(uint32_t source, uint16_t port) {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  const int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
  sockaddr_in self = At(source, port);
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&self), sizeof self) != 0) Die("bind");
  return fd;
}

// The mDNS side: a receiver in the group and a sender from `source`.
struct tLink {
  int in, out;
  explicit tLink(uint32_t source) : in(Bound(0, 5353)), out(Bound(source, 5353)) {
    ip_mreq group{};
    group.imr_multiaddr.s_addr = htonl(0xE00000FB);
    if (setsockopt(in, IPPROTO_IP, IP_ADD_MEMBERSHIP, &group, sizeof group) != 0) Die("join");
    const int ttl = 255;
    setsockopt(out, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl);
    const unsigned char loop = 0;
    setsockopt(out, IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof loop);
    if (source) {
      in_addr via{htonl(source)};
      if (setsockopt(out, IPPROTO_IP, IP_MULTICAST_IF, &via, sizeof via) != 0) Die("interface");
    }
  }
  void Send(tmessage& m) {
    const sockaddr_in group = At(0xE00000FB, 5353);
    if (sendto(out, MessagePacket(m), static_cast<size_t>(MessageLength(m)), 0,
               reinterpret_cast<const sockaddr*>(&group), sizeof group) < 0)
      Die("send");
  }
  // The questions of a query that arrived within `ms`, as (name, type).
  std::vector<std::pair<std::string, uint16_t>> Questions(int ms) {
    std::vector<std::pair<std::string, uint16_t>> out;
    pollfd p{in, POLLIN, 0};
    if (poll(&p, 1, ms) <= 0) return out;
    static tReceiveBuffer buf;
    const ssize_t n = recv(in, buf.data(), buf.size(), 0);
    if (n <= 0) return out;
    static tmessage m;
    m.Clear();
    ParseDatagram(m, buf, static_cast<size_t>(n));
    if (m.header.qr) return out;
    for (int i = 0; i < m.qdcount; ++i) out.emplace_back(m.Text(m.qd[i].name), m.qd[i]._type);
    // A probe asks with type ANY and carries its records as authority.
    return out;
  }
};

void Response(tmessage& m) {
  m.Clear();
  m.header.qr = 1;
  m.header.aa = 1;
}

int Announce(const std::string& prefix, int count, uint16_t port, uint32_t source) {
  tLink link(source);
  const uint32_t address = source ? source : FirstAddress();
  const std::string type = "_apple-midi._udp.local.", host = prefix + ".local.";
  auto instance = [&](int i) { return prefix + "-" + std::to_string(i) + "." + type; };
  static tmessage m;
  auto records = [&](int i, bool ptr) {
    Response(m);
    const std::string name = instance(i);
    if (ptr) {
      AppendAnswer(m, type.c_str(), 12, false, 4500, 1);
      AppendRdataName(m, name.c_str());
    }
    AppendAnswer(m, name.c_str(), 33, false, 120, 0x8001);
    AppendRdataService(m, 0, 0, port, host.c_str());
    AppendAnswer(m, name.c_str(), 16, false, 4500, 0x8001);
    const uint8_t empty = 0;
    AppendRdataRaw(m, &empty, 1);
    AppendAnswer(m, host.c_str(), 1, false, 120, 0x8001);
    AppendRdataAddress(m, address);
    link.Send(m);
  };
  // Paced, so that the receivers' socket buffers keep up.
  for (int i = 1; i <= count && !stopping; ++i) {
    records(i, true);
    if (i % 20 == 0) usleep(10000);
  }
  Print("announced " + std::to_string(count));
  while (!stopping)
    for (const auto& [name, qtype] : link.Questions(200)) {
      if (name == type) { // every instance again, twenty to a message
        for (int i = 1; i <= count && !stopping; i += 20) {
          Response(m);
          for (int j = i; j < i + 20 && j <= count; ++j) {
            AppendAnswer(m, type.c_str(), 12, false, 4500, 1);
            AppendRdataName(m, instance(j).c_str());
          }
          link.Send(m);
          usleep(5000);
        }
        continue;
      }
      if (name == host) {
        Response(m);
        AppendAnswer(m, host.c_str(), 1, false, 120, 0x8001);
        AppendRdataAddress(m, address);
        link.Send(m);
        continue;
      }
      const std::string first = prefix + "-";
      if (name.rfind(first, 0) != 0) continue;
      const int i = std::atoi(name.c_str() + first.size());
      if (i >= 1 && i <= count && name == instance(i)) records(i, false);
    }
  return 0;
}

int Claim(const std::string& label) {
  tLink link(0);
  const std::string name = label + "._apple-midi._udp.local.";
  static tmessage m;
  auto claim = [&] {
    Response(m);
    AppendAnswer(m, name.c_str(), 33, false, 120, 0x8001);
    AppendRdataService(m, 0, 0, 5999, "rival.local.");
    AppendAnswer(m, name.c_str(), 16, false, 4500, 0x8001);
    const uint8_t txt[] = {5, 'r', 'i', 'v', 'a', 'l'};
    AppendRdataRaw(m, txt, sizeof txt);
    link.Send(m);
  };
  Print("claiming");
  auto next = std::chrono::steady_clock::now();
  while (!stopping) {
    if (std::chrono::steady_clock::now() >= next) {
      claim();
      next += std::chrono::milliseconds(200);
    }
    for (const auto& q : link.Questions(50))
      if (q.first == name) claim();
  }
  return 0;
}

int Invite(uint32_t source, uint16_t sport, uint32_t address, uint16_t port) {
  const int fd = Bound(source, sport);
  // FF FF 'IN', protocol 2, token, SSRC, name.
  std::vector<uint8_t> in = {0xFF, 0xFF, 'I',  'N',  0,    0,    0,    2,
                             0x12, 0x34, 0x56, 0x78, 0x0B, 0xAD, 0xCA, 0xFE};
  for (char c : std::string("Faraway")) in.push_back(static_cast<uint8_t>(c));
  in.push_back(0);
  const sockaddr_in to = At(address, port);
  if (sendto(fd, in.data(), in.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) < 0)
    Die("send");
  pollfd p{fd, POLLIN, 0};
  uint8_t answer[512];
  if (poll(&p, 1, 10000) > 0 && recv(fd, answer, sizeof answer, 0) >= 4)
    Print(std::string("answer ") + char(answer[2]) + char(answer[3]));
  else
    Print("no answer");
  return 0;
}

int Usage() {
  std::fprintf(stderr, "usage: mdns_flood announce PREFIX COUNT PORT [SOURCE] | claim NAME | "
                       "invite SOURCE SPORT ADDRESS PORT\n");
  return 2;
}

} // namespace

int main(int argc, char** argv) {
  struct sigaction stop {};
  stop.sa_handler = Stop;
  sigaction(SIGTERM, &stop, nullptr);
  sigaction(SIGINT, &stop, nullptr);
  const std::string op = argc > 1 ? argv[1] : "";
  if (op == "announce" && argc >= 5)
    return Announce(argv[2], std::atoi(argv[3]), static_cast<uint16_t>(std::atoi(argv[4])),
                    argc > 5 ? Parse(argv[5]) : 0);
  if (op == "claim" && argc >= 3) return Claim(argv[2]);
  if (op == "invite" && argc >= 6)
    return Invite(Parse(argv[2]), static_cast<uint16_t>(std::atoi(argv[3])), Parse(argv[4]),
                  static_cast<uint16_t>(std::atoi(argv[5])));
  return Usage();
}
