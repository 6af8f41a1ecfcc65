/*
 * Drives an outgoing connection to one peer as a chain of event-loop timers. It resolves the
 * address on a worker, by DNS for a host name or by DNS-SD for a service name. It then invites on
 * the control port, then on the MIDI port, sends a fixed number of sync packets, and polls until
 * the peer drops. Every failure or disconnect waits fRetryWait and begins again, while Stop ends
 * the chain for good. StopThread and the destructor reach the loop through Call, and the shared
 * fAlive flag keeps a posted start from running once the connection has stopped.
 */
#include "engine/PeerConnection.h"

#include "common/Language.h"
#include "engine/OrvanetPeer.h"
#include "engine/RandomDWord.h"
#include "engine/SessionPacket.h"

#include <arpa/inet.h>
#include <chrono>
#include <netdb.h>

namespace orvanet {
namespace {

// With a 100 ms step, ten ticks make one second. An invitation goes out every tenth tick, and the
// attempt gives up at 120 ticks, which is 12 s.
constexpr int kInviteRounds = 12;     // one invitation a second
constexpr uint32_t kInviteStep = 100; // ms between looks for the answer
constexpr int kSyncRounds = 6;
// Six sync packets 1.5 s apart: the peer counts as synchronised 9 s after its MIDI port opened.
constexpr uint32_t kSyncWait = 1500;
constexpr uint32_t kConnectedPoll = 500;

std::string At(const std::string& address, uint16_t port) {
  return address + "(" + std::to_string(port) + ")";
}

} // namespace

std::string ResolveHostIPv4(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* result = nullptr;
  // Only the first IPv4 result is used; a failed look-up returns an empty string, which Resolved
  // treats as unresolved.
  if (getaddrinfo(host.c_str(), nullptr, &hints, &result) != 0 || !result) return {};
  char text[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(result->ai_addr)->sin_addr, text, sizeof text);
  freeaddrinfo(result);
  return text;
}

tPeerConnection::tResolve PeerLookup(tLookupWorker& worker, IDnsSd& dnssd) {
  // The resolver keeps `worker` and `dnssd` by reference, so both must outlive every connection
  // that uses it.
  return [&worker, &dnssd](const std::string& host, const std::string& name, uint32_t timeoutMs,
                           std::function<void(const tPeerConnection::tWhere&)> done) {
    // The result lives in a shared object held by both the work and the completion, so it stays
    // valid for whichever of them runs last.
    auto where = std::make_shared<tPeerConnection::tWhere>();
    if (!host.empty())
      return worker.Start([where, host] { where->address = ResolveHostIPv4(host); },
                          [where, done] { done(*where); });
    // A DNS-SD look-up gets its own cancel object; the third function given to Start calls Cancel
    // on it, so ResolvePeer can be ended early.
    std::shared_ptr<IDnsSd::ICancel> cancel = dnssd.NewCancel();
    return worker.Start(
        [where, name, timeoutMs, cancel, &dnssd] {
          std::vector<std::string> addresses;
          dnssd.ResolvePeer(name, timeoutMs, cancel.get(), addresses, where->port);
          where->found = !addresses.empty();
          if (where->found) where->address = addresses.front();
        },
        [where, done] { done(*where); }, [cancel] { cancel->Cancel(); });
  };
}

tPeerConnection::tPeerConnection(TEventLoop& loop, ISessionContext& session, TOrvanetPeer& peer,
                                 tResolve resolve, uint32_t retryWaitMs)
    : fLoop(loop), fSession(session), fPeer(peer), fResolve(std::move(resolve)),
      fRetryWait(retryWaitMs) {
  // Begin runs from the loop and not from the constructor; a connection stopped or destroyed
  // before then finds fAlive false and does nothing.
  fLoop.Post([this, alive = fAlive] {
    if (!*alive) return;
    fPeer.DiagOutput(DIAG_INFO, " Startup-Thread started: ");
    Begin();
  });
}

tPeerConnection::~tPeerConnection() {
  // A stopped connection has no timer or look-up left that could call it.
  if (fStopped) return;
  fLoop.Call([this] {
    Stop(tOutcome::Stopped);
    *fAlive = false;
  });
}

void tPeerConnection::StopThread() {
  fLoop.Call([this] {
    if (fState == tState::Stopped) return;
    fPeer.DiagOutput(DIAG_INFO, " Thread externally aborted");
    Stop(tOutcome::Stopped);
  });
}

void tPeerConnection::After(uint32_t ms, std::function<void()> next) {
  // Only one timer is held at a time, because each step schedules the next. The callback clears
  // fTimer first, so a later Stop never cancels a timer that has already fired.
  fTimer = fLoop.AddTimer(fLoop.Now() + std::chrono::milliseconds(ms), [this, next] {
    fTimer = 0;
    next();
  });
}

void tPeerConnection::Stop(tOutcome outcome) {
  if (fState == tState::Stopped) return;
  fLoop.CancelTimer(fTimer);
  fTimer = 0;
  fLookup.reset(); // abandons a look-up in progress
  fState = tState::Stopped;
  fOutcome = outcome;
  *fAlive = false; // a start still posted does nothing
  // Lets the destructor skip the loop call once the connection has stopped.
  fStopped = true;
  fPeer.DiagOutput(DIAG_INFO, " Outboundthread terminated");
}

void tPeerConnection::ForgetAddress() {
  // The address of a connected peer is never taken away: every search for
  // its packets goes by it.
  if (fPeer.Link().state == tPeerState::Idle) fPeer.SetPeerIP("");
}

void tPeerConnection::Begin() {
  // Clears the end reason of the last attempt; otherwise an old Refused would end the new
  // invitation at its first tick.
  fPeer.SetEnded(tPeerEnd::None); // a new attempt
  if (fPeer.GetPortsActive()) {
    // The other side invited us during the wait.
    fPeer.DiagOutput(DIAG_INFO, " Already connected");
    EnterConnected();
    return;
  }
  ForgetAddress();
  fState = tState::Resolving;
  const std::string host = fPeer.HostName();
  if (!host.empty()) {
    fPeer.DiagOutput(DIAG_INFO, " Trying to resolve host by DNS:" + host);
  } else {
    const std::string name = fPeer.DNSSDName();
    fPeer.DiagOutput(DIAG_INFO, " Trying to resolve host by DNSSD:" + name);
    // A peer with neither a host nor a DNS-SD name, or a manual one, cannot be looked up, so the
    // connection stops for good with no retry.
    if (name.empty() || fPeer.IsManual()) {
      fPeer.DiagOutput(DIAG_ERROR, " No DNSSD-name to resolve!");
      Stop(tOutcome::Unresolved);
      return;
    }
  }
  // fLookup holds the running look-up, so that Stop can drop it; its completion continues in
  // Resolved.
  fLookup = fResolve(host, fPeer.DNSSDName(), fSession.ResolveTimeout(),
                     [this](const tWhere& where) { Resolved(where); });
}

void tPeerConnection::Resolved(const tWhere& where) {
  // The look-up has finished, so its handle is released before anything else happens.
  fLookup.reset();
  const std::string host = fPeer.HostName();
  const std::string what = host.empty() ? fPeer.DNSSDName() : host;
  if (where.address.empty()) {
    fPeer.DiagOutput(DIAG_WARNING, where.found ? " Empty address resolved at this time:" + what
                                               : " Could not be resolved at this time:" + what);
    // A machine switched on later is connected at a later attempt.
    Retry(" Waiting for next connection try...", tOutcome::Unresolved);
    return;
  }
  if (host.empty()) fPeer.DiagOutput(DIAG_VERBOSE, " Resolved at this time:" + where.address);
  // The other side may have invited us while the look-up ran.
  if (fPeer.GetPortsActive()) {
    fPeer.DiagOutput(DIAG_INFO, " Already connected");
    EnterConnected();
    return;
  }
  fAddress = where.address;
  fPeer.SetPeerIP(where.address);
  // Only DNS-SD supplies a port; a peer found by host name keeps its configured port.
  if (host.empty()) fPeer.SetPort(where.port);
  Invite(false);
}

void tPeerConnection::Invite(bool midi) {
  fState = midi ? tState::InvitingMidi : tState::InvitingControl;
  // fTicks counts the 100 ms steps of this invitation.
  fTicks = 0;
  InviteTick(midi);
}

void tPeerConnection::InviteTick(bool midi) {
  const bool active = midi ? fPeer.MidiPortActive() : fPeer.CtrlPortActive();
  if (active) {
    fPeer.DiagOutput(DIAG_INFO,
                     std::string(" Connection to ") + (midi ? "MIDI-port" : "control-port") +
                         " established: " + At(fAddress, midi ? fPeer.fMidiPort : fPeer.fCtrlPort));
    if (midi) {
      fTicks = 0;
      fState = tState::Syncing;
      Sync();
    } else if (fPeer.GetPortsActive()) {
      fPeer.DiagOutput(DIAG_INFO, " Already connected");
      EnterConnected();
    } else {
      Invite(true);
    }
    return;
  }
  // A NO ends the invitation at once; otherwise it gives up when fTicks reaches 120, after the
  // last invitation has waited a full second.
  if (fPeer.Link().ended == tPeerEnd::Refused || fTicks == kInviteRounds * 10) {
    InvitationFailed(midi);
    return;
  }
  // Ticks 0, 10, …, 110 send, which makes 12 invitations one second apart, each with the peer's
  // token.
  if (fTicks % 10 == 0) {
    const uint16_t port = midi ? fPeer.fMidiPort : fPeer.fCtrlPort;
    fPeer.DiagOutput(DIAG_INFO, std::string(" Sending INVITE on ") + (midi ? "midi" : "control") +
                                    "-port to resolved host: " + At(fAddress, port));
    const tBytes invitation =
        BuildSessionPacket(CMD_IN, fPeer.fToken, fSession.LocalSSRC(), fSession.LocalDNSSDName());
    if (midi)
      fSession.SendMIDI(&fPeer, fAddress, invitation, port);
    else
      fSession.SendCtrl(&fPeer, fAddress, invitation, port);
  }
  ++fTicks;
  After(kInviteStep, [this, midi] { InviteTick(midi); });
}

void tPeerConnection::InvitationFailed(bool midi) {
  const uint16_t port = midi ? fPeer.fMidiPort : fPeer.fCtrlPort;
  // Read before the goodbye below, because that changes the peer's state.
  const bool refused = fPeer.Link().ended == tPeerEnd::Refused;
  if (refused) {
    // The NO handler has said goodbye to what was open.
    fPeer.DiagOutput(DIAG_INFO, std::string(" Invitation refused on ") +
                                    (midi ? "midi-port: " : "control-port: ") + At(fAddress, port));
  } else {
    fPeer.DiagOutput(DIAG_INFO, std::string(" Connection to ") +
                                    (midi ? "MIDI-port" : "control-port") +
                                    " could not be established: " + At(fAddress, port));
    // A BY with a random token goes to the control port even when it was the MIDI port that stayed
    // silent.
    fSession.SendCtrl(&fPeer, fAddress,
                      BuildSessionPacket(CMD_BY, RandomDWord(), fSession.LocalSSRC(), ""),
                      fPeer.fCtrlPort);
    // When the MIDI port goes unanswered, the control port that is already open is closed with
    // reason Unanswered. When the control port goes unanswered, only the reason is recorded and
    // the user is warned.
    if (midi) {
      fPeer.SetCtrlPortActive(false, tPeerEnd::Unanswered);
    } else {
      fPeer.SetEnded(tPeerEnd::Unanswered);
      const std::string where = fAddress + ":" + std::to_string(port);
      fSession.ControllerWarning(Lang("Verbindung fehlgeschlagen", "Connection failed"),
                                 where + Lang(" hat nicht auf den Verbindungswunsch reagiert.",
                                              " has not answered the connection request."));
    }
  }
  // The address is dropped only while the peer is idle, so the next attempt resolves it again.
  ForgetAddress();
  Retry(" Waiting for next connection try...", refused ? tOutcome::Refused : tOutcome::Unanswered);
}

void tPeerConnection::Sync() {
  // fTicks was reset when the MIDI port opened. After six sends the seventh call ends the sync and
  // marks the peer synchronised.
  if (fTicks == kSyncRounds) {
    fPeer.SetSynchronised(true);
    fPeer.NotifyLatency();
    fPeer.DiagOutput(DIAG_INFO, " Initial Sync done");
    EnterConnected();
    return;
  }
  ++fTicks;
  fPeer.DiagOutput(DIAG_INFO, " Initial-Sync to peer");
  fSession.SendMIDI(
      &fPeer, fAddress,
      BuildSyncPacket(fSession.LocalSSRC(), 0, static_cast<uint64_t>(fSession.GetTicks()), 0, 0),
      fPeer.fMidiPort);
  After(kSyncWait, [this] { Sync(); });
}

void tPeerConnection::EnterConnected() {
  fState = tState::Connected;
  fOutcome = tOutcome::None;
  fPeer.DiagOutput(DIAG_INFO, " Now waiting for disconnect from outside...");
  WatchConnected();
}

void tPeerConnection::WatchConnected() {
  // The peer is checked every 500 ms; once its ports are no longer active, Retry runs with
  // RemoteLeft.
  if (fPeer.GetPortsActive()) {
    After(kConnectedPoll, [this] { WatchConnected(); });
    return;
  }
  Retry(" External side disconnected, now waiting for next try...", tOutcome::RemoteLeft);
}

void tPeerConnection::Retry(const char* diag, tOutcome outcome) {
  fPeer.DiagOutput(DIAG_INFO, diag);
  fState = tState::Waiting;
  fOutcome = outcome;
  // Each retry starts again from resolving, so a changed address is picked up.
  After(fRetryWait, [this] { Begin(); });
}

} // namespace orvanet
