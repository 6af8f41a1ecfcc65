#include "engine/SessionProtocol.h"

#include "common/Language.h"
#include "engine/DatagramClassifier.h"
#include "engine/ParticipantLimits.h"
#include "engine/TickMath.h"

#include <algorithm>

// How a datagram becomes actions. The classifier (DatagramClassifier.h) names
// its kind; the handler looks for the peer it concerns and decides. Every
// handler with a version field first drops versions other than 2 (diagnostic).
//
//  kind    port   peer search             actions
//  IN      ctrl   peer check, CtrlSSRC    check refuses: NO + diag. Known peer: OK (again, with
//                                         a warning, when its control port is open; else it
//                                         becomes incoming, control port opens). Session or
//                                         address full: NO + report once a second. Else a new
//                                         incoming peer: add, control port opens, Added, OK.
//  IN      midi   peer check, NameSSRC    check refuses: NO (no name). None: diag. Found: its
//                                         MIDI port opens (connected), OK.
//  OK      ctrl   CtrlToken               our invitation taken: outgoing, SSRC and name, control
//                                         port opens, Added. None: diag.
//  OK      midi   MidiToken               SSRC, sequence and clock restart, MIDI port opens.
//  NO      both   Ctrl/MidiToken          warning; both ports close; a persistent peer whose
//                                         connection runs says BY to what was open and is marked
//                                         refused (the connection retries); else shut down.
//  BY      both   Ctrl/MidiSSRC           both ports close; removed unless persistent (and the
//                                         controller keeps persistent peers on disconnect).
//  RS      ctrl   CtrlSSRC                time-out renewed; diag (an error before connected).
//  RL      both   Ctrl/MidiSSRC           time-out renewed; a limit of a connected peer above
//                                         the floor is taken (bitrate recalculated), else
//                                         reported once a second.
//  CK      midi   MidiSSRC                connected peers only. Count 0: answer count 1, note
//                                         its time. Count 1: answer count 2, clock sample.
//                                         Count 2: clock sample (synchronised when incoming).
//  RTP     midi   MidiSSRC                refused header: diag once per peer. Unknown or not
//                                         connected: diag. Command section too short: diag.
//                                         Else time-out renewed, sequence checked (duplicates
//                                         dropped, loss counted and notified), Deliver.
//  timer          every peer              half-open incoming peers past their time: removed.
//                                         Then from the last peer: time-out counted down (at
//                                         zero: BY, ports close, removed unless persistent, and
//                                         the tick ends there); CK every 10 s to a peer we
//                                         invited once synchronised; receiver feedback when a
//                                         new sequence number arrived.

namespace orvanet {
namespace {

using K = tSessionAction::tKind;
using tPeerPtr = tSessionProtocol::tPeerPtr;

// A peer we invited answers our clock synchronisation every 10 seconds, so 30
// seconds of silence mean it is gone. A peer that invited us drives the
// synchronisation itself, and the session protocol asks of it only one
// exchange a minute: it gets a minute and a half.
constexpr int32_t kPeerTimeoutMs = 30000;
constexpr int32_t kResponderTimeoutMs = 90000;

int32_t TimeoutFor(bool incoming) {
  return incoming ? kResponderTimeoutMs : kPeerTimeoutMs;
}
int32_t TimeoutFor(const TOrvanetPeer& peer) {
  return TimeoutFor(peer.Link().incoming);
}

// The peer check compares senders with directory entries, whose addresses
// carry no interface: a link-local sender is checked without its scope.
std::string WithoutScope(const std::string& address) {
  return address.substr(0, address.find('%'));
}

std::string At(const std::string& address, uint16_t port) {
  return address + "(" + std::to_string(port) + ")";
}

// The port a peer sends its MIDI from may be its MIDI port or, for peers that
// send everything from their control port, one below it.
bool MidiPortMatches(const TOrvanetPeer& peer, uint16_t port) {
  const uint32_t midi = peer.fMidiPort;
  return midi == port || midi == uint32_t{port} + 1;
}

tSessionAction& Add(tSessionActions& out, K kind, tPeerPtr peer = nullptr) {
  tSessionAction& a = out.emplace_back();
  a.kind = kind;
  a.peer = std::move(peer);
  return a;
}

void Send(tSessionActions& out, bool midi, tPeerPtr peer, const std::string& address, tBytes bytes,
          uint16_t port) {
  tSessionAction& a = Add(out, midi ? K::SendMidi : K::SendCtrl, std::move(peer));
  a.address = address;
  a.port = port;
  a.bytes = std::move(bytes);
}

void Say(tSessionActions& out, DiagLevel level, std::string text) {
  tSessionAction& a = Add(out, K::Diag);
  a.level = level;
  a.text = std::move(text);
}

void Say(tSessionActions& out, const tPeerPtr& peer, DiagLevel level, std::string text) {
  tSessionAction& a = Add(out, K::PeerDiag, peer);
  a.level = level;
  a.text = std::move(text);
}

void Update(tSessionActions& out, const tPeerPtr& peer, tPeerUpdate update) {
  Add(out, K::UpdatePeer, peer).update = std::move(update);
}

void Notify(tSessionActions& out, const tPeerPtr& peer, tPeerEvent event) {
  Add(out, K::Notify, peer).event = event;
}

void Warn(tSessionActions& out, std::string caption, std::string text) {
  tSessionAction& a = Add(out, K::Warn);
  a.caption = std::move(caption);
  a.text = std::move(text);
}

// An update that only renews the peer's time-out.
tPeerUpdate Renewed(const TOrvanetPeer& peer) {
  tPeerUpdate u;
  u.timeout = TimeoutFor(peer);
  return u;
}

// The peer's IN on the control port, taken at `now`: the connection is the
// other side's, and it has until kHalfOpenTimeout after it to invite our MIDI
// port.
tPeerUpdate InvitedUs(int64_t now) {
  tPeerUpdate u;
  u.incoming = true;
  u.invitedAt = now;
  u.timeout = TimeoutFor(true);
  u.ctrlActive = true;
  return u;
}

} // namespace

tClockFix ClockFromCount1(int64_t t1, int64_t t2, int64_t now) {
  return {WrapSub(Midpoint(t1, now), t2), WrapSub(now, t1), t2};
}

tClockFix ClockFromCount2(int64_t t1, int64_t t2, int64_t t3, int64_t now) {
  return {WrapSub(t2, Midpoint(t1, t3)), WrapSub(now, t2), t3};
}

// Searches ------------------------------------------------------------------

tPeerPtr tSessionProtocol::FindCtrlSSRC(const std::string& address, uint16_t port,
                                        uint32_t ssrc) const {
  for (auto& p : fSession.Peers().Snapshot())
    if (p->PeerIP() == address && p->fCtrlPort == port && p->fPeerSSRC == ssrc) return p;
  return nullptr;
}

tPeerPtr tSessionProtocol::FindMidiSSRC(const std::string& address, uint16_t port,
                                        uint32_t ssrc) const {
  for (auto& p : fSession.Peers().Snapshot())
    if (p->PeerIP() == address && p->fPeerSSRC == ssrc && MidiPortMatches(*p, port)) return p;
  return nullptr;
}

tPeerPtr tSessionProtocol::FindCtrlToken(const std::string& address, uint16_t port,
                                         uint32_t token) const {
  for (auto& p : fSession.Peers().Snapshot())
    if (p->PeerIP() == address && p->fCtrlPort == port && p->fToken == token) return p;
  return nullptr;
}

tPeerPtr tSessionProtocol::FindMidiToken(const std::string& address, uint16_t port,
                                         uint32_t token) const {
  for (auto& p : fSession.Peers().Snapshot())
    if (p->PeerIP() == address && p->fToken == token && MidiPortMatches(*p, port)) return p;
  return nullptr;
}

tPeerPtr tSessionProtocol::FindNameSSRC(const std::string& address, const std::string& name,
                                        uint32_t ssrc) const {
  for (auto& p : fSession.Peers().Snapshot())
    if (p->PeerIP() == address && p->DNSSDName() == name && p->fPeerSSRC == ssrc) return p;
  return nullptr;
}

// Dispatch ------------------------------------------------------------------

void tSessionProtocol::CtrlDatagram(tByteView d, const std::string& address, uint16_t port,
                                    int64_t now, tSessionActions& out) {
  const tIn in{d, address, port, now, out};
  const auto diag = [&out](DiagLevel s, const std::string& t) { Say(out, s, t); };
  switch (ClassifyCtrlDatagram(d, fSession.LocalName(), diag)) {
  case tDatagramKind::IN:
    CtrlIN(in);
    break;
  case tDatagramKind::OK:
    CtrlOK(in);
    break;
  case tDatagramKind::NO:
    NO(in, false);
    break;
  case tDatagramKind::BY:
    BY(in, false);
    break;
  case tDatagramKind::RS:
    CtrlRS(in);
    break;
  case tDatagramKind::RL:
    RL(in, false);
    break;
  default:
    break;
  }
}

void tSessionProtocol::MidiDatagram(tByteView d, const std::string& address, uint16_t port,
                                    int64_t now, tSessionActions& out) {
  const tIn in{d, address, port, now, out};
  const auto diag = [&out](DiagLevel s, const std::string& t) { Say(out, s, t); };
  switch (ClassifyMidiDatagram(d, diag)) {
  case tDatagramKind::IN:
    MidiIN(in);
    break;
  case tDatagramKind::OK:
    MidiOK(in);
    break;
  case tDatagramKind::NO:
    NO(in, true);
    break;
  case tDatagramKind::BY:
    BY(in, true);
    break;
  case tDatagramKind::RL:
    RL(in, true);
    break;
  case tDatagramKind::CK:
    CK(in);
    break;
  case tDatagramKind::RTP:
    RTP(in);
    break;
  default:
    break;
  }
}

bool tSessionProtocol::VersionOk(const tSessionPacket& p, const tIn& in, const char* head) {
  if (p.version == SESSION_PROTOCOL_VERSION) return true;
  Say(in.out, DIAG_ERROR,
      std::string(head) + "Unsupported version of Apple-session-protocol: " +
          std::to_string(p.version) + " " + At(in.address, in.port));
  return false;
}

// Invitations ---------------------------------------------------------------

void tSessionProtocol::CtrlIN(const tIn& in) {
  const tSessionPacket p = ReadSessionPacket(in.d);
  if (!VersionOk(p, in, " ")) return;
  const std::string& address = in.address;
  const uint16_t port = in.port;
  const std::string name = p.name.empty() ? address + ":" + std::to_string(port) : p.name;
  const std::string id = fSession.PeerCheck(name, WithoutScope(address), port);
  const uint32_t ssrc = fSession.LocalSSRC();
  const std::string dnssdName = fSession.LocalDNSSDName();
  if (id.empty()) {
    Send(in.out, false, nullptr, address, BuildSessionPacket(CMD_NO, p.token, ssrc, dnssdName),
         port);
    Say(in.out, DIAG_INFO,
        " New incoming peer rejected due to network-config: " + name + " " + At(address, port));
    return;
  }
  const tBytes ok = BuildSessionPacket(CMD_OK, p.token, ssrc, dnssdName);
  if (auto peer = FindCtrlSSRC(address, port, p.ssrc)) {
    if (peer->CtrlPortActive()) {
      Update(in.out, peer, Renewed(*peer));
      Send(in.out, false, peer, address, ok, port);
      Say(in.out, peer, DIAG_WARNING,
          " Already connected peer on control-port tried to connect again");
    } else {
      // This connection is the other side's: it synchronises the clocks.
      Update(in.out, peer, InvitedUs(in.now));
      Send(in.out, false, peer, address, ok, port);
      Say(in.out, peer, DIAG_INFO, " Existing peer connected on control-port");
    }
    return;
  }
  if (const std::string why = IncomingPeerRefusal(fSession.Peers().Snapshot(), address);
      !why.empty()) {
    Send(in.out, false, nullptr, address, BuildSessionPacket(CMD_NO, p.token, ssrc, dnssdName),
         port);
    if (uint64_t count = 0; fRefusals.Due(in.now, count))
      Say(in.out, DIAG_WARNING,
          " New incoming peer rejected, " + why + ": " + name + " " + At(address, port) + " (" +
              std::to_string(count) + " since the last report)");
    return;
  }
  // Nobody shares the new peer yet: it is set up here and joins the session
  // with the first action.
  auto peer = std::make_shared<TOrvanetPeer>(nullptr, false, id, false);
  peer->SetPeerName(name);
  peer->SetDNSSDName(name);
  peer->SetPeerIP(address);
  peer->fCtrlPort = port;
  peer->fPeerSSRC = p.ssrc;
  Add(in.out, K::AddPeer, peer);
  Update(in.out, peer, InvitedUs(in.now));
  Notify(in.out, peer, tPeerEvent::Added);
  Send(in.out, false, peer, address, ok, port);
  Say(in.out, peer, DIAG_INFO, " New incoming peer accepted on control-port");
}

void tSessionProtocol::MidiIN(const tIn& in) {
  const tSessionPacket p = ReadSessionPacket(in.d);
  if (!VersionOk(p, in, ": ")) return;
  const std::string& address = in.address;
  const uint16_t port = in.port;
  const auto ctrlPort = static_cast<uint16_t>(port - 1);
  const std::string name = p.name.empty() ? address + ":" + std::to_string(ctrlPort) : p.name;
  const std::string id = fSession.PeerCheck(name, WithoutScope(address), ctrlPort);
  if (id.empty()) {
    Send(in.out, true, nullptr, address,
         BuildSessionPacket(CMD_NO, p.token, fSession.LocalSSRC(), ""), port);
    Say(in.out, DIAG_INFO,
        " New incoming peer rejected due to network-config: " + name + " " + At(address, port));
    return;
  }
  auto peer = FindNameSSRC(address, name, p.ssrc);
  if (!peer) {
    Say(in.out, DIAG_ERROR,
        " Incoming peer on midi-port, but no prior connection on control-port: " + name + " " +
            At(address, port));
    return;
  }
  tPeerUpdate u = Renewed(*peer);
  u.midiPort = port;
  u.midiActive = true;
  Update(in.out, peer, std::move(u));
  Send(in.out, true, peer, address,
       BuildSessionPacket(CMD_OK, p.token, fSession.LocalSSRC(), fSession.LocalDNSSDName()), port);
  Say(in.out, peer, DIAG_INFO, " Incoming peer accepted on midi-port");
}

void tSessionProtocol::CtrlOK(const tIn& in) {
  const tSessionPacket p = ReadSessionPacket(in.d);
  if (!VersionOk(p, in, " ")) return;
  auto peer = FindCtrlToken(in.address, in.port, p.token);
  if (!peer) {
    Say(in.out, DIAG_WARNING,
        " Remote-side accepted connection on control-port, but we don't know the peer: " + p.name +
            " " + At(in.address, in.port));
    return;
  }
  // This connection is ours: our timer keeps the clocks synchronised, even
  // when the other side invited us last time.
  tPeerUpdate u;
  u.incoming = false;
  u.timeout = TimeoutFor(false);
  u.ssrc = p.ssrc;
  u.name = p.name;
  u.ctrlActive = true;
  Update(in.out, peer, std::move(u));
  Say(in.out, peer, DIAG_INFO, " Our connection on ctrl-port was accepted");
  Notify(in.out, peer, tPeerEvent::Added);
}

void tSessionProtocol::MidiOK(const tIn& in) {
  const tSessionPacket p = ReadSessionPacket(in.d);
  if (!VersionOk(p, in, " ")) return;
  auto peer = FindMidiToken(in.address, in.port, p.token);
  if (!peer) {
    Say(in.out, DIAG_WARNING,
        " Remote-side accepted connection on midi-port, but we don't know the peer: " + p.name +
            " " + At(in.address, in.port));
    return;
  }
  tPeerUpdate u = Renewed(*peer);
  u.ssrc = p.ssrc;
  u.sequence = 0xFFFFFFFF;
  tPeerClock clock = peer->Clock();
  clock.lastSync = 0;
  clock.fullTime = 0;
  u.clock = clock;
  u.midiActive = true;
  Update(in.out, peer, std::move(u));
  Say(in.out, peer, DIAG_INFO, ": Our connection on midi-port was accepted");
}

void tSessionProtocol::NO(const tIn& in, bool midi) {
  const tSessionPacket p = ReadSessionPacket(in.d);
  if (!VersionOk(p, in, " ")) return;
  auto peer = midi ? FindMidiToken(in.address, in.port, p.token)
                   : FindCtrlToken(in.address, in.port, p.token);
  if (!peer) {
    Say(in.out, DIAG_WARNING,
        std::string(" Remote-side rejected connection on ") +
            (midi ? "midi-port" : "control-port") + ", but we don't know the peer " +
            At(in.address, in.port));
    return;
  }
  Say(in.out, peer, DIAG_INFO,
      midi ? " Our connection on midi-port was rejected"
           : " Our connection on ctrl-port was rejected");
  const std::string where = in.address + ":" + std::to_string(in.port);
  Warn(in.out, Lang("Verbindung fehlgeschlagen", "Connection failed"),
       where + Lang(" hat die Verbindung abgelehnt.", " has rejected the connection request."));
  const bool wasOpen = peer->CtrlPortActive();
  tPeerUpdate closed;
  closed.ctrlActive = false;
  closed.midiActive = false;
  closed.ended = tPeerEnd::Refused;
  if (peer->fPersistent && peer->HasThread()) {
    // The other side may be restrictive only for a while, or still hold a
    // session we dropped: the connection thread invites again later.
    Update(in.out, peer, std::move(closed));
    if (wasOpen) Add(in.out, K::SayGoodbye, peer); // the half it had accepted
    return;
  }
  Update(in.out, peer, std::move(closed));
  Add(in.out, K::ShutdownPeer, peer);
}

void tSessionProtocol::BY(const tIn& in, bool midi) {
  const tSessionPacket p = ReadSessionPacket(in.d);
  if (!VersionOk(p, in, " ")) return;
  auto peer =
      midi ? FindMidiSSRC(in.address, in.port, p.ssrc) : FindCtrlSSRC(in.address, in.port, p.ssrc);
  if (!peer) {
    Say(in.out, DIAG_WARNING,
        std::string(" Remote-side closed connection on ") + (midi ? "midi-port" : "control-port") +
            ", but we don't know the peer: " + (p.name.empty() ? "< unknown >" : p.name) + " " +
            At(in.address, in.port));
    return;
  }
  tPeerUpdate closed;
  closed.ctrlActive = false;
  closed.midiActive = false;
  closed.ended = tPeerEnd::RemoteBye;
  Update(in.out, peer, std::move(closed));
  Say(in.out, peer, DIAG_INFO,
      midi ? " The connection on midi-port was closed" : " The connection on ctrl-port was closed");
  if (!peer->fPersistent || fSession.RemovePeerOnRemoteDisconnect())
    Add(in.out, K::RemovePeer, peer);
}

// Feedback and limits -------------------------------------------------------

void tSessionProtocol::CtrlRS(const tIn& in) {
  const uint32_t ssrc = ReadInt32BE(in.d, 4);
  const uint32_t v = ReadInt32BE(in.d, 8);
  auto peer = FindCtrlSSRC(in.address, in.port, ssrc);
  if (!peer) {
    Say(in.out, DIAG_WARNING, " Received feedback from unknown peer: " + At(in.address, in.port));
    return;
  }
  Update(in.out, peer, Renewed(*peer));
  if (peer->MidiPortActive())
    Say(in.out, peer, DIAG_INFO, " Received feedback from peer: (" + HexUpper(v, 4) + ")");
  else
    Say(in.out, peer, DIAG_ERROR, " Received feedback - Session not fully established yet!");
}

void tSessionProtocol::RL(const tIn& in, bool midi) {
  const uint32_t ssrc = ReadInt32BE(in.d, 4);
  const uint32_t limit = ReadInt32BE(in.d, 8);
  auto peer =
      midi ? FindMidiSSRC(in.address, in.port, ssrc) : FindCtrlSSRC(in.address, in.port, ssrc);
  if (!peer) {
    Say(in.out, DIAG_WARNING,
        midi ? " Receive Limit - but we don't know the peer: " + At(in.address, in.port)
             : " Received Limit from unknown peer: " + At(in.address, in.port));
    return;
  }
  tPeerUpdate u = Renewed(*peer);
  if (!peer->MidiPortActive()) {
    Update(in.out, peer, std::move(u));
    Say(in.out, peer, DIAG_ERROR,
        midi ? " Receive Limit - Session not fully established yet!"
             : " Received Limit - Session not fully established yet!");
    return;
  }
  if (!RemoteBitrateAcceptable(limit)) {
    Update(in.out, peer, std::move(u));
    if (uint64_t count = 0; fIgnoredLimits.Due(in.now, count))
      Say(in.out, peer, DIAG_ERROR,
          " Bitrate Limit=" + std::to_string(limit) + " ignored, below " +
              std::to_string(kMinRemoteBitrate) + " (" + std::to_string(count) +
              " since the last report)");
    return;
  }
  u.remoteBitrate = limit;
  Update(in.out, peer, std::move(u));
  Add(in.out, K::RecalcBitrate);
  if (midi)
    Say(in.out, DIAG_INFO, fSession.LocalName() + ": Bitrate Limit=" + std::to_string(limit));
  else
    Say(in.out, peer, DIAG_INFO, " Bitrate Limit=" + std::to_string(limit));
}

// Clock synchronisation -----------------------------------------------------

void tSessionProtocol::CK(const tIn& in) {
  const int64_t now = in.now;
  const tSyncPacket p = ReadSyncPacket(in.d);
  auto peer = FindMidiSSRC(in.address, in.port, p.ssrc);
  if (!peer) return;
  if (!peer->MidiPortActive()) {
    Say(in.out, peer, DIAG_ERROR, " Session not fully established yet!");
    return;
  }
  const auto [t1, t2, t3] = p.ts;
  tClockFix fix{};
  tPeerUpdate u = Renewed(*peer);
  tPeerClock clock = peer->Clock();
  switch (p.count) {
  case 0:
    clock.fullTime = t1;
    clock.lastSync = now;
    u.clock = clock;
    Update(in.out, peer, std::move(u));
    Send(in.out, true, peer, in.address,
         BuildSyncPacket(fSession.LocalSSRC(), 1, static_cast<uint64_t>(t1),
                         static_cast<uint64_t>(now), 0),
         in.port);
    return;
  case 1:
    Send(in.out, true, peer, in.address,
         BuildSyncPacket(fSession.LocalSSRC(), 2, static_cast<uint64_t>(t1),
                         static_cast<uint64_t>(t2), static_cast<uint64_t>(now)),
         in.port);
    fix = ClockFromCount1(t1, t2, now);
    break;
  case 2:
    fix = ClockFromCount2(t1, t2, t3, now);
    break;
  default:
    return;
  }
  clock.latency = fix.latency;
  clock.fullTime = fix.fullTime;
  clock.lastSync = now;
  u.clock = clock;
  u.clockSample = tClockSample{fix.offset, fix.latency, now};
  if (p.count == 2 && peer->Link().incoming) u.synchronised = true;
  Update(in.out, peer, std::move(u));
  Notify(in.out, peer, tPeerEvent::Latency);
  Say(in.out, peer, DIAG_INFO, " Latency=" + std::to_string(fix.latency));
}

// RTP -----------------------------------------------------------------------

void tSessionProtocol::RTP(const tIn& in) {
  if (fSession.DiagActivated(DIAG_INFO)) Say(in.out, DIAG_INFO, " RTP-MIDI received");
  const tByteView d = in.d;
  const tRtpHeader h = ReadRtpHeader(d);
  auto peer = FindMidiSSRC(in.address, in.port, h.ssrc);
  const std::string refusal = RtpHeaderRefusal(h, fSession.PayloadType());
  if (!refusal.empty()) {
    // A sender whose packets we cannot take is told about once, not per packet.
    if (peer && !peer->fHeaderRefusedLogged) {
      tPeerUpdate u;
      u.headerRefusedLogged = true;
      Update(in.out, peer, std::move(u));
      Say(in.out, peer, DIAG_ERROR, " RTP header refused (" + refusal + "): its MIDI is ignored");
    }
    return;
  }
  if (!peer) {
    Say(in.out, DIAG_WARNING, " Received RTP-data for unknown peer: " + At(in.address, in.port));
    return;
  }
  if (!peer->GetPortsActive()) {
    Say(in.out, peer, DIAG_WARNING, " Received RTP-data for inactive peer");
    return;
  }
  // The decoder reads the command section right after a plain 12-byte header.
  tBytes plain;
  tByteView packet = d;
  if (h.payloadStart != 12 || h.payloadEnd != d.size()) {
    plain.assign(d.begin(), d.begin() + 12);
    plain.insert(plain.end(), d.begin() + static_cast<std::ptrdiff_t>(h.payloadStart),
                 d.begin() + static_cast<std::ptrdiff_t>(h.payloadEnd));
    packet = plain;
  }
  if (!ReadCommandSection(packet).ok) {
    Say(in.out, peer, DIAG_ERROR, " Data received is too short for its MIDI-command-section!");
    return;
  }
  tPeerUpdate u;
  tPeerClock clock = peer->Clock();
  const tPeerTime t = PeerTimeOf(h.timestamp, clock.fullTime, clock.lastSync, in.now);
  for (int roll = 0; roll < t.rolls; ++roll) {
    const int64_t lastSync = roll == 0 ? clock.lastSync : in.now;
    const auto full = static_cast<uint64_t>(clock.fullTime) + (static_cast<uint64_t>(roll) << 32);
    Say(in.out, peer, DIAG_INFO,
        " clock rolled over before new sync came (lastSync: " +
            HexUpper(static_cast<uint64_t>(lastSync), 16) + ", now: " +
            HexUpper(static_cast<uint64_t>(in.now), 16) + ", full: " + HexUpper(full, 16) + ")");
  }
  if (t.rolls > 0) {
    clock.fullTime = t.fullTime;
    clock.lastSync = t.lastSync;
    u.clock = clock;
  }
  u.timeout = TimeoutFor(*peer);
  uint32_t stored = peer->fPeerSequence;
  const uint32_t expected = (stored + 1) & 0xFFFF;
  tSequenceTracker tracker = peer->fSequenceTracker;
  const tSequenceResult r = tracker.Check(stored, h.sequence, fSession.RTPDiscardMax());
  u.sequence = stored;
  u.tracker = tracker;
  if (r.lost != 0) u.lostPackets = peer->fLostPackets + r.lost;
  Update(in.out, peer, std::move(u));
  switch (r.kind) {
  case tSequenceKind::Duplicate:
    Say(in.out, peer, DIAG_WARNING,
        " Sequence-num " + std::to_string(h.sequence) + " received before: discarding");
    return;
  case tSequenceKind::InOrder:
    if (fSession.DiagActivated(DIAG_BLABBER))
      Say(in.out, peer, DIAG_BLABBER, " Sequence-num received: " + std::to_string(h.sequence));
    break;
  case tSequenceKind::Gap:
    Say(in.out, peer, DIAG_WARNING,
        " Sequence-num expected: " + std::to_string(expected) + ", got: " +
            std::to_string(h.sequence) + " - packet-loss: " + std::to_string(r.lost) + " packets");
    break;
  case tSequenceKind::Late:
    Say(in.out, peer, DIAG_INFO,
        " Sequence-num " + std::to_string(h.sequence) + " arrived late: played");
    break;
  }
  if (r.lost != 0) Notify(in.out, peer, tPeerEvent::LostPackets);
  tSessionAction& deliver = Add(in.out, K::Deliver, peer);
  deliver.time = t.time;
  if (plain.empty())
    deliver.view = packet;
  else
    deliver.bytes = std::move(plain);
}

// Timer ---------------------------------------------------------------------

void tSessionProtocol::OnTimer(int64_t now, tSessionActions& out) {
  const auto peers = fSession.Peers().Snapshot();
  std::vector<const TOrvanetPeer*> removed;
  for (const auto& peer : peers) {
    if (!HalfOpenExpired(*peer, now)) continue;
    Say(out, peer, DIAG_WARNING,
        " No invitation on midi-port within " + std::to_string(kHalfOpenTimeout / 10000) +
            " s - incoming peer dropped");
    tPeerUpdate closed;
    closed.ctrlActive = false;
    closed.ended = tPeerEnd::TimedOut;
    Update(out, peer, std::move(closed));
    Add(out, K::RemovePeer, peer);
    removed.push_back(peer.get());
  }
  for (auto it = peers.rbegin(); it != peers.rend(); ++it) {
    const tPeerPtr& peer = *it;
    if (!peer->GetPortsActive() || !peer->fEnabled) continue;
    if (std::find(removed.begin(), removed.end(), peer.get()) != removed.end()) continue;
    tPeerUpdate u;
    if (const int32_t left = peer->fPeerTimeout; left > 0) {
      u.timeLeft = left - 1000;
      if (*u.timeLeft <= 0) {
        Say(out, peer, DIAG_WARNING,
            " Received no MIDI-data or SYNCs within timeout - session is killed!");
        // Should it still listen, the other side must not keep a half session.
        Add(out, K::SayGoodbye, peer);
        u.timeLeft.reset();
        u.timeout = 0;
        u.ctrlActive = false;
        u.midiActive = false;
        u.ended = tPeerEnd::TimedOut;
        Update(out, peer, std::move(u));
        if (!peer->fPersistent) Add(out, K::RemovePeer, peer);
        return; // the peers before it wait for the next tick
      }
    }
    bool sync = false;
    if (const tPeerLink link = peer->Link(); !link.incoming && link.synchronised) {
      int32_t timer = peer->fSyncTimer;
      if (timer > 0) timer -= 1000;
      if (timer <= 0) {
        timer = 10000;
        sync = true;
      }
      u.syncTimer = timer;
    }
    const uint32_t sequence = peer->fPeerSequence;
    const bool feedback = sequence != 0xFFFFFFFF && sequence != peer->fFeedbackSent;
    if (feedback) u.feedbackSent = sequence;
    Update(out, peer, std::move(u));
    if (sync)
      Send(out, true, peer, peer->PeerIP(),
           BuildSyncPacket(fSession.LocalSSRC(), 0, static_cast<uint64_t>(now), 0, 0),
           peer->fMidiPort);
    if (feedback) {
      Say(out, peer, DIAG_INFO,
          " Sending Receiver Feedback on control-port: " + HexUpper(sequence, 4));
      Send(out, false, peer, peer->PeerIP(),
           BuildFeedbackPacket(fSession.LocalSSRC(), static_cast<uint16_t>(sequence)),
           peer->fCtrlPort);
    }
  }
}

} // namespace orvanet
