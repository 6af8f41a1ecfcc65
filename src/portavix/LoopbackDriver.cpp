// The loopback driver of libportavix, for tests: each port is a listening
// SOCK_SEQPACKET socket in $ORVANET_LOOPBACK_DIR, named by LoopbackFileName
// (any port name stays inside that folder). A process that
// connects to it plays the application: every message it writes reaches the
// port's callback as one call, and every portavixSendData becomes one message
// for each connected application. A second socket <port name>.control takes
// driver commands; "stop" makes the port report that it stopped working.

#include "midi/UniqueFd.h"
#include "midi/WakeableThread.h"
#include "portavix/LoopbackProtocol.h"
#include "portavix/PortavixDriver.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <poll.h>
#include <string>
#include <string_view>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <vector>

namespace orvanet::portavix {
namespace {

// Binds a listening socket at `path`; a stale socket file that nobody serves
// is replaced. 0 or an error code.
int Listen(const std::string& path, TUniqueFd& out) {
  sockaddr_un addr{};
  if (path.size() >= sizeof addr.sun_path) return kInvalidParameter;
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  TUniqueFd fd(socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd.Valid()) return kNoDriver;
  auto* sa = reinterpret_cast<const sockaddr*>(&addr);
  if (bind(fd.Get(), sa, sizeof addr) != 0) {
    if (errno != EADDRINUSE) return kNoDriver;
    TUniqueFd probe(socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
    if (connect(probe.Get(), sa, sizeof addr) == 0 || errno != ECONNREFUSED)
      return kNameInUse; // someone serves this name
    ::unlink(path.c_str());
    if (bind(fd.Get(), sa, sizeof addr) != 0) return errno == EADDRINUSE ? kNameInUse : kNoDriver;
  }
  if (listen(fd.Get(), 8) != 0) return kNoDriver;
  out = std::move(fd);
  return 0;
}

// What the port's thread and the port object share.
struct TLoopbackState {
  std::string path;
  std::string controlPath;
  TUniqueFd listener;
  TUniqueFd controlListener;
  TDeliver deliver;
  // Written when a sender took a connection in, so the thread watches it too.
  TUniqueFd wake{eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)};
  std::mutex lock; // guards the connection lists and their generation
  std::vector<TUniqueFd> applications;
  std::vector<TUniqueFd> controls;
  uint64_t generation = 0; // counts changes of the lists
  // Set before the port's thread is stopped: no delivery after that.
  std::atomic<bool> closed{false};
  // The thread's receive buffer.
  static constexpr size_t kMaxMessage = 4 << 20;
  static constexpr int kBurst = 64;
  std::unique_ptr<uint8_t[]> buffer;

  ~TLoopbackState() {
    ::unlink(path.c_str());
    ::unlink(controlPath.c_str());
  }

  // Takes in every connection waiting at `listenFd`; `lock` is held.
  bool AcceptPending(int listenFd, std::vector<TUniqueFd>& into) {
    bool any = false;
    for (;;) {
      TUniqueFd fd(accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC));
      if (!fd.Valid()) return any;
      EnlargeSocketBuffers(fd.Get());
      into.push_back(std::move(fd));
      any = true;
      ++generation;
    }
  }

  void Accept(int listenFd, std::vector<TUniqueFd>& into) {
    std::lock_guard guard(lock);
    AcceptPending(listenFd, into);
  }

  // Before a message goes out, an application that has connected by now must
  // be among its receivers, even if the thread has not taken it in yet. A
  // poll asks first: accept4 makes and frees a socket even when none waits.
  void AcceptBeforeSend() {
    pollfd p{listener.Get(), POLLIN, 0};
    if (poll(&p, 1, 0) <= 0) return;
    if (AcceptPending(listener.Get(), applications)) {
      const uint64_t one = 1;
      [[maybe_unused]] ssize_t n = ::write(wake.Get(), &one, sizeof one);
    }
  }

  // Reads the next message into `buffer`: its length, 0 when none waits, -1
  // once the peer is gone. One call a message: the buffer holds the largest
  // message a socket can carry, and only the pages a message touches become
  // resident.
  ssize_t Read(int fd) {
    if (!buffer) buffer = std::make_unique_for_overwrite<uint8_t[]>(kMaxMessage);
    const ssize_t size = recv(fd, buffer.get(), kMaxMessage, MSG_DONTWAIT | MSG_TRUNC);
    if (size < 0) return errno == EAGAIN ? 0 : -1;
    if (size == 0) return -1; // the peer closed (an empty message is never sent)
    if (static_cast<size_t>(size) > kMaxMessage) {
      Log("message longer than " + std::to_string(kMaxMessage) + " bytes dropped");
      return Read(fd);
    }
    return size;
  }

  void Drop(std::vector<TUniqueFd>& list, int fd) {
    std::lock_guard guard(lock);
    std::erase_if(list, [fd](const TUniqueFd& f) { return f.Get() == fd; });
    ++generation;
  }

  void Run(int stopFd) {
    std::vector<pollfd> fds;
    size_t firstControl = 0;
    uint64_t polled = ~uint64_t{0};
    for (;;) {
      {
        // The descriptors change only when a connection comes or goes.
        std::lock_guard guard(lock);
        if (polled != generation) {
          polled = generation;
          fds.assign({{stopFd, POLLIN, 0},
                      {wake.Get(), POLLIN, 0},
                      {listener.Get(), POLLIN, 0},
                      {controlListener.Get(), POLLIN, 0}});
          for (const auto& a : applications) fds.push_back({a.Get(), POLLIN, 0});
          firstControl = fds.size();
          for (const auto& c : controls) fds.push_back({c.Get(), POLLIN, 0});
        }
      }
      if (poll(fds.data(), fds.size(), -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[0].revents != 0) return;
      if (fds[1].revents & POLLIN) {
        uint64_t count;
        [[maybe_unused]] ssize_t n = ::read(wake.Get(), &count, sizeof count);
      }
      if (fds[2].revents & POLLIN) Accept(listener.Get(), applications);
      if (fds[3].revents & POLLIN) Accept(controlListener.Get(), controls);
      for (size_t i = 4; i < fds.size(); ++i) {
        if (fds[i].revents == 0) continue;
        const bool isControl = i >= firstControl;
        // What waits, a burst at a time, before the others get their turn.
        for (int n = 0; n < kBurst; ++n) {
          const ssize_t size = Read(fds[i].fd);
          if (size == 0) break;
          if (size < 0) {
            Drop(isControl ? controls : applications, fds[i].fd);
            break;
          }
          if (isControl)
            Control(std::string_view(reinterpret_cast<const char*>(buffer.get()),
                                     static_cast<size_t>(size)));
          else
            deliver(buffer.get(), static_cast<size_t>(size));
          if (closed.load()) return; // the port was closed from the callback
        }
      }
    }
  }

  void Control(std::string_view text) {
    if (text == kLoopbackStop) deliver(nullptr, 0);
  }
};

class TLoopbackPort : public TDriverPort {
public:
  explicit TLoopbackPort(std::shared_ptr<TLoopbackState> state)
      : fState(std::move(state)),
        fThread("PortavixLoop", [state = fState](int stopFd) { state->Run(stopFd); }) {}
  ~TLoopbackPort() override { fState->closed = true; }

  int Send(const uint8_t* bytes, size_t length) override {
    std::lock_guard guard(fState->lock);
    fState->AcceptBeforeSend();
    for (auto it = fState->applications.begin(); it != fState->applications.end();) {
      if (send(it->Get(), bytes, length, MSG_DONTWAIT | MSG_NOSIGNAL) >= 0) {
        ++it;
      } else if (errno == EAGAIN || errno == ENOBUFS) {
        return kQueueFull;
      } else if (errno == EMSGSIZE) {
        return kInvalidParameter; // larger than a socket message can be
      } else {
        it = fState->applications.erase(it); // the application went away
        ++fState->generation;
      }
    }
    return 0;
  }

  std::vector<uint64_t> Processes() override {
    std::vector<uint64_t> pids;
    std::lock_guard guard(fState->lock);
    for (const auto& a : fState->applications) {
      ucred cred{};
      socklen_t len = sizeof cred;
      if (getsockopt(a.Get(), SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0)
        pids.push_back(static_cast<uint64_t>(cred.pid));
    }
    return pids;
  }

private:
  std::shared_ptr<TLoopbackState> fState;
  TWakeableThread fThread;
};

class TLoopbackDriver : public TDriver {
public:
  std::unique_ptr<TDriverPort> OpenPort(const TPortRequest& request, TDeliver deliver,
                                        int& error) override {
    const char* dir = std::getenv(kLoopbackDirVariable);
    if (dir == nullptr || *dir == '\0') {
      error = kNoDriver;
      return nullptr;
    }
    auto state = std::make_shared<TLoopbackState>();
    const std::string path = LoopbackPortPath(dir, request.name);
    error = Listen(path, state->listener);
    if (error != 0) return nullptr;
    state->path = path;
    error = Listen(path + kLoopbackControlSuffix, state->controlListener);
    if (error != 0) return nullptr;
    state->controlPath = path + kLoopbackControlSuffix;
    state->deliver = std::move(deliver);
    return std::make_unique<TLoopbackPort>(std::move(state));
  }
};

} // namespace

TDriver& Driver() {
  static TLoopbackDriver driver;
  return driver;
}

} // namespace orvanet::portavix
