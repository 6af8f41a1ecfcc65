#pragma once
// Throwaway network hosts for GoogleTest interoperability tests; the C++ side
// of tests/lib/netns.sh, built the same way.
//
// Each host is a set of private namespaces (network, mount, UTS, PID) held by
// an anchor process. All hosts of one TTestHosts hang on a bridge that lives in
// a namespace of its own, so nothing touches the machine's interfaces. Host N
// (in order of Add, from 1) has 10.77.0.N/24 on eth0 with a default route, its
// own host name (the name given to Add), /run (a tmpfs) and /proc. Destroying
// the object, or the death of the thread that made it, kills every anchor and
// with it every process started in a host and every interface.
//
//   TEST(Interop, Something) {
//     ORVANET_REQUIRE_TEST_HOSTS();              // skips without root
//     orvanet::test::TTestHosts hosts;
//     hosts.Add("a");
//     hosts.Add("b");
//     hosts.StartAvahi("b");                     // system bus + avahi-daemon
//     auto pub = hosts.Spawn("b", {"avahi-publish", "-s", "Studio",
//                                  "_apple-midi._udp", "5008"});
//     ASSERT_TRUE(pub->WaitForOutput("Established", 20s));
//     std::string out;
//     EXPECT_EQ(hosts.Exec("a", {"ping", "-c1", hosts.Address("b")}, &out), 0);
//     pub->Stop();                                // TERM and wait
//   }
//
// Create TTestHosts on the thread that runs the test body (the anchors are
// bound to the life of the creating thread). To run code of this process in a
// host, start a thread and call EnterNetwork(host) first: sockets it makes
// (and threads it starts) live in that host's network.

#include <chrono>
#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <string>
#include <sys/types.h>
#include <vector>

namespace orvanet::test {

// A background process in a host. Its output (stdout and stderr) goes to a
// file; it is killed when the object goes.
class TTestProcess {
public:
  TTestProcess(pid_t outer, pid_t anchor, std::string pidFile, std::string logFile);
  ~TTestProcess();
  TTestProcess(const TTestProcess&) = delete;
  TTestProcess& operator=(const TTestProcess&) = delete;

  // Waits until a line of the output matches the extended regular expression;
  // false when the time runs out or the process ends without such a line.
  bool WaitForOutput(const std::string& regex, std::chrono::milliseconds timeout);
  // Number of output lines matching the regular expression now.
  int CountOutput(const std::string& regex) const;
  std::string Output() const;
  bool Running();
  // Sends the signal to the process and waits for it to end; returns its exit
  // status as waitpid reports it (or -1 when it was already collected).
  int Stop(int signal = 15, std::chrono::milliseconds timeout = std::chrono::seconds(10));

private:
  pid_t fOuter;
  pid_t fAnchor;
  std::string fPidFile;
  std::string fLogFile;
  bool fCollected = false;
  int fStatus = -1;
};

// The /proc directory (as seen from here) of a process whose command line, its
// arguments joined by blanks, starts with `prefix`; empty when there is none.
// A process in a host has another id in the host's PID namespace.
std::string ProcOf(const std::string& prefix);

class TTestHosts {
public:
  // True when namespaces can be made here; otherwise false and the reason.
  static bool Available(std::string* why);

  TTestHosts();
  ~TTestHosts();
  TTestHosts(const TTestHosts&) = delete;
  TTestHosts& operator=(const TTestHosts&) = delete;

  // A new host on the bridge (name: lower-case letters and digits, at most 12).
  void Add(const std::string& name);
  std::string Address(const std::string& host) const;
  // Puts the host also on a second bridge, network `net` (1 to 9): interface
  // eth<net> with 10.<77+net>.0.N/24 (N as on eth0), no route beyond it.
  void AddToNet(const std::string& host, int net);
  std::string Address(const std::string& host, int net) const;
  // Runs a command in the host and waits; returns its exit code (-1 when it
  // could not run or was killed). Output is stdout and stderr together.
  int Exec(const std::string& host, const std::vector<std::string>& argv,
           std::string* output = nullptr);
  std::unique_ptr<TTestProcess> Spawn(const std::string& host,
                                      const std::vector<std::string>& argv);
  // A private system bus and avahi-daemon in the host (host name = host, eth0
  // only), ready when this returns; both live as long as the hosts.
  void StartAvahi(const std::string& host);
  // D-Bus address of the host's system bus, usable from outside the host.
  std::string SystemBusAddress(const std::string& host) const;
  // Moves the calling thread into the host's network and UTS namespaces.
  void EnterNetwork(const std::string& host) const;
  // The run's private temporary directory.
  const std::string& Dir() const { return fDir; }

private:
  pid_t StartAnchor(const std::string& name);
  pid_t Anchor(const std::string& host) const;
  int Run(const std::vector<std::string>& argv, std::string* output);
  std::vector<std::string> Enter(pid_t anchor, const std::vector<std::string>& argv) const;

  std::string fDir;
  pid_t fSwitch = -1;
  std::map<std::string, pid_t> fAnchors;
  std::map<std::string, int> fIndex;
  std::vector<std::unique_ptr<TTestProcess>> fDaemons;
  int fNextProcess = 0;
};

} // namespace orvanet::test

#define ORVANET_REQUIRE_TEST_HOSTS()                                                               \
  do {                                                                                             \
    std::string why_;                                                                              \
    if (!orvanet::test::TTestHosts::Available(&why_)) GTEST_SKIP() << why_;                        \
  } while (0)
