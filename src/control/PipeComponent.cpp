/*
 * Forwards the handlers, the diagnostic output and the pending-call count to the core shared by
 * the server and the client, whose threads deliver the events.
 */
#include "control/PipeComponent.h"

#include "control/PipeCore.h"

namespace orvanet {

// The core is held by shared_ptr, so threads and posted tasks that hold a reference keep it alive
// after the component is gone.
TPipeComponent::TPipeComponent(bool serverSide, TMessageLoop* loop)
    : fCore(std::make_shared<TPipeCore>(serverSide, loop)) {}

TPipeComponent::~TPipeComponent() = default;

size_t TPipeComponent::PendingCalls() const {
  return fCore->PendingCalls();
}

void TPipeComponent::SetOnPipeSent(tPipeSentEvent h) {
  // Each setter stores into one slot of tPipeEvents through a member pointer; the core reads the
  // slot again for each event.
  fCore->SetHandler(&tPipeEvents::OnPipeSent, std::move(h));
}
void TPipeComponent::SetOnPipeDisconnect(tPipeDisconnectEvent h) {
  fCore->SetHandler(&tPipeEvents::OnPipeDisconnect, std::move(h));
}
void TPipeComponent::SetOnPipeMessage(tPipeMessageEvent h) {
  fCore->SetHandler(&tPipeEvents::OnPipeMessage, std::move(h));
}
void TPipeComponent::SetOnPipeNotify(tPipeNotifyEvent h) {
  fCore->SetHandler(&tPipeEvents::OnPipeNotify, std::move(h));
}
void TPipeComponent::SetOnPipeCall(tPipeCallEvent h) {
  fCore->SetHandler(&tPipeEvents::OnPipeCall, std::move(h));
}
void TPipeComponent::SetOnPipeError(tPipeErrorEvent h) {
  fCore->SetHandler(&tPipeEvents::OnPipeError, std::move(h));
}
void TPipeComponent::SetDiagOutput(tDiagOutput output) {
  fCore->SetDiagOutput(std::move(output));
}

} // namespace orvanet
