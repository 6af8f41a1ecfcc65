#pragma once
// The service's time base: ticks since the clock was made, never decreasing.
// With sub-resolution 10 a tick is 100 microseconds (10,000 per second).

#include <atomic>
#include <cstdint>
#include <functional>

namespace orvanet {

class tMIDIClock {
public:
  // A counter and its frequency in counts per second. The default reads
  // CLOCK_MONOTONIC in nanoseconds; tests pass a counter they step by hand.
  using tCounter = std::function<int64_t()>;

  explicit tMIDIClock(int32_t SubResolution = 10, tCounter counter = {},
                      int64_t frequency = 1'000'000'000);
  tMIDIClock(const tMIDIClock&) = delete;
  tMIDIClock& operator=(const tMIDIClock&) = delete;
  virtual ~tMIDIClock() = default;

  // Current time in ticks; any thread.
  int64_t GetTick();
  // Ticks per second.
  int64_t TicksPerSecond() const { return fSubResolution; }

  // CLOCK_MONOTONIC in nanoseconds.
  static int64_t MonotonicNanoseconds();

private:
  tCounter fCounter;
  int64_t fOffset;
  std::atomic<int64_t> fLastTick;
  int64_t fDivider;
  int32_t fSubResolution;
};

} // namespace orvanet
