#include "midi/MIDIScheduler.h"

#include "common/CrashReport.h"

#include <algorithm>
#include <chrono>

namespace orvanet {

tMIDIScheduler::tMIDIScheduler(int32_t SubResolution, tCounter counter, int64_t frequency,
                               TEventLoop* loop)
    : tMIDIClock(SubResolution, std::move(counter), frequency), fLoop(loop) {}

tMIDIScheduler::~tMIDIScheduler() {
  DisableTicks(false);
  // A handler that already started finishes before the scheduler goes.
  if (fLoop) fLoop->Call([] {});
}

tMIDIEvents* tMIDIScheduler::AddEventSource(tMIDIDataCallback datacb) {
  std::lock_guard lock(fCritical);
  fEventSources.push_back(
      std::make_unique<tMIDIEvents>(std::move(datacb), [this](int64_t time) { Arm(time); }));
  tMIDIEvents* source = fEventSources.back().get();
  CheckEventSources(true);
  return source;
}

void tMIDIScheduler::RemoveEventSource(tMIDIEvents* source, bool deliverPending) {
  std::lock_guard lock(fCritical);
  auto it = std::find_if(fEventSources.begin(), fEventSources.end(),
                         [source](const auto& s) { return s.get() == source; });
  if (it == fEventSources.end()) return;
  // Under the lock: the tick cannot deliver from this queue meanwhile.
  if (deliverPending) (*it)->FireExpiredEvents(std::numeric_limits<int64_t>::max());
  // Removed by a callback during a tick: the queue may still be delivering,
  // so it is freed when the tick ends.
  if (fInTick) fRetired.push_back(std::move(*it));
  fEventSources.erase(it);
  CheckEventSources(true);
}

void tMIDIScheduler::ClearAllSources() {
  std::lock_guard lock(fCritical);
  for (auto& source : fEventSources) source->Clear();
}

void tMIDIScheduler::EnableTicks(bool lockHeld) {
  std::unique_lock own(fCritical, std::defer_lock);
  if (!lockHeld) own.lock();
  if (fTicking) return; // already serving: the queues keep what they hold
  ClearAllSources();
  fTicking = true;
  std::lock_guard timer(fTimerLock);
  fServing = true;
}

void tMIDIScheduler::DisableTicks(bool lockHeld) {
  std::unique_lock own(fCritical, std::defer_lock);
  if (!lockHeld) own.lock();
  if (!fTicking) return;
  fTicking = false;
  Disarm();
}

void tMIDIScheduler::CheckEventSources(bool lockHeld) {
  std::unique_lock own(fCritical, std::defer_lock);
  if (!lockHeld) own.lock();
  if (fEnabled && !fEventSources.empty())
    EnableTicks(true);
  else
    DisableTicks(true);
}

void tMIDIScheduler::SetEnabled(bool value) {
  std::lock_guard lock(fCritical);
  fEnabled = value;
  CheckEventSources(true);
}

bool tMIDIScheduler::TicksRunning() {
  std::lock_guard lock(fCritical);
  return fTicking;
}

size_t tMIDIScheduler::SourceCount() {
  std::lock_guard lock(fCritical);
  return fEventSources.size();
}

void tMIDIScheduler::Arm(int64_t due) {
  if (!fLoop) return;
  std::lock_guard lock(fTimerLock);
  if (!fServing || due >= fArmedFor) return;
  // The wait is reckoned from the tick now, so it ends at or just after the
  // start of tick `due`.
  const int64_t ticks = std::max<int64_t>(0, due - GetTick());
  const auto wait = std::chrono::nanoseconds(ticks * 1'000'000'000 / TicksPerSecond());
  fLoop->CancelTimer(fTimer);
  fArmedFor = due;
  const uint64_t generation = ++fGeneration;
  fTimer = fLoop->AddTimer(fLoop->Now() + wait, [this, generation] { Expired(generation); });
}

void tMIDIScheduler::Disarm() {
  std::lock_guard lock(fTimerLock);
  fServing = false;
  fArmedFor = kNever;
  ++fGeneration;
  if (fLoop && fTimer != 0) fLoop->CancelTimer(fTimer);
  fTimer = 0;
}

void tMIDIScheduler::Expired(uint64_t generation) {
  {
    std::lock_guard lock(fTimerLock);
    if (generation != fGeneration) return; // replaced or disarmed meanwhile
    fTimer = 0;
    fArmedFor = kNever;
  }
  Tick();
}

void tMIDIScheduler::Tick() {
  std::lock_guard lock(fCritical);
  fInTick = true;
  const int64_t now = GetTick();
  try {
    // By index: a callback may add or remove sources.
    for (size_t i = 0; i < fEventSources.size(); ++i) fEventSources[i]->FireExpiredEvents(now);
  } catch (...) {
    ReportCaughtException("tMIDIScheduler tick");
  }
  fInTick = false;
  fRetired.clear();
  // Also after a callback threw: what it left due is served at once.
  int64_t next = kNever;
  for (const auto& source : fEventSources)
    if (int64_t due; source->NextDue(due)) next = std::min(next, due);
  if (next != kNever) Arm(next);
}

} // namespace orvanet
