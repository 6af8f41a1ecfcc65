#pragma once
// What the pipe server and the pipe client have in common: the event handlers,
// the diagnostic output, and the shared state their threads hold.

#include "common/Diag.h"
#include "control/PipeEvents.h"

#include <memory>

namespace orvanet {

class TMessageLoop;
class TPipeCore;

class TPipeComponent {
public:
  TPipeComponent(const TPipeComponent&) = delete;
  TPipeComponent& operator=(const TPipeComponent&) = delete;

  // Handlers may be set at any time; a call already under way keeps the old one.
  void SetOnPipeSent(tPipeSentEvent handler);
  void SetOnPipeDisconnect(tPipeDisconnectEvent handler);
  void SetOnPipeMessage(tPipeMessageEvent handler);
  void SetOnPipeNotify(tPipeNotifyEvent handler);
  void SetOnPipeCall(tPipeCallEvent handler);
  void SetOnPipeError(tPipeErrorEvent handler);
  // Where diagnostics go (default: the debugger output, prefixed "Pipes: ").
  void SetDiagOutput(tDiagOutput output);

  // Outgoing calls waiting for their answer.
  size_t PendingCalls() const;

protected:
  TPipeComponent(bool serverSide, TMessageLoop* loop);
  ~TPipeComponent();

  std::shared_ptr<TPipeCore> fCore;
};

} // namespace orvanet
