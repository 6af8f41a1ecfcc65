// Lateness of scheduled MIDI: 8 event sources, 10,000 events per second spread
// over them, each due 1 to 20 ms after it is queued. Prints p50, p99 and max
// of (delivery time - due time), with the machine otherwise idle and with
// every core kept busy. The "bare" rows show how late a plain real-time thread
// wakes on this machine, the floor under the scheduler's figures.
//
//   scheduler_jitter [seconds per run, default 5]

#include "midi/MIDIScheduler.h"
#include "platform/RealTimePriority.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <pthread.h>
#include <random>
#include <thread>
#include <time.h>
#include <vector>

using namespace orvanet;

namespace {
constexpr int kSources = 8;
constexpr int kEventsPerMs = 10; // 10,000 per second
constexpr int64_t kNsPerTick = 100'000;

int64_t Now() {
  return tMIDIClock::MonotonicNanoseconds();
}

// Moves `next` on by 1 ms and sleeps until then.
void SleepToNextMillisecond(timespec& next) {
  next.tv_nsec += 1'000'000;
  if (next.tv_nsec >= 1'000'000'000) {
    next.tv_nsec -= 1'000'000'000;
    ++next.tv_sec;
  }
  clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr);
}

struct Result {
  std::vector<int64_t> lateness; // ns
  size_t queued = 0;
};

Result RunOnce(int seconds) {
  std::atomic<int64_t> base{-1};
  auto counter = [&base] {
    const int64_t now = Now();
    int64_t expected = -1;
    base.compare_exchange_strong(expected, now);
    return now;
  };
  // Served as in the service: by an event loop on a real-time thread.
  TEventLoop loop;
  std::thread loopThread([&loop] {
    RaiseToRealTime();
    loop.Run();
  });
  struct StopLoop {
    TEventLoop& loop;
    std::thread& thread;
    ~StopLoop() {
      loop.Stop();
      thread.join();
    }
  } stopLoop{loop, loopThread};
  tMIDIScheduler scheduler(10, counter, 1'000'000'000, &loop);
  std::mutex lock;
  Result result;
  result.lateness.reserve(static_cast<size_t>(seconds) * 1000 * kEventsPerMs + 1000);

  std::vector<tMIDIEvents*> sources;
  for (int s = 0; s < kSources; ++s) {
    sources.push_back(scheduler.AddEventSource([&](bool, const tByteArray& d, uint8_t) {
      const int64_t now = Now();
      // The due tick's low 21 bits travel in the message.
      const int64_t low = d[1] | d[2] << 7 | d[3] << 14;
      const int64_t tickNow = (now - base.load()) / kNsPerTick;
      int64_t due = (tickNow & ~int64_t{0x1FFFFF}) | low;
      if (due > tickNow) due -= 0x200000;
      std::lock_guard guard(lock);
      result.lateness.push_back(now - (base.load() + due * kNsPerTick));
    }));
  }

  std::mt19937 random(42);
  std::uniform_int_distribution<int> delay(10, 200); // ticks: 1 to 20 ms
  timespec next{};
  clock_gettime(CLOCK_MONOTONIC, &next);
  for (int ms = 0; ms < seconds * 1000; ++ms) {
    SleepToNextMillisecond(next);
    const int64_t tick = scheduler.GetTick();
    for (int e = 0; e < kEventsPerMs; ++e) {
      const int64_t due = tick + delay(random);
      const tByteArray data{0xF0, static_cast<uint8_t>(due & 0x7F),
                            static_cast<uint8_t>(due >> 7 & 0x7F),
                            static_cast<uint8_t>(due >> 14 & 0x7F), 0xF7};
      sources[static_cast<size_t>(e % kSources)]->AddEvent(data, due);
      ++result.queued;
    }
  }
  // Let the last events come due.
  const int64_t until = Now() + 50'000'000;
  while (Now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  for (auto* s : sources) scheduler.RemoveEventSource(s);
  std::lock_guard guard(lock);
  return result;
}

void Report(const char* label, Result r) {
  auto& v = r.lateness;
  if (v.empty()) {
    std::printf("%-8s no events delivered\n", label);
    return;
  }
  std::sort(v.begin(), v.end());
  auto at = [&](double q) { return v[static_cast<size_t>(q * static_cast<double>(v.size() - 1))]; };
  const int64_t late5 = std::count_if(v.begin(), v.end(), [](int64_t x) { return x > 5'000'000; });
  std::printf("%-8s events %zu/%zu  lateness ms: p50 %.3f  p99 %.3f  max %.3f  (>5 ms: %lld)\n",
              label, v.size(), r.queued, at(0.50) / 1e6, at(0.99) / 1e6, v.back() / 1e6,
              static_cast<long long>(late5));
}

// The floor the machine sets: how late a bare real-time thread wakes from
// 1 ms absolute sleeps, with nothing of the scheduler involved.
Result BareWakeups(int seconds) {
  Result result;
  std::thread sleeper([&] {
    sched_param p{};
    p.sched_priority = 60;
    pthread_setschedparam(pthread_self(), SCHED_FIFO, &p);
    timespec next{};
    clock_gettime(CLOCK_MONOTONIC, &next);
    for (int ms = 0; ms < seconds * 1000; ++ms) {
      SleepToNextMillisecond(next);
      result.lateness.push_back(Now() - (int64_t{next.tv_sec} * 1'000'000'000 + next.tv_nsec));
      ++result.queued;
    }
  });
  sleeper.join();
  return result;
}

bool RealTimePermitted() {
  bool permitted = false;
  std::thread probe([&] {
    sched_param p{};
    p.sched_priority = 1;
    permitted = pthread_setschedparam(pthread_self(), SCHED_FIFO, &p) == 0;
  });
  probe.join();
  return permitted;
}
} // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  std::printf("scheduler_jitter: %d sources, %d events/s, %d s per run, real-time priority %s\n",
              kSources, kEventsPerMs * 1000, seconds, RealTimePermitted() ? "granted" : "refused");
  Report("bare", BareWakeups(seconds));
  Report("idle", RunOnce(seconds));

  std::atomic<bool> stop{false};
  std::vector<std::thread> load;
  for (unsigned i = 0; i < std::max(2u, std::thread::hardware_concurrency()); ++i)
    load.emplace_back([&] {
      volatile uint64_t x = 0;
      while (!stop.load(std::memory_order_relaxed)) x = x + 1;
    });
  Report("bare+ld", BareWakeups(seconds));
  Report("loaded", RunOnce(seconds));
  stop = true;
  for (auto& t : load) t.join();
  return 0;
}
