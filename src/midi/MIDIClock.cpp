#include "midi/MIDIClock.h"

#include <time.h>

namespace orvanet {

int64_t tMIDIClock::MonotonicNanoseconds() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

tMIDIClock::tMIDIClock(int32_t SubResolution, tCounter counter, int64_t frequency)
    : fCounter(counter ? std::move(counter) : tCounter(&tMIDIClock::MonotonicNanoseconds)),
      fOffset(fCounter()), fLastTick(fOffset), fDivider(frequency > 0 ? frequency : 1),
      fSubResolution(SubResolution * 1000) {}

int64_t tMIDIClock::GetTick() {
  int64_t now = fCounter();
  int64_t last = fLastTick.load(std::memory_order_relaxed);
  while (true) {
    if (now < last) {
      now = last; // time never runs backwards
      break;
    }
    if (fLastTick.compare_exchange_weak(last, now, std::memory_order_relaxed)) break;
  }
  // Whole seconds and the rest apart, so the product cannot overflow however
  // long the clock runs.
  const int64_t elapsed = now - fOffset;
  return elapsed / fDivider * fSubResolution + elapsed % fDivider * fSubResolution / fDivider;
}

} // namespace orvanet
