#pragma once
// The outbound connection of a persistent peer, as a state machine on the
// session's event loop: look the peer up, invite it on the control port, then
// on the MIDI port, six clock synchronisations, connected until its ports go,
// and a new attempt after the retry wait; for as long as it lives. Look-ups
// run off the loop and may be abandoned; everything else is timers.
//
// Created, stopped and destroyed from any thread: it moves onto the loop for
// each (a destructor off the loop waits for the loop, never for the network).

#include "engine/EngineServices.h"
#include "engine/LookupWorker.h"
#include "engine/SessionContext.h"
#include "platform/EventLoop.h"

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
  // Cleared when it goes, for a start posted from another thread.
  std::shared_ptr<bool> fAlive = std::make_shared<bool>(true);
};

// The real look-up, on `worker`: a host name by the system resolver, a DNS-SD
// name by `dnssd`.
tPeerConnection::tResolve PeerLookup(tLookupWorker& worker, IDnsSd& dnssd);

// The first IPv4 address of `host` from the system resolver, or empty.
std::string ResolveHostIPv4(const std::string& host);

} // namespace orvanet
