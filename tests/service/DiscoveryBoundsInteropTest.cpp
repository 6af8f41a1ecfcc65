// orvanetsvc against hostile neighbours on its link, each test in namespace
// hosts of its own: a flood of announced services, a service announced from
// off the link, and a host claiming every name a session registers under.
// Each runs with the built-in responder and with Avahi in the service's host
// (the DNS-SD library), and asserts bounds, never times.
#include "TestHosts.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <regex>
#include <sstream>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

using namespace orvanet;
using namespace orvanet::test;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

std::string ReadAll(const std::string& path) {
  std::ifstream in(path);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

int CountIn(const std::string& text, const std::regex& pattern) {
  return static_cast<int>(std::distance(std::sregex_iterator(text.begin(), text.end(), pattern),
                                        std::sregex_iterator()));
}

// One orvanetsvc in a host, with its own state directory and socket name.
class TService {
public:
  TService(TTestHosts& hosts, std::string host) : fHosts(hosts), fHost(std::move(host)) {
    fStateDir = hosts.Dir() + "/" + fHost + "-state";
    ::mkdir(fStateDir.c_str(), 0700);
    fPipe = "ovdisc-" + std::to_string(::getpid()) + "-" + fHost;
    fProcess = hosts.Spawn(
        fHost, {"env", "ORVANET_PIPE=" + fPipe, "ORVANET_PORTAVIX=" ORVANET_PORTAVIX_PATH,
                "ORVANET_LOOPBACK_DIR=" + fStateDir, ORVANETSVC_PATH, "--state-dir", fStateDir});
    const auto end = Clock::now() + 60s;
    while (!(fUp = Ctl({"status"})) && Clock::now() < end && fProcess->Running())
      std::this_thread::sleep_for(100ms);
  }
  ~TService() { fProcess->Stop(SIGTERM); }

  bool Up() const { return fUp; }
  bool Ctl(const std::vector<std::string>& args, std::string* out = nullptr) {
    std::vector<std::string> argv = {"env", "ORVANET_PIPE=" + fPipe, ORVANETCTL_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    std::string said;
    const int code = fHosts.Exec(fHost, argv, &said);
    if (out) *out = said;
    return code == 0;
  }
  std::string Status() {
    std::string out;
    Ctl({"status"}, &out);
    return out;
  }
  // Directory entries found by DNS-SD whose name matches `name` (a regular expression).
  int Entries(const std::string& name) {
    return CountIn(Status(), std::regex("DirectoryEntryAdded [^\n]*FriendlyName=\"" + name +
                                        "\"[^\n]*IsManual=0"));
  }
  TTestProcess& Process() { return *fProcess; }

  // The service's threads, open files and resident kilobytes, from /proc.
  struct tFigures {
    int threads = 0, fds = 0;
    long rssKb = 0;
  };
  tFigures Figures() {
    tFigures f;
    const std::string proc = Proc();
    if (proc.empty()) return f;
    for (const auto& e : std::filesystem::directory_iterator(proc + "/task"))
      f.threads += !e.path().empty();
    for (const auto& e : std::filesystem::directory_iterator(proc + "/fd"))
      f.fds += !e.path().empty();
    std::smatch m;
    const std::string status = ReadAll(proc + "/status");
    if (std::regex_search(status, m, std::regex("VmRSS:\\s+(\\d+)"))) f.rssKb = std::stol(m[1]);
    return f;
  }

private:
  std::string Proc() {
    if (fProc.empty() || ::access(fProc.c_str(), F_OK) != 0)
      fProc = ProcOf(ORVANETSVC_PATH " --state-dir " + fStateDir + " ");
    return fProc;
  }

  TTestHosts& fHosts;
  std::string fHost, fStateDir, fPipe, fProc;
  std::unique_ptr<TTestProcess> fProcess;
  bool fUp = false;
};

// Waits until `done` holds, calling `each` on every look; false after the timeout.
template <class F, class G> bool WaitUntil(std::chrono::seconds timeout, F done, G each) {
  const auto end = Clock::now() + timeout;
  for (;;) {
    each();
    if (done()) return true;
    if (Clock::now() >= end) return false;
    std::this_thread::sleep_for(250ms);
  }
}

// Host s runs the service (with avahi-daemon when the parameter says so),
// host f is the neighbour.
class DiscoveryBounds : public ::testing::TestWithParam<bool> {
protected:
  void SetUp() override {
    std::string why;
    if (!TTestHosts::Available(&why)) GTEST_SKIP() << why;
    hosts = std::make_unique<TTestHosts>();
    hosts->Add("s");
    hosts->Add("f");
    if (GetParam()) hosts->StartAvahi("s");
  }
  std::unique_ptr<TTestProcess> Flood(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {MDNS_FLOOD};
    argv.insert(argv.end(), args.begin(), args.end());
    return hosts->Spawn("f", argv);
  }
  std::unique_ptr<TTestHosts> hosts;
};

std::string BackEnd(const ::testing::TestParamInfo<bool>& info) {
  return info.param ? "Library" : "BuiltIn";
}

// 250, then 1,000 more distinct services: the service's threads and files
// stay within a bound that does not grow with them, the directory within its
// limit of 1,024 entries.
TEST_P(DiscoveryBounds, AnnouncedServicesCostNoThreadOrFileEach) {
  TService svc(*hosts, "s");
  ASSERT_TRUE(svc.Up()) << svc.Process().Output();
  ASSERT_TRUE(svc.Ctl({"session", "add", "Studio"}));
  ASSERT_TRUE(svc.Ctl({"session", "enable", "Studio", "on"}));
  auto near = Flood({"announce", "near", "1", "5004"});
  ASSERT_TRUE(WaitUntil(
      60s, [&] { return svc.Entries("near-1") == 1; }, [] {}));
  const auto before = svc.Figures();
  ASSERT_GT(before.threads, 0);
  // Resolving a few services at a time may hold a thread (the library's or
  // the responder's) and a few files for each.
  const int spareThreads = 8, spareFds = 24;
  auto most = before;
  auto look = [&] {
    const auto now = svc.Figures();
    most.threads = std::max(most.threads, now.threads);
    most.fds = std::max(most.fds, now.fds);
    most.rssKb = std::max(most.rssKb, now.rssKb);
  };
  auto first = Flood({"announce", "a", "250", "5004"});
  ASSERT_TRUE(first->WaitForOutput("^announced 250", 60s));
  EXPECT_TRUE(WaitUntil(
      300s, [&] { return svc.Entries("a-[0-9]+") >= 250; }, look));
  auto second = Flood({"announce", "b", "1000", "5004"});
  ASSERT_TRUE(second->WaitForOutput("^announced 1000", 120s));
  int entries = 0;
  EXPECT_TRUE(WaitUntil(
      600s, [&] { return (entries = svc.Entries("[ab]-[0-9]+|near-1")) >= 1000; }, look));
  const auto after = svc.Figures();
  std::printf("  %s: before %d threads, %d fds, %ld kB resident; most %d threads, %d fds, %ld kB; "
              "after %d threads, %d fds, %ld kB; %d directory entries\n",
              GetParam() ? "library" : "built-in", before.threads, before.fds, before.rssKb,
              most.threads, most.fds, most.rssKb, after.threads, after.fds, after.rssKb, entries);
  EXPECT_LE(most.threads, before.threads + spareThreads);
  EXPECT_LE(most.fds, before.fds + spareFds);
  EXPECT_LE(entries, 1024);
  EXPECT_GE(entries, 1000);
  // 1,251 services for 1,024 places: said once.
  EXPECT_TRUE(svc.Process().WaitForOutput("holds 1024 services", 120s));
  EXPECT_EQ(svc.Process().CountOutput("holds 1024 services"), 1);
  // Once resolved, nothing is left open for them.
  EXPECT_TRUE(WaitUntil(
      60s, [&] { return svc.Figures().threads <= before.threads; }, [] {}));
  const auto settled = svc.Figures();
  std::printf("  settled: %d threads, %d fds, %ld kB resident\n", settled.threads, settled.fds,
              settled.rssKb);
}

// A service announced from an address off the link never enters the
// directory, so its invitation is refused under policy 1 ("only computers in
// my directory"); the same from the link is admitted.
TEST_P(DiscoveryBounds, OffLinkAnnouncementNeverAdmitsAnyone) {
  // f also answers from 10.99.0.1, which is on no subnet of s; s can route
  // its answers there.
  ASSERT_EQ(hosts->Exec("f", {"ip", "addr", "add", "10.99.0.1/32", "dev", "eth0"}), 0);
  ASSERT_EQ(hosts->Exec("s", {"ip", "route", "add", "10.99.0.0/24", "dev", "eth0"}), 0);
  TService svc(*hosts, "s");
  ASSERT_TRUE(svc.Up()) << svc.Process().Output();
  ASSERT_TRUE(svc.Ctl({"policy", "1"}));
  ASSERT_TRUE(svc.Ctl({"session", "add", "Studio"}));
  ASSERT_TRUE(svc.Ctl({"session", "port", "Studio", "5004"}));
  ASSERT_TRUE(svc.Ctl({"session", "enable", "Studio", "on"}));
  auto far = Flood({"announce", "far", "1", "5004", "10.99.0.1"});
  ASSERT_TRUE(far->WaitForOutput("^announced 1", 60s));
  auto near = Flood({"announce", "near", "1", "5004"});
  ASSERT_TRUE(WaitUntil(
      60s, [&] { return svc.Entries("near-1") == 1; }, [] {}));

  std::string said;
  hosts->Exec("f", {MDNS_FLOOD, "invite", "10.99.0.1", "5004", hosts->Address("s"), "5004"}, &said);
  EXPECT_NE(said.find("answer NO"), std::string::npos) << said;
  EXPECT_EQ(svc.Entries("far-1"), 0) << svc.Status();
  hosts->Exec("f", {MDNS_FLOOD, "invite", hosts->Address("f"), "5004", hosts->Address("s"), "5004"},
              &said);
  EXPECT_NE(said.find("answer OK"), std::string::npos) << said;
}

// A host claims the session's name before it registers and keeps claiming
// it, then claims the name it took: each time the session takes the next
// name and stays announced ("Studio (1)" from the built-in responder,
// "Studio #2" from Avahi).
TEST_P(DiscoveryBounds, NameConflictsRenameTheSessionWhichStaysAnnounced) {
  hosts->Add("w");
  auto claim = Flood({"claim", "Studio"});
  ASSERT_TRUE(claim->WaitForOutput("^claiming", 30s));
  TService svc(*hosts, "s");
  ASSERT_TRUE(svc.Up()) << svc.Process().Output();
  auto browse = hosts->Spawn("w", {MDNS_PEER, "browse", "_apple-midi._udp"});
  ASSERT_TRUE(svc.Ctl({"session", "add", "Studio"}));
  ASSERT_TRUE(svc.Ctl({"session", "enable", "Studio", "on"}));
  ASSERT_TRUE(browse->WaitForOutput("^add Studio( \\([0-9]+\\)| #[0-9]+)\\|", 90s))
      << browse->Output();
  std::smatch m;
  const std::string seen = browse->Output();
  ASSERT_TRUE(std::regex_search(seen, m, std::regex("add (Studio( \\([0-9]+\\)| #[0-9]+))\\|")));
  const std::string renamed = m[1];

  // Now the name it took is claimed, after it was published.
  auto again = Flood({"claim", renamed});
  ASSERT_TRUE(again->WaitForOutput("^claiming", 30s));
  const std::regex other("add (Studio( \\([0-9]+\\)| #[0-9]+))\\|");
  EXPECT_TRUE(WaitUntil(
      90s,
      [&] {
        const std::string out = browse->Output();
        for (auto it = std::sregex_iterator(out.begin(), out.end(), other);
             it != std::sregex_iterator(); ++it)
          if ((*it)[1] != renamed) return true;
        return false;
      },
      [] {}))
      << browse->Output();
  EXPECT_EQ(svc.Process().Output().find("could not be registered"), std::string::npos)
      << svc.Process().Output();
}

// No network to join the group on: the built-in responder cannot be set up,
// and says so once, not once for each session that registers; the service
// serves on.
TEST(DiscoveryWithoutMulticast, TheResponderFailureIsToldOnce) {
  std::string why;
  if (!TTestHosts::Available(&why)) GTEST_SKIP() << why;
  TTestHosts hosts;
  hosts.Add("s");
  ASSERT_EQ(hosts.Exec("s", {"ip", "link", "set", "eth0", "down"}), 0);
  TService svc(hosts, "s");
  ASSERT_TRUE(svc.Up()) << svc.Process().Output();
  for (int i = 0; i < 8; ++i) {
    const std::string name = "S" + std::to_string(i);
    ASSERT_TRUE(svc.Ctl({"session", "add", name}));
    ASSERT_TRUE(svc.Ctl({"session", "enable", name, "on"}));
  }
  ASSERT_TRUE(svc.Process().WaitForOutput("could not be registered", 30s)) << svc.Process().Output();
  EXPECT_TRUE(svc.Ctl({"status"}));
  EXPECT_EQ(
      svc.Process().CountOutput("mDNS: Socket-option\\(IP_ADD_MEMBERSHIP\\) could not be set"), 1)
      << svc.Process().Output();
}

INSTANTIATE_TEST_SUITE_P(BackEnds, DiscoveryBounds, ::testing::Bool(), BackEnd);

} // namespace
