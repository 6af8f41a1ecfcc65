#pragma once
// Test hosts in network namespaces (never the machine's real interfaces):
// two namespaces joined by a veth pair, processes started inside them, and
// threads that act inside one. Every name carries this run's process id, and
// everything made is removed again, also when a test fails.

#include <functional>
#include <string>
#include <vector>

namespace orvanet::test {

// True when this process may create network namespaces (root).
bool CanMakeNamespaces();

// Runs a command through the shell; returns its exit status.
int Shell(const std::string& command);

class tVethHosts {
public:
  static constexpr int COUNT = 2;
  // Host i has namespace ns[i], interface dev[i] and address ip[i] (10.77.0.1 and .2, /24),
  // with its default route (and so the mDNS group) on the veth. Throws on failure.
  tVethHosts();
  ~tVethHosts();
  tVethHosts(const tVethHosts&) = delete;
  tVethHosts& operator=(const tVethHosts&) = delete;

  std::string ns[COUNT], dev[COUNT], ip[COUNT];

  // The command line prefix that runs a program in host i.
  std::string Exec(int i) const { return "ip netns exec " + ns[i] + " "; }
  // Runs f on a thread that has entered host i's namespace; sockets it makes stay there.
  void RunIn(int i, const std::function<void()>& f) const;
};

// A process with piped standard input and output (standard error joins output).
class tChild {
public:
  explicit tChild(const std::string& command); // run by /bin/sh -c "exec COMMAND"
  ~tChild();                                   // closes its input, then ends it
  tChild(const tChild&) = delete;
  tChild& operator=(const tChild&) = delete;

  // Waits for a line starting with `prefix`; returns it (without prefix) or nothing on timeout.
  bool WaitLine(const std::string& prefix, std::string* rest = nullptr, int timeoutMs = 15000);
  // Closes its standard input (our tools then end on their own).
  void CloseInput();
  // Sends a signal to it.
  void Signal(int sig);
  // Waits for it to end; its exit status, or -1 after the timeout.
  int Wait(int timeoutMs = 10000);

  std::vector<std::string> lines; // every line read so far

private:
  bool ReadSome(int timeoutMs);
  int fPid = -1, fIn = -1, fOut = -1;
  std::string fPartial;
  size_t fChecked = 0;
  int fStatus = -1;
};

// A directory of this run under /tmp, removed with everything in it.
class tTempDir {
public:
  tTempDir();
  ~tTempDir();
  tTempDir(const tTempDir&) = delete;
  tTempDir& operator=(const tTempDir&) = delete;
  std::string path;
};

} // namespace orvanet::test
