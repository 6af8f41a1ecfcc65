#pragma once
// Turns process signals into tasks on a message loop. The signal handler only
// writes the signal number into a pipe; a watcher thread reads it and posts
// the handler of that signal to the loop, so handlers run on the loop's
// thread like any other task. The previous dispositions come back when the
// dispatcher goes.

#include "platform/MessageLoop.h"

#include <csignal>
#include <functional>
#include <map>
#include <thread>

namespace orvanet {

class TSignalDispatcher {
public:
  using Handler = std::function<void(int signal)>;

  // `handlers`: signal number to what runs on `loop` when it arrives.
  TSignalDispatcher(TMessageLoop& loop, std::map<int, Handler> handlers);
  TSignalDispatcher(const TSignalDispatcher&) = delete;
  TSignalDispatcher& operator=(const TSignalDispatcher&) = delete;
  ~TSignalDispatcher();

private:
  void Watch();

  TMessageLoop& fLoop;
  std::map<int, Handler> fHandlers;
  std::map<int, struct sigaction> fPrevious;
  int fPipe[2] = {-1, -1};
  std::thread fWatcher;
};

} // namespace orvanet
