#pragma once
// The scheduler: a tick clock that serves timed event queues. It has no
// thread of its own: it keeps one one-shot timer on an event loop armed for
// the earliest event of all its queues, so it wakes exactly when something is
// due and never while nothing waits. It serves its queues exactly while it is
// enabled and has at least one source.
//
// Lock order: the scheduler's lock, then a queue's lock; the timer's own lock
// last (it guards only the armed timer, so a queue announcing a new first
// event never waits for a delivery in progress). Due events are delivered on
// the loop's thread under the scheduler's lock but outside the queue's lock.

#include "midi/MIDIClock.h"
#include "midi/MIDIEvents.h"
#include "midi/PIMutex.h"
#include "platform/EventLoop.h"

#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <vector>

namespace orvanet {

class tMIDIScheduler : public tMIDIClock {
public:
  // `loop` null leaves the tick to the caller (Tick()), for tests that step
  // the clock by hand. The loop must outlive the scheduler.
  explicit tMIDIScheduler(int32_t SubResolution = 10, tCounter counter = {},
                          int64_t frequency = 1'000'000'000, TEventLoop* loop = nullptr);
  // Waits for a handler already running on the loop (TEventLoop::Call): the
  // loop runs, or has stopped, or this is its thread.
  ~tMIDIScheduler() override;

  // A new queue that the scheduler owns and serves; valid until removed.
  tMIDIEvents* AddEventSource(tMIDIDataCallback datacb);
  // Stops serving the queue and frees it. With `deliverPending`, what it still
  // holds is delivered first, at once and in time order.
  void RemoveEventSource(tMIDIEvents* source, bool deliverPending = false);
  void ClearAllSources();

  // Start, stop, or start-or-stop serving. `lockHeld`: the caller holds the
  // scheduler's lock (only from inside the scheduler and its callbacks).
  void EnableTicks(bool lockHeld);
  void DisableTicks(bool lockHeld);
  void CheckEventSources(bool lockHeld);
  void SetEnabled(bool value);

  bool TicksRunning();
  size_t SourceCount();

  // One tick: delivers what is due now from every source, in order of
  // addition, then arms the timer for the earliest event left.
  void Tick();

private:
  static constexpr int64_t kNever = std::numeric_limits<int64_t>::max();
  // Arms the timer for tick `due` unless it is armed for that or earlier.
  void Arm(int64_t due);
  void Disarm();
  // The timer's handler.
  void Expired(uint64_t generation);

  TEventLoop* const fLoop;
  bool fEnabled = true;
  bool fTicking = false;
  std::vector<std::unique_ptr<tMIDIEvents>> fEventSources;
  std::vector<std::unique_ptr<tMIDIEvents>> fRetired; // removed during a tick
  bool fInTick = false;
  tPIRecursiveMutex fCritical;

  tPIMutex fTimerLock;   // everything below
  bool fServing = false; // fTicking, as the timer sees it
  int64_t fArmedFor = kNever;
  TEventLoop::TimerId fTimer = 0;
  uint64_t fGeneration = 0; // of the armed timer; a handler of an older one does nothing
};

} // namespace orvanet
