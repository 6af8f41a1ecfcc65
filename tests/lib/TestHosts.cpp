/*
 * Builds throwaway virtual hosts for tests out of Linux namespaces. Each host, and one switch, is
 * an anchor process started by unshare with its own PID, mount, UTS and network namespaces; veth
 * pairs join each host to bridge br0 in the switch, at 10.77.0.<index>/24, and AddToNet adds
 * bridges br1 to br9 at 10.(77+n).0.<index>. Commands enter a host with nsenter on the anchor's
 * PID. Spawn logs a process to a file in the temporary directory and records its PID inside the
 * host, which TTestProcess uses to poll output and to signal it. The destructor drops the daemons
 * first, then kills the anchors.
 */
#include "TestHosts.h"

#include "HexBytes.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <poll.h>
#include <regex>
#include <sched.h>
#include <sstream>
#include <stdexcept>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#ifndef ORVANET_TESTLIB_DIR
#error "ORVANET_TESTLIB_DIR must name tests/lib"
#endif

namespace orvanet::test {
namespace {

// Address(host) appends the host's index, so the second host added is 10.77.0.2.
constexpr const char* kSubnet = "10.77.0.";

std::runtime_error Failure(const std::string& what) {
  return std::runtime_error("test hosts: " + what);
}

// The anchor is the unshare process, which sits in the new mount, UTS and network namespaces,
// while its new PID namespace is only its pid_for_children; that is why the PID namespace is named
// by path.
std::vector<std::string> EnterArgs(pid_t anchor, const std::vector<std::string>& argv) {
  std::vector<std::string> all = {"nsenter",
                                  "-t",
                                  std::to_string(anchor),
                                  "-m",
                                  "-u",
                                  "-n",
                                  "--pid=/proc/" + std::to_string(anchor) + "/ns/pid_for_children",
                                  "--"};
  all.insert(all.end(), argv.begin(), argv.end());
  return all;
}

// Starts argv with stdin from /dev/null and stdout and stderr to outFd. With
// deathSignal the child gets that signal when the calling thread ends.
pid_t StartProcess(const std::vector<std::string>& argv, int outFd, bool deathSignal) {
  // The argument array is built before fork, so the child only calls dup2 and exec before running
  // the program.
  std::vector<char*> cargv;
  for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);
  // The parent's PID is taken before fork; if the parent died before prctl ran, getppid differs
  // and the child exits 127 rather than live on without the death signal.
  pid_t parent = getpid();
  pid_t pid = fork();
  if (pid < 0) throw Failure(std::string("fork: ") + std::strerror(errno));
  if (pid == 0) {
    if (deathSignal) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (getppid() != parent) _exit(127);
    }
    int devnull = open("/dev/null", O_RDONLY);
    // If /dev/null cannot be opened, the child keeps the inherited stdin.
    if (devnull >= 0) dup2(devnull, 0);
    dup2(outFd, 1);
    dup2(outFd, 2);
    execvp(cargv[0], cargv.data());
    // Reached only when exec fails; 127 is then the exit code Run reports.
    _exit(127);
  }
  return pid;
}

int CountLines(const std::string& text, const std::string& regex) {
  // POSIX extended syntax; a line counts once if the pattern matches anywhere in it, so "^unix:"
  // needs the line to start with it.
  std::regex re(regex, std::regex::extended);
  std::istringstream lines(text);
  std::string line;
  int n = 0;
  while (std::getline(lines, line))
    if (std::regex_search(line, re)) ++n;
  return n;
}

// Waits for pid to end within timeout; true and its status when it did.
bool WaitFor(pid_t pid, std::chrono::milliseconds timeout, int* status) {
  auto end = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Polls every 10 ms; any waitpid error except EINTR, such as ECHILD, ends the wait as false,
    // and a timed-out child is left unreaped.
    pid_t r = waitpid(pid, status, WNOHANG);
    if (r == pid || (r < 0 && errno != EINTR)) return r == pid;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

} // namespace

// outer is the nsenter process in this PID namespace, anchor the host it entered, and pidFile will
// hold the command's PID as seen inside the host.
TTestProcess::TTestProcess(pid_t outer, pid_t anchor, std::string pidFile, std::string logFile)
    : fOuter(outer), fAnchor(anchor), fPidFile(std::move(pidFile)), fLogFile(std::move(logFile)) {}

TTestProcess::~TTestProcess() {
  // Kills with SIGKILL, bounded by 5 s; a process already reaped just returns its stored status.
  Stop(SIGKILL, std::chrono::seconds(5));
}

bool TTestProcess::WaitForOutput(const std::string& regex, std::chrono::milliseconds timeout) {
  auto end = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Running is checked before the log is read, so output written just before exit is still found
    // on the last pass.
    bool running = Running();
    if (CountOutput(regex) > 0) return true;
    if (!running || std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

int TTestProcess::CountOutput(const std::string& regex) const {
  return CountLines(Output(), regex);
}

std::string TTestProcess::Output() const {
  return ReadFile(fLogFile);
}

bool TTestProcess::Running() {
  if (fCollected) return false;
  // Reaps at most once; fCollected keeps later calls from waiting on a PID that may by then belong
  // to another process.
  if (waitpid(fOuter, &fStatus, WNOHANG) == fOuter) fCollected = true;
  return !fCollected;
}

int TTestProcess::Stop(int signal, std::chrono::milliseconds timeout) {
  if (!Running()) return fStatus;
  // The process runs in the host's PID namespace: signal it from there.
  std::string inner;
  auto end = std::chrono::steady_clock::now() + timeout;
  // The wrapper shell writes the pid file first thing, so this usually waits only while the
  // process starts.
  while ((inner = ReadFile(fPidFile)).empty() && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (!inner.empty()) {
    // Trailing blanks and newlines are removed from the PID; for example "42\n" becomes "42".
    inner.erase(inner.find_last_not_of(" \n") + 1);
    auto argv = EnterArgs(fAnchor, {"kill", "-s", std::to_string(signal), inner});
    int devnull = open("/dev/null", O_WRONLY);
    // kill runs inside the host's PID namespace with its output sent to /dev/null, and a kill that
    // hangs is itself killed after timeout.
    pid_t killer = StartProcess(argv, devnull, false);
    close(devnull);
    int status = 0;
    if (!WaitFor(killer, timeout, &status)) {
      kill(killer, SIGKILL);
      waitpid(killer, &status, 0);
    }
  }
  // Whatever is left of the timeout, but at least 100 ms, is given to the outer process to exit
  // before it gets SIGKILL.
  auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
  if (!WaitFor(fOuter, std::max(left, std::chrono::milliseconds(100)), &fStatus)) {
    kill(fOuter, SIGKILL);
    waitpid(fOuter, &fStatus, 0);
  }
  fCollected = true;
  // Returns the raw waitpid status, not an exit code.
  return fStatus;
}

bool TTestHosts::Available(std::string* why) {
  // why must not be null; it receives the first reason found.
  if (geteuid() != 0) {
    *why = "needs root to create network namespaces";
    return false;
  }
  for (const char* tool : {"ip", "unshare", "nsenter"}) {
    // Each tool must be found on PATH by the shell's command -v.
    std::string cmd = std::string("command -v ") + tool + " >/dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0) {
      *why = std::string(tool) + " is missing";
      return false;
    }
  }
  return true;
}

TTestHosts::TTestHosts() {
  // mkdtemp replaces the trailing X's in place, so tmpl becomes the directory's real name.
  std::string tmpl = std::filesystem::temp_directory_path() / "orvanet-hosts.XXXXXXXX";
  if (!mkdtemp(tmpl.data())) throw Failure(std::string("mkdtemp: ") + std::strerror(errno));
  fDir = tmpl;
  fSwitch = StartAnchor("switch");
  // forward_delay 0 lets bridge ports forward at once, and mcast_snooping 0 floods multicast to
  // every port.
  if (Run(EnterArgs(fSwitch, {"sh", "-c",
                              "ip link add br0 type bridge forward_delay 0 mcast_snooping 0 && "
                              "ip link set br0 up"}),
          nullptr) != 0)
    throw Failure("bridge could not be made");
}

TTestHosts::~TTestHosts() {
  // The daemons go first; each TTestProcess destructor kills and reaps its own process before the
  // anchors it runs under are killed.
  fDaemons.clear();
  std::vector<pid_t> anchors = {fSwitch};
  for (const auto& [name, pid] : fAnchors) anchors.push_back(pid);
  for (pid_t pid : anchors)
    if (pid > 0) kill(pid, SIGKILL);
  for (pid_t pid : anchors)
    if (pid > 0) waitpid(pid, nullptr, 0);
  std::error_code ignored;
  std::filesystem::remove_all(fDir, ignored);
}

pid_t TTestHosts::StartAnchor(const std::string& name) {
  int fds[2];
  // O_CLOEXEC keeps the pipe out of the exec'd program except for the copies made by dup2 onto
  // stdout and stderr.
  if (pipe2(fds, O_CLOEXEC) != 0) throw Failure(std::string("pipe: ") + std::strerror(errno));
  std::vector<std::string> argv = {"unshare", "--fork",
                                   "--pid",   "--mount-proc",
                                   "--mount", "--uts",
                                   "--net",   "--kill-child=KILL",
                                   "sh",      std::string(ORVANET_TESTLIB_DIR) + "/netns-anchor.sh",
                                   name};
  pid_t pid = StartProcess(argv, fds[1], true);
  // The write end is closed here so that read returns 0 once the child's side closes.
  close(fds[1]);
  std::string said;
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Waits up to 10 s in total for "ready\n" from netns-anchor.sh, reading whatever the script
  // prints in the meantime.
  while (said.find("ready\n") == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    pollfd p{fds[0], POLLIN, 0};
    if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char buf[256];
    ssize_t n = read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    said.append(buf, static_cast<size_t>(n));
  }
  close(fds[0]);
  // Without "ready", the anchor is killed and reaped, and everything it printed goes into the
  // error.
  if (said.find("ready\n") == std::string::npos) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    throw Failure("host " + name + " could not be made: " + said);
  }
  return pid;
}

void TTestHosts::Add(const std::string& name) {
  // A name is a lowercase letter followed by up to 11 lowercase letters or digits, 1 to 12
  // characters in all.
  static const std::regex valid("[a-z][a-z0-9]{0,11}");
  if (!std::regex_match(name, valid) || fAnchors.count(name))
    throw Failure("bad or duplicate host name: " + name);
  pid_t pid = StartAnchor(name);
  fAnchors[name] = pid;
  // The index is the host count after inserting, so the first host is 1, its switch port "p1", its
  // address 10.77.0.1.
  int n = static_cast<int>(fAnchors.size());
  fIndex[name] = n;
  std::string port = "p" + std::to_string(n), sw = std::to_string(fSwitch),
              host = std::to_string(pid);
  // The veth pair is made in the switch and its eth0 end moved into the host; the default route
  // over eth0 sends any destination onto this network.
  std::vector<std::vector<std::string>> steps = {
      {"nsenter", "-t", sw, "-n", "ip", "link", "add", port, "type", "veth", "peer", "name", "eth0",
       "netns", host},
      {"nsenter", "-t", sw, "-n", "ip", "link", "set", port, "master", "br0", "up"},
      {"nsenter", "-t", host, "-n", "ip", "addr", "add", Address(name) + "/24", "dev", "eth0"},
      {"nsenter", "-t", host, "-n", "ip", "link", "set", "eth0", "up"},
      {"nsenter", "-t", host, "-n", "ip", "route", "add", "default", "dev", "eth0"},
  };
  for (const auto& step : steps) {
    std::string out;
    if (Run(step, &out) != 0) throw Failure("host " + name + " could not be wired: " + out);
  }
}

void TTestHosts::AddToNet(const std::string& host, int net) {
  // Network numbers 1 to 9 map to bridges br1 to br9.
  if (net < 1 || net > 9) throw Failure("bad network number " + std::to_string(net));
  const pid_t anchor = Anchor(host);
  const std::string bridge = "br" + std::to_string(net), dev = "eth" + std::to_string(net),
                    port = "p" + std::to_string(fIndex.at(host)) + "n" + std::to_string(net),
                    sw = std::to_string(fSwitch), pid = std::to_string(anchor);
  std::vector<std::vector<std::string>> steps = {
      {"nsenter", "-t", sw, "-n", "sh", "-c",
       "ip link show " + bridge + " >/dev/null 2>&1 || { ip link add " + bridge +
           " type bridge forward_delay 0 mcast_snooping 0 && ip link set " + bridge + " up; }"},
      {"nsenter", "-t", sw, "-n", "ip", "link", "add", port, "type", "veth", "peer", "name", dev,
       "netns", pid},
      {"nsenter", "-t", sw, "-n", "ip", "link", "set", port, "master", bridge, "up"},
      {"nsenter", "-t", pid, "-n", "ip", "addr", "add", Address(host, net) + "/24", "dev", dev},
      {"nsenter", "-t", pid, "-n", "ip", "link", "set", dev, "up"},
  };
  for (const auto& step : steps) {
    std::string out;
    if (Run(step, &out) != 0)
      throw Failure("host " + host + " could not join " + bridge + ": " + out);
  }
}

std::string TTestHosts::Address(const std::string& host, int net) const {
  auto it = fIndex.find(host);
  if (it == fIndex.end()) throw Failure("unknown host " + host);
  // net is added to 77: host 2 on network 3 gets 10.80.0.2.
  return "10." + std::to_string(77 + net) + ".0." + std::to_string(it->second);
}

pid_t TTestHosts::Anchor(const std::string& host) const {
  auto it = fAnchors.find(host);
  if (it == fAnchors.end()) throw Failure("unknown host " + host);
  return it->second;
}

std::string TTestHosts::Address(const std::string& host) const {
  auto it = fIndex.find(host);
  if (it == fIndex.end()) throw Failure("unknown host " + host);
  return kSubnet + std::to_string(it->second);
}

int TTestHosts::Run(const std::vector<std::string>& argv, std::string* output) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) throw Failure(std::string("pipe: ") + std::strerror(errno));
  pid_t pid = StartProcess(argv, fds[1], false);
  close(fds[1]);
  std::string text;
  char buf[4096];
  ssize_t n;
  // Reads until EOF, retrying reads cut short by signals, so output and exit are both collected
  // before returning.
  while ((n = read(fds[0], buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR))
    if (n > 0) text.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (output) *output = text;
  // Returns the exit code, or -1 when the child ended by a signal.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int TTestHosts::Exec(const std::string& host, const std::vector<std::string>& argv,
                     std::string* output) {
  // Runs argv inside the host's mount, UTS, network and PID namespaces and waits for it to finish.
  return Run(EnterArgs(Anchor(host), argv), output);
}

std::unique_ptr<TTestProcess> TTestHosts::Spawn(const std::string& host,
                                                const std::vector<std::string>& argv) {
  pid_t anchor = Anchor(host);
  // The counter gives each process its own p<N>.pid and p<N>.log in the temporary directory.
  std::string base = fDir + "/p" + std::to_string(++fNextProcess);
  // In the wrapper, $0 is the pid file and "$@" the command; exec keeps the shell's PID, so the
  // file holds the command's own PID inside the host.
  std::vector<std::string> inner = {"sh", "-c", "echo $$ >\"$0\"; exec \"$@\"", base + ".pid"};
  inner.insert(inner.end(), argv.begin(), argv.end());
  int log = open((base + ".log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (log < 0) throw Failure("log file: " + std::string(std::strerror(errno)));
  // Unlike anchors, spawned processes get no death signal; TTestProcess's destructor stops them.
  pid_t pid = StartProcess(EnterArgs(anchor, inner), log, false);
  close(log);
  return std::make_unique<TTestProcess>(pid, anchor, base + ".pid", base + ".log");
}

void TTestHosts::StartAvahi(const std::string& host) {
  // The system bus starts first and must print an address starting with "unix:" within 10 s.
  auto bus = Spawn(host, {"dbus-daemon", "--system", "--nofork", "--nopidfile", "--print-address"});
  if (!bus->WaitForOutput("^unix:", std::chrono::seconds(10)))
    throw Failure("no system bus in " + host + ": " + bus->Output());
  fDaemons.push_back(std::move(bus));
  auto avahi = Spawn(host, {"avahi-daemon", "--no-drop-root", "--no-chroot", "--no-rlimits",
                            "--no-proc-title", "-f",
                            std::string(ORVANET_TESTLIB_DIR) + "/avahi-daemon.conf"});
  if (!avahi->WaitForOutput("Server startup complete", std::chrono::seconds(20)))
    throw Failure("no avahi-daemon in " + host + ": " + avahi->Output());
  // Both daemons are kept in fDaemons, so they run until the TTestHosts is destroyed.
  fDaemons.push_back(std::move(avahi));
}

std::string TTestHosts::SystemBusAddress(const std::string& host) const {
  // The socket is reached through /proc/<anchor>/root, so it is the path as seen in the host's
  // mount namespace.
  return "unix:path=/proc/" + std::to_string(Anchor(host)) + "/root/run/dbus/system_bus_socket";
}

void TTestHosts::EnterNetwork(const std::string& host) const {
  // setns moves only the calling thread into the host's network and UTS namespaces.
  for (const char* ns : {"net", "uts"}) {
    std::string path = "/proc/" + std::to_string(Anchor(host)) + "/ns/" + ns;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw Failure("open " + path + ": " + std::strerror(errno));
    int r = setns(fd, 0);
    // errno is saved before close, which could overwrite it.
    int err = errno;
    close(fd);
    if (r != 0) throw Failure("setns " + path + ": " + std::strerror(err));
  }
}

// Scans numeric /proc entries, with NULs in each command line turned into spaces, and returns the
// /proc path of the first process whose command line starts with prefix, or an empty string.
std::string ProcOf(const std::string& prefix) {
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename();
    if (name.empty() || name[0] < '0' || name[0] > '9') continue;
    std::string cmd = ReadFile(e.path().string() + "/cmdline");
    std::replace(cmd.begin(), cmd.end(), '\0', ' ');
    if (cmd.rfind(prefix, 0) == 0) return e.path().string();
  }
  return {};
}

} // namespace orvanet::test
