// The directory, registration and peer resolution with the built-in
// responder on both ends, in two namespace hosts: what the session
// controller does when no DNS-SD daemon runs.

#include "TestHosts.h"
#include "discovery/BJEnum.h"
#include "discovery/BJInstance.h"
#include "discovery/ResolvePeer.h"

#include <condition_variable>
#include <gtest/gtest.h>
#include <mutex>
#include <thread>

using namespace orvanet;
using namespace std::chrono_literals;
using orvanet::test::TTestHosts;

namespace {

// Runs f on a thread inside the host's network; objects made there keep
// their sockets and threads in that network.
void InHost(const TTestHosts& hosts, const std::string& host, const std::function<void()>& f) {
  std::thread([&] {
    hosts.EnterNetwork(host);
    f();
  }).join();
}

class tSeen {
public:
  void Add(const std::string& line) {
    std::lock_guard<std::mutex> lock(fLock);
    fLines.push_back(line);
    fChanged.notify_all();
  }
  bool WaitFor(const std::string& line) {
    std::unique_lock<std::mutex> lock(fLock);
    return fChanged.wait_for(
        lock, 20s, [&] { return std::find(fLines.begin(), fLines.end(), line) != fLines.end(); });
  }

private:
  std::mutex fLock;
  std::condition_variable fChanged;
  std::vector<std::string> fLines;
};

} // namespace

TEST(DirectoryInterop, BuiltInRegistrationIsFoundResolvedRenamedAndWithdrawn) {
  ORVANET_REQUIRE_TEST_HOSTS();
  TTestHosts hosts;
  hosts.Add("a");
  hosts.Add("b");
  ASSERT_EQ(SelectBackEnd(DNSSD_SELECT_BUILTIN_ONLY), DNSSD_BUILTIN);

  tSeen seen;
  std::unique_ptr<tBJEnum> directory;
  std::unique_ptr<tBJInstance> studio;
  InHost(hosts, "b", [&] {
    directory = std::make_unique<tBJEnum>(
        0, [&](tBJEnum&, uint32_t, const std::string& name) { seen.Add("remove " + name); },
        [&](tBJEnum&, uint32_t, uint16_t port, const std::vector<std::string>& addresses,
            const std::string& host, const std::string& name) {
          std::string line = "add " + name + " " + host + ":" + std::to_string(port);
          for (const auto& a : addresses) line += " " + a;
          seen.Add(line);
        },
        bjIPV4, "_apple-midi._udp", "");
  });
  InHost(hosts, "a", [&] {
    studio = std::make_unique<tBJInstance>("Studio", 5004, "local", "_apple-midi._udp", 0);
    EXPECT_EQ(studio->Activate(), kDNSServiceErr_NoError);
    EXPECT_EQ(studio->Name(), "Studio");
  });
  EXPECT_TRUE(seen.WaitFor("add Studio a.local:5004 10.77.0.1"));

  InHost(hosts, "b", [&] {
    tHostRecord record;
    EXPECT_TRUE(ResolvePeer(0, "Studio", "_apple-midi._udp", bjIPV4, 10000, record));
    EXPECT_EQ(record.Host, "a.local");
    EXPECT_EQ(record.Port, 5004);
    EXPECT_EQ(record.Addresses, std::vector<std::string>{"10.77.0.1"});
  });
  // A second registration of the name, by another program on b (the host
  // name is read once per process, so b gets its own).
  auto second = hosts.Spawn(
      "b", {ORVANET_DNSSD_TOOL, "--builtin", "-R", "Studio", "_apple-midi._udp", "local", "5006"});
  EXPECT_TRUE(second->WaitForOutput("^Registered \"Studio \\(1\\)\"", 60s)) << second->Output();
  EXPECT_TRUE(seen.WaitFor("add Studio (1) b.local:5006 10.77.0.2"));

  studio.reset(); // its goodbyes
  EXPECT_TRUE(seen.WaitFor("remove Studio"));
  second->Stop();
  EXPECT_TRUE(seen.WaitFor("remove Studio (1)"));
  directory.reset();
  ReleaseBackEnd();
}
