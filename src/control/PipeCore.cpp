/*
 * Holds the state both pipe components share with their threads: the connection list, the calls
 * waiting for answers, the handlers and the byte budget. Received messages reach Dispatch from the
 * I/O thread. Returns and aborts settle waiting calls there, while data, notifications and calls
 * are wrapped with their in-flight token and passed to Deliver, which runs them at once or posts
 * them to the message loop. Outgoing messages go through SendTo, which enforces the per-connection
 * and total write bounds. DoCall lists a call before sending it, so ConnectionEnded can abort it.
 * Close stops every later delivery and waits for a posted handler that is running.
 */
#include "control/PipeCore.h"

#include "common/CrashReport.h"
#include "control/Call.h"
#include "platform/MessageLoop.h"

#include <algorithm>
#include <cerrno>
#include <utility>

namespace orvanet {

namespace {
// The core whose worker runs on this thread, if any.
thread_local const TPipeCore* tWorkerOf = nullptr;
} // namespace

bool TPipeCore::OnWorkerThread() const {
  return tWorkerOf == this;
}

// Sets the calling thread's marker; OnWorkerThread compares it with this core, so DoCall and
// Disconnect can tell they run on this core's worker.
void TPipeCore::MarkWorkerThread() {
  tWorkerOf = this;
}

// Catches anything the task throws and reports it with where, so an exception never leaves an I/O
// thread or the loop.
void RunGuarded(const char* where, const std::function<void()>& task) noexcept {
  try {
    task();
  } catch (...) {
    ReportCaughtException(where);
  }
}

// Server and client start with different default limits; SetLimits may replace the budget later.
TPipeCore::TPipeCore(bool serverSide, TMessageLoop* loop)
    : fServerSide(serverSide), fLoop(loop),
      fBudget(std::make_shared<tPipeBudget>(serverSide ? tPipeLimits::Server()
                                                       : tPipeLimits::Client())) {}

void TPipeCore::Deliver(std::function<void()> task) {
  std::unique_lock lock(fHandlerLock);
  // Once Close has run, events are dropped. In direct mode, or with no loop, the lock is released
  // before the task runs, so it is not held while the handler runs.
  if (fClosed) return;
  if (fDirect || !fLoop) {
    lock.unlock();
    RunGuarded("pipe event", task);
    return;
  }
  // Posted under the lock: Close forgets the loop, which may then end.
  fLoop->Post([self = shared_from_this(), task = std::move(task)] {
    {
      // The posted task checks fClosed again, since Close may have run between posting and
      // running. It counts itself in fPostedRunning so that Close can wait for it.
      std::lock_guard guard(self->fHandlerLock);
      if (self->fClosed) return;
      ++self->fPostedRunning;
    }
    RunGuarded("pipe event", task);
    {
      std::lock_guard guard(self->fHandlerLock);
      --self->fPostedRunning;
    }
    // Notified after the count drops, to wake a Close that waits for zero.
    self->fPostedDone.notify_all();
  });
}

void TPipeCore::Close() {
  std::unique_lock lock(fHandlerLock);
  fClosed = true;
  // Clearing the handlers releases whatever they captured; later reads of fEvents find them empty.
  fEvents = {};
  fAccessCheck = {};
  // A handler running on the loop's thread finishes before Close returns,
  // unless Close is called from the loop's thread (from that very handler).
  if (fLoop && TMessageLoop::Current() != fLoop)
    fPostedDone.wait(lock, [this] { return fPostedRunning == 0; });
  fLoop = nullptr; // the loop may end before a straggling thread does
}

void TPipeCore::SetDiagOutput(tDiagOutput output) {
  std::lock_guard lock(fHandlerLock);
  fDiag = std::move(output);
}

void TPipeCore::Diag(DiagLevel level, const std::string& text) {
  tDiagOutput out;
  {
    std::lock_guard lock(fHandlerLock);
    // The output is copied under the lock and called outside it, so a slow output does not hold
    // fHandlerLock.
    out = fDiag;
  }
  if (out)
    out(level, text);
  else
    DebugOutput("Pipes: " + text);
}

void TPipeCore::SetLimits(const tPipeLimits& limits) {
  std::lock_guard lock(fConnLock);
  // The new budget starts with zero counts; connections made earlier keep the budget they hold.
  fBudget = std::make_shared<tPipeBudget>(limits);
}

std::shared_ptr<tPipeBudget> TPipeCore::Budget() const {
  std::lock_guard lock(fConnLock);
  return fBudget;
}

void TPipeCore::ConnectionOpened(std::shared_ptr<TPipeConnection> connection) {
  tPipeHandle handle = connection->Handle();
  {
    std::lock_guard lock(fConnLock);
    fConnections.push_back(std::move(connection));
  }
  // Only the server reports connects; the client learns of its connection from the result of
  // Connect.
  if (fServerSide)
    Deliver([this, handle] {
      if (auto h = Handler(&tPipeEvents::OnPipeConnect)) h(handle);
    });
}

// A linear search under fConnLock; the returned shared_ptr keeps the connection alive after the
// lock is released.
std::shared_ptr<TPipeConnection> TPipeCore::FindConnection(tPipeHandle handle) const {
  std::lock_guard lock(fConnLock);
  for (const auto& c : fConnections)
    if (c->Handle() == handle) return c;
  return nullptr;
}

std::vector<tPipeHandle> TPipeCore::Handles() const {
  std::lock_guard lock(fConnLock);
  std::vector<tPipeHandle> handles;
  for (const auto& c : fConnections) handles.push_back(c->Handle());
  return handles;
}

void TPipeCore::KillConnections() {
  std::lock_guard lock(fConnLock);
  // Kill only drops queues and wakes the I/O thread, so fConnLock is not held while a socket is
  // waited on.
  for (const auto& c : fConnections) c->Kill();
}

size_t TPipeCore::PendingWrites() const {
  return Budget()->pendingWrites;
}

bool TPipeCore::SendTo(tPipeHandle handle, std::vector<uint8_t> message) {
  auto connection = FindConnection(handle);
  return connection && SendTo(*connection, std::move(message));
}

bool TPipeCore::SendTo(TPipeConnection& connection, std::vector<uint8_t> message) {
  // The budget is fetched once, so the limits and counts below all come from the same budget even
  // if SetLimits runs meanwhile.
  auto budget = Budget();
  switch (connection.Enqueue(std::move(message))) {
  case TPipeConnection::tEnqueue::Queued:
    break;
  case TPipeConnection::tEnqueue::Overflow:
    // Rate-limited: a burst of overflows logs once a second, with a count of the others.
    DiagLimited(dlCutOff, DIAG_WARNING,
                "pipe " + std::to_string(connection.Handle()) +
                    " disconnected: it does not read, more than " +
                    std::to_string(budget->limits.maxPendingWrites) + " bytes are waiting");
    return false;
  case TPipeConnection::tEnqueue::Closed:
    return false;
  }
  // The connection's own bound held; now the total over all connections is checked, and past
  // maxPendingWritesTotal the connection holding the most waiting bytes is killed.
  if (budget->pendingWrites <= budget->limits.maxPendingWritesTotal) return true;
  // Too much waiting in all: the client with the most of it goes.
  std::shared_ptr<TPipeConnection> largest;
  size_t most = 0;
  {
    std::lock_guard lock(fConnLock);
    for (const auto& c : fConnections) {
      size_t bytes = c->PendingBytes();
      if (bytes > most) {
        most = bytes;
        largest = c;
      }
    }
  }
  // When no listed connection has bytes waiting, nothing is killed and the message counts as
  // queued.
  if (!largest) return true;
  largest->Kill();
  DiagLimited(dlCutOff, DIAG_WARNING,
              "pipe " + std::to_string(largest->Handle()) + " disconnected: it does not read, " +
                  std::to_string(most) + " of more than " +
                  std::to_string(budget->limits.maxPendingWritesTotal) +
                  " bytes waiting for all clients are its");
  // False only when the message just queued belongs to the connection that was killed.
  return largest.get() != &connection;
}

tPipeCallResult TPipeCore::DoCall(TPipeConnection& connection, uint32_t sequence,
                                  uint32_t commandId, const tPipeStream* params, tPipeStream* res,
                                  uint32_t timeoutMs) {
  if (OnWorkerThread()) {
    // The answer would have to be read by this very thread.
    Diag(DIAG_ERROR, "pipe call " + std::to_string(commandId) +
                         " made from a handler on the worker thread: it cannot be answered");
    return pcrWaitFailed;
  }
  std::shared_ptr<TFunctionCall> call;
  {
    std::lock_guard lock(FCallCritical);
    // Listed under FCallCritical by connection, command and sequence, so CompleteCall and
    // AbortCall on the I/O thread can find the call.
    call = FCalls.Add(commandId, sequence, connection.Handle(), res);
  }
  // The call is listed before it is queued: an end of the connection after
  // this point aborts it.
  tPipeCallResult result = pcrAborted;
  // A failed send leaves the result pcrAborted without waiting.
  if (SendTo(connection, MakePipeMessage(pmkCall, commandId, sequence, params)))
    result = call->WaitFor(timeoutMs);
  std::lock_guard lock(FCallCritical);
  // Removed whatever the outcome, so a return that comes later finds no call.
  FCalls.Remove(call);
  // A return that came in between the time-out and the removal counts.
  if (result == pcrTimeout && call->Succeeded()) result = pcrSuccess;
  return result;
}

void TPipeCore::AbortAllCalls() {
  std::lock_guard lock(FCallCritical);
  FCalls.AbortAll();
}

size_t TPipeCore::PendingCalls() {
  std::lock_guard lock(FCallCritical);
  return FCalls.Count();
}

void TPipeCore::Dispatch(tPipeHandle handle, std::vector<uint8_t> message, tPipeInFlight inFlight) {
  auto view = ParsePipeMessage(message);
  if (!view) return; // too short for its header, or an unknown kind
  switch (view->kind) {
  case pmkReturn: {
    // Returns and aborts are handled on the I/O thread rather than delivered, so a caller blocked
    // in DoCall wakes even while handlers are busy; their token is released when Dispatch returns.
    std::lock_guard lock(FCallCritical);
    FCalls.CompleteCall(handle, view->commandId, view->sequence, view->body);
    return; // a late return finds no call and is dropped
  }
  case pmkAbort: {
    std::lock_guard lock(FCallCritical);
    FCalls.AbortCall(handle, view->commandId, view->sequence);
    return;
  }
  case pmkRefuse:
    // Only a client acts on a refusal; a server ignores one.
    if (!fServerSide) Refused(handle, view->commandId, view->body);
    return;
  case pmkData:
    // The token is wrapped in a shared_ptr because std::function needs a copyable task. It is
    // released when the last copy of the task is destroyed, after the handler ran or the event was
    // dropped.
    Deliver([this, handle, stream = tPipeStream(view->body),
             held = std::make_shared<tPipeInFlight>(std::move(inFlight))]() mutable {
      if (auto h = Handler(&tPipeEvents::OnPipeMessage)) h(handle, stream);
    });
    return;
  case pmkNotify:
    Deliver([this, handle, cmd = view->commandId, stream = tPipeStream(view->body),
             held = std::make_shared<tPipeInFlight>(std::move(inFlight))]() mutable {
      if (auto h = Handler(&tPipeEvents::OnPipeNotify)) h(handle, cmd, stream);
    });
    return;
  case pmkCall:
    Deliver([this, handle, cmd = view->commandId, seq = view->sequence,
             stream = tPipeStream(view->body),
             held = std::make_shared<tPipeInFlight>(std::move(inFlight))]() mutable {
      // ServeCall takes the token over, so a deferred call keeps counting after this task ends.
      ServeCall(handle, cmd, seq, std::move(stream), std::move(*held));
    });
    return;
  }
}

void TPipeCore::ServeCall(tPipeHandle handle, uint32_t commandId, uint32_t sequence,
                          tPipeStream params, tPipeInFlight inFlight) {
  auto handler = Handler(&tPipeEvents::OnPipeCall);
  // Without a handler the caller gets an abort at once, instead of waiting for its time-out.
  if (!handler) {
    SendTo(handle, MakePipeMessage(pmkAbort, commandId, sequence, nullptr));
    return;
  }
  // The call holds only a weak pointer to the core, so a deferred call does not keep the core
  // alive.
  auto call =
      std::make_shared<TCall>(weak_from_this(), handle, commandId, sequence, std::move(params));
  // A deferred call counts against its client until it is completed.
  call->Hold(std::make_shared<tPipeInFlight>(std::move(inFlight)));
  handler(handle, commandId, call->Params(), call->Result(), *call);
  // A call the handler did not defer is answered as soon as the handler returns.
  if (!call->Deferred()) call->Complete();
}

void TPipeCore::ReportError(tPipeHandle handle, TPipeContext context, int error) {
  Diag(DIAG_ERROR, std::string("pipe ") + std::to_string(handle) +
                       (context == pcListener ? " listener" : " worker") +
                       " error: " + std::to_string(error));
  // During a server's shutdown, errors are only logged, not delivered.
  if (fServerSide && FInShutDown) return;
  Deliver([this, handle, context, error] {
    if (auto h = Handler(&tPipeEvents::OnPipeError)) h(handle, context, error);
  });
}

void TPipeCore::MessageSent(tPipeHandle handle, uint32_t size) {
  // No task is built when no OnPipeSent handler is set. The handler is looked up again when the
  // task runs, since it may have changed meanwhile.
  if (!Handler(&tPipeEvents::OnPipeSent)) return;
  Deliver([this, handle, size] {
    if (auto h = Handler(&tPipeEvents::OnPipeSent)) h(handle, size);
  });
}

void TPipeCore::MessageTooLarge(tPipeHandle handle, const std::vector<uint8_t>& message) {
  ReportError(handle, pcWorker, EMSGSIZE);
  auto view = ParsePipeMessage(message);
  // A call whose message cannot be sent would never get an answer, so it is aborted here instead
  // of waiting for its time-out.
  if (view && view->kind == pmkCall) {
    std::lock_guard lock(FCallCritical);
    FCalls.AbortCall(handle, view->commandId, view->sequence);
  }
}

void TPipeCore::ForgetConnection(const std::shared_ptr<TPipeConnection>& connection) {
  std::lock_guard lock(fConnLock);
  std::erase(fConnections, connection);
}

void TPipeCore::ConnectionEnded(const std::shared_ptr<TPipeConnection>& connection, int error) {
  tPipeHandle handle = connection->Handle();
  // The connection is forgotten first, so FindConnection and Pipe no longer find it by the time
  // its calls are aborted and the handlers run.
  ForgetConnection(connection);
  {
    std::lock_guard lock(FCallCritical);
    // Every call waiting on this connection returns aborted.
    FCalls.AbortPipe(handle);
  }
  if (error != 0) ReportError(handle, pcWorker, error);
  if (!(fServerSide && FInShutDown)) {
    // The client reports its end with an invalid handle: the connection is gone.
    tPipeHandle reported = fServerSide ? handle : INVALID_PIPE_HANDLE;
    Deliver([this, reported] {
      if (auto h = Handler(&tPipeEvents::OnPipeDisconnect)) h(reported);
    });
  }
}

void TPipeCore::Refused(tPipeHandle handle, uint32_t code, std::span<const uint8_t> reason) {
  // A refusal with code prNone is stored as prBusy, so Refusal never reads prNone after a refusal.
  tPipeRefusal refusal{code == prNone ? uint32_t(prBusy) : code,
                       std::string(reason.begin(), reason.end())};
  {
    std::lock_guard lock(fConnLock);
    fRefusal = refusal;
  }
  Diag(DIAG_ERROR,
       "pipe " + std::to_string(handle) + ": the server refused the connection: " + refusal.reason);
  // prAccess becomes EACCES, and every other code ECONNREFUSED.
  ReportError(handle, pcWorker, refusal.code == prAccess ? EACCES : ECONNREFUSED);
}

void TPipeCore::SetAccessCheck(tPipeAccessCheck check) {
  std::lock_guard lock(fHandlerLock);
  fAccessCheck = std::move(check);
}

tPipeAccessCheck TPipeCore::AccessCheck() {
  std::lock_guard lock(fHandlerLock);
  return fAccessCheck;
}

tPipeRefusal TPipeCore::Refusal() {
  std::lock_guard lock(fConnLock);
  return fRefusal;
}

void TPipeCore::ClearRefusal() {
  std::lock_guard lock(fConnLock);
  fRefusal = {};
}

// At most one message per kind per second. The others are counted, and the next one that passes
// states their number, e.g. four suppressed ones add "(4 more like it since the last)". A default
// time_point means that no message of this kind has been written yet.
void TPipeCore::DiagLimited(tDiagKind kind, DiagLevel level, const std::string& text) {
  auto now = std::chrono::steady_clock::now();
  size_t left;
  {
    std::lock_guard lock(fDiagRateLock);
    tDiagRate& rate = fDiagRate[kind];
    if (rate.last != std::chrono::steady_clock::time_point{} &&
        now - rate.last < std::chrono::seconds(1)) {
      ++rate.left;
      return;
    }
    rate.last = now;
    left = std::exchange(rate.left, 0);
  }
  Diag(level,
       left == 0 ? text : text + " (" + std::to_string(left) + " more like it since the last)");
}

void TPipeCore::ThreadStarted() {
  std::lock_guard lock(fThreadLock);
  // Counts the core's running threads under fThreadLock; WaitThreads sleeps until the count falls
  // to zero.
  ++FThreadCount;
}

void TPipeCore::ThreadEnded() {
  {
    std::lock_guard lock(fThreadLock);
    --FThreadCount;
  }
  // Notified outside the lock; WaitThreads checks the count again under it.
  fThreadsDone.notify_all();
}

bool TPipeCore::WaitThreads(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(fThreadLock);
  // False when the deadline passes with threads still running.
  return fThreadsDone.wait_until(lock, deadline, [this] { return FThreadCount == 0; });
}

int TPipeCore::ThreadCount() {
  std::lock_guard lock(fThreadLock);
  return FThreadCount;
}

} // namespace orvanet
