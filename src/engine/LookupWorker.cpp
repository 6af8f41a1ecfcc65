/*
 * Runs queued look-up jobs on a lazily grown thread pool and posts each `done` back to the event
 * loop. A job is shared by its handle, the queue and the posted closure, so it stays alive until
 * the last of them lets go. Dropping the handle sets `abandoned`, which is checked before `work`
 * and again on the loop before `done`.
 */
#include "engine/LookupWorker.h"

#include "common/CrashReport.h"

#include <pthread.h>

namespace orvanet {

struct tLookupWorker::tHandle::tJob {
  tWork work, done, cancel;
  std::atomic<bool> abandoned{false};
};

// Runs on every drop of the handle, whether the job is queued, running or finished.
tLookupWorker::tHandle::~tHandle() {
  fJob->abandoned = true;
  if (fJob->cancel) fJob->cancel();
}

tLookupWorker::tLookupWorker(TEventLoop& loop, size_t threads)
    : fLoop(loop), fMaxThreads(threads) {}

// Queued jobs are cleared under the lock, so the threads exit once their current job ends, and the
// destructor joins them.
tLookupWorker::~tLookupWorker() {
  {
    std::lock_guard lock(fLock);
    fStop = true;
    fQueue.clear();
  }
  fWake.notify_all();
  for (auto& t : fThreads) t.join();
}

std::unique_ptr<tLookupWorker::tHandle> tLookupWorker::Start(tWork work, tWork done, tWork cancel) {
  auto job = std::make_shared<tHandle::tJob>();
  job->work = std::move(work);
  job->done = std::move(done);
  job->cancel = std::move(cancel);
  {
    std::lock_guard lock(fLock);
    fQueue.push_back(job);
    // A new thread starts only when none is idle and the pool is below fMaxThreads.
    if (fIdle == 0 && fThreads.size() < fMaxThreads) fThreads.emplace_back([this] { Serve(); });
  }
  fWake.notify_one();
  return std::make_unique<tHandle>(std::move(job));
}

void tLookupWorker::Serve() {
  pthread_setname_np(pthread_self(), "OrvLookup");
  std::unique_lock lock(fLock);
  for (;;) {
    ++fIdle;
    fWake.wait(lock, [this] { return fStop || !fQueue.empty(); });
    --fIdle;
    if (fStop) return;
    auto job = std::move(fQueue.front());
    fQueue.pop_front();
    // An abandoned job is skipped without running its work.
    if (job->abandoned) continue;
    lock.unlock();
    try {
      job->work();
    } catch (...) {
      // A failing `work` is reported, but `done` is still posted.
      ReportCaughtException("tLookupWorker");
    }
    // Abandoning happens on the loop too, so the check there is final.
    fLoop.Post([job] {
      if (!job->abandoned) job->done();
    });
    lock.lock();
  }
}

} // namespace orvanet
