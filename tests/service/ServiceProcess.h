#pragma once
// orvanetsvc as a child process for tests: a control socket name of its own,
// standard error into a file, readiness reported to a notification socket
// that stands in for systemd's. The process is killed and reaped when the
// object goes, so a failing test leaves nothing running.

#include "service/ctl/OrvanetCtl.h"

#include <csignal>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sstream>
#include <stdexcept>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace orvanet {

// A datagram socket in the abstract namespace, standing in for systemd's.
class TNotifySocket {
public:
  TNotifySocket() {
    static int counter = 0;
    fName = "@orvanet-test-notify-" + std::to_string(::getpid()) + "-" + std::to_string(++counter);
    fFd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path + 1, fName.data() + 1, fName.size() - 1);
    if (::bind(fFd, reinterpret_cast<sockaddr*>(&addr),
               static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + fName.size())) != 0)
      throw std::runtime_error("cannot bind the notify socket");
  }
  ~TNotifySocket() { ::close(fFd); }
  TNotifySocket(const TNotifySocket&) = delete;
  TNotifySocket& operator=(const TNotifySocket&) = delete;
  const std::string& Name() const { return fName; }
  // The next message, or empty after a generous time-out.
  std::string Next() {
    pollfd p = {fFd, POLLIN, 0};
    if (::poll(&p, 1, 30000) <= 0) return {};
    char buf[512];
    ssize_t n = ::recv(fFd, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
  }

private:
  std::string fName;
  int fFd = -1;
};

struct tServiceProcessOptions {
  std::vector<std::string> args; // after --state-dir DIR
  std::string pipe;              // the control socket; empty: a name of its own
  rlim_t fileLimit = 0;          // hard limit of open files; 0: inherited
  rlim_t fileSoftLimit = 0;      // soft limit; 0: the hard limit
  // Added to the sanitizer's options, when the service is built with one.
  std::string asanOptions;
};

class TServiceProcess {
public:
  // Starts `executable` with `--state-dir stateDir` and `options` in this
  // process's environment.
  TServiceProcess(const std::string& executable, const std::string& stateDir,
                  const std::string& notify, const std::string& stderrFile,
                  const tServiceProcessOptions& options = {}) {
    static int counter = 0;
    fPipe = !options.pipe.empty()
                ? options.pipe
                : "ovproc-" + std::to_string(::getpid()) + "-" + std::to_string(++counter);
    std::vector<std::string> args = {"orvanetsvc", "--state-dir", stateDir};
    args.insert(args.end(), options.args.begin(), options.args.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    fPid = ::fork();
    if (fPid == 0) {
      int fd = ::open(stderrFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ::dup2(fd, 2);
      ::setenv("NOTIFY_SOCKET", notify.c_str(), 1);
      ::setenv("ORVANET_PIPE", fPipe.c_str(), 1);
      if (!options.asanOptions.empty()) {
        const char* old = std::getenv("ASAN_OPTIONS");
        std::string all =
            old && *old ? std::string(old) + ":" + options.asanOptions : options.asanOptions;
        ::setenv("ASAN_OPTIONS", all.c_str(), 1);
      }
      if (options.fileLimit) {
        rlimit limit{options.fileSoftLimit ? options.fileSoftLimit : options.fileLimit,
                     options.fileLimit};
        ::setrlimit(RLIMIT_NOFILE, &limit);
      }
      ::execv(executable.c_str(), argv.data());
      ::_exit(127);
    }
  }
  ~TServiceProcess() {
    if (fPid > 0) {
      ::kill(fPid, SIGKILL);
      ::waitpid(fPid, nullptr, 0);
    }
  }
  TServiceProcess(const TServiceProcess&) = delete;
  TServiceProcess& operator=(const TServiceProcess&) = delete;

  void Signal(int s) { ::kill(fPid, s); }
  pid_t Pid() const { return fPid; }
  const std::string& Pipe() const { return fPipe; }
  // orvanetctl against this service; `out` gets what it printed.
  int Ctl(const std::vector<std::string>& args, std::string* out = nullptr,
          uint32_t callTimeoutMs = 10000) {
    std::ostringstream o, e;
    tCtlOptions options;
    options.pipeName = fPipe;
    options.connectWaitMs = 500;
    options.callTimeoutMs = callTimeoutMs;
    int code = OrvanetCtlMain(args, o, e, options);
    if (out) *out = o.str() + e.str();
    return code;
  }
  // The exit status, waiting for the end.
  int Wait() {
    int status = 0;
    ::waitpid(fPid, &status, 0);
    fPid = -1;
    return status;
  }

private:
  std::string fPipe;
  pid_t fPid = -1;
};

} // namespace orvanet
