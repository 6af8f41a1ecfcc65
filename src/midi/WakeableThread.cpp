/*
 * Starts a named thread that runs the body and stops it through a nonblocking eventfd. The thread
 * holds that eventfd through a shared pointer, so the descriptor outlives the object when the
 * thread is detached.
 */
#include "midi/WakeableThread.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <pthread.h>
#include <sys/eventfd.h>
#include <system_error>

namespace orvanet {

TWakeableThread::TWakeableThread(std::string name, std::function<void(int stopFd)> body)
    : fStop(std::make_shared<TUniqueFd>(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK))) {
  if (!fStop->Valid()) throw std::system_error(errno, std::generic_category(), "eventfd");
  fThread = std::thread([name = std::move(name), body = std::move(body), stop = fStop] {
    // Linux thread names hold at most 15 characters plus the terminator.
    pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
    try {
      body(stop->Get());
    } catch (const std::exception& e) {
      std::fprintf(stderr, "thread %s ended by an exception: %s\n", name.c_str(), e.what());
    } catch (...) {
      std::fprintf(stderr, "thread %s ended by an exception\n", name.c_str());
    }
  });
}

void TWakeableThread::Stop() {
  const uint64_t one = 1;
  // Each write adds 1 to the eventfd counter, so repeated Stop calls only raise the count.
  [[maybe_unused]] ssize_t n = ::write(fStop->Get(), &one, sizeof one);
}

TWakeableThread::~TWakeableThread() {
  Stop();
  if (!fThread.joinable()) return;
  if (IsCurrent())
    fThread.detach(); // ended from its own callback: the body returns after it
  else
    fThread.join();
}

} // namespace orvanet
