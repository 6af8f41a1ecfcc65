#pragma once
// Real-time scheduling for the threads that carry MIDI, so that a busy
// machine delays a message by a wake-up, not by a time slice.

#include <algorithm>
#include <pthread.h>
#include <sched.h>

namespace orvanet {

// SCHED_FIFO at `priority` (capped to what the system offers) for the calling
// thread; false when refused (no privilege or RLIMIT_RTPRIO), which is fine.
inline bool RaiseToRealTime(int priority = 60) {
  sched_param param{};
  param.sched_priority = std::min(sched_get_priority_max(SCHED_FIFO), priority);
  return pthread_setschedparam(pthread_self(), SCHED_FIFO, &param) == 0;
}

} // namespace orvanet
