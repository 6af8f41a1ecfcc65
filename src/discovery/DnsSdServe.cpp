/*
 * Implements the serving helpers: an eventfd stop signal that a loop can poll beside DNS-SD
 * sockets, an owner that hands its reference back to the back end it came from, and the poll loop
 * that passes readable references to that back end's result processing.
 */
#include "discovery/DnsSdServe.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <poll.h>
#include <pthread.h>
#include <stdexcept>
#include <string>
#include <sys/eventfd.h>
#include <unistd.h>

namespace orvanet {

// Non-blocking and close-on-exec; a failed eventfd throws, so every constructed object has a valid
// descriptor.
tServeStop::tServeStop() : fFd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  if (fFd < 0) throw std::runtime_error(std::string("eventfd: ") + std::strerror(errno));
}

tServeStop::~tServeStop() {
  close(fFd);
}

// The flag is set before the write, so a loop woken by the descriptor sees Stopped(). The counter
// is never read back, so the descriptor stays readable and every later poll returns at once.
void tServeStop::Stop() {
  fStopped = true;
  uint64_t one = 1;
  ssize_t ignored = write(fFd, &one, sizeof one);
  (void)ignored;
}

// Safe to call twice; without a back end the handle is only forgotten.
void tServiceRef::Release() {
  if (fRef && fBackEnd) fBackEnd->Ops().DNSServiceRefDeallocate(fRef);
  fRef = nullptr;
}

void ServeReferences(const tDnsSdBackEnd& backEnd, DNSServiceRef a, DNSServiceRef b,
                     const tServeStop& stop, const std::function<bool()>& more,
                     uint32_t timeoutMs) {
  using Clock = std::chrono::steady_clock;
  const auto& ops = backEnd.Ops();
  const auto end = Clock::now() + std::chrono::milliseconds(timeoutMs);
  DNSServiceRef refs[2] = {a, b};
  while (!stop.Stopped() && (!more || more())) {
    // The 200 ms cap makes the loop recheck more() and the stop flag at least that often.
    int wait = 200;
    if (timeoutMs != 0) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
      if (left.count() <= 0) return;
      // E.g. 75 ms left gives a 75 ms wait, and 0 or less ends the loop.
      wait = static_cast<int>(std::min<long long>(wait, left.count()));
    }
    pollfd fds[3];
    DNSServiceRef owner[3] = {};
    nfds_t n = 0;
    for (DNSServiceRef ref : refs)
      if (ref) {
        fds[n] = {ops.DNSServiceRefSockFD(ref), POLLIN, 0};
        owner[n++] = ref;
      }
    // The stop descriptor always comes last, which is why the loop below stops one short of n.
    fds[n++] = {stop.Fd(), POLLIN, 0};
    int ready = poll(fds, n, wait);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return;
    }
    for (nfds_t i = 0; i + 1 < n; ++i) {
      // POLLHUP is passed to the back end, whose failed result then ends the loop.
      if (fds[i].revents & (POLLERR | POLLNVAL)) return;
      if ((fds[i].revents & (POLLIN | POLLHUP)) &&
          ops.DNSServiceProcessResult(owner[i]) != kDNSServiceErr_NoError)
        return;
    }
  }
}

// E.g. "a::b::Worker" becomes "Worker"; Linux names hold 15 bytes plus the terminator, and
// pthread_setname_np rejects longer ones.
void NameThisThread(const char* name) {
  std::string text(name);
  auto colon = text.rfind("::");
  if (colon != std::string::npos) text.erase(0, colon + 2);
  text.resize(std::min<size_t>(text.size(), 15));
  pthread_setname_np(pthread_self(), text.c_str());
}

} // namespace orvanet
