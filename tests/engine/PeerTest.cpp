/*
 * Checks single peers on a fake session: extending a peer's 32-bit timestamps with the full clock
 * and a roll-over count, putting SysEx segments back together, saying BY on shutdown, and folding
 * the control and MIDI port flags into one link state that keeps why it ended. It also checks how
 * diagnostics name a peer and which session events and bitrate changes come from activating and
 * removing peers. Each test builds its own FakeSession, so no state passes between tests.
 */
#include "EngineTestUtil.h"
#include "FakeSession.h"
#include "engine/OrvanetPeer.h"
#include "engine/SessionPacket.h"

#include <gtest/gtest.h>

using namespace orvanet;
using namespace orvanet::test;

TEST(EnginePeer, PeerTimeExtendsTimestampsAndRollsOver) {
  // The full clock carries 3 in its upper 32 bits; PeerTimeOf keeps those upper bits and puts the
  // packet's 32-bit timestamp below them.
  const int64_t full = (int64_t{3} << 32) + 123;
  auto t = PeerTimeOf(0x10, full, 0, 1000);
  EXPECT_EQ(t.time, (int64_t{3} << 32) + 0x10) << "no sync yet";
  EXPECT_EQ(t.rolls, 0);
  // With last sync and now equal, even the largest 32-bit timestamp stays under the same upper
  // part.
  EXPECT_EQ(PeerTimeOf(0xFFFFFFFF, full, 1000, 1000).time, (int64_t{3} << 32) + 0xFFFFFFFF);
  // Five days later, with no synchronisation meanwhile.
  const int64_t later = 1000 + int64_t{5} * 86400 * 10000;
  t = PeerTimeOf(5, full, 1000, later);
  // The roll-over adds one to the upper part (3 becomes 4), and the returned full time and last
  // sync are moved forward so that later calls start from them.
  EXPECT_EQ(t.time, (int64_t{4} << 32) + 5);
  EXPECT_EQ(t.rolls, 1);
  EXPECT_EQ(t.fullTime, full + (int64_t{1} << 32));
  EXPECT_EQ(t.lastSync, later);
}

TEST(EnginePeer, SysexReassembly) {
  FakeSession session;
  auto peer = session.MakePeer("{P}", "192.0.2.1", 5004);
  struct Step {
    const char* segment;
    const char* result;
  };
  // Segment markers are read from each segment's first and last byte; the result is empty until a
  // block is complete, and a cancelled block gives nothing even when a closing segment follows.
  const Step steps[] = {
      {"F0 01 02 F7", "F0 01 02 F7"}, // complete block
      {"F0 01 02 F0", ""},            // first segment
      {"F7 03 F0", ""},               // middle
      {"F7 04 F7", "F0 01 02 03 04 F7"},
      {"F7 05 F7", ""}, // a last segment with nothing begun
      {"F0 01 F0", ""},
      {"F7 02 F4", ""}, // cancelled
      {"F7 03 F7", ""},
      {"F0 01 F0", ""},
      {"F7 02 F5", "F0 01 02 F5"},
  };
  // Steps run in order on one peer, because each depends on the reassembly state left by the step
  // before it.
  for (const auto& s : steps)
    EXPECT_EQ(peer->ExecuteSysex(Hex(s.segment)), Hex(s.result)) << s.segment;
}

TEST(EnginePeer, ShutdownSaysByOnBothPortsOnlyWhenConnected) {
  FakeSession session;
  // A peer that was never connected sends nothing on shutdown.
  auto idle = session.MakePeer("{A}", "192.0.2.1", 5004);
  idle->Shutdown();
  EXPECT_TRUE(session.sent.empty());
  auto connected = session.Connected("{B}", "192.0.2.2", 5008, 0xB);
  connected->Shutdown();
  // Control port first, then the MIDI port: some peers end a session only
  // when both ports are told.
  ASSERT_EQ(session.sent.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    const auto& by = session.sent[i];
    EXPECT_EQ(by.midi, i == 1);
    EXPECT_EQ(by.address, "192.0.2.2");
    // The MIDI port is the control port plus one: 5008 gives 5009.
    EXPECT_EQ(by.port, i == 0 ? 5008 : 5009);
    // A BY packet is 16 bytes; its sender SSRC is the session's own.
    ASSERT_EQ(by.bytes.size(), 16u);
    EXPECT_EQ(ReadSessionPacket(by.bytes).command, CMD_BY);
    EXPECT_EQ(ReadSessionPacket(by.bytes).ssrc, session.ssrc);
  }
  EXPECT_FALSE(connected->GetPortsActive());
  EXPECT_EQ(connected->Link().ended, tPeerEnd::Local);
  EXPECT_EQ(connected->Clock().latency, -1);
  for (const auto& by : session.sent) EXPECT_TRUE(by.onLoop) << "BY goes from the loop";
  // A second Shutdown on a peer that is already down sends no further BY.
  connected->Shutdown();
  EXPECT_EQ(session.sent.size(), 2u);
}

// The two ports make one state; a connection that ends forgets its
// synchronisation and keeps why it ended.
TEST(EnginePeer, PortsMoveOneConnectionState) {
  FakeSession session;
  auto peer = session.MakePeer("{A}", "192.0.2.1", 5004);
  struct Step {
    bool midi, open;
    tPeerEnd why;
    tPeerState state;
    tPeerEnd ended;
  } steps[] = {
      {false, true, tPeerEnd::Local, tPeerState::ControlOpen, tPeerEnd::None},
      {true, true, tPeerEnd::Local, tPeerState::Connected, tPeerEnd::None},
      {true, false, tPeerEnd::TimedOut, tPeerState::ControlOpen, tPeerEnd::TimedOut},
      {false, false, tPeerEnd::Local, tPeerState::Idle, tPeerEnd::Local},
      {true, true, tPeerEnd::Local, tPeerState::MidiOpen, tPeerEnd::Local},
      {false, true, tPeerEnd::Local, tPeerState::Connected, tPeerEnd::Local},
      {false, false, tPeerEnd::RemoteBye, tPeerState::MidiOpen, tPeerEnd::RemoteBye},
  };
  for (const auto& s : steps) {
    // Synchronised is set just before each row that reaches Connected; the check below needs it
    // cleared again as soon as the state leaves Connected.
    if (s.state == tPeerState::Connected) peer->SetSynchronised(true);
    if (s.midi)
      peer->SetMidiPortActive(s.open, s.why);
    else
      peer->SetCtrlPortActive(s.open, s.why);
    EXPECT_EQ(peer->Link().state, s.state);
    EXPECT_EQ(peer->Link().ended, s.ended);
    EXPECT_EQ(peer->Link().synchronised, s.state == tPeerState::Connected);
  }
  // Activated counts entries to Connected (rows 2 and 6); Inactivated counts exits from it (rows 3
  // and 7).
  EXPECT_EQ(session.CountEvents(tPeerEvent::Activated), 2);
  EXPECT_EQ(session.CountEvents(tPeerEvent::Inactivated), 2);
}

TEST(EnginePeer, DiagnosticsNameThePeer) {
  FakeSession session;
  TOrvanetPeer peer(&session, true, "{P}", true);
  peer.DiagOutput(DIAG_INFO, " a");
  peer.SetPeerIP("192.0.2.3");
  peer.SetPort(5010);
  peer.DiagOutput(DIAG_INFO, " b");
  peer.SetHostName("box");
  peer.DiagOutput(DIAG_INFO, " c");
  peer.SetDNSSDName("Box Session");
  peer.DiagOutput(DIAG_INFO, " d");
  ASSERT_GE(session.diags.size(), 4u);
  const size_t n = session.diags.size();
  // Label order: DNSSD name, else host name, else "IP(port)", else "unknown peer"; each later
  // setter changes the label of the next line.
  EXPECT_EQ(session.diags[n - 4].second, "Sess:unknown peer: a");
  EXPECT_EQ(session.diags[n - 3].second, "Sess:192.0.2.3(5010): b");
  EXPECT_EQ(session.diags[n - 2].second, "Sess:box: c");
  EXPECT_EQ(session.diags[n - 1].second, "Sess:Box Session: d");
  // Setting the control port to 5010 also sets the MIDI port to 5011.
  EXPECT_EQ(peer.fMidiPort, 5011);
}

TEST(EnginePeer, ActivationAndRemovalEvents) {
  FakeSession session;
  auto a = session.MakePeer("{A}", "192.0.2.1", 5004);
  auto b = session.MakePeer("{B}", "192.0.2.2", 5006);
  a->SetCtrlPortActive(true);
  EXPECT_EQ(session.CountEvents(tPeerEvent::Activated), 0);
  a->SetMidiPortActive(true);
  // Opening an already open MIDI port does not raise a second Activated.
  a->SetMidiPortActive(true);
  EXPECT_EQ(session.CountEvents(tPeerEvent::Activated), 1);
  // Latency is reported only once the initial sync is done, and this peer has not synchronised.
  a->NotifyLatency();
  EXPECT_EQ(session.CountEvents(tPeerEvent::Latency), 0) << "only after the initial sync";
  // Two peers without limits: no pacing; removing one recomputes before the event.
  b->fRemoteBitrate = 0;
  session.RecalcBitrate();
  // 0xFFFFFFFF is the "no pacing" bitrate: no connected peer has sent a limit.
  EXPECT_EQ(session.bitrate, 0xFFFFFFFFu);
  session.RemovePeer(a.get());
  EXPECT_EQ(session.CountEvents(tPeerEvent::Removed), 1);
  session.RemovePeer(b.get());
  EXPECT_EQ(session.bitrate, 31250u) << "no peers: the standard bitrate";
  // A removed peer that a walk still holds is harmless.
  a->DiagOutput(DIAG_INFO, " late");
  a->NotifyLatency();
  EXPECT_EQ(session.CountEvents(tPeerEvent::Removed), 2);
}
