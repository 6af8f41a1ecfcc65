#pragma once
// Helpers of the pipe transport tests: run-unique pipe names, a message loop
// on its own thread, an event recorder to wait on, and a raw socket client
// that speaks bytes.

#include "control/PipeConnection.h"
#include "platform/MessageLoop.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace orvanet::test {

inline constexpr auto kEventWait = std::chrono::seconds(20);

inline std::string UniquePipeName(const std::string& tag) {
  static std::atomic<int> counter{0};
  return "orvt-" + tag + "-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
}

class tLoopThread {
public:
  tLoopThread() : fThread([this] { fLoop.Run(); }) {}
  ~tLoopThread() {
    fLoop.Quit();
    fThread.join();
  }
  TMessageLoop& Loop() { return fLoop; }
  std::thread::id Id() const { return fThread.get_id(); }

private:
  TMessageLoop fLoop;
  std::thread fThread;
};

// Records events from any thread; tests wait for what they expect.
class tRecorder {
public:
  void Add(std::string event) {
    // Notifying under the lock: a waiter that returns may destroy the recorder.
    std::lock_guard lock(fLock);
    fEvents.push_back(std::move(event));
    fChanged.notify_all();
  }
  bool WaitFor(const std::function<bool(const std::vector<std::string>&)>& done) {
    std::unique_lock lock(fLock);
    return fChanged.wait_for(lock, kEventWait, [&] { return done(fEvents); });
  }
  // Waits until `event` was recorded at least `times` times.
  bool WaitForEvent(const std::string& event, size_t times = 1) {
    return WaitFor([&](const auto& events) {
      return size_t(std::count(events.begin(), events.end(), event)) >= times;
    });
  }
  size_t Count(const std::string& event) {
    std::lock_guard lock(fLock);
    return std::count(fEvents.begin(), fEvents.end(), event);
  }
  std::vector<std::string> Events() {
    std::lock_guard lock(fLock);
    return fEvents;
  }

private:
  std::mutex fLock;
  std::condition_variable fChanged;
  std::vector<std::string> fEvents;
};

// A client below the pipe components: connects and moves whole messages.
class tRawClient {
public:
  explicit tRawClient(const std::string& name)
      : fSocket(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0)) {
    tPipeAddress address = MakePipeAddress(name);
    fConnected =
        ::connect(fSocket.Get(), reinterpret_cast<sockaddr*>(&address.addr), address.length) == 0;
  }
  bool Connected() const { return fConnected; }
  bool Send(const std::vector<uint8_t>& message) {
    return ::send(fSocket.Get(), message.data(), message.size(), MSG_NOSIGNAL) ==
           ssize_t(message.size());
  }
  std::optional<std::vector<uint8_t>> Receive() {
    pollfd p = {fSocket.Get(), POLLIN, 0};
    if (::poll(&p, 1, int(std::chrono::milliseconds(kEventWait).count())) != 1) return std::nullopt;
    ssize_t length = ::recv(fSocket.Get(), nullptr, 0, MSG_PEEK | MSG_TRUNC);
    if (length <= 0) return std::nullopt;
    std::vector<uint8_t> message(length);
    ::recv(fSocket.Get(), message.data(), message.size(), 0);
    return message;
  }

private:
  tUniqueFd fSocket;
  bool fConnected = false;
};

} // namespace orvanet::test
