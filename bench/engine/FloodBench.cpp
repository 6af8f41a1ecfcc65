// Floods against one engine on the loopback interface, sent as a hostile host
// would send them, from 127.0.0.2, while a legitimate engine (127.0.0.1)
// plays notes into the same session. For each flood it prints the process's
// resident memory, threads and file descriptors before, at the peak and
// after, the bound that held, and how many of the legitimate notes arrived.
// Exits with 1 when a bound did not hold.
// Usage: engine_flood [invites|rtp|sysex|future|limit|name|all]

#include "../common/BenchStats.h"
#include "BenchEngine.h"
#include "engine/ParticipantLimits.h"
#include "engine/SessionPacket.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <functional>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace orvanet;
using namespace orvanet::bench;

namespace {

int failures = 0;

size_t Entries(const char* dir) {
  size_t n = 0;
  if (DIR* d = opendir(dir)) {
    while (const dirent* e = readdir(d)) n += e->d_name[0] != '.';
    closedir(d);
  }
  return n;
}

// Datagrams the kernel dropped at the IPv4 UDP socket on `port` (its receive
// buffer was full).
unsigned long KernelDrops(uint16_t port) {
  FILE* f = std::fopen("/proc/net/udp", "r");
  if (!f) return 0;
  char line[512];
  unsigned long drops = 0;
  char hex[8];
  std::snprintf(hex, sizeof hex, ":%04X ", port);
  while (std::fgets(line, sizeof line, f))
    if (std::strstr(line, hex) && std::strstr(line, hex) < line + 30) {
      const char* last = nullptr;
      for (char* token = std::strtok(line, " \n"); token; token = std::strtok(nullptr, " \n"))
        last = token;
      drops += last ? std::strtoul(last, nullptr, 10) : 0;
    }
  std::fclose(f);
  return drops;
}

struct Figures {
  long rss = RssKiB();
  size_t threads = Entries("/proc/self/task");
  size_t fds = Entries("/proc/self/fd");
};

// A UDP socket of the hostile host.
class Socket {
public:
  explicit Socket(uint16_t port = 0) {
    fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, "127.0.0.2", &a.sin_addr);
    ok = fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~Socket() {
    if (fd >= 0) close(fd);
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  void Send(const tBytes& d, uint16_t port) const {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    sendto(fd, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  }
  int fd = -1;
  bool ok = false;
};

// Two sockets on consecutive ports: a control and a MIDI port.
struct PortPair {
  std::unique_ptr<Socket> ctrl, midi;
  PortPair() {
    for (uint16_t p = static_cast<uint16_t>(BasePort() + 100); !midi; p += 2) {
      auto c = std::make_unique<Socket>(p);
      auto m = std::make_unique<Socket>(static_cast<uint16_t>(p + 1));
      if (c->ok && m->ok) ctrl = std::move(c), midi = std::move(m);
    }
  }
};

struct Stage {
  Pair pair{31250};
  std::shared_ptr<TOrvanetSession> session = pair.a.controller->FindSession("A");
  const uint16_t ctrlPort = session->TmpPort();
  std::atomic<int> added{0};
  std::mutex namesLock;
  std::vector<std::string> names;
  Stage() {
    pair.a.driver->keepTimes = false;
    pair.a.controller->OnSessionPeerAdded =
        [this](auto&, const std::string&, const std::string& name, const std::string&,
               const std::string&, const std::string&, uint16_t) {
          std::lock_guard g(namesLock);
          names.push_back(name);
          ++added;
        };
  }
  size_t Played() {
    std::lock_guard g(pair.a.driver->lock);
    return pair.a.driver->counts["A"];
  }
  size_t Notes() {
    std::lock_guard g(pair.a.driver->lock);
    return pair.a.driver->notes["A"];
  }
  // Waits until every datagram sent to the control port before was handled:
  // an invitation from a third address is answered after them.
  bool Barrier() {
    static uint32_t ssrc = 0xB0000000;
    const int before = added;
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in from{}, to{};
    from.sin_family = to.sin_family = AF_INET;
    inet_pton(AF_INET, "127.0.0.3", &from.sin_addr);
    inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    to.sin_port = htons(ctrlPort);
    bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from);
    const tBytes in = BuildSessionPacket(CMD_IN, 1, ++ssrc, "Barrier");
    sendto(fd, in.data(), in.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    close(fd);
    const auto end = Clock::now() + std::chrono::seconds(60);
    while (added == before && Clock::now() < end)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return added > before;
  }
  // A complete invitation from the hostile host; true once it is connected.
  bool Join(const PortPair& p, uint32_t ssrc) {
    const int before = pair.a.activated, addedBefore = added;
    p.ctrl->Send(BuildSessionPacket(CMD_IN, 7, ssrc, "Flood"), ctrlPort);
    // The two sockets are served by two threads: the MIDI half after the control half.
    const auto end = Clock::now() + std::chrono::seconds(20);
    while (added == addedBefore && Clock::now() < end)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    p.midi->Send(BuildSessionPacket(CMD_IN, 7, ssrc, "Flood"), ctrlPort + 1);
    return WaitFor(pair.a.activated, before + 1, std::chrono::seconds(20));
  }
};

// Runs `flood` on its own thread while the legitimate engine plays a note
// every 10 ms and a sampler keeps the peak resident memory; prints the figures.
void Run(const char* what, Stage& stage, const std::function<void()>& flood,
         const std::function<std::string(bool& ok)>& bound) {
  const Figures before;
  std::atomic<bool> done{false};
  long peak = before.rss;
  std::thread sampler([&] {
    while (!done) {
      peak = std::max(peak, RssKiB());
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  const size_t playedBefore = stage.Played(), notesBefore = stage.Notes();
  const unsigned long dropsBefore = KernelDrops(static_cast<uint16_t>(stage.ctrlPort + 1));
  std::thread attacker([&] {
    flood();
    done = true;
  });
  int notes = 0;
  while (!done) {
    stage.pair.b.driver->Write("B", {0x90, static_cast<uint8_t>(notes & 0x7F), 0x40});
    ++notes;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  attacker.join();
  sampler.join();
  stage.Barrier();
  // Notes still on their way arrive within a few seconds, or never.
  const auto end = Clock::now() + std::chrono::seconds(5);
  while (stage.Notes() - notesBefore < static_cast<size_t>(notes) && Clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  const Figures after;
  bool ok = true;
  const std::string held = bound(ok);
  failures += !ok;
  std::printf("%-8s rss %ld -> peak %ld -> %ld KiB, threads %zu -> %zu, fds %zu -> %zu; "
              "%zu MIDI messages played, %zu of %d legitimate notes, %lu datagrams dropped by "
              "the kernel; %s: %s\n",
              what, before.rss, peak, after.rss, before.threads, after.threads, before.fds,
              after.fds, stage.Played() - playedBefore, stage.Notes() - notesBefore, notes,
              KernelDrops(static_cast<uint16_t>(stage.ctrlPort + 1)) - dropsBefore, held.c_str(),
              ok ? "bound held" : "BOUND BROKEN");
}

tBytes Rtp(uint16_t sequence, uint32_t timestamp, uint32_t ssrc, const tBytes& list) {
  return BuildMidiRtpPacket(97, sequence, timestamp, ssrc, list);
}

tBytes ClockList(size_t commands) {
  tBytes list;
  for (size_t i = 0; i < commands; ++i) {
    if (i > 0) list.push_back(0x00);
    list.push_back(0xF8);
  }
  return list;
}

// The bound of a peer's queued commands, and what was dropped to keep it.
std::string QueueBound(TOrvanetPeer& peer, bool& ok) {
  ok = peer.fIntake.QueuedCommands() <= tPeerIntake::kMaxQueuedCommands;
  return "queued " + std::to_string(peer.fIntake.QueuedCommands()) + ", dropped " +
         std::to_string(peer.fIntake.DroppedCommands()) + " commands and " +
         std::to_string(peer.fIntake.DroppedPackets()) + " packets";
}

constexpr auto kFloodTime = std::chrono::seconds(5);

void Invites(Stage& s) {
  Run(
      "invites", s,
      [&] {
        Socket half;
        for (uint32_t i = 0; i < 12000; ++i)
          half.Send(BuildSessionPacket(CMD_IN, i, 0x10000 + i, "Half"), s.ctrlPort);
        for (uint32_t i = 0; i < 3000; ++i) {
          PortPair p;
          p.ctrl->Send(BuildSessionPacket(CMD_IN, i, 0x90000 + i, "Full"), s.ctrlPort);
          p.midi->Send(BuildSessionPacket(CMD_IN, i, 0x90000 + i, "Full"), s.ctrlPort + 1);
        }
      },
      [&](bool& ok) {
        size_t hostile = 0;
        for (auto& p : s.session->Peers().Snapshot()) hostile += p->PeerIP() == "127.0.0.2";
        ok = hostile <= kMaxIncomingPeersPerAddress;
        return std::to_string(hostile) + " participants from the hostile host (of 15,000 INs)";
      });
}

void RtpFlood(Stage& s) {
  PortPair p;
  if (!s.Join(p, 0xF100D)) return void(std::printf("rtp: could not join\n"));
  auto peer = s.session->Peers().Snapshot().back();
  Run(
      "rtp", s,
      [&] {
        const tBytes list = ClockList(2047);
        const auto end = Clock::now() + kFloodTime;
        for (uint16_t seq = 0; Clock::now() < end; ++seq)
          p.midi->Send(Rtp(seq, 0, 0xF100D, list), s.ctrlPort + 1);
      },
      [&](bool& ok) { return QueueBound(*peer, ok); });
}

void SysexFlood(Stage& s) {
  PortPair p;
  if (!s.Join(p, 0x5E5E)) return void(std::printf("sysex: could not join\n"));
  auto peer = s.session->Peers().Snapshot().back();
  size_t most = 0, sent = 0;
  Run(
      "sysex", s,
      [&] {
        tBytes start(4000, 0x11), more(4000, 0x22);
        start.front() = 0xF0, start.back() = 0xF0;
        more.front() = 0xF7, more.back() = 0xF0;
        uint16_t seq = 0;
        p.midi->Send(Rtp(seq++, 0, 0x5E5E, start), s.ctrlPort + 1);
        const auto end = Clock::now() + kFloodTime;
        while (Clock::now() < end) {
          p.midi->Send(Rtp(seq++, 0, 0x5E5E, more), s.ctrlPort + 1);
          sent += more.size();
          if ((seq & 255) == 0) most = std::max(most, peer->PendingSysexBytes());
        }
      },
      [&](bool& ok) {
        const size_t limit = peer->fIntake.SysexLimit();
        ok = most <= limit;
        return std::to_string(sent >> 20) + " MB sent, reassembly at most " + std::to_string(most) +
               " bytes (limit " + std::to_string(limit) + "), " +
               std::to_string(peer->fIntake.CutSysexBlocks()) + " block cut";
      });
}

void FutureFlood(Stage& s) {
  PortPair p;
  if (!s.Join(p, 0xFA7E)) return void(std::printf("future: could not join\n"));
  auto peer = s.session->Peers().Snapshot().back();
  // Learn the session's clock as a peer can, from its answer to a CK: here
  // read directly; the peer's clock is taken as it is until a full exchange.
  const int64_t now = s.pair.a.controller->GetTicks();
  peer->SetClock({.fullTime = now, .lastSync = now});
  Run(
      "future", s,
      [&] {
        // Eight seconds of notes stamped twenty seconds ahead, 20 a millisecond.
        tBytes list;
        for (int i = 0; i < 20; ++i) {
          if (i > 0) list.push_back(0x00);
          list.insert(list.end(), {0x90, 0x3C, 0x40});
        }
        const auto end = Clock::now() + std::chrono::seconds(8);
        for (uint16_t seq = 0; Clock::now() < end; ++seq) {
          const auto ts = static_cast<uint32_t>(s.pair.a.controller->GetTicks() + 200000);
          p.midi->Send(Rtp(seq, ts, 0xFA7E, list), s.ctrlPort + 1);
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
      },
      [&](bool& ok) { return QueueBound(*peer, ok); });
}

void LimitFlood(Stage& s) {
  PortPair p;
  if (!s.Join(p, 0x5107)) return void(std::printf("limit: could not join\n"));
  Run(
      "limit", s,
      [&] {
        for (int i = 0; i < 100; ++i) p.ctrl->Send(BuildLimitPacket(0x5107, 1), s.ctrlPort);
        s.Barrier();
        // Notes go on for a second at the session's rate.
        std::this_thread::sleep_for(std::chrono::seconds(1));
      },
      [&](bool& ok) {
        const uint32_t rate = s.session->CurrentBitrate();
        ok = rate >= kMinRemoteBitrate;
        return "session's bitrate " + std::to_string(rate) + " bit/s after RL 1 bit/s";
      });
  const auto start = Clock::now();
  s.pair.a.controller->SessionEnable("A", false);
  std::printf("limit    switching the session off took %.0f ms\n",
              std::chrono::duration<double, std::milli>(Clock::now() - start).count());
}

void NameFlood(Stage& s) {
  Run(
      "name", s,
      [&] {
        Socket host;
        host.Send(BuildSessionPacket(CMD_IN, 1, 0x4A4E, std::string(17000, 'N')), s.ctrlPort);
      },
      [&](bool& ok) {
        size_t longest = 0, found = 0;
        std::lock_guard g(s.namesLock);
        for (const auto& n : s.names)
          if (n.find('N') == 0) ++found, longest = std::max(longest, n.size());
        ok = found == 1 && longest <= 63;
        return "IN with a 17,000-byte name announced as " + std::to_string(longest) + " bytes";
      });
}

} // namespace

int main(int argc, char** argv) {
  const std::string what = argc > 1 ? argv[1] : "all";
  const std::pair<const char*, void (*)(Stage&)> floods[] = {
      {"invites", Invites},    {"rtp", RtpFlood},   {"sysex", SysexFlood},
      {"future", FutureFlood}, {"name", NameFlood}, {"limit", LimitFlood}};
  for (const auto& [name, run] : floods) {
    if (what != "all" && what != name) continue;
    Stage stage;
    if (!stage.pair.ok) {
      std::printf("%s: no connection\n", name);
      return 1;
    }
    run(stage);
  }
  return failures ? 1 : 0;
}
