#pragma once
// A message loop owned by one thread: what hidden windows, posted messages and
// window timers do elsewhere. Posting enqueues a task for the loop's thread; a
// timer is a deadline the loop serves, its handler running on that thread.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

namespace orvanet {

class TMessageLoop {
public:
  using Task = std::function<void()>;
  using TimerId = uint64_t;
  using Clock = std::chrono::steady_clock;

  TMessageLoop() = default;
  TMessageLoop(const TMessageLoop&) = delete;
  TMessageLoop& operator=(const TMessageLoop&) = delete;

  // Any thread. Tasks run in the order posted.
  void Post(Task task);

  // Any thread. A repeating timer; its first call comes one interval from now.
  TimerId SetTimer(std::chrono::milliseconds interval, Task handler);
  // Any thread. No call of the handler starts after this returns; a call
  // already running on the loop's thread finishes.
  void KillTimer(TimerId id);

  // Serves tasks and timers on the calling thread until Quit.
  void Run();
  // Serves what is due, waiting at most `timeout` for something to arrive;
  // returns false once Quit was called. For threads that poll and for tests.
  bool RunFor(std::chrono::milliseconds timeout);
  // Any thread: Run returns after the task in progress.
  void Quit();

  bool IsLoopThread() const { return std::this_thread::get_id() == fOwner.load(); }
  // The loop running on the calling thread, or nullptr.
  static TMessageLoop* Current();

private:
  struct Timer {
    std::chrono::milliseconds interval;
    Task handler;
  };
  bool ServeUntil(Clock::time_point until);

  std::mutex fLock;
  std::condition_variable fWake;
  std::deque<Task> fTasks;
  std::map<TimerId, Timer> fTimers;
  std::multimap<Clock::time_point, TimerId> fDeadlines;
  TimerId fNextId = 1;
  bool fQuit = false;
  // Set by the serving thread, read by any: atomic.
  std::atomic<std::thread::id> fOwner;
};

} // namespace orvanet
