#pragma once
// A thread that lives in a test host's network namespace and runs work there,
// so that sockets an engine opens on it belong to that host.

#include "TestHosts.h"
#include "platform/MessageLoop.h"

#include <future>
#include <thread>

namespace orvanet::test {

class HostThread {
public:
  HostThread(TTestHosts& hosts, const std::string& host) {
    fThread = std::thread([this, &hosts, host] {
      hosts.EnterNetwork(host);
      fLoop.Run();
    });
  }
  ~HostThread() {
    fLoop.Quit();
    fThread.join();
  }
  HostThread(const HostThread&) = delete;
  HostThread& operator=(const HostThread&) = delete;
  // Runs `work` on the thread and returns its result.
  template <typename F> auto Run(F work) {
    std::packaged_task<decltype(work())()> task(std::move(work));
    auto result = task.get_future();
    fLoop.Post([&task] { task(); });
    return result.get();
  }

private:
  TMessageLoop fLoop;
  std::thread fThread;
};

} // namespace orvanet::test
