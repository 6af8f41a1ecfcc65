// The engine against rtpmidid's session library (a second independent
// RTP-MIDI implementation), each in a network namespace host of its own. The
// peer program is driven through its standard input and answers on its output.

#include "../ControllerHarness.h"
#include "../EngineTestUtil.h"
#include "HostThread.h"
#include "TestHosts.h"
#include "platform/MessageLoop.h"

#include <algorithm>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <future>
#include <gtest/gtest.h>
#include <sstream>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

using namespace orvanet;
using namespace orvanet::test;
using namespace std::chrono_literals;

namespace {

const std::string kPeer = ORVANET_RTPMIDID_PEER;

// rtpmidid-peer in a host, its standard input a FIFO that the test writes.
class RtpmididPeer {
public:
  RtpmididPeer(TTestHosts& hosts, const std::string& host, const std::vector<std::string>& args) {
    static int count = 0;
    fFifo = hosts.Dir() + "/rtpmidid" + std::to_string(++count) + ".in";
    if (mkfifo(fFifo.c_str(), 0600) != 0) throw std::runtime_error("mkfifo " + fFifo);
    fInput = open(fFifo.c_str(), O_RDWR | O_CLOEXEC); // never blocks, keeps the pipe open
    std::vector<std::string> argv = {"sh", "-c", "exec \"$@\" <'" + fFifo + "'", "peer", kPeer};
    argv.insert(argv.end(), args.begin(), args.end());
    fProcess = hosts.Spawn(host, argv);
  }
  ~RtpmididPeer() {
    Quit();
    if (fInput >= 0) close(fInput);
  }
  // The program says BY to every peer and ends (as on QUIT).
  void Quit() {
    if (!fProcess) return;
    fProcess->Stop(15, 10s);
    fProcess.reset();
  }
  void Say(const std::string& line) {
    const std::string text = line + "\n";
    if (write(fInput, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
      ADD_FAILURE() << "could not write to the peer";
  }
  void Send(const tBytes& midi) {
    std::string hex;
    for (uint8_t b : midi) hex += HexUpper(b, 2);
    Say("SEND " + hex);
  }
  bool Wait(const std::string& regex, std::chrono::milliseconds timeout = 60s) {
    return fProcess->WaitForOutput(regex, timeout);
  }
  int Count(const std::string& regex) const { return fProcess->CountOutput(regex); }
  std::string Output() const { return fProcess ? fProcess->Output() : ""; }

private:
  std::string fFifo;
  int fInput = -1;
  std::unique_ptr<TTestProcess> fProcess;
};

// How rtpmidid-peer prints MIDI: lower-case hex bytes.
std::string Printed(const tBytes& midi) {
  std::string s = "^MIDI";
  char t[4];
  for (uint8_t b : midi) {
    snprintf(t, sizeof t, " %02x", b);
    s += t;
  }
  return s + "$";
}

tBytes Sysex(size_t total, uint8_t seed) {
  tBytes b(total);
  b.front() = 0xF0;
  for (size_t i = 1; i + 1 < total; ++i) b[i] = static_cast<uint8_t>((i * seed) & 0x7F);
  b.back() = 0xF7;
  return b;
}

struct RtpmididInterop : ::testing::Test {
  void SetUp() override {
    ORVANET_REQUIRE_TEST_HOSTS();
    if (!std::filesystem::exists(kPeer)) GTEST_SKIP() << "rtpmidid-peer not built: " << kPeer;
    hosts = std::make_unique<TTestHosts>();
    hosts->Add("orv");
    hosts->Add("peer");
    orv = std::make_unique<HostThread>(*hosts, "orv");
    orv->Run([this] {
      engine = std::make_unique<ControllerHarness>(DIAG_INFO);
      auto& c = *engine->controller;
      c.RetryWait = 3000;
      std::string name = "Orvanet";
      c.SessionAdd(name);
      c.SessionPortSet("Orvanet", 5004);
      c.SetEnabled(true);
      c.SessionEnable("Orvanet", true);
      return 0;
    });
  }

  void TearDown() override {
    peers.clear();
    if (orv)
      orv->Run([this] {
        engine.reset();
        return 0;
      });
    orv.reset();
  }

  RtpmididPeer& StartPeer(const std::vector<std::string>& args) {
    peers.push_back(std::make_unique<RtpmididPeer>(*hosts, "peer", args));
    EXPECT_TRUE(peers.back()->Wait("^READY", 60s)) << peers.back()->Output();
    return *peers.back();
  }
  void Connect(const std::string& id, uint16_t port) {
    const std::string address = hosts->Address("peer");
    orv->Run([&] {
      return engine->controller->SessionPeerConnectManual("Orvanet", "Box", address, port, id);
    });
  }
  void Disconnect(const std::string& id) {
    orv->Run([&] { return engine->controller->SessionPeerDisconnect("Orvanet", id); });
  }

  // Notes, a controller and a SysEx under 4 KiB, each way, each arriving whole and once.
  void ExchangeMidi(RtpmididPeer& peer) {
    const tBytes ours[] = {Hex("90 40 7F"), Hex("B0 07 64"), Sysex(1000, 3), Hex("80 40 00")};
    for (const auto& m : ours) {
      ASSERT_TRUE(engine->driver->Write("Orvanet", m));
      EXPECT_TRUE(peer.Wait(Printed(m))) << peer.Output().substr(0, 4000);
    }
    EXPECT_EQ(peer.Count(Printed(ours[0])), 1);
    const tBytes theirs[] = {Hex("90 3C 40"), Hex("B0 01 20"), Sysex(2000, 5), Hex("80 3C 00")};
    const size_t before = engine->driver->WaitPlayed("Orvanet", 0).size();
    for (const auto& m : theirs) peer.Send(m);
    const auto played = engine->driver->WaitPlayed("Orvanet", before + 4);
    ASSERT_EQ(played.size(), before + 4);
    for (size_t i = 0; i < 4; ++i) EXPECT_EQ(played[before + i], theirs[i]) << i;
  }

  std::unique_ptr<TTestHosts> hosts;
  std::unique_ptr<HostThread> orv;
  std::unique_ptr<ControllerHarness> engine;
  std::vector<std::unique_ptr<RtpmididPeer>> peers;
};

} // namespace

TEST_F(RtpmididInterop, PeerInvitesTheSession) {
  auto& peer = StartPeer({"connect", "Box", hosts->Address("orv"), "5004", "--once"});
  ASSERT_TRUE(peer.Wait("^CONNECTED Orvanet")) << peer.Output();
  ASSERT_TRUE(engine->events.WaitFor("activated Orvanet {Box} Box"));
  ExchangeMidi(peer);
  // Our BY (on both ports) ends the peer's session.
  Disconnect("{Box}");
  EXPECT_TRUE(peer.Wait("^DISCONNECTED Orvanet", 30s)) << peer.Output();
}

TEST_F(RtpmididInterop, SessionInvitesThePeer) {
  auto& peer = StartPeer({"serve", "Box", "5008"});
  Connect("{M}", 5008);
  ASSERT_TRUE(engine->events.WaitFor("activated Orvanet {M} Box"));
  ASSERT_TRUE(peer.Wait("^CONNECTED Orvanet")) << peer.Output();
  ExchangeMidi(peer);
  Disconnect("{M}");
  EXPECT_TRUE(peer.Wait("^DISCONNECTED Orvanet", 30s)) << peer.Output();
}

TEST_F(RtpmididInterop, ManualParticipantReconnectsAfterThePeerRestarts) {
  auto* peer = &StartPeer({"serve", "Box", "5008"});
  Connect("{M}", 5008);
  ASSERT_TRUE(engine->events.WaitFor("activated Orvanet {M} Box"));
  ASSERT_TRUE(peer->Wait("^CONNECTED Orvanet")) << peer->Output();
  peer->Quit(); // says BY and ends
  ASSERT_TRUE(engine->events.WaitFor("inactivated Orvanet {M}"));
  peer = &StartPeer({"serve", "Box", "5008"});
  EXPECT_TRUE(engine->events.WaitCount("activated Orvanet {M} Box", 2, 60s));
  ASSERT_TRUE(peer->Wait("^CONNECTED Orvanet")) << peer->Output();
  ASSERT_TRUE(engine->driver->Write("Orvanet", Hex("90 41 7F")));
  EXPECT_TRUE(peer->Wait(Printed(Hex("90 41 7F")))) << peer->Output();
}

// Idle sessions both ways at once: the peer as initiator syncs every 25 s and
// must not be dropped by us; as responder it drops a peer 60 s after its last
// sync, so our own synchronisation must keep going.
TEST_F(RtpmididInterop, IdleSessionsSurviveBothWays) {
  auto& initiator = StartPeer({"connect", "Caller", hosts->Address("orv"), "5004", "--once"});
  auto& responder = StartPeer({"serve", "Box", "5008"});
  Connect("{M}", 5008);
  ASSERT_TRUE(initiator.Wait("^CONNECTED Orvanet")) << initiator.Output();
  ASSERT_TRUE(responder.Wait("^CONNECTED Orvanet")) << responder.Output();
  ASSERT_TRUE(engine->events.WaitFor("activated Orvanet {Caller} Caller"));
  ASSERT_TRUE(engine->events.WaitFor("activated Orvanet {M} Box"));
  // 150 s of silence: nobody's session may end meanwhile.
  EXPECT_FALSE(responder.Wait("^(DISCONNECTED|FAILED)", 150s)) << responder.Output();
  EXPECT_EQ(initiator.Count("^(DISCONNECTED|FAILED)"), 0) << initiator.Output();
  EXPECT_EQ(engine->events.Count("inactivated"), 0u);
  EXPECT_EQ(engine->events.Count("removed"), 0u);
  // And both still carry MIDI.
  ASSERT_TRUE(engine->driver->Write("Orvanet", Hex("90 42 7F")));
  EXPECT_TRUE(initiator.Wait(Printed(Hex("90 42 7F")))) << initiator.Output();
  EXPECT_TRUE(responder.Wait(Printed(Hex("90 42 7F")))) << responder.Output();
}

// A burst of 1,000 notes written at once reaches a peer with a default
// socket receive buffer whole and in order.
TEST_F(RtpmididInterop, BurstOfNotesArrivesWholeAndInOrder) {
  auto& peer = StartPeer({"serve", "Box", "5008"});
  Connect("{M}", 5008);
  ASSERT_TRUE(engine->events.WaitFor("activated Orvanet {M} Box"));
  ASSERT_TRUE(peer.Wait("^CONNECTED Orvanet")) << peer.Output();
  tBytes burst;
  std::vector<std::string> expected;
  for (int i = 0; i < 1000; ++i) {
    const tBytes note = {0x90, static_cast<uint8_t>(i % 128), static_cast<uint8_t>(1 + i / 128)};
    burst.insert(burst.end(), note.begin(), note.end());
    const std::string line = Printed(note);
    expected.push_back(line.substr(1, line.size() - 2));
  }
  ASSERT_TRUE(engine->driver->Write("Orvanet", burst));
  ASSERT_TRUE(peer.Wait("^" + expected.back() + "$")) << peer.Output().substr(0, 4000);
  std::istringstream lines(peer.Output());
  std::vector<std::string> received;
  for (std::string line; std::getline(lines, line);)
    if (line.rfind("MIDI ", 0) == 0) received.push_back(line);
  EXPECT_EQ(received.size(), expected.size());
  const auto differ =
      std::mismatch(received.begin(), received.end(), expected.begin(), expected.end());
  EXPECT_TRUE(differ.first == received.end() && differ.second == expected.end())
      << "note " << (differ.second - expected.begin()) << ": got "
      << (differ.first == received.end() ? "nothing" : *differ.first);
}
