#include "engine/SessionProtocol.h"

#include "common/Language.h"
#include "engine/DatagramClassifier.h"
#include "engine/ParticipantLimits.h"
#include "engine/RandomDWord.h"
#include "engine/TickMath.h"

namespace orvanet {
namespace {

constexpr int32_t kPeerTimeoutMs = 30000;

std::string At(const std::string& address, uint16_t port) {
  return address + "(" + std::to_string(port) + ")";
}

// The port a peer sends its MIDI from may be its MIDI port or, for peers that
// send everything from their control port, one below it.
bool MidiPortMatches(const TOrvanetPeer& peer, uint16_t port) {
  const uint32_t midi = peer.fMidiPort;
  return midi == port || midi == uint32_t{port} + 1;
}

} // namespace

int32_t SequenceGap(uint32_t& stored, uint16_t s, int32_t limit) {
  if (stored == 0xFFFFFFFF) {
    stored = s;
    return 0;
  }
  if (s == ((stored + 1) & 0xFFFF)) {
    stored = s;
    return 0;
  }
  const int64_t st = stored & 0xFFFF;
  const int64_t e = st + 1;
  const int64_t gap = e < s ? s - e : 65535 - st + s;
  if (gap > 65535 - int64_t{limit}) return -1;
  stored = s;
  return static_cast<int32_t>(gap);
}

tClockFix ClockFromCount1(int64_t t1, int64_t t2, int64_t now) {
  return {WrapSub(Midpoint(t1, now), t2), WrapSub(now, t1), t2};
}

tClockFix ClockFromCount2(int64_t t1, int64_t t2, int64_t t3, int64_t now) {
  return {WrapSub(t2, Midpoint(t1, t3)), WrapSub(now, t2), t3};
}

// Searches ------------------------------------------------------------------

tSessionProtocol::tPeerPtr tSessionProtocol::FindCtrlSSRC(const std::string& address, uint16_t port,
                                                          uint32_t ssrc) {
  for (auto& p : fSession.Peers().Snapshot())
    if (p->PeerIP() == address && p->fCtrlPort == port && p->fPeerSSRC == ssrc) return p;
  return nullptr;
}

tSessionProtocol::tPeerPtr tSessionProtocol::FindMidiSSRC(const std::string& address, uint16_t port,
                                                          uint32_t ssrc) {
  for (auto& p : fSession.Peers().Snapshot())
    if (p->PeerIP() == address && p->fPeerSSRC == ssrc && MidiPortMatches(*p, port)) return p;
  return nullptr;
}

tSessionProtocol::tPeerPtr tSessionProtocol::FindCtrlToken(const std::string& address,
                                                           uint16_t port, uint32_t token) {
  for (auto& p : fSession.Peers().Snapshot())
    if (p->PeerIP() == address && p->fCtrlPort == port && p->fToken == token) return p;
  return nullptr;
}

tSessionProtocol::tPeerPtr tSessionProtocol::FindMidiToken(const std::string& address,
                                                           uint16_t port, uint32_t token) {
  for (auto& p : fSession.Peers().Snapshot())
    if (p->PeerIP() == address && p->fToken == token && MidiPortMatches(*p, port)) return p;
  return nullptr;
}

tSessionProtocol::tPeerPtr tSessionProtocol::FindNameSSRC(const std::string& address,
                                                          const std::string& name, uint32_t ssrc) {
  for (auto& p : fSession.Peers().Snapshot())
    if (p->PeerIP() == address && p->DNSSDName() == name && p->fPeerSSRC == ssrc) return p;
  return nullptr;
}

// Dispatch ------------------------------------------------------------------

void tSessionProtocol::CtrlDatagram(tByteView d, const std::string& address, uint16_t port) {
  const auto diag = [this](DiagLevel s, const std::string& t) { Diag(s, t); };
  switch (ClassifyCtrlDatagram(d, fSession.LocalName(), diag)) {
  case tDatagramKind::IN:
    CtrlIN(d, address, port);
    break;
  case tDatagramKind::OK:
    CtrlOK(d, address, port);
    break;
  case tDatagramKind::NO:
    NO(d, address, port, false);
    break;
  case tDatagramKind::BY:
    BY(d, address, port, false);
    break;
  case tDatagramKind::RS:
    CtrlRS(d, address, port);
    break;
  case tDatagramKind::RL:
    RL(d, address, port, false);
    break;
  default:
    break;
  }
}

void tSessionProtocol::MidiDatagram(tByteView d, const std::string& address, uint16_t port) {
  const auto diag = [this](DiagLevel s, const std::string& t) { Diag(s, t); };
  switch (ClassifyMidiDatagram(d, fSession.PayloadType(), diag)) {
  case tDatagramKind::IN:
    MidiIN(d, address, port);
    break;
  case tDatagramKind::OK:
    MidiOK(d, address, port);
    break;
  case tDatagramKind::NO:
    NO(d, address, port, true);
    break;
  case tDatagramKind::BY:
    BY(d, address, port, true);
    break;
  case tDatagramKind::RL:
    RL(d, address, port, true);
    break;
  case tDatagramKind::CK:
    CK(d, address, port);
    break;
  case tDatagramKind::RTP:
    RTP(d, address, port);
    break;
  default:
    break;
  }
}

bool tSessionProtocol::VersionOk(const tSessionPacket& p, const std::string& address, uint16_t port,
                                 const char* head) {
  if (p.version == SESSION_PROTOCOL_VERSION) return true;
  Diag(DIAG_ERROR, std::string(head) + "Unsupported version of Apple-session-protocol: " +
                       std::to_string(p.version) + " " + At(address, port));
  return false;
}

// Invitations ---------------------------------------------------------------

void tSessionProtocol::CtrlIN(tByteView d, const std::string& address, uint16_t port) {
  const tSessionPacket p = ReadSessionPacket(d);
  if (!VersionOk(p, address, port, " ")) return;
  const std::string name = p.name.empty() ? address + ":" + std::to_string(port) : p.name;
  const std::string id = fSession.PeerCheck(name, address, port);
  const uint32_t ssrc = fSession.LocalSSRC();
  const tBytes ok = BuildSessionPacket(CMD_OK, p.token, ssrc, fSession.LocalDNSSDName());
  if (id.empty()) {
    fSession.SendCtrl(nullptr, address,
                      BuildSessionPacket(CMD_NO, p.token, ssrc, fSession.LocalDNSSDName()), port);
    Diag(DIAG_INFO,
         " New incoming peer rejected due to network-config: " + name + " " + At(address, port));
    return;
  }
  if (auto peer = FindCtrlSSRC(address, port, p.ssrc)) {
    peer->ResetTimeout(kPeerTimeoutMs);
    if (peer->fCtrlPortActive) {
      fSession.SendCtrl(peer.get(), address, ok, port);
      peer->DiagOutput(DIAG_WARNING,
                       " Already connected peer on control-port tried to connect again");
    } else {
      peer->fIncoming = true;
      peer->fInvitedAt = fSession.GetTicks();
      peer->SetCtrlPortActive(true);
      fSession.SendCtrl(peer.get(), address, ok, port);
      peer->DiagOutput(DIAG_INFO, " Existing peer connected on control-port");
    }
    return;
  }
  if (const std::string why = IncomingPeerRefusal(fSession.Peers().Snapshot(), address);
      !why.empty()) {
    fSession.SendCtrl(nullptr, address,
                      BuildSessionPacket(CMD_NO, p.token, ssrc, fSession.LocalDNSSDName()), port);
    Diag(DIAG_WARNING,
         " New incoming peer rejected, " + why + ": " + name + " " + At(address, port));
    return;
  }
  auto peer = std::make_shared<TOrvanetPeer>(&fSession, false, id, false);
  peer->SetPeerName(name);
  peer->SetDNSSDName(name);
  peer->SetPeerIP(address);
  peer->fCtrlPort = port;
  peer->fPeerSSRC = p.ssrc;
  peer->SetCtrlPortActive(true);
  peer->fIncoming = true;
  peer->fInvitedAt = fSession.GetTicks();
  peer->ResetTimeout(kPeerTimeoutMs);
  peer->NotifyAdded();
  fSession.AddPeer(peer);
  fSession.SendCtrl(peer.get(), address, ok, port);
  peer->DiagOutput(DIAG_INFO, " New incoming peer accepted on control-port");
}

void tSessionProtocol::MidiIN(tByteView d, const std::string& address, uint16_t port) {
  const tSessionPacket p = ReadSessionPacket(d);
  if (!VersionOk(p, address, port, ": ")) return;
  const auto ctrlPort = static_cast<uint16_t>(port - 1);
  const std::string name = p.name.empty() ? address + ":" + std::to_string(ctrlPort) : p.name;
  const std::string id = fSession.PeerCheck(name, address, ctrlPort);
  if (id.empty()) {
    fSession.SendMIDI(nullptr, address,
                      BuildSessionPacket(CMD_NO, p.token, fSession.LocalSSRC(), ""), port);
    Diag(DIAG_INFO,
         " New incoming peer rejected due to network-config: " + name + " " + At(address, port));
    return;
  }
  auto peer = FindNameSSRC(address, name, p.ssrc);
  if (!peer) {
    Diag(DIAG_ERROR, " Incoming peer on midi-port, but no prior connection on control-port: " +
                         name + " " + At(address, port));
    return;
  }
  peer->ResetTimeout(kPeerTimeoutMs);
  peer->fMidiPort = port;
  peer->SetMidiPortActive(true);
  fSession.SendMIDI(
      peer.get(), address,
      BuildSessionPacket(CMD_OK, p.token, fSession.LocalSSRC(), fSession.LocalDNSSDName()), port);
  peer->DiagOutput(DIAG_INFO, " Incoming peer accepted on midi-port");
}

void tSessionProtocol::CtrlOK(tByteView d, const std::string& address, uint16_t port) {
  const tSessionPacket p = ReadSessionPacket(d);
  if (!VersionOk(p, address, port, " ")) return;
  auto peer = FindCtrlToken(address, port, p.token);
  if (!peer) {
    Diag(DIAG_WARNING,
         " Remote-side accepted connection on control-port, but we don't know the peer: " + p.name +
             " " + At(address, port));
    return;
  }
  peer->ResetTimeout(kPeerTimeoutMs);
  peer->fPeerSSRC = p.ssrc;
  peer->SetPeerName(p.name);
  peer->SetCtrlPortActive(true);
  peer->DiagOutput(DIAG_INFO, " Our connection on ctrl-port was accepted");
  peer->NotifyAdded();
}

void tSessionProtocol::MidiOK(tByteView d, const std::string& address, uint16_t port) {
  const tSessionPacket p = ReadSessionPacket(d);
  if (!VersionOk(p, address, port, " ")) return;
  auto peer = FindMidiToken(address, port, p.token);
  if (!peer) {
    Diag(DIAG_WARNING,
         " Remote-side accepted connection on midi-port, but we don't know the peer: " + p.name +
             " " + At(address, port));
    return;
  }
  peer->ResetTimeout(kPeerTimeoutMs);
  peer->fPeerSSRC = p.ssrc;
  peer->fPeerSequence = 0xFFFFFFFF;
  peer->fLastSync = 0;
  peer->fFullTime = 0;
  peer->SetMidiPortActive(true);
  peer->DiagOutput(DIAG_INFO, ": Our connection on midi-port was accepted");
}

void tSessionProtocol::NO(tByteView d, const std::string& address, uint16_t port, bool midi) {
  const tSessionPacket p = ReadSessionPacket(d);
  if (!VersionOk(p, address, port, " ")) return;
  auto peer = midi ? FindMidiToken(address, port, p.token) : FindCtrlToken(address, port, p.token);
  if (!peer) {
    Diag(DIAG_WARNING, std::string(" Remote-side rejected connection on ") +
                           (midi ? "midi-port" : "control-port") + ", but we don't know the peer " +
                           At(address, port));
    return;
  }
  peer->DiagOutput(DIAG_INFO, midi ? " Our connection on midi-port was rejected"
                                   : " Our connection on ctrl-port was rejected");
  const std::string where = address + ":" + std::to_string(port);
  fSession.ControllerWarning(
      Lang("Verbindung fehlgeschlagen", "Connection failed"),
      where + Lang(" hat die Verbindung abgelehnt.", " has rejected the connection request."));
  peer->SetCtrlPortActive(false);
  peer->SetMidiPortActive(false);
  peer->Shutdown();
}

void tSessionProtocol::BY(tByteView d, const std::string& address, uint16_t port, bool midi) {
  const tSessionPacket p = ReadSessionPacket(d);
  if (!VersionOk(p, address, port, " ")) return;
  auto peer = midi ? FindMidiSSRC(address, port, p.ssrc) : FindCtrlSSRC(address, port, p.ssrc);
  if (!peer) {
    Diag(DIAG_WARNING,
         std::string(" Remote-side closed connection on ") + (midi ? "midi-port" : "control-port") +
             ", but we don't know the peer: " + (p.name.empty() ? "< unknown >" : p.name) + " " +
             At(address, port));
    return;
  }
  peer->SetCtrlPortActive(false);
  peer->SetMidiPortActive(false);
  peer->DiagOutput(DIAG_INFO, midi ? " The connection on midi-port was closed"
                                   : " The connection on ctrl-port was closed");
  if (!peer->fPersistent || fSession.RemovePeerOnRemoteDisconnect())
    fSession.RemovePeer(peer.get());
}

// Feedback and limits -------------------------------------------------------

void tSessionProtocol::CtrlRS(tByteView d, const std::string& address, uint16_t port) {
  const uint32_t ssrc = ReadInt32BE(d, 4);
  const uint32_t v = ReadInt32BE(d, 8);
  auto peer = FindCtrlSSRC(address, port, ssrc);
  if (!peer) {
    Diag(DIAG_WARNING, " Received feedback from unknown peer: " + At(address, port));
    return;
  }
  peer->ResetTimeout(kPeerTimeoutMs);
  if (peer->fMidiPortActive)
    peer->DiagOutput(DIAG_INFO, " Received feedback from peer: (" + HexUpper(v, 4) + ")");
  else
    peer->DiagOutput(DIAG_ERROR, " Received feedback - Session not fully established yet!");
}

void tSessionProtocol::RL(tByteView d, const std::string& address, uint16_t port, bool midi) {
  const uint32_t ssrc = ReadInt32BE(d, 4);
  const uint32_t limit = ReadInt32BE(d, 8);
  auto peer = midi ? FindMidiSSRC(address, port, ssrc) : FindCtrlSSRC(address, port, ssrc);
  if (!peer) {
    Diag(DIAG_WARNING, midi ? " Receive Limit - but we don't know the peer: " + At(address, port)
                            : " Received Limit from unknown peer: " + At(address, port));
    return;
  }
  peer->ResetTimeout(kPeerTimeoutMs);
  if (!peer->fMidiPortActive) {
    peer->DiagOutput(DIAG_ERROR, midi ? " Receive Limit - Session not fully established yet!"
                                      : " Received Limit - Session not fully established yet!");
    return;
  }
  if (!RemoteBitrateAcceptable(limit)) {
    peer->DiagOutput(DIAG_ERROR, " Bitrate Limit=" + std::to_string(limit) + " ignored, below " +
                                     std::to_string(kMinRemoteBitrate));
    return;
  }
  peer->fRemoteBitrate = limit;
  fSession.RecalcBitrate();
  if (midi)
    Diag(DIAG_INFO, fSession.LocalName() + ": Bitrate Limit=" + std::to_string(limit));
  else
    peer->DiagOutput(DIAG_INFO, " Bitrate Limit=" + std::to_string(limit));
}

// Clock synchronisation -----------------------------------------------------

void tSessionProtocol::CK(tByteView d, const std::string& address, uint16_t port) {
  const int64_t now = fSession.GetTicks();
  const tSyncPacket p = ReadSyncPacket(d);
  auto peer = FindMidiSSRC(address, port, p.ssrc);
  if (!peer) return;
  if (!peer->fMidiPortActive) {
    peer->DiagOutput(DIAG_ERROR, " Session not fully established yet!");
    return;
  }
  const auto [t1, t2, t3] = p.ts;
  tClockFix fix{};
  switch (p.count) {
  case 0:
    peer->ResetTimeout(kPeerTimeoutMs);
    fSession.SendMIDI(peer.get(), address,
                      BuildSyncPacket(fSession.LocalSSRC(), 1, static_cast<uint64_t>(t1),
                                      static_cast<uint64_t>(now), 0),
                      port);
    peer->fFullTime = t1;
    peer->fLastSync = now;
    return;
  case 1:
    peer->ResetTimeout(kPeerTimeoutMs);
    fSession.SendMIDI(peer.get(), address,
                      BuildSyncPacket(fSession.LocalSSRC(), 2, static_cast<uint64_t>(t1),
                                      static_cast<uint64_t>(t2), static_cast<uint64_t>(now)),
                      port);
    fix = ClockFromCount1(t1, t2, now);
    break;
  case 2:
    peer->ResetTimeout(kPeerTimeoutMs);
    fix = ClockFromCount2(t1, t2, t3, now);
    break;
  default:
    return;
  }
  peer->fOffset = fix.offset;
  peer->fLatency = fix.latency;
  peer->fFullTime = fix.fullTime;
  peer->fLastSync = now;
  if (p.count == 2 && peer->fIncoming) peer->fInitialSyncDone = true;
  peer->NotifyLatency();
  peer->DiagOutput(DIAG_INFO, " Latency=" + std::to_string(fix.latency));
}

// RTP -----------------------------------------------------------------------

void tSessionProtocol::RTP(tByteView d, const std::string& address, uint16_t port) {
  if (fSession.DiagActivated(DIAG_INFO)) Diag(DIAG_INFO, " RTP-MIDI received");
  const tRtpHeader h = ReadRtpHeader(d);
  auto peer = FindMidiSSRC(address, port, h.ssrc);
  if (!peer) {
    Diag(DIAG_WARNING, " Received RTP-data for unknown peer: " + At(address, port));
    return;
  }
  if (!peer->GetPortsActive()) {
    peer->DiagOutput(DIAG_WARNING, " Received RTP-data for inactive peer");
    return;
  }
  const int64_t T = peer->GetTime(h.timestamp);
  peer->ResetTimeout(kPeerTimeoutMs);
  uint32_t stored = peer->fPeerSequence;
  const uint32_t expected = (stored + 1) & 0xFFFF;
  const int32_t gap = SequenceGap(stored, h.sequence, fSession.RTPDiscardMax());
  peer->fPeerSequence = stored;
  if (gap < 0) {
    peer->DiagOutput(DIAG_WARNING, " Sequence-num expected: " + std::to_string(expected) +
                                       ", got: " + std::to_string(h.sequence) +
                                       " considered in the past: discarding");
    return;
  }
  if (gap == 0) {
    if (peer->DiagActivated(DIAG_BLABBER))
      peer->DiagOutput(DIAG_BLABBER, " Sequence-num received: " + std::to_string(h.sequence));
  } else {
    peer->fLostPackets += gap;
    peer->DiagOutput(DIAG_WARNING, " Sequence-num expected: " + std::to_string(expected) +
                                       ", got: " + std::to_string(h.sequence) +
                                       " - packet-loss: " + std::to_string(gap) + " packets");
    peer->NotifyLostPackets();
  }
  fSession.DecodeCommandSection(*peer, d, T);
}

// Timer ---------------------------------------------------------------------

void tSessionProtocol::OnTimer() {
  const auto peers = fSession.Peers().Snapshot();
  const int64_t now = fSession.GetTicks();
  for (const auto& peer : peers) {
    if (!HalfOpenExpired(*peer, now)) continue;
    peer->DiagOutput(DIAG_WARNING, " No invitation on midi-port within " +
                                       std::to_string(kHalfOpenTimeout / 10000) +
                                       " s - incoming peer dropped");
    peer->SetCtrlPortActive(false);
    fSession.RemovePeer(peer.get());
  }
  for (auto it = peers.rbegin(); it != peers.rend(); ++it) {
    TOrvanetPeer& peer = **it;
    if (!peer.GetPortsActive() || !peer.fEnabled) continue;
    if (peer.fPeerTimeout > 0) {
      peer.fPeerTimeout -= 1000;
      if (peer.fPeerTimeout <= 0) {
        peer.DiagOutput(DIAG_WARNING,
                        " Received no MIDI-data or SYNCs within timeout - session is killed!");
        peer.ResetTimeout(0);
        if (peer.fPersistent) {
          peer.SetMidiPortActive(false);
          peer.SetCtrlPortActive(false);
        } else {
          peer.SetCtrlPortActive(false);
          peer.SetMidiPortActive(false);
          fSession.RemovePeer(&peer);
        }
        return; // the peers before it wait for the next tick
      }
    }
    if (!peer.fIncoming && peer.fInitialSyncDone) {
      if (peer.fSyncTimer > 0) peer.fSyncTimer -= 1000;
      if (peer.fSyncTimer <= 0) {
        peer.fSyncTimer = 10000;
        fSession.SendMIDI(&peer, peer.PeerIP(),
                          BuildSyncPacket(fSession.LocalSSRC(), 0,
                                          static_cast<uint64_t>(fSession.GetTicks()), 0, 0),
                          peer.fMidiPort);
      }
    }
    const uint32_t sequence = peer.fPeerSequence;
    if (sequence != 0xFFFFFFFF && sequence != peer.fFeedbackSent) {
      peer.fFeedbackSent = sequence;
      peer.DiagOutput(DIAG_INFO,
                      " Sending Receiver Feedback on control-port: " + HexUpper(sequence, 4));
      fSession.SendCtrl(&peer, peer.PeerIP(),
                        BuildFeedbackPacket(fSession.LocalSSRC(), static_cast<uint16_t>(sequence)),
                        peer.fCtrlPort);
    }
  }
}

} // namespace orvanet
