/*
 * Drives the session protocol with raw control-port and MIDI-port datagrams and with one-second
 * timer ticks, then checks the actions it decides and what they do once applied to a fake session.
 * The fixture applies every decision before returning it, so each step starts from the peer list,
 * port flags, clock and sent packets that the steps before it left behind. The tests cover
 * invitations in both directions, BY, clock sync, RTP sequence tracking and header checks,
 * feedback, bitrate limits, timeouts, caps on peers, and long scenarios against a simulated remote
 * peer.
 */
#include "engine/SessionProtocol.h"

#include "EngineTestUtil.h"
#include "FakeSession.h"
#include "engine/ParticipantLimits.h"
#include "engine/SequenceTracker.h"

#include <gtest/gtest.h>
#include <utility>

using namespace orvanet;
using namespace orvanet::test;

namespace {

const std::string kPeerIP = "192.0.2.10";

using K = tSessionAction::tKind;

// The decisions' actions are applied to the fake session as the real one
// applies them, so that a scenario goes on from their outcome; each step
// hands back what was decided.
struct EngineProtocol : ::testing::Test {
  FakeSession session;
  // The protocol decides against this same session, so the actions applied by Applied change what
  // the next datagram finds.
  tSessionProtocol protocol{session};

  tSessionActions Applied(tSessionActions actions) {
    // Actions are applied before their view is copied: the view points into the datagram passed to
    // CtrlDatagram or MidiDatagram, which the caller owns.
    ApplySessionActions(actions, session);
    for (auto& a : actions)
      if (!a.view.empty()) { // the datagram goes with the call
        // Copying keeps the bytes readable after that datagram is gone, which happens at the end
        // of the Ctrl or Midi call when a temporary is passed.
        a.bytes.assign(a.view.begin(), a.view.end());
        a.view = {};
      }
    return actions;
  }
  tSessionActions Ctrl(const tBytes& d, uint16_t port = 5004, const std::string& ip = kPeerIP) {
    tSessionActions actions;
    protocol.CtrlDatagram(d, ip, port, session.ticks, actions);
    return Applied(std::move(actions));
  }
  tSessionActions Midi(const tBytes& d, uint16_t port = 5005, const std::string& ip = kPeerIP) {
    tSessionActions actions;
    protocol.MidiDatagram(d, ip, port, session.ticks, actions);
    return Applied(std::move(actions));
  }
  tSessionActions Tick() {
    tSessionActions actions;
    protocol.OnTimer(session.ticks, actions);
    return Applied(std::move(actions));
  }
};

std::vector<K> Kinds(const tSessionActions& actions) {
  std::vector<K> kinds;
  for (const auto& a : actions) kinds.push_back(a.kind);
  return kinds;
}

} // namespace

// What each kind of datagram decides for a connected peer we invited.
TEST_F(EngineProtocol, EachDatagramDecidesItsActions) {
  // A peer we invited, fully connected, whose SSRC is 0xA; each case's packets carry that SSRC
  // unless the case is about a stranger.
  auto peer = session.Connected("{A}", kPeerIP, 5004, 0xA);
  struct Case {
    const char* name;
    bool midi;
    tBytes datagram;
    std::vector<K> kinds;
  } cases[] = {
      {"feedback", false, BuildFeedbackPacket(0xA, 1), {K::UpdatePeer, K::PeerDiag}},
      {"limit", false, BuildLimitPacket(0xA, 9600), {K::UpdatePeer, K::RecalcBitrate, K::PeerDiag}},
      {"CK 0", true, BuildSyncPacket(0xA, 0, 1000, 0, 0), {K::UpdatePeer, K::SendMidi}},
      {"CK 1",
       true,
       BuildSyncPacket(0xA, 1, 1000, 2000, 0),
       {K::SendMidi, K::UpdatePeer, K::Notify, K::PeerDiag}},
      {"CK 2", true, BuildSyncPacket(0xA, 2, 1, 2, 3), {K::UpdatePeer, K::Notify, K::PeerDiag}},
      {"RTP",
       true,
       BuildMidiRtpPacket(97, 1, 0x10, 0xA, Hex("90 3C 40")),
       {K::Diag, K::UpdatePeer, K::PeerDiag, K::Deliver}},
      {"RTP of a stranger",
       true,
       BuildMidiRtpPacket(97, 1, 0x10, 0xC, Hex("90 3C 40")),
       {K::Diag, K::Diag}},
      {"OK of a stranger", false, Hex("FFFF 'OK' 00000002 00000000 0000000C"), {K::Diag}},
      {"BY", false, Hex("FFFF 'BY' 00000002 00000000 0000000A"), {K::UpdatePeer, K::PeerDiag}},
  };
  // The cases share one peer, so their order matters: BY comes last because it closes the
  // connection.
  for (const auto& c : cases) {
    const auto actions = c.midi ? Midi(c.datagram) : Ctrl(c.datagram);
    EXPECT_EQ(Kinds(actions), c.kinds) << c.name;
    for (const auto& a : actions) {
      // Actions that act on a peer must name the one the datagram came from, not a copy of it or
      // some other peer.
      if (a.kind == K::UpdatePeer || a.kind == K::PeerDiag || a.kind == K::Deliver) {
        EXPECT_EQ(a.peer, peer) << c.name;
      }
    }
  }
  EXPECT_FALSE(peer->GetPortsActive()) << "only applying the BY's actions closed it";
  EXPECT_EQ(session.peers.Count(), 1u) << "a persistent peer stays";
}

TEST_F(EngineProtocol, RefusedInvitationIsAnsweredWithNoAndAddsNothing) {
  // Clearing checkId makes the address check refuse the invitation.
  session.checkId = "";
  EXPECT_EQ(Kinds(Ctrl(Hex("FFFF 'IN' 00000002 CAFE0001 0000BEEF 'Remote' 00"))),
            (std::vector<K>{K::SendCtrl, K::Diag}));
  ASSERT_EQ(session.sent.size(), 1u);
  EXPECT_FALSE(session.sent[0].midi);
  EXPECT_FALSE(session.sent[0].withPeer);
  EXPECT_EQ(session.sent[0].port, 5004);
  // The NO repeats the invitation's token (CAFE0001), and on the control port it carries our
  // session name.
  EXPECT_EQ(session.sent[0].bytes, Hex("FFFF 'NO' 00000002 CAFE0001 5E55A000 'Studio' 00"));
  EXPECT_EQ(session.peers.Count(), 0u);
  EXPECT_TRUE(session.HasDiag(" New incoming peer rejected due to network-config: Remote "
                              "192.0.2.10(5004)"));
  // On the MIDI port the NO carries no name.
  session.sent.clear();
  Midi(Hex("FFFF 'IN' 00000002 CAFE0001 0000BEEF 'Remote' 00"));
  ASSERT_EQ(session.sent.size(), 1u);
  EXPECT_EQ(session.sent[0].bytes, Hex("FFFF 'NO' 00000002 CAFE0001 5E55A000"));
}

TEST_F(EngineProtocol, IncomingInvitationOnBothPortsConnectsThePeer) {
  // The invitation carries token CAFE0001, sender SSRC 0xBEEF and the name "Remote".
  const auto actions = Ctrl(Hex("FFFF 'IN' 00000002 CAFE0001 0000BEEF 'Remote' 00"));
  EXPECT_EQ(Kinds(actions),
            (std::vector<K>{K::AddPeer, K::UpdatePeer, K::Notify, K::SendCtrl, K::PeerDiag}));
  ASSERT_EQ(session.peers.Count(), 1u);
  EXPECT_EQ(actions[0].peer, session.peers.Snapshot()[0]);
  auto peer = session.peers.Snapshot()[0];
  EXPECT_EQ(peer->PeerId(), "{ID}");
  EXPECT_EQ(peer->PeerName(), "Remote");
  EXPECT_EQ(peer->DNSSDName(), "Remote");
  EXPECT_EQ(peer->fCtrlPort, 5004);
  EXPECT_EQ(peer->fPeerSSRC, 0xBEEFu);
  EXPECT_TRUE(peer->CtrlPortActive());
  EXPECT_TRUE(peer->Link().incoming);
  EXPECT_FALSE(peer->fPersistent);
  // Peers that invited us get the longer 90,000 timeout.
  EXPECT_EQ(peer->fPeerTimeout, 90000) << "it synchronises; it need do so only once a minute";
  EXPECT_EQ(session.CountEvents(tPeerEvent::Added), 1);
  ASSERT_EQ(session.sent.size(), 1u);
  EXPECT_EQ(session.sent[0].bytes, Hex("FFFF 'OK' 00000002 CAFE0001 5E55A000 'Studio' 00"));
  EXPECT_TRUE(session.sent[0].withPeer);

  // The MIDI-port half finds the peer on the same address and completes it.
  Midi(Hex("FFFF 'IN' 00000002 CAFE0001 0000BEEF 'Remote' 00"), 5005);
  EXPECT_TRUE(peer->GetPortsActive());
  EXPECT_EQ(peer->fMidiPort, 5005);
  EXPECT_EQ(session.CountEvents(tPeerEvent::Activated), 1);
  ASSERT_EQ(session.sent.size(), 2u);
  EXPECT_TRUE(session.sent[1].midi);
  EXPECT_EQ(session.sent[1].bytes, Hex("FFFF 'OK' 00000002 CAFE0001 5E55A000 'Studio' 00"));

  // The same invitation again: answered with OK, logged as a warning, no new peer.
  Ctrl(Hex("FFFF 'IN' 00000002 CAFE0001 0000BEEF 'Remote' 00"));
  EXPECT_EQ(session.peers.Count(), 1u);
  EXPECT_EQ(session.sent.size(), 3u);
  EXPECT_TRUE(session.HasDiag(" Already connected peer on control-port tried to connect again"));
}

TEST_F(EngineProtocol, InvitationsThatCannotBeTakenGetNoReply) {
  // MIDI port without an earlier control-port invitation.
  Midi(Hex("FFFF 'IN' 00000002 CAFE0001 0000BEEF 'Remote' 00"));
  EXPECT_TRUE(session.HasDiag(" Incoming peer on midi-port, but no prior connection on "
                              "control-port: Remote 192.0.2.10(5005)"));
  // Version 1.
  Ctrl(Hex("FFFF 'IN' 00000001 CAFE0001 0000BEEF 'Remote' 00"));
  EXPECT_TRUE(
      session.HasDiag(" Unsupported version of Apple-session-protocol: 1 192.0.2.10(5004)"));
  Midi(Hex("FFFF 'IN' 00000003 CAFE0001 0000BEEF"));
  EXPECT_TRUE(
      session.HasDiag(": Unsupported version of Apple-session-protocol: 3 192.0.2.10(5005)"));
  EXPECT_TRUE(session.sent.empty());
  EXPECT_EQ(session.peers.Count(), 0u);
}

TEST_F(EngineProtocol, UnnamedInvitationIsNamedByItsSender) {
  // Without a name the peer is named "address:port" from the sender.
  Ctrl(Hex("FFFF 'IN' 00000002 CAFE0001 0000BEEF"), 6000);
  ASSERT_EQ(session.peers.Count(), 1u);
  auto peer = session.peers.Snapshot()[0];
  EXPECT_EQ(peer->PeerName(), "192.0.2.10:6000");
  // Its MIDI-port invitation is named by the control port (its port minus 1).
  Midi(Hex("FFFF 'IN' 00000002 CAFE0001 0000BEEF"), 6001);
  EXPECT_TRUE(peer->GetPortsActive());
}

TEST_F(EngineProtocol, AcceptanceOfOurInvitationOnBothPorts) {
  auto peer = session.MakePeer("{P}", kPeerIP, 5004);
  // The OK must echo the token of our own invitation, written as 8 hex digits.
  const std::string token = HexUpper(peer->fToken, 8);
  Ctrl(Hex("FFFF 'OK' 00000002" + token + "0000BEEF 'Remote' 00"));
  EXPECT_TRUE(peer->CtrlPortActive());
  EXPECT_EQ(peer->fPeerSSRC, 0xBEEFu);
  EXPECT_EQ(peer->PeerName(), "Remote");
  EXPECT_EQ(session.CountEvents(tPeerEvent::Added), 1);

  // The values set here must be reset when the MIDI port becomes active.
  peer->fPeerSequence = 77;
  peer->SetClock({.lastSync = 5});
  // The MIDI-port answer may come from the peer's control port (port + 1 rule).
  Midi(Hex("FFFF 'OK' 00000002" + token + "0000BEEF 'Remote' 00"), 5004);
  EXPECT_TRUE(peer->GetPortsActive());
  // 0xFFFFFFFF marks "no sequence number seen yet", and lastSync 0 means no sync yet.
  EXPECT_EQ(peer->fPeerSequence, 0xFFFFFFFFu);
  EXPECT_EQ(peer->Clock().lastSync, 0);
  EXPECT_EQ(session.CountEvents(tPeerEvent::Activated), 1);

  // An OK with an unknown token.
  Ctrl(Hex("FFFF 'OK' 00000002 00000000 0000BEEF 'Remote' 00"));
  EXPECT_TRUE(session.HasDiag(" Remote-side accepted connection on control-port, but we don't "
                              "know the peer: Remote 192.0.2.10(5004)"));
  EXPECT_TRUE(session.sent.empty());
}

TEST_F(EngineProtocol, RejectionShutsThePeerDownWithAWarning) {
  session.threads = true;
  // The last argument makes a non-persistent peer; unlike the persistent one in
  // RefusedPersistentPeerKeepsItsThreadForTheNextTry, its NO stops its thread and disables it.
  auto peer = session.MakePeer("{P}", kPeerIP, 5004, false);
  peer->Startup();
  Ctrl(Hex("FFFF 'NO' 00000002" + HexUpper(peer->fToken, 8) + "0000BEEF"));
  ASSERT_EQ(session.warnings.size(), 1u);
  EXPECT_EQ(session.warnings[0].first, "Connection failed");
  EXPECT_EQ(session.warnings[0].second, "192.0.2.10:5004 has rejected the connection request.");
  EXPECT_EQ(session.threadsStopped, 1);
  EXPECT_FALSE(peer->fEnabled);
  EXPECT_EQ(session.peers.Count(), 1u) << "the peer stays in the list";
  Midi(Hex("FFFF 'NO' 00000002 12345678 0000BEEF"));
  EXPECT_TRUE(session.HasDiag(" Remote-side rejected connection on midi-port, but we don't know "
                              "the peer 192.0.2.10(5005)"));
}

TEST_F(EngineProtocol, EndOfSessionKeepsPersistentPeersUnlessConfigured) {
  auto persistent = session.Connected("{A}", kPeerIP, 5004, 0xA);
  // The trailing false makes this peer non-persistent, which is why a BY removes it.
  auto incoming = session.Connected("{B}", kPeerIP, 6004, 0xB, false);
  Ctrl(Hex("FFFF 'BY' 00000002 00000000 0000000A"), 5004);
  EXPECT_EQ(persistent->Link().state, tPeerState::Idle);
  EXPECT_EQ(persistent->Link().ended, tPeerEnd::RemoteBye);
  EXPECT_EQ(session.peers.Count(), 2u);
  EXPECT_EQ(session.CountEvents(tPeerEvent::Inactivated), 1);
  // BY on the MIDI port of the incoming peer removes it.
  Midi(Hex("FFFF 'BY' 00000002 00000000 0000000B"), 6005);
  EXPECT_EQ(session.peers.Count(), 1u);
  EXPECT_EQ(session.CountEvents(tPeerEvent::Removed), 1);
  EXPECT_TRUE(session.sent.empty()) << "no reply to BY, no BY back from a closed peer";

  session.removeOnDisconnect = true;
  // Reopening the control port lets the next BY reach this peer again.
  persistent->SetCtrlPortActive(true);
  Ctrl(Hex("FFFF 'BY' 00000002 00000000 0000000A"), 5004);
  EXPECT_EQ(session.peers.Count(), 0u);
  // A BY after the peer is gone names no peer, only the sender.
  Ctrl(Hex("FFFF 'BY' 00000002 00000000 0000000A"), 5004);
  EXPECT_TRUE(session.HasDiag(" Remote-side closed connection on control-port, but we don't know "
                              "the peer: < unknown > 192.0.2.10(5004)"));
}

TEST_F(EngineProtocol, ClockSynchronisation) {
  auto peer = session.MakePeer("{P}", kPeerIP, 5004);
  peer->fPeerSSRC = 0xB;
  peer->SetIncoming(true);
  // Not answered while the MIDI port is not active.
  Midi(BuildSyncPacket(0xB, 0, 1000, 0, 0));
  EXPECT_TRUE(session.sent.empty());
  EXPECT_TRUE(session.HasDiag(" Session not fully established yet!"));
  peer->SetCtrlPortActive(true);
  peer->SetMidiPortActive(true);

  session.ticks = 7000;
  // CK count 0 is answered with count 1, carrying the peer's time 1000 and our tick count 7000.
  Midi(BuildSyncPacket(0xB, 0, 1000, 0, 0));
  ASSERT_EQ(session.sent.size(), 1u);
  EXPECT_EQ(session.sent[0].bytes, BuildSyncPacket(session.ssrc, 1, 1000, 7000, 0));
  EXPECT_EQ(session.sent[0].port, 5005);
  EXPECT_EQ(peer->Clock().fullTime, 1000);
  EXPECT_EQ(peer->Clock().lastSync, 7000);

  // Count 2 completes the exchange that the peer started.
  session.ticks = 7300;
  Midi(BuildSyncPacket(0xB, 2, 1000, 7000, 1400));
  // 7000 (our time in the count-1 reply) minus the peer's midpoint (1000 + 1400) / 2 = 1200;
  // latency is 7300 − 7000.
  EXPECT_EQ(peer->Clock().offset, 7000 - 1200);
  EXPECT_EQ(peer->Clock().latency, 300);
  EXPECT_EQ(peer->Clock().fullTime, 1400);
  EXPECT_TRUE(peer->Link().synchronised);
  EXPECT_EQ(session.CountEvents(tPeerEvent::Latency), 1);
  EXPECT_EQ(session.sent.size(), 1u);

  // Count 1: this side started; t1 = 1000, peer's t2 = 5000, now = 1200.
  session.ticks = 1200;
  Midi(BuildSyncPacket(0xB, 1, 1000, 5000, 0));
  // Offset is our midpoint minus the peer's time: (1000 + 1200) / 2 − 5000 = −3900; latency is
  // 1200 − 1000 = 200.
  EXPECT_EQ(peer->Clock().offset, -3900);
  EXPECT_EQ(peer->Clock().latency, 200);
  EXPECT_TRUE(session.HasDiag(" Latency=200"));
  ASSERT_EQ(session.sent.size(), 2u);
  EXPECT_EQ(session.sent[1].bytes, BuildSyncPacket(session.ssrc, 2, 1000, 5000, 1200));

  // Clock values at the ends of the range do not overflow.
  Midi(BuildSyncPacket(0xB, 1, 0x7FFFFFFFFFFFFFFF, 0x8000000000000000, 0));
  Midi(BuildSyncPacket(0xB, 3, 1, 2, 3));
  EXPECT_EQ(session.sent.size(), 3u) << "count 3 is ignored";
}

TEST(EngineSequenceTracker, PlaysLatePacketsAndDropsOnlyDuplicates) {
  using K = tSequenceKind;
  struct Step {
    uint16_t s;
    K kind;
    int32_t lost;
    uint32_t stored;
  };
  // Checked against a window of 50. Stored starts at 0xFFFFFFFF (nothing seen). 105 after 101
  // loses 102–104 (3); a late 103 gives one back (−1); 55 is 51 behind 106, past the window; 300
  // after 106 loses 107–299 (193).
  const Step steps[] = {
      {100, K::InOrder, 0, 100},   {101, K::InOrder, 0, 101},   {105, K::Gap, 3, 105},
      {103, K::Late, -1, 105},     {103, K::Duplicate, 0, 105}, {105, K::Duplicate, 0, 105},
      {101, K::Duplicate, 0, 105}, {99, K::Late, 0, 105},    // before tracking began: never counted
      {106, K::InOrder, 0, 106},   {55, K::Late, 0, 106},    // far behind: a stray, played
      {300, K::Gap, 193, 300},     {65535, K::Late, 0, 300}, // far behind again
      {0, K::InOrder, 0, 0}, // follows the stray: the sender counts anew from there
      {65535, K::Duplicate, 0, 0}, {2, K::Gap, 1, 2},           {1, K::Late, -1, 2},
  };
  tSequenceTracker tracker;
  uint32_t stored = 0xFFFFFFFF;
  for (const auto& st : steps) {
    // Check updates stored in place; it moves only on InOrder and Gap, so late and duplicate
    // packets leave the newest number.
    const auto r = tracker.Check(stored, st.s, 50);
    EXPECT_EQ(r.kind, st.kind) << st.s;
    EXPECT_EQ(r.lost, st.lost) << st.s;
    EXPECT_EQ(stored, st.stored) << st.s;
  }
}

TEST_F(EngineProtocol, RtpPacketsAreTrackedAndHandedToTheDecoder) {
  auto peer = session.Connected("{P}", kPeerIP, 5004, 0xB);
  // The decoder's time keeps the clock's upper part and puts the 32-bit RTP timestamp 0x10 below
  // it.
  peer->SetClock({.fullTime = int64_t{3} << 32});
  const auto rtp = [](uint16_t seq) {
    return BuildMidiRtpPacket(97, seq, 0x10, 0xB, Hex("90 3C 40"));
  };
  Midi(rtp(100));
  Midi(rtp(101));
  Midi(rtp(105));
  ASSERT_EQ(session.decoded.size(), 3u);
  EXPECT_EQ(session.decoded[0].second, (int64_t{3} << 32) + 0x10);
  // 105 after 101 counts 102–104 as lost, and the gap raises one LostPackets event.
  EXPECT_EQ(peer->fLostPackets, 3);
  ASSERT_EQ(session.CountEvents(tPeerEvent::LostPackets), 1);
  EXPECT_TRUE(session.HasDiag(" Sequence-num expected: 102, got: 105 - packet-loss: 3 packets"));

  // Five days without a synchronisation: the peer's clock rolled over.
  peer->SetClock({.fullTime = int64_t{3} << 32, .lastSync = 1000});
  // Five days at 10,000 ticks a second is past 2^32 ticks, so the upper part becomes 4 and
  // lastSync moves to now.
  session.ticks = 1000 + int64_t{5} * 86400 * 10000;
  Midi(rtp(106));
  ASSERT_EQ(session.decoded.size(), 4u);
  EXPECT_EQ(session.decoded[3].second, (int64_t{4} << 32) + 0x10);
  EXPECT_EQ(peer->Clock().lastSync, session.ticks);
  EXPECT_TRUE(session.HasDiag(" clock rolled over before new sync came (lastSync: "
                              "00000000000003E8, now: "));

  // Unknown sender, inactive peer.
  Midi(BuildMidiRtpPacket(97, 1, 0, 0xC, Hex("90 3C 40")));
  EXPECT_TRUE(session.HasDiag(" Received RTP-data for unknown peer: 192.0.2.10(5005)"));
  // Closing the control port makes the peer inactive, so packet 107 is neither decoded nor
  // tracked.
  peer->SetCtrlPortActive(false);
  Midi(rtp(107));
  EXPECT_TRUE(session.HasDiag(" Received RTP-data for inactive peer"));
  EXPECT_EQ(session.decoded.size(), 4u);
  EXPECT_EQ(peer->fPeerSequence, 106u);
}

// Wi-Fi reorders packets; without a journal a dropped late note-off is a
// stuck note. Late packets are played, loss counted for the gap is given back,
// and only what was seen before is dropped.
TEST_F(EngineProtocol, ReorderedPacketsArePlayedAndOnlyDuplicatesDropped) {
  auto peer = session.Connected("{P}", kPeerIP, 5004, 0xB);
  const auto rtp = [](uint16_t seq, const char* list) {
    return BuildMidiRtpPacket(97, seq, 0x10, 0xB, Hex(list));
  };
  Midi(rtp(5, "90 3C 40"));
  Midi(rtp(7, "90 3E 40"));
  // Packet 6 gives back the one loss counted for the gap 5 to 7; that change raises the second
  // LostPackets event.
  Midi(rtp(6, "80 3C 00")); // the note-off, overtaken on the way
  Midi(rtp(6, "80 3C 00")); // and a copy of it
  Midi(rtp(7, "90 3E 40"));
  ASSERT_EQ(session.decodedPackets.size(), 3u);
  EXPECT_EQ(session.decodedPackets[2], rtp(6, "80 3C 00"));
  EXPECT_EQ(peer->fLostPackets, 0);
  // Sequence 7 stays the newest, so the late 6 does not move it back.
  EXPECT_EQ(peer->fPeerSequence, 7u) << "feedback reports the newest";
  EXPECT_EQ(session.CountEvents(tPeerEvent::LostPackets), 2) << "one lost, then found";
  EXPECT_TRUE(session.HasDiag(" Sequence-num 6 arrived late: played"));
  EXPECT_TRUE(session.HasDiag(" Sequence-num 7 received before: discarding"));
}

// RFC 6295 senders set the marker bit whenever a command list follows; CSRCs,
// a header extension and padding are legal RTP. A header we cannot take is
// reported once per peer, not per packet and not never.
TEST_F(EngineProtocol, RtpHeaderVariantsArePlayedAndRefusalsReportedOnce) {
  auto peer = session.Connected("{P}", kPeerIP, 5004, 0xB);
  struct Case {
    const char* name;
    const char* datagram;
    bool played;
  } cases[] = {
      {"marker bit", "80 E1 0001 00000010 0000000B 03 903C40", true},
      {"CSRC, extension and padding",
       "B1 61 0002 00000010 0000000B 00000009 BEDE 0000 03 903E40 02 02", true},
      {"payload type 96", "80 60 0003 00000010 0000000B 03 903C40", false},
      {"version 1", "40 61 0004 00000010 0000000B 03 903C40", false},
      {"command section past the end", "80 61 0005 00000010 0000000B 05 903C40", false},
  };
  const tBytes plain = Hex("80 61 0002 00000010 0000000B 03 903E40");
  for (const auto& c : cases) {
    const size_t before = session.decodedPackets.size();
    Midi(Hex(c.datagram));
    EXPECT_EQ(session.decodedPackets.size(), before + (c.played ? 1 : 0)) << c.name;
  }
  ASSERT_EQ(session.decodedPackets.size(), 2u);
  // The decoder gets a plain header with the marker cleared, followed by the same command section,
  // as if the sender had used no extras.
  EXPECT_EQ(session.decodedPackets[1][1], 0x61);
  EXPECT_EQ(tBytes(session.decodedPackets[1].begin() + 2, session.decodedPackets[1].end()),
            tBytes(plain.begin() + 2, plain.end()))
      << "the decoder gets the command section right after a plain header";
  std::vector<std::pair<DiagLevel, std::string>> refusals;
  for (const auto& d : session.diags)
    if (d.second.find(" RTP header refused (") != std::string::npos) refusals.push_back(d);
  // Payload type 96 and version 1 are both refused, yet only the first refusal for this peer is
  // reported.
  ASSERT_EQ(refusals.size(), 1u);
  EXPECT_EQ(refusals[0].first, DIAG_ERROR);
  EXPECT_NE(refusals[0].second.find(" RTP header refused (payload type 96): its MIDI is ignored"),
            std::string::npos);
  EXPECT_TRUE(session.HasDiag(" Data received is too short for its MIDI-command-section!"));
}

TEST_F(EngineProtocol, FeedbackAndBitrateLimit) {
  auto peer = session.Connected("{P}", kPeerIP, 5004, 0xB);
  peer->fPeerTimeout = 1000;
  Ctrl(BuildFeedbackPacket(0xB, 0x12));
  // Feedback from a known peer resets its timeout to 30,000.
  EXPECT_EQ(peer->fPeerTimeout, 30000);
  EXPECT_TRUE(session.HasDiag(" Received feedback from peer: (120000)"));
  Ctrl(BuildFeedbackPacket(0xC, 0x12));
  EXPECT_TRUE(session.HasDiag(" Received feedback from unknown peer: 192.0.2.10(5004)"));

  session.RecalcBitrate();
  // The other peer has no limit, so nothing is paced.
  EXPECT_EQ(session.bitrate, 0xFFFFFFFFu) << "a peer without a limit";
  Ctrl(BuildLimitPacket(0xB, 9600));
  EXPECT_EQ(peer->fRemoteBitrate, 9600u);
  EXPECT_EQ(session.bitrate, 9600u);
  // A limit packet counts whichever port it comes on, and the newest one replaces the older limit.
  Midi(BuildLimitPacket(0xB, 4800), 5005);
  EXPECT_EQ(session.bitrate, 4800u);
  EXPECT_TRUE(session.HasDiag("Sess:Sess: Bitrate Limit=4800"));

  peer->SetMidiPortActive(false);
  Ctrl(BuildLimitPacket(0xB, 100));
  // With the MIDI port closed the peer's limit is dropped, the new limit is refused, and the
  // standard 31,250 applies again.
  EXPECT_EQ(session.bitrate, 31250u) << "its limit went with its connection";
  EXPECT_TRUE(session.HasDiag(" Received Limit - Session not fully established yet!"));
  EXPECT_TRUE(session.sent.empty());
}

TEST_F(EngineProtocol, TimerDropsSilentPeersOnePerTick) {
  auto persistent = session.Connected("{A}", kPeerIP, 5004, 0xA);
  auto incoming = session.Connected("{B}", kPeerIP, 6004, 0xB, false);
  // Each Tick is one second; both peers have the 30 s timeout and nothing arrives.
  for (int tick = 0; tick < 29; ++tick) Tick();
  EXPECT_EQ(session.peers.Count(), 2u);
  // At most one peer is dropped per tick, so the persistent one is handled on the next tick.
  Tick(); // 30 s: the last peer in the list goes first
  EXPECT_EQ(session.peers.Count(), 1u);
  EXPECT_EQ(session.CountEvents(tPeerEvent::Removed), 1);
  EXPECT_TRUE(persistent->GetPortsActive());
  Tick(); // the persistent one stays in the list, disconnected
  EXPECT_EQ(session.peers.Count(), 1u);
  EXPECT_EQ(persistent->Link().state, tPeerState::Idle);
  EXPECT_EQ(persistent->Link().ended, tPeerEnd::TimedOut);
  // A timeout of 0 marks the disconnected peer as not being timed.
  EXPECT_EQ(persistent->fPeerTimeout, 0);
  EXPECT_TRUE(
      session.HasDiag(" Received no MIDI-data or SYNCs within timeout - session is killed!"));
}

TEST_F(EngineProtocol, TimerSynchronisesInvitedPeersAndSendsFeedback) {
  auto invited = session.Connected("{A}", kPeerIP, 5004, 0xA);
  invited->SetSynchronised(true);
  auto incoming = session.Connected("{B}", kPeerIP, 6004, 0xB, false);
  incoming->SetIncoming(true);
  incoming->SetSynchronised(true);
  for (int tick = 0; tick < 25; ++tick) {
    // Timeouts are renewed each tick so that no peer is dropped while the sync timer is watched.
    invited->ResetTimeout(30000);
    incoming->ResetTimeout(30000);
    Tick();
  }
  // The peer we invited is synced every 10 s; the peer that invited us syncs us itself and gets no
  // CK.
  ASSERT_EQ(session.sent.size(), 2u) << "a CK at 10 s and at 20 s, to the invited peer only";
  for (const auto& s : session.sent) {
    EXPECT_TRUE(s.midi);
    EXPECT_EQ(s.port, 5005);
    EXPECT_EQ(s.bytes, BuildSyncPacket(session.ssrc, 0, 100000, 0, 0));
  }

  session.sent.clear();
  // A sequence number set since the last feedback; only the first of the two ticks sends feedback
  // for it.
  incoming->fPeerSequence = 0x1A;
  Tick();
  Tick();
  ASSERT_EQ(session.sent.size(), 1u) << "feedback only when something new arrived";
  EXPECT_EQ(session.sent[0].bytes, BuildFeedbackPacket(session.ssrc, 0x1A));
  EXPECT_EQ(session.sent[0].port, 6004);
  EXPECT_TRUE(session.HasDiag(" Sending Receiver Feedback on control-port: 001A"));
}

// Scenarios of sessions that must hold with real peers. The timer ticks once a
// second; the peer's answers are fed back as datagrams.

namespace {

const char* kIN = "FFFF 'IN' 00000002 CAFE0001 0000000A 'Remote' 00";
const char* kBY = "FFFF 'BY' 00000002 00000000 0000000A";

// An OK that echoes this peer's token, from SSRC 0xA.
std::string OkFor(const TOrvanetPeer& peer) {
  return "FFFF 'OK' 00000002" + HexUpper(peer.fToken, 8) + "0000000A 'Remote' 00";
}

tBytes Invitation(uint32_t ssrc, const std::string& name) {
  // An IN with a fixed token, the given sender SSRC and a name.
  return BuildSessionPacket(CMD_IN, 0xCAFE0001, ssrc, name);
}

size_t CountReplies(const FakeSession& s, uint16_t command) {
  size_t n = 0;
  // Compares each sent packet's two-letter command, on either port.
  for (const auto& p : s.sent) n += PacketCommand(p.bytes) == command;
  return n;
}

} // namespace

TEST_F(EngineProtocol, OurReconnectionAfterTheirsKeepsSynchronising) {
  auto peer = session.Connected("{A}", kPeerIP, 5004, 0xA);
  peer->SetDNSSDName("Remote");
  // The BY closes our connection; the other side then invites us on both ports.
  Ctrl(Hex(kBY));
  Ctrl(Hex(kIN)); // the other side invites us this time
  Midi(Hex(kIN));
  ASSERT_TRUE(peer->GetPortsActive());
  EXPECT_TRUE(peer->Link().incoming);
  Ctrl(Hex(kBY));
  Ctrl(Hex(OkFor(*peer))); // our connection thread invites again
  Midi(Hex(OkFor(*peer)));
  ASSERT_TRUE(peer->GetPortsActive());
  EXPECT_FALSE(peer->Link().incoming) << "the flag tells who initiated the connection of now";
  peer->SetSynchronised(true); // the thread's six initial CKs
  session.sent.clear();
  int syncs = 0;
  for (int tick = 0; tick < 31; ++tick) {
    Tick();
    // Each count-0 CK from our timer is answered by the simulated peer with count 1, echoing our
    // timestamp; exchange clears sent for the next tick.
    for (const auto& sent : std::exchange(session.sent, {})) {
      const auto ck = ReadSyncPacket(sent.bytes);
      if (PacketCommand(sent.bytes) != CMD_CK || ck.count != 0) continue;
      ++syncs; // the peer answers
      Midi(BuildSyncPacket(0xA, 1, static_cast<uint64_t>(ck.ts[0]), 77, 0));
    }
  }
  // 31 ticks at one CK every 10 s give at least 3 answered syncs.
  EXPECT_GE(syncs, 3);
  EXPECT_TRUE(peer->GetPortsActive());
  EXPECT_FALSE(session.HasDiag("session is killed"));
}

TEST_F(EngineProtocol, IdleSessionOfAnInitiatorSyncingOnceAMinuteHolds) {
  Ctrl(Hex(kIN));
  Midi(Hex(kIN));
  auto peer = session.peers.Snapshot().at(0);
  ASSERT_TRUE(peer->GetPortsActive());
  session.sent.clear();
  for (int second = 0; second < 600; ++second) {
    // 10,000 ticks are one second; each minute the peer starts a sync (count 0) and finishes it
    // (count 2).
    session.ticks += 10000;
    if (second % 60 == 59) {
      Midi(BuildSyncPacket(0xA, 0, 42, 0, 0));
      Midi(BuildSyncPacket(0xA, 2, 42, static_cast<uint64_t>(session.ticks), 50));
    }
    Tick();
    ASSERT_TRUE(peer->GetPortsActive()) << "dropped after " << second << " s";
  }
  // Everything we sent in ten minutes is a count-1 answer; we start no sync with a peer that
  // invited us.
  for (const auto& sent : session.sent)
    EXPECT_EQ(ReadSyncPacket(sent.bytes).count, 1) << "we only answer its synchronisation";
  // Gone silent for good: dropped in time, with BY on both ports.
  session.sent.clear();
  // Ticks stop as soon as the list is empty, so only the BYs of the drop are caught.
  for (int second = 0; second < 100 && !session.peers.Snapshot().empty(); ++second) Tick();
  EXPECT_TRUE(session.peers.Snapshot().empty());
  ASSERT_EQ(session.sent.size(), 2u);
  EXPECT_FALSE(session.sent[0].midi);
  EXPECT_TRUE(session.sent[1].midi);
  EXPECT_EQ(PacketCommand(session.sent[0].bytes), CMD_BY);
  // The same BY goes to the control port and then to the MIDI port (5005).
  EXPECT_EQ(session.sent[1].bytes, session.sent[0].bytes);
  EXPECT_EQ(session.sent[1].port, 5005);
}

TEST_F(EngineProtocol, InvitedPeerThatStopsAnsweringIsDroppedQuicklyWithBye) {
  auto peer = session.Connected("{A}", kPeerIP, 5004, 0xA);
  peer->SetSynchronised(true);
  int ticks = 0;
  tSessionActions last;
  while (peer->GetPortsActive() && ticks < 100) {
    last = Tick();
    ++ticks;
  }
  // Dropped on the 30th tick: the 30 s timeout with no sync answers.
  EXPECT_EQ(ticks, 30);
  EXPECT_EQ(Kinds(last), (std::vector<K>{K::PeerDiag, K::SayGoodbye, K::UpdatePeer}))
      << "persistent: disconnected, kept";
  std::vector<std::pair<bool, uint16_t>> byes;
  for (const auto& sent : session.sent)
    if (PacketCommand(sent.bytes) == CMD_BY) byes.emplace_back(sent.midi, sent.port);
  EXPECT_EQ(byes, (std::vector<std::pair<bool, uint16_t>>{{false, 5004}, {true, 5005}}));
}

TEST_F(EngineProtocol, BitrateFollowsThePeersConnectedNow) {
  auto a = session.Connected("{A}", kPeerIP, 5004, 0xA);
  EXPECT_EQ(session.bitrate, 0xFFFFFFFFu) << "connected, no limit";
  Ctrl(BuildLimitPacket(0xA, 5000));
  EXPECT_EQ(session.bitrate, 5000u);
  Ctrl(Hex(kBY));
  EXPECT_EQ(session.bitrate, 31250u) << "nobody connected: the standard rule again";
  // The limit is cleared with the connection, so it cannot come back when the peer reconnects.
  EXPECT_EQ(a->fRemoteBitrate, 0u);
  // Connecting again starts without the old limit.
  a->SetCtrlPortActive(true);
  a->SetMidiPortActive(true);
  EXPECT_EQ(session.bitrate, 0xFFFFFFFFu);
  // A disconnected peer's limit does not count.
  auto b = session.Connected("{B}", kPeerIP, 6004, 0xB);
  Ctrl(BuildLimitPacket(0xB, 6000), 6004);
  EXPECT_EQ(session.bitrate, 6000u);
  // Closing b's MIDI port takes its 6,000 limit out; a has no limit, hence 0xFFFFFFFF.
  b->SetMidiPortActive(false);
  EXPECT_EQ(session.bitrate, 0xFFFFFFFFu);
}

TEST_F(EngineProtocol, RefusedPersistentPeerKeepsItsThreadForTheNextTry) {
  session.threads = true;
  auto persistent = session.MakePeer("{P}", kPeerIP, 5004);
  persistent->Startup();
  Ctrl(Hex(OkFor(*persistent)));
  // The NO comes on the MIDI port after the control port was accepted.
  Midi(Hex("FFFF 'NO' 00000002" + HexUpper(persistent->fToken, 8) + "0000000A"));
  // A persistent peer keeps its connection thread and stays enabled, so the thread can try again
  // later.
  EXPECT_EQ(session.threadsStopped, 0);
  EXPECT_TRUE((persistent->Link().ended == tPeerEnd::Refused));
  EXPECT_TRUE(persistent->fEnabled);
  EXPECT_FALSE(persistent->CtrlPortActive());
  ASSERT_EQ(session.warnings.size(), 1u);
  // The control port it had accepted is closed on both ports.
  ASSERT_EQ(session.sent.size(), 2u);
  EXPECT_EQ(PacketCommand(session.sent[0].bytes), CMD_BY);
  EXPECT_FALSE(session.sent[0].midi);
  EXPECT_TRUE(session.sent[1].midi);
}

TEST_F(EngineProtocol, ClockOffsetComesFromTheQuickestRecentExchange) {
  auto peer = session.Connected("{A}", kPeerIP, 5004, 0xA);
  struct Exchange {
    int64_t t1, t2, now; // our send time, the peer's time, our receive time
    int64_t offset;      // expected afterwards
  } exchanges[] = {
      {1000, 5100, 1200, -4000}, // round trip 200: offset (1000+1200)/2 - 5100
      {2000, 6100, 2100, -4050}, // round trip 100: the better sample
      {3000, 9000, 5000, -4050}, // a delayed reply (round trip 2000) changes nothing
      {4000, 8030, 4060, -4000}, // round trip 60: the best so far
      {4000 + 610000, 8030 + 610000, 4000 + 610000 + 300,
       -3880}, // a minute later: older ones aged out
  };
  for (const auto& e : exchanges) {
    session.ticks = e.now;
    Midi(BuildSyncPacket(0xA, 1, static_cast<uint64_t>(e.t1), static_cast<uint64_t>(e.t2), 0));
    EXPECT_EQ(peer->Clock().offset, e.offset) << e.t1;
    EXPECT_EQ(peer->Clock().latency, e.now - e.t1) << "latency is the exchange's own";
  }
  // A new connection starts with no samples.
  peer->SetMidiPortActive(false);
  peer->SetMidiPortActive(true);
  session.ticks = 700000;
  Midi(BuildSyncPacket(0xA, 1, 699000, 1000, 0));
  // Reopening the MIDI port cleared the older samples, so this exchange alone sets the offset:
  // (699,000 + 700,000) / 2 − 1,000.
  EXPECT_EQ(peer->Clock().offset, 699500 - 1000);
}

TEST_F(EngineProtocol, LinkLocalPeerIsAnsweredOnItsOwnLink) {
  // A link-local IPv6 address with its interface after %.
  const std::string sender = "fe80::1%eth1";
  Ctrl(Hex(kIN), 5004, sender);
  Midi(Hex(kIN), 5005, sender);
  auto peer = session.peers.Snapshot().at(0);
  EXPECT_TRUE(peer->GetPortsActive());
  EXPECT_EQ(peer->PeerIP(), sender);
  EXPECT_EQ(peer->fPeerIpVersion, tIpVersion::IPv6);
  ASSERT_EQ(session.sent.size(), 2u);
  // Replies go to the full address, with the interface, so they leave on that link.
  for (const auto& sent : session.sent) EXPECT_EQ(sent.address, sender);
  // The directory knows addresses without their interface.
  EXPECT_EQ(session.checkedAddresses, (std::vector<std::string>{"fe80::1", "fe80::1"}));
}

TEST_F(EngineProtocol, IncomingPeersAreBoundedAndHalfOpenOnesExpire) {
  // 12,000 invitations on the control port only, then 3,000 complete ones,
  // all from one host.
  for (uint32_t i = 0; i < 12000; ++i)
    Ctrl(Invitation(0x10000 + i, "Half " + std::to_string(i)), static_cast<uint16_t>(10000 + i));
  // Each control-port invitation from the one host is a separate half-open peer; those past the
  // per-address limit get NO.
  EXPECT_EQ(session.peers.Count(), kMaxIncomingPeersPerAddress);
  EXPECT_EQ(CountReplies(session, CMD_NO), 12000 - kMaxIncomingPeersPerAddress);
  // The 17th invitation (index 16) is the first refused. The ticks do not move during the burst,
  // so this is the only report.
  EXPECT_TRUE(
      session.HasDiag(" New incoming peer rejected, too many peers from one address (16): Half 16 "
                      "192.0.2.10(10016) (1 since the last report)"));
  size_t reports = 0;
  for (const auto& d : session.diags)
    reports += d.second.find(" rejected, too many") != std::string::npos;
  EXPECT_EQ(reports, 1u) << "at most one report a second";
  for (uint32_t i = 0; i < 3000; ++i) {
    const auto port = static_cast<uint16_t>(30000 + 2 * i);
    Ctrl(Invitation(0x90000 + i, "Full"), port);
    Midi(Invitation(0x90000 + i, "Full"), port + 1);
  }
  // The complete invitations are refused too, because the half-open ones fill the address's quota.
  EXPECT_EQ(session.peers.Count(), kMaxIncomingPeersPerAddress);
  // A persistent peer the user set up at that address is not counted.
  session.Connected("{M}", kPeerIP, 5004, 0xA);

  // Ten seconds later the half-open ones are gone, the persistent one stays.
  session.ticks += kHalfOpenTimeout - 1;
  // One tick short of kHalfOpenTimeout nothing expires; the next tick removes every half-open
  // peer.
  Tick();
  EXPECT_EQ(session.peers.Count(), kMaxIncomingPeersPerAddress + 1);
  session.ticks += 1;
  Tick();
  ASSERT_EQ(session.peers.Count(), 1u);
  EXPECT_EQ(session.peers.Snapshot()[0]->PeerId(), "{M}");
  EXPECT_EQ(session.CountEvents(tPeerEvent::Removed),
            static_cast<int>(kMaxIncomingPeersPerAddress));
  EXPECT_TRUE(session.HasDiag(" No invitation on midi-port within 10 s - incoming peer dropped"));
  // Half-open peers are dropped silently: no BY goes out.
  EXPECT_EQ(CountReplies(session, CMD_BY), 0u) << "no reply to a half-open peer";

  // Complete invitations are taken again and do not expire.
  Ctrl(Invitation(0x77, "Full"), 40000);
  Midi(Invitation(0x77, "Full"), 40001);
  ASSERT_EQ(session.peers.Count(), 2u);
  // Peers with both ports open are not subject to the half-open expiry.
  session.ticks += 2 * kHalfOpenTimeout;
  Tick();
  EXPECT_EQ(session.peers.Count(), 2u);
}

TEST_F(EngineProtocol, SessionTakesAtMostItsCapOfPeers) {
  for (uint32_t i = 0; i < 300; ++i) {
    const std::string ip = "10.0." + std::to_string(i / 200) + "." + std::to_string(i % 200 + 1);
    Ctrl(Invitation(i + 1, "P"), 5004, ip);
    Midi(Invitation(i + 1, "P"), 5005, ip);
  }
  EXPECT_EQ(session.peers.Count(), kMaxSessionPeers);
  EXPECT_EQ(CountReplies(session, CMD_NO), 300 - kMaxSessionPeers);
  // Peer index 256 is the first refused: 256 − 200 = 56, +1 gives 10.0.1.57.
  EXPECT_TRUE(session.HasDiag(" New incoming peer rejected, session full (256 peers): P "
                              "10.0.1.57(5004) (1 since the last report)"));
  // One second later the report counts the 43 refusals held back plus Q's: 44.
  session.ticks += 10000;
  Ctrl(Invitation(999, "Q"), 5004, "10.0.9.9");
  EXPECT_TRUE(session.HasDiag(" New incoming peer rejected, session full (256 peers): Q "
                              "10.0.9.9(5004) (44 since the last report)"));
  // A peer already in the session may invite itself again.
  Ctrl(Invitation(1, "P"), 5004, "10.0.0.1");
  EXPECT_EQ(PacketCommand(session.sent.back().bytes), CMD_OK);
}

TEST_F(EngineProtocol, NamesFromTheNetworkAreCutAndCleaned) {
  const std::string longName = "Evil\n\x1b[2J" + std::string(17000, 'x');
  Ctrl(Invitation(0xBEEF, longName));
  ASSERT_EQ(session.peers.Count(), 1u);
  auto peer = session.peers.Snapshot()[0];
  // The newline and escape become spaces, and the name is cut to 63 characters: "Evil  [2J" (9)
  // plus 54 x.
  const std::string cut = "Evil  [2J" + std::string(63 - 9, 'x');
  EXPECT_EQ(peer->PeerName(), cut);
  EXPECT_EQ(peer->DNSSDName(), cut);
  EXPECT_EQ(session.CountEvents(tPeerEvent::Added), 1);
  // The MIDI-port half with the same long name finds the peer.
  Midi(Invitation(0xBEEF, longName));
  EXPECT_TRUE(peer->GetPortsActive());
  for (const auto& d : session.diags) {
    // Diagnostics quote the name only in its cut, cleaned form.
    EXPECT_LT(d.second.size(), 200u);
    EXPECT_EQ(d.second.find('\n'), std::string::npos);
    EXPECT_EQ(d.second.find('\x1b'), std::string::npos);
  }
}

TEST_F(EngineProtocol, BitrateLimitBelowTheFloorIsIgnored) {
  auto slow = session.Connected("{S}", kPeerIP, 5004, 0xB);
  session.Connected("{O}", "192.0.2.11", 5004, 0xC);
  session.RecalcBitrate();
  const uint32_t before = session.bitrate;
  // Reported once a second with the count, whichever port they come on.
  const auto reports = [&](uint32_t limit, uint64_t count) {
    const std::string text = " Bitrate Limit=" + std::to_string(limit) + " ignored, below 3125 (" +
                             std::to_string(count) + " since the last report)";
    int n = 0;
    for (const auto& [severity, line] : session.diags)
      if (line.find(" Bitrate Limit=") != std::string::npos) {
        EXPECT_EQ(severity, DIAG_ERROR) << line;
        EXPECT_NE(line.find(text), std::string::npos) << line;
        ++n;
      }
    return n;
  };
  // 100 limit packets below the floor within one second of ticks: only the first is reported.
  for (int i = 0; i < 50; ++i) {
    Ctrl(BuildLimitPacket(0xB, 1));
    Midi(BuildLimitPacket(0xB, 1), 5005);
  }
  EXPECT_EQ(reports(1, 1), 1);
  session.diags.clear();
  session.ticks += 10000;
  // One second later the report counts the 99 held back plus this one (100); kMinRemoteBitrate − 1
  // is still below the floor.
  Ctrl(BuildLimitPacket(0xB, kMinRemoteBitrate - 1));
  EXPECT_EQ(reports(kMinRemoteBitrate - 1, 100), 1);
  EXPECT_EQ(slow->fRemoteBitrate, 0u);
  EXPECT_EQ(session.bitrate, before);
  // A limit equal to the floor is accepted and becomes the session bitrate.
  Ctrl(BuildLimitPacket(0xB, kMinRemoteBitrate));
  EXPECT_EQ(session.bitrate, kMinRemoteBitrate);
}
