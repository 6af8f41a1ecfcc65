#pragma once
// The service's side of the control channel: listens on a SOCK_SEQPACKET Unix
// socket in the abstract namespace whose address is the pipe name, serves each
// connected client with its own worker thread and write queue, and sends
// calls, notifications and raw data to the clients.
//
// Events reach the owner on the message loop given at construction (the
// service thread's), or, with a null loop, directly on the worker threads,
// one worker per client, concurrently. No handler is called after the
// destructor returns: one running on the loop's thread is waited for (so a
// loop handler must not wait for the thread destroying the server), one
// hanging on a worker for at most 10 seconds.

#include "control/FunctionCall.h"
#include "control/PipeComponent.h"
#include "control/PipeStream.h"

#include <memory>
#include <string>
#include <vector>

namespace orvanet {

class TPipeServer : public TPipeComponent {
public:
  explicit TPipeServer(TMessageLoop* loop);
  ~TPipeServer();

  bool Active() const;
  // true starts listening (false, with an OnPipeError and a diagnostic, when
  // the name cannot be bound: another server has it). false stops: every
  // connection and the listener end, waiting at most 10 seconds for their
  // threads. Returns whether the server is now in the state asked for.
  bool SetActive(bool active);

  const std::string& PipeName() const { return FPipeName; }
  // Throws EPipeException for an invalid name or while active.
  void SetPipeName(const std::string& name);

  // Raw data (kind 0) for one client; false when it is not connected or
  // count is above 65535.
  bool Write(tPipeHandle pipe, const void* buffer, size_t count);
  // Write to every client, from the last to the first, stopping at the first
  // failure; true with no clients.
  bool Broadcast(const void* buffer, size_t count);
  // 1 for an unknown client or parameters above 65535 bytes, else the wait's
  // code (0, 2, 4). `res` receives the result bytes, rewound.
  tPipeCallResult Call(tPipeHandle pipe, uint32_t commandId, const tPipeStream* params,
                       tPipeStream* res, uint32_t timeoutMs);
  bool Notify(tPipeHandle pipe, uint32_t commandId, const tPipeStream* params);

  size_t ClientCount() const;
  tPipeHandle GetClient(size_t index) const; // INVALID_PIPE_HANDLE when out of range
  std::vector<tPipeHandle> Clients() const;  // in connection order

  void SetOnPipeConnect(tPipeConnectEvent handler);

private:
  std::string FPipeName = "PipeServer";
  std::shared_ptr<struct tListener> FListener;
};

} // namespace orvanet
