#pragma once
// One connected control socket and its worker: the worker waits on the socket
// and on an eventfd (new writes, kill), reads whole messages of any length,
// hands each to the owning core, and sends the queued writes in order.
// Internal to the pipe components.

#include "control/FunctionCall.h"

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <vector>

namespace orvanet {

class TPipeCore;

// Most bytes a connection may have waiting to be sent; a peer that lets more
// pile up is disconnected.
inline constexpr size_t PIPE_MAX_PENDING_WRITES = 16u * 1024 * 1024;

// Owns a file descriptor.
class tUniqueFd {
public:
  tUniqueFd() = default;
  explicit tUniqueFd(int fd) : fFd(fd) {}
  tUniqueFd(tUniqueFd&& other) noexcept : fFd(other.Release()) {}
  tUniqueFd& operator=(tUniqueFd&& other) noexcept;
  ~tUniqueFd();
  int Get() const { return fFd; }
  int Release() {
    int fd = fFd;
    fFd = -1;
    return fd;
  }
  explicit operator bool() const { return fFd >= 0; }

private:
  int fFd = -1;
};

// The socket address of a pipe name: the abstract name, without a terminator.
struct tPipeAddress {
  sockaddr_un addr{};
  socklen_t length = 0;
};
tPipeAddress MakePipeAddress(const std::string& name);

// A handle no connection of this process had before.
tPipeHandle NewPipeHandle();

// Sets the calling thread's name (at most 15 characters).
void NamePipeThread(const char* name);

// Makes an eventfd; an invalid one (errno set) on failure.
tUniqueFd MakeEventFd();
void SignalEventFd(int fd);

class TPipeConnection {
public:
  // `sequence` is the first call sequence this side uses on the connection.
  TPipeConnection(tUniqueFd socket, tUniqueFd wake, tPipeHandle handle);
  TPipeConnection(const TPipeConnection&) = delete;
  TPipeConnection& operator=(const TPipeConnection&) = delete;

  tPipeHandle Handle() const { return fHandle; }

  enum class tEnqueue { Queued, Closed, Overflow };
  // Any thread. Never blocks on the socket.
  tEnqueue Enqueue(std::vector<uint8_t> message);
  // Any thread: the worker ends soon after.
  void Kill();

  uint32_t NextSequence() { return fSequence++; }

  // The worker's body; returns 0 for a normal end (peer closed, killed), else
  // the errno that ended it. After it returns, Enqueue refuses.
  int Run(TPipeCore& core);

private:
  int ReadMessages(TPipeCore& core);
  int WriteMessages(TPipeCore& core);
  void MarkEnded();

  tUniqueFd fSocket;
  tUniqueFd fWake;
  const tPipeHandle fHandle;
  std::atomic<bool> fKilled{false};
  std::atomic<uint32_t> fSequence{0};

  std::mutex fQueueLock;
  std::deque<std::vector<uint8_t>> fQueue;
  size_t fPendingBytes = 0;
  bool fEnded = false;
};

} // namespace orvanet
