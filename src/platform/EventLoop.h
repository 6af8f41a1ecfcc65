#pragma once
// One thread's event loop: readable descriptors (epoll), deadlines (timerfd)
// and posted work (woken through an eventfd). Every handler runs on the thread
// that runs the loop, one at a time; an exception a handler throws is reported
// and the loop goes on. The clock is injected so that tests step time instead
// of sleeping.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>

namespace orvanet {

class TEventLoop {
public:
  using Task = std::function<void()>;
  using Clock = std::chrono::steady_clock;
  using TimePoint = Clock::time_point;
  using tNow = std::function<TimePoint()>;
  using TimerId = uint64_t;

  // `now` empty: the steady clock.
  explicit TEventLoop(tNow now = {});
  ~TEventLoop();
  TEventLoop(const TEventLoop&) = delete;
  TEventLoop& operator=(const TEventLoop&) = delete;

  TimePoint Now() const { return fNow(); }

  // Any thread. Posted tasks run in the order posted.
  void Post(Task task);
  // Any thread. Runs `task` on the loop and returns when it has run, passing
  // on what it throws. On the loop's own thread, or once the loop is stopped,
  // it runs at once; before, it waits for a thread to serve the loop. Since a
  // handler never runs concurrently with it, a Call is the way for another
  // thread to be sure one has finished.
  void Call(const Task& task);

  // Any thread. A one-shot timer due at `when` (by Now()).
  TimerId AddTimer(TimePoint when, Task handler);
  // Any thread. A cancelled timer does not start later; cancelling an unknown
  // or spent id does nothing.
  void CancelTimer(TimerId id);

  // Any thread. `onReadable` runs whenever `fd` can be read (level
  // triggered), until Unwatch. False with errno when epoll refuses the fd.
  bool Watch(int fd, Task onReadable);
  // Any thread; on the loop's thread no further call of the handler starts.
  // From elsewhere, a call in progress may still be running (see Call).
  void Unwatch(int fd);

  // On the loop: room for a handler's use until it returns, shared by every
  // handler of the loop since they run one at a time. Allocated on first use
  // and only what is written becomes resident.
  uint8_t* Scratch(size_t bytes);

  // True on the thread running the loop.
  bool InLoop() const { return fLoopThread == std::this_thread::get_id(); }

  // Serves the loop on the calling thread until Stop. Tasks posted before
  // Stop still run before Run returns.
  void Run();
  // Any thread.
  void Stop();
  // One pass on the calling thread: waits at most `maxWait` for something to
  // do (no wait when something is due), serves it and returns. For tests.
  void RunOnce(std::chrono::milliseconds maxWait);

private:
  struct tWatch {
    uint32_t generation;
    std::shared_ptr<Task> handler;
  };
  void Iterate(int timeoutMs);
  void ArmTimer(int& timeoutMs);
  void RunDueTimers();
  void RunTasks();
  void Wake();

  const tNow fNow;
  int fEpoll = -1, fWakeFd = -1, fTimerFd = -1;
  std::atomic<std::thread::id> fLoopThread{};
  mutable std::mutex fLock; // everything below
  std::deque<Task> fTasks;
  std::map<std::pair<TimePoint, TimerId>, Task> fTimers;
  std::unordered_map<TimerId, TimePoint> fTimerDue;
  std::unordered_map<int, tWatch> fWatches;
  TimerId fNextTimer = 1;
  uint32_t fGeneration = 0;
  TimePoint fArmedFor = TimePoint::max();
  bool fStop = false;
  std::unique_ptr<uint8_t[]> fScratch; // loop thread only
  size_t fScratchSize = 0;
};

} // namespace orvanet
