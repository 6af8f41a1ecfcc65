/*
 * Handles one connected socket: its write queue, the count of received messages still being
 * handled, and the reads and writes its I/O thread performs. Any thread queues writes under
 * fQueueLock, while the I/O thread drains the queue and reads whole messages. Both sides add and
 * subtract the same byte amounts in the connection and in the component's shared budget, so the
 * totals stay balanced. Each received message becomes a tPipeInFlight token that counts against
 * its connection until it is released, and the eventfd waker tells the I/O thread when the queue
 * or the budget changes. Small helpers build abstract socket addresses, handles, thread names and
 * eventfds.
 */
#include "control/PipeConnection.h"

#include "control/PipeCore.h"

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

namespace orvanet {

// Self-assignment is skipped; otherwise the fd would be closed and then kept.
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
  // The name is copied after the leading zero byte, with no terminator.
  std::memcpy(a.addr.sun_path + 1, name.data(), n);
  // The length counts only the zero byte and the name, e.g. "PipeServer" gives offsetof(sun_path)
  // + 11; any extra byte would become part of the abstract name.
  a.length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + n);
  return a;
}

tPipeHandle NewPipeHandle() {
  // Handles start at 1 and rise by one per call across every component of the process; being
  // atomic, concurrent callers get distinct handles.
  static std::atomic<tPipeHandle> next{1};
  return next++;
}

void NamePipeThread(const char* name) {
  pthread_setname_np(pthread_self(), name);
}

tUniqueFd MakeEventFd() {
  // Non-blocking, so neither signalling it nor draining it can block.
  return tUniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
}

void SignalEventFd(int fd) {
  uint64_t one = 1;
  // The counter only saturates after 2^64 - 2 signals; a failed write means it is set anyway.
  [[maybe_unused]] ssize_t n = ::write(fd, &one, sizeof one);
}

// ---- messages in flight

tPipeInFlight::tPipeInFlight(std::shared_ptr<TPipeConnection> connection, size_t bytes)
    : fConnection(std::move(connection)), fBytes(bytes) {
  // Three counters rise together: this connection's message count and bytes, and the whole
  // component's bytes. Release lowers the same three by the same amounts.
  fConnection->fInFlight += 1;
  fConnection->fInFlightBytes += bytes;
  fConnection->fBudget->inFlightBytes += bytes;
}

tPipeInFlight& tPipeInFlight::operator=(tPipeInFlight&& other) noexcept {
  if (this != &other) {
    // The old token is released first, so its bytes leave the counts before this one takes over
    // the other's.
    Release();
    fConnection = std::move(other.fConnection);
    fBytes = other.fBytes;
  }
  return *this;
}

void tPipeInFlight::Release() {
  // Moving fConnection out first makes a second Release, or the destructor after a move, do
  // nothing.
  if (auto connection = std::move(fConnection)) connection->ReleaseInFlight(fBytes);
  fConnection.reset();
}

void TPipeConnection::ReleaseInFlight(size_t bytes) {
  fInFlight -= 1;
  fInFlightBytes -= bytes;
  fBudget->inFlightBytes -= bytes;
  // A connection waiting for room (this one or another) may read again.
  if (fBudget->pausedReaders > 0) fWaker->Signal();
}

// A connection with nothing in flight may always read, so a single message larger than every bound
// still gets through. Otherwise all three bounds must hold, e.g. with maxInFlight 4 and three
// messages held, a fourth is read only if both byte bounds allow it too.
bool TPipeConnection::MayRead() const {
  const tPipeLimits& l = fBudget->limits;
  size_t count = fInFlight;
  if (count == 0) return true;
  return count < l.maxInFlight && fInFlightBytes < l.maxInFlightBytes &&
         fBudget->inFlightBytes < l.maxInFlightBytesTotal;
}

void TPipeConnection::SetReadPaused(bool paused) {
  // The guard keeps pausedReaders counting each connection at most once, however often the I/O
  // thread repeats the call.
  if (paused == fReadPaused) return;
  fReadPaused = paused;
  if (paused)
    fBudget->pausedReaders += 1;
  else
    fBudget->pausedReaders -= 1;
}

// ---- the connection

TPipeConnection::TPipeConnection(tUniqueFd socket, tPipeHandle handle,
                                 std::shared_ptr<tPipeBudget> budget,
                                 std::shared_ptr<const tPipeWaker> waker)
    : fSocket(std::move(socket)), fHandle(handle), fBudget(std::move(budget)),
      fWaker(std::move(waker)) {}

TPipeConnection::tEnqueue TPipeConnection::Enqueue(std::vector<uint8_t> message) {
  // Each message is charged its size plus PIPE_MESSAGE_OVERHEAD, e.g. a 100-byte message counts as
  // 164.
  const size_t bytes = message.size() + PIPE_MESSAGE_OVERHEAD;
  tEnqueue result = tEnqueue::Queued;
  {
    std::lock_guard lock(fQueueLock);
    // Under fQueueLock, a concurrent Kill or End either finds this message queued and drops it, or
    // makes this call return Closed.
    if (fEnded || fKilled) return tEnqueue::Closed;
    // A message that would pass maxPendingWrites kills the connection instead of blocking. The
    // peak records what was asked for, e.g. 900 waiting plus 164 against a limit of 1000 records
    // 1064.
    if (fPendingBytes + bytes > fBudget->limits.maxPendingWrites) {
      fKilled = true;
      fPeakPending = std::max(fPeakPending, fPendingBytes + bytes);
      DropQueue();
      result = tEnqueue::Overflow;
    } else {
      bool wasEmpty = fQueue.empty();
      fPendingBytes += bytes;
      fBudget->pendingWrites += bytes;
      fQueue.push_back(std::move(message));
      fPeakPending = std::max(fPeakPending, fPendingBytes);
      // A non-empty queue is being sent, or waits for the socket: the I/O
      // thread knows about it already.
      if (!wasEmpty) return tEnqueue::Queued;
    }
  }
  // Signalled outside the lock; reached for the first message of an empty queue and for an
  // overflow, which the I/O thread must notice to end the connection.
  fWaker->Signal();
  return result;
}

void TPipeConnection::Kill() {
  {
    std::lock_guard lock(fQueueLock);
    fKilled = true;
    DropQueue();
  }
  fWaker->Signal();
}

void TPipeConnection::DropQueue() {
  // Runs under fQueueLock. The connection's share leaves the shared total before it is zeroed, so
  // pendingWrites stays the sum of what the connections hold.
  fBudget->pendingWrites -= fPendingBytes;
  fPendingBytes = 0;
  // Swapped out, so that the memory goes now.
  std::deque<std::vector<uint8_t>>().swap(fQueue);
}

size_t TPipeConnection::PeakPendingBytes() {
  std::lock_guard lock(fQueueLock);
  return fPeakPending;
}

size_t TPipeConnection::PendingBytes() {
  std::lock_guard lock(fQueueLock);
  return fPendingBytes;
}

bool TPipeConnection::HasPendingWrites() {
  std::lock_guard lock(fQueueLock);
  return !fQueue.empty();
}

void TPipeConnection::End() {
  {
    std::lock_guard lock(fQueueLock);
    fEnded = true;
    DropQueue();
  }
  // Unpausing takes this connection out of pausedReaders, so the budget no longer counts a reader
  // that is gone.
  SetReadPaused(false);
  // The socket is closed last; Enqueue already refuses, so nothing new is queued for it.
  fSocket = tUniqueFd();
}

// Each round peeks at the next message's length with MSG_TRUNC, then reads into a buffer of
// exactly that size, so no message is cut. The loop stops after burst messages, once the
// connection is killed, or when the in-flight bounds are reached.
int TPipeConnection::ReadMessages(TPipeCore& core, int burst) {
  bool retried = false;
  for (int i = 0; i < burst && !fKilled && MayRead(); ++i) {
    ssize_t length = ::recv(fSocket.Get(), nullptr, 0, MSG_PEEK | MSG_TRUNC | MSG_DONTWAIT);
    if (length < 0) {
      int error = errno;
      // An EINTR uses up one of the burst's rounds but is not an error.
      if (error == EINTR) continue;
      if (error == EAGAIN || error == EWOULDBLOCK) return 0;
      // A peer that closed with messages of ours unread leaves ECONNRESET once
      // before what it sent last (a refusal, say): read on once.
      if (error == ECONNRESET && !retried) {
        retried = true;
        // Undoing the increment keeps the retry from counting against burst.
        --i;
        continue;
      }
      return error;
    }
    // Our senders never send an empty message, so zero is the peer's close.
    if (length == 0) return -1;
    std::vector<uint8_t> message(static_cast<size_t>(length));
    ssize_t got = ::recv(fSocket.Get(), message.data(), message.size(), MSG_DONTWAIT);
    // EAGAIN or EINTR after a successful peek leaves the message in the socket for the next
    // wakeup.
    if (got < 0) return errno == EAGAIN || errno == EINTR ? 0 : errno;
    message.resize(static_cast<size_t>(got));
    // The token holds a shared_ptr to this connection, so the connection outlives every message
    // handed on, and its counts stay up until the token is released.
    tPipeInFlight token(shared_from_this(), message.size() + PIPE_MESSAGE_OVERHEAD);
    core.Dispatch(fHandle, std::move(message), std::move(token));
  }
  return 0;
}

int TPipeConnection::WriteMessages(TPipeCore& core) {
  for (;;) {
    // Taken out while it is sent: Kill may drop the queue meanwhile.
    std::vector<uint8_t> message;
    size_t bytes;
    {
      std::lock_guard lock(fQueueLock);
      if (fQueue.empty()) return 0;
      message = std::move(fQueue.front());
      fQueue.pop_front();
      // The counters drop when the message leaves the queue, not when it is sent, so PendingBytes
      // never includes the message inside send.
      bytes = message.size() + PIPE_MESSAGE_OVERHEAD;
      fPendingBytes -= bytes;
      fBudget->pendingWrites -= bytes;
    }
    ssize_t sent =
        ::send(fSocket.Get(), message.data(), message.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    int error = sent < 0 ? errno : 0;
    // A full socket puts the message back at the front, which keeps the order, and counts its
    // bytes again; if Kill or End ran meanwhile, the message is dropped instead.
    if (sent < 0 && (error == EAGAIN || error == EWOULDBLOCK || error == EINTR)) {
      std::lock_guard lock(fQueueLock);
      if (!fKilled && !fEnded) {
        fQueue.push_front(std::move(message));
        fPendingBytes += bytes;
        fBudget->pendingWrites += bytes;
      }
      return 0;
    }
    // Any other send error ends the connection. EMSGSIZE loses only this message, which is
    // reported, and the loop goes on.
    if (sent < 0 && error != EMSGSIZE) return error;
    if (error == EMSGSIZE)
      core.MessageTooLarge(fHandle, message);
    else
      core.MessageSent(fHandle, static_cast<uint32_t>(sent));
  }
}

} // namespace orvanet
