/*
 * Builds throwaway test hosts from network namespaces with `ip` commands, runs child processes
 * whose output is read line by line, and makes a temporary directory. Every namespace and
 * interface name starts from RunTag, so concurrent runs and repeated objects in one run get
 * different names. tVethHosts creates two namespaces joined by a veth pair in its constructor and
 * deletes them in its destructor, and RunIn lets code act inside one. tChild forks a shell, and
 * its output is split into lines that WaitLine scans in order, while Wait reaps the child and
 * keeps draining its output.
 */
#include "TestHosts.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stdexcept>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace orvanet::test {

namespace {

// For example, the third call in process 4321 gives "dc4321x2".
std::string RunTag() {
  static std::atomic<int> counter{0};
  return "dc" + std::to_string(getpid()) + "x" + std::to_string(counter++);
}

} // namespace

int Shell(const std::string& command) {
  const int status = std::system(command.c_str());
  // A shell ended by a signal yields -1 rather than an exit code.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Being root is checked first. Then adding and deleting a throwaway namespace proves that it
// actually works.
bool CanMakeNamespaces() {
  if (geteuid() != 0) return false;
  const std::string probe = RunTag();
  if (Shell("ip netns add " + probe + " 2>/dev/null") != 0) return false;
  Shell("ip netns del " + probe);
  return true;
}

tVethHosts::tVethHosts() {
  const std::string tag = RunTag();
  for (int i = 0; i < COUNT; ++i) {
    ns[i] = tag + "n" + std::to_string(i);
    dev[i] = tag.substr(0, 12) + "v" + std::to_string(i); // at most 15 characters
    ip[i] = "10.77.0." + std::to_string(i + 1);
  }
  // With set -e the script stops at its first failing command, and the shell's status reports that
  // failure. The veth is created with one end in each namespace.
  std::string script = "set -e; ip netns add " + ns[0] + "; ip netns add " + ns[1] +
                       "; ip link add " + dev[0] + " netns " + ns[0] + " type veth peer name " +
                       dev[1] + " netns " + ns[1] + ";";
  for (int i = 0; i < COUNT; ++i)
    script += "ip -n " + ns[i] + " link set lo up; ip -n " + ns[i] + " addr add " + ip[i] +
              "/24 dev " + dev[i] + "; ip -n " + ns[i] + " link set " + dev[i] + " up; ip -n " +
              ns[i] + " route add default dev " + dev[i] + ";";
  // A constructor that throws gets no destructor call, so both namespaces are removed here before
  // throwing.
  if (Shell("sh -c '" + script + "'") != 0) {
    Shell("ip netns del " + ns[0] + " 2>/dev/null; ip netns del " + ns[1] + " 2>/dev/null");
    throw std::runtime_error("could not make the test hosts");
  }
}

tVethHosts::~tVethHosts() {
  for (int i = 0; i < COUNT; ++i) Shell("ip netns del " + ns[i] + " 2>/dev/null");
}

void tVethHosts::RunIn(int i, const std::function<void()>& f) const {
  std::string error;
  // setns changes only the calling thread's namespace, so a fresh thread enters it and the caller
  // stays where it was. The error is thrown after join, on the caller's thread.
  std::thread t([&] {
    const int fd = open(("/var/run/netns/" + ns[i]).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || setns(fd, CLONE_NEWNET) != 0) {
      error = "could not enter " + ns[i];
      if (fd >= 0) close(fd);
      return;
    }
    close(fd);
    f();
  });
  t.join();
  if (!error.empty()) throw std::runtime_error(error);
}

tChild::tChild(const std::string& command) {
  int in[2], out[2];
  // Both pipes are close-on-exec. dup2 clears that flag on the copies, so after exec the child
  // keeps only its standard input, output and error.
  if (pipe2(in, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  if (pipe2(out, O_CLOEXEC) != 0) {
    close(in[0]);
    close(in[1]);
    throw std::runtime_error("pipe");
  }
  fPid = fork();
  if (fPid == 0) {
    dup2(in[0], STDIN_FILENO);
    dup2(out[1], STDOUT_FILENO);
    dup2(out[1], STDERR_FILENO);
    // With exec the shell replaces itself, so fPid is the command's own pid and signals reach it
    // directly. If execl fails, the child exits with 127.
    execl("/bin/sh", "sh", "-c", ("exec " + command).c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  close(in[0]);
  close(out[1]);
  fIn = in[1];
  fOut = out[0];
}

tChild::~tChild() {
  CloseInput();
  // Input is closed first and the child gets 5 s to end on its own. Only then is it killed and
  // waited for again.
  if (Wait(5000) < 0 && fPid > 0) {
    kill(fPid, SIGKILL);
    Wait(5000);
  }
  if (fOut >= 0) close(fOut);
}

void tChild::CloseInput() {
  if (fIn >= 0) close(fIn);
  fIn = -1;
}

void tChild::Signal(int sig) {
  if (fPid > 0 && fStatus < 0) kill(fPid, sig);
}

// Returns false on timeout or end of output. At the end it closes fOut and sets it to -1, which
// lets callers tell the two apart. A trailing line without a newline stays in fPartial.
bool tChild::ReadSome(int timeoutMs) {
  pollfd p{fOut, POLLIN, 0};
  if (fOut < 0 || poll(&p, 1, timeoutMs) <= 0) return false;
  char chunk[4096];
  const ssize_t n = read(fOut, chunk, sizeof chunk);
  if (n <= 0) {
    close(fOut);
    fOut = -1;
    return false;
  }
  fPartial.append(chunk, static_cast<size_t>(n));
  for (size_t nl; (nl = fPartial.find('\n')) != std::string::npos;) {
    lines.push_back(fPartial.substr(0, nl));
    fPartial.erase(0, nl + 1);
  }
  return true;
}

bool tChild::WaitLine(const std::string& prefix, std::string* rest, int timeoutMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    // fChecked survives between calls, so each line satisfies at most one wait, and a repeated
    // prefix finds the next match.
    for (; fChecked < lines.size(); ++fChecked)
      if (lines[fChecked].rfind(prefix, 0) == 0) {
        if (rest) *rest = lines[fChecked].substr(prefix.size());
        ++fChecked;
        return true;
      }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          deadline - std::chrono::steady_clock::now())
                          .count();
    if (left <= 0 || (!ReadSome(static_cast<int>(left)) && fOut < 0)) return false;
  }
}

int tChild::Wait(int timeoutMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (fStatus < 0 && fPid > 0) {
    int status;
    const pid_t r = waitpid(fPid, &status, WNOHANG);
    if (r == fPid) {
      // Mirrors shells: a death by signal becomes 128 plus its number. For example, SIGKILL gives
      // 137.
      fStatus = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      break;
    }
    if (std::chrono::steady_clock::now() >= deadline) return -1;
    // Keep its output flowing while it ends.
    if (!ReadSome(20) && fOut < 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return fStatus;
}

tTempDir::tTempDir() {
  char pattern[] = "/tmp/orvanet-dnscore-XXXXXX";
  // mkdtemp replaces the XXXXXX in place with a unique suffix.
  if (!mkdtemp(pattern)) throw std::runtime_error("mkdtemp");
  path = pattern;
}

tTempDir::~tTempDir() {
  Shell("rm -rf '" + path + "'");
}

} // namespace orvanet::test
