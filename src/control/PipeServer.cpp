#include "control/PipeServer.h"

#include "common/CrashReport.h"
#include "control/PipeCore.h"
#include "control/PipeException.h"
#include "platform/MessageLoop.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <poll.h>
#include <thread>
#include <unistd.h>

namespace orvanet {

struct tListener {
  tUniqueFd socket;
  tUniqueFd wake;
  std::atomic<bool> killed{false};
};

namespace {
constexpr auto kStopWait = std::chrono::seconds(10);

void StartServerWorker(const std::shared_ptr<TPipeCore>& core, tUniqueFd socket) {
  tUniqueFd wake = MakeEventFd();
  if (!wake) {
    core->ReportError(INVALID_PIPE_HANDLE, pcListener, errno);
    return; // the socket closes: the client sees the connection end
  }
  auto connection =
      std::make_shared<TPipeConnection>(std::move(socket), std::move(wake), NewPipeHandle());
  core->AddConnection(connection);
  core->ThreadStarted();
  try {
    std::thread([core, connection] {
      NamePipeThread("PipeSrvWorker");
      core->RunWorker(connection);
      core->ThreadEnded();
    }).detach();
  } catch (...) {
    ReportCaughtException("pipe listener: starting a worker");
    core->ThreadEnded();
    connection->Kill();
  }
}

// Accepts connections until killed or a fatal error.
void ListenerBody(const std::shared_ptr<TPipeCore>& core, const std::shared_ptr<tListener>& l) {
  pollfd fds[2] = {{l->socket.Get(), POLLIN, 0}, {l->wake.Get(), POLLIN, 0}};
  while (!l->killed) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      core->ReportError(INVALID_PIPE_HANDLE, pcListener, errno);
      return;
    }
    if (l->killed) return;
    if (!(fds[0].revents & POLLIN)) continue;
    int fd = ::accept4(l->socket.Get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd >= 0) {
      StartServerWorker(core, tUniqueFd(fd));
      continue;
    }
    int error = errno;
    if (error == EAGAIN || error == EWOULDBLOCK || error == EINTR || error == ECONNABORTED)
      continue;
    core->ReportError(INVALID_PIPE_HANDLE, pcListener, error);
    if (error != EMFILE && error != ENFILE && error != ENOBUFS && error != ENOMEM) return;
    // Out of resources: give the system a moment instead of spinning.
    pollfd wake = {l->wake.Get(), POLLIN, 0};
    ::poll(&wake, 1, 100);
  }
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
    FListener.reset(); // a listener that ended by itself
    auto listener = std::make_shared<tListener>();
    listener->socket =
        tUniqueFd(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    listener->wake = MakeEventFd();
    tPipeAddress address = MakePipeAddress(FPipeName);
    if (!listener->socket || !listener->wake ||
        ::bind(listener->socket.Get(), reinterpret_cast<sockaddr*>(&address.addr), address.length) <
            0 ||
        ::listen(listener->socket.Get(), SOMAXCONN) < 0) {
      int error = errno;
      fCore->Diag(DIAG_ERROR,
                  "pipe server \"" + FPipeName + "\" cannot listen: " + std::strerror(error));
      fCore->ReportError(INVALID_PIPE_HANDLE, pcListener, error);
      return false;
    }
    fCore->fActive = true;
    fCore->ThreadStarted();
    try {
      std::thread([core = fCore, listener] {
        NamePipeThread("PipeListener");
        try {
          ListenerBody(core, listener);
        } catch (...) {
          ReportCaughtException("pipe listener");
        }
        listener->socket = tUniqueFd(); // the name is free again
        if (!core->FInShutDown) core->fActive = false;
        core->ThreadEnded();
      }).detach();
    } catch (...) {
      fCore->ThreadEnded();
      fCore->fActive = false;
      throw;
    }
    FListener = std::move(listener);
    return true;
  }

  // After a stop, threads still alive are stragglers it already waited for;
  // a handler on a worker cannot wait for its own thread.
  bool wait = (Active() || FListener) && !fCore->OnWorkerThread();
  fCore->FInShutDown = true;
  if (FListener) {
    FListener->killed = true;
    SignalEventFd(FListener->wake.Get());
  }
  fCore->KillConnections();
  if (wait && !fCore->WaitThreads(std::chrono::steady_clock::now() + kStopWait))
    fCore->Diag(DIAG_ERROR, "pipe server \"" + FPipeName +
                                "\": " + std::to_string(fCore->ThreadCount()) +
                                " threads still running after 10 s; they end on their own");
  FListener.reset();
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
  auto handles = fCore->Handles();
  return index < handles.size() ? handles[index] : INVALID_PIPE_HANDLE;
}

std::vector<tPipeHandle> TPipeServer::Clients() const {
  return fCore->Handles();
}

void TPipeServer::SetOnPipeConnect(tPipeConnectEvent h) {
  fCore->SetHandler(&tPipeEvents::OnPipeConnect, std::move(h));
}

} // namespace orvanet
