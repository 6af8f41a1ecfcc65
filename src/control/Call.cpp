/*
 * Holds one incoming call: the handler reads Params and writes Result, and Complete sends the
 * return once through the parent; Defer hands out a shared reference for completing it later.
 */
#include "control/Call.h"

#include "control/PipeCore.h"

namespace orvanet {

TCall::TCall(std::weak_ptr<TPipeCore> parent, tPipeHandle pipe, uint32_t commandId,
             uint32_t sequence, tPipeStream params)
    : fParent(std::move(parent)), fParams(std::move(params)), fPipe(pipe), fCommandid(commandId),
      fSequence(sequence) {
  fParams.Rewind();
}

void TCall::Complete() {
  // exchange lets only the first of several threads send.
  if (fCompleted.exchange(true)) return;
  fResult.Rewind();
  if (auto parent = fParent.lock())
    parent->SendTo(fPipe, MakePipeMessage(pmkReturn, fCommandid, fSequence, &fResult));
  fHeld.reset();
}

std::shared_ptr<TCall> TCall::Defer() {
  fDeferred = true;
  return shared_from_this();
}

} // namespace orvanet
