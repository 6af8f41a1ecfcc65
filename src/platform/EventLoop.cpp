/*
 * Waits in epoll on watched descriptors, on an eventfd for wake-ups and on a timerfd armed for the
 * earliest timer. It then serves ready descriptors, due timers and posted tasks, in that order.
 * Shared state is guarded by fLock, but every handler runs with the lock released, so a handler
 * may post, add timers, watch or unwatch. The timerfd only wakes epoll: which timers are due is
 * decided by comparing the injected clock with their times.
 */
#include "platform/EventLoop.h"

#include "common/CrashReport.h"

#include <future>
#include <limits>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <unistd.h>
#include <vector>

namespace orvanet {
namespace {

// Watched descriptors are keyed by generation << 32 | fd, generation >= 1, so
// that an event still queued for a descriptor unwatched (and maybe reused)
// meanwhile finds no handler.
constexpr uint64_t kWakeKey = std::numeric_limits<uint64_t>::max();
constexpr uint64_t kTimerKey = kWakeKey - 1;

void RunGuarded(const TEventLoop::Task& task) {
  try {
    task();
  } catch (...) {
    ReportCaughtException("event loop");
  }
}

void Drain(int fd) {
  uint64_t count;
  [[maybe_unused]] auto n = read(fd, &count, sizeof count);
}

} // namespace

TEventLoop::TEventLoop(tNow now) : fNow(now ? std::move(now) : tNow([] { return Clock::now(); })) {
  fEpoll = epoll_create1(EPOLL_CLOEXEC);
  fWakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  fTimerFd = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
  for (const auto& [fd, key] : {std::pair{fWakeFd, kWakeKey}, std::pair{fTimerFd, kTimerKey}}) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = key;
    epoll_ctl(fEpoll, EPOLL_CTL_ADD, fd, &ev);
  }
}

TEventLoop::~TEventLoop() {
  for (const int fd : {fTimerFd, fWakeFd, fEpoll})
    if (fd >= 0) close(fd);
}

void TEventLoop::Wake() {
  const uint64_t one = 1;
  [[maybe_unused]] auto n = write(fWakeFd, &one, sizeof one);
}

// No wake is needed on the loop's own thread: RunTasks runs at the end of the current pass, and
// ArmTimer turns the next wait into a poll while tasks are pending.
void TEventLoop::Post(Task task) {
  {
    std::lock_guard lock(fLock);
    fTasks.push_back(std::move(task));
  }
  if (!InLoop()) Wake();
}

void TEventLoop::Call(const Task& task) {
  if (InLoop()) {
    task();
    return;
  }
  std::promise<void> done;
  auto result = done.get_future();
  bool queued = false;
  {
    std::lock_guard lock(fLock);
    // Checked under the same lock that Run takes before its final RunTasks, so a task queued here
    // is still drained there if Stop comes next. Capturing `done` and `task` by reference holds
    // because this thread waits in result.get().
    if (!fStop) {
      fTasks.push_back([&] {
        try {
          task();
          done.set_value();
        } catch (...) {
          done.set_exception(std::current_exception());
        }
      });
      queued = true;
    }
  }
  if (!queued) {
    task();
    return;
  }
  Wake();
  result.get();
}

TEventLoop::TimerId TEventLoop::AddTimer(TimePoint when, Task handler) {
  TimerId id;
  {
    std::lock_guard lock(fLock);
    id = fNextTimer++;
    // Keyed by time, then by id, so timers due at the same instant fire in the order they were
    // added; fTimerDue maps each id back to its key for CancelTimer.
    fTimers.emplace(std::pair{when, id}, std::move(handler));
    fTimerDue.emplace(id, when);
  }
  if (!InLoop()) Wake(); // the loop re-arms before it waits again
  return id;
}

void TEventLoop::CancelTimer(TimerId id) {
  std::lock_guard lock(fLock);
  const auto it = fTimerDue.find(id);
  if (it == fTimerDue.end()) return;
  fTimers.erase({it->second, id});
  fTimerDue.erase(it);
}

bool TEventLoop::Watch(int fd, Task onReadable) {
  std::lock_guard lock(fLock);
  // Generation 0 is skipped on wrap-around. Example: generation 3 and fd 7 give key
  // 0x0000000300000007.
  if (++fGeneration == 0) fGeneration = 1;
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = uint64_t{fGeneration} << 32 | static_cast<uint32_t>(fd);
  // EPOLL_CTL_ADD fails for an fd already watched, and the existing entry stays as it was.
  if (epoll_ctl(fEpoll, EPOLL_CTL_ADD, fd, &ev) != 0) return false;
  // A shared pointer lets Iterate run the handler after releasing the lock, even if Unwatch
  // removes the entry meanwhile.
  fWatches[fd] = tWatch{fGeneration, std::make_shared<Task>(std::move(onReadable))};
  return true;
}

void TEventLoop::Unwatch(int fd) {
  std::lock_guard lock(fLock);
  if (fWatches.erase(fd) != 0) epoll_ctl(fEpoll, EPOLL_CTL_DEL, fd, nullptr);
}

void TEventLoop::Stop() {
  {
    std::lock_guard lock(fLock);
    fStop = true;
  }
  Wake();
}

void TEventLoop::Run() {
  fLoopThread = std::this_thread::get_id();
  for (;;) {
    {
      std::lock_guard lock(fLock);
      if (fStop) break; // from now on Call runs in place: nothing would serve it
    }
    Iterate(-1);
  }
  RunTasks();
  fLoopThread = std::thread::id();
}

void TEventLoop::RunOnce(std::chrono::milliseconds maxWait) {
  // The previous owner is restored afterwards, so a nested call leaves InLoop as it was.
  const auto previous = fLoopThread.exchange(std::this_thread::get_id());
  Iterate(static_cast<int>(maxWait.count()));
  fLoopThread = previous;
}

void TEventLoop::ArmTimer(int& timeoutMs) {
  std::lock_guard lock(fLock);
  // Pending tasks or a stop turn the wait into a poll.
  if (!fTasks.empty() || fStop) {
    timeoutMs = 0;
    return;
  }
  if (fTimers.empty()) return; // a stale expiry only wakes the loop once
  const TimePoint due = fTimers.begin()->first.first;
  const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(due - fNow()).count();
  if (left <= 0) {
    timeoutMs = 0;
    return;
  }
  // The timerfd is already set for this deadline; fArmedFor is reset when the timerfd fires, which
  // forces a fresh arm.
  if (due == fArmedFor) return;
  // Relative, so that an injected clock works too; for the steady clock the
  // two agree (both are CLOCK_MONOTONIC).
  itimerspec expiry{};
  // Example: 1,500,000,000 ns left gives 1 s and 500,000,000 ns.
  expiry.it_value.tv_sec = static_cast<time_t>(left / 1000000000);
  expiry.it_value.tv_nsec = static_cast<long>(left % 1000000000);
  timerfd_settime(fTimerFd, 0, &expiry, nullptr);
  fArmedFor = due;
}

void TEventLoop::Iterate(int timeoutMs) {
  ArmTimer(timeoutMs);
  epoll_event events[32];
  // At most 32 events per pass; descriptors that are still ready report again on the next pass,
  // since watches are level triggered.
  const int n = epoll_wait(fEpoll, events, 32, timeoutMs);
  for (int i = 0; i < n; ++i) {
    const uint64_t key = events[i].data.u64;
    if (key == kWakeKey) {
      Drain(fWakeFd);
      continue;
    }
    if (key == kTimerKey) {
      Drain(fTimerFd);
      std::lock_guard lock(fLock);
      fArmedFor = TimePoint::max();
      continue;
    }
    std::shared_ptr<Task> handler;
    {
      std::lock_guard lock(fLock);
      // The low 32 bits give the fd and the high 32 bits the generation. A mismatch means the
      // event belongs to an earlier watch of the same fd number, and it is dropped.
      const auto it = fWatches.find(static_cast<int>(static_cast<uint32_t>(key)));
      if (it != fWatches.end() && it->second.generation == key >> 32) handler = it->second.handler;
    }
    if (handler) RunGuarded(*handler);
  }
  RunDueTimers();
  RunTasks();
}

void TEventLoop::RunDueTimers() {
  // Only what is due now: a handler that adds a timer for now does not make
  // this pass endless.
  std::vector<TimerId> due;
  {
    std::lock_guard lock(fLock);
    const TimePoint now = fNow();
    for (const auto& [key, task] : fTimers) {
      if (key.first > now) break;
      due.push_back(key.second);
    }
  }
  // Each handler is removed before it runs, so it may cancel later due timers, which are then
  // skipped.
  for (const TimerId id : due) {
    Task handler;
    {
      std::lock_guard lock(fLock);
      const auto it = fTimerDue.find(id);
      if (it == fTimerDue.end()) continue; // cancelled by an earlier handler
      const auto timer = fTimers.find({it->second, id});
      handler = std::move(timer->second);
      fTimers.erase(timer);
      fTimerDue.erase(it);
    }
    RunGuarded(handler);
  }
}

void TEventLoop::RunTasks() {
  std::deque<Task> tasks;
  {
    std::lock_guard lock(fLock);
    // Swapped out, so tasks posted by these tasks wait for the next pass.
    tasks.swap(fTasks);
  }
  for (const auto& task : tasks) RunGuarded(task);
}

uint8_t* TEventLoop::Scratch(size_t bytes) {
  // Only grows; growing discards the old contents and leaves the new memory uninitialised.
  if (bytes > fScratchSize) {
    fScratch = std::make_unique_for_overwrite<uint8_t[]>(bytes);
    fScratchSize = bytes;
  }
  return fScratch.get();
}

} // namespace orvanet
