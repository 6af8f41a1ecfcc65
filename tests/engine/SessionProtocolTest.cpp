#include "engine/SessionProtocol.h"

#include "EngineTestUtil.h"
#include "FakeSession.h"
#include "engine/ParticipantLimits.h"

#include <gtest/gtest.h>

using namespace orvanet;
using namespace orvanet::test;

namespace {

const std::string kPeerIP = "192.0.2.10";

struct EngineProtocol : ::testing::Test {
  FakeSession session;
  tSessionProtocol protocol{session};

  void Ctrl(const tBytes& d, uint16_t port = 5004, const std::string& ip = kPeerIP) {
    protocol.CtrlDatagram(d, ip, port);
  }
  void Midi(const tBytes& d, uint16_t port = 5005, const std::string& ip = kPeerIP) {
    protocol.MidiDatagram(d, ip, port);
  }
};

} // namespace

TEST_F(EngineProtocol, RefusedInvitationIsAnsweredWithNoAndAddsNothing) {
  session.checkId = "";
  Ctrl(Hex("FFFF 'IN' 00000002 CAFE0001 0000BEEF 'Remote' 00"));
  ASSERT_EQ(session.sent.size(), 1u);
  EXPECT_FALSE(session.sent[0].midi);
  EXPECT_FALSE(session.sent[0].withPeer);
  EXPECT_EQ(session.sent[0].port, 5004);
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
  Ctrl(Hex("FFFF 'IN' 00000002 CAFE0001 0000BEEF 'Remote' 00"));
  ASSERT_EQ(session.peers.Count(), 1u);
  auto peer = session.peers.Snapshot()[0];
  EXPECT_EQ(peer->PeerId(), "{ID}");
  EXPECT_EQ(peer->PeerName(), "Remote");
  EXPECT_EQ(peer->DNSSDName(), "Remote");
  EXPECT_EQ(peer->fCtrlPort, 5004);
  EXPECT_EQ(peer->fPeerSSRC, 0xBEEFu);
  EXPECT_TRUE(peer->fCtrlPortActive);
  EXPECT_TRUE(peer->fIncoming);
  EXPECT_FALSE(peer->fPersistent);
  EXPECT_EQ(peer->fPeerTimeout, 30000);
  EXPECT_EQ(session.CountEvents(tPeerEvent::Added), 1);
  ASSERT_EQ(session.sent.size(), 1u);
  EXPECT_EQ(session.sent[0].bytes, Hex("FFFF 'OK' 00000002 CAFE0001 5E55A000 'Studio' 00"));
  EXPECT_TRUE(session.sent[0].withPeer);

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
  const std::string token = HexUpper(peer->fToken, 8);
  Ctrl(Hex("FFFF 'OK' 00000002" + token + "0000BEEF 'Remote' 00"));
  EXPECT_TRUE(peer->fCtrlPortActive);
  EXPECT_EQ(peer->fPeerSSRC, 0xBEEFu);
  EXPECT_EQ(peer->PeerName(), "Remote");
  EXPECT_EQ(session.CountEvents(tPeerEvent::Added), 1);

  peer->fPeerSequence = 77;
  peer->fLastSync = 5;
  // The MIDI-port answer may come from the peer's control port (port + 1 rule).
  Midi(Hex("FFFF 'OK' 00000002" + token + "0000BEEF 'Remote' 00"), 5004);
  EXPECT_TRUE(peer->GetPortsActive());
  EXPECT_EQ(peer->fPeerSequence, 0xFFFFFFFFu);
  EXPECT_EQ(peer->fLastSync, 0);
  EXPECT_EQ(session.CountEvents(tPeerEvent::Activated), 1);

  // An OK with an unknown token.
  Ctrl(Hex("FFFF 'OK' 00000002 00000000 0000BEEF 'Remote' 00"));
  EXPECT_TRUE(session.HasDiag(" Remote-side accepted connection on control-port, but we don't "
                              "know the peer: Remote 192.0.2.10(5004)"));
  EXPECT_TRUE(session.sent.empty());
}

TEST_F(EngineProtocol, RejectionShutsThePeerDownWithAWarning) {
  session.threads = true;
  auto peer = session.MakePeer("{P}", kPeerIP, 5004);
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
  auto incoming = session.Connected("{B}", kPeerIP, 6004, 0xB, false);
  Ctrl(Hex("FFFF 'BY' 00000002 00000000 0000000A"), 5004);
  EXPECT_FALSE(persistent->fCtrlPortActive);
  EXPECT_FALSE(persistent->fMidiPortActive);
  EXPECT_EQ(session.peers.Count(), 2u);
  EXPECT_EQ(session.CountEvents(tPeerEvent::Inactivated), 1);
  // BY on the MIDI port of the incoming peer removes it.
  Midi(Hex("FFFF 'BY' 00000002 00000000 0000000B"), 6005);
  EXPECT_EQ(session.peers.Count(), 1u);
  EXPECT_EQ(session.CountEvents(tPeerEvent::Removed), 1);
  EXPECT_TRUE(session.sent.empty()) << "no reply to BY, no BY back from a closed peer";

  session.removeOnDisconnect = true;
  persistent->SetCtrlPortActive(true);
  Ctrl(Hex("FFFF 'BY' 00000002 00000000 0000000A"), 5004);
  EXPECT_EQ(session.peers.Count(), 0u);
  Ctrl(Hex("FFFF 'BY' 00000002 00000000 0000000A"), 5004);
  EXPECT_TRUE(session.HasDiag(" Remote-side closed connection on control-port, but we don't know "
                              "the peer: < unknown > 192.0.2.10(5004)"));
}

TEST_F(EngineProtocol, ClockSynchronisation) {
  auto peer = session.MakePeer("{P}", kPeerIP, 5004);
  peer->fPeerSSRC = 0xB;
  peer->fIncoming = true;
  // Not answered while the MIDI port is not active.
  Midi(BuildSyncPacket(0xB, 0, 1000, 0, 0));
  EXPECT_TRUE(session.sent.empty());
  EXPECT_TRUE(session.HasDiag(" Session not fully established yet!"));
  peer->SetCtrlPortActive(true);
  peer->SetMidiPortActive(true);

  session.ticks = 7000;
  Midi(BuildSyncPacket(0xB, 0, 1000, 0, 0));
  ASSERT_EQ(session.sent.size(), 1u);
  EXPECT_EQ(session.sent[0].bytes, BuildSyncPacket(session.ssrc, 1, 1000, 7000, 0));
  EXPECT_EQ(session.sent[0].port, 5005);
  EXPECT_EQ(peer->fFullTime, 1000);
  EXPECT_EQ(peer->fLastSync, 7000);

  // Count 2 completes the exchange that the peer started.
  session.ticks = 7300;
  Midi(BuildSyncPacket(0xB, 2, 1000, 7000, 1400));
  EXPECT_EQ(peer->fOffset, 7000 - 1200);
  EXPECT_EQ(peer->fLatency, 300);
  EXPECT_EQ(peer->fFullTime, 1400);
  EXPECT_TRUE(peer->fInitialSyncDone);
  EXPECT_EQ(session.CountEvents(tPeerEvent::Latency), 1);
  EXPECT_EQ(session.sent.size(), 1u);

  // Count 1: this side started; t1 = 1000, peer's t2 = 5000, now = 1200.
  session.ticks = 1200;
  Midi(BuildSyncPacket(0xB, 1, 1000, 5000, 0));
  EXPECT_EQ(peer->fOffset, -3900);
  EXPECT_EQ(peer->fLatency, 200);
  EXPECT_TRUE(session.HasDiag(" Latency=200"));
  ASSERT_EQ(session.sent.size(), 2u);
  EXPECT_EQ(session.sent[1].bytes, BuildSyncPacket(session.ssrc, 2, 1000, 5000, 1200));

  // Clock values at the ends of the range do not overflow.
  Midi(BuildSyncPacket(0xB, 1, 0x7FFFFFFFFFFFFFFF, 0x8000000000000000, 0));
  Midi(BuildSyncPacket(0xB, 3, 1, 2, 3));
  EXPECT_EQ(session.sent.size(), 3u) << "count 3 is ignored";
}

TEST(EngineSequenceGap, CountsLossAndDiscardsThePast) {
  struct Step {
    uint16_t s;
    int32_t gap;
    uint32_t stored;
  };
  uint32_t stored = 0xFFFFFFFF;
  const Step steps[] = {{100, 0, 100}, {101, 0, 101},        {105, 3, 105},         {104, -1, 105},
                        {60, -1, 105}, {55, 65485, 55},      {65535, 65479, 65535}, {0, 0, 0},
                        {0, -1, 0},    {65486, 65485, 65486}};
  for (const auto& st : steps) {
    EXPECT_EQ(SequenceGap(stored, st.s, 50), st.gap) << st.s;
    EXPECT_EQ(stored, st.stored) << st.s;
  }
}

TEST_F(EngineProtocol, RtpPacketsAreTrackedAndHandedToTheDecoder) {
  auto peer = session.Connected("{P}", kPeerIP, 5004, 0xB);
  peer->fFullTime = int64_t{3} << 32;
  const auto rtp = [](uint16_t seq) {
    return BuildMidiRtpPacket(97, seq, 0x10, 0xB, Hex("90 3C 40"));
  };
  Midi(rtp(100));
  Midi(rtp(101));
  Midi(rtp(105));
  Midi(rtp(104));
  ASSERT_EQ(session.decoded.size(), 3u);
  EXPECT_EQ(session.decoded[0].second, (int64_t{3} << 32) + 0x10);
  EXPECT_EQ(peer->fLostPackets, 3);
  ASSERT_EQ(session.CountEvents(tPeerEvent::LostPackets), 1);
  EXPECT_TRUE(session.HasDiag(" Sequence-num expected: 102, got: 105 - packet-loss: 3 packets"));
  EXPECT_TRUE(session.HasDiag(" Sequence-num expected: 106, got: 104 considered in the past: "
                              "discarding"));

  // Unknown sender, inactive peer, foreign header.
  Midi(BuildMidiRtpPacket(97, 1, 0, 0xC, Hex("90 3C 40")));
  EXPECT_TRUE(session.HasDiag(" Received RTP-data for unknown peer: 192.0.2.10(5005)"));
  peer->SetCtrlPortActive(false);
  Midi(rtp(106));
  EXPECT_TRUE(session.HasDiag(" Received RTP-data for inactive peer"));
  EXPECT_EQ(session.decoded.size(), 3u);
  EXPECT_EQ(peer->fPeerSequence, 105u);
}

TEST_F(EngineProtocol, FeedbackAndBitrateLimit) {
  auto peer = session.Connected("{P}", kPeerIP, 5004, 0xB);
  peer->fPeerTimeout = 1000;
  Ctrl(BuildFeedbackPacket(0xB, 0x12));
  EXPECT_EQ(peer->fPeerTimeout, 30000);
  EXPECT_TRUE(session.HasDiag(" Received feedback from peer: (120000)"));
  Ctrl(BuildFeedbackPacket(0xC, 0x12));
  EXPECT_TRUE(session.HasDiag(" Received feedback from unknown peer: 192.0.2.10(5004)"));

  session.RecalcBitrate();
  EXPECT_EQ(session.bitrate, 0xFFFFFFFFu) << "a peer without a limit";
  Ctrl(BuildLimitPacket(0xB, 9600));
  EXPECT_EQ(peer->fRemoteBitrate, 9600u);
  EXPECT_EQ(session.bitrate, 9600u);
  Midi(BuildLimitPacket(0xB, 4800), 5005);
  EXPECT_EQ(session.bitrate, 4800u);
  EXPECT_TRUE(session.HasDiag("Sess:Sess: Bitrate Limit=4800"));

  peer->SetMidiPortActive(false);
  Ctrl(BuildLimitPacket(0xB, 100));
  EXPECT_EQ(session.bitrate, 4800u);
  EXPECT_TRUE(session.HasDiag(" Received Limit - Session not fully established yet!"));
  EXPECT_TRUE(session.sent.empty());
}

TEST_F(EngineProtocol, TimerDropsSilentPeersOnePerTick) {
  auto persistent = session.Connected("{A}", kPeerIP, 5004, 0xA);
  auto incoming = session.Connected("{B}", kPeerIP, 6004, 0xB, false);
  for (int tick = 0; tick < 29; ++tick) protocol.OnTimer();
  EXPECT_EQ(session.peers.Count(), 2u);
  protocol.OnTimer(); // 30 s: the last peer in the list goes first
  EXPECT_EQ(session.peers.Count(), 1u);
  EXPECT_EQ(session.CountEvents(tPeerEvent::Removed), 1);
  EXPECT_TRUE(persistent->GetPortsActive());
  protocol.OnTimer(); // the persistent one stays in the list, disconnected
  EXPECT_EQ(session.peers.Count(), 1u);
  EXPECT_FALSE(persistent->fCtrlPortActive);
  EXPECT_FALSE(persistent->fMidiPortActive);
  EXPECT_EQ(persistent->fPeerTimeout, 0);
  EXPECT_TRUE(
      session.HasDiag(" Received no MIDI-data or SYNCs within timeout - session is killed!"));
}

TEST_F(EngineProtocol, TimerSynchronisesInvitedPeersAndSendsFeedback) {
  auto invited = session.Connected("{A}", kPeerIP, 5004, 0xA);
  invited->fInitialSyncDone = true;
  auto incoming = session.Connected("{B}", kPeerIP, 6004, 0xB, false);
  incoming->fIncoming = true;
  incoming->fInitialSyncDone = true;
  for (int tick = 0; tick < 25; ++tick) {
    invited->ResetTimeout(30000);
    incoming->ResetTimeout(30000);
    protocol.OnTimer();
  }
  ASSERT_EQ(session.sent.size(), 2u) << "a CK at 10 s and at 20 s, to the invited peer only";
  for (const auto& s : session.sent) {
    EXPECT_TRUE(s.midi);
    EXPECT_EQ(s.port, 5005);
    EXPECT_EQ(s.bytes, BuildSyncPacket(session.ssrc, 0, 100000, 0, 0));
  }

  session.sent.clear();
  incoming->fPeerSequence = 0x1A;
  protocol.OnTimer();
  protocol.OnTimer();
  ASSERT_EQ(session.sent.size(), 1u) << "feedback only when something new arrived";
  EXPECT_EQ(session.sent[0].bytes, BuildFeedbackPacket(session.ssrc, 0x1A));
  EXPECT_EQ(session.sent[0].port, 6004);
  EXPECT_TRUE(session.HasDiag(" Sending Receiver Feedback on control-port: 001A"));
}

namespace {

tBytes Invitation(uint32_t ssrc, const std::string& name) {
  return BuildSessionPacket(CMD_IN, 0xCAFE0001, ssrc, name);
}

size_t CountReplies(const FakeSession& s, uint16_t command) {
  size_t n = 0;
  for (const auto& p : s.sent) n += PacketCommand(p.bytes) == command;
  return n;
}

} // namespace

TEST_F(EngineProtocol, IncomingPeersAreBoundedAndHalfOpenOnesExpire) {
  // 12,000 invitations on the control port only, then 3,000 complete ones,
  // all from one host.
  for (uint32_t i = 0; i < 12000; ++i)
    Ctrl(Invitation(0x10000 + i, "Half " + std::to_string(i)), static_cast<uint16_t>(10000 + i));
  EXPECT_EQ(session.peers.Count(), kMaxIncomingPeersPerAddress);
  EXPECT_EQ(CountReplies(session, CMD_NO), 12000 - kMaxIncomingPeersPerAddress);
  EXPECT_TRUE(
      session.HasDiag(" New incoming peer rejected, too many peers from one address (16): Half 16 "
                      "192.0.2.10(10016)"));
  for (uint32_t i = 0; i < 3000; ++i) {
    const auto port = static_cast<uint16_t>(30000 + 2 * i);
    Ctrl(Invitation(0x90000 + i, "Full"), port);
    Midi(Invitation(0x90000 + i, "Full"), port + 1);
  }
  EXPECT_EQ(session.peers.Count(), kMaxIncomingPeersPerAddress);
  // A persistent peer the user set up at that address is not counted.
  session.Connected("{M}", kPeerIP, 5004, 0xA);

  // Ten seconds later the half-open ones are gone, the persistent one stays.
  session.ticks += kHalfOpenTimeout - 1;
  protocol.OnTimer();
  EXPECT_EQ(session.peers.Count(), kMaxIncomingPeersPerAddress + 1);
  session.ticks += 1;
  protocol.OnTimer();
  ASSERT_EQ(session.peers.Count(), 1u);
  EXPECT_EQ(session.peers.Snapshot()[0]->PeerId(), "{M}");
  EXPECT_EQ(session.CountEvents(tPeerEvent::Removed),
            static_cast<int>(kMaxIncomingPeersPerAddress));
  EXPECT_TRUE(session.HasDiag(" No invitation on midi-port within 10 s - incoming peer dropped"));
  EXPECT_EQ(CountReplies(session, CMD_BY), 0u) << "no reply to a half-open peer";

  // Complete invitations are taken again and do not expire.
  Ctrl(Invitation(0x77, "Full"), 40000);
  Midi(Invitation(0x77, "Full"), 40001);
  ASSERT_EQ(session.peers.Count(), 2u);
  session.ticks += 2 * kHalfOpenTimeout;
  protocol.OnTimer();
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
  EXPECT_TRUE(session.HasDiag(" New incoming peer rejected, session full (256 peers): P "
                              "10.0.1.57(5004)"));
  // A peer already in the session may invite itself again.
  Ctrl(Invitation(1, "P"), 5004, "10.0.0.1");
  EXPECT_EQ(PacketCommand(session.sent.back().bytes), CMD_OK);
}

TEST_F(EngineProtocol, NamesFromTheNetworkAreCutAndCleaned) {
  const std::string longName = "Evil\n\x1b[2J" + std::string(17000, 'x');
  Ctrl(Invitation(0xBEEF, longName));
  ASSERT_EQ(session.peers.Count(), 1u);
  auto peer = session.peers.Snapshot()[0];
  const std::string cut = "Evil  [2J" + std::string(63 - 9, 'x');
  EXPECT_EQ(peer->PeerName(), cut);
  EXPECT_EQ(peer->DNSSDName(), cut);
  EXPECT_EQ(session.CountEvents(tPeerEvent::Added), 1);
  // The MIDI-port half with the same long name finds the peer.
  Midi(Invitation(0xBEEF, longName));
  EXPECT_TRUE(peer->GetPortsActive());
  for (const auto& d : session.diags) {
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
  for (uint32_t limit : {1u, kMinRemoteBitrate - 1}) {
    session.diags.clear();
    Ctrl(BuildLimitPacket(0xB, limit));
    Midi(BuildLimitPacket(0xB, limit), 5005);
    EXPECT_EQ(slow->fRemoteBitrate, 0u) << limit;
    EXPECT_EQ(session.bitrate, before) << limit;
    const std::string text = " Bitrate Limit=" + std::to_string(limit) + " ignored, below 3125";
    int reports = 0;
    for (const auto& [severity, line] : session.diags)
      if (line.find(" Bitrate Limit=") != std::string::npos) {
        EXPECT_EQ(severity, DIAG_ERROR) << line;
        EXPECT_NE(line.find(text), std::string::npos) << line;
        ++reports;
      }
    EXPECT_EQ(reports, 2) << limit;
  }
  Ctrl(BuildLimitPacket(0xB, kMinRemoteBitrate));
  EXPECT_EQ(session.bitrate, kMinRemoteBitrate);
}
