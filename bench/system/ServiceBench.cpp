// Whole-service benchmarks: two orvanetsvc processes in two namespace hosts,
// each with its own state directory, control socket and loopback-driver
// directory, configured with orvanetctl. Session B (host b) has session A
// (host a) as a manual participant and connects to it.
//   latency     note written to A's virtual port until the application on B's
//               port reads it: p50, p99, max; idle and with every core loaded
//   throughput  messages per second from A to B with pacing off, without loss
//   idle        CPU of a service with 4 active sessions and no traffic
//   memory      resident memory of a service with 10 sessions of 4
//               participants each (sessions of the other service)
// Usage: system_bench [latency|throughput|idle|memory|all] [notes]
// Needs root (for the namespaces).

#include "../common/BenchStats.h"
#include "TestHosts.h"
#include "portavix/LoopbackApplication.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <pthread.h>
#include <regex>
#include <sstream>
#include <string>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace orvanet;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

std::string ReadAll(const std::string& path) {
  std::ifstream in(path);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// One orvanetsvc process in a host, with its own state, socket name and ports.
class Service {
public:
  Service(test::TTestHosts& hosts, std::string host, uint32_t bitrate)
      : fHosts(hosts), fHost(std::move(host)) {
    const std::string base = hosts.Dir() + "/" + fHost + std::to_string(++fCount);
    fStateDir = base + "-state";
    fLoopDir = base + "-ports";
    ::mkdir(fStateDir.c_str(), 0700);
    ::mkdir(fLoopDir.c_str(), 0700);
    fPipe = "ovbench-" + std::to_string(::getpid()) + "-" + fHost + std::to_string(fCount);
    fProcess = hosts.Spawn(
        fHost, {"env", "ORVANET_PIPE=" + fPipe, "ORVANET_PORTAVIX=" ORVANET_PORTAVIX_PATH,
                "ORVANET_LOOPBACK_DIR=" + fLoopDir, ORVANETSVC_PATH, "--state-dir", fStateDir});
    const auto end = Clock::now() + 20s;
    while (!(fUp = Ctl({"status"}, nullptr, false)) && Clock::now() < end && fProcess->Running())
      std::this_thread::sleep_for(100ms);
    // Before any session exists: each session's sender takes the bitrate when made.
    fUp = fUp && Ctl({"set", "bitrate", std::to_string(bitrate)});
    if (!fUp)
      std::fprintf(stderr, "orvanetsvc in %s did not come up:\n%s\n", fHost.c_str(),
                   fProcess->Output().c_str());
  }
  ~Service() { fProcess->Stop(SIGTERM); }
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  bool Up() const { return fUp; }
  const std::string& LoopDir() const { return fLoopDir; }

  // Runs orvanetctl in the service's host; true when it succeeded.
  bool Ctl(const std::vector<std::string>& args, std::string* out = nullptr, bool loud = true) {
    std::vector<std::string> argv = {"env", "ORVANET_PIPE=" + fPipe, ORVANETCTL_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    std::string said;
    const int code = fHosts.Exec(fHost, argv, &said);
    if (code != 0 && loud) {
      std::string line;
      for (const auto& a : args) line += " " + a;
      std::fprintf(stderr, "orvanetctl%s: %s", line.c_str(), said.c_str());
    }
    if (out) *out = said;
    return code == 0;
  }

  // Warnings and worse go to a file in the state directory.
  bool LogWarnings() {
    return Ctl({"set", "diag-file", DiagFile()}) && Ctl({"set", "diag-level", "3"});
  }
  // Lines of the diagnostic file that hold `text`.
  int CountDiagnostics(const std::string& text) const {
    std::istringstream lines(ReadAll(DiagFile()));
    int n = 0;
    for (std::string line; std::getline(lines, line);) n += line.find(text) != std::string::npos;
    return n;
  }
  std::string DiagFile() const { return fStateDir + "/diagnostics.txt"; }

  // orvanetctl watch --json in the service's host, until the object goes.
  std::unique_ptr<test::TTestProcess> Watch() {
    return fHosts.Spawn(fHost,
                        {"env", "ORVANET_PIPE=" + fPipe, ORVANETCTL_PATH, "watch", "--json"});
  }

  bool AddSession(const std::string& name, uint16_t port) {
    return Ctl({"session", "add", name}) && Ctl({"session", "port", name, std::to_string(port)}) &&
           Ctl({"session", "enable", name, "on"});
  }

  // Participants that are connected and have a measured latency (the first
  // clock exchange is done, so the receiver knows the sender's clock).
  int ReadyParticipants() {
    std::string out;
    if (!Ctl({"status", "--json"}, &out, false)) return 0;
    static const std::regex ready("\"type\":\"ParticipantInfo\".*\"Active\":1,\"Latency\":(\\d+)");
    std::istringstream lines(out);
    int n = 0;
    std::smatch m;
    for (std::string line; std::getline(lines, line);)
      if (std::regex_search(line, m, ready) && m[1] != "4294967295") ++n;
    return n;
  }
  bool WaitReady(int count, std::chrono::seconds timeout) {
    const auto end = Clock::now() + timeout;
    while (ReadyParticipants() < count)
      if (Clock::now() >= end)
        return false;
      else
        std::this_thread::sleep_for(250ms);
    return true;
  }

  // The service's /proc directory as seen from here (the process runs in the
  // host's PID namespace, so its own id there means nothing outside).
  std::string Proc() {
    if (fProc.empty() || ::access(fProc.c_str(), F_OK) != 0)
      fProc = test::ProcOf(ORVANETSVC_PATH " --state-dir " + fStateDir + " ");
    return fProc;
  }

private:
  test::TTestHosts& fHosts;
  std::string fHost, fStateDir, fLoopDir, fPipe, fProc;
  std::unique_ptr<test::TTestProcess> fProcess;
  bool fUp = false;
  static inline int fCount = 0;
};

// A in host a, B in host b, B connected to A as a manual participant; the
// applications on both virtual ports.
struct Pair {
  Service a, b;
  std::unique_ptr<TLoopbackApplication> appA, appB;
  bool ok = false;
  Pair(test::TTestHosts& hosts, uint32_t bitrate) : a(hosts, "a", bitrate), b(hosts, "b", bitrate) {
    ok = a.Up() && b.Up() && a.AddSession("A", 5004) && b.AddSession("B", 5004) &&
         b.Ctl({"peer", "set", "{A}", "A", hosts.Address("a"), "5004"}) &&
         b.Ctl({"connect", "B", "{A}"}) && b.WaitReady(1, 30s);
    if (ok) {
      appA = TLoopbackApplication::Connect(a.LoopDir(), "A");
      appB = TLoopbackApplication::Connect(b.LoopDir(), "B");
      ok = appA && appB;
    }
    if (!ok) std::printf("  no connection between the two services\n");
  }
};

// Processes that keep every core busy while they live.
class CpuLoad {
public:
  CpuLoad() {
    for (unsigned i = 0; i < std::max(1u, std::thread::hardware_concurrency()); ++i) {
      const pid_t parent = ::getpid();
      const pid_t pid = ::fork();
      if (pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != parent) ::_exit(0);
        volatile uint64_t x = 0;
        for (;;) x = x + 1;
      }
      if (pid > 0) fPids.push_back(pid);
    }
  }
  ~CpuLoad() {
    for (const pid_t pid : fPids) ::kill(pid, SIGKILL);
    for (const pid_t pid : fPids) ::waitpid(pid, nullptr, 0);
  }
  CpuLoad(const CpuLoad&) = delete;
  CpuLoad& operator=(const CpuLoad&) = delete;

private:
  std::vector<pid_t> fPids;
};

// Data bytes of the received MIDI: two per note, with or without running status.
size_t DataBytes(const TLoopbackApplication::Bytes& b) {
  return static_cast<size_t>(std::count_if(b.begin(), b.end(), [](uint8_t x) { return x < 0x80; }));
}

void Latency(test::TTestHosts& hosts, int notes) {
  Pair pair(hosts, 31250); // the default bitrate, as a user has it
  if (!pair.ok) return;
  for (const bool loaded : {false, true}) {
    std::optional<CpuLoad> load;
    if (loaded) load.emplace();
    std::vector<double> ms;
    int lost = 0;
    for (int i = 0; i < notes; ++i) {
      const uint8_t note = static_cast<uint8_t>(i & 0x7F);
      const auto start = Clock::now();
      pair.appA->Write({0x90, note, 0x40});
      // Anything else than this note would be a late one from before.
      std::optional<TLoopbackApplication::Bytes> got;
      while ((got = pair.appB->Read(1s)) && (got->size() < 2 || (*got)[got->size() - 2] != note)) {
      }
      if (!got) {
        ++lost;
        continue;
      }
      ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
      std::this_thread::sleep_for(2ms);
    }
    load.reset();
    std::printf("  latency %-7s %6zu notes %3d lost   p50 %7.3f ms   p99 %7.3f ms   max %7.3f ms\n",
                loaded ? "loaded" : "idle", ms.size(), lost, bench::Percentile(ms, 0.5),
                bench::Percentile(ms, 0.99),
                ms.empty() ? 0.0 : *std::max_element(ms.begin(), ms.end()));
  }
}

// The highest count of lost RTP packets B's service reported so far: what the
// network lost, as against what could not be played to the port.
uint32_t NetworkLost(const test::TTestProcess& watch) {
  static const std::regex lost("\"type\":\"ParticipantLostPackets\".*\"LostPackets\":(\\d+)");
  std::istringstream lines(watch.Output());
  uint32_t most = 0;
  std::smatch m;
  for (std::string line; std::getline(lines, line);)
    if (std::regex_search(line, m, lost))
      most = std::max(most, static_cast<uint32_t>(std::stoul(m[1])));
  return most;
}

void Throughput(test::TTestHosts& hosts, int notes) {
  Pair pair(hosts, 0); // no limit announced: no pacing
  if (!pair.ok) return;
  const auto watch = pair.b.Watch();
  uint32_t lostBefore = 0;
  int fullBefore = 0;
  if (!pair.b.LogWarnings()) return;
  std::atomic<size_t> dataBytes{0};
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    // The loopback port holds only a few hundred messages and the service
    // drops what does not fit: read like a real-time MIDI application.
    const sched_param fifo{10};
    ::pthread_setschedparam(::pthread_self(), SCHED_FIFO, &fifo);
    while (!stop)
      if (auto got = pair.appB->Read(100ms)) dataBytes += DataBytes(*got);
  });
  for (const double rate : {50000.0, 100000.0, 150000.0, 200000.0, 300000.0}) {
    const size_t before = dataBytes;
    const auto start = Clock::now();
    for (int i = 0; i < notes; ++i) {
      if ((i & 63) == 0)
        std::this_thread::sleep_until(start + std::chrono::duration_cast<Clock::duration>(
                                                  std::chrono::duration<double>(i / rate)));
      pair.appA->Write({0x90, static_cast<uint8_t>(i & 0x7F), 0x40});
    }
    const double writing = std::chrono::duration<double>(Clock::now() - start).count();
    const size_t want = before + 2 * static_cast<size_t>(notes);
    // Until everything is in, or nothing more came for a second.
    size_t seen = dataBytes;
    auto last = Clock::now(), done = last;
    while (seen < want && Clock::now() - last < 1s) {
      std::this_thread::sleep_for(1ms);
      if (dataBytes != seen) seen = dataBytes, last = done = Clock::now();
    }
    if (seen >= want) done = Clock::now();
    const size_t got = (seen - before) / 2;
    const double seconds = std::chrono::duration<double>(done - start).count();
    const uint32_t lost = NetworkLost(*watch);
    const int full = pair.b.CountDiagnostics("full Portavix-fifo");
    // A's port takes messages only as fast as A's service reads them: the
    // written rate can stay below the offered one.
    std::printf("  throughput offered %6.0f/s written %6.0f/s   %6zu of %d arrived (%-7s)   "
                "%6.0f messages/s   RTP packets lost %u, port full %d\n",
                rate, notes / writing, got, notes,
                got >= static_cast<size_t>(notes) ? "no loss" : "LOSS",
                static_cast<double>(got) / seconds, lost - lostBefore, full - fullBefore);
    lostBefore = lost;
    fullBefore = full;
  }
  stop = true;
  reader.join();
}

void Idle(test::TTestHosts& hosts) {
  Service svc(hosts, "a", 31250);
  bool ok = svc.Up();
  for (int i = 0; ok && i < 4; ++i)
    ok = svc.AddSession("S" + std::to_string(i), static_cast<uint16_t>(5004 + 2 * i));
  const std::string proc = ok ? svc.Proc() : "";
  if (proc.empty()) {
    std::printf("  idle: the service with 4 sessions did not come up\n");
    return;
  }
  // Past the start-up of the sessions: the DNS-SD probes and first announcements.
  std::this_thread::sleep_for(5s);
  const double before = bench::CpuSeconds(proc);
  const auto start = Clock::now();
  std::this_thread::sleep_for(10s);
  const double used = bench::CpuSeconds(proc) - before;
  const double wall = std::chrono::duration<double>(Clock::now() - start).count();
  // /proc counts CPU time in clock ticks.
  std::printf("  idle    4 active sessions: %.0f ms CPU in %.1f s = %.2f %% of one core "
              "(tick %.0f ms); resident %ld KiB\n",
              1000 * used, wall, 100 * used / wall,
              1000.0 / static_cast<double>(sysconf(_SC_CLK_TCK)), bench::RssKiB(proc));
}

void Memory(test::TTestHosts& hosts) {
  Service answering(hosts, "a", 31250), inviting(hosts, "b", 31250);
  bool ok = answering.Up() && inviting.Up();
  const std::string proc = ok ? inviting.Proc() : "";
  const long empty = proc.empty() ? 0 : bench::RssKiB(proc);
  for (int i = 0; ok && i < 40; ++i)
    ok = answering.AddSession("H" + std::to_string(i), static_cast<uint16_t>(5004 + 2 * i));
  for (int s = 0; ok && s < 10; ++s) {
    const std::string name = "G" + std::to_string(s);
    ok = inviting.AddSession(name, static_cast<uint16_t>(5004 + 2 * s));
    for (int p = 0; ok && p < 4; ++p) {
      const int h = s * 4 + p;
      const std::string id = "{H" + std::to_string(h) + "}";
      ok = inviting.Ctl({"peer", "set", id, "H" + std::to_string(h), hosts.Address("a"),
                         std::to_string(5004 + 2 * h)}) &&
           inviting.Ctl({"connect", name, id});
    }
  }
  const bool connected = ok && inviting.WaitReady(40, 60s);
  std::this_thread::sleep_for(2s);
  std::printf("  memory  10 sessions x 4 participants %s: resident %ld KiB (%ld KiB with no "
              "sessions); the 40 answering sessions: %ld KiB\n",
              connected ? "connected" : "NOT all connected", bench::RssKiB(proc), empty,
              bench::RssKiB(answering.Proc()));
}

} // namespace

int main(int argc, char** argv) {
  const std::string what = argc > 1 ? argv[1] : "all";
  const int notes = argc > 2 ? std::atoi(argv[2]) : 0;
  if (what != "latency" && what != "throughput" && what != "idle" && what != "memory" &&
      what != "all") {
    std::fprintf(stderr, "usage: system_bench [latency|throughput|idle|memory|all] [notes]\n");
    return 2;
  }
  std::setvbuf(stdout, nullptr, _IOLBF, 0); // each figure as soon as it is known
  std::string why;
  if (!test::TTestHosts::Available(&why)) {
    std::fprintf(stderr, "system_bench needs root for its network namespaces: %s\n", why.c_str());
    return 77;
  }
  try {
    // Both services and every process started in the hosts end with this object.
    test::TTestHosts hosts;
    hosts.Add("a");
    hosts.Add("b");
    std::printf("orvanetsvc, two processes in two network namespaces\n");
    if (what == "latency" || what == "all") Latency(hosts, notes > 0 ? notes : 2000);
    if (what == "throughput" || what == "all") Throughput(hosts, notes > 0 ? notes : 100000);
    if (what == "idle" || what == "all") Idle(hosts);
    if (what == "memory" || what == "all") Memory(hosts);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "system_bench: %s\n", e.what());
    return 1;
  }
  return 0;
}
