#pragma once
// One thread that serves the DNS-SD references of many registrations: it waits
// for all their sockets at once, runs timed tasks (a new attempt after a burst
// of conflicts) and tasks posted from other threads. Registrations on it cost
// no thread each; every reply callback and task runs on this one thread.

#include "discovery/DnsSd.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace orvanet {

class tBJRegistrar {
public:
  using tClock = std::chrono::steady_clock;
  using tTask = std::function<void()>;

  tBJRegistrar();
  // Stops the thread; tasks not run yet are dropped.
  ~tBJRegistrar();
  tBJRegistrar(const tBJRegistrar&) = delete;
  tBJRegistrar& operator=(const tBJRegistrar&) = delete;

  // Any thread: runs `task` for `owner` on the registrar's thread at `at` (now
  // when not given).
  void Post(const void* owner, tTask task, tClock::time_point at = {});
  // Any thread: runs `task` on the registrar's thread and waits for it (runs it
  // at once when called on that thread).
  void Run(const tTask& task);
  // The registrar's thread only: serves `ref` of `backEnd` until Unwatch;
  // `failed` runs when processing its results fails (the back end went away).
  void Watch(const void* owner, std::shared_ptr<const tDnsSdBackEnd> backEnd, DNSServiceRef ref,
             tTask failed);
  void Unwatch(DNSServiceRef ref);
  // The registrar's thread only: drops the owner's watches and pending tasks.
  void Forget(const void* owner);
  // The registrar's thread only: a connection of the back end, served here,
  // for references made with kDNSServiceFlagsShareConnection, so that many
  // registrations share one file; null when the back end offers none.
  DNSServiceRef Connection(const std::shared_ptr<const tDnsSdBackEnd>& backEnd);

  bool IsRegistrarThread() const { return std::this_thread::get_id() == fThread.get_id(); }

private:
  struct tPosted {
    const void* owner;
    tClock::time_point at;
    tTask task;
  };
  struct tWatch {
    const void* owner;
    std::shared_ptr<const tDnsSdBackEnd> backEnd;
    DNSServiceRef ref;
    tTask failed;
  };

  struct tConnection {
    std::shared_ptr<const tDnsSdBackEnd> backEnd;
    DNSServiceRef ref; // null: the back end offers none
  };

  void ThreadBody();
  void Wake();

  int fWakeFd;
  std::mutex fLock; // guards fPosted and fStopping
  std::condition_variable fDone;
  std::vector<tPosted> fPosted;
  bool fStopping = false;
  std::vector<tWatch> fWatches;          // the registrar's thread's own
  std::vector<tConnection> fConnections; // likewise
  std::thread fThread;
};

} // namespace orvanet
