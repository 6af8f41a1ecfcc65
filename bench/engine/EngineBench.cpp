// Engine benchmarks on the loopback interface, two engines in one process:
//   latency     note written to session A's virtual port until session B plays
//               it to its virtual port: p50, p99, max; idle and with both
//               cores loaded
//   throughput  messages per second from A to B with pacing off, without loss
//   idle        CPU of 4 active sessions without traffic
//   memory      resident memory with 10 sessions of 4 participants each
// Usage: engine_bench [latency|throughput|idle|memory|all]

#include "../common/BenchStats.h"
#include "BenchEngine.h"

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
using namespace orvanet::bench;

namespace {

// Writes notes into A's port one at a time. Each wait is for B's port to record its (i+1)th play,
// and the time is taken from just before the write to the timestamp SendData stored. A note not
// played within 2 s ends the series.
void Latency(bool loaded) {
  Pair pair(31250);
  if (!pair.ok) {
    std::printf("latency: no connection\n");
    return;
  }
  std::atomic<bool> stop{false};
  std::vector<std::thread> load;
  // One spinning thread per hardware thread. The volatile counter keeps each spin from being
  // removed. If hardware_concurrency reports 0, no load runs.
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
    // A note-on whose key cycles through 0 to 127 with i.
    pair.a.driver->Write("A", {0x90, static_cast<uint8_t>(i & 0x7F), 0x40});
    if (pair.b.driver->WaitPlayed("B", static_cast<size_t>(i + 1), std::chrono::seconds(2)) <
        static_cast<size_t>(i + 1))
      break;
    // B's port appends to played under this same lock.
    std::lock_guard g(pair.b.driver->lock);
    ms.push_back(
        std::chrono::duration<double, std::milli>(pair.b.driver->played["B"].back() - start)
            .count());
    // A 2 ms gap between notes.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  stop = true;
  for (auto& t : load) t.join();
  if (ms.empty()) return;
  std::printf("latency %-6s: %zu notes  p50 %.3f ms  p99 %.3f ms  max %.3f ms\n",
              loaded ? "loaded" : "idle", ms.size(), Percentile(ms, 0.5), Percentile(ms, 0.99),
              *std::max_element(ms.begin(), ms.end()));
}

// Notes offered per rate step in Throughput. main sets it from the second argument.
int argc_n = 100000;

// Offers `n` notes at `rate` messages per second; returns how many arrived.
size_t Offer(Pair& pair, int n, double rate, size_t already) {
  const auto start = Clock::now();
  for (int i = 0; i < n; ++i) {
    // Every 64 notes, the writer sleeps until note i is due at i / rate seconds, and the 63 notes
    // between are written back to back. For example, at 100000 per second, note 6400 is due 64 ms
    // after start.
    if ((i & 63) == 0) {
      const auto due = start + std::chrono::duration_cast<Clock::duration>(
                                   std::chrono::duration<double>(i / rate));
      std::this_thread::sleep_until(due);
    }
    pair.a.driver->Write("A", {0x90, static_cast<uint8_t>(i & 0x7F), 0x40});
  }
  // B's played count accumulates over all steps of one pair, so the earlier total is subtracted.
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
    // After a loss, late arrivals get a second to land. The total is then re-read from B's actual
    // count, so the next step's target starts from what really arrived.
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
  // A second to settle before measuring. CpuSeconds covers the whole process, including the
  // sessions' threads.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const double before = CpuSeconds();
  const auto start = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(10));
  const double used = CpuSeconds() - before;
  const double wall = std::chrono::duration<double>(Clock::now() - start).count();
  // For example, 0.05 s of CPU in 10 s prints 0.50 % of one core.
  std::printf("idle: 4 active sessions, %.3f s CPU in %.1f s = %.2f %% of one core\n", used, wall,
              100 * used / wall);
}

void Memory() {
  const long before = RssKiB();
  Engine hosts, guests;
  const uint16_t base = BasePort();
  // 10 sessions of 4 participants: each guest session invites 4 host sessions.
  std::vector<uint16_t> hostPorts;
  // Host sessions take ports from base in steps of 2, up to base + 78. Guests start at base + 100,
  // so the ranges do not meet.
  for (int i = 0; i < 40; ++i)
    hostPorts.push_back(
        hosts.AddSession("H" + std::to_string(i), static_cast<uint16_t>(base + 2 * i)));
  for (int s = 0; s < 10; ++s) {
    const std::string name = "G" + std::to_string(s);
    guests.AddSession(name, static_cast<uint16_t>(base + 100 + 2 * s));
    // Guest Gs invites hosts H(4s) to H(4s+3); G1, for example, invites H4 to H7. The participant
    // ids "{0}" to "{3}" repeat across guests.
    for (int p = 0; p < 4; ++p)
      guests.controller->SessionPeerConnectManual(
          name, "H" + std::to_string(s * 4 + p), "127.0.0.1",
          hostPorts[static_cast<size_t>(s * 4 + p)], "{" + std::to_string(p) + "}");
  }
  // All 40 invitations must be activated on the guest engine.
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
  // The count is read after the latency runs, which do not use it.
  if (argc > 2) argc_n = std::atoi(argv[2]);
  if (what == "throughput" || what == "all") Throughput();
  if (what == "idle" || what == "all") Idle();
  if (what == "memory" || what == "all") Memory();
  return 0;
}
