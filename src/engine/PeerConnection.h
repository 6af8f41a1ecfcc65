#pragma once
// The outbound connection of a persistent peer, as a state machine on the
// session's event loop: look the peer up, invite it on the control port, then
// on the MIDI port, six clock synchronisations, connected until its ports go,
// and a new attempt after the retry wait; for as long as it lives. Look-ups
// run off the loop and may be abandoned; everything else is timers.
//
// Its states, and the peer's (TOrvanetPeer::Link(): tPeerState, tPeerEnd):
//
//  state            on                                  next
//  Resolving        start, or the retry wait is over:   peer Connected already (it invited us):
//                   the peer's end is cleared (None)    Connected. No name to look up: Stopped
//                                                       (Unresolved). Else the look-up runs.
//                   look-up done                        no address: Waiting (Unresolved).
//                                                       Peer Connected: Connected. Else
//                                                       InvitingControl at the address found.
//  InvitingControl  every 100 ms; IN every second       peer's control port open (its OK;
//                                                       ControlOpen): InvitingMidi, or Connected
//                                                       when both are open. Peer's end Refused
//                                                       (its NO): Waiting (Refused). 12 s: BY,
//                                                       peer's end Unanswered, a warning,
//                                                       Waiting (Unanswered).
//  InvitingMidi     the same on the MIDI port           MIDI port open (peer Connected):
//                                                       Syncing. Refused: Waiting (Refused).
//                                                       12 s: BY, control port closed (peer
//                                                       Idle, Unanswered), Waiting (Unanswered).
//  Syncing          a CK every 1.5 s, six times         peer synchronised: Connected.
//  Connected        every 500 ms                        peer no longer Connected (BY, time-out,
//                                                       NO; its end says which): Waiting
//                                                       (RemoteLeft).
//  Waiting          the retry wait                      Resolving.
//  any              StopThread, destruction             Stopped (Stopped): timers cancelled,
//                                                       look-up abandoned.
//
// The peer's state moves only by the session's protocol (IN, OK, NO, BY, the
// timer) and by this machine; all on the loop.
//
// Created, stopped and destroyed from any thread: it moves onto the loop for
// each (a destructor off the loop waits for the loop, never for the network,
// and not at all once stopped).

#include "engine/EngineServices.h"
#include "engine/LookupWorker.h"
#include "engine/SessionContext.h"
#include "platform/EventLoop.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace orvanet {

class TOrvanetPeer;

class tPeerConnection : public IPeerThread {
public:
  enum class tState {
    Resolving,
    InvitingControl,
    InvitingMidi,
    Syncing,
    Connected,
    Waiting,
    Stopped
  };
  // Why the last attempt ended.
  enum class tOutcome { None, Unresolved, Refused, Unanswered, RemoteLeft, Stopped };

  // Where the peer is: its address (empty: not found) and, for a DNS-SD
  // name, its control port; `found` tells an empty answer from none.
  struct tWhere {
    std::string address;
    uint16_t port = 0;
    bool found = false;
  };
  // Starts looking up a host name (when not empty) or else a DNS-SD name off
  // the loop; `done` comes on the loop unless the handle is dropped first.
  // The handle returned stands for the look-up.
  using tResolve = std::function<std::shared_ptr<void>(
      const std::string& host, const std::string& dnssdName, uint32_t timeoutMs,
      std::function<void(const tWhere&)> done)>;

  tPeerConnection(TEventLoop& loop, ISessionContext& session, TOrvanetPeer& peer, tResolve resolve,
                  uint32_t retryWaitMs);
  ~tPeerConnection() override;
  void StopThread() override;

  // On the loop.
  tState State() const { return fState; }
  tOutcome LastOutcome() const { return fOutcome; }

private:
  void Begin();
  void Resolved(const tWhere& where);
  void Invite(bool midi);
  void InviteTick(bool midi);
  void InvitationFailed(bool midi);
  void Sync();
  void EnterConnected();
  void WatchConnected();
  void Retry(const char* diag, tOutcome outcome);
  void Stop(tOutcome outcome);
  void After(uint32_t ms, std::function<void()> next);
  void ForgetAddress();

  TEventLoop& fLoop;
  ISessionContext& fSession;
  TOrvanetPeer& fPeer;
  const tResolve fResolve;
  const uint32_t fRetryWait;
  // Everything below is touched on the loop only.
  tState fState = tState::Resolving;
  tOutcome fOutcome = tOutcome::None;
  std::shared_ptr<void> fLookup;
  TEventLoop::TimerId fTimer = 0;
  std::string fAddress;
  int fTicks = 0; // 100 ms steps of an invitation; rounds of the synchronisation
  // Cleared when it stops, for a start posted from another thread.
  std::shared_ptr<bool> fAlive = std::make_shared<bool>(true);
  std::atomic<bool> fStopped{false}; // read by the destructor on any thread
};

// The real look-up, on `worker`: a host name by the system resolver, a DNS-SD
// name by `dnssd`.
tPeerConnection::tResolve PeerLookup(tLookupWorker& worker, IDnsSd& dnssd);

// The first IPv4 address of `host` from the system resolver, or empty.
std::string ResolveHostIPv4(const std::string& host);

} // namespace orvanet
