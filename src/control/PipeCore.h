#pragma once
// The state a pipe component shares with its threads: connections, pending
// outgoing calls, event handlers and the way events reach the owner. Threads
// and deferred calls hold it by shared pointer, so it outlives a component
// whose threads are still finishing. Internal to the pipe components.

#include "common/Diag.h"
#include "control/FunctionCall.h"
#include "control/PipeConnection.h"
#include "control/PipeEvents.h"
#include "control/PipeMessage.h"
#include "control/PipeStream.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

namespace orvanet {

class TMessageLoop;

class TPipeCore : public std::enable_shared_from_this<TPipeCore> {
public:
  TPipeCore(bool serverSide, TMessageLoop* loop);

  const bool fServerSide;

  // --- events
  template <typename F> F Handler(F tPipeEvents::*which) {
    std::lock_guard lock(fHandlerLock);
    return fEvents.*which;
  }
  template <typename F> void SetHandler(F tPipeEvents::*which, F handler) {
    std::lock_guard lock(fHandlerLock);
    fEvents.*which = std::move(handler);
  }
  // Runs `task` on the owner's loop, or at once when delivering directly or
  // without a loop. Nothing runs once the component is closed.
  void Deliver(std::function<void()> task);
  void SetDirect(bool direct) { fDirect = direct; }
  bool Direct() const { return fDirect; }
  // The component is going away: no handler is called after this returns,
  // except one already running on a worker.
  void Close();
  bool Closed() const { return fClosed; }

  void SetDiagOutput(tDiagOutput output);
  void Diag(DiagLevel level, const std::string& text);

  // --- connections, in connection order
  // What the connections may hold, and what they hold together. Set the
  // limits before the first connection.
  void SetLimits(const tPipeLimits& limits);
  std::shared_ptr<tPipeBudget> Budget() const;
  std::shared_ptr<TPipeConnection> FindConnection(tPipeHandle handle) const;
  std::vector<tPipeHandle> Handles() const;
  void KillConnections();
  // Queues `message` on a connection; false when it is gone or overflowed.
  // Past the total of unsent bytes, the client with the most waiting is cut off.
  bool SendTo(tPipeHandle handle, std::vector<uint8_t> message);
  bool SendTo(TPipeConnection& connection, std::vector<uint8_t> message);
  size_t PendingWrites() const;

  // --- calls
  tPipeCallResult DoCall(TPipeConnection& connection, uint32_t sequence, uint32_t commandId,
                         const tPipeStream* params, tPipeStream* res, uint32_t timeoutMs);
  void AbortAllCalls();
  size_t PendingCalls();

  // --- the I/O thread's side
  // One received message: returns and aborts are matched here, on the I/O
  // thread; everything else goes to the handlers, holding `inFlight` until
  // its handler is done with it.
  void Dispatch(tPipeHandle handle, std::vector<uint8_t> message, tPipeInFlight inFlight = {});
  // A connection the I/O thread serves from now on (the server reports it).
  void ConnectionOpened(std::shared_ptr<TPipeConnection> connection);
  // Drops one that never served, without events.
  void ForgetConnection(const std::shared_ptr<TPipeConnection>& connection);
  // It ended: 0 normally, else the errno. Its calls are aborted, the end reported.
  void ConnectionEnded(const std::shared_ptr<TPipeConnection>& connection, int error);
  // The calling thread is this component's I/O thread.
  void MarkWorkerThread();
  // True on one of this component's I/O threads.
  bool OnWorkerThread() const;
  void ReportError(tPipeHandle handle, TPipeContext context, int error);
  void MessageSent(tPipeHandle handle, uint32_t size);
  // A message the socket cannot carry was dropped; a call in it is aborted.
  void MessageTooLarge(tPipeHandle handle, const std::vector<uint8_t>& message);

  // --- refusals
  // Server: who may connect (none: anyone).
  void SetAccessCheck(tPipeAccessCheck check);
  tPipeAccessCheck AccessCheck();
  // Client: why the server turned the last connection away.
  tPipeRefusal Refusal();
  void ClearRefusal();

  // Diagnostics that a flood could repeat: one line a second per kind, the
  // number left out since the last one added.
  enum tDiagKind { dlRefusedUser, dlTooManyClients, dlOutOfFiles, dlCutOff, dlKinds };
  void DiagLimited(tDiagKind kind, DiagLevel level, const std::string& text);

  // --- threads (I/O threads) alive
  void ThreadStarted();
  void ThreadEnded();
  // True when every thread ended before the deadline.
  bool WaitThreads(std::chrono::steady_clock::time_point deadline);
  int ThreadCount();

  std::atomic<bool> FInShutDown{false};
  std::atomic<bool> fActive{false}; // server: the listener runs

private:
  void Refused(tPipeHandle handle, uint32_t code, std::span<const uint8_t> reason);
  void ServeCall(tPipeHandle handle, uint32_t commandId, uint32_t sequence, tPipeStream params,
                 tPipeInFlight inFlight);

  std::mutex fHandlerLock;
  tPipeEvents fEvents;
  TMessageLoop* fLoop;
  tDiagOutput fDiag;
  std::atomic<bool> fDirect{false};
  std::atomic<bool> fClosed{false};
  int fPostedRunning = 0; // handlers running on the loop
  std::condition_variable fPostedDone;

  mutable std::mutex fConnLock;
  std::vector<std::shared_ptr<TPipeConnection>> fConnections;
  std::shared_ptr<tPipeBudget> fBudget;
  tPipeAccessCheck fAccessCheck;
  tPipeRefusal fRefusal;

  struct tDiagRate {
    std::chrono::steady_clock::time_point last{};
    size_t left = 0;
  };
  std::mutex fDiagRateLock;
  tDiagRate fDiagRate[dlKinds];

  std::mutex FCallCritical;
  TFunctionCallList FCalls;

  std::mutex fThreadLock;
  std::condition_variable fThreadsDone;
  int FThreadCount = 0;
};

// Runs a handler at a thread or callback boundary: exceptions are reported.
void RunGuarded(const char* where, const std::function<void()>& task) noexcept;

} // namespace orvanet
