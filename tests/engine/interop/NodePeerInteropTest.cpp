// The engine against an independent RTP-MIDI implementation (the npm package
// rtpmidi), each in a network namespace host of its own, with the exchanges
// captured and decoded by tshark.

#include "../ControllerHarness.h"
#include "../EngineTestUtil.h"
#include "HostThread.h"
#include "TestHosts.h"
#include "platform/MessageLoop.h"

#include <filesystem>
#include <future>
#include <gtest/gtest.h>
#include <thread>

using namespace orvanet;
using namespace orvanet::test;
using namespace std::chrono_literals;

namespace {

// SetUp looks for the npm package under this directory, and StartPeer runs peer.js from it.
const std::string kDir = ORVANET_INTEROP_DIR;

// Two namespace hosts: "orv" runs the engine on a HostThread, and "peer" runs the node program and
// the tshark capture.
struct NodePeerInterop : ::testing::Test {
  void SetUp() override {
    ORVANET_REQUIRE_TEST_HOSTS();
    if (!std::filesystem::exists(kDir + "/node_modules/rtpmidi"))
      GTEST_SKIP() << "npm package rtpmidi not installed (scripts/bootstrap)";
    hosts = std::make_unique<TTestHosts>();
    hosts->Add("orv");
    hosts->Add("peer");
    // The capture starts before the engine is enabled, and the test waits for tshark's "Capturing
    // on" line, so the session's first packets are in the file.
    capture = hosts->Spawn("peer", {"tshark", "-i", "eth0", "-w", hosts->Dir() + "/cap.pcapng"});
    ASSERT_TRUE(capture->WaitForOutput("Capturing on", 60s)) << capture->Output();
    orv = std::make_unique<HostThread>(*hosts, "orv");
    // The harness is built on the host thread, so the sockets the engine opens belong to the orv
    // namespace and not to the test's own.
    orv->Run([this] {
      engine = std::make_unique<ControllerHarness>(DIAG_INFO);
      auto& c = *engine->controller;
      std::string name = "Orvanet";
      c.SessionAdd(name);
      c.SessionPortSet("Orvanet", 5004);
      c.SetEnabled(true);
      c.SessionEnable("Orvanet", true);
      return 0;
    });
  }

  void TearDown() override {
    // The engine is destroyed on the thread that built it, while that thread's loop still runs;
    // only then does orv.reset() quit and join the thread.
    if (orv)
      orv->Run([this] {
        engine.reset();
        return 0;
      });
    orv.reset();
    // A skipped SetUp leaves no capture, so the decode checks are skipped too.
    if (!capture) return;
    capture->Stop(2);
    // Every exchange decodes without a malformed packet.
    std::string out;
    // Reading the file back with -V prints every decoded packet; the checks need the
    // session-protocol and MIDI-payload dissectors to have matched, and no packet flagged
    // Malformed.
    EXPECT_EQ(hosts->Exec("peer", {"tshark", "-r", hosts->Dir() + "/cap.pcapng", "-V"}, &out), 0);
    EXPECT_NE(out.find("AppleMIDI"), std::string::npos);
    EXPECT_NE(out.find("RTP-MIDI"), std::string::npos);
    EXPECT_EQ(out.find("Malformed"), std::string::npos) << out.substr(0, 20000);
  }

  std::unique_ptr<TTestProcess> StartPeer(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"node", kDir + "/peer.js"};
    argv.insert(argv.end(), args.begin(), args.end());
    auto p = hosts->Spawn("peer", argv);
    // EXPECT rather than ASSERT, so the process is still returned after a timeout and the test's
    // later waits report the failure with its output.
    EXPECT_TRUE(p->WaitForOutput("^READY", 60s)) << p->Output();
    return p;
  }

  std::unique_ptr<TTestHosts> hosts;
  std::unique_ptr<TTestProcess> capture;
  std::unique_ptr<HostThread> orv;
  std::unique_ptr<ControllerHarness> engine;
};

// 600 bytes: F0, then 598 data bytes with values i & 0x7F for i = 1 to 598 (byte 128 is 0), then
// F7. This is the third message the engine must play.
tBytes PeerSysex() {
  tBytes b = {0xF0};
  for (int i = 1; i < 599; ++i) b.push_back(static_cast<uint8_t>(i & 0x7F));
  b.push_back(0xF7);
  return b;
}

} // namespace

TEST_F(NodePeerInterop, PeerInvitesTheSession) {
  auto peer = StartPeer({"invite", "5008", hosts->Address("orv"), "5004", "NodePeer", "bye"});
  ASSERT_TRUE(peer->WaitForOutput("^CONNECTED", 30s)) << peer->Output();
  ASSERT_TRUE(engine->events.WaitFor("activated Orvanet {NodePeer} NodePeer"));
  // The peer's note on, note off and SysEx arrive whole, once each.
  ASSERT_TRUE(peer->WaitForOutput("^SENT", 30s)) << peer->Output();
  // WaitPlayed can return fewer than three messages, so the size is asserted before any indexing.
  const auto played = engine->driver->WaitPlayed("Orvanet", 3);
  ASSERT_EQ(played.size(), 3u);
  EXPECT_EQ(played[0], Hex("90 3C 40"));
  EXPECT_EQ(played[1], Hex("80 3C 00"));
  EXPECT_EQ(played[2], PeerSysex());
  // Ours reaches the peer.
  ASSERT_TRUE(engine->driver->Write("Orvanet", Hex("90 40 7F 80 40 00")));
  EXPECT_TRUE(peer->WaitForOutput("^MIDI 90 40 7F", 60s)) << peer->Output();
  EXPECT_TRUE(peer->WaitForOutput("^MIDI 80 40 00", 60s)) << peer->Output();
  // A count of one shows the note on was delivered once and not repeated.
  EXPECT_EQ(peer->CountOutput("^MIDI 90 40 7F"), 1);
  // BY ends it and the incoming participant goes.
  EXPECT_TRUE(peer->WaitForOutput("^ENDED", 60s)) << peer->Output();
  EXPECT_TRUE(engine->events.WaitFor("removed Orvanet {NodePeer}"));
}

TEST_F(NodePeerInterop, SessionInvitesThePeer) {
  auto peer = StartPeer({"listen", "5008", "NodePeer", "bye"});
  const std::string address = hosts->Address("peer");
  // The controller lives on the orv thread, so the call runs there; capturing by reference is
  // sound because Run blocks until the work is done.
  orv->Run([&] {
    return engine->controller->SessionPeerConnectManual("Orvanet", "NodePeer", address, 5008,
                                                        "{M}");
  });
  ASSERT_TRUE(engine->events.WaitFor("activated Orvanet {M} NodePeer"));
  ASSERT_TRUE(peer->WaitForOutput("^CONNECTED", 60s)) << peer->Output();
  ASSERT_TRUE(engine->driver->Write("Orvanet", Hex("B0 07 64")));
  EXPECT_TRUE(peer->WaitForOutput("^MIDI B0 07 64", 60s)) << peer->Output();
  ASSERT_TRUE(engine->events.WaitFor("latency Orvanet {M}", 40s));
  EXPECT_EQ(engine->diags.Count("NodePeer: Initial-Sync to peer"), 6u);
  ASSERT_TRUE(peer->WaitForOutput("^SENT", 30s)) << peer->Output();
  EXPECT_GE(engine->driver->WaitPlayed("Orvanet", 3).size(), 3u);
  // The peer says BY: the participant stays, disconnected, and is invited
  // again after 30 seconds.
  EXPECT_TRUE(engine->events.WaitFor("inactivated Orvanet {M}"));
  // Passing true still lists the inactivated manual participant, so it was kept after the peer's
  // BY rather than removed.
  EXPECT_EQ(engine->controller->SessionPeersGet("Orvanet", true).size(), 1u);
  EXPECT_TRUE(
      engine->diags.WaitFor("External side disconnected, now waiting for next try...", 60s));
  // A second activation, with the peer seeing a second CONNECTED, proves the retry re-invited it.
  EXPECT_TRUE(engine->events.WaitCount("activated Orvanet {M} NodePeer", 2, 60s));
  EXPECT_EQ(peer->CountOutput("^CONNECTED"), 2);
}

TEST(EngineDnsSdInterop, TwoEnginesFindEachOtherAndConnect) {
  ORVANET_REQUIRE_TEST_HOSTS();
  TTestHosts hosts;
  hosts.Add("alpha");
  hosts.Add("beta");
  // Each engine_peer gets its own host. Beta is also given Alpha's DNS-SD name, so it must find
  // Alpha's service and connect to it.
  auto a = hosts.Spawn("alpha", {ORVANET_ENGINE_PEER, "Alpha", "5004"});
  ASSERT_TRUE(a->WaitForOutput("^READY", 60s)) << a->Output();
  auto b = hosts.Spawn("beta", {ORVANET_ENGINE_PEER, "Beta", "5004", "Alpha"});
  ASSERT_TRUE(b->WaitForOutput("^READY", 60s)) << b->Output();
  EXPECT_TRUE(b->WaitForOutput("^SERVICE Alpha " + hosts.Address("alpha") + ":5004", 30s))
      << b->Output();
  // The ids are "{name}", as engine_peer's check callback builds them; [{] and [}] match the
  // braces literally in the regex.
  EXPECT_TRUE(b->WaitForOutput("^ACTIVATED Beta [{]Alpha[}] Alpha", 60s)) << b->Output();
  EXPECT_TRUE(a->WaitForOutput("^ACTIVATED Alpha [{]Beta[}] Beta", 30s)) << a->Output();
  EXPECT_TRUE(b->WaitForOutput("^LATENCY Beta [{]Alpha[}] [0-9]+", 30s)) << b->Output();
  EXPECT_EQ(b->Stop(), 0);
  EXPECT_EQ(a->Stop(), 0);
}
