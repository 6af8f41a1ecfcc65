#pragma once
// The event handlers of the pipe components. Each may be empty (nothing is
// called). They run on the owning thread's message loop, or on the
// connection's worker thread when the component delivers directly.

#include "control/FunctionCall.h"
#include "control/PipeStream.h"

#include <cstdint>
#include <functional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace orvanet {

class TCall;

// Where a pipe error arose.
enum TPipeContext { pcListener, pcWorker };

using tPipeConnectEvent = std::function<void(tPipeHandle pipe)>;
using tPipeDisconnectEvent = std::function<void(tPipeHandle pipe)>;
// Raw data (kind 0): the bytes after the kind, positioned at 0.
using tPipeMessageEvent = std::function<void(tPipeHandle pipe, tPipeStream& stream)>;
using tPipeNotifyEvent =
    std::function<void(tPipeHandle pipe, uint32_t commandId, tPipeStream& params)>;
// The handler reads `params` and writes its answer into `res`. Unless it
// calls call.Defer(), the return is sent when it returns.
using tPipeCallEvent = std::function<void(tPipeHandle pipe, uint32_t commandId, tPipeStream& params,
                                          tPipeStream& res, TCall& call)>;
using tPipeSentEvent = std::function<void(tPipeHandle pipe, uint32_t size)>;
// errorCode is an errno value.
using tPipeErrorEvent = std::function<void(tPipeHandle pipe, TPipeContext context, int errorCode)>;

// The credentials of a connecting process, as the kernel reports them for
// the socket.
struct tPipePeer {
  pid_t pid = 0;
  uid_t uid = 0;
  gid_t gid = 0;
  std::vector<gid_t> groups; // its supplementary groups when it connected (empty when unknown)
};
// Whether the server serves a connecting process: an empty text admits it,
// any other text refuses it and is sent to the client as the reason. Runs on
// the server's I/O thread.
using tPipeAccessCheck = std::function<std::string(const tPipePeer& peer)>;

struct tPipeEvents {
  tPipeSentEvent OnPipeSent;
  tPipeConnectEvent OnPipeConnect; // server only
  tPipeDisconnectEvent OnPipeDisconnect;
  tPipeMessageEvent OnPipeMessage;
  tPipeNotifyEvent OnPipeNotify;
  tPipeCallEvent OnPipeCall;
  tPipeErrorEvent OnPipeError;
};

} // namespace orvanet
