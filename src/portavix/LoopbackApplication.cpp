/*
 * Test-side client of a loopback port. Connect retries a SOCK_SEQPACKET Unix-socket connection to
 * the port's path every 5 ms until a deadline, and the object it returns writes and reads whole
 * messages on that socket. Read and WaitClosed share one receive buffer, allocated on first use,
 * and both turn their deadline into poll time-outs through RemainingMs. StopPort and PortExists
 * each open a connection of their own for one command or check, and close it when they return.
 */
#include "portavix/LoopbackApplication.h"

#include "portavix/LoopbackProtocol.h"

#include <cerrno>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>

namespace orvanet {
namespace {
using Clock = std::chrono::steady_clock;

// Returns an empty descriptor when the path does not fit sun_path with its terminating zero, when
// the socket cannot be made, or when connect fails. The buffers are enlarged before connecting.
TUniqueFd ConnectTo(const std::string& path) {
  sockaddr_un addr{};
  if (path.size() >= sizeof addr.sun_path) return {};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  TUniqueFd fd(socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
  if (fd.Valid()) portavix::EnlargeSocketBuffers(fd.Get());
  if (!fd.Valid() || connect(fd.Get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0)
    return {};
  return fd;
}

// Never negative, and truncated to whole milliseconds: with 0.9 ms left this gives 0, so poll
// returns at once.
int RemainingMs(Clock::time_point end) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}
} // namespace

std::unique_ptr<TLoopbackApplication>
TLoopbackApplication::Connect(const std::string& dir, const std::string& portName,
                              std::chrono::milliseconds timeout) {
  const auto end = Clock::now() + timeout;
  for (;;) {
    TUniqueFd fd = ConnectTo(portavix::LoopbackPortPath(dir, portName));
    if (fd.Valid()) return std::make_unique<TLoopbackApplication>(tKey{}, std::move(fd));
    if (Clock::now() >= end) return nullptr;
    std::this_thread::sleep_for(std::chrono::milliseconds(5)); // the port is not there yet
  }
}

// True only when the whole message went out in one call. MSG_NOSIGNAL turns a peer that has gone
// into an error instead of SIGPIPE.
bool TLoopbackApplication::Write(const Bytes& message) {
  return send(fFd.Get(), message.data(), message.size(), MSG_NOSIGNAL) ==
         static_cast<ssize_t>(message.size());
}

std::optional<TLoopbackApplication::Bytes>
TLoopbackApplication::Read(std::chrono::milliseconds timeout) {
  const auto end = Clock::now() + timeout;
  if (!fBuffer) fBuffer = std::make_unique_for_overwrite<uint8_t[]>(kMaxMessage);
  // One call a message while messages wait; poll only when none does.
  for (;;) {
    // MSG_TRUNC makes recv report a message's full length even when that exceeds the buffer.
    const ssize_t size = recv(fFd.Get(), fBuffer.get(), kMaxMessage, MSG_DONTWAIT | MSG_TRUNC);
    if (size > 0 && static_cast<size_t>(size) <= kMaxMessage)
      return Bytes(fBuffer.get(), fBuffer.get() + size);
    // 0 means the peer closed the socket. EAGAIN and EINTR fall through to poll, and any other
    // error ends the read.
    if (size == 0 || (size < 0 && errno != EAGAIN && errno != EINTR)) return std::nullopt;
    if (size > 0) continue; // longer than any socket message: cannot be
    pollfd p{fFd.Get(), POLLIN, 0};
    int ready;
    // On EINTR, poll is retried with the time still left. A result of 0 is the time-out, so
    // nothing is returned.
    while ((ready = poll(&p, 1, RemainingMs(end))) < 0 && errno == EINTR) {
    }
    if (ready <= 0) return std::nullopt;
  }
}

// Each wake-up is either a message or a hang-up. A peek of 0 bytes, or an error other than EAGAIN,
// means the port is gone. Otherwise the waiting message is consumed and the loop polls again.
bool TLoopbackApplication::WaitClosed(std::chrono::milliseconds timeout) {
  const auto end = Clock::now() + timeout;
  for (;;) {
    pollfd p{fFd.Get(), POLLIN, 0};
    if (poll(&p, 1, RemainingMs(end)) <= 0) return false;
    char byte;
    const ssize_t n = recv(fFd.Get(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno != EAGAIN)) return true;
    Bytes skipped; // a message still in the way
    if (!Read(std::chrono::milliseconds(0))) return true;
  }
}

// Sends the command text without a terminating zero. True means the whole command was sent, not
// that the port acted on it.
bool TLoopbackApplication::StopPort(const std::string& dir, const std::string& portName) {
  TUniqueFd fd =
      ConnectTo(portavix::LoopbackPortPath(dir, portName) + portavix::kLoopbackControlSuffix);
  const size_t len = std::strlen(portavix::kLoopbackStop);
  return fd.Valid() &&
         send(fd.Get(), portavix::kLoopbackStop, len, MSG_NOSIGNAL) == static_cast<ssize_t>(len);
}

bool TLoopbackApplication::PortExists(const std::string& dir, const std::string& portName) {
  return ConnectTo(portavix::LoopbackPortPath(dir, portName)).Valid();
}

} // namespace orvanet
