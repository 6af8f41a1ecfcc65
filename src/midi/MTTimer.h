#pragma once
// A coarse repeating timer whose handler runs on a message loop's thread, only
// while that thread serves its loop. Used for once-a-second housekeeping.
// Set it up and destroy it on the loop's thread (or while nobody serves the
// loop): a handler call that is already running finishes after KillTimer.

#include "platform/MessageLoop.h"

#include <chrono>
#include <cstdint>
#include <functional>

namespace orvanet {

class TMTTimer {
public:
  using TNotifyEvent = std::function<void(TMTTimer& sender)>;

  // Served by `loop`: interval 1000 ms, no handler.
  TMTTimer(TMessageLoop& loop, bool enabled = true);
  // Served by the loop running on the calling thread; throws
  // std::logic_error when the thread serves none.
  explicit TMTTimer(bool enabled = true);
  TMTTimer(const TMTTimer&) = delete;
  TMTTimer& operator=(const TMTTimer&) = delete;
  // No handler call starts after this returns.
  ~TMTTimer();

  bool Enabled() const { return FEnabled; }
  uint32_t Interval() const { return FInterval; }
  // Each setter restarts the timer; setting the current value changes nothing.
  void SetEnabled(bool value);
  void SetInterval(uint32_t milliseconds);
  void SetOnTimer(TNotifyEvent handler);

private:
  void Restart();
  void Stop();

  TMessageLoop& fLoop;
  uint32_t FInterval = 1000;
  TNotifyEvent FOnTimer;
  bool FEnabled;
  TMessageLoop::TimerId fTimerId = 0;
};

} // namespace orvanet
