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
  void AddConnection(std::shared_ptr<TPipeConnection> connection);
  std::shared_ptr<TPipeConnection> FindConnection(tPipeHandle handle) const;
  std::vector<tPipeHandle> Handles() const;
  void KillConnections();
  // Queues `message` on a connection; false when it is gone or overflowed.
  bool SendTo(tPipeHandle handle, std::vector<uint8_t> message);
  bool SendTo(TPipeConnection& connection, std::vector<uint8_t> message);

  // --- calls
  tPipeCallResult DoCall(TPipeConnection& connection, uint32_t sequence, uint32_t commandId,
                         const tPipeStream* params, tPipeStream* res, uint32_t timeoutMs);
  void AbortAllCalls();
  size_t PendingCalls();

  // --- the worker side
  // One received message: returns and aborts are matched here, on the
  // worker; everything else goes to the handlers.
  void Dispatch(tPipeHandle handle, std::vector<uint8_t> message);
  // Runs a connection's worker to its end (call on the worker thread).
  void RunWorker(const std::shared_ptr<TPipeConnection>& connection);
  // True on one of this component's worker threads.
  bool OnWorkerThread() const;
  void ReportError(tPipeHandle handle, TPipeContext context, int error);
  void MessageSent(tPipeHandle handle, uint32_t size);
  // A message the socket cannot carry was dropped; a call in it is aborted.
  void MessageTooLarge(tPipeHandle handle, const std::vector<uint8_t>& message);

  // --- threads (listener and workers) alive
  void ThreadStarted();
  void ThreadEnded();
  // True when every thread ended before the deadline.
  bool WaitThreads(std::chrono::steady_clock::time_point deadline);
  int ThreadCount();

  std::atomic<bool> FInShutDown{false};
  std::atomic<bool> fActive{false}; // server: the listener runs

private:
  void ServeCall(tPipeHandle handle, uint32_t commandId, uint32_t sequence, tPipeStream params);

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

  std::mutex FCallCritical;
  TFunctionCallList FCalls;

  std::mutex fThreadLock;
  std::condition_variable fThreadsDone;
  int FThreadCount = 0;
};

// Runs a handler at a thread or callback boundary: exceptions are reported.
void RunGuarded(const char* where, const std::function<void()>& task) noexcept;

} // namespace orvanet
