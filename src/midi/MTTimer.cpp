/*
 * Drives a repeating loop timer from three settings. Each setter stores its value and calls
 * Restart, which kills any running timer and sets a new one only when the interval, the enabled
 * flag and the handler all allow it. The loop calls a lambda holding its own copy of the handler,
 * so the handler that runs is the one current when the timer was set.
 */
#include "midi/MTTimer.h"

#include "common/Diag.h"

#include <exception>
#include <stdexcept>
#include <string>

namespace orvanet {
namespace {
TMessageLoop& CurrentLoop() {
  TMessageLoop* loop = TMessageLoop::Current();
  if (loop == nullptr)
    throw std::logic_error("TMTTimer: the calling thread serves no message loop");
  return *loop;
}
} // namespace

TMTTimer::TMTTimer(TMessageLoop& loop, bool enabled) : fLoop(loop), FEnabled(enabled) {}

TMTTimer::TMTTimer(bool enabled) : TMTTimer(CurrentLoop(), enabled) {}

TMTTimer::~TMTTimer() {
  FEnabled = false;
  Stop();
}

void TMTTimer::SetEnabled(bool value) {
  if (value == FEnabled) return;
  FEnabled = value;
  Restart();
}

void TMTTimer::SetInterval(uint32_t milliseconds) {
  if (milliseconds == FInterval) return;
  FInterval = milliseconds;
  Restart();
}

void TMTTimer::SetOnTimer(TNotifyEvent handler) {
  FOnTimer = std::move(handler);
  Restart();
}

void TMTTimer::Stop() {
  if (fTimerId != 0) {
    fLoop.KillTimer(fTimerId);
    fTimerId = 0;
  }
}

void TMTTimer::Restart() {
  Stop();
  // An interval of 0, a disabled timer or no handler leaves the timer stopped.
  if (FInterval == 0 || !FEnabled || !FOnTimer) return;
  fTimerId = fLoop.SetTimer(std::chrono::milliseconds(FInterval), [this, handler = FOnTimer] {
    try {
      handler(*this);
    } catch (const std::exception& e) {
      DebugOutput(std::string("TMTTimer.WndProc exception: ") + e.what());
    }
  });
}

} // namespace orvanet
