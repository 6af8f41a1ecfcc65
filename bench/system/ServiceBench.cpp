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
//   compare-build
//               latency as above, beside that of another build's services
//               (ORVANET_OTHER_BUILD: the folder of its orvanetsvc and
//               libportavix.so.1), note by note; not part of "all"
//   compare-rtpmidid
//               latency as above, beside that of two rtpmidid-peer programs
//               (rtpmidid's session library) in the same two hosts, driven
//               through their standard input and output; not part of "all"
// Usage: system_bench [latency|throughput|idle|memory|compare-build|compare-rtpmidid|all]
//        [notes]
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
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <poll.h>
#include <pthread.h>
#include <regex>
#include <sstream>
#include <stdexcept>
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

// The programs a service runs: this build's, or another build's for a
// comparison.
struct Build {
  std::string svc = ORVANETSVC_PATH;
  std::string portavix = ORVANET_PORTAVIX_PATH;
};

// One orvanetsvc process in a host, with its own state, socket name and ports.
class Service {
public:
  Service(test::TTestHosts& hosts, std::string host, uint32_t bitrate, Build build = {})
      : fHosts(hosts), fHost(std::move(host)), fSvc(build.svc) {
    const std::string base = hosts.Dir() + "/" + fHost + std::to_string(++fCount);
    fStateDir = base + "-state";
    fLoopDir = base + "-ports";
    ::mkdir(fStateDir.c_str(), 0700);
    ::mkdir(fLoopDir.c_str(), 0700);
    fPipe = "ovbench-" + std::to_string(::getpid()) + "-" + fHost + std::to_string(fCount);
    fProcess =
        hosts.Spawn(fHost, {"env", "ORVANET_PIPE=" + fPipe, "ORVANET_PORTAVIX=" + build.portavix,
                            "ORVANET_LOOPBACK_DIR=" + fLoopDir, fSvc, "--state-dir", fStateDir});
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
      fProc = test::ProcOf(fSvc + " --state-dir " + fStateDir + " ");
    return fProc;
  }

private:
  test::TTestHosts& fHosts;
  std::string fHost, fSvc, fStateDir, fLoopDir, fPipe, fProc;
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
  Pair(test::TTestHosts& hosts, uint32_t bitrate, Build build = {}, uint16_t port = 5004)
      : a(hosts, "a", bitrate, build), b(hosts, "b", bitrate, build) {
    ok = a.Up() && b.Up() && a.AddSession("A", port) && b.AddSession("B", port) &&
         b.Ctl({"peer", "set", "{A}", "A", hosts.Address("a"), std::to_string(port)}) &&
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

// One note from the sending application until the receiving one has it;
// false when it did not arrive within a second.
using NoteTrip = std::function<bool(uint8_t note)>;

struct LatencyFigures {
  std::vector<double> ms;
  int lost = 0;
};

// Each note goes through every path in turn, so that all see the same load.
std::vector<LatencyFigures> MeasureNotes(int notes, const std::vector<NoteTrip>& trips) {
  std::vector<LatencyFigures> f(trips.size());
  for (int i = 0; i < notes; ++i)
    for (size_t t = 0; t < trips.size(); ++t) {
      const auto start = Clock::now();
      if (!trips[t](static_cast<uint8_t>(i & 0x7F))) {
        ++f[t].lost;
        continue;
      }
      f[t].ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
      std::this_thread::sleep_for(2ms);
    }
  return f;
}

double Max(const std::vector<double>& v) {
  return v.empty() ? 0.0 : *std::max_element(v.begin(), v.end());
}

void PrintLatency(const char* who, bool loaded, const LatencyFigures& f) {
  std::printf("  latency %-10s %-7s %6zu notes %3d lost   p50 %7.3f ms   p99 %7.3f ms   max %7.3f "
              "ms\n",
              who, loaded ? "loaded" : "idle", f.ms.size(), f.lost, bench::Percentile(f.ms, 0.5),
              bench::Percentile(f.ms, 0.99), Max(f.ms));
}

// Note on written to A's virtual port, read by the application on B's port.
NoteTrip ServiceTrip(Pair& pair) {
  return [&pair](uint8_t note) {
    pair.appA->Write({0x90, note, 0x40});
    // Anything else than this note would be a late one from before.
    std::optional<TLoopbackApplication::Bytes> got;
    while ((got = pair.appB->Read(1s)) && (got->size() < 2 || (*got)[got->size() - 2] != note)) {
    }
    return got.has_value();
  };
}

void Latency(test::TTestHosts& hosts, int notes) {
  Pair pair(hosts, 31250); // the default bitrate, as a user has it
  if (!pair.ok) return;
  const NoteTrip trip = ServiceTrip(pair);
  for (const bool loaded : {false, true}) {
    std::optional<CpuLoad> load;
    if (loaded) load.emplace();
    const LatencyFigures f = MeasureNotes(notes, {trip}).front();
    load.reset();
    PrintLatency("orvanetsvc", loaded, f);
  }
}

// rtpmidid-peer (rtpmidid's session library under a small program) in a host,
// its standard input and output FIFOs that this process writes and reads.
class RtpmididPeer {
public:
  RtpmididPeer(test::TTestHosts& hosts, const std::string& host,
               const std::vector<std::string>& args)
      : fName(host) {
    const std::string base = hosts.Dir() + "/rtpmidid-" + host;
    const std::string in = base + ".in", out = base + ".out";
    if (::mkfifo(in.c_str(), 0600) != 0 || ::mkfifo(out.c_str(), 0600) != 0)
      throw std::runtime_error("mkfifo " + base);
    // Read and write both: opening never blocks and the pipes stay open.
    fIn = ::open(in.c_str(), O_RDWR | O_CLOEXEC);
    fOut = ::open(out.c_str(), O_RDWR | O_CLOEXEC);
    std::vector<std::string> argv = {"sh", "-c", "exec \"$@\" <'" + in + "' >'" + out + "'", "peer",
                                     RtpmididPeerPath()};
    argv.insert(argv.end(), args.begin(), args.end());
    fProcess = hosts.Spawn(host, argv);
  }
  ~RtpmididPeer() {
    fProcess->Stop(SIGTERM);
    ::close(fIn);
    ::close(fOut);
  }
  RtpmididPeer(const RtpmididPeer&) = delete;
  RtpmididPeer& operator=(const RtpmididPeer&) = delete;

  // The program, where the build of the interoperability tests puts it.
  static std::string RtpmididPeerPath() {
    const char* path = std::getenv("ORVANET_RTPMIDID_PEER");
    return path ? path : ORVANET_RTPMIDID_PEER;
  }

  bool Say(const std::string& line) {
    const std::string text = line + "\n";
    return ::write(fIn, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  }

  // The next line of output, without its newline; nothing when none came in time.
  std::optional<std::string> Line(std::chrono::milliseconds timeout) {
    const auto end = Clock::now() + timeout;
    for (;;) {
      if (const auto nl = fBuffer.find('\n'); nl != std::string::npos) {
        std::string line = fBuffer.substr(0, nl);
        fBuffer.erase(0, nl + 1);
        return line;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
      pollfd p{fOut, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count()) + 1) <= 0) return {};
      char buf[4096];
      const ssize_t n = ::read(fOut, buf, sizeof buf);
      if (n <= 0) return {};
      fBuffer.append(buf, static_cast<size_t>(n));
    }
  }

  // Waits for a line that starts with `prefix`, passing over others.
  bool WaitFor(const std::string& prefix, std::chrono::seconds timeout) {
    const auto end = Clock::now() + timeout;
    while (Clock::now() < end)
      if (const auto line =
              Line(std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()));
          line && line->rfind(prefix, 0) == 0)
        return true;
    std::printf("  rtpmidid-peer in %s: no \"%s\"; its other output:\n%s\n", fName.c_str(),
                prefix.c_str(), fProcess->Output().c_str());
    return false;
  }

private:
  std::string fName, fBuffer;
  int fIn = -1, fOut = -1;
  std::unique_ptr<test::TTestProcess> fProcess;
};

// Note on said to the peer in host a, printed by the peer in host b: the same
// path as through the services, a local pipe at either end of the network.
NoteTrip RtpmididTrip(RtpmididPeer& a, RtpmididPeer& b) {
  return [&a, &b](uint8_t note) {
    char send[16], want[16];
    std::snprintf(send, sizeof send, "SEND 90%02X40", note);
    std::snprintf(want, sizeof want, "MIDI 90 %02x 40", note);
    if (!a.Say(send)) return false;
    std::optional<std::string> line;
    while ((line = b.Line(1s)) && *line != want) {
    }
    return line.has_value();
  };
}

// Our two services and two rtpmidid peers side by side, connected the same way
// (b invites a); each note goes through one pair, then the other.
void CompareRtpmidid(test::TTestHosts& hosts, int notes) {
  if (::access(RtpmididPeer::RtpmididPeerPath().c_str(), X_OK) != 0) {
    std::printf("  rtpmidid-peer not built: %s (build the target rtpmidid_peer, or set "
                "ORVANET_RTPMIDID_PEER)\n",
                RtpmididPeer::RtpmididPeerPath().c_str());
    return;
  }
  Pair pair(hosts, 31250);
  if (!pair.ok) return;
  RtpmididPeer a(hosts, "a", {"serve", "PeerA", "5010"});
  if (!a.WaitFor("READY", 30s)) return;
  RtpmididPeer b(hosts, "b", {"connect", "PeerB", hosts.Address("a"), "5010"});
  if (!b.WaitFor("CONNECTED", 30s)) return;
  const NoteTrip ours = ServiceTrip(pair), theirs = RtpmididTrip(a, b);
  // Past the session start and the first clock exchanges on both sides.
  std::this_thread::sleep_for(2s);
  MeasureNotes(50, {ours, theirs});
  for (const bool loaded : {false, true}) {
    std::optional<CpuLoad> load;
    if (loaded) load.emplace();
    const auto f = MeasureNotes(notes, {ours, theirs});
    load.reset();
    const LatencyFigures &o = f[0], &r = f[1];
    PrintLatency("orvanetsvc", loaded, o);
    PrintLatency("rtpmidid", loaded, r);
    const auto ratio = [](double x, double y) { return y > 0 ? x / y : 0.0; };
    std::printf("  ratio   %-7s p50 %.2f   p99 %.2f   max %.2f   (target: at most 2)\n",
                loaded ? "loaded" : "idle",
                ratio(bench::Percentile(o.ms, 0.5), bench::Percentile(r.ms, 0.5)),
                ratio(bench::Percentile(o.ms, 0.99), bench::Percentile(r.ms, 0.99)),
                ratio(Max(o.ms), Max(r.ms)));
  }
}

// This build's services beside another build's (its orvanetsvc and
// libportavix.so.1 in `dir`), each note through one pair, then the other, so
// that both see the same load: a before and after on a busy machine.
void CompareBuild(test::TTestHosts& hosts, int notes, const std::string& dir) {
  Pair ours(hosts, 31250);
  Pair theirs(hosts, 31250, Build{dir + "/orvanetsvc", dir + "/libportavix.so.1"}, 5104);
  if (!ours.ok || !theirs.ok) return;
  const NoteTrip mine = ServiceTrip(ours), other = ServiceTrip(theirs);
  MeasureNotes(50, {mine, other});
  for (const bool loaded : {false, true}) {
    std::optional<CpuLoad> load;
    if (loaded) load.emplace();
    const auto f = MeasureNotes(notes, {mine, other});
    load.reset();
    PrintLatency("this build", loaded, f[0]);
    PrintLatency("other", loaded, f[1]);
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
  const std::string procA = pair.a.Proc(), procB = pair.b.Proc();
  for (const double rate : {50000.0, 100000.0, 150000.0, 200000.0, 300000.0}) {
    const size_t before = dataBytes;
    // CPU time per message: what the path costs, whatever else the machine does.
    const double cpuA = bench::CpuSeconds(procA), cpuB = bench::CpuSeconds(procB);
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
    const double perA = 1e6 * (bench::CpuSeconds(procA) - cpuA) / notes,
                 perB = 1e6 * (bench::CpuSeconds(procB) - cpuB) / notes;
    std::printf(
        "  throughput offered %6.0f/s written %6.0f/s   %6zu of %d arrived (%-7s)   "
        "%6.0f messages/s   RTP packets lost %u, port full %d   CPU/message: sender "
        "%.2f us, receiver %.2f us\n",
        rate, notes / writing, got, notes, got >= static_cast<size_t>(notes) ? "no loss" : "LOSS",
        static_cast<double>(got) / seconds, lost - lostBefore, full - fullBefore, perA, perB);
    lostBefore = lost;
    fullBefore = full;
  }
  stop = true;
  reader.join();
}

// Per thread of a process: its name, the CPU time it ran (nanoseconds, from
// schedstat, finer than the clock ticks of stat) and how often it was switched
// in (each wake-up is one).
struct ThreadTimes {
  std::string name;
  uint64_t cpuNs = 0;
  long switches = 0;
};
std::map<std::string, ThreadTimes> ThreadsOf(const std::string& proc) {
  std::map<std::string, ThreadTimes> threads;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator(proc + "/task", ec)) {
    const std::string dir = task.path().string();
    ThreadTimes& t = threads[task.path().filename().string()];
    t.name = ReadAll(dir + "/comm");
    if (!t.name.empty() && t.name.back() == '\n') t.name.pop_back();
    std::istringstream(ReadAll(dir + "/schedstat")) >> t.cpuNs;
    t.switches = bench::StatusField(dir, "voluntary_ctxt_switches") +
                 bench::StatusField(dir, "nonvoluntary_ctxt_switches");
  }
  return threads;
}

// Resident memory, anonymous and file-backed, and the number of threads: the
// loopback port driver of these hosts runs one a port (the ALSA driver one for
// all), so those are told apart.
int DriverThreads(const std::string& proc) {
  int driver = 0;
  for (const auto& [tid, t] : ThreadsOf(proc)) driver += t.name == "PortavixLoop";
  return driver;
}
std::string MemoryFigures(const std::string& proc) {
  const int driver = DriverThreads(proc);
  char line[200];
  std::snprintf(line, sizeof line,
                "resident %ld KiB (anonymous %ld, files %ld), %ld threads + %d of the loopback "
                "port driver",
                bench::RssKiB(proc), bench::StatusField(proc, "RssAnon"),
                bench::StatusField(proc, "RssFile"), bench::StatusField(proc, "Threads") - driver,
                driver);
  return line;
}

// CPU and wake-ups of the service behind `proc` over ten seconds, in all and
// per thread (those that lived through the whole interval).
void MeasureIdle(const std::string& what, const std::string& proc) {
  // Past the start-up of the sessions: the DNS-SD probes and first announcements.
  std::this_thread::sleep_for(5s);
  const auto threadsBefore = ThreadsOf(proc);
  const double before = bench::CpuSeconds(proc);
  const auto start = Clock::now();
  std::this_thread::sleep_for(10s);
  const double ticks = bench::CpuSeconds(proc) - before;
  const double wall = std::chrono::duration<double>(Clock::now() - start).count();
  const auto threadsAfter = ThreadsOf(proc);
  double ms = 0, wakes = 0;
  std::string lines;
  for (const auto& [tid, after] : threadsAfter) {
    const auto b = threadsBefore.find(tid);
    if (b == threadsBefore.end()) continue;
    const double threadMs = static_cast<double>(after.cpuNs - b->second.cpuNs) / 1e6;
    const double threadWakes = static_cast<double>(after.switches - b->second.switches) / wall;
    ms += threadMs;
    wakes += threadWakes;
    if (threadWakes == 0 && threadMs == 0) continue;
    char line[120];
    std::snprintf(line, sizeof line, "          %-16s %8.3f ms CPU, %6.1f wake-ups/s\n",
                  after.name.c_str(), threadMs, threadWakes);
    lines += line;
  }
  // stat counts in clock ticks: the coarse figure beside the per-thread sum.
  std::printf("  idle    %s: %.1f ms CPU in %.1f s = %.3f %% of one core (%.0f ms in clock "
              "ticks), %.1f wake-ups/s; %s\n%s",
              what.c_str(), ms, wall, ms / wall / 10, 1000 * ticks, wakes,
              MemoryFigures(proc).c_str(), lines.c_str());
}

void Idle(test::TTestHosts& hosts) {
  {
    Service svc(hosts, "a", 31250);
    bool ok = svc.Up();
    for (int i = 0; ok && i < 4; ++i)
      ok = svc.AddSession("S" + std::to_string(i), static_cast<uint16_t>(5004 + 2 * i));
    const std::string proc = ok ? svc.Proc() : "";
    if (proc.empty())
      std::printf("  idle: the service with 4 sessions did not come up\n");
    else
      MeasureIdle("4 active sessions", proc);
  }
  // The same with a connected participant each: clock exchanges and the MIDI scheduler.
  Service answering(hosts, "a", 31250), inviting(hosts, "b", 31250);
  bool ok = answering.Up() && inviting.Up();
  for (int i = 0; ok && i < 4; ++i) {
    const std::string n = std::to_string(i);
    const auto port = static_cast<uint16_t>(5004 + 2 * i);
    ok = answering.AddSession("H" + n, port) && inviting.AddSession("G" + n, port) &&
         inviting.Ctl(
             {"peer", "set", "{H" + n + "}", "H" + n, hosts.Address("a"), std::to_string(port)}) &&
         inviting.Ctl({"connect", "G" + n, "{H" + n + "}"});
  }
  const std::string proc = ok && inviting.WaitReady(4, 60s) ? inviting.Proc() : "";
  if (proc.empty())
    std::printf("  idle: 4 sessions with a participant each did not connect\n");
  else
    MeasureIdle("4 sessions, a participant each", proc);
}

// The `count` mappings that hold the most resident memory, from smaps.
void PrintLargestMappings(const std::string& proc, size_t count) {
  struct Mapping {
    std::string name;
    long sizeKiB = 0, rssKiB = 0;
  };
  std::vector<Mapping> maps;
  std::istringstream lines(ReadAll(proc + "/smaps"));
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    std::string first;
    fields >> first;
    if (first.find('-') != std::string::npos && first.back() != ':') {
      // "start-end perms offset dev inode [name]"
      std::string perms, offset, dev, inode, name;
      fields >> perms >> offset >> dev >> inode;
      std::getline(fields >> std::ws, name);
      maps.push_back({(name.empty() ? "(anonymous " + perms + ")" : name), 0, 0});
    } else if (!maps.empty() && first == "Size:") {
      fields >> maps.back().sizeKiB;
    } else if (!maps.empty() && first == "Rss:") {
      fields >> maps.back().rssKiB;
    }
  }
  std::sort(maps.begin(), maps.end(),
            [](const Mapping& x, const Mapping& y) { return x.rssKiB > y.rssKiB; });
  for (size_t i = 0; i < std::min(count, maps.size()); ++i)
    std::printf("          %6ld KiB resident of %7ld KiB  %s\n", maps[i].rssKiB, maps[i].sizeKiB,
                maps[i].name.c_str());
}

void Memory(test::TTestHosts& hosts) {
  Service answering(hosts, "a", 31250), inviting(hosts, "b", 31250);
  bool ok = answering.Up() && inviting.Up();
  const std::string proc = ok ? inviting.Proc() : "";
  if (proc.empty()) {
    std::printf("  memory: the services did not come up\n");
    return;
  }
  std::printf("  memory  no sessions: %s\n", MemoryFigures(proc).c_str());
  for (int i = 0; ok && i < 40; ++i)
    ok = answering.AddSession("H" + std::to_string(i), static_cast<uint16_t>(5004 + 2 * i));
  // Session by session, so that what grows with them shows.
  bool connected = ok;
  std::string threads; // the service's own after each session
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
    connected = ok && inviting.WaitReady(4 * (s + 1), 60s);
    threads += " " + std::to_string(bench::StatusField(proc, "Threads") - DriverThreads(proc));
    if (s == 0 || s == 4 || s == 9)
      std::printf("          %2d x 4 %s: %s\n", s + 1, connected ? "connected" : "NOT connected",
                  MemoryFigures(proc).c_str());
  }
  std::this_thread::sleep_for(2s);
  std::printf("  memory  10 sessions x 4 participants %s: %s; the 40 answering sessions: %s\n",
              connected ? "connected" : "NOT all connected", MemoryFigures(proc).c_str(),
              MemoryFigures(answering.Proc()).c_str());
  std::printf("          threads of the service after 1 to 10 sessions x 4:%s\n", threads.c_str());
  std::map<std::string, int> names;
  for (const auto& [tid, t] : ThreadsOf(proc)) ++names[t.name];
  std::printf("          threads:");
  for (const auto& [name, n] : names) std::printf(" %s x%d", name.c_str(), n);
  std::printf("\n");
  PrintLargestMappings(proc, 8);
}
} // namespace

int main(int argc, char** argv) {
  const std::string what = argc > 1 ? argv[1] : "all";
  const int notes = argc > 2 ? std::atoi(argv[2]) : 0;
  if (what != "latency" && what != "throughput" && what != "idle" && what != "memory" &&
      what != "compare-rtpmidid" && what != "compare-build" && what != "all") {
    std::fprintf(stderr, "usage: system_bench "
                         "[latency|throughput|idle|memory|compare-build|compare-rtpmidid|all] "
                         "[notes]\n");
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
    if (what == "compare-rtpmidid") CompareRtpmidid(hosts, notes > 0 ? notes : 2000);
    if (what == "compare-build") {
      const char* other = std::getenv("ORVANET_OTHER_BUILD");
      if (!other) {
        std::fprintf(stderr, "compare-build: ORVANET_OTHER_BUILD names the folder of the other "
                             "build's orvanetsvc and libportavix.so.1\n");
        return 2;
      }
      CompareBuild(hosts, notes > 0 ? notes : 2000, other);
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "system_bench: %s\n", e.what());
    return 1;
  }
  return 0;
}
