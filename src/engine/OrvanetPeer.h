#pragma once
// One remote participant of a session: its address and ports, SSRC and token,
// the state of its connection, its clock relation, loss and latency figures
// and its SysEx reassembly buffer.
//
// Threads: everything that describes the connection changes on the engine's
// loop only: the session applies its protocol's decisions (Apply), the
// outbound connection moves, Startup and Shutdown hand their steps to the
// loop. Management calls and the MIDI threads read: the connection state is
// one atomic value, the clock relation one struct under a small lock, numbers
// are atomics and texts are replaced whole under a lock and read as copies, so
// no reader ever sees half a value.

#include "engine/Packet.h"
#include "engine/PeerIntake.h"
#include "engine/SequenceTracker.h"
#include "engine/SessionContext.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace orvanet {

enum class tIpVersion { IPv4, IPv6 };

bool IsIPv6Address(const std::string& address);

struct tPeerUpdate;

// Which of a peer's two ports are open. A connection is Connected; it starts
// with the control port and ends when either port goes.
enum class tPeerState : uint8_t { Idle, ControlOpen, MidiOpen, Connected };

// How the last connection, or attempt at one, ended.
enum class tPeerEnd : uint8_t {
  None,       // none has ended since the last attempt began
  Local,      // this side shut it down
  RemoteBye,  // the other side said BY
  Refused,    // the other side said NO to our invitation
  Unanswered, // our invitation on the MIDI port went unanswered
  TimedOut,   // nothing came from the other side in time
};

// A peer's connection as one value, read and written whole without a lock.
struct alignas(4) tPeerLink {
  tPeerState state = tPeerState::Idle;
  bool incoming = false;     // the other side initiated the connection of now
  bool synchronised = false; // the initial clock synchronisation is done
  tPeerEnd ended = tPeerEnd::None;
};
static_assert(std::atomic<tPeerLink>::is_always_lock_free);

// The relation of the peer's clock to ours, changed whole.
struct tPeerClock {
  int64_t offset = 0;   // local clock minus peer clock (ticks)
  int64_t latency = -1; // round trip of the last exchange; -1: none this connection
  int64_t fullTime = 0; // the peer's time at the last synchronisation
  int64_t lastSync = 0; // local time of it; 0: none yet
};

// One clock exchange: its offset and round trip, at local time `time`.
struct tClockSample {
  int64_t offset, latency, time;
};

// A peer's 64-bit time for a 32-bit RTP timestamp of its packet, given the
// peer's full time at the last synchronisation (`lastSync`, local ticks; 0:
// none yet) and local time `now`. A clock that rolled over since moves the
// full time on by 2^32 a roll (`rolls` tells how many).
struct tPeerTime {
  int64_t time;
  int64_t fullTime, lastSync;
  int rolls;
};
tPeerTime PeerTimeOf(uint32_t time, int64_t fullTime, int64_t lastSync, int64_t now);

class TOrvanetPeer {
public:
  // `session` may be null (a peer not yet in a session).
  TOrvanetPeer(ISessionContext* session, bool persists, const std::string& id, bool isManual);
  ~TOrvanetPeer();
  TOrvanetPeer(const TOrvanetPeer&) = delete;
  TOrvanetPeer& operator=(const TOrvanetPeer&) = delete;

  // The teardown of removal: no remote limit, Shutdown, removal announced, and
  // the peer no longer belongs to its session. Runs once; whoever takes the
  // peer out of its session calls it (the destructor only ends the outbound
  // connection).
  void Release();

  // The session of a peer made before it joined (on the loop, before the
  // peer is shared).
  void Attach(ISessionContext* session) { fSession = session; }
  // On the loop: the changes a decision of the session protocol made.
  void Apply(const tPeerUpdate& update);

  // Control port = value, MIDI port = value + 1.
  void SetPort(uint16_t value);
  // Starts the outbound connection unless one runs or the peer is connected.
  // Any thread: the start happens on the loop (waited for).
  void Startup();
  // Ends the outbound connection and, when the control port is open, closes
  // the connection and says BY. Any thread: both happen on the loop (waited
  // for, never the network).
  void Shutdown();
  // On the loop: BY to the control port, then to the MIDI port: peers end a
  // session only when both ports are told.
  void SayGoodbye();
  // An outbound connection runs for this peer.
  bool HasThread();

  // On the loop: opens or closes one port; the state follows. A connection
  // that ends keeps `why` as its end.
  void SetCtrlPortActive(bool value, tPeerEnd why = tPeerEnd::Local);
  void SetMidiPortActive(bool value, tPeerEnd why = tPeerEnd::Local);
  // On the loop: who initiated the connection, whether it is synchronised,
  // how the last one ended.
  void SetIncoming(bool value);
  void SetSynchronised(bool value);
  void SetEnded(tPeerEnd value);

  tPeerLink Link() const { return fLink.load(); }
  bool CtrlPortActive() const;
  bool MidiPortActive() const;
  bool GetPortsActive() const { return Link().state == tPeerState::Connected; }

  tPeerClock Clock() const;
  // On the loop (and for tests).
  void SetClock(const tPeerClock& clock);

  // One SysEx segment into the reassembly; the complete block when one is
  // finished, else empty. A block that would grow past `limit` bytes is cut
  // off: what was gathered is freed, the rest of the block is ignored, and
  // fIntake counts it. `ignored` (when given) tells whether the segment
  // continued no block being gathered and was dropped.
  tBytes ExecuteSysex(const tBytes& segment, size_t limit = SIZE_MAX, bool* ignored = nullptr);
  void ClearSysex();
  // Bytes of the SysEx block being gathered.
  size_t PendingSysexBytes();
  void ResetTimeout(int32_t ms);

  void DiagOutput(DiagLevel severity, const std::string& diag) const;
  // Whether a message of that severity would be emitted (skip building it).
  bool DiagActivated(DiagLevel severity) const;

  void NotifyAdded() { Notify(tPeerEvent::Added); }
  void NotifyActivated() { Notify(tPeerEvent::Activated); }
  void NotifyInactivated() { Notify(tPeerEvent::Inactivated); }
  void NotifyLatency() {
    if (Link().synchronised) Notify(tPeerEvent::Latency);
  }
  void NotifyLostPackets() { Notify(tPeerEvent::LostPackets); }

  ISessionContext* Session() const { return fSession; }

  // Texts.
  std::string PeerName() const { return Get(fPeerName); }
  void SetPeerName(const std::string& v) { Set(fPeerName, v); }
  std::string DNSSDName() const { return Get(fDNSSDName); }
  void SetDNSSDName(const std::string& v) { Set(fDNSSDName, v); }
  std::string PeerIP() const { return Get(fPeerIP); }
  // Also sets the family from the address.
  void SetPeerIP(const std::string& v);
  std::string HostName() const { return Get(fPeerHost); }
  void SetHostName(const std::string& v) { Set(fPeerHost, v); }
  const std::string& PeerId() const { return fPeerId; }
  bool IsManual() const { return fManual; }

  std::atomic<uint32_t> fRemoteBitrate{0};
  std::atomic<int64_t> fLostPackets{0};
  const uint32_t fToken;
  std::atomic<uint32_t> fInterface{0};
  std::atomic<tIpVersion> fPeerIpVersion{tIpVersion::IPv4};
  std::atomic<uint16_t> fCtrlPort{0};
  std::atomic<uint16_t> fMidiPort{0};
  std::atomic<uint32_t> fPeerSSRC{0};
  std::atomic<uint32_t> fPeerSequence{0xFFFFFFFF};
  std::atomic<uint32_t> fFeedbackSent{0xFFFFFFFF};
  std::atomic<int32_t> fPeerTimeout{0};
  std::atomic<int32_t> fSyncTimer{10000};
  const bool fPersistent;
  // Part of its session and started; the session's walks skip it otherwise.
  std::atomic<bool> fEnabled{false};
  // Touched only on the loop: a refused RTP header was reported (once per
  // peer), the sequence numbers seen.
  bool fHeaderRefusedLogged = false;
  tSequenceTracker fSequenceTracker;
  // When an incoming peer's IN came on the control port (ticks); it has until
  // kHalfOpenTimeout after it to say IN on its MIDI port.
  std::atomic<int64_t> fInvitedAt{0};
  tPeerIntake fIntake; // its budget of queued MIDI

private:
  void SetState(bool ctrl, bool midi, tPeerEnd why);
  // The link is written on the loop only: read, change, store is no race.
  template <typename F> void ChangeLink(F change) {
    tPeerLink link = Link();
    change(link);
    fLink = link;
  }
  void ConnectionChanged(bool active, bool otherActive);
  // Runs `step` on the session's loop and waits for it; at once without one.
  void OnLoop(const std::function<void()>& step);
  // fClockLock held.
  int64_t AddClockSample(const tClockSample& sample);
  void ClearClockSamples();
  void Notify(tPeerEvent event);
  std::string Get(const std::string& field) const;
  void Set(std::string& field, const std::string& value);
  void CutSysex(); // under fSysexLock

  std::atomic<ISessionContext*> fSession;
  const bool fManual;
  const std::string fPeerId;
  mutable std::mutex fTextLock;
  std::string fPeerName, fDNSSDName, fPeerIP, fPeerHost;
  std::mutex fSysexLock;
  tBytes fSysex;
  std::mutex fThreadLock; // Startup and Shutdown come from several threads
  std::unique_ptr<IPeerThread> fThread;
  std::atomic<bool> fReleased{false};
  std::atomic<tPeerLink> fLink{};
  mutable std::mutex fClockLock; // the clock relation and its samples
  tPeerClock fClock;
  std::array<tClockSample, 8> fClockSamples{};
  size_t fClockCount = 0, fClockNext = 0;
};

} // namespace orvanet
