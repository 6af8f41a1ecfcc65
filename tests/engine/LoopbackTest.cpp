// Two engines on the loopback interface: one invites the other as a manual
// participant; both exchange MIDI through their virtual ports.

#include "ControllerHarness.h"
#include "EngineTestUtil.h"
#include "engine/ParticipantLimits.h"
#include "engine/UdpServer.h"

#include <arpa/inet.h>
#include <atomic>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

using namespace orvanet;
using namespace orvanet::test;

namespace {

tBytes SysexBlock(size_t total) {
  tBytes b(total);
  b.front() = 0xF0;
  for (size_t i = 1; i + 1 < total; ++i) b[i] = static_cast<uint8_t>((i * 7) & 0x7F);
  b.back() = 0xF7;
  return b;
}

// DNS-SD that resolves one service to loopback while told to.
class LoopbackDnsSd : public IDnsSd {
public:
  std::string service;
  std::atomic<uint16_t> port{0};
  std::atomic<bool> resolvable{true};

  uint32_t SelectBackEnd(uint16_t) override { return 2; }
  uint32_t CurrentBackEnd() override { return 2; }
  void ReleaseBackEnd() override {}
  std::string LastLoadError() override { return {}; }
  uint32_t DaemonVersion() override { return 0; }
  std::unique_ptr<IRegistration> CreateRegistration(const std::string&, uint16_t) override {
    struct Registration : IRegistration {
      void Activate(tDone done) override { done(0); }
    };
    return std::make_unique<Registration>();
  }
  std::unique_ptr<IBrowser> Browse(tAdded, tRemoved) override {
    return std::make_unique<IBrowser>();
  }
  std::unique_ptr<ICancel> NewCancel() override {
    struct Never : ICancel {
      void Cancel() override {}
    };
    return std::make_unique<Never>();
  }
  bool ResolvePeer(const std::string& name, uint32_t, ICancel*, std::vector<std::string>& addresses,
                   uint16_t& resolvedPort) override {
    if (name != service || !resolvable) return false;
    addresses = {"127.0.0.1"};
    resolvedPort = port;
    return true;
  }
};

// Two engines on loopback, Alpha and Beta, both switched on. Alpha admits
// invitations while `alphaAdmits`: its policy is set before its listeners
// start, as handlers are never replaced while the engine runs.
struct EnginePair {
  std::shared_ptr<LoopbackDnsSd> dnssd = std::make_shared<LoopbackDnsSd>();
  ControllerHarness a, b;
  uint16_t portA = 0, portB = 0;
  std::atomic<bool> alphaAdmits{true};

  explicit EnginePair(DiagLevel levelB = DIAG_INFO) : b{levelB, nullptr, "STUDIO", {}, dnssd} {
    const uint16_t base = TestBasePort();
    a.controller->OnSessionPeerCheck = [this](auto&, const std::string& name, const std::string&,
                                              uint16_t) {
      return alphaAdmits ? "{" + name + "}" : std::string();
    };
    std::string nameA = "Alpha", nameB = "Beta";
    a.controller->SessionAdd(nameA);
    b.controller->SessionAdd(nameB);
    a.controller->SessionPortSet("Alpha", base);
    b.controller->SessionPortSet("Beta", base + 40);
    b.controller->RetryWait = 2000;
    a.controller->SetEnabled(true);
    b.controller->SetEnabled(true);
    a.controller->SessionEnable("Alpha", true);
    b.controller->SessionEnable("Beta", true);
    portA = a.controller->FindSession("Alpha")->TmpPort();
    portB = b.controller->FindSession("Beta")->TmpPort();
    dnssd->service = "Alpha";
    dnssd->port = portA;
  }
};

} // namespace

// A participant refused once (the other side briefly restrictive) is invited
// again at the next try instead of being given up until the session restarts.
TEST(EngineLoopback, RefusedParticipantIsInvitedAgain) {
  EnginePair e;
  e.alphaAdmits = false;
  ASSERT_EQ(e.b.controller->SessionPeerConnectManual("Beta", "Alpha", "127.0.0.1", e.portA, "{A}"),
            RESULT_OK);
  ASSERT_TRUE(
      e.b.events.WaitFor("warning Connection failed | 127.0.0.1:" + std::to_string(e.portA) +
                         " has rejected the connection request."));
  ASSERT_TRUE(e.b.diags.WaitFor("Alpha: Waiting for next connection try..."));
  e.alphaAdmits = true;
  EXPECT_TRUE(e.b.events.WaitFor("activated Beta {A} Alpha"));
  EXPECT_TRUE(e.a.events.WaitFor("activated Alpha {Beta} Beta"));
}

// A participant that the other side connected while our thread waited keeps
// its address when the thread's next attempt comes, even when resolving fails
// then: every search for its packets goes by that address.
TEST(EngineLoopback, ConnectedParticipantKeepsItsAddress) {
  EnginePair e;
  e.b.controller->RetryWait = 8000; // time enough for Alpha's invitation
  ASSERT_EQ(e.b.controller->SessionPeerConnect("Beta", "Alpha", 0, "{A}"), RESULT_OK);
  ASSERT_TRUE(e.b.events.WaitFor("activated Beta {A} Alpha"));
  ASSERT_TRUE(e.b.diags.WaitFor("Alpha: Now waiting for disconnect from outside..."));
  // Alpha ends the session, and invites Beta itself while Beta's thread waits.
  e.dnssd->resolvable = false;
  ASSERT_EQ(e.a.controller->SessionPeerDisconnect("Alpha", "{Beta}"), RESULT_OK);
  ASSERT_TRUE(e.b.diags.WaitFor("Alpha: External side disconnected, now waiting for next try..."));
  ASSERT_EQ(e.a.controller->SessionPeerConnectManual("Alpha", "Beta", "127.0.0.1", e.portB, "{B}"),
            RESULT_OK);
  ASSERT_TRUE(e.b.events.WaitCount("activated Beta {A} Alpha", 2, std::chrono::seconds(30)));
  ASSERT_TRUE(e.b.diags.WaitFor("Alpha: Already connected"));
  EXPECT_EQ(e.b.diags.Count("Alpha: Could not be resolved at this time"), 0u);
  std::string address;
  EXPECT_EQ(e.b.controller->SessionPeerGetAddress("Beta", "{A}", address), RESULT_OK);
  EXPECT_EQ(address, "127.0.0.1");
  ASSERT_TRUE(e.a.driver->Write("Alpha", Hex("90 3C 40")));
  EXPECT_EQ(e.b.driver->WaitPlayed("Beta", 1).size(), 1u);
}

TEST(EngineUdp, LinkLocalSendersKeepTheirInterface) {
  sockaddr_storage from{};
  auto* a = reinterpret_cast<sockaddr_in6*>(&from);
  a->sin6_family = AF_INET6;
  a->sin6_port = htons(5004);
  ASSERT_EQ(inet_pton(AF_INET6, "fe80::1", &a->sin6_addr), 1);
  a->sin6_scope_id = if_nametoindex("lo");
  uint16_t port = 0;
  const std::string text = FromSockaddr(from, port);
  EXPECT_EQ(text, "fe80::1%lo");
  EXPECT_EQ(port, 5004);
  // Replies go back out on that interface, by name or by index.
  for (const std::string& address : {text, "fe80::1%" + std::to_string(a->sin6_scope_id)}) {
    sockaddr_storage to{};
    socklen_t len = 0;
    ASSERT_TRUE(ToSockaddr(true, address, 5005, to, len)) << address;
    EXPECT_EQ(reinterpret_cast<sockaddr_in6*>(&to)->sin6_scope_id, a->sin6_scope_id) << address;
  }
  // Global addresses carry no scope.
  a->sin6_scope_id = 0;
  ASSERT_EQ(inet_pton(AF_INET6, "2001:db8::1", &a->sin6_addr), 1);
  EXPECT_EQ(FromSockaddr(from, port), "2001:db8::1");
}

// Datagrams that queued up while the loop was busy: each reaches the handler
// whole, in order and with its own sender, however many one wake-up takes;
// a handler that closes the server ends the delivery.
TEST(EngineUdp, QueuedDatagramsKeepOrderSizeAndSender) {
  TEventLoop loop;
  struct Got {
    size_t size;
    uint8_t first;
    uint16_t port;
  };
  std::vector<Got> got;
  tUdpServer* self = nullptr;
  size_t closeAfter = 0;
  tUdpServer server(loop, false, [&](tByteView d, const std::string& address, uint16_t port) {
    EXPECT_EQ(address, "127.0.0.1");
    got.push_back({d.size(), d.empty() ? uint8_t{0} : d[0], port});
    if (got.size() == closeAfter) self->Close();
  });
  self = &server;
  std::string error;
  ASSERT_TRUE(server.Open(0, error)) << error;
  sockaddr_storage to{};
  socklen_t toLen = 0;
  ASSERT_TRUE(ToSockaddr(false, "127.0.0.1", server.BoundPort(), to, toLen));
  int senders[2];
  uint16_t ports[2];
  for (int i = 0; i < 2; ++i) {
    senders[i] = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_storage any{};
    socklen_t anyLen = 0;
    ASSERT_TRUE(ToSockaddr(false, "127.0.0.1", 0, any, anyLen));
    ASSERT_EQ(bind(senders[i], reinterpret_cast<sockaddr*>(&any), anyLen), 0);
    socklen_t len = sizeof any;
    getsockname(senders[i], reinterpret_cast<sockaddr*>(&any), &len);
    ports[i] = ntohs(reinterpret_cast<sockaddr_in*>(&any)->sin_port);
  }
  const auto sendAll = [&](int count) {
    for (int i = 0; i < count; ++i) {
      // Sizes up to the largest datagram, senders taking turns unevenly.
      const size_t size = i == 5 ? 65000 : static_cast<size_t>(1 + i * 37);
      const tBytes d(size, static_cast<uint8_t>(i));
      ASSERT_EQ(sendto(senders[i % 3 == 0], d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&to),
                       toLen),
                static_cast<ssize_t>(size));
    }
  };
  sendAll(30);
  while (got.size() < 30) loop.RunOnce(std::chrono::milliseconds(1000));
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].first, i) << i;
    EXPECT_EQ(got[i].size, i == 5 ? 65000u : 1 + i * 37) << i;
    EXPECT_EQ(got[i].port, ports[i % 3 == 0]) << i;
  }
  got.clear();
  closeAfter = 3;
  sendAll(10);
  loop.RunOnce(std::chrono::milliseconds(1000));
  EXPECT_EQ(got.size(), 3u);
  EXPECT_FALSE(server.Active());
  for (const int fd : senders) close(fd);
}

TEST(EngineLoopback, ManualPeerConnectsSynchronisesAndCarriesMidi) {
  EnginePair e;
  auto& a = e.a;
  auto& b = e.b;
  // Fast sending: no pacing between the SysEx segments.
  b.controller->SetVMStandardBitrate(0);
  a.controller->SetVMStandardBitrate(0);

  ASSERT_EQ(b.controller->SessionPeerConnectManual("Beta", "Alpha", "127.0.0.1", e.portA, "{A}"),
            RESULT_OK);
  ASSERT_TRUE(b.events.WaitFor("activated Beta {A} Alpha"));
  ASSERT_TRUE(a.events.WaitFor("activated Alpha {Beta} Beta"));
  EXPECT_EQ(
      a.events.Count("added Alpha Beta/Beta 127.0.0.1:" + std::to_string(e.portB) + " {Beta}"), 1u);

  // MIDI both ways, at once (the scheduler plays what is due).
  ASSERT_TRUE(b.driver->Write("Beta", Hex("90 3C 40 3E 40")));
  auto played = a.driver->WaitPlayed("Alpha", 2);
  ASSERT_EQ(played.size(), 2u);
  EXPECT_EQ(played[0], Hex("90 3C 40"));
  EXPECT_EQ(played[1], Hex("90 3E 40"));
  const tBytes block = SysexBlock(600);
  ASSERT_TRUE(a.driver->Write("Alpha", block));
  played = b.driver->WaitPlayed("Beta", 1);
  ASSERT_EQ(played.size(), 1u);
  EXPECT_EQ(played[0], block);

  // Six CKs 1.5 s apart, then the latency is known on the inviting side.
  ASSERT_TRUE(b.events.WaitFor("latency Beta {A}", std::chrono::seconds(40)));
  int64_t latency = -1;
  EXPECT_EQ(b.controller->SessionPeerGetLatency("Beta", "{A}", latency), RESULT_OK);
  EXPECT_GE(latency, 0);
  EXPECT_LT(latency, 10000) << "a second on loopback would be absurd";

  // The inviter leaves: the incoming peer goes away on the other side.
  EXPECT_EQ(b.controller->SessionPeerDisconnect("Beta", "{A}"), RESULT_OK);
  ASSERT_TRUE(a.events.WaitFor("removed Alpha {Beta}"));
  EXPECT_TRUE(a.controller->SessionPeersGet("Alpha", false).empty());
}

TEST(EngineLoopback, UnansweredInvitationIsGivenUpWithAWarning) {
  ControllerHarness b(DIAG_INFO);
  const uint16_t base = TestBasePort();
  std::string nameB = "Beta";
  b.controller->SessionAdd(nameB);
  b.controller->SessionPortSet("Beta", base + 60);
  b.controller->SetEnabled(true);
  b.controller->SessionEnable("Beta", true);
  // Nobody listens on this port pair.
  b.controller->SessionPeerConnectManual("Beta", "Nobody", "127.0.0.1", base + 80, "{N}");
  ASSERT_TRUE(
      b.events.WaitFor("warning Connection failed | 127.0.0.1:" + std::to_string(base + 80) +
                           " has not answered the connection request.",
                       std::chrono::seconds(40)));
  EXPECT_EQ(b.diags.Count("Sending INVITE on control-port to resolved host: 127.0.0.1(" +
                          std::to_string(base + 80) + ")"),
            12u);
  EXPECT_TRUE(b.diags.WaitFor("Nobody: Waiting for next connection try..."));
  // Switching off ends the thread at once, in the middle of its 30 s wait.
  const auto start = std::chrono::steady_clock::now();
  b.controller->SessionEnable("Beta", false);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_TRUE(b.diags.WaitFor("Nobody: Outboundthread terminated"));
}

TEST(EngineLoopback, UnresolvableHostIsRetried) {
  ControllerHarness b(DIAG_INFO);
  std::string nameB = "Beta";
  b.controller->SessionAdd(nameB);
  b.controller->SessionPortSet("Beta", TestBasePort() + 100);
  b.controller->SetEnabled(true);
  b.controller->SessionEnable("Beta", true);
  b.controller->SessionPeerConnectManual("Beta", "Ghost", "no-such-host.invalid", 5004, "{G}");
  ASSERT_TRUE(b.diags.WaitFor("Ghost: Could not be resolved at this time:no-such-host.invalid"));
  EXPECT_TRUE(b.diags.WaitFor("Ghost: Waiting for next connection try..."));
  EXPECT_EQ(b.diags.Count("Thread terminated unexpectedly"), 0u);
}

TEST(EngineLoopback, PeersThatCannotBeResolved) {
  ControllerHarness b(DIAG_INFO); // no DNS-SD back end: nothing resolves
  std::string nameB = "Beta";
  b.controller->SessionAdd(nameB);
  b.controller->SessionPortSet("Beta", TestBasePort() + 120);
  b.controller->SetEnabled(true);
  b.controller->SessionEnable("Beta", true);
  b.controller->SessionPeerConnect("Beta", "Elsewhere", 3, "{E}");
  ASSERT_TRUE(b.diags.WaitFor("Elsewhere: Could not be resolved at this time:Elsewhere"));
  EXPECT_TRUE(b.diags.WaitFor("Elsewhere: Waiting for next connection try..."));
  EXPECT_EQ(b.diags.Count("Sending INVITE"), 0u);
  // A manual participant without a host has nothing to resolve: its thread ends.
  b.controller->SessionPeerConnectManual("Beta", "Nameless", "", 5004, "{N}");
  EXPECT_TRUE(b.diags.WaitFor("Nameless: No DNSSD-name to resolve!"));
  EXPECT_TRUE(b.diags.WaitFor("Nameless: Outboundthread terminated"));
}

TEST(EngineLoopback, SlowestLimitNeitherStarvesNorStallsSwitchingOff) {
  EnginePair e(DIAG_BLABBER);
  auto& a = e.a;
  auto& b = e.b;
  ASSERT_EQ(b.controller->SessionPeerConnectManual("Beta", "Alpha", "127.0.0.1", e.portA, "{A}"),
            RESULT_OK);
  ASSERT_TRUE(b.events.WaitFor("activated Beta {A} Alpha"));

  // The peer asks for the slowest limit taken.
  auto beta = b.controller->FindSession("Beta");
  beta->PeerById("{A}")->fRemoteBitrate = kMinRemoteBitrate;
  beta->RecalcBitrate();
  ASSERT_EQ(beta->CurrentBitrate(), kMinRemoteBitrate);

  // Notes still go through, every one of them.
  ASSERT_TRUE(b.driver->Write("Beta", Hex("90 3C 40 3E 40 40 40")));
  const auto played = a.driver->WaitPlayed("Alpha", 3);
  ASSERT_EQ(played.size(), 3u);
  EXPECT_EQ(played[2], Hex("90 40 40"));

  // A 64 KB block at that rate takes minutes to send. The application's
  // write returns at once; management calls and switching the session off do
  // not wait for the block.
  ASSERT_TRUE(b.driver->Write("Beta", SysexBlock(64 * 1024)));
  ASSERT_TRUE(b.diags.WaitFor(" Pacing: "));
  std::string device;
  EXPECT_EQ(b.controller->SessionMIDIInSet("Beta", ""), RESULT_OK);
  EXPECT_EQ(b.controller->SessionMIDIInGet("Beta", device), RESULT_OK);
  EXPECT_EQ(b.controller->SessionEnable("Beta", false), RESULT_OK);
  EXPECT_TRUE(b.events.WaitFor("enabled Beta 0"));
  EXPECT_FALSE(beta->Enabled());
}
