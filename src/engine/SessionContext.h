#pragma once
// What a session offers the engine's protocol core. ISessionFacts is what the
// decisions read (identity, settings, the peer list, the peer check);
// ISessionContext adds what applying them and the outbound connections do
// (the clock, sending, the peer list's changes, the controller's events). The
// real session (TOrvanetSession) implements it over sockets and threads; tests
// implement it with recorders, so the handlers run on byte vectors alone.

#include "common/Diag.h"
#include "engine/Packet.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace orvanet {

class TOrvanetPeer;
class tPeerList;

enum class tPeerEvent { Added, Removed, Activated, Inactivated, Latency, LostPackets };

// A peer's outbound connection as its peer sees it.
class IPeerThread {
public:
  virtual ~IPeerThread() = default; // stops it
  // Stops it: no further step of it is taken.
  virtual void StopThread() = 0;
};

class ISessionFacts {
public:
  virtual ~ISessionFacts() = default;

  virtual std::string LocalName() const = 0;
  virtual std::string LocalDNSSDName() const = 0;
  virtual uint32_t LocalSSRC() const = 0;

  // Settings of the controller.
  virtual uint8_t PayloadType() const = 0;
  virtual int16_t RTPDiscardMax() const = 0;
  virtual int64_t MaxFutureTime() const = 0;
  virtual bool RemovePeerOnRemoteDisconnect() const = 0;
  virtual uint32_t ResolveTimeout() const = 0;

  // Whether a diagnostic of that severity would be emitted (skip building it).
  virtual bool DiagActivated(DiagLevel severity) const = 0;
  // The controller's peer check: the identifier of an admitted inviter, or
  // empty to refuse.
  virtual std::string PeerCheck(const std::string& name, const std::string& address,
                                uint16_t port) = 0;
  virtual const tPeerList& Peers() const = 0;
};

class ISessionContext : public ISessionFacts {
public:
  // The controller's tick clock: 100 µs ticks, never decreasing.
  virtual int64_t GetTicks() = 0;
  // Runs `step` on the session's loop and returns when it has run (at once
  // on the loop itself).
  virtual void RunOnLoop(const std::function<void()>& step) = 0;

  // Diagnostics through the session (prefixed with its name).
  virtual void DiagOutput(DiagLevel severity, const std::string& diag) = 0;
  // A warning for the user: caption and detail in the message language.
  virtual void ControllerWarning(const std::string& caption, const std::string& text) = 0;
  // Fires the controller's event for the peer (only while it is enabled).
  virtual void NotifyPeer(tPeerEvent event, const TOrvanetPeer& peer) = 0;

  // Session packets through the control or MIDI sockets; true when sent.
  // `peer` may be null (replies to unknown senders).
  virtual bool SendCtrl(TOrvanetPeer* peer, const std::string& address, const tBytes& packet,
                        uint16_t port) = 0;
  virtual bool SendMIDI(TOrvanetPeer* peer, const std::string& address, const tBytes& packet,
                        uint16_t port) = 0;

  // Appends the peer, enabled; the list shares it.
  virtual void AddPeer(std::shared_ptr<TOrvanetPeer> peer) = 0;
  // Takes the peer out of the list and tears it down (thread ended, BY sent,
  // removal announced).
  virtual void RemovePeer(TOrvanetPeer* peer) = 0;
  virtual void RecalcBitrate() = 0;

  // Decodes an accepted RTP packet of the peer whose time in the peer's clock
  // is `packetTime`, and queues its commands.
  virtual void DecodeCommandSection(TOrvanetPeer& peer, tByteView packet, int64_t packetTime) = 0;

  // Starts the outbound connection thread of a peer; null when none can run.
  virtual std::unique_ptr<IPeerThread> StartPeerThread(TOrvanetPeer& peer) = 0;
};

} // namespace orvanet
