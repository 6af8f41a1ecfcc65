/*
 * TFunctionCall is one outgoing call's waiter: ReturnCall records the outcome under the lock and
 * wakes WaitFor. TFunctionCallList keeps these waiters, unlocked, for its owner, and lets the
 * receiving side match an answer or an abort by pipe, command id and sequence. A time-out leaves
 * the call in the list until its owner removes it.
 */
#include "control/FunctionCall.h"

#include <algorithm>
#include <chrono>

namespace orvanet {

void TFunctionCall::ReturnCall(bool succeeded) {
  {
    std::lock_guard lock(fLock);
    // Only the first outcome is kept, so a return that comes in after an abort changes nothing.
    if (fSignalled) return; // the first answer stands: a return is not undone by a later abort
    fSucceeded = succeeded;
    fSignalled = true;
  }
  // Notified after the lock is released, so woken waiters do not block on it at once.
  FEvent.notify_all();
}

bool TFunctionCall::Succeeded() {
  std::lock_guard lock(fLock);
  return fSucceeded;
}

tPipeCallResult TFunctionCall::WaitFor(uint32_t timeoutMs) {
  std::unique_lock lock(fLock);
  auto signalled = [this] { return fSignalled; };
  // The predicate returns at once when the answer came before the wait and ignores spurious
  // wake-ups.
  if (timeoutMs == PIPE_INFINITE)
    FEvent.wait(lock, signalled);
  else if (!FEvent.wait_for(lock, std::chrono::milliseconds(timeoutMs), signalled))
    return pcrTimeout;
  return fSucceeded ? pcrSuccess : pcrAborted;
}

std::shared_ptr<TFunctionCall> TFunctionCallList::Add(uint32_t commandId, uint32_t sequence,
                                                      tPipeHandle pipe, tPipeStream* result) {
  auto call = std::make_shared<TFunctionCall>(commandId, sequence, pipe, result);
  fCalls.push_back(call);
  return call;
}

void TFunctionCallList::Remove(const std::shared_ptr<TFunctionCall>& call) {
  fCalls.remove(call);
}

std::shared_ptr<TFunctionCall> TFunctionCallList::FindCall(tPipeHandle pipe, uint32_t commandId,
                                                           uint32_t seq) {
  auto it = std::find_if(fCalls.begin(), fCalls.end(), [&](const auto& c) {
    return c->fpipe == pipe && c->fcommandid == commandId && c->fsequence == seq;
  });
  // The first match in insertion order is returned.
  return it == fCalls.end() ? nullptr : *it;
}

bool TFunctionCallList::CompleteCall(tPipeHandle pipe, uint32_t commandId, uint32_t seq,
                                     std::span<const uint8_t> result) {
  auto call = FindCall(pipe, commandId, seq);
  if (!call) return false;
  // The result is copied before signalling, so the woken waiter sees it complete.
  if (call->fresultstream) call->fresultstream->Assign(result);
  call->ReturnCall(true);
  return true;
}

void TFunctionCallList::AbortCall(tPipeHandle pipe, uint32_t commandId, uint32_t seq) {
  if (auto call = FindCall(pipe, commandId, seq)) call->ReturnCall(false);
}

void TFunctionCallList::AbortPipe(tPipeHandle pipe) {
  // Aborting does not remove calls; the owner removes them with Remove.
  for (auto& call : fCalls)
    if (call->fpipe == pipe) call->ReturnCall(false);
}

void TFunctionCallList::AbortAll() {
  for (auto& call : fCalls) call->ReturnCall(false);
}

} // namespace orvanet
