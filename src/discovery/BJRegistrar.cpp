/*
 * Runs one thread that alternates between running due posted tasks and polling an eventfd plus the
 * socket of every watched DNS-SD reference. Other threads queue work with Post under fLock and
 * write the eventfd to end the poll; Run then waits on fDone. fWatches and fConnections are
 * touched only by the thread, so they go unlocked. Connection makes one shared connection per back
 * end and watches it like any reference. The destructor stops and joins the thread, then
 * deallocates the connections.
 */
#include "discovery/BJRegistrar.h"

#include "common/CrashReport.h"
#include "discovery/DnsSdServe.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <poll.h>
#include <stdexcept>
#include <string>
#include <sys/eventfd.h>
#include <unistd.h>

namespace orvanet {

// Non-blocking so the draining read never blocks; a failure throws before any thread starts.
tBJRegistrar::tBJRegistrar() : fWakeFd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  if (fWakeFd < 0) throw std::runtime_error(std::string("eventfd: ") + std::strerror(errno));
  fThread = std::thread([this] { ThreadBody(); });
}

tBJRegistrar::~tBJRegistrar() {
  {
    std::lock_guard<std::mutex> lock(fLock);
    fStopping = true;
  }
  Wake();
  fThread.join();
  // Every registration made on a connection has gone before the registrar does.
  for (const tConnection& c : fConnections)
    if (c.ref) c.backEnd->Ops().DNSServiceRefDeallocate(c.ref);
  close(fWakeFd);
}

void tBJRegistrar::Wake() {
  const uint64_t one = 1;
  // Each write adds to the eventfd counter; a failed write is ignored, since a counter already
  // above zero wakes the poll as well.
  ssize_t ignored = write(fWakeFd, &one, sizeof one);
  (void)ignored;
}

// The default time point is the clock's epoch, earlier than now, so the task runs in the next
// pass.
void tBJRegistrar::Post(const void* owner, tTask task, tClock::time_point at) {
  {
    std::lock_guard<std::mutex> lock(fLock);
    fPosted.push_back({owner, at, std::move(task)});
  }
  Wake();
}

void tBJRegistrar::Run(const tTask& task) {
  // On the thread itself the task runs inline, since waiting for its own queue would never end.
  if (IsRegistrarThread()) {
    task();
    return;
  }
  bool done = false;
  Post(nullptr, [&] {
    task();
    std::lock_guard<std::mutex> lock(fLock);
    done = true;
    fDone.notify_all();
  });
  std::unique_lock<std::mutex> lock(fLock);
  // fStopping also ends the wait, so a caller does not block forever when the thread stopped and
  // dropped its task.
  fDone.wait(lock, [&] { return done || fStopping; });
}

void tBJRegistrar::Watch(const void* owner, std::shared_ptr<const tDnsSdBackEnd> backEnd,
                         DNSServiceRef ref, tTask failed) {
  // No lock: only the registrar's thread calls it.
  fWatches.push_back({owner, std::move(backEnd), ref, std::move(failed)});
}

void tBJRegistrar::Unwatch(DNSServiceRef ref) {
  std::erase_if(fWatches, [ref](const tWatch& w) { return w.ref == ref; });
}

void tBJRegistrar::Forget(const void* owner) {
  // Tasks posted by Run have a null owner and are never dropped by Forget.
  std::erase_if(fWatches, [owner](const tWatch& w) { return w.owner == owner; });
  std::lock_guard<std::mutex> lock(fLock);
  std::erase_if(fPosted, [owner](const tPosted& p) { return p.owner == owner; });
}

DNSServiceRef tBJRegistrar::Connection(const std::shared_ptr<const tDnsSdBackEnd>& backEnd) {
  // A failed creation is cached as null too, so it is not retried for that back end.
  for (const tConnection& c : fConnections)
    if (c.backEnd == backEnd) return c.ref;
  DNSServiceRef ref = nullptr;
  const auto create = backEnd->Ops().DNSServiceCreateConnection;
  if (!create || create(&ref) != kDNSServiceErr_NoError) ref = nullptr;
  fConnections.push_back({backEnd, ref});
  if (ref)
    // Should the back end go away, registrations made later get one of their own.
    Watch(this, backEnd, ref, [this, ref] {
      for (tConnection& c : fConnections)
        if (c.ref == ref) c.ref = nullptr;
    });
  return ref;
}

void tBJRegistrar::ThreadBody() {
  NameThisThread("bjEnum::tServiceInstanceThread");
  std::vector<pollfd> fds;
  std::vector<DNSServiceRef> refs;
  for (;;) {
    try {
      // Due tasks, one at a time: a task may post, forget or watch.
      int wait = -1;
      // One task at a time, taken from the queue under the lock and run outside it, in posting
      // order among those due.
      for (;;) {
        tTask task;
        {
          std::lock_guard<std::mutex> lock(fLock);
          if (fStopping) {
            fDone.notify_all();
            return;
          }
          const auto now = tClock::now();
          auto due = std::find_if(fPosted.begin(), fPosted.end(),
                                  [now](const tPosted& p) { return p.at <= now; });
          if (due == fPosted.end()) {
            for (const tPosted& p : fPosted) {
              // Example: a task due in 2.3 ms gives ceil 3 plus 1, a 4 ms wait, so the poll ends
              // after the deadline has passed; the shortest such wait wins.
              const auto ms = std::chrono::ceil<std::chrono::milliseconds>(p.at - now).count() + 1;
              wait = wait < 0 ? static_cast<int>(ms) : std::min(wait, static_cast<int>(ms));
            }
            break;
          }
          task = std::move(due->task);
          fPosted.erase(due);
        }
        task();
      }
      fds.assign({{fWakeFd, POLLIN, 0}});
      refs.clear();
      for (const tWatch& w : fWatches) {
        fds.push_back({w.backEnd->Ops().DNSServiceRefSockFD(w.ref), POLLIN, 0});
        refs.push_back(w.ref);
      }
      // A poll error other than EINTR ends the thread.
      if (poll(fds.data(), fds.size(), wait) < 0 && errno != EINTR) return;
      // Reading resets the counter to zero, so the next poll blocks again.
      if (fds[0].revents & POLLIN) {
        uint64_t wakes;
        ssize_t ignored = read(fWakeFd, &wakes, sizeof wakes);
        (void)ignored;
      }
      for (size_t i = 1; i < fds.size(); ++i) {
        if (!fds[i].revents) continue;
        // An earlier reply may have ended this watch.
        auto w = std::find_if(fWatches.begin(), fWatches.end(),
                              [&](const tWatch& x) { return x.ref == refs[i - 1]; });
        if (w == fWatches.end()) continue;
        // Copied because the reply may erase the watch and with it the back end it held.
        const auto backEnd = w->backEnd;
        if (!(fds[i].revents & (POLLERR | POLLNVAL)) &&
            backEnd->Ops().DNSServiceProcessResult(refs[i - 1]) == kDNSServiceErr_NoError)
          continue;
        // Found again, since a reply may have added or erased watches and moved the vector's
        // entries.
        w = std::find_if(fWatches.begin(), fWatches.end(),
                         [&](const tWatch& x) { return x.ref == refs[i - 1]; });
        if (w == fWatches.end()) continue;
        // The watch is erased before its task runs, so the task may watch, unwatch or deallocate
        // freely.
        tTask failed = std::move(w->failed);
        fWatches.erase(w);
        if (failed) failed();
      }
    } catch (...) {
      // The thread reports the exception and goes on serving.
      ReportCaughtException("bjEnum::tServiceInstanceThread");
    }
  }
}

} // namespace orvanet
