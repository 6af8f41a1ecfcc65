#pragma once
// Engines for benchmarks on the loopback interface, in one process: a virtual
// port driver that records what it plays, an engine with its controller, and
// a pair of engines where one invites the other.

#include "engine/OrvanetSession.h"
#include "engine/OrvanetSessionController.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace orvanet::bench {

using Clock = std::chrono::steady_clock;

// A driver whose ports record when each message was played.
class BenchDriver : public IVirtualPortDriver {
public:
  std::mutex lock;
  std::condition_variable changed;
  std::map<std::string, tDataCallback> callbacks;
  std::map<std::string, std::vector<Clock::time_point>> played;
  std::map<std::string, size_t> counts; // messages played
  std::map<std::string, size_t> notes;  // of them note-ons
  bool keepTimes = true;                // false: count only

  class Port : public IPort {
  public:
    Port(BenchDriver& d, std::string n) : driver(d), name(std::move(n)) {}
    ~Port() override {
      std::lock_guard g(driver.lock);
      driver.callbacks.erase(name);
    }
    bool SendData(const uint8_t* data, size_t length, uint32_t&) override {
      const auto now = Clock::now();
      std::lock_guard g(driver.lock);
      ++driver.counts[name];
      if (length > 0 && (data[0] & 0xF0) == 0x90) ++driver.notes[name];
      if (driver.keepTimes) driver.played[name].push_back(now);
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

inline uint16_t BasePort() {
  std::mt19937 r{std::random_device{}()};
  return static_cast<uint16_t>(30000 + 200 * std::uniform_int_distribution<int>(0, 100)(r));
}

inline bool WaitFor(const std::atomic<int>& v, int n, std::chrono::seconds timeout) {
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

} // namespace orvanet::bench
