#include "midi/MIDIScheduler.h"

#include "common/CrashReport.h"
#include "common/Diag.h"

#include <algorithm>
#include <cerrno>
#include <limits>
#include <pthread.h>
#include <sched.h>
#include <system_error>
#include <time.h>

namespace orvanet {
namespace {
constexpr long kPeriodNs = 1'000'000;
// A tick thread that fell this far behind starts afresh from now instead of
// running the missed ticks back to back.
constexpr int64_t kResyncNs = 20'000'000;

int64_t ToNs(const timespec& ts) {
  return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}
timespec FromNs(int64_t ns) {
  return timespec{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
}

// Real-time priority when the process may have it; refusal is fine.
void RaiseToRealTime() {
  sched_param param{};
  param.sched_priority = std::min(sched_get_priority_max(SCHED_FIFO), 60);
  pthread_setschedparam(pthread_self(), SCHED_FIFO, &param);
}
} // namespace

tMIDIScheduler::tMIDIScheduler(int32_t SubResolution, tCounter counter, int64_t frequency,
                               bool threaded)
    : tMIDIClock(SubResolution, std::move(counter), frequency), fThreaded(threaded) {}

tMIDIScheduler::~tMIDIScheduler() {
  DisableTicks(false);
}

tMIDIEvents* tMIDIScheduler::AddEventSource(tMIDIDataCallback datacb) {
  std::lock_guard lock(fCritical);
  fEventSources.push_back(std::make_unique<tMIDIEvents>(std::move(datacb)));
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
  if (fTicking) return; // already running: the queues keep what they hold
  ClearAllSources();
  if (fThreaded) {
    auto stop = std::make_shared<std::atomic<bool>>(false);
    try {
      fTimer = std::thread([this, stop] { TickLoop(stop); });
    } catch (const std::system_error&) {
      DebugOutput("Timer creation failed!");
      return;
    }
    fStop = std::move(stop);
  }
  fTicking = true;
}

void tMIDIScheduler::DisableTicks(bool lockHeld) {
  std::unique_lock own(fCritical, std::defer_lock);
  if (!lockHeld) own.lock();
  if (!fTicking) return;
  fTicking = false;
  if (!fTimer.joinable()) return;
  std::thread timer = std::move(fTimer);
  fStop->store(true);
  fStop.reset();
  // The tick thread may be waiting for the lock: let go of it while ending it.
  if (lockHeld)
    fCritical.unlock();
  else
    own.unlock();
  if (timer.get_id() == std::this_thread::get_id())
    timer.detach(); // stopped from a callback: the loop ends after this tick
  else
    timer.join();
  if (lockHeld) fCritical.lock();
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

void tMIDIScheduler::Tick() {
  try {
    std::lock_guard lock(fCritical);
    fInTick = true;
    const int64_t now = GetTick();
    try {
      // By index: a callback may add or remove sources.
      for (size_t i = 0; i < fEventSources.size(); ++i) fEventSources[i]->FireExpiredEvents(now);
    } catch (...) {
      fInTick = false;
      fRetired.clear();
      throw;
    }
    fInTick = false;
    fRetired.clear();
  } catch (...) {
    ReportCaughtException("tMIDIScheduler tick");
  }
}

void tMIDIScheduler::TickLoop(std::shared_ptr<std::atomic<bool>> stop) {
  pthread_setname_np(pthread_self(), "MIDIScheduler");
  RaiseToRealTime();
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  int64_t next = ToNs(now);
  while (!stop->load()) {
    next += kPeriodNs;
    const timespec deadline = FromNs(next);
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr) == EINTR) {
    }
    if (stop->load()) break;
    Tick();
    clock_gettime(CLOCK_MONOTONIC, &now);
    if (ToNs(now) - next > kResyncNs) next = ToNs(now);
  }
}

} // namespace orvanet
