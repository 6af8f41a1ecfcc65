#pragma once
// A mutex with priority inheritance, for locks that the real-time tick thread
// shares with ordinary threads: a thread holding it runs at the priority of
// the highest waiter, so a preempted queue writer cannot stall the tick.

#include <pthread.h>

namespace orvanet {

class tPIMutex {
public:
  explicit tPIMutex(bool recursive = false) {
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_setprotocol(&attr, PTHREAD_PRIO_INHERIT);
    if (recursive) pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
    pthread_mutex_init(&fMutex, &attr);
    pthread_mutexattr_destroy(&attr);
  }
  tPIMutex(const tPIMutex&) = delete;
  tPIMutex& operator=(const tPIMutex&) = delete;
  ~tPIMutex() { pthread_mutex_destroy(&fMutex); }

  void lock() { pthread_mutex_lock(&fMutex); }
  bool try_lock() { return pthread_mutex_trylock(&fMutex) == 0; }
  void unlock() { pthread_mutex_unlock(&fMutex); }

private:
  pthread_mutex_t fMutex;
};

// The recursive form, for the scheduler's lock.
class tPIRecursiveMutex : public tPIMutex {
public:
  tPIRecursiveMutex() : tPIMutex(true) {}
};

} // namespace orvanet
