#pragma once
// The service's side of the control channel: listens on a SOCK_SEQPACKET Unix
// socket in the abstract namespace whose address is the pipe name, serves all
// connected clients, each with its own write queue, on one I/O thread, and
// sends calls, notifications and raw data to the clients.
//
// Bounds: at most tPipeLimits::maxClients clients (64; further connections
// are refused at once; root and the server's own user get four more), an
// optional access check on the connecting process's
// credentials, a bounded number of each client's messages in flight (its
// socket is not read while they are at the bound), and bounded unsent bytes
// per client (1 MiB) and for all clients (4 MiB): a client that does not read
// is cut off.
//
// Events reach the owner on the message loop given at construction (the
// service thread's), or, with a null loop, directly on the I/O thread, one at
// a time. No handler is called after the destructor returns: one running on
// the loop's thread is waited for (so a loop handler must not wait for the
// thread destroying the server), one hanging on the I/O thread for at most
// 10 seconds.

#include "control/FunctionCall.h"
#include "control/PipeComponent.h"
#include "control/PipeLimits.h"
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
  // Who may connect; without a check, any process that reaches the socket.
  // A refused client gets the reason in a refusal message, then the
  // connection closes; the server writes a diagnostic.
  void SetAccessCheck(tPipeAccessCheck check);
  // Throws EPipeException while active.
  void SetLimits(const tPipeLimits& limits);
  // Bytes waiting to be sent to all clients (with a bookkeeping share per message).
  size_t PendingWrites() const;

private:
  std::string FPipeName = "PipeServer";
  std::shared_ptr<class TPipeReactor> FReactor;
};

} // namespace orvanet
