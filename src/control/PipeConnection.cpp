#include "control/PipeConnection.h"

#include "control/PipeCore.h"

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

namespace orvanet {
namespace {
// Messages read in one round before the writes get their turn.
constexpr int kReadBurst = 64;
// A normal end of the connection (peer closed or gone).
bool IsNormalEnd(int error) {
  return error == EPIPE || error == ECONNRESET || error == ENOTCONN;
}
} // namespace

tUniqueFd& tUniqueFd::operator=(tUniqueFd&& other) noexcept {
  if (this != &other) {
    if (fFd >= 0) ::close(fFd);
    fFd = other.Release();
  }
  return *this;
}

tUniqueFd::~tUniqueFd() {
  if (fFd >= 0) ::close(fFd);
}

tPipeAddress MakePipeAddress(const std::string& name) {
  tPipeAddress a;
  a.addr.sun_family = AF_UNIX;
  // sun_path[0] stays 0: the abstract namespace. Names are checked to fit.
  size_t n = std::min(name.size(), sizeof(a.addr.sun_path) - 1);
  std::memcpy(a.addr.sun_path + 1, name.data(), n);
  a.length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + n);
  return a;
}

tPipeHandle NewPipeHandle() {
  static std::atomic<tPipeHandle> next{1};
  return next++;
}

void NamePipeThread(const char* name) {
  pthread_setname_np(pthread_self(), name);
}

tUniqueFd MakeEventFd() {
  return tUniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
}

void SignalEventFd(int fd) {
  uint64_t one = 1;
  // The counter only saturates after 2^64 - 2 signals; a failed write means it is set anyway.
  [[maybe_unused]] ssize_t n = ::write(fd, &one, sizeof one);
}

TPipeConnection::TPipeConnection(tUniqueFd socket, tUniqueFd wake, tPipeHandle handle)
    : fSocket(std::move(socket)), fWake(std::move(wake)), fHandle(handle) {}

TPipeConnection::tEnqueue TPipeConnection::Enqueue(std::vector<uint8_t> message) {
  tEnqueue result = tEnqueue::Queued;
  {
    std::lock_guard lock(fQueueLock);
    if (fEnded || fKilled) return tEnqueue::Closed;
    if (fPendingBytes + message.size() > PIPE_MAX_PENDING_WRITES) {
      fKilled = true;
      result = tEnqueue::Overflow;
    } else {
      fPendingBytes += message.size();
      fQueue.push_back(std::move(message));
    }
  }
  SignalEventFd(fWake.Get());
  return result;
}

void TPipeConnection::Kill() {
  fKilled = true;
  SignalEventFd(fWake.Get());
}

void TPipeConnection::MarkEnded() {
  std::lock_guard lock(fQueueLock);
  fEnded = true;
  fQueue.clear();
  fPendingBytes = 0;
}

int TPipeConnection::Run(TPipeCore& core) {
  int result = 0;
  for (;;) {
    if (fKilled) break;
    bool pending;
    {
      std::lock_guard lock(fQueueLock);
      pending = !fQueue.empty();
    }
    pollfd fds[2] = {{fSocket.Get(), short(POLLIN | (pending ? POLLOUT : 0)), 0},
                     {fWake.Get(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      result = errno;
      break;
    }
    if (fds[1].revents) {
      uint64_t counter;
      [[maybe_unused]] ssize_t n = ::read(fWake.Get(), &counter, sizeof counter);
    }
    if (fKilled) break;
    if (fds[0].revents) {
      result = ReadMessages(core);
      if (result != 0) break;
    }
    result = WriteMessages(core);
    if (result != 0) break;
  }
  MarkEnded();
  // -1 marks the peer's orderly close.
  return result == -1 || IsNormalEnd(result) ? 0 : result;
}

// Reads the waiting messages, each whole: its length comes from a peek.
// Returns 0 to go on, -1 when the peer closed, else an errno.
int TPipeConnection::ReadMessages(TPipeCore& core) {
  for (int i = 0; i < kReadBurst && !fKilled; ++i) {
    ssize_t length = ::recv(fSocket.Get(), nullptr, 0, MSG_PEEK | MSG_TRUNC | MSG_DONTWAIT);
    if (length < 0) {
      if (errno == EINTR) continue;
      return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : errno;
    }
    // Our senders never send an empty message, so zero is the peer's close.
    if (length == 0) return -1;
    std::vector<uint8_t> message(static_cast<size_t>(length));
    ssize_t got = ::recv(fSocket.Get(), message.data(), message.size(), MSG_DONTWAIT);
    if (got < 0) return errno == EAGAIN || errno == EINTR ? 0 : errno;
    message.resize(static_cast<size_t>(got));
    core.Dispatch(fHandle, std::move(message));
  }
  return 0;
}

// Sends queued messages until the socket is full or the queue empty.
int TPipeConnection::WriteMessages(TPipeCore& core) {
  for (;;) {
    std::vector<uint8_t>* front;
    {
      std::lock_guard lock(fQueueLock);
      if (fQueue.empty()) return 0;
      front = &fQueue.front(); // only this thread pops, so it stays valid
    }
    ssize_t sent = ::send(fSocket.Get(), front->data(), front->size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    int error = sent < 0 ? errno : 0;
    if (sent < 0 && (error == EAGAIN || error == EWOULDBLOCK || error == EINTR)) return 0;
    if (sent < 0 && error != EMSGSIZE) return error;
    std::vector<uint8_t> message;
    {
      std::lock_guard lock(fQueueLock);
      message = std::move(fQueue.front());
      fQueue.pop_front();
      fPendingBytes -= message.size();
    }
    if (error == EMSGSIZE)
      core.MessageTooLarge(fHandle, message);
    else
      core.MessageSent(fHandle, static_cast<uint32_t>(sent));
  }
}

} // namespace orvanet
