/*
 * Drives TOrvanetSessionController through the harness and checks its return codes, its event
 * lines and its diagnostic text. The tests cover session naming and port allocation, peer
 * bookkeeping, switching the controller and sessions on and off, moving off busy ports, virtual
 * port creation modes, firewall rules, datagram tracing, physical MIDI ports, queued MIDI when its
 * sender goes, and the thread count. Real loopback UDP sockets provide traffic or hold a port busy
 * where a test needs that. Ports come from TestBasePort so separate runs keep apart.
 */
#include "ControllerHarness.h"
#include "EngineTestUtil.h"
#include "common/Result.h"
#include "midi/FakeMidiDevices.h"

#include <algorithm>
#include <arpa/inet.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace orvanet;
using namespace orvanet::test;

TEST(EngineController, SessionNamesAndPorts) {
  ControllerHarness h;
  auto& c = *h.controller;
  std::string name;
  // An empty name takes the harness host name and reports that the name was changed.
  EXPECT_EQ(c.SessionAdd(name), RESULT_NAME_CHANGED);
  EXPECT_EQ(name, "STUDIO");
  name = "";
  // The next empty name gets the first free numbered form, "(1)".
  EXPECT_EQ(c.SessionAdd(name), RESULT_NAME_CHANGED);
  EXPECT_EQ(name, "STUDIO (1)");
  name = "Third";
  EXPECT_EQ(c.SessionAdd(name), RESULT_OK);
  uint16_t port = 0;
  // Sessions get default ports 5004, 5006, 5008: each uses a pair, control port and the one after
  // it, as BusyPortsMoveTheSession shows.
  for (const auto& [n, expected] : std::vector<std::pair<std::string, uint16_t>>{
           {"STUDIO", 5004}, {"STUDIO (1)", 5006}, {"Third", 5008}}) {
    EXPECT_EQ(c.SessionPortGet(n, port), RESULT_OK);
    EXPECT_EQ(port, expected) << n;
  }
  EXPECT_EQ(c.SessionPortSet("Third", 5008), RESULT_OK);
  // 5004 is held by STUDIO, so the request moves up pair by pair past every port a session holds,
  // Third's own 5008 included, and ends at 5010.
  EXPECT_EQ(c.SessionPortSet("Third", 5004), RESULT_PORT_CHANGED);
  c.SessionPortGet("Third", port);
  EXPECT_EQ(port, 5010);
  // Any different value reports PORT_CHANGED even when it is free; only the port already set gives
  // OK.
  EXPECT_EQ(c.SessionPortSet("Third", 5012), RESULT_PORT_CHANGED);
  c.SessionPortGet("Third", port);
  EXPECT_EQ(port, 5012);
  EXPECT_EQ(c.SessionPortSet("", 5012), RESULT_INVALID_ARGUMENT);
  EXPECT_EQ(c.SessionPortSet("Nope", 5012), RESULT_DOES_NOT_EXIST);

  // 51 numbered names, then none is free.
  for (int i = 2; i <= 51; ++i) {
    name = "";
    ASSERT_EQ(c.SessionAdd(name), RESULT_NAME_CHANGED);
  }
  name = "";
  // With "(1)" from before and fifty more, "(1)" to "(51)" are all taken, and the controller gives
  // up with ALREADY_EXISTS instead of trying "(52)".
  EXPECT_EQ(c.SessionAdd(name), RESULT_ALREADY_EXISTS);

  // Names must be unique among sessions; renaming a session to its own name is accepted.
  EXPECT_EQ(c.SessionNameSet("Third", "STUDIO"), RESULT_ALREADY_EXISTS);
  EXPECT_EQ(c.SessionNameSet("Third", "Third"), RESULT_OK);
  EXPECT_EQ(c.SessionNameSet("Third", "Fourth"), RESULT_OK);
  EXPECT_TRUE(c.FindSession("Fourth"));
  // A DNS-SD name is checked against session names too, so it cannot take "STUDIO".
  EXPECT_EQ(c.SessionDNSSDNameSet("Fourth", "STUDIO"), RESULT_ALREADY_EXISTS);
  EXPECT_EQ(c.SessionDNSSDNameSet("Fourth", "Bonjour Name"), RESULT_OK);
  std::string dns;
  EXPECT_EQ(c.SessionDNSSDNameGet("Fourth", dns), RESULT_OK);
  EXPECT_EQ(dns, "Bonjour Name");
  EXPECT_EQ(c.SessionRemove("Fourth"), RESULT_OK);
  EXPECT_EQ(c.SessionRemove("Fourth"), RESULT_DOES_NOT_EXIST);
}

TEST(EngineController, PeersOfASession) {
  ControllerHarness h;
  auto& c = *h.controller;
  std::string name = "S";
  c.SessionAdd(name);
  // Connecting the same id twice, an empty remote name and an unknown session are each refused
  // with their own code.
  EXPECT_EQ(c.SessionPeerConnect("S", "Other", 2, "{1}"), RESULT_OK);
  EXPECT_EQ(c.SessionPeerConnect("S", "Other", 2, "{1}"), RESULT_ALREADY_EXISTS);
  EXPECT_EQ(c.SessionPeerConnect("S", "", 2, "{2}"), RESULT_INVALID_ARGUMENT);
  EXPECT_EQ(c.SessionPeerConnect("X", "Other", 2, "{2}"), RESULT_DOES_NOT_EXIST);
  EXPECT_EQ(c.SessionPeerConnectManual("S", "Box", "192.0.2.7", 5008, "{2}"), RESULT_OK);
  uint16_t port = 0;
  EXPECT_EQ(c.SessionPeerGetPort("S", "{2}", port), RESULT_OK);
  EXPECT_EQ(port, 5008);
  int64_t latency = 0;
  EXPECT_EQ(c.SessionPeerGetLatency("S", "{2}", latency), RESULT_OK);
  // A peer that has not connected reports latency -1 and state false.
  EXPECT_EQ(latency, -1);
  bool connected = true;
  EXPECT_EQ(c.SessionPeerGetState("S", "{2}", connected), RESULT_OK);
  EXPECT_FALSE(connected);
  EXPECT_EQ(c.SessionPeersGet("S", true).size(), 2u);
  // Every peer's fields in one pass, as the getters give them one by one.
  const auto infos = c.SessionPeerInfosGet("S");
  ASSERT_EQ(infos.size(), 2u);
  for (const auto& info : infos) {
    std::string friendly, address, remote;
    ASSERT_EQ(c.SessionPeerGetFriendly("S", info.id, friendly), RESULT_OK);
    ASSERT_EQ(c.SessionPeerGetAddress("S", info.id, address), RESULT_OK);
    ASSERT_EQ(c.SessionPeerGetRemoteName("S", info.id, remote), RESULT_OK);
    ASSERT_EQ(c.SessionPeerGetPort("S", info.id, port), RESULT_OK);
    EXPECT_EQ(info.friendly, friendly);
    EXPECT_EQ(info.address, address);
    EXPECT_EQ(info.remoteName, remote);
    EXPECT_EQ(info.port, port);
    EXPECT_FALSE(info.connected);
    EXPECT_EQ(info.latency, -1);
  }
  // The manually added peer comes second, in the order the peers were added.
  EXPECT_EQ(infos[1].id, "{2}");
  EXPECT_EQ(infos[1].friendly, "Box");
  EXPECT_EQ(infos[1].port, 5008);
  // An unknown session yields an empty list rather than an error code.
  EXPECT_TRUE(c.SessionPeerInfosGet("X").empty());
  EXPECT_EQ(c.SessionPeerDisconnect("S", "{1}"), RESULT_OK);
  EXPECT_EQ(c.SessionPeerDisconnect("S", "{1}"), RESULT_DOES_NOT_EXIST);
  EXPECT_EQ(c.SessionPeersGet("S", false).size(), 1u);
  // The controller is off: no events.
  EXPECT_EQ(h.events.Count("added"), 0u);
}

TEST(EngineController, SwitchingSessionsOnAndOff) {
  ControllerHarness h;
  auto& c = *h.controller;
  const uint16_t base = TestBasePort();
  std::string a = "A", b = "B";
  c.SessionAdd(a);
  c.SessionAdd(b);
  c.SessionPortSet("A", base);
  c.SessionPortSet("B", base + 20);
  // Off: enabling a session does nothing and still succeeds.
  EXPECT_EQ(c.SessionEnable("A", true), RESULT_OK);
  bool on = true;
  c.SessionEnableGet("A", on);
  EXPECT_FALSE(on);

  // Only once the controller is on do sessions bind ports and report events.
  c.SetEnabled(true);
  EXPECT_EQ(c.SessionEnable("A", true), RESULT_OK);
  c.SessionEnableGet("A", on);
  EXPECT_TRUE(on);
  EXPECT_TRUE(h.events.WaitFor("enabled A 1"));
  // An enabled session refuses renaming and port changes with WRONG_STATE.
  EXPECT_EQ(c.SessionNameSet("A", "A2"), RESULT_WRONG_STATE);
  EXPECT_EQ(c.SessionPortSet("A", base + 2), RESULT_WRONG_STATE);
  // The diag line confirms the session bound the base port it was given.
  EXPECT_TRUE(h.diags.WaitFor("A: MIDI-service was instanciated on ports " + std::to_string(base)));
  // Warnings come through OnControllerWarning, so this one is counted in events; exactly one,
  // though a session was enabled.
  EXPECT_EQ(h.events.Count("Bonjour not instanciated."), 1u);

  // Off and on again brings back exactly the active sessions.
  c.SetEnabled(false);
  // Switching the controller off clears the runtime flag but keeps the configured one, which
  // SetEnabled(true) restores from; B was never configured on.
  EXPECT_FALSE(c.FindSession("A")->Enabled());
  EXPECT_TRUE(c.FindSession("A")->ConfigEnabled());
  c.SetEnabled(true);
  EXPECT_TRUE(c.FindSession("A")->Enabled());
  EXPECT_FALSE(c.FindSession("B")->Enabled());
  c.SessionEnable("A", false);
  // Switching a session off clears its configured flag as well.
  EXPECT_FALSE(c.FindSession("A")->ConfigEnabled());
}

TEST(EngineController, BusyPortsMoveTheSession) {
  ControllerHarness h;
  auto& c = *h.controller;
  const uint16_t base = TestBasePort();
  // Something else holds the control port.
  const int blocker = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(base);
  ASSERT_EQ(bind(blocker, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  std::string a = "A";
  c.SessionAdd(a);
  c.SessionPortSet("A", base);
  c.SetEnabled(true);
  c.SessionEnable("A", true);
  auto s = c.FindSession("A");
  EXPECT_TRUE(s->Enabled());
  // TmpPort is the port in use, Port the configured one; the move is announced once through
  // OnSessionPortChanged.
  EXPECT_EQ(s->TmpPort(), base + 2);
  EXPECT_EQ(s->Port(), base);
  EXPECT_EQ(h.events.Count("port A " + std::to_string(base + 2)), 1u);
  EXPECT_TRUE(h.diags.WaitFor("A: Ports have been temporarily changed to " +
                              std::to_string(base + 2) + " & " + std::to_string(base + 3)));
  c.SessionEnable("A", false);
  // Switching the session off returns TmpPort to the configured port.
  EXPECT_EQ(s->TmpPort(), base);
  close(blocker);
}

TEST(EngineController, VirtualPortPolicy) {
  // Per mode the test checks whether the session comes up after the driver refuses its name and
  // whether the refusal is logged: mode 1 keeps it off, mode 2 logs nothing, mode 0 comes up and
  // logs.
  for (const uint32_t mode : {0u, 1u, 2u}) {
    ControllerHarness h;
    auto& c = *h.controller;
    // The driver will refuse to create a virtual port named A.
    h.driver->state->refuse.push_back("A");
    c.SetVMCreationMode(mode);
    std::string a = "A";
    c.SessionAdd(a);
    c.SessionPortSet("A", TestBasePort());
    c.SetEnabled(true);
    c.SessionEnable("A", true);
    EXPECT_EQ(c.FindSession("A")->Enabled(), mode != 1) << mode;
    EXPECT_EQ(h.diags.Count("A: Portavix-port not created: The name for the MIDI-port you "
                            "specified is already in use!"),
              mode == 2 ? 0u : 1u)
        << mode;
  }
}

namespace {

struct FakeFirewall : IFirewall {
  tFirewallType type;
  bool admin;
  std::vector<std::string> calls;
  FakeFirewall(tFirewallType t, bool a) : type(t), admin(a) {}
  tFirewallType GetFirewallType(std::string& error) override {
    // Error text only for FIREWALL_NONE, which the first block finds in the diag line.
    error = type == FIREWALL_NONE ? "nothing to talk to" : "";
    return type;
  }
  bool IsAdministrator() override { return admin; }
  std::string AddApplicationRule(const std::string& name, const std::string& path,
                                 const std::string& description) override {
    calls.push_back("add " + name + " " + path + " " + description);
    return {};
  }
  std::string RemoveApplicationRule(const std::string& name, const std::string& path) override {
    calls.push_back("remove " + name + " " + path);
    // Removal fails every time, so the controller's error report at shutdown can be checked.
    return "denied";
  }
};

} // namespace

TEST(EngineController, FirewallAuthorisation) {
  {
    FakeFirewall fw(FIREWALL_NONE, true);
    {
      ControllerHarness h(DIAG_INFO, &fw);
      // With no firewall the controller logs the reason and makes no rule calls.
      EXPECT_EQ(h.diags.Count("[ DIAG_INFO    ]: Firewall manager: nothing to talk to"), 1u);
    }
    EXPECT_TRUE(fw.calls.empty());
  }
  {
    FakeFirewall fw(FIREWALL_ADVANCED, false);
    {
      ControllerHarness h(DIAG_INFO, &fw);
      // Without administrator rights the controller warns and touches no rule.
      EXPECT_EQ(h.diags.Count("Advanced firewall detected!"), 1u);
      EXPECT_EQ(
          h.diags.Count(
              "[ DIAG_WARNING ]: Active firewall manager and no sufficient security-credentials"),
          1u);
    }
    EXPECT_TRUE(fw.calls.empty());
  }
  {
    FakeFirewall fw(FIREWALL_STANDARD, true);
    EventLog diags;
    {
      ControllerHarness h(DIAG_INFO, &fw);
      EXPECT_EQ(h.diags.Count("Bypass configured for: /usr/sbin/orvanetsvc"), 1u);
      // Destroying the controller inside the scope, while h.diags is still alive, is what lets the
      // removal diag be read.
      h.controller.reset();
      EXPECT_EQ(h.diags.Count("Error while deactivating bypass for: /usr/sbin/orvanetsvc [denied]"),
                1u);
    }
    // One add at construction and one remove at destruction; the rule name is the file name of the
    // executable path.
    ASSERT_EQ(fw.calls.size(), 2u);
    EXPECT_EQ(
        fw.calls[0],
        "add orvanetsvc /usr/sbin/orvanetsvc Enables RTP-MIDI communication over the network");
    EXPECT_EQ(fw.calls[1], "remove orvanetsvc /usr/sbin/orvanetsvc");
  }
  std::string error;
  // The test expects SystemFirewall to find none and to answer both rule calls with the same text.
  EXPECT_EQ(SystemFirewall().GetFirewallType(error), FIREWALL_NONE);
  EXPECT_FALSE(error.empty());
  EXPECT_EQ(SystemFirewall().AddApplicationRule("x", "/x", "d"), "no firewall present");
  EXPECT_EQ(SystemFirewall().RemoveApplicationRule("x", "/x"), "no firewall present");
}

TEST(EngineController, DatagramTraceAndIgnoredDatagrams) {
  // DIAG_VERBOSE is needed for the RX and TX datagram traces below.
  ControllerHarness h(DIAG_VERBOSE);
  auto& c = *h.controller;
  const uint16_t base = TestBasePort();
  std::string s = "S";
  c.SessionAdd(s);
  c.SessionPortSet("S", base);
  c.SetEnabled(true);
  c.SessionEnable("S", true);
  const int sock = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(base);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // A 16-byte invitation: two FF bytes, the letters IN, then three 32-bit words, which the trace
  // below spells out byte by byte.
  const tBytes in = Hex("FFFF 'IN' 00000002 00000001 00000002");
  // sendto returns the byte count; 16 confirms the whole invitation left.
  ASSERT_EQ(sendto(sock, in.data(), in.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to), 16);
  sockaddr_in me{};
  socklen_t len = sizeof me;
  // The port the kernel chose for the unbound socket is needed to build the expected trace prefix.
  getsockname(sock, reinterpret_cast<sockaddr*>(&me), &len);
  const std::string from = "127.0.0.1:" + std::to_string(ntohs(me.sin_port));
  EXPECT_TRUE(h.diags.WaitFor("S: RX-CTRL:S:" + from +
                              ":Invite: FF FF 49 4E 00 00 00 02 00 00 00 01 00 00 00 02 "));
  // The check admits the sender; the OK that answers it is traced too.
  EXPECT_TRUE(h.diags.WaitFor("S: TX-CTRL:S:" + from + ":Accepted(S):"));
  close(sock);
}

TEST(EngineController, PhysicalPortsOfSessions) {
  // Built without the harness so the device list can be set in the services before the controller
  // starts.
  auto devices = std::make_shared<tFakeMidiDevices>();
  devices->AddInput("Keys");
  devices->AddOutput("Synth");
  tControllerOptions options;
  options.services = NullEngineServices();
  options.services.midiDevices = devices;
  options.raisePriority = false;
  EventLog diags;
  options.debugOutput = [&](std::string_view l) { diags.Add(std::string(l)); };
  TOrvanetSessionController c(0, "T", DIAG_INFO, "", options);
  std::string a = "A", b = "B";
  c.SessionAdd(a);
  c.SessionAdd(b);
  c.SessionPortSet("A", TestBasePort());
  // Inactive: only the name is kept.
  EXPECT_EQ(c.SessionMIDIInSet("A", "Keys"), RESULT_OK);
  // A physical input name may belong to one session only, even while that session is inactive.
  EXPECT_EQ(c.SessionMIDIInSet("B", "Keys"), RESULT_ALREADY_EXISTS);
  c.SetEnabled(true);
  c.SessionEnable("A", true);
  auto s = c.FindSession("A");
  EXPECT_TRUE(s->HasPhysicalInput());
  EXPECT_EQ(diags.Count("A: Physical MIDI-in-port activated: Keys"), 1u);
  // An output that cannot be opened: the old name stays.
  EXPECT_EQ(c.SessionMIDIOutSet("A", "Nothing"), RESULT_MIDI_PORT_FAILED);
  std::string out = "x";
  c.SessionMIDIOutGet("A", out);
  EXPECT_EQ(out, "");
  EXPECT_EQ(diags.Count("A: Physical MIDI-out-port not created: Nothing (Device ID out of range)"),
            1u);
  EXPECT_EQ(c.SessionMIDIOutSet("A", "Synth"), RESULT_OK);
  EXPECT_TRUE(s->HasPhysicalOutput());
  // The device lists change.
  c.PhysicalMidiInPortsChanged({});
  EXPECT_FALSE(s->HasPhysicalInput());
  EXPECT_FALSE(devices->IsOpen("Keys"));
  EXPECT_EQ(diags.Count("A: Physical MIDI-in-port vanished: Keys"), 1u);
  // The device comes back in lower case and is reopened, since names compare without case.
  c.PhysicalMidiInPortsChanged({"keys"});
  EXPECT_TRUE(s->HasPhysicalInput()) << "names compare without case";
  EXPECT_EQ(diags.Count("A: Physical MIDI-in-port reinstated: Keys"), 1u);
  // An empty name closes the input.
  EXPECT_EQ(c.SessionMIDIInSet("A", ""), RESULT_OK);
  EXPECT_FALSE(s->HasPhysicalInput());
  EXPECT_FALSE(devices->IsOpen("Keys"));
  EXPECT_TRUE(devices->IsOpen("Synth"));
  // Switching the session off closes the output that is still open.
  c.SessionEnable("A", false);
  EXPECT_FALSE(devices->IsOpen("Synth"));
}

// MIDI received and queued for later (senders may stamp it ahead) is played
// even when its sender goes: at its time when the sender leaves, at once when
// the session is switched off. A note-off lost there is a stuck note.
TEST(EngineController, QueuedMidiOutlivesItsSender) {
  for (const bool switchOff : {false, true}) {
    // Both paths run on a fresh harness and session.
    SCOPED_TRACE(switchOff ? "session switched off" : "peer removed");
    ControllerHarness h;
    auto& c = *h.controller;
    std::string name = "S";
    c.SessionAdd(name);
    c.SessionPortSet("S", TestBasePort());
    c.SetEnabled(true);
    c.SessionEnable("S", true);
    auto session = c.FindSession("S");
    // The peer is built by hand and marked active on both ports, so the session takes its MIDI
    // without a handshake.
    auto peer = std::make_shared<TOrvanetPeer>(session.get(), false, "{P}", false);
    peer->SetPeerIP("192.0.2.1");
    peer->SetPort(5004);
    session->AddPeer(peer);
    peer->SetCtrlPortActive(true);
    peer->SetMidiPortActive(true);
    const int64_t now = c.GetTicks();
    const int64_t ahead = switchOff ? 1000000 : 3000; // 100 s or 0.3 s
    // The note-on is stamped now and plays at once; the note-off is stamped ahead and stays
    // queued.
    session->DecodeCommandSection(*peer, BuildMidiRtpPacket(97, 1, 0, 0xB, Hex("90 3C 40")), now);
    session->DecodeCommandSection(*peer, BuildMidiRtpPacket(97, 2, 0, 0xB, Hex("80 3C 00")),
                                  now + ahead);
    // Waiting for the note-on alone ensures the note-off is still queued when its sender goes.
    ASSERT_EQ(h.driver->WaitPlayed("S", 1).size(), 1u);
    if (switchOff)
      c.SessionEnable("S", false);
    else
      session->RemovePeer(peer.get());
    const auto played = h.driver->WaitPlayed("S", 2);
    ASSERT_EQ(played.size(), 2u);
    // The second played message must be the queued note-off, in either path.
    EXPECT_EQ(played[1], Hex("80 3C 00"));
  }
}

// Sessions send on the controller's loop: switching more of them on, each
// with a connected participant it sends MIDI to, adds no thread.
TEST(EngineController, ThreadsDoNotGrowWithSendingSessions) {
  // Counts this process's threads as the entries under /proc/self/task, one per thread.
  const auto threads = [] {
    size_t n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task"))
      ++n;
    return n;
  };
  ControllerHarness h;
  auto& c = *h.controller;
  const uint16_t base = TestBasePort();
  // The participants' MIDI port, shared by all.
  const int sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(static_cast<uint16_t>(base + 101));
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(sock, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
  c.SetEnabled(true);
  size_t received = 0;
  const auto sendFromNewSession = [&](int i) {
    std::string name = "S" + std::to_string(i);
    c.SessionAdd(name);
    // Session i takes base+2i and the port after it, so ten sessions use base to base+19 and never
    // reach base+100 or base+101.
    c.SessionPortSet(name, static_cast<uint16_t>(base + 2 * i));
    ASSERT_EQ(c.SessionEnable(name, true), RESULT_OK);
    auto session = c.FindSession(name);
    ASSERT_TRUE(session && session->Enabled());
    auto peer = std::make_shared<TOrvanetPeer>(session.get(), false, "{P}", false);
    peer->SetPeerIP("127.0.0.1");
    peer->SetPort(static_cast<uint16_t>(base + 100));
    session->AddPeer(peer);
    peer->SetCtrlPortActive(true);
    peer->SetMidiPortActive(true);
    const uint8_t note[] = {0x90, 0x3C, 0x40};
    // Feeding the session's virtual port makes it send to its active peer; the poll shows this
    // session's send arrived.
    session->VirtualPortData(note, sizeof note);
    pollfd p{sock, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 30000), 1) << name << " sent nothing";
    uint8_t packet[1500];
    // Longer than the 12-byte RTP header, so the packet carries a payload.
    EXPECT_GT(recv(sock, packet, sizeof packet, 0), 12);
    ++received;
  };
  sendFromNewSession(0);
  // The baseline is taken with one session already sending, so threads the controller starts once
  // are counted; the nine later sessions must add none.
  const size_t one = threads();
  for (int i = 1; i < 10; ++i) sendFromNewSession(i);
  EXPECT_EQ(received, 10u);
  EXPECT_LE(threads(), one);
  close(sock);
}
