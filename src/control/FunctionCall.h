#pragma once
// Outgoing calls waiting for their answer, and the list in which the receiving
// worker finds them by (pipe, command id, sequence).

#include "control/PipeStream.h"

#include <condition_variable>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <span>

namespace orvanet {

// Identifies one connection of a pipe component; never reused within a process.
using tPipeHandle = uint64_t;
inline constexpr tPipeHandle INVALID_PIPE_HANDLE = 0;

// Codes of Call and TFunctionCall::WaitFor.
enum tPipeCallResult : int {
  pcrSuccess = 0,
  pcrNotConnected = 1, // not connected, unknown client or parameters too large
  pcrTimeout = 2,
  pcrWaitFailed = 3,
  pcrAborted = 4, // connection lost, component destroyed, or no handler on the other side
};

// A time-out meaning "wait for ever".
inline constexpr uint32_t PIPE_INFINITE = 0xFFFFFFFF;

class TFunctionCall {
public:
  TFunctionCall(uint32_t commandId, uint32_t sequence, tPipeHandle pipe, tPipeStream* result)
      : fcommandid(commandId), fsequence(sequence), fpipe(pipe), fresultstream(result) {}

  // Ends the wait; `succeeded` false means aborted.
  void ReturnCall(bool succeeded);
  // 0 success, 2 time-out, 4 aborted.
  tPipeCallResult WaitFor(uint32_t timeoutMs);
  bool Succeeded();

  const uint32_t fcommandid;
  const uint32_t fsequence;
  const tPipeHandle fpipe;
  tPipeStream* const fresultstream; // the caller's, or null

private:
  std::mutex fLock;
  std::condition_variable FEvent;
  bool fSignalled = false;
  bool fSucceeded = false;
};

// Not locked itself: its owner guards it with its call lock.
class TFunctionCallList {
public:
  std::shared_ptr<TFunctionCall> Add(uint32_t commandId, uint32_t sequence, tPipeHandle pipe,
                                     tPipeStream* result);
  void Remove(const std::shared_ptr<TFunctionCall>& call);
  std::shared_ptr<TFunctionCall> FindCall(tPipeHandle pipe, uint32_t commandId, uint32_t seq);
  // Copies `result` into the call's result stream (rewound) and signals
  // success; false when no such call waits (a late return).
  bool CompleteCall(tPipeHandle pipe, uint32_t commandId, uint32_t seq,
                    std::span<const uint8_t> result);
  void AbortCall(tPipeHandle pipe, uint32_t commandId, uint32_t seq);
  void AbortPipe(tPipeHandle pipe);
  void AbortAll();
  size_t Count() const { return fCalls.size(); }

private:
  std::list<std::shared_ptr<TFunctionCall>> fCalls;
};

} // namespace orvanet
