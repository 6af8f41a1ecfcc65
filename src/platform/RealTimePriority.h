#pragma once
// Real-time scheduling for the threads that carry MIDI, so that a busy
// machine delays a message by a wake-up, not by a time slice.

#include <algorithm>
#include <pthread.h>
#include <sched.h>

namespace orvanet {

// The engine's loop: above every ordinary thread, below the real-time readers
// of the applications it feeds (which ask for 10 and more), so that such a
// reader keeps up with a flood instead of its port filling up.
inline constexpr int kEnginePriority = 5;

// SCHED_FIFO at `priority` (capped to what the system offers) for the calling
// thread; false when refused (no privilege or RLIMIT_RTPRIO), which is fine.
inline bool RaiseToRealTime(int priority = kEnginePriority) {
  sched_param param{};
  param.sched_priority = std::min(sched_get_priority_max(SCHED_FIFO), priority);
  return pthread_setschedparam(pthread_self(), SCHED_FIFO, &param) == 0;
}

} // namespace orvanet
