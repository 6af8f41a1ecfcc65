#pragma once
// The I/O thread of a pipe component: one epoll loop that serves the server's
// listening socket and all its connections (or the client's one connection),
// so that the number of threads does not grow with the number of clients.
//
// The server's reactor accepts connections, asks the admission check whether
// each may stay (credentials, the client cap) and closes a refused one at
// once after a refusal message; out of file descriptors, it refuses the new
// connection and serves the existing ones. Each round reads a bounded burst
// from every readable connection and stops reading a connection whose
// messages in flight are at their bounds until some are done.
// Internal to the pipe components.

#include "control/PipeConnection.h"
#include "control/PipeMessage.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <vector>

namespace orvanet {

class TPipeCore;

class TPipeReactor : public std::enable_shared_from_this<TPipeReactor> {
public:
  // Whether a new connection (its socket, the number of connections served)
  // may stay: a refusal with code prNone admits it.
  using tAdmit = std::function<tPipeRefusal(int socket, size_t served)>;

  // `listener` invalid: a client's reactor, which ends with its last
  // connection. Null (errno set) when epoll or the eventfd cannot be made.
  static std::shared_ptr<TPipeReactor> Make(std::shared_ptr<TPipeCore> core, tUniqueFd listener,
                                            tAdmit admit = {});
  ~TPipeReactor();
  TPipeReactor(const TPipeReactor&) = delete;
  TPipeReactor& operator=(const TPipeReactor&) = delete;

  // Before Start: a connection the thread serves from its start (the client's).
  std::shared_ptr<TPipeConnection> Adopt(tUniqueFd socket);
  // Starts the thread; false when it cannot be made (nothing runs then).
  bool Start(const char* threadName);
  // Any thread: the thread closes the listener and every connection, and ends.
  void Stop();

private:
  TPipeReactor(std::shared_ptr<TPipeCore> core, tUniqueFd epoll,
               std::shared_ptr<const tPipeWaker> waker, tUniqueFd listener, tAdmit admit);
  void Run();
  void Accept();
  void Take(tUniqueFd socket);
  bool Register(const std::shared_ptr<TPipeConnection>& connection);
  // By value: ending a connection takes it out of the list a reference could point into.
  void Serve(std::shared_ptr<TPipeConnection> connection, uint32_t events);
  void ServeAll();
  void Update(TPipeConnection& connection);
  void End(std::shared_ptr<TPipeConnection> connection, int result);
  void PauseListener();
  int WaitTimeout();
  void Shutdown();

  const std::shared_ptr<TPipeCore> fCore;
  tUniqueFd fEpoll;
  const std::shared_ptr<const tPipeWaker> fWaker;
  tUniqueFd fListener;
  tAdmit fAdmit;
  // Kept open to be closed when accept runs out of file descriptors: the
  // connection can then be taken and refused instead of waiting unanswered.
  tUniqueFd fReserve;
  std::chrono::steady_clock::time_point fListenAgain{}; // listening paused until then
  bool fListenerPaused = false;
  std::atomic<bool> fStopped{false};
  std::vector<std::shared_ptr<TPipeConnection>> fConnections; // the thread's own
};

} // namespace orvanet
