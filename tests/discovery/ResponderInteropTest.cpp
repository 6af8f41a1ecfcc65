// The built-in responder between two hosts in network namespaces: our own
// objects on both sides, raw datagrams, tshark's dissector and ciao (an
// independent RFC 6762 responder) as opponents. Needs root for the namespaces.
#include "HexBytes.h"
#include "TestHosts.h"

#include <arpa/inet.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <memory>
#include <poll.h>
#include <set>
#include <signal.h>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

namespace orvanet {
namespace {

using test::Hex;
using test::tChild;
using test::tVethHosts;

const std::string kPeer = MDNS_PEER;
const std::string kCiao = CIAO_DIR;

class ResponderInterop : public ::testing::Test {
protected:
  void SetUp() override {
    if (!test::CanMakeNamespaces()) GTEST_SKIP() << "needs root to make network namespaces";
    hosts = std::make_unique<tVethHosts>();
  }
  std::unique_ptr<tChild> Peer(int host, const std::string& args) {
    auto child = std::make_unique<tChild>(hosts->Exec(host) + kPeer + " " + args);
    EXPECT_TRUE(child->WaitLine("started")) << args;
    return child;
  }
  std::unique_ptr<tVethHosts> hosts;
};

TEST_F(ResponderInterop, RegisteredServiceIsBrowsedResolvedAndWithdrawn) {
  auto studio = Peer(0, "register Studio _apple-midi._udp 5004 hosta");
  std::string line;
  ASSERT_TRUE(studio->WaitLine("registered ", &line));
  EXPECT_EQ(line, "Studio|_apple-midi._udp|local");

  auto browse = Peer(1, "browse _apple-midi._udp");
  ASSERT_TRUE(browse->WaitLine("add ", &line));
  EXPECT_EQ(line, "Studio|_apple-midi._udp|local");

  auto resolve = Peer(1, "resolve Studio _apple-midi._udp");
  ASSERT_TRUE(resolve->WaitLine("resolved ", &line));
  EXPECT_EQ(line, "Studio._apple-midi._udp.local.|hosta.local.|5004");

  // A reply callback may release its own reference.
  auto once = Peer(1, "resolve-once Studio _apple-midi._udp");
  EXPECT_TRUE(once->WaitLine("released"));
  EXPECT_EQ(once->Wait(), 0);

  auto address = Peer(1, "query hosta.local 1");
  ASSERT_TRUE(address->WaitLine("record ", &line));
  EXPECT_EQ(line, "hosta.local.|1|0A4D0001"); // 10.77.0.1

  studio->CloseInput(); // releasing the registration sends its goodbyes
  EXPECT_TRUE(studio->WaitLine("gone"));
  ASSERT_TRUE(browse->WaitLine("remove ", &line));
  EXPECT_EQ(line, "Studio|_apple-midi._udp|local");
}

TEST_F(ResponderInterop, SecondRegistrationOfANameTakesTheNextName) {
  auto first = Peer(0, "register Studio _apple-midi._udp 5004 hosta");
  std::string line;
  ASSERT_TRUE(first->WaitLine("registered ", &line));
  auto second = Peer(0, "register Studio _apple-midi._udp 5006 hosta");
  ASSERT_TRUE(second->WaitLine("registered ", &line));
  EXPECT_EQ(line, "Studio (1)|_apple-midi._udp|local");
  // From the other host, and asking not to be renamed: the conflict is reported.
  auto third = Peer(1, "register Studio _apple-midi._udp 5008 hostb noautorename");
  ASSERT_TRUE(third->WaitLine("error ", &line));
  EXPECT_EQ(line, "-65548");
  // The first keeps its name: it still resolves to its port.
  auto resolve = Peer(1, "resolve Studio _apple-midi._udp");
  ASSERT_TRUE(resolve->WaitLine("resolved ", &line));
  EXPECT_EQ(line, "Studio._apple-midi._udp.local.|hosta.local.|5004");
}

// A unicast query from host 1, from `source`:40000; true if any reply came back.
bool AskDirectly(const tVethHosts& hosts, const std::string& source) {
  bool answered = false;
  hosts.RunIn(1, [&] {
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    from.sin_port = htons(40000);
    inet_pton(AF_INET, source.c_str(), &from.sin_addr);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from), 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(5353);
    inet_pton(AF_INET, hosts.ip[0].c_str(), &to.sin_addr);
    const auto query = Hex("4242 0000 0001 0000 0000 0000"
                           "06 'Studio' 0B '_apple-midi' 04 '_udp' 05 'local' 00 0021 8001");
    ASSERT_EQ(
        sendto(fd, query.data(), query.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
        static_cast<ssize_t>(query.size()));
    pollfd p{fd, POLLIN, 0};
    answered = poll(&p, 1, 3000) > 0;
    close(fd);
  });
  return answered;
}

TEST_F(ResponderInterop, OffLinkSourceGetsNoReply) {
  auto studio = Peer(0, "register Studio _apple-midi._udp 5004 hosta");
  ASSERT_TRUE(studio->WaitLine("registered "));
  ASSERT_EQ(test::Shell("ip -n " + hosts->ns[1] + " addr add 10.99.0.2/24 dev " + hosts->dev[1]),
            0);
  EXPECT_FALSE(AskDirectly(*hosts, "10.99.0.2"));
  EXPECT_TRUE(AskDirectly(*hosts, hosts->ip[1])); // the same query from the link is answered
}

// Runs tshark over a capture file with a display filter; one output line per packet.
std::string TsharkFields(const std::string& file, const std::string& filter,
                         const std::string& fields) {
  tChild t("tshark -n -r " + file + " -Y '" + filter + "' -T fields " + fields + " 2>/dev/null");
  EXPECT_EQ(t.Wait(60000), 0) << "tshark refused the filter " << filter;
  std::ostringstream all;
  for (const auto& l : t.lines) all << l << "\n";
  return all.str();
}

TEST_F(ResponderInterop, TsharkDecodesProbesAnswersAndGoodbyes) {
  if (test::Shell("command -v tshark >/dev/null") != 0) GTEST_SKIP() << "tshark is not installed";
  test::tTempDir dir;
  const std::string file = dir.path + "/mdns.pcapng";
  {
    tChild capture(hosts->Exec(1) + "tshark -n -i " + hosts->dev[1] + " -f 'udp port 5353' -w " +
                   file);
    ASSERT_TRUE(capture.WaitLine("Capturing on"));
    auto studio = Peer(0, "register Studio _apple-midi._udp 5004 hosta");
    ASSERT_TRUE(studio->WaitLine("registered "));
    {
      auto browse = Peer(1, "browse _apple-midi._udp");
      ASSERT_TRUE(browse->WaitLine("add "));
      auto resolve = Peer(1, "resolve Studio _apple-midi._udp");
      ASSERT_TRUE(resolve->WaitLine("resolved "));
    }
    studio->CloseInput();
    ASSERT_TRUE(studio->WaitLine("gone"));
    // Wait until the goodbye is in the capture file before stopping tshark.
    for (int i = 0; i < 100 && TsharkFields(file, "dns.resp.ttl == 0", "-e frame.number").empty();
         ++i)
      usleep(100000);
    capture.Signal(SIGINT);
    EXPECT_EQ(capture.Wait(20000), 0);
  }
  EXPECT_EQ(TsharkFields(file, "_ws.malformed || _ws.expert.severity >= error", "-e frame.number"),
            "");
  // Probes: questions with our records in the authority section.
  EXPECT_NE(
      TsharkFields(file, "dns.flags.response == 0 && dns.count.auth_rr == 3", "-e frame.number"),
      "");
  // The browse of the resolver asked for the SRV record of the instance.
  EXPECT_NE(TsharkFields(file, "dns.flags.response == 0 && dns.qry.type == 33", "-e dns.qry.name"),
            "");
  // One message of goodbyes: PTR, SRV, A and TXT, the _services PTR left alone.
  const std::string goodbyes =
      TsharkFields(file, "dns.flags.response == 1 && dns.resp.ttl == 0",
                   "-E occurrence=a -E aggregator=, -e dns.resp.type -e dns.resp.name");
  std::set<std::string> types;
  std::istringstream fields(goodbyes.substr(0, goodbyes.find('\t')));
  for (std::string type; std::getline(fields, type, ',');) types.insert(type);
  EXPECT_EQ(types, (std::set<std::string>{"1", "12", "16", "33"})) << goodbyes;
  EXPECT_EQ(goodbyes.find("_services"), std::string::npos) << goodbyes;
}

class CiaoInterop : public ResponderInterop {
protected:
  void SetUp() override {
    if (!std::filesystem::exists(kCiao + "/node_modules/@homebridge/ciao"))
      GTEST_SKIP() << "@homebridge/ciao is not installed (scripts/bootstrap)";
    ResponderInterop::SetUp();
  }
  std::unique_ptr<tChild> Ciao(const std::string& name, int port) {
    return std::make_unique<tChild>(hosts->Exec(1) + "node " + kCiao + "/opponent.js " +
                                    hosts->dev[1] + " '" + name + "' " + std::to_string(port));
  }
};

TEST_F(CiaoInterop, WeTakeTheNextNameWhenCiaoHoldsIt) {
  auto ciao = Ciao("Studio", 5008);
  std::string line;
  ASSERT_TRUE(ciao->WaitLine("advertised ", &line, 30000));
  auto studio = Peer(0, "register Studio _apple-midi._udp 5004 hosta");
  ASSERT_TRUE(studio->WaitLine("registered ", &line));
  EXPECT_EQ(line, "Studio (1)|_apple-midi._udp|local");
}

TEST_F(CiaoInterop, CiaoYieldsANameWeHold) {
  auto studio = Peer(0, "register Studio _apple-midi._udp 5004 hosta");
  std::string line;
  ASSERT_TRUE(studio->WaitLine("registered ", &line));
  auto ciao = Ciao("Studio", 5008);
  ASSERT_TRUE(ciao->WaitLine("advertised ", &line, 30000));
  // Ciao heard our answer to its probe and took a new name.
  EXPECT_EQ(line.rfind("Studio (", 0), 0u) << line;
}

} // namespace
} // namespace orvanet
