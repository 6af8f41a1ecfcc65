// Engine benchmarks on the loopback interface, two engines in one process:
//   latency     note written to session A's virtual port until session B plays
//               it to its virtual port: p50, p99, max; idle and with both
//               cores loaded
//   throughput  messages per second from A to B with pacing off, without loss
//   idle        CPU of 4 active sessions without traffic
//   memory      resident memory with 10 sessions of 4 participants each
// Usage: engine_bench [latency|throughput|idle|memory|all]

#include "../common/BenchStats.h"
#include "engine/OrvanetSession.h"
#include "engine/OrvanetSessionController.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

using namespace orvanet;
using bench::CpuSeconds;
using bench::Percentile;
using bench::RssKiB;
using Clock = std::chrono::steady_clock;

namespace {

// A driver whose ports record when each message was played.
class BenchDriver : public IVirtualPortDriver {
public:
  std::mutex lock;
  std::condition_variable changed;
  std::map<std::string, tDataCallback> callbacks;
  std::map<std::string, std::vector<Clock::time_point>> played;

  class Port : public IPort {
  public:
    Port(BenchDriver& d, std::string n) : driver(d), name(std::move(n)) {}
    ~Port() override {
      std::lock_guard g(driver.lock);
      driver.callbacks.erase(name);
    }
    bool SendData(const uint8_t*, size_t, uint32_t&) override {
      const auto now = Clock::now();
      std::lock_guard g(driver.lock);
      driver.played[name].push_back(now);
      driver.changed.notify_all();
      return true;
    }
    BenchDriver& driver;
    std::string name;
  };
  std::unique_ptr<IPort> CreatePort(const std::string& name, tDataCallback cb, uint32_t,
                                    uint32_t&) override {
    std::lock_guard g(lock);
    callbacks[name] = std::move(cb);
    return std::make_unique<Port>(*this, name);
  }
  std::string GetVersionText() override { return "bench"; }
  std::string GetLibraryPath() override { return {}; }
  std::string ErrorText(uint32_t c) override { return std::to_string(c); }

  void Write(const std::string& name, const std::vector<uint8_t>& bytes) {
    tDataCallback cb;
    {
      std::lock_guard g(lock);
      cb = callbacks[name];
    }
    if (cb) cb(bytes.data(), bytes.size());
  }
  size_t WaitPlayed(const std::string& name, size_t count, std::chrono::milliseconds timeout) {
    std::unique_lock g(lock);
    changed.wait_for(g, timeout, [&] { return played[name].size() >= count; });
    return played[name].size();
  }
};

struct Engine {
  std::shared_ptr<BenchDriver> driver = std::make_shared<BenchDriver>();
  std::unique_ptr<TOrvanetSessionController> controller;
  std::atomic<int> activated{0};
  Engine() {
    tControllerOptions options;
    options.services = NullEngineServices(); // nothing on the machine's network but loopback
    options.services.virtualPorts = driver;
    options.raisePriority = false;
    const char* level = std::getenv("BENCH_DIAG");
    if (!level) options.debugOutput = [](std::string_view) {};
    controller = std::make_unique<TOrvanetSessionController>(
        0, "B", level ? static_cast<DiagLevel>(std::atoi(level)) : DIAG_NONE, "", options);
    controller->OnSessionPeerCheck = [](auto&, const std::string& n, const std::string&, uint16_t) {
      return "{" + n + "}";
    };
    controller->OnSessionPeerActivated = [this](auto&, const std::string&, const std::string&,
                                                const std::string&) { ++activated; };
    controller->SetEnabled(true);
  }
  uint16_t AddSession(const std::string& name, uint16_t port) {
    std::string n = name;
    controller->SessionAdd(n);
    controller->SessionPortSet(n, port);
    controller->SessionEnable(n, true);
    return controller->FindSession(n)->TmpPort();
  }
};

uint16_t BasePort() {
  std::mt19937 r{std::random_device{}()};
  return static_cast<uint16_t>(30000 + 200 * std::uniform_int_distribution<int>(0, 100)(r));
}

bool WaitFor(const std::atomic<int>& v, int n, std::chrono::seconds timeout) {
  const auto end = Clock::now() + timeout;
  while (v < n && Clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return v >= n;
}

// A and B connected: B invites A's session "A" as a manual participant.
struct Pair {
  Engine a, b;
  bool ok;
  explicit Pair(uint32_t bitrate) {
    const uint16_t base = BasePort();
    a.controller->SetVMStandardBitrate(bitrate);
    b.controller->SetVMStandardBitrate(bitrate);
    const uint16_t portA = a.AddSession("A", base);
    b.AddSession("B", base + 40);
    b.controller->SessionPeerConnectManual("B", "A", "127.0.0.1", portA, "{A}");
    ok = WaitFor(a.activated, 1, std::chrono::seconds(20)) &&
         WaitFor(b.activated, 1, std::chrono::seconds(20));
    // Until the first clock exchange B does not know A's clock, and A's
    // timestamps would be taken as they are.
    const auto end = Clock::now() + std::chrono::seconds(10);
    int64_t latency = -1;
    while (ok && latency < 0 && Clock::now() < end) {
      b.controller->SessionPeerGetLatency("B", "{A}", latency);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ok = ok && latency >= 0;
  }
};

void Latency(bool loaded) {
  Pair pair(31250);
  if (!pair.ok) {
    std::printf("latency: no connection\n");
    return;
  }
  std::atomic<bool> stop{false};
  std::vector<std::thread> load;
  if (loaded)
    for (unsigned i = 0; i < std::thread::hardware_concurrency(); ++i)
      load.emplace_back([&] {
        volatile uint64_t x = 0;
        while (!stop) x = x + 1;
      });
  std::vector<double> ms;
  const int n = 2000;
  for (int i = 0; i < n; ++i) {
    const auto start = Clock::now();
    pair.a.driver->Write("A", {0x90, static_cast<uint8_t>(i & 0x7F), 0x40});
    if (pair.b.driver->WaitPlayed("B", static_cast<size_t>(i + 1), std::chrono::seconds(2)) <
        static_cast<size_t>(i + 1))
      break;
    std::lock_guard g(pair.b.driver->lock);
    ms.push_back(
        std::chrono::duration<double, std::milli>(pair.b.driver->played["B"].back() - start)
            .count());
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  stop = true;
  for (auto& t : load) t.join();
  if (ms.empty()) return;
  std::printf("latency %-6s: %zu notes  p50 %.3f ms  p99 %.3f ms  max %.3f ms\n",
              loaded ? "loaded" : "idle", ms.size(), Percentile(ms, 0.5), Percentile(ms, 0.99),
              *std::max_element(ms.begin(), ms.end()));
}

int argc_n = 100000;

// Offers `n` notes at `rate` messages per second; returns how many arrived.
size_t Offer(Pair& pair, int n, double rate, size_t already) {
  const auto start = Clock::now();
  for (int i = 0; i < n; ++i) {
    if ((i & 63) == 0) {
      const auto due = start + std::chrono::duration_cast<Clock::duration>(
                                   std::chrono::duration<double>(i / rate));
      std::this_thread::sleep_until(due);
    }
    pair.a.driver->Write("A", {0x90, static_cast<uint8_t>(i & 0x7F), 0x40});
  }
  return pair.b.driver->WaitPlayed("B", already + static_cast<size_t>(n), std::chrono::seconds(5)) -
         already;
}

void Throughput() {
  Pair pair(0); // a peer that announces no limit: no pacing
  if (!pair.ok) {
    std::printf("throughput: no connection\n");
    return;
  }
  size_t total = 0;
  for (const double rate : {50000.0, 100000.0, 150000.0, 200000.0, 300000.0}) {
    const auto start = Clock::now();
    const size_t got = Offer(pair, argc_n, rate, total);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    total += got;
    std::printf("throughput: offered %6.0f/s: %zu of %d arrived (%s), %.0f messages/s\n", rate, got,
                argc_n, got == static_cast<size_t>(argc_n) ? "no loss" : "LOSS",
                static_cast<double>(got) / seconds);
    if (got < static_cast<size_t>(argc_n)) {
      // Resynchronise the count after a loss.
      std::this_thread::sleep_for(std::chrono::seconds(1));
      std::lock_guard g(pair.b.driver->lock);
      total = pair.b.driver->played["B"].size();
    }
  }
}

void Idle() {
  Engine e;
  const uint16_t base = BasePort();
  for (int i = 0; i < 4; ++i)
    e.AddSession("S" + std::to_string(i), static_cast<uint16_t>(base + 2 * i));
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const double before = CpuSeconds();
  const auto start = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(10));
  const double used = CpuSeconds() - before;
  const double wall = std::chrono::duration<double>(Clock::now() - start).count();
  std::printf("idle: 4 active sessions, %.3f s CPU in %.1f s = %.2f %% of one core\n", used, wall,
              100 * used / wall);
}

void Memory() {
  const long before = RssKiB();
  Engine hosts, guests;
  const uint16_t base = BasePort();
  // 10 sessions of 4 participants: each guest session invites 4 host sessions.
  std::vector<uint16_t> hostPorts;
  for (int i = 0; i < 40; ++i)
    hostPorts.push_back(
        hosts.AddSession("H" + std::to_string(i), static_cast<uint16_t>(base + 2 * i)));
  for (int s = 0; s < 10; ++s) {
    const std::string name = "G" + std::to_string(s);
    guests.AddSession(name, static_cast<uint16_t>(base + 100 + 2 * s));
    for (int p = 0; p < 4; ++p)
      guests.controller->SessionPeerConnectManual(
          name, "H" + std::to_string(s * 4 + p), "127.0.0.1",
          hostPorts[static_cast<size_t>(s * 4 + p)], "{" + std::to_string(p) + "}");
  }
  const bool ok = WaitFor(guests.activated, 40, std::chrono::seconds(60));
  std::printf("memory: 10 sessions x 4 participants %s; resident %ld KiB (%ld KiB before; the "
              "process also holds the 40 answering sessions)\n",
              ok ? "connected" : "NOT all connected", RssKiB(), before);
}

} // namespace

int main(int argc, char** argv) {
  const std::string what = argc > 1 ? argv[1] : "all";
  if (what == "latency" || what == "all") {
    Latency(false);
    Latency(true);
  }
  if (argc > 2) argc_n = std::atoi(argv[2]);
  if (what == "throughput" || what == "all") Throughput();
  if (what == "idle" || what == "all") Idle();
  if (what == "memory" || what == "all") Memory();
  return 0;
}
