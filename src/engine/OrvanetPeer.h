#pragma once
// One remote participant of a session: its address and ports, SSRC and token,
// the state of its two connections, its clock relation, loss and latency
// figures and its SysEx reassembly buffer.
//
// Threads: the engine's loop sets port flags, SSRC, name and clock fields (the
// socket handlers), address and ports (the outbound connection) and reads them
// (the session timer); management calls and the MIDI threads read them too. Numbers and flags are
// atomics, texts are replaced whole under a small lock and read as copies, so no reader ever sees
// half a value.

#include "engine/Packet.h"
#include "engine/PeerIntake.h"
#include "engine/SequenceTracker.h"
#include "engine/SessionContext.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

namespace orvanet {

enum class tIpVersion { IPv4, IPv6 };

bool IsIPv6Address(const std::string& address);

struct tPeerUpdate;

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
  // The changes a decision of the session protocol made (on the loop).
  void Apply(const tPeerUpdate& update);

  // Control port = value, MIDI port = value + 1.
  void SetPort(uint16_t value);
  // Starts the outbound connection unless one runs or the peer is connected.
  void Startup();
  // Ends the outbound connection and, when the control port is active, says BY.
  void Shutdown();
  // BY to the control port, then to the MIDI port: peers end a session only
  // when both ports are told.
  void SayGoodbye();
  // An outbound connection runs for this peer.
  bool HasThread();

  void SetCtrlPortActive(bool value);
  void SetMidiPortActive(bool value);
  bool GetPortsActive() const { return fCtrlPortActive && fMidiPortActive; }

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

  // One clock-synchronisation result at local time `now`. Returns the offset
  // to use: that of the sample with the shortest round trip among the recent
  // ones, so one exchange delayed on the way does not shift playback.
  int64_t AddClockSample(int64_t offset, int64_t latency, int64_t now);
  void ClearClockSamples();

  void DiagOutput(DiagLevel severity, const std::string& diag) const;
  // Whether a message of that severity would be emitted (skip building it).
  bool DiagActivated(DiagLevel severity) const;

  void NotifyAdded() { Notify(tPeerEvent::Added); }
  void NotifyActivated() { Notify(tPeerEvent::Activated); }
  void NotifyInactivated() { Notify(tPeerEvent::Inactivated); }
  void NotifyLatency() {
    if (fInitialSyncDone) Notify(tPeerEvent::Latency);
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
  std::atomic<int64_t> fFullTime{0};
  std::atomic<int64_t> fLastSync{0};
  std::atomic<int64_t> fLatency{-1};
  std::atomic<int64_t> fOffset{0};
  std::atomic<int64_t> fLostPackets{0};
  const uint32_t fToken;
  std::atomic<uint32_t> fInterface{0};
  std::atomic<tIpVersion> fPeerIpVersion{tIpVersion::IPv4};
  std::atomic<uint16_t> fCtrlPort{0};
  std::atomic<uint16_t> fMidiPort{0};
  std::atomic<uint32_t> fPeerSSRC{0};
  std::atomic<bool> fCtrlPortActive{false};
  std::atomic<bool> fMidiPortActive{false};
  std::atomic<uint32_t> fPeerSequence{0xFFFFFFFF};
  std::atomic<uint32_t> fFeedbackSent{0xFFFFFFFF};
  std::atomic<int32_t> fPeerTimeout{0};
  std::atomic<int32_t> fSyncTimer{10000};
  std::atomic<bool> fIncoming{false};
  const bool fPersistent;
  std::atomic<bool> fEnabled{false};
  std::atomic<bool> fInitialSyncDone{false};
  // Our invitation was refused (NO); the outbound connection tries again later.
  std::atomic<bool> fRefused{false};
  // A refused RTP header was reported (once per peer).
  std::atomic<bool> fHeaderRefusedLogged{false};
  // Touched only by the MIDI socket's handler.
  tSequenceTracker fSequenceTracker;
  // When an incoming peer's IN came on the control port (ticks); it has until
  // kHalfOpenTimeout after it to say IN on its MIDI port.
  std::atomic<int64_t> fInvitedAt{0};
  tPeerIntake fIntake; // its budget of queued MIDI

private:
  void ConnectionChanged(bool active, bool otherActive);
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
  struct tClockSample {
    int64_t offset, latency, time;
  };
  std::mutex fClockLock;
  std::array<tClockSample, 8> fClockSamples{};
  size_t fClockCount = 0, fClockNext = 0;
};

} // namespace orvanet
