#pragma once
// The bounds on what a pipe component's connections may hold.

#include <cstddef>
#include <cstdint>

namespace orvanet {

// Most bytes one client of the server may have waiting to be sent; a client
// that lets more pile up is cut off.
inline constexpr size_t PIPE_MAX_PENDING_WRITES = 1024 * 1024;
// Most bytes all clients of a server together may have waiting; past it, the
// client with the most waiting is cut off.
inline constexpr size_t PIPE_MAX_PENDING_WRITES_TOTAL = 4 * 1024 * 1024;
// The client's one connection to its server.
inline constexpr size_t PIPE_CLIENT_MAX_PENDING_WRITES = 16u * 1024 * 1024;
// Most clients a server serves at once; further connections are refused.
inline constexpr size_t PIPE_MAX_CLIENTS = 64;
// Slots beyond that kept for root and the server's own user, so that other
// users who fill every slot cannot lock the administrator out.
inline constexpr size_t PIPE_ADMIN_RESERVE = 4;

// What a pipe component's connections may hold. Byte counts include a fixed
// bookkeeping share per message, so that many tiny messages count too.
struct tPipeLimits {
  size_t maxClients = PIPE_MAX_CLIENTS;     // server only
  size_t adminReserve = PIPE_ADMIN_RESERVE; // server only
  // Received messages handed to the handlers and not yet done with (a
  // deferred call until it is completed), per connection: beyond either
  // bound the connection is not read until some are done. One message is
  // always taken.
  size_t maxInFlight = 64;
  size_t maxInFlightBytes = 256 * 1024;
  // The same bytes over all connections.
  size_t maxInFlightBytesTotal = 2 * 1024 * 1024;
  size_t maxPendingWrites = PIPE_MAX_PENDING_WRITES;
  size_t maxPendingWritesTotal = PIPE_MAX_PENDING_WRITES_TOTAL;

  static tPipeLimits Server() { return {}; }
  // A client trusts its server: it takes whatever comes, and may queue more.
  static tPipeLimits Client() {
    tPipeLimits l;
    l.maxInFlight = l.maxInFlightBytes = l.maxInFlightBytesTotal = SIZE_MAX;
    l.maxPendingWrites = l.maxPendingWritesTotal = PIPE_CLIENT_MAX_PENDING_WRITES;
    return l;
  }
};

} // namespace orvanet
