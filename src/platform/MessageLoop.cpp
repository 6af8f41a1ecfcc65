/*
 * Serves posted tasks and repeating timers on whichever thread calls Run or RunFor, waiting on a
 * condition variable under one mutex. Each pass waits for work, runs every posted task and then
 * the timers that are due, releasing the lock while user code runs. Timers repeat until they are
 * killed, and Quit ends the loop at its next check.
 */
#include "platform/MessageLoop.h"

#include "common/CrashReport.h"

namespace orvanet {
namespace {
// Which loop, if any, this thread is serving; ServeUntil saves and restores it, so nested serving
// works.
thread_local TMessageLoop* tCurrent = nullptr;

// Runs one task at the loop boundary: an exception is reported, never lost.
void RunGuarded(const TMessageLoop::Task& task) {
  try {
    task();
  } catch (...) {
    ReportCaughtException("message loop");
  }
}
} // namespace

TMessageLoop* TMessageLoop::Current() { return tCurrent; }

void TMessageLoop::Post(Task task) {
  {
    std::lock_guard lock(fLock);
    fTasks.push_back(std::move(task));
  }
  fWake.notify_one();
}

TMessageLoop::TimerId TMessageLoop::SetTimer(std::chrono::milliseconds interval, Task handler) {
  TimerId id;
  {
    std::lock_guard lock(fLock);
    id = fNextId++;
    fTimers[id] = Timer{interval, std::move(handler)};
    fDeadlines.emplace(Clock::now() + interval, id);
  }
  fWake.notify_one();
  return id;
}

void TMessageLoop::KillTimer(TimerId id) {
  std::lock_guard lock(fLock);
  fTimers.erase(id); // its deadline entry is skipped when it comes up
}

void TMessageLoop::Quit() {
  {
    std::lock_guard lock(fLock);
    fQuit = true;
  }
  fWake.notify_all();
}

void TMessageLoop::Run() {
  while (ServeUntil(Clock::time_point::max())) {
  }
}

bool TMessageLoop::RunFor(std::chrono::milliseconds timeout) {
  return ServeUntil(Clock::now() + timeout);
}

// Waits for work until `until`, serves all posted tasks and due timers once.
bool TMessageLoop::ServeUntil(Clock::time_point until) {
  fOwner = std::this_thread::get_id();
  TMessageLoop* previous = tCurrent;
  tCurrent = this;
  std::unique_lock lock(fLock);
  for (;;) {
    if (fQuit)
      break;
    auto now = Clock::now();
    bool timerDue = !fDeadlines.empty() && fDeadlines.begin()->first <= now;
    if (!fTasks.empty() || timerDue)
      break;
    auto wakeAt = until;
    // Wakes at the earlier of the caller's limit and the next deadline; a spurious wake-up only
    // repeats the checks.
    if (!fDeadlines.empty() && fDeadlines.begin()->first < wakeAt)
      wakeAt = fDeadlines.begin()->first;
    if (now >= until)
      break;
    if (wakeAt == Clock::time_point::max())
      fWake.wait(lock);
    else
      fWake.wait_until(lock, wakeAt);
  }
  std::deque<Task> tasks;
  // Posted tasks still run in the pass that sees Quit; timers do not.
  tasks.swap(fTasks);
  lock.unlock();
  for (auto& task : tasks) {
    RunGuarded(task);
  }
  lock.lock();
  auto now = Clock::now();
  while (!fQuit && !fDeadlines.empty() && fDeadlines.begin()->first <= now) {
    TimerId id = fDeadlines.begin()->second;
    fDeadlines.erase(fDeadlines.begin());
    auto it = fTimers.find(id);
    if (it == fTimers.end())
      continue;
    // Rescheduled from the time of serving, not from the old deadline: with an interval of 100 ms,
    // a 200 ms deadline served at 250 ms next falls due at 350 ms.
    fDeadlines.emplace(now + it->second.interval, id);
    Task handler = it->second.handler; // a copy: the handler may kill its own timer
    lock.unlock();
    RunGuarded(handler);
    lock.lock();
  }
  bool running = !fQuit;
  lock.unlock();
  tCurrent = previous;
  return running;
}

} // namespace orvanet
