/*
 * Connects the client side of the control channel to a server's abstract socket on this machine
 * and sends its calls, notifications and raw writes through the shared core. Connect opens a
 * non-blocking socket and hands it to a new reactor whose thread serves it. It then stores the
 * connection's handle in FPipe. Every later operation looks the connection up in the core by that
 * handle, so a connection the core has forgotten counts as disconnected even before FPipe is
 * reset. Disconnect swaps the handle out and kills the connection. The destructor first closes the
 * core and aborts waiting calls, so Deliver drops later events, and only then disconnects.
 */
#include "control/PipeClient.h"

#include "control/PipeCore.h"
#include "control/PipeException.h"
#include "control/PipeReactor.h"

#include <cerrno>
#include <cstring>
#include <poll.h>
#include <strings.h>
#include <unistd.h>

namespace orvanet {
namespace {
// How long Disconnect(true) waits for the core's threads to end; after that, Disconnect returns
// anyway.
constexpr auto kWorkerWait = std::chrono::seconds(10);

// Only a server on this machine is reachable: an empty name or "." means this machine, and any
// other name must match the host name ignoring case, e.g. "HOST" matches a machine named "host". A
// failed gethostname gives false.
bool IsThisComputer(const std::string& server) {
  if (server.empty() || server == ".") return true;
  char host[256] = {};
  // sizeof host - 1 keeps the last byte zero, so host stays terminated even when the name is
  // truncated.
  if (::gethostname(host, sizeof host - 1) != 0) return false;
  return ::strcasecmp(host, server.c_str()) == 0;
}

// Connects a non-blocking socket, retrying while the server's backlog is
// full, until the deadline. An invalid fd (errno set) on failure.
tUniqueFd ConnectSocket(const std::string& name, std::chrono::steady_clock::time_point deadline) {
  tPipeAddress address = MakePipeAddress(name);
  for (;;) {
    // A new socket on each try; the one that failed is closed as fd leaves scope at the end of the
    // round.
    tUniqueFd fd(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd) return fd;
    if (::connect(fd.Get(), reinterpret_cast<sockaddr*>(&address.addr), address.length) == 0)
      return fd;
    // errno is saved because now() and the closing of fd may change it before the caller reads it.
    int error = errno;
    // EAGAIN from a non-blocking Unix socket connect means the listener's backlog is full. Any
    // other error, or a passed deadline, gives up with errno restored for the caller's message.
    if (error != EAGAIN || std::chrono::steady_clock::now() >= deadline) {
      errno = error;
      return tUniqueFd();
    }
    ::poll(nullptr, 0, 5);
  }
}
} // namespace

// Client cores start in direct mode, so handlers run on the worker thread until
// SetDirectMode(false) is called.
TPipeClient::TPipeClient(TMessageLoop* loop) : TPipeComponent(false, loop) {
  fCore->SetDirect(true);
}

TPipeClient::~TPipeClient() {
  // Order matters: Close makes Deliver drop every later event and waits for a posted handler that
  // is running. AbortAllCalls then wakes callers blocked in Call, and only after that is the
  // connection killed and the worker awaited.
  fCore->Close();
  fCore->AbortAllCalls();
  Disconnect(true);
}

bool TPipeClient::Connected() const {
  return Pipe() != INVALID_PIPE_HANDLE;
}

// FPipe is read once, so the check and the result use the same value. A handle the core no longer
// lists (the worker ended it) reads as INVALID_PIPE_HANDLE even though FPipe still holds it.
tPipeHandle TPipeClient::Pipe() const {
  tPipeHandle handle = FPipe;
  return handle != INVALID_PIPE_HANDLE && fCore->FindConnection(handle) ? handle
                                                                        : INVALID_PIPE_HANDLE;
}

bool TPipeClient::Connect(uint32_t waitMs) {
  // Keeps two concurrent Connects from both opening a socket.
  std::lock_guard lock(fConnectLock);
  if (Connected()) return true;
  if (!IsThisComputer(FServerName)) {
    fCore->Diag(DIAG_ERROR, "pipe client: the server \"" + FServerName +
                                "\" is not this computer; only local servers are reachable");
    return false;
  }
  // With waitMs 0 the deadline is now, so there is one attempt and a full backlog fails at once.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
  tUniqueFd socket = ConnectSocket(FPipeName, deadline);
  if (!socket) {
    fCore->Diag(DIAG_VERBOSE,
                "pipe client: cannot connect to \"" + FPipeName + "\": " + std::strerror(errno));
    return false;
  }
  // Cleared only once a socket is connected, so after a failed attempt Refusal still reports the
  // previous refusal.
  fCore->ClearRefusal();
  // Make may return a null reactor and Adopt a null connection; these failures and a failed Start
  // all take the error path below.
  auto reactor = TPipeReactor::Make(fCore, tUniqueFd());
  std::shared_ptr<TPipeConnection> connection;
  if (reactor) connection = reactor->Adopt(std::move(socket));
  if (!connection || !reactor->Start("PipeCliIO")) {
    fCore->Diag(DIAG_ERROR,
                std::string("pipe client: cannot serve the connection: ") + std::strerror(errno));
    // A connection that was adopted but not served is ended and removed from the core here, or it
    // would stay in the core's list.
    if (connection) {
      connection->End();
      fCore->ForgetConnection(connection);
    }
    return false;
  }
  // FPipe is set last, so Connected stays false until the worker is running.
  FPipe = connection->Handle();
  return true;
}

void TPipeClient::Disconnect(bool canWait) {
  // exchange makes a second Disconnect, or the destructor after one, look up only the invalid
  // handle.
  tPipeHandle handle = FPipe.exchange(INVALID_PIPE_HANDLE);
  if (auto connection = fCore->FindConnection(handle)) connection->Kill();
  // Waiting on the worker from the worker itself would block for the whole kWorkerWait on its own
  // end.
  if (canWait && !fCore->OnWorkerThread())
    fCore->WaitThreads(std::chrono::steady_clock::now() + kWorkerWait);
}

bool TPipeClient::Write(const void* buffer, size_t count) {
  // Raw data goes as a pmkData message with command and sequence zero; SendTo returns false for a
  // handle the core does not list.
  auto bytes = std::span(static_cast<const uint8_t*>(buffer), count);
  return fCore->SendTo(FPipe, MakePipeMessage(pmkData, 0, 0, bytes));
}

bool TPipeClient::Notify(uint32_t commandId, const tPipeStream* params) {
  return fCore->SendTo(FPipe, MakePipeMessage(pmkNotify, commandId, 0, params));
}

tPipeCallResult TPipeClient::Call(uint32_t commandId, const tPipeStream* params, tPipeStream* res,
                                  uint32_t timeoutMs) {
  // The shared_ptr holds the connection alive for the whole wait, even if Disconnect runs
  // meanwhile.
  auto connection = fCore->FindConnection(FPipe);
  if (!connection) return pcrNotConnected;
  // fSequence numbers this client's calls so that a return can be matched to its call; the counter
  // wraps after 2^32 calls.
  return fCore->DoCall(*connection, fSequence++, commandId, params, res, timeoutMs);
}

void TPipeClient::SetPipeName(const std::string& name) {
  // The names cannot change while connected, because the live connection was made with the old
  // ones.
  if (Connected()) throw EPipeException(PIPE_TEXT_CLIENT_CONNECTED);
  // An invalid name throws here, before it is stored.
  CheckPipeName(name);
  FPipeName = name;
}

void TPipeClient::SetServerName(const std::string& name) {
  if (Connected()) throw EPipeException(PIPE_TEXT_CLIENT_CONNECTED);
  FServerName = name;
}

tPipeRefusal TPipeClient::Refusal() const {
  return fCore->Refusal();
}

bool TPipeClient::DirectMode() const {
  return fCore->Direct();
}
// Deliver reads the flag each time it delivers an event, so the change applies to events delivered
// afterwards.
void TPipeClient::SetDirectMode(bool direct) {
  fCore->SetDirect(direct);
}

} // namespace orvanet
