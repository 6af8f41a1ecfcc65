#pragma once
// An incoming call being served: its parameters, the result the handler
// writes, and the return that Complete sends back once.

#include "control/FunctionCall.h"
#include "control/PipeStream.h"

#include <atomic>
#include <memory>

namespace orvanet {

class TPipeCore;

class TCall : public std::enable_shared_from_this<TCall> {
public:
  TCall(std::weak_ptr<TPipeCore> parent, tPipeHandle pipe, uint32_t commandId, uint32_t sequence,
        tPipeStream params);
  TCall(const TCall&) = delete;
  TCall& operator=(const TCall&) = delete;

  // Sends the return with all of Result(), once; later calls do nothing.
  // Nothing is sent when the caller has gone. Any thread.
  void Complete();
  // The handler completes the call later: keep the returned reference and call
  // Complete on it (from any thread).
  std::shared_ptr<TCall> Defer();

  tPipeStream& Params() { return fParams; }
  tPipeStream& Result() { return fResult; }
  tPipeHandle Pipe() const { return fPipe; }
  uint32_t CommandId() const { return fCommandid; }
  uint32_t Sequence() const { return fSequence; }
  bool Completed() const { return fCompleted; }
  // Keeps `held` until the call is completed or destroyed (the transport's
  // account of the client's calls in flight).
  void Hold(std::shared_ptr<void> held) { fHeld = std::move(held); }
  bool Deferred() const { return fDeferred; }

private:
  std::atomic<bool> fCompleted{false};
  std::atomic<bool> fDeferred{false};
  std::weak_ptr<TPipeCore> fParent;
  tPipeStream fParams;
  tPipeStream fResult;
  const tPipeHandle fPipe;
  const uint32_t fCommandid;
  const uint32_t fSequence;
  std::shared_ptr<void> fHeld;
};

} // namespace orvanet
