/*
 * Runs one epoll loop on a detached I/O thread, serving either a server's listener and its
 * accepted connections or a client's single adopted connection. A shared eventfd waker lets other
 * threads report new writes, kills and freed reading room, and after each wake every connection is
 * written and its interest refreshed. Accepted sockets pass the admission callback before they are
 * registered and reported to the core. The loop ends when stopped or, without a listener, when the
 * last connection ends; Shutdown then ends every connection and drops the listener.
 */
#include "control/PipeReactor.h"

#include "common/CrashReport.h"
#include "common/Language.h"
#include "control/PipeCore.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <malloc.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace orvanet {
namespace {
constexpr uint64_t kWakeTag = INVALID_PIPE_HANDLE; // no connection has this handle
constexpr uint64_t kListenerTag = UINT64_MAX;
// These bursts bound one round's work, so a busy connection or a flood of connects does not keep
// the loop from everything else.
constexpr int kReadBurst = 16;   // messages of one connection per round
constexpr int kAcceptBurst = 64; // connections taken per round
// While paused, the listener is out of epoll, and WaitTimeout turns the remaining pause into
// epoll_wait's timeout.
constexpr auto kListenPause = std::chrono::milliseconds(100);
// A connection that had this much waiting leaves freed memory behind worth
// giving back to the system.
constexpr size_t kTrimAfter = 256 * 1024;

// A normal end of the connection (peer closed or gone).
bool IsNormalEnd(int error) {
  // -1 is what Serve sets when the peer hangs up while reading is paused. These are reported to
  // the core as error 0.
  return error == -1 || error == EPIPE || error == ECONNRESET || error == ENOTCONN;
}

tUniqueFd OpenReserve() {
  // A spare descriptor held only to be closed when accept fails for lack of descriptors, so that
  // one connection can be accepted and refused.
  return tUniqueFd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
}

void SendRefusal(int socket, const tPipeRefusal& refusal) {
  auto message = MakeRefusalMessage(refusal);
  // A new socket has room for one small message; if not, the close says enough.
  [[maybe_unused]] ssize_t n =
      ::send(socket, message.data(), message.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
}
} // namespace

std::shared_ptr<TPipeReactor> TPipeReactor::Make(std::shared_ptr<TPipeCore> core,
                                                 tUniqueFd listener, tAdmit admit) {
  tUniqueFd epoll(::epoll_create1(EPOLL_CLOEXEC));
  if (!epoll) return nullptr;
  tUniqueFd wake = MakeEventFd();
  if (!wake) return nullptr;
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = kWakeTag;
  // The wake eventfd is always watched. The listener is added only on the server side, and both
  // are registered for input.
  if (::epoll_ctl(epoll.Get(), EPOLL_CTL_ADD, wake.Get(), &ev) != 0) return nullptr;
  if (listener) {
    ev.data.u64 = kListenerTag;
    if (::epoll_ctl(epoll.Get(), EPOLL_CTL_ADD, listener.Get(), &ev) != 0) return nullptr;
  }
  // Every connection gets this waker so other threads can rouse this loop through it.
  auto waker = std::make_shared<const tPipeWaker>(std::move(wake));
  // Held by shared_ptr because Start captures shared_from_this(), which requires an owning
  // shared_ptr to exist.
  return std::shared_ptr<TPipeReactor>(new TPipeReactor(
      std::move(core), std::move(epoll), std::move(waker), std::move(listener), std::move(admit)));
}

TPipeReactor::TPipeReactor(std::shared_ptr<TPipeCore> core, tUniqueFd epoll,
                           std::shared_ptr<const tPipeWaker> waker, tUniqueFd listener,
                           tAdmit admit)
    : fCore(std::move(core)), fEpoll(std::move(epoll)), fWaker(std::move(waker)),
      fListener(std::move(listener)), fAdmit(std::move(admit)) {
  // Only a server needs the reserve, for Accept's out-of-files case.
  if (fListener) fReserve = OpenReserve();
}

TPipeReactor::~TPipeReactor() = default;

// Takes an already connected socket without an admission check. When registration fails it returns
// null and the core never hears of it.
std::shared_ptr<TPipeConnection> TPipeReactor::Adopt(tUniqueFd socket) {
  auto connection = std::make_shared<TPipeConnection>(std::move(socket), NewPipeHandle(),
                                                      fCore->Budget(), fWaker);
  if (!Register(connection)) return nullptr;
  fCore->ConnectionOpened(connection);
  return connection;
}

bool TPipeReactor::Start(const char* threadName) {
  // Counted before the thread exists so WaitThreads cannot miss it. If creating the thread throws,
  // the count is taken back.
  fCore->ThreadStarted();
  try {
    // The capture keeps the reactor alive until the thread finishes. Shutdown runs whether Run
    // returned or threw, and only then does the count drop.
    std::thread([self = shared_from_this(), threadName] {
      NamePipeThread(threadName);
      try {
        self->Run();
      } catch (...) {
        ReportCaughtException("pipe I/O thread");
      }
      self->Shutdown();
      self->fCore->ThreadEnded();
    }).detach();
    return true;
  } catch (...) {
    ReportCaughtException("pipe: starting the I/O thread");
    fCore->ThreadEnded();
    return false;
  }
}

void TPipeReactor::Stop() {
  // Without the signal, an epoll_wait with timeout -1 could block indefinitely, never seeing the
  // flag.
  fStopped = true;
  fWaker->Signal();
}

bool TPipeReactor::Register(const std::shared_ptr<TPipeConnection>& connection) {
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = connection->Handle();
  if (::epoll_ctl(fEpoll.Get(), EPOLL_CTL_ADD, connection->Fd(), &ev) != 0) return false;
  // Recorded so that Update can skip epoll_ctl when the wanted mask has not changed.
  connection->fInterest = EPOLLIN;
  fConnections.push_back(connection);
  return true;
}

void TPipeReactor::Run() {
  fCore->MarkWorkerThread();
  epoll_event events[64];
  while (!fStopped) {
    int n = ::epoll_wait(fEpoll.Get(), events, 64, WaitTimeout());
    if (n < 0) {
      if (errno == EINTR) continue;
      // Any other failure of epoll_wait ends the loop, and the thread then shuts down every
      // connection.
      fCore->ReportError(INVALID_PIPE_HANDLE, fListener ? pcListener : pcWorker, errno);
      return;
    }
    bool woken = false;
    for (int i = 0; i < n && !fStopped; ++i) {
      uint64_t tag = events[i].data.u64;
      if (tag == kWakeTag) {
        uint64_t counter;
        // Reading resets the eventfd counter. Its value is not needed, since one ServeAll after
        // the batch covers any number of signals.
        [[maybe_unused]] ssize_t r = ::read(fWaker->Fd(), &counter, sizeof counter);
        woken = true;
      } else if (tag == kListenerTag) {
        Accept();
      } else {
        // An event for a connection ended earlier in this batch finds nothing and is ignored.
        auto it = std::find_if(fConnections.begin(), fConnections.end(),
                               [tag](const auto& c) { return c->Handle() == tag; });
        if (it != fConnections.end()) Serve(*it, events[i].events);
      }
    }
    if (fStopped) return;
    // New writes, kills and room for reading are only told by the wake.
    if (woken) ServeAll();
    // Once the pause has passed, the listener gets EPOLLIN back. The timeout from WaitTimeout
    // guarantees the loop comes round by then.
    if (fListenerPaused && std::chrono::steady_clock::now() >= fListenAgain) {
      epoll_event ev{};
      ev.events = EPOLLIN;
      ev.data.u64 = kListenerTag;
      ::epoll_ctl(fEpoll.Get(), EPOLL_CTL_MOD, fListener.Get(), &ev);
      fListenerPaused = false;
    }
    if (!fListener && fConnections.empty()) return; // the client's connection ended
  }
}

// Example: with 40 ms of pause left it returns 40; a deadline already past gives 0, so epoll_wait
// returns at once.
int TPipeReactor::WaitTimeout() {
  if (!fListenerPaused) return -1;
  auto left =
      std::chrono::ceil<std::chrono::milliseconds>(fListenAgain - std::chrono::steady_clock::now());
  return int(std::max<int64_t>(0, left.count()));
}

void TPipeReactor::PauseListener() {
  epoll_event ev{};
  ev.data.u64 = kListenerTag;
  ::epoll_ctl(fEpoll.Get(), EPOLL_CTL_MOD, fListener.Get(), &ev);
  fListenerPaused = true;
  fListenAgain = std::chrono::steady_clock::now() + kListenPause;
}

void TPipeReactor::Accept() {
  for (int i = 0; i < kAcceptBurst && !fListenerPaused; ++i) {
    int fd = ::accept4(fListener.Get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd >= 0) {
      Take(tUniqueFd(fd));
      continue;
    }
    int error = errno;
    if (error == EAGAIN || error == EWOULDBLOCK) return;
    if (error == EINTR || error == ECONNABORTED) continue;
    // Closing the reserve frees one descriptor, which is used to accept the waiting connection and
    // tell it why it is refused.
    if ((error == EMFILE || error == ENFILE) && fReserve) {
      // Room for one: take the connection only to refuse it.
      fReserve = tUniqueFd();
      tUniqueFd refused(::accept4(fListener.Get(), nullptr, nullptr, SOCK_CLOEXEC));
      bool taken = bool(refused);
      if (taken)
        SendRefusal(refused.Get(), {prBusy, Lang("dem Dienst fehlen Dateideskriptoren",
                                                 "the service is out of file descriptors")});
      refused = tUniqueFd();
      fReserve = OpenReserve();
      fCore->DiagLimited(TPipeCore::dlOutOfFiles, DIAG_ERROR,
                         std::string("control connection refused: ") + std::strerror(error));
      // Accepting goes on only if a connection was refused and the reserve came back; otherwise
      // the next accept would fail the same way.
      if (taken && fReserve) continue;
      PauseListener(); // the reserve did not help: listen again in a moment
      return;
    }
    // Out of resources with nothing in reserve, or a failure of the socket:
    // try again in a moment rather than spinning on a socket that stays readable.
    fCore->DiagLimited(TPipeCore::dlOutOfFiles, DIAG_ERROR,
                       std::string("control socket cannot accept: ") + std::strerror(error));
    PauseListener();
  }
}

void TPipeReactor::Take(tUniqueFd socket) {
  tPipeRefusal refusal;
  // The callback sees the socket and how many connections are served now. Without a callback,
  // every connection is taken.
  if (fAdmit) refusal = fAdmit(socket.Get(), fConnections.size());
  if (refusal.code != prNone) {
    SendRefusal(socket.Get(), refusal);
    return; // the socket closes
  }
  auto connection = std::make_shared<TPipeConnection>(std::move(socket), NewPipeHandle(),
                                                      fCore->Budget(), fWaker);
  if (!Register(connection)) {
    fCore->DiagLimited(TPipeCore::dlOutOfFiles, DIAG_ERROR,
                       std::string("control connection dropped: ") + std::strerror(errno));
    return;
  }
  fCore->ConnectionOpened(connection);
}

void TPipeReactor::Serve(std::shared_ptr<TPipeConnection> connection, uint32_t events) {
  int result = 0;
  // A connection killed from another thread ends here without further reading or writing, with no
  // error.
  if (connection->Killed()) {
    End(connection, 0);
    return;
  }
  if (events & (EPOLLIN | EPOLLHUP | EPOLLERR)) {
    // While in-flight limits stop reading, input stays in the socket; only a hangup or error ends
    // the connection then.
    if (connection->MayRead())
      result = connection->ReadMessages(*fCore, kReadBurst);
    else if (events & (EPOLLHUP | EPOLLERR))
      result = -1; // gone while its messages wait for room: what it sent last is dropped
  }
  // Writing happens only after a clean read. Any nonzero result or a kill ends the connection;
  // otherwise its interest is refreshed.
  if (result == 0) result = connection->WriteMessages(*fCore);
  if (result != 0 || connection->Killed())
    End(connection, result);
  else
    Update(*connection);
}

void TPipeReactor::ServeAll() {
  // Copied: ending a connection changes the list.
  auto connections = fConnections;
  for (const auto& c : connections) {
    // Every connection is tried because the wake does not say which one has new data or was
    // killed.
    int result = c->Killed() ? 0 : c->WriteMessages(*fCore);
    if (result != 0 || c->Killed())
      End(c, result);
    else
      Update(*c);
  }
}

void TPipeReactor::Update(TPipeConnection& connection) {
  bool mayRead = connection.MayRead();
  if (!mayRead) {
    // Marked first, then checked again: a release in between wakes this thread.
    connection.SetReadPaused(true);
    mayRead = connection.MayRead();
  }
  if (mayRead) connection.SetReadPaused(false);
  // Example: a read-paused connection with queued bytes wants only EPOLLOUT, and one with neither
  // wants 0, staying registered but silent.
  uint32_t want = (mayRead ? EPOLLIN : 0u) | (connection.HasPendingWrites() ? EPOLLOUT : 0u);
  if (want == connection.fInterest) return;
  epoll_event ev{};
  ev.events = want;
  ev.data.u64 = connection.Handle();
  // On failure the old mask stays recorded, so the next Update tries again.
  if (::epoll_ctl(fEpoll.Get(), EPOLL_CTL_MOD, connection.Fd(), &ev) == 0)
    connection.fInterest = want;
}

void TPipeReactor::End(std::shared_ptr<TPipeConnection> connection, int result) {
  ::epoll_ctl(fEpoll.Get(), EPOLL_CTL_DEL, connection->Fd(), nullptr);
  // Decided before End, while the connection's peak of waiting bytes is still at hand.
  bool trim = connection->PeakPendingBytes() >= kTrimAfter;
  connection->End();
  // Removed from the list before the core reports the end, so later events of this batch no longer
  // find it.
  std::erase(fConnections, connection);
  fCore->ConnectionEnded(connection, IsNormalEnd(result) ? 0 : result);
  // Its queue went; give the memory it held back to the system.
  if (trim) ::malloc_trim(0);
}

void TPipeReactor::Shutdown() {
  fListener = tUniqueFd(); // the name is free again
  fReserve = tUniqueFd();
  while (!fConnections.empty()) End(fConnections.back(), 0);
}

} // namespace orvanet
