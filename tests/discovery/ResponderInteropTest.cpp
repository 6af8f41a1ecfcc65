// The built-in responder between test hosts (network namespaces on a bridge):
// our own objects on both sides, raw datagrams, tshark's dissector and ciao
// (an independent RFC 6762 responder) as opponents. Needs root.
#include "HexBytes.h"
#include "TestHosts.h"
#include "discovery/BuiltinDnsSd.h"
#include "discovery/mDNS.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <poll.h>
#include <set>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <tuple>
#include <unistd.h>

namespace orvanet {
namespace {

using namespace std::chrono_literals;
using test::Hex;
using test::TTestHosts;
using test::TTestProcess;

const std::string kPeer = MDNS_PEER;
const std::string kCiao = CIAO_DIR;

// The rest of the first output line that starts with `prefix`, once there is one.
std::string LineAfter(TTestProcess& p, const std::string& prefix,
                      std::chrono::milliseconds timeout = 15s) {
  if (!p.WaitForOutput("^" + prefix, timeout)) return "(nothing: " + p.Output() + ")";
  std::istringstream lines(p.Output());
  for (std::string line; std::getline(lines, line);)
    if (line.rfind(prefix, 0) == 0) return line.substr(prefix.size());
  return "";
}

class ResponderInterop : public ::testing::Test {
protected:
  void SetUp() override {
    ORVANET_REQUIRE_TEST_HOSTS();
    hosts = std::make_unique<TTestHosts>();
    hosts->Add("a");
    hosts->Add("b");
  }
  // mdns_peer in a host, once its operation has started.
  std::unique_ptr<TTestProcess> Peer(const std::string& host, std::vector<std::string> args) {
    args.insert(args.begin(), kPeer);
    auto p = hosts->Spawn(host, args);
    EXPECT_TRUE(p->WaitForOutput("^started", 60s)) << p->Output();
    return p;
  }
  std::unique_ptr<TTestHosts> hosts;
};

TEST_F(ResponderInterop, RegisteredServiceIsBrowsedResolvedAndWithdrawn) {
  auto studio = Peer("a", {"register", "Studio", "_apple-midi._udp", "5004"});
  EXPECT_EQ(LineAfter(*studio, "registered "), "Studio|_apple-midi._udp|local");

  auto browse = Peer("b", {"browse", "_apple-midi._udp"});
  EXPECT_EQ(LineAfter(*browse, "add "), "Studio|_apple-midi._udp|local");

  // Host a's own name and address.
  auto resolve = Peer("b", {"resolve", "Studio", "_apple-midi._udp"});
  EXPECT_EQ(LineAfter(*resolve, "resolved "), "Studio._apple-midi._udp.local.|a.local.|5004");
  auto address = Peer("b", {"query", "a.local", "1"});
  EXPECT_EQ(LineAfter(*address, "record "), "a.local.|1|0A4D0001"); // 10.77.0.1

  // A reply callback may release its own reference.
  auto once = Peer("b", {"resolve-once", "Studio", "_apple-midi._udp"});
  EXPECT_TRUE(once->WaitForOutput("^released", 60s)) << once->Output();

  EXPECT_EQ(studio->Stop(), 0); // releasing the registration sends its goodbyes
  EXPECT_EQ(LineAfter(*browse, "remove "), "Studio|_apple-midi._udp|local");
}

// Registrations made on one connection share its file: their replies come
// from its ProcessResult, and each is withdrawn on its own. A name already
// registered in the process is passed over at once.
TEST_F(ResponderInterop, RegistrationsOnOneConnectionShareItsFileAndStayApart) {
  auto browse = Peer("b", {"browse", "_apple-midi._udp"});
  std::vector<std::string> registered;
  std::string error;
  DNSServiceRef one = nullptr, two = nullptr, again = nullptr;
  DNSServiceRef connection = nullptr;
  auto reply = [](DNSServiceRef, DNSServiceFlags, DNSServiceErrorType result, const char* name,
                  const char*, const char*, void* context) {
    static_cast<std::vector<std::string>*>(context)->push_back(result ? std::to_string(result)
                                                                      : std::string(name));
  };
  // Serves the connection until `done` holds (at most 30 s).
  auto serve = [&](const std::function<bool()>& done) {
    const auto end = std::chrono::steady_clock::now() + 30s;
    while (!done() && std::chrono::steady_clock::now() < end) {
      pollfd fd{builtin::DNSServiceRefSockFD(connection), POLLIN, 0};
      if (poll(&fd, 1, 200) > 0) builtin::DNSServiceProcessResult(connection);
    }
  };
  std::thread([&] {
    hosts->EnterNetwork("a");
    ASSERT_EQ(builtin::DNSServiceCreateConnection(&connection), kDNSServiceErr_NoError);
    one = two = again = connection;
    for (auto [ref, name, port] : {std::tuple{&one, "One", 5004}, std::tuple{&two, "Two", 5006},
                                   std::tuple{&again, "One", 5008}})
      ASSERT_EQ(builtin::DNSServiceRegister(
                    ref, kDNSServiceFlagsShareConnection, 0, name, "_apple-midi._udp", nullptr,
                    nullptr, htons(static_cast<uint16_t>(port)), 0, nullptr, reply, &registered),
                kDNSServiceErr_NoError);
    EXPECT_NE(one, connection);
    EXPECT_EQ(builtin::DNSServiceRefSockFD(one), builtin::DNSServiceRefSockFD(connection));
    EXPECT_EQ(builtin::DNSServiceRefSockFD(two), builtin::DNSServiceRefSockFD(connection));
    serve([&] { return registered.size() == 3; });
    std::sort(registered.begin(), registered.end());
    EXPECT_EQ(registered, (std::vector<std::string>{"One", "One (1)", "Two"}));
    EXPECT_TRUE(browse->WaitForOutput("^add One\\|", 30s)) << browse->Output();
    EXPECT_TRUE(browse->WaitForOutput("^add Two\\|", 30s)) << browse->Output();
    builtin::DNSServiceRefDeallocate(one);
    EXPECT_TRUE(browse->WaitForOutput("^remove One\\|", 30s)) << browse->Output();
    builtin::DNSServiceRefDeallocate(two);
    EXPECT_TRUE(browse->WaitForOutput("^remove Two\\|", 30s)) << browse->Output();
    builtin::DNSServiceRefDeallocate(again);
    builtin::DNSServiceRefDeallocate(connection);
  }).join();
}

TEST_F(ResponderInterop, SecondRegistrationOfANameTakesTheNextName) {
  auto first = Peer("a", {"register", "Studio", "_apple-midi._udp", "5004"});
  ASSERT_EQ(LineAfter(*first, "registered "), "Studio|_apple-midi._udp|local");
  auto second = Peer("a", {"register", "Studio", "_apple-midi._udp", "5006"});
  EXPECT_EQ(LineAfter(*second, "registered "), "Studio (1)|_apple-midi._udp|local");
  // From the other host, and asking not to be renamed: the conflict is reported.
  auto third = Peer("b", {"register", "Studio", "_apple-midi._udp", "5008", "-", "noautorename"});
  EXPECT_EQ(LineAfter(*third, "error "), "-65548");
  // The first keeps its name.
  auto resolve = Peer("b", {"resolve", "Studio", "_apple-midi._udp"});
  EXPECT_EQ(LineAfter(*resolve, "resolved "), "Studio._apple-midi._udp.local.|a.local.|5004");
}

// Host a on two networks: b shares the first with it, c only the second (and
// has no default route). Each side finds the service and a's address on its own
// network, never the other one.
TEST_F(ResponderInterop, EachNetworkSeesTheAddressOnItsOwnSubnet) {
  hosts->Add("c");
  hosts->AddToNet("a", 1);
  hosts->AddToNet("c", 1);
  ASSERT_EQ(hosts->Exec("c", {"ip", "link", "set", "eth0", "down"}), 0);

  auto studio = Peer("a", {"register", "Studio", "_apple-midi._udp", "5004"});
  ASSERT_EQ(LineAfter(*studio, "registered "), "Studio|_apple-midi._udp|local");
  struct Side {
    std::string host, address;
  };
  for (const Side& side : {Side{"b", "0A4D0001"}, Side{"c", "0A4E0001"}}) { // 10.77.0.1, 10.78.0.1
    SCOPED_TRACE(side.host);
    auto browse = Peer(side.host, {"browse", "_apple-midi._udp"});
    EXPECT_EQ(LineAfter(*browse, "add "), "Studio|_apple-midi._udp|local");
    auto resolve = Peer(side.host, {"resolve", "Studio", "_apple-midi._udp"});
    EXPECT_EQ(LineAfter(*resolve, "resolved "), "Studio._apple-midi._udp.local.|a.local.|5004");
    auto address = Peer(side.host, {"query", "a.local", "1"});
    EXPECT_EQ(LineAfter(*address, "record "), "a.local.|1|" + side.address);
  }
  // Our own copies, sent on the other interface, are no conflict.
  EXPECT_EQ(studio->CountOutput("^error"), 0) << studio->Output();
}

// A network that comes up after the registration hears it announced there:
// c's browse has stopped asking by the time a is wired to c's network.
TEST_F(ResponderInterop, NetworkThatComesUpLaterHearsTheAnnouncement) {
  hosts->Add("c");
  hosts->AddToNet("c", 1);
  ASSERT_EQ(hosts->Exec("c", {"ip", "link", "set", "eth0", "down"}), 0);
  auto studio = Peer("a", {"register", "Studio", "_apple-midi._udp", "5004"});
  ASSERT_EQ(LineAfter(*studio, "registered "), "Studio|_apple-midi._udp|local");
  auto browse = Peer("c", {"browse", "_apple-midi._udp"});
  // A browse asks at 0, 1 and 3 s and then waits for announcements; a's first
  // four announcements end about 7 s after it registered. The pause only makes
  // sure that neither is what c sees.
  std::this_thread::sleep_for(7500ms);
  hosts->AddToNet("a", 1);
  EXPECT_EQ(LineAfter(*browse, "add ", 20s), "Studio|_apple-midi._udp|local");
}

// A unicast query for Studio's record of `type` (hex) sent from host b, from
// `source`:40000, to host a; the reply, empty if none came back.
std::vector<uint8_t> AskDirectly(const TTestHosts& hosts, const std::string& source,
                                 const std::string& type = "0021") {
  std::vector<uint8_t> reply;
  std::string failure;
  std::thread([&] {
    try {
      hosts.EnterNetwork("b");
    } catch (const std::exception& e) {
      failure = e.what();
      return;
    }
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    from.sin_port = htons(40000);
    inet_pton(AF_INET, source.c_str(), &from.sin_addr);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(5353);
    inet_pton(AF_INET, hosts.Address("a").c_str(), &to.sin_addr);
    const auto query = Hex("4242 0000 0001 0000 0000 0000"
                           "06 'Studio' 0B '_apple-midi' 04 '_udp' 05 'local' 00" +
                           type + "8001");
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
        sendto(fd, query.data(), query.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) !=
            static_cast<ssize_t>(query.size())) {
      failure = "could not send the query from " + source;
    } else {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 3000) > 0) {
        reply.resize(4000);
        const ssize_t n = recv(fd, reply.data(), reply.size(), 0);
        reply.resize(n > 0 ? static_cast<size_t>(n) : 0);
      }
    }
    if (fd >= 0) close(fd);
  }).join();
  EXPECT_EQ(failure, "");
  return reply;
}

TEST_F(ResponderInterop, OffLinkSourceGetsNoReply) {
  auto studio = Peer("a", {"register", "Studio", "_apple-midi._udp", "5004"});
  ASSERT_EQ(LineAfter(*studio, "registered "), "Studio|_apple-midi._udp|local");
  ASSERT_EQ(hosts->Exec("b", {"ip", "addr", "add", "10.99.0.2/24", "dev", "eth0"}), 0);
  EXPECT_TRUE(AskDirectly(*hosts, "10.99.0.2").empty());
  EXPECT_FALSE(AskDirectly(*hosts, hosts->Address("b")).empty()); // the same query from the link
}

TEST_F(ResponderInterop, RegistrationPublishesItsTxtData) {
  struct Case {
    std::vector<std::string> txt;
    std::string rdata; // as the TXT record carries it
  };
  const Case cases[] = {
      {{}, "0001 00"}, // no TXT: one empty string
      {{"txt:apple-midi=1", "txt:x"}, "000F 0C 'apple-midi=1' 01 'x'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rdata);
    std::vector<std::string> args = {"register", "Studio", "_apple-midi._udp", "5004"};
    args.insert(args.end(), c.txt.begin(), c.txt.end());
    auto studio = Peer("a", args);
    ASSERT_EQ(LineAfter(*studio, "registered "), "Studio|_apple-midi._udp|local");
    const auto reply = AskDirectly(*hosts, hosts->Address("b"), "0010");
    // The answer's type, class, TTL, then the data.
    const auto answer = Hex("0010 0001 00000258" + c.rdata);
    EXPECT_NE(std::search(reply.begin(), reply.end(), answer.begin(), answer.end()), reply.end())
        << "reply: " << reply.size() << " bytes";
    EXPECT_EQ(studio->Stop(), 0);
  }
}

TEST_F(ResponderInterop, PortHeldWithoutReuseIsReportedByStep) {
  std::string error;
  DNSServiceErrorType result = 0;
  std::thread([&] {
    try {
      hosts->EnterNetwork("a");
    } catch (const std::exception& e) {
      error = e.what();
      return;
    }
    // Someone holds 5353 without allowing others on it.
    const int holder = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_port = htons(5353);
    if (holder < 0 || bind(holder, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0) {
      error = "could not hold the port";
      return;
    }
    try {
      TmDNSResponder object;
      error = "no error";
    } catch (const EmDNSSocketError& e) {
      error = e.what();
    }
    DNSServiceRef ref = nullptr;
    result = builtin::DNSServiceBrowse(&ref, 0, 0, "_apple-midi._udp", nullptr, nullptr, nullptr);
    close(holder);
  }).join();
  EXPECT_EQ(error, "Socket could not be bound: " + std::to_string(EADDRINUSE));
  EXPECT_EQ(result, kDNSServiceErr_Unknown);
}

// tshark over a capture file with a display filter; one output line per packet.
std::string TsharkFields(const std::string& file, const std::string& filter,
                         const std::string& fields) {
  const std::string command =
      "tshark -n -r " + file + " -Y '" + filter + "' -T fields " + fields + " 2>/dev/null";
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return "(tshark did not start)";
  std::string out;
  char chunk[4096];
  for (size_t n; (n = fread(chunk, 1, sizeof chunk, pipe)) > 0;) out.append(chunk, n);
  EXPECT_EQ(pclose(pipe), 0) << "tshark refused the filter " << filter;
  return out;
}

TEST_F(ResponderInterop, TsharkDecodesProbesAnswersAndGoodbyes) {
  if (std::system("command -v tshark >/dev/null") != 0) GTEST_SKIP() << "tshark is not installed";
  const std::string file = hosts->Dir() + "/mdns.pcapng";
  // tshark writes the capture and prints, packet by packet, the response flag and TTLs.
  auto capture = hosts->Spawn("b", {"tshark",
                                    "-l",
                                    "-n",
                                    "-i",
                                    "eth0",
                                    "-f",
                                    "udp port 5353",
                                    "-w",
                                    file,
                                    "-P",
                                    "-T",
                                    "fields",
                                    "-E",
                                    "occurrence=a",
                                    "-E",
                                    "aggregator=,",
                                    "-e",
                                    "dns.flags.response",
                                    "-e",
                                    "dns.resp.ttl"});
  ASSERT_TRUE(capture->WaitForOutput("Capturing on", 30s)) << capture->Output();
  {
    auto studio = Peer("a", {"register", "Studio", "_apple-midi._udp", "5004"});
    ASSERT_EQ(LineAfter(*studio, "registered "), "Studio|_apple-midi._udp|local");
    auto browse = Peer("b", {"browse", "_apple-midi._udp"});
    ASSERT_EQ(LineAfter(*browse, "add "), "Studio|_apple-midi._udp|local");
    auto resolve = Peer("b", {"resolve", "Studio", "_apple-midi._udp"});
    ASSERT_NE(LineAfter(*resolve, "resolved "), "");
    EXPECT_EQ(studio->Stop(), 0);
    ASSERT_EQ(LineAfter(*browse, "remove "), "Studio|_apple-midi._udp|local");
  }
  // Once tshark has seen the goodbye, everything before it is in its file.
  EXPECT_TRUE(capture->WaitForOutput("^1\t0(,0)*$", 30s)) << capture->Output();
  EXPECT_EQ(capture->Stop(2), 0) << capture->Output();

  EXPECT_EQ(TsharkFields(file, "_ws.malformed || _ws.expert.severity >= error", "-e frame.number"),
            "");
  // Probes: questions with our three unique records in the authority section.
  EXPECT_NE(
      TsharkFields(file, "dns.flags.response == 0 && dns.count.auth_rr == 3", "-e frame.number"),
      "");
  // A browse with no domain asks for the PTR records of the type in local.
  EXPECT_NE(TsharkFields(file,
                         "dns.flags.response == 0 && dns.qry.type == 12 && dns.qry.name == "
                         "\"_apple-midi._udp.local\"",
                         "-e frame.number"),
            "");
  // The resolver asked for the SRV record of the instance.
  EXPECT_NE(TsharkFields(file,
                         "dns.flags.response == 0 && dns.qry.type == 33 && dns.count.auth_rr == 0",
                         "-e dns.qry.name"),
            "");
  // Announced with their TTLs: 120 s for the shared PTR records, 600 s for the unique ones.
  const std::string announced =
      TsharkFields(file, "dns.flags.response == 1 && dns.resp.ttl > 0",
                   "-E occurrence=a -E aggregator=, -e dns.resp.type -e dns.resp.ttl");
  for (const char* record : {"12\t120", "33\t600", "1\t600", "16\t600"}) {
    SCOPED_TRACE(record);
    bool seen = false;
    std::istringstream lines(announced);
    for (std::string line; std::getline(lines, line) && !seen;) {
      const size_t tab = line.find('\t');
      std::istringstream types(line.substr(0, tab)), ttls(line.substr(tab + 1));
      for (std::string type, ttl; std::getline(types, type, ',') && std::getline(ttls, ttl, ',');)
        seen = seen || type + "\t" + ttl == record;
    }
    EXPECT_TRUE(seen) << announced;
  }
  EXPECT_NE(
      TsharkFields(file, "dns.resp.name == \"_services._dns-sd._udp.local\"", "-e frame.number"),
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
  std::unique_ptr<TTestProcess> Ciao(const std::string& name, int port) {
    return hosts->Spawn("b", {"node", kCiao + "/opponent.js", "eth0", name, std::to_string(port)});
  }
};

TEST_F(CiaoInterop, WeTakeTheNextNameWhenCiaoHoldsIt) {
  auto ciao = Ciao("Studio", 5008);
  ASSERT_EQ(LineAfter(*ciao, "advertised ", 30s), "Studio._apple-midi._udp.local.");
  auto studio = Peer("a", {"register", "Studio", "_apple-midi._udp", "5004"});
  EXPECT_EQ(LineAfter(*studio, "registered "), "Studio (1)|_apple-midi._udp|local");
}

TEST_F(CiaoInterop, CiaoYieldsANameWeHold) {
  auto studio = Peer("a", {"register", "Studio", "_apple-midi._udp", "5004"});
  ASSERT_EQ(LineAfter(*studio, "registered "), "Studio|_apple-midi._udp|local");
  auto ciao = Ciao("Studio", 5008);
  // Ciao heard our answer to its probe and took a new name.
  const std::string name = LineAfter(*ciao, "advertised ", 30s);
  EXPECT_EQ(name.rfind("Studio (", 0), 0u) << name;
}

} // namespace
} // namespace orvanet
