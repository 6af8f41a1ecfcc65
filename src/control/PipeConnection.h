#pragma once
// One connected control socket: its queue of messages waiting to be sent, and
// the bounds on what it may hold. A component's I/O thread (TPipeReactor)
// reads whole messages of any length from it, hands each to the owning core,
// and sends the queued writes in order; any thread may queue writes.
// Internal to the pipe components.

#include "control/FunctionCall.h"
#include "control/PipeLimits.h"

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

// The bookkeeping share of one message in the byte counts.
inline constexpr size_t PIPE_MESSAGE_OVERHEAD = 64;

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

// The eventfd that wakes an I/O thread. Shared with the connections and the
// messages in flight, so that it stays open while anything may signal it.
class tPipeWaker {
public:
  explicit tPipeWaker(tUniqueFd fd) : fFd(std::move(fd)) {}
  void Signal() const { SignalEventFd(fFd.Get()); }
  int Fd() const { return fFd.Get(); }

private:
  tUniqueFd fFd;
};

// What all connections of one component hold together.
struct tPipeBudget {
  explicit tPipeBudget(const tPipeLimits& l) : limits(l) {}
  const tPipeLimits limits;
  std::atomic<size_t> pendingWrites{0};
  std::atomic<size_t> inFlightBytes{0};
  std::atomic<size_t> pausedReaders{0}; // connections not read for the bounds above
};

class TPipeConnection;

// One received message handed on to the handlers: counts against its
// connection's bounds until it is released or destroyed.
class tPipeInFlight {
public:
  tPipeInFlight() = default;
  tPipeInFlight(std::shared_ptr<TPipeConnection> connection, size_t bytes);
  tPipeInFlight(tPipeInFlight&& other) noexcept = default;
  tPipeInFlight& operator=(tPipeInFlight&& other) noexcept;
  tPipeInFlight(const tPipeInFlight&) = delete;
  tPipeInFlight& operator=(const tPipeInFlight&) = delete;
  ~tPipeInFlight() { Release(); }
  void Release();

private:
  std::shared_ptr<TPipeConnection> fConnection;
  size_t fBytes = 0;
};

class TPipeConnection : public std::enable_shared_from_this<TPipeConnection> {
public:
  TPipeConnection(tUniqueFd socket, tPipeHandle handle, std::shared_ptr<tPipeBudget> budget,
                  std::shared_ptr<const tPipeWaker> waker);
  TPipeConnection(const TPipeConnection&) = delete;
  TPipeConnection& operator=(const TPipeConnection&) = delete;

  tPipeHandle Handle() const { return fHandle; }
  int Fd() const { return fSocket.Get(); }

  enum class tEnqueue { Queued, Closed, Overflow };
  // Any thread. Never blocks on the socket. Overflow: the connection now has
  // more waiting than it may and is killed.
  tEnqueue Enqueue(std::vector<uint8_t> message);
  // Any thread: what waits to be sent is dropped at once, and the I/O thread
  // ends the connection soon after.
  void Kill();
  bool Killed() const { return fKilled; }
  size_t PendingBytes();
  // The most it ever had waiting.
  size_t PeakPendingBytes();

  uint32_t NextSequence() { return fSequence++; }

  // --- the I/O thread
  // Reads at most `burst` waiting messages, each whole (its length comes from
  // a peek), and hands each to the core while the bounds on messages in
  // flight allow. Returns 0 to go on, -1 when the peer closed, else an errno.
  int ReadMessages(TPipeCore& core, int burst);
  // Sends queued messages until the socket is full or the queue empty: 0, or
  // the errno that ended the connection.
  int WriteMessages(TPipeCore& core);
  bool HasPendingWrites();
  // Whether the bounds on messages in flight allow reading another one.
  bool MayRead() const;
  // Closes the socket and drops the queue; Enqueue refuses from now on.
  void End();

  // The I/O thread's own bookkeeping: the socket's epoll registration, and
  // whether reading waits for messages in flight to be done (counted in the
  // budget's pausedReaders, which makes every release wake the thread).
  uint32_t fInterest = 0;
  void SetReadPaused(bool paused);

private:
  friend class tPipeInFlight;
  void ReleaseInFlight(size_t bytes);
  void DropQueue(); // under fQueueLock

  tUniqueFd fSocket;
  const tPipeHandle fHandle;
  const std::shared_ptr<tPipeBudget> fBudget;
  const std::shared_ptr<const tPipeWaker> fWaker;
  std::atomic<bool> fKilled{false};
  std::atomic<uint32_t> fSequence{0};
  std::atomic<size_t> fInFlight{0};
  std::atomic<size_t> fInFlightBytes{0};
  bool fReadPaused = false;

  std::mutex fQueueLock;
  std::deque<std::vector<uint8_t>> fQueue;
  size_t fPendingBytes = 0;
  size_t fPeakPending = 0;
  bool fEnded = false;
};

} // namespace orvanet
