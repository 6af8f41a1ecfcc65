#pragma once
// The configuration program's side of the control channel: connects to the
// server's abstract SOCK_SEQPACKET socket named by the pipe name, with one
// worker thread and write queue, and makes calls, notifications and raw
// writes.
//
// In direct mode (the default) the handlers run on the worker thread; the
// program posts them into its own event loop itself. Otherwise they run on the
// message loop given at construction (still directly when there is none).
// No handler is called after the destructor returns.

#include "control/FunctionCall.h"
#include "control/PipeComponent.h"
#include "control/PipeMessage.h"

#include <atomic>
#include <mutex>
#include <string>

namespace orvanet {

class TPipeClient : public TPipeComponent {
public:
  explicit TPipeClient(TMessageLoop* loop = nullptr);
  ~TPipeClient();

  // True at once when connected. Otherwise connects to the local server,
  // waiting up to waitMs while it is too busy to accept; false when no server
  // listens under the name, the server name is another computer, or the wait
  // runs out.
  bool Connect(uint32_t waitMs);
  // Ends the connection; with canWait waits (at most 10 s) for the worker to
  // finish, unless called from the worker itself. OnPipeDisconnect follows
  // (with an invalid handle) unless the client is being destroyed.
  void Disconnect(bool canWait = true);
  bool Connected() const;
  // The connection's handle, or INVALID_PIPE_HANDLE.
  tPipeHandle Pipe() const;

  // false when not connected.
  bool Write(const void* buffer, size_t count);
  bool Notify(uint32_t commandId, const tPipeStream* params);
  // 1 when not connected, else the wait's code (0, 2, 4).
  tPipeCallResult Call(uint32_t commandId, const tPipeStream* params, tPipeStream* res,
                       uint32_t timeoutMs);

  const std::string& PipeName() const { return FPipeName; }
  const std::string& ServerName() const { return FServerName; }
  // Both throw EPipeException while connected; PipeName also for an invalid name.
  void SetPipeName(const std::string& name);
  void SetServerName(const std::string& name);
  // Why the server turned the last connection away (code prNone when it did
  // not). A refused connection reports OnPipeError (EACCES for a user the
  // server does not serve, ECONNREFUSED when it serves as many as it may),
  // then ends as any other: calls are aborted, OnPipeDisconnect follows.
  tPipeRefusal Refusal() const;
  bool DirectMode() const;
  void SetDirectMode(bool direct);

private:
  std::string FPipeName = "PipeServer";
  std::string FServerName;
  std::atomic<tPipeHandle> FPipe{INVALID_PIPE_HANDLE};
  std::atomic<uint32_t> fSequence{0};
  std::mutex fConnectLock;
};

} // namespace orvanet
