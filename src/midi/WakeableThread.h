#pragma once
// A thread that waits in poll() on its descriptors and on a wake-up eventfd:
// the reader threads of the ALSA device layer and of libportavix.

#include "midi/UniqueFd.h"

#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace orvanet {

class TWakeableThread {
public:
  // `body(stopFd)` runs on the new thread; it polls `stopFd` with its own
  // descriptors and returns once `stopFd` is readable. The thread owns `body`
  // and what it holds, so a body whose owner ends it from a callback on the
  // thread itself can finish safely.
  TWakeableThread(std::string name, std::function<void(int stopFd)> body);
  TWakeableThread(const TWakeableThread&) = delete;
  TWakeableThread& operator=(const TWakeableThread&) = delete;
  // Wakes the thread and waits for it, unless called on the thread itself.
  ~TWakeableThread();

  // Asks the body to return; any thread.
  void Stop();
  bool IsCurrent() const { return std::this_thread::get_id() == fThread.get_id(); }

private:
  std::shared_ptr<TUniqueFd> fStop;
  std::thread fThread;
};

} // namespace orvanet
