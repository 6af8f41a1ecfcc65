#pragma once
// Sending typed control-protocol messages over the pipe components.

#include "control/OrvanetPipe.h"
#include "control/PipeClient.h"
#include "control/PipeServer.h"

namespace orvanet {

// The program calls the service. `res`, when given, receives the raw result
// (decode it with Decode(*res, typename M::Result&)).
template <typename M>
tPipeCallResult CallService(TPipeClient& client, const M& call, uint32_t timeoutMs,
                            tPipeStream* res = nullptr) {
  tPipeStream params = Encode(call);
  return client.Call(M::CommandId, &params, res, timeoutMs);
}

// The service notifies one client.
template <typename M> bool NotifyClient(TPipeServer& server, tPipeHandle pipe, const M& message) {
  tPipeStream params = Encode(message);
  return server.Notify(pipe, M::CommandId, &params);
}

// The service notifies every connected client, in connection order; the
// stream is built once.
template <typename M> void NotifyAll(TPipeServer& server, const M& message) {
  tPipeStream params = Encode(message);
  for (tPipeHandle pipe : server.Clients()) server.Notify(pipe, M::CommandId, &params);
}

} // namespace orvanet
