/*
 * Runs the server side of the pipe component: SetActive binds and listens on the socket, then
 * hands it to a reactor together with an admission callback, and the reactor's thread calls that
 * callback for each accepted connection. The callback reads the peer's kernel credentials, applies
 * the core's access check and then the client cap. Sending, calls and client lists all go through
 * the shared core by handle. Stopping follows a fixed order: mark shutdown, stop the reactor, kill
 * the connections, wait for the threads, then clear the flags.
 */
#include "control/PipeServer.h"

#include "common/Language.h"
#include "control/PipeCore.h"
#include "control/PipeException.h"
#include "control/PipeReactor.h"

#include <cerrno>
#include <cstring>
#include <sys/socket.h>
#include <unistd.h>

namespace orvanet {

namespace {
// The deadline for the I/O thread's end when stopping; the diagnostic written on timeout quotes it
// as 10 s.
constexpr auto kStopWait = std::chrono::seconds(10);

// Returns false only when the credentials themselves cannot be read; a failed group query still
// returns true, with the groups left empty.
bool ReadPipePeer(int socket, tPipePeer& peer) {
  ucred cred{};
  socklen_t length = sizeof cred;
  if (::getsockopt(socket, SOL_SOCKET, SO_PEERCRED, &cred, &length) != 0) return false;
  peer.pid = cred.pid;
  peer.uid = cred.uid;
  peer.gid = cred.gid;
  // The groups the process had when it connected; left empty on kernels
  // that cannot tell (the check then goes by the group database alone).
  std::vector<gid_t> groups(64);
  // Starts with room for 64 groups. On ERANGE the buffer is grown from the length the call
  // reported and the query is tried again, at most four times in all; any other error gives up and
  // leaves the groups empty.
  for (int tries = 0; tries < 4; ++tries) {
    socklen_t bytes = socklen_t(groups.size() * sizeof(gid_t));
    if (::getsockopt(socket, SOL_SOCKET, SO_PEERGROUPS, groups.data(), &bytes) == 0) {
      groups.resize(bytes / sizeof(gid_t));
      peer.groups = std::move(groups);
      break;
    }
    if (errno != ERANGE) break;
    groups.resize(bytes / sizeof(gid_t) + 1);
  }
  return true;
}

// The access check runs first, and the client cap only after it. Without a check, a peer whose
// credentials cannot be read is still admitted under the cap.
tPipeRefusal Admit(TPipeCore& core, int socket, size_t served) {
  tPipePeer peer;
  const bool known = ReadPipePeer(socket, peer);
  if (auto check = core.AccessCheck()) {
    std::string reason;
    // When a check is set, a peer of unknown identity is always refused, whatever the check would
    // have said.
    if (!known)
      reason = Lang("der Dienst kann den Benutzer nicht feststellen",
                    "the service cannot tell who connects");
    else
      reason = check(peer);
    if (!reason.empty()) {
      core.DiagLimited(TPipeCore::dlRefusedUser, DIAG_WARNING,
                       "control connection refused: uid " + std::to_string(peer.uid) + " gid " +
                           std::to_string(peer.gid) + " pid " + std::to_string(peer.pid) + ": " +
                           reason);
      return {prAccess, reason};
    }
  }
  const tPipeLimits& limits = core.Budget()->limits;
  const size_t most = limits.maxClients;
  // Root and the server's own effective user may use the admin reserve; an unknown peer never can.
  const bool admin = known && (peer.uid == 0 || peer.uid == ::geteuid());
  // With maxClients 64 and adminReserve 4, a user is refused once 64 are served and an admin once
  // 68 are; the refusal text quotes only 64.
  if (served >= most + (admin ? limits.adminReserve : 0)) {
    core.DiagLimited(TPipeCore::dlTooManyClients, DIAG_WARNING,
                     "control connection refused: " + std::to_string(served) +
                         " clients are connected, as many as may be");
    std::string count = " (" + std::to_string(most) + ")";
    return {prBusy,
            Lang("zu viele Steuerungsverbindungen", "too many control connections") + count};
  }
  return {};
}
} // namespace

TPipeServer::TPipeServer(TMessageLoop* loop) : TPipeComponent(true, loop) {}

TPipeServer::~TPipeServer() {
  fCore->Close();
  SetActive(false);
  fCore->AbortAllCalls();
}

bool TPipeServer::Active() const {
  return fCore->fActive;
}

void TPipeServer::SetPipeName(const std::string& name) {
  CheckPipeName(name);
  if (Active()) throw EPipeException(PIPE_TEXT_SERVER_ACTIVE);
  FPipeName = name;
}

bool TPipeServer::SetActive(bool active) {
  if (active) {
    if (Active()) return true;
    FReactor.reset(); // one that ended by itself
    tUniqueFd socket(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    tPipeAddress address = MakePipeAddress(FPipeName);
    std::shared_ptr<TPipeReactor> reactor;
    if (socket &&
        ::bind(socket.Get(), reinterpret_cast<sockaddr*>(&address.addr), address.length) == 0 &&
        ::listen(socket.Get(), SOMAXCONN) == 0) {
      std::weak_ptr<TPipeCore> weak = fCore;
      // The callback holds the core weakly. Once the core is gone, every new connection is refused
      // as busy with an empty reason.
      reactor = TPipeReactor::Make(fCore, std::move(socket), [weak](int fd, size_t served) {
        auto core = weak.lock();
        return core ? Admit(*core, fd, served) : tPipeRefusal{prBusy, ""};
      });
    }
    if (!reactor) {
      // errno is saved before Diag runs, since the diagnostic could overwrite it. It comes from
      // whichever of socket, bind, listen or Make failed.
      int error = errno;
      fCore->Diag(DIAG_ERROR,
                  "pipe server \"" + FPipeName + "\" cannot listen: " + std::strerror(error));
      fCore->ReportError(INVALID_PIPE_HANDLE, pcListener, error);
      return false;
    }
    // The flag is set before the thread starts and cleared again when the thread cannot be made,
    // so a failed start leaves the server inactive.
    fCore->fActive = true;
    if (!reactor->Start("PipeSrvIO")) {
      fCore->fActive = false;
      return false;
    }
    FReactor = std::move(reactor);
    return true;
  }

  // After a stop, a thread still alive is a straggler it already waited for;
  // a handler on the I/O thread cannot wait for its own thread.
  bool wait = (Active() || FReactor) && !fCore->OnWorkerThread();
  // The shutdown flag stays set through the stop, the kill and the wait, and is cleared only after
  // the reactor is released.
  fCore->FInShutDown = true;
  if (FReactor) FReactor->Stop();
  fCore->KillConnections();
  // This waits only when there was something running and the caller is not the worker thread
  // itself. A timeout is reported but still returns true.
  if (wait && !fCore->WaitThreads(std::chrono::steady_clock::now() + kStopWait))
    fCore->Diag(DIAG_ERROR, "pipe server \"" + FPipeName +
                                "\": its I/O thread still runs after 10 s; it ends on its own");
  FReactor.reset();
  fCore->FInShutDown = false;
  fCore->fActive = false;
  return true;
}

bool TPipeServer::Write(tPipeHandle pipe, const void* buffer, size_t count) {
  if (count > PIPE_MAX_BODY) return false;
  auto bytes = std::span(static_cast<const uint8_t*>(buffer), count);
  return fCore->SendTo(pipe, MakePipeMessage(pmkData, 0, 0, bytes));
}

bool TPipeServer::Broadcast(const void* buffer, size_t count) {
  auto clients = Clients();
  bool result = true;
  for (auto it = clients.rbegin(); it != clients.rend() && result; ++it)
    result = Write(*it, buffer, count);
  return result;
}

tPipeCallResult TPipeServer::Call(tPipeHandle pipe, uint32_t commandId, const tPipeStream* params,
                                  tPipeStream* res, uint32_t timeoutMs) {
  auto connection = fCore->FindConnection(pipe);
  if (!connection || (params && params->Size() > PIPE_MAX_BODY)) return pcrNotConnected;
  // Each connection supplies its own next sequence number for the call.
  return fCore->DoCall(*connection, connection->NextSequence(), commandId, params, res, timeoutMs);
}

bool TPipeServer::Notify(tPipeHandle pipe, uint32_t commandId, const tPipeStream* params) {
  if (params && params->Size() > PIPE_MAX_BODY) return false;
  return fCore->SendTo(pipe, MakePipeMessage(pmkNotify, commandId, 0, params));
}

size_t TPipeServer::ClientCount() const {
  return fCore->Handles().size();
}

tPipeHandle TPipeServer::GetClient(size_t index) const {
  // Each call takes a fresh snapshot, so an index taken from ClientCount can point elsewhere if
  // clients come or go between the two calls.
  auto handles = fCore->Handles();
  return index < handles.size() ? handles[index] : INVALID_PIPE_HANDLE;
}

std::vector<tPipeHandle> TPipeServer::Clients() const {
  return fCore->Handles();
}

void TPipeServer::SetOnPipeConnect(tPipeConnectEvent h) {
  fCore->SetHandler(&tPipeEvents::OnPipeConnect, std::move(h));
}

void TPipeServer::SetAccessCheck(tPipeAccessCheck check) {
  fCore->SetAccessCheck(std::move(check));
}

void TPipeServer::SetLimits(const tPipeLimits& limits) {
  if (Active()) throw EPipeException(PIPE_TEXT_SERVER_ACTIVE);
  fCore->SetLimits(limits);
}

size_t TPipeServer::PendingWrites() const {
  return fCore->PendingWrites();
}

} // namespace orvanet
