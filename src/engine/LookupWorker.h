#pragma once
// Blocking look-ups (host names, DNS-SD resolves) off the event loop: a small
// pool of threads runs them, and each answer is handed back on the loop. A
// look-up whose handle is dropped is abandoned: its answer never arrives, and
// its cancel function cuts a blocking call short.

#include "platform/EventLoop.h"

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace orvanet {

class tLookupWorker {
public:
  using tWork = std::function<void()>;

  // Drop it on the loop's thread to abandon the look-up.
  class tHandle {
  public:
    struct tJob;
    explicit tHandle(std::shared_ptr<tJob> job) : fJob(std::move(job)) {}
    ~tHandle();
    tHandle(const tHandle&) = delete;
    tHandle& operator=(const tHandle&) = delete;

  private:
    std::shared_ptr<tJob> fJob;
  };

  // At most `threads` threads, started when there is work.
  explicit tLookupWorker(TEventLoop& loop, size_t threads = 2);
  // Waits for the look-ups in progress; queued ones are dropped.
  ~tLookupWorker();
  tLookupWorker(const tLookupWorker&) = delete;
  tLookupWorker& operator=(const tLookupWorker&) = delete;

  // `work` runs on a worker thread, then `done` on the loop, unless the handle
  // went first. `cancel` (optional) is called from the loop when the handle
  // goes while `work` may be running.
  std::unique_ptr<tHandle> Start(tWork work, tWork done, tWork cancel = {});

private:
  void Serve();

  TEventLoop& fLoop;
  const size_t fMaxThreads;
  std::mutex fLock;
  std::condition_variable fWake;
  std::deque<std::shared_ptr<tHandle::tJob>> fQueue;
  std::vector<std::thread> fThreads;
  size_t fIdle = 0;
  bool fStop = false;
};

} // namespace orvanet
