/*
 * Represents one remote peer of a session: its address and ports, its link state, its clock
 * estimate and its SysEx reassembly buffer. The link state is one of Idle, ControlOpen, MidiOpen
 * or Connected, worked out from two port flags, and entering or leaving Connected resets what
 * belonged to the connection. Starting and stopping the peer thread run through the session's
 * loop, or directly when there is no session. Release runs only once. Four separate locks guard
 * the thread, the clock, the SysEx buffer and the text fields.
 */
#include "engine/OrvanetPeer.h"

#include "engine/RandomDWord.h"
#include "engine/SessionAction.h"
#include "engine/SessionPacket.h"

#include <algorithm>

namespace orvanet {

bool IsIPv6Address(const std::string& address) {
  return address.find(':') != std::string::npos;
}

TOrvanetPeer::TOrvanetPeer(ISessionContext* session, bool persists, const std::string& id,
                           bool isManual)
    : fToken(RandomDWord()), fPersistent(persists), fSession(session), fManual(isManual),
      fPeerId(id) {}

TOrvanetPeer::~TOrvanetPeer() {
  // Removal (Release) is a step of whoever takes the peer out of its session:
  // going away says nothing on the network and tells nobody.
  std::lock_guard lock(fThreadLock);
  fThread.reset();
}

void TOrvanetPeer::Release() {
  // The exchange makes a second Release return at once.
  if (fReleased.exchange(true)) return;
  fRemoteBitrate = 0;
  Shutdown();
  if (ISessionContext* session = fSession) {
    session->RecalcBitrate();
    session->NotifyPeer(tPeerEvent::Removed, *this);
  }
  // Cleared only after the Removed notice, so the session can still be reached during shutdown and
  // notification.
  fSession = nullptr;
}

void TOrvanetPeer::SetPort(uint16_t value) {
  fCtrlPort = value;
  // The MIDI port is the control port plus one, for example 5004 gives 5005. A control port of
  // 65535 wraps the MIDI port to 0, which SayGoodbye then skips.
  fMidiPort = static_cast<uint16_t>(value + 1);
}

void TOrvanetPeer::SetPeerIP(const std::string& v) {
  Set(fPeerIP, v);
  fPeerIpVersion = IsIPv6Address(v) ? tIpVersion::IPv6 : tIpVersion::IPv4;
}

// Without a session, the step runs at once on the caller's thread.
void TOrvanetPeer::OnLoop(const std::function<void()>& step) {
  if (ISessionContext* session = fSession)
    session->RunOnLoop(step);
  else
    step();
}

void TOrvanetPeer::Startup() {
  DiagOutput(DIAG_INFO, " Starting up peer");
  OnLoop([this] {
    std::lock_guard lock(fThreadLock);
    ISessionContext* session = fSession;
    // A thread starts only if none exists, no port is active and a session exists. Synchronised is
    // cleared first so a new run starts unsynchronised.
    if (!fThread && !GetPortsActive() && session) {
      SetSynchronised(false);
      fThread = session->StartPeerThread(*this);
    }
  });
  // Set right away, whether or not the posted step started a thread.
  fEnabled = true;
}

void TOrvanetPeer::Shutdown() {
  DiagOutput(DIAG_INFO, " Shutting down peer");
  OnLoop([this] {
    // The thread is moved out under fThreadLock but stopped outside it, so the lock is not held
    // while it stops.
    std::unique_ptr<IPeerThread> thread;
    {
      std::lock_guard lock(fThreadLock);
      thread = std::move(fThread);
    }
    if (thread) {
      SetSynchronised(false);
      thread->StopThread();
      thread.reset();
    }
    // BY is sent only when the control port was active and a session remains. Both ports are
    // marked inactive before it goes out.
    if (CtrlPortActive() && fSession.load()) {
      SetCtrlPortActive(false);
      SetMidiPortActive(false);
      SayGoodbye();
    }
  });
  fEnabled = false;
}

void TOrvanetPeer::SayGoodbye() {
  ISessionContext* session = fSession;
  if (!session) return;
  // A BY carries a fresh random token, the local SSRC and an empty name, and goes to both of the
  // peer's ports.
  const tBytes by = BuildSessionPacket(CMD_BY, RandomDWord(), session->LocalSSRC(), "");
  const std::string address = PeerIP();
  session->SendCtrl(this, address, by, fCtrlPort);
  if (fMidiPort != 0) session->SendMIDI(this, address, by, fMidiPort);
}

bool TOrvanetPeer::HasThread() {
  std::lock_guard lock(fThreadLock);
  return fThread != nullptr;
}

bool TOrvanetPeer::CtrlPortActive() const {
  // Connected counts as both ports active.
  const tPeerState s = Link().state;
  return s == tPeerState::ControlOpen || s == tPeerState::Connected;
}

bool TOrvanetPeer::MidiPortActive() const {
  const tPeerState s = Link().state;
  return s == tPeerState::MidiOpen || s == tPeerState::Connected;
}

void TOrvanetPeer::SetCtrlPortActive(bool value, tPeerEnd why) {
  if (DiagActivated(DIAG_BLABBER))
    DiagOutput(DIAG_BLABBER, std::string("SetCtrlPortActive: ") + (value ? "1" : "0"));
  // The other port's flag is read first because SetState needs both flags.
  const bool midi = MidiPortActive();
  if (CtrlPortActive() == value) return;
  SetState(value, midi, why);
  ConnectionChanged(value, midi);
}

void TOrvanetPeer::SetMidiPortActive(bool value, tPeerEnd why) {
  if (DiagActivated(DIAG_BLABBER))
    DiagOutput(DIAG_BLABBER, std::string("SetMidiPortActive: ") + (value ? "1" : "0"));
  const bool ctrl = CtrlPortActive();
  if (MidiPortActive() == value) return;
  SetState(ctrl, value, why);
  ConnectionChanged(value, ctrl);
}

// For example, going from Connected with ctrl false gives MidiOpen, clears synchronised and
// records `why`. Going from ControlOpen to Idle records `why` but leaves synchronised alone.
void TOrvanetPeer::SetState(bool ctrl, bool midi, tPeerEnd why) {
  tPeerLink link = Link();
  const bool wasConnected = link.state == tPeerState::Connected;
  link.state = ctrl ? (midi ? tPeerState::Connected : tPeerState::ControlOpen)
                    : (midi ? tPeerState::MidiOpen : tPeerState::Idle);
  if (wasConnected && link.state != tPeerState::Connected) {
    link.synchronised = false; // belongs to the connection that ended
    link.ended = why;
  } else if (link.state == tPeerState::Idle) {
    link.ended = why;
  }
  // The whole link is stored in one assignment.
  fLink = link;
}

void TOrvanetPeer::SetIncoming(bool value) {
  ChangeLink([value](tPeerLink& link) { link.incoming = value; });
}

void TOrvanetPeer::SetSynchronised(bool value) {
  ChangeLink([value](tPeerLink& link) { link.synchronised = value; });
}

void TOrvanetPeer::SetEnded(tPeerEnd value) {
  ChangeLink([value](tPeerLink& link) { link.ended = value; });
}

// A connection begins when its second port becomes active and ends when its
// first port goes. What was learned about the peer belongs to one connection:
// a limit it announced, its clock samples, whether it was synchronised.
void TOrvanetPeer::ConnectionChanged(bool active, bool otherActive) {
  // Activation counts only when the other port was already up, that is, when this makes the link
  // Connected. The SysEx buffer, clock samples and sequence then start fresh.
  if (active) {
    if (!otherActive) return;
    ClearSysex();
    {
      std::lock_guard lock(fClockLock);
      ClearClockSamples();
    }
    fPeerSequence = 0xFFFFFFFF; // the sender's numbering starts afresh
    NotifyActivated();
  } else {
    {
      std::lock_guard lock(fClockLock);
      // Latency is reset whenever either port goes down. Only the first port to fall, while the
      // other is still up, ends the connection.
      fClock.latency = -1;
    }
    if (!otherActive) return;
    fRemoteBitrate = 0;
    NotifyInactivated();
  }
  // The session's pacing follows the peers connected now.
  if (ISessionContext* session = fSession) session->RecalcBitrate();
}

tPeerClock TOrvanetPeer::Clock() const {
  std::lock_guard lock(fClockLock);
  return fClock;
}

void TOrvanetPeer::SetClock(const tPeerClock& clock) {
  std::lock_guard lock(fClockLock);
  fClock = clock;
}

int64_t TOrvanetPeer::AddClockSample(const tClockSample& sample) {
  // A minute is 60 * 10000, so times are counted in 100 µs units.
  constexpr int64_t kMaxAge = 60 * 10000; // samples older than a minute have drifted
  // The samples form a ring. Slots 0 to fClockCount-1 are always the filled ones. The caller holds
  // fClockLock.
  fClockSamples[fClockNext] = sample;
  fClockNext = (fClockNext + 1) % fClockSamples.size();
  fClockCount = std::min(fClockCount + 1, fClockSamples.size());
  // The new sample is the starting pick even if its latency is negative. For example, recent
  // latencies of 30, 12 and 20 give the offset of the 12 sample.
  tClockSample best = sample;
  for (size_t i = 0; i < fClockCount; ++i) {
    const tClockSample& c = fClockSamples[i];
    if (sample.time - c.time <= kMaxAge && c.latency >= 0 && c.latency < best.latency) best = c;
  }
  return best.offset;
}

// Old entries stay in place but are ignored, because the search only covers fClockCount entries.
void TOrvanetPeer::ClearClockSamples() {
  fClockCount = 0;
  fClockNext = 0;
}

// Widens a 32-bit peer time using the upper half of fullTime. For each full 2^32 that has passed
// since lastSync, fullTime gains 2^32, lastSync becomes now and rolls counts up. For example,
// fullTime 0x100000005 with time 7 gives 0x100000007.
tPeerTime PeerTimeOf(uint32_t time, int64_t fullTime, int64_t lastSync, int64_t now) {
  constexpr int64_t kWrap = int64_t{1} << 32;
  tPeerTime t{0, fullTime, lastSync, 0};
  if (lastSync != 0) {
    int64_t difference = now - lastSync;
    while (difference >= kWrap) {
      t.fullTime = static_cast<int64_t>(static_cast<uint64_t>(t.fullTime) + (uint64_t{1} << 32));
      t.lastSync = now;
      ++t.rolls;
      difference -= kWrap;
    }
  }
  const uint64_t upper = static_cast<uint64_t>(t.fullTime) & 0xFFFFFFFF00000000ull;
  t.time = static_cast<int64_t>(upper | time);
  return t;
}

// Plain fields are applied first, then the clock, then synchronised, then port activity. Port
// activity comes last so that an ending connection still clears synchronised. `ended` defaults to
// Local for the state change and is then stored in any case.
void TOrvanetPeer::Apply(const tPeerUpdate& u) {
  if (u.incoming) SetIncoming(*u.incoming);
  if (u.invitedAt) fInvitedAt = *u.invitedAt;
  if (u.timeout) ResetTimeout(*u.timeout);
  if (u.timeLeft) fPeerTimeout = *u.timeLeft;
  if (u.ssrc) fPeerSSRC = *u.ssrc;
  if (u.name) SetPeerName(*u.name);
  if (u.midiPort) fMidiPort = *u.midiPort;
  if (u.remoteBitrate) fRemoteBitrate = *u.remoteBitrate;
  if (u.headerRefusedLogged) fHeaderRefusedLogged = *u.headerRefusedLogged;
  if (u.syncTimer) fSyncTimer = *u.syncTimer;
  if (u.feedbackSent) fFeedbackSent = *u.feedbackSent;
  if (u.sequence) fPeerSequence = *u.sequence;
  if (u.tracker) fSequenceTracker = *u.tracker;
  if (u.lostPackets) fLostPackets = *u.lostPackets;
  if (u.clock) {
    std::lock_guard lock(fClockLock);
    fClock = *u.clock;
    // A clock sample only counts when a clock is supplied with it.
    if (u.clockSample) fClock.offset = AddClockSample(*u.clockSample);
  }
  if (u.synchronised) SetSynchronised(*u.synchronised);
  const tPeerEnd why = u.ended.value_or(tPeerEnd::Local);
  if (u.ctrlActive) SetCtrlPortActive(*u.ctrlActive, why);
  if (u.midiActive) SetMidiPortActive(*u.midiActive, why);
  if (u.ended) SetEnded(*u.ended);
}

// Reassembles segmented SysEx. F0…F7 or F0…F5 is complete and returned as it is. F0…F0 starts the
// buffer without its trailing F0. F7…F0 appends the bytes between its markers. F7…F7 or F7…F5
// appends everything after its leading F7 and returns the block. A segment ending in F4 discards
// the buffer. For example, F0 01 F0 followed by F7 02 F7 gives F0 01 02 F7.
tBytes TOrvanetPeer::ExecuteSysex(const tBytes& segment, size_t limit, bool* ignored) {
  if (segment.empty()) return {};
  const uint8_t f = segment.front(), z = segment.back();
  std::lock_guard lock(fSysexLock);
  if (z == 0xF4) {
    fSysex.clear();
    return {};
  }
  if (f == 0xF0) {
    if (z == 0xF7 || z == 0xF5) {
      fSysex.clear();
      return segment;
    }
    if (z == 0xF0) fSysex.assign(segment.begin(), segment.end() - 1);
    if (fSysex.size() > limit) CutSysex();
    return {};
  }
  if (f == 0xF7 && !fSysex.empty()) {
    // One marker byte is subtracted for an ending segment, where only the leading F7 is dropped,
    // and two for a middle segment.
    const size_t grown = fSysex.size() + segment.size() - (z == 0xF0 ? 2 : 1);
    if (grown > limit) {
      CutSysex();
      return {};
    }
    if (z == 0xF7 || z == 0xF5) {
      tBytes block = std::move(fSysex);
      fSysex.clear();
      block.insert(block.end(), segment.begin() + 1, segment.end());
      return block;
    }
    if (z == 0xF0 && segment.size() >= 2)
      fSysex.insert(fSysex.end(), segment.begin() + 1, segment.end() - 1);
  } else if (f == 0xF7 && ignored) {
    *ignored = true;
  }
  return {};
}

void TOrvanetPeer::CutSysex() {
  // Swapping with an empty vector frees the buffer's capacity. Every cut is counted in fIntake.
  tBytes().swap(fSysex);
  fIntake.CountCutSysex();
}

size_t TOrvanetPeer::PendingSysexBytes() {
  std::lock_guard lock(fSysexLock);
  return fSysex.size();
}

void TOrvanetPeer::ClearSysex() {
  std::lock_guard lock(fSysexLock);
  fSysex.clear();
}

void TOrvanetPeer::ResetTimeout(int32_t ms) {
  if (DiagActivated(DIAG_BLABBER)) DiagOutput(DIAG_BLABBER, " ResetTimeout: " + std::to_string(ms));
  fPeerTimeout = ms;
}

bool TOrvanetPeer::DiagActivated(DiagLevel severity) const {
  ISessionContext* session = fSession;
  // With no session this answers true, so the message reaches DiagOutput, which sends it to
  // DebugOutput.
  return !session || session->DiagActivated(severity);
}

void TOrvanetPeer::DiagOutput(DiagLevel severity, const std::string& diag) const {
  ISessionContext* session = fSession;
  if (!session) {
    DebugOutput("Orvanet::TOrvanetPeer::DiagOutput(" + diag + ") no session found");
    return;
  }
  if (!session->DiagActivated(severity)) return;
  try {
    std::string prefix;
    // The prefix prefers the DNS-SD name, then the host name, then the IP with the control port,
    // and otherwise "unknown peer:".
    if (const std::string name = DNSSDName(); !name.empty())
      prefix = name + ":";
    else if (const std::string host = HostName(); !host.empty())
      prefix = host + ":";
    else if (const std::string ip = PeerIP(); !ip.empty())
      prefix = ip + "(" + std::to_string(fCtrlPort) + "):";
    else
      prefix = "unknown peer:";
    session->DiagOutput(severity, prefix + diag);
  } catch (const std::exception& e) {
    DebugOutput("Orvanet::TOrvanetPeer::DiagOutput(" + diag + ") exception occured: " + e.what());
  }
}

void TOrvanetPeer::Notify(tPeerEvent event) {
  if (ISessionContext* session = fSession) session->NotifyPeer(event, *this);
}

// The copy returned by value is made while the lock is still held.
std::string TOrvanetPeer::Get(const std::string& field) const {
  std::lock_guard lock(fTextLock);
  return field;
}

void TOrvanetPeer::Set(std::string& field, const std::string& value) {
  std::lock_guard lock(fTextLock);
  field = value;
}

} // namespace orvanet
