#pragma once
// The scheduler: a tick clock that serves timed event queues from a 1 ms tick.
// The tick runs on its own thread, sleeping to absolute 1 ms deadlines, and
// runs exactly while the scheduler is enabled and has at least one source.
//
// Lock order: the scheduler's lock, then a queue's lock. Due events are
// delivered on the tick thread under the scheduler's lock but outside the
// queue's lock. The tick thread is never joined while the lock is held.

#include "midi/MIDIClock.h"
#include "midi/MIDIEvents.h"
#include "midi/PIMutex.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace orvanet {

class tMIDIScheduler : public tMIDIClock {
public:
  // `threaded` false leaves the tick to the caller (Tick()), for tests that
  // step the clock by hand.
  explicit tMIDIScheduler(int32_t SubResolution = 10, tCounter counter = {},
                          int64_t frequency = 1'000'000'000, bool threaded = true);
  ~tMIDIScheduler() override;

  // A new queue that the scheduler owns and serves; valid until removed.
  tMIDIEvents* AddEventSource(tMIDIDataCallback datacb);
  // Stops serving the queue and frees it. With `deliverPending`, what it still
  // holds is delivered first, at once and in time order.
  void RemoveEventSource(tMIDIEvents* source, bool deliverPending = false);
  void ClearAllSources();

  // Start, stop, or start-or-stop the tick. `lockHeld`: the caller holds the
  // scheduler's lock (only from inside the scheduler and its callbacks).
  void EnableTicks(bool lockHeld);
  void DisableTicks(bool lockHeld);
  void CheckEventSources(bool lockHeld);
  void SetEnabled(bool value);

  bool TicksRunning();
  size_t SourceCount();

  // One tick: delivers what is due now from every source, in order of addition.
  void Tick();

private:
  void TickLoop(std::shared_ptr<std::atomic<bool>> stop);

  const bool fThreaded;
  bool fEnabled = true;
  bool fTicking = false;
  std::vector<std::unique_ptr<tMIDIEvents>> fEventSources;
  std::vector<std::unique_ptr<tMIDIEvents>> fRetired; // removed during a tick
  bool fInTick = false;
  tPIRecursiveMutex fCritical;
  std::thread fTimer;
  std::shared_ptr<std::atomic<bool>> fStop;
};

} // namespace orvanet
