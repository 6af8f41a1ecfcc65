#pragma once
// The outbound connection thread of a persistent peer: resolves the peer's
// address, invites it on the control port and then on the MIDI port, runs the
// initial clock synchronisation, waits for the connection to end and tries
// again 30 seconds later, for as long as it runs.

#include "engine/EngineServices.h"
#include "engine/SessionContext.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace orvanet {

class TOrvanetPeer;
class TOrvanetSession;

class TOrvanetPeerThread : public IPeerThread {
public:
  // Starts the thread at once.
  TOrvanetPeerThread(TOrvanetSession& session, TOrvanetPeer& peer);
  // Signals the stop request and waits for the thread to end.
  ~TOrvanetPeerThread() override;
  void StopThread() override;

  // Waits at most `ms` for the stop request; true when it came.
  bool Wait(uint32_t ms);

private:
  void Execute();
  // Resolves the peer's address and control port; false to go to the retry
  // wait. The peer is not touched: it may be connected meanwhile.
  bool Resolve(std::string& address, uint16_t& port);
  // Invites on one port, up to 12 rounds; true when that port became active.
  bool Invite(bool midi, const std::string& address);
  // A BY to the control port after an unanswered invitation.
  void SayGoodbye(const std::string& address);
  // After an invitation on one port got no OK: refused or unanswered.
  void InvitationFailed(bool midi, const std::string& address);
  // Clears the peer's address unless a port of it is connected.
  void ForgetAddress();

  TOrvanetSession& fSession;
  TOrvanetPeer& fPeer;
  std::unique_ptr<IDnsSd::ICancel> fRunning; // ends a DNS-SD resolve in progress
  std::mutex fLock;
  std::condition_variable fSignal;
  bool fEvent = false; // manual reset: once set it stays set
  std::thread fThread;
};

// The first IPv4 address of `host` from the system resolver, or empty.
std::string ResolveHostIPv4(const std::string& host);

} // namespace orvanet
