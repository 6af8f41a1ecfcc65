/*
 * Routes signals through a pipe. The constructor opens a close-on-exec pipe with a non-blocking
 * write end and publishes that end for the handler. It then starts the watcher and installs the
 * handler for each listed signal, saving the dispositions it replaced. The destructor restores
 * those dispositions and closes the write end, so the watcher's read returns 0. It then joins the
 * watcher and closes the read end.
 */
#include "service/SignalDispatcher.h"

#include "common/CrashReport.h"

#include <cerrno>
#include <fcntl.h>
#include <pthread.h>
#include <stdexcept>
#include <unistd.h>

namespace orvanet {
namespace {

// One dispatcher per process at a time; the handler reaches it through this.
volatile sig_atomic_t gWriteFd = -1;

void OnSignal(int signal) {
  // Only write() runs here, and errno is restored so the interrupted code sees its own value.
  int savedErrno = errno;
  int fd = gWriteFd;
  if (fd >= 0) {
    unsigned char byte = static_cast<unsigned char>(signal);
    // A full pipe drops the signal: a burst of the same signal means the same.
    [[maybe_unused]] ssize_t n = ::write(fd, &byte, 1);
  }
  errno = savedErrno;
}

} // namespace

TSignalDispatcher::TSignalDispatcher(TMessageLoop& loop, std::map<int, Handler> handlers)
    : fLoop(loop), fHandlers(std::move(handlers)) {
  // A second dispatcher would overwrite the shared write end, so construction fails while one
  // exists.
  if (gWriteFd >= 0) throw std::logic_error("only one signal dispatcher per process");
  if (::pipe2(fPipe, O_CLOEXEC) != 0) throw std::runtime_error("signal dispatcher: pipe failed");
  ::fcntl(fPipe[1], F_SETFL, O_NONBLOCK);
  gWriteFd = fPipe[1];
  fWatcher = std::thread([this] { Watch(); });
  for (const auto& [signal, handler] : fHandlers) {
    struct sigaction action = {};
    action.sa_handler = OnSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    struct sigaction previous = {};
    // Only signals whose sigaction succeeded are restored later.
    if (::sigaction(signal, &action, &previous) == 0) fPrevious[signal] = previous;
  }
}

TSignalDispatcher::~TSignalDispatcher() {
  for (const auto& [signal, previous] : fPrevious) ::sigaction(signal, &previous, nullptr);
  gWriteFd = -1;
  ::close(fPipe[1]); // ends the watcher
  fWatcher.join();
  ::close(fPipe[0]);
}

void TSignalDispatcher::Watch() {
  ::pthread_setname_np(::pthread_self(), "OrvanetSignals");
  try {
    for (;;) {
      unsigned char byte;
      ssize_t n = ::read(fPipe[0], &byte, 1);
      // EINTR retries; 0 from the closed write end, or any other error, ends the watcher.
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      int signal = byte;
      auto it = fHandlers.find(signal);
      // The handler is copied into the task; signals without a handler are dropped.
      if (it != fHandlers.end()) fLoop.Post([handler = it->second, signal] { handler(signal); });
    }
  } catch (...) {
    ReportCaughtException("TSignalDispatcher::Watch");
  }
}

} // namespace orvanet
