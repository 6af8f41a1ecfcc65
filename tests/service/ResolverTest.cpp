/*
 * Tests the external-address resolver thread in two ways: its pattern matching on fixed response
 * bodies, and its polling loop against a local test HTTP server. Owner stands in for the service
 * side. It gives the resolver a getter, a setter and a diagnostic callback, which record every set
 * address and every log line under one mutex and wake waiters through a condition variable. Each
 * fixture test first tries to enter a private network namespace and removes the proxy variables
 * from the environment. Tests wait on logged lines with a timeout instead of sleeping for fixed
 * times.
 */
#include "PrivateNetwork.h"
#include "TestHttpServer.h"
#include "service/OrvanetConfig.h"
#include "service/ResolveExternalIPThread.h"

#include <condition_variable>
#include <cstdlib>
#include <gtest/gtest.h>

using namespace orvanet;
using namespace std::chrono_literals;

namespace {

// The service object's side: the current address and the diagnostics.
struct Owner {
  // Guards every field below, because the callbacks may run on a different thread than the test
  // that reads the fields.
  std::mutex lock;
  // Notified after each set and each diagnostic line, so that WaitForLine re-checks its predicate.
  std::condition_variable changed;
  std::string address;
  // Every address passed to the setter, in order, including empty ones, so tests can compare the
  // whole sequence.
  std::vector<std::string> sets;
  // Each diagnostic line with its level, in the order logged.
  std::vector<std::pair<DiagLevel, std::string>> lines;

  // The callbacks are given in the order getter, setter, diagnostic. Each captures this, so the
  // Owner must outlive any resolver it was given to.
  tExternalAddressOwner Make() {
    return {[this] {
              std::lock_guard g(lock);
              return address;
            },
            [this](const std::string& a) {
              std::lock_guard g(lock);
              address = a;
              sets.push_back(a);
              changed.notify_all();
            },
            [this](DiagLevel l, const std::string& s) {
              std::lock_guard g(lock);
              lines.emplace_back(l, s);
              changed.notify_all();
            }};
  }
  // Counts exact matches only. Callers hold lock, as WaitForLine's predicate does, or call it once
  // no resolver is running.
  size_t Count(const std::string& line) {
    size_t n = 0;
    for (const auto& l : lines) n += l.second == line;
    return n;
  }
  // Waits until `line` was logged `times` times in all.
  bool WaitForLine(const std::string& line, size_t times = 1) {
    std::unique_lock g(lock);
    // Gives false after 30 seconds without enough matches, so a resolver that never logs fails the
    // ASSERT instead of hanging the test.
    return changed.wait_for(g, 30s, [&] { return Count(line) >= times; });
  }
};

struct Resolver : ::testing::Test {
  void SetUp() override {
    // The result is ignored, so the tests below also run without root.
    EnterPrivateNetwork();
    // Clears every proxy setting, so that no variable in the environment can send the requests
    // anywhere but the local server.
    for (const char* proxy : {"http_proxy", "HTTP_PROXY", "https_proxy", "all_proxy", "ALL_PROXY"})
      ::unsetenv(proxy);
  }
};

} // namespace

TEST(ResolveExternalIP, DefaultPatternFindsTheFirstDottedQuad) {
  // Start is never called here, so only the pattern is exercised.
  TOrvanetResolveExternalIPThread resolver("http://unused.invalid/", kDefaultResolvePattern, 60s,
                                           {});
  ASSERT_TRUE(resolver.PatternValid());
  const struct {
    const char* body;
    const char* expected;
  } cases[] = {
      {"203.0.113.7\n", "203.0.113.7"},
      {"<html>Current IP Address: 198.51.100.23</html>", "198.51.100.23"},
      {"first 10.0.0.1 then 192.0.2.9", "10.0.0.1"},
      {"999.1.1.1", ""},
      {"256.1.1.1 and 1.2.3.4", "1.2.3.4"},
      {"no address here", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(resolver.FindIPAddress(c.body), c.expected) << c.body;
}

// A pattern that does not compile is reported by PatternValid, and FindIPAddress then finds
// nothing, even in text that contains an address.
TEST(ResolveExternalIP, InvalidPatternMatchesNothing) {
  TOrvanetResolveExternalIPThread resolver("http://unused.invalid/", "(unclosed", 60s, {});
  EXPECT_FALSE(resolver.PatternValid());
  EXPECT_EQ(resolver.FindIPAddress("(unclosed 1.2.3.4"), "");
}

// Three calls give nullptr: a disabled resolver, an empty pattern, and an empty URL. A 10-second
// interval is raised to 60 seconds, while 600 is kept as it is.
TEST_F(Resolver, StartsOnlyWhenEnabledWithURLAndPatternAndWaitsAtLeastAMinute) {
  TTestHttpServer server;
  Owner owner;
  EXPECT_EQ(StartExternalIPResolver(false, server.Url("/"), "x", 300, owner.Make()), nullptr);
  EXPECT_EQ(StartExternalIPResolver(true, server.Url("/"), "", 300, owner.Make()), nullptr);
  EXPECT_EQ(StartExternalIPResolver(true, "", "x", 300, owner.Make()), nullptr);
  auto thread = StartExternalIPResolver(true, server.Url("/"), "x", 10, owner.Make());
  ASSERT_NE(thread, nullptr);
  EXPECT_EQ(thread->Interval(), 60s);
  // Stopping does not wait for the interval to pass.
  ASSERT_TRUE(owner.WaitForLine("External-IP-Resolve-Thread started"));
  thread.reset();
  // The stop line is counted right after reset returns, so destruction must already have logged
  // it.
  EXPECT_EQ(owner.Count("External-IP-Resolve-Thread stopped"), 1u);
  EXPECT_EQ(StartExternalIPResolver(true, server.Url("/"), "x", 600, owner.Make())->Interval(),
            600s);
}

TEST_F(Resolver, FollowsTheAddressThroughMatchesMismatchesAndFailures) {
  TTestHttpServer server;
  // Set takes the status, the body and a redirect target, which stays empty here.
  server.Set("/ip", {200, "<p>Your address: 198.51.100.23</p>", {}});
  Owner owner;
  // A 20 ms interval lets many polls happen within one test.
  TOrvanetResolveExternalIPThread resolver(server.Url("/ip"), kDefaultResolvePattern, 20ms,
                                           owner.Make());
  resolver.Start();
  ASSERT_TRUE(owner.WaitForLine("New external IP-Address: 198.51.100.23"));

  std::string request = server.Requests().front();
  EXPECT_EQ(request.rfind("GET /ip HTTP/1.1\r\n", 0), 0u) << request;
  EXPECT_NE(request.find("\r\nUser-Agent: Mozilla/5.0 (compatible; MSIE 7.0; Windows NT 5.2; "
                         "WOW64; .NET CLR 2.0.50727)\r\n"),
            std::string::npos)
      << request;
  EXPECT_NE(request.find("\r\nAccept: */*\r\n"), std::string::npos) << request;
  // A GET sends no body, so no Content-Type header is expected.
  EXPECT_EQ(request.find("Content-Type"), std::string::npos) << request;

  // A failing server leaves the address as it was.
  server.Set("/ip", {500, "oops", {}});
  // Two failure lines mean at least two polls saw the 500 before the unchanged address is checked.
  ASSERT_TRUE(owner.WaitForLine("Could not retrieve external ip-address from HTTP-server", 2));
  {
    std::lock_guard g(owner.lock);
    EXPECT_EQ(owner.address, "198.51.100.23");
  }
  // A page without an address clears it.
  server.Set("/ip", {200, "maintenance", {}});
  // WaitForLine matches whole lines, so this line with nothing after the colon is the one logged
  // for an empty address.
  ASSERT_TRUE(owner.WaitForLine("New external IP-Address: "));
  resolver.StopThread();
  resolver.WaitFor();
  std::lock_guard g(owner.lock);
  // The setter ran only when the address changed: once for the found address and once for the
  // clearing. Neither the failures nor the many repeated answers called it.
  EXPECT_EQ(owner.sets, (std::vector<std::string>{"198.51.100.23", ""}));
  EXPECT_GE(owner.Count("Regular expression could not retrieve ip-address from HTTP-response"), 1u);
  EXPECT_EQ(owner.lines.front(),
            std::make_pair(DIAG_INFO, std::string("External-IP-Resolve-Thread started")));
  EXPECT_EQ(owner.lines.back(),
            std::make_pair(DIAG_INFO, std::string("External-IP-Resolve-Thread stopped")));
  // Each failure line, whether the fetch failed or the pattern found nothing, is logged as a
  // warning.
  for (const auto& [level, line] : owner.lines) {
    if (line.rfind("Could not", 0) == 0 || line.rfind("Regular", 0) == 0) {
      EXPECT_EQ(level, DIAG_WARNING) << line;
    }
  }
}

TEST_F(Resolver, FollowsUpToFifteenRedirects) {
  TTestHttpServer server;
  // /rN redirects to /r(N-1), and /r0 serves the address. Starting at /r15 takes 15 redirects and
  // succeeds, while /r16 needs 16 and must fail.
  for (int i = 1; i <= 16; ++i)
    server.Set("/r" + std::to_string(i), {302, "", "/r" + std::to_string(i - 1)});
  server.Set("/r0", {200, "192.0.2.44", {}});
  for (const auto& [start, reached] : {std::pair{"/r15", true}, std::pair{"/r16", false}}) {
    Owner owner;
    // With a one-hour interval, only the first poll can happen within the wait.
    TOrvanetResolveExternalIPThread resolver(server.Url(start), kDefaultResolvePattern, 1h,
                                             owner.Make());
    resolver.Start();
    if (reached)
      EXPECT_TRUE(owner.WaitForLine("New external IP-Address: 192.0.2.44")) << start;
    else
      EXPECT_TRUE(owner.WaitForLine("Could not retrieve external ip-address from HTTP-server"))
          << start;
  }
}

TEST_F(Resolver, OnlyWebURLsAreFetched) {
  Owner owner;
  TOrvanetResolveExternalIPThread resolver("file:///etc/hostname", ".+", 1h, owner.Make());
  resolver.Start();
  EXPECT_TRUE(owner.WaitForLine("Could not retrieve external ip-address from HTTP-server"));
  std::lock_guard g(owner.lock);
  // A failed fetch never calls the setter.
  EXPECT_TRUE(owner.sets.empty());
}
