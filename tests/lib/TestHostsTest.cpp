/*
 * Exercises TTestHosts end to end: addresses and host names inside hosts, Exec exit codes, a UDP
 * datagram from one host to a thread of this process that entered another host, spawned processes
 * watched through their output and stopped, and avahi daemons in two hosts finding each other's
 * services. Each test first skips through ORVANET_REQUIRE_TEST_HOSTS where namespaces cannot be
 * made, then builds its TTestHosts on the test's own thread, as the header asks.
 */
#include "TestHosts.h"

#include <arpa/inet.h>
#include <future>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

using namespace std::chrono_literals;
using orvanet::test::TTestHosts;

namespace {

// Receives one datagram on UDP port 9999 in host "a", on a thread of this
// process that has entered the host's network, while host "b" sends it.
std::string SendFromBToA(TTestHosts& hosts, std::string* hostname) {
  std::string got;
  // The promise orders the steps: host b must not send until the socket is bound, or the datagram
  // reaches port 9999 with nobody listening and is lost.
  std::promise<void> bound;
  std::thread receiver([&] {
    // Entering first puts the socket made below in host a's network, and the UTS namespace makes
    // gethostname report a's name.
    hosts.EnterNetwork("a");
    char name[64] = {};
    gethostname(name, sizeof name - 1);
    *hostname = name;
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(9999);
    // Binding the zeroed address means any local address, so the datagram sent to a's eth0 address
    // on port 9999 is caught.
    bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    bound.set_value();
    pollfd p{fd, POLLIN, 0};
    // Waits at most 10 seconds; on a timeout got stays empty, so the test fails instead of
    // hanging.
    if (poll(&p, 1, 10000) == 1) {
      char buf[64] = {};
      ssize_t n = recv(fd, buf, sizeof buf - 1, 0);
      if (n > 0) got.assign(buf, static_cast<size_t>(n));
    }
    close(fd);
  });
  bound.get_future().wait();
  // Bash's /dev/udp redirection sends the line from host b, and echo adds the newline the caller
  // expects in "hello\n".
  hosts.Exec("b", {"bash", "-c", "echo hello >/dev/udp/" + hosts.Address("a") + "/9999"});
  receiver.join();
  return got;
}

} // namespace

TEST(TestHosts, HostsReachEachOtherAndThreadsEnterThem) {
  ORVANET_REQUIRE_TEST_HOSTS();
  TTestHosts hosts;
  hosts.Add("a");
  hosts.Add("b");
  std::string out;
  ASSERT_EQ(hosts.Exec("a", {"ip", "-br", "addr", "show", "eth0"}, &out), 0);
  EXPECT_NE(out.find("10.77.0.1/24"), std::string::npos) << out;
  ASSERT_EQ(hosts.Exec("b", {"hostname"}, &out), 0);
  EXPECT_EQ(out, "b\n");
  EXPECT_NE(hosts.Exec("a", {"false"}), 0);

  std::string hostname;
  EXPECT_EQ(SendFromBToA(hosts, &hostname), "hello\n");
  // The name read inside the receiver thread comes from a's UTS namespace, entered through
  // EnterNetwork.
  EXPECT_EQ(hostname, "a");
}

TEST(TestHosts, SpawnedProcessesAreWatchedAndStopped) {
  ORVANET_REQUIRE_TEST_HOSTS();
  TTestHosts hosts;
  hosts.Add("a");
  // exec replaces the shell with sleep, so the process that Stop signals is sleep itself, and
  // pgrep can then check that no "sleep 600" is left.
  auto talker = hosts.Spawn("a", {"sh", "-c", "echo first; echo second; exec sleep 600"});
  ASSERT_TRUE(talker->WaitForOutput("^second$", 60s)) << talker->Output();
  EXPECT_EQ(talker->CountOutput("^(first|second)$"), 2);
  EXPECT_TRUE(talker->Running());
  int status = talker->Stop();
  EXPECT_FALSE(talker->Running());
  // Ended by signal 15, the status waitpid reports is nonzero.
  EXPECT_NE(status, 0);
  EXPECT_NE(hosts.Exec("a", {"pgrep", "-f", "sleep 600"}), 0);

  auto quitter = hosts.Spawn("a", {"true"});
  // true ends without output, so WaitForOutput returns false because the process ended without a
  // matching line.
  EXPECT_FALSE(quitter->WaitForOutput("never", 10s));
}

TEST(TestHosts, AvahiDaemonsOfTwoHostsSeeEachOther) {
  ORVANET_REQUIRE_TEST_HOSTS();
  TTestHosts hosts;
  hosts.Add("a");
  hosts.Add("b");
  hosts.StartAvahi("a");
  hosts.StartAvahi("b");
  auto pub = hosts.Spawn("b", {"avahi-publish", "-s", "Selftest", "_orvanet-test._udp", "4321"});
  // Waiting for the publisher to register first means the browser starts only once there is
  // something to find.
  ASSERT_TRUE(pub->WaitForOutput("Established", 60s)) << pub->Output();
  auto browse = hosts.Spawn("a", {"avahi-browse", "-rp", "_orvanet-test._udp"});
  EXPECT_TRUE(browse->WaitForOutput(
      "^=;eth0;IPv4;Selftest;_orvanet-test._udp;local;b.local;10.77.0.2;4321;", 20s))
      << browse->Output();
}
