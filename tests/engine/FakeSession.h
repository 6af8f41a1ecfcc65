/*
 * Implements the session context in memory for protocol-core tests, with no sockets or threads.
 * Control and MIDI sends go into `sent`, peer notifications into `events`, warnings and
 * diagnostics into their own lists, and command sections handed to the decoder into `decoded` and
 * `decodedPackets`. The public fields are what the getters return, so a test sets them before it
 * drives the code. MakePeer and Connected build peers bound to this context and add them through
 * AddPeer, which marks them enabled. RemovePeer and the destructor take peers out of the list
 * again and call Release on them.
 */
#pragma once
// A session without sockets or threads: records what the protocol core sends,
// fires and says, and keeps a real peer list.

#include "engine/OrvanetPeer.h"
#include "engine/PayloadCodec.h"
#include "engine/PeerList.h"
#include "engine/SessionContext.h"

#include <string>
#include <vector>

namespace orvanet::test {

// `midi` tells SendMIDI calls from SendCtrl calls. `withPeer` is true when the call came with a
// peer pointer, not just an address.
struct SentPacket {
  bool midi;
  std::string address;
  uint16_t port;
  tBytes bytes;
  bool withPeer;
  bool onLoop; // sent within a RunOnLoop step
};

struct FiredEvent {
  tPeerEvent event;
  std::string id;
  // Filled only for Latency and LostPackets events; every other event records 0.
  int64_t value; // latency or lost packets
};

class FakeSession : public ISessionContext {
public:
  std::string name = "Sess";
  std::string dnssdName = "Studio";
  uint32_t ssrc = 0x5E55A000;
  uint8_t payloadType = 97;
  int16_t discardMax = 50;
  int64_t maxFuture = 6000000;
  bool removeOnDisconnect = false;
  uint32_t standardBitrate = 31250;
  uint32_t bitrate = 31250;
  int64_t ticks = 100000;
  std::string checkId = "{ID}"; // empty: refuse everybody
  bool threads = false;         // hand out fake threads to started peers

  std::vector<SentPacket> sent;
  std::vector<std::pair<std::string, std::string>> warnings;
  std::vector<FiredEvent> events;
  std::vector<std::pair<DiagLevel, std::string>> diags;
  std::vector<std::pair<std::string, int64_t>> decoded; // peer id, packet time
  std::vector<tBytes> decodedPackets;                   // as handed to the decoder
  // Counts StopThread calls on the fake threads that StartPeerThread handed out.
  int threadsStopped = 0;

  tPeerList peers;

  ~FakeSession() override {
    // Every remaining peer is taken out of the list and released, the same way RemovePeer handles
    // a single peer.
    for (auto& p : peers.TakeAll()) p->Release();
  }

  std::shared_ptr<TOrvanetPeer> MakePeer(const std::string& id, const std::string& ip,
                                         uint16_t ctrlPort, bool persistent = true) {
    auto p = std::make_shared<TOrvanetPeer>(this, persistent, id, false);
    p->SetPeerIP(ip);
    p->SetPort(ctrlPort);
    AddPeer(p);
    return p;
  }
  // A peer connected on both ports with the given SSRC.
  std::shared_ptr<TOrvanetPeer> Connected(const std::string& id, const std::string& ip,
                                          uint16_t ctrlPort, uint32_t peerSSRC,
                                          bool persistent = true) {
    // Skips the handshake: the peer's SSRC is set directly, both ports are marked active and the
    // timeout is reset.
    auto p = MakePeer(id, ip, ctrlPort, persistent);
    p->fPeerSSRC = peerSSRC;
    p->SetCtrlPortActive(true);
    p->SetMidiPortActive(true);
    p->ResetTimeout(30000);
    return p;
  }

  bool HasDiag(std::string_view part) const {
    for (const auto& d : diags)
      if (d.second.find(part) != std::string::npos) return true;
    return false;
  }
  int CountEvents(tPeerEvent e) const {
    int n = 0;
    for (const auto& f : events) n += f.event == e;
    return n;
  }

  std::string LocalName() const override { return name; }
  std::string LocalDNSSDName() const override { return dnssdName; }
  uint32_t LocalSSRC() const override { return ssrc; }
  uint8_t PayloadType() const override { return payloadType; }
  int16_t RTPDiscardMax() const override { return discardMax; }
  int64_t MaxFutureTime() const override { return maxFuture; }
  bool RemovePeerOnRemoteDisconnect() const override { return removeOnDisconnect; }
  uint32_t ResolveTimeout() const override { return 10000; }
  int64_t GetTicks() override { return ticks; }
  // Set only while RunOnLoop runs a step, so that sends made inside a step are flagged `onLoop`.
  bool inLoopStep = false;
  void RunOnLoop(const std::function<void()>& step) override {
    inLoopStep = true;
    step();
    inLoopStep = false;
  }
  void DiagOutput(DiagLevel s, const std::string& d) override {
    // The session name is prefixed, so HasDiag matches parts of the text. For example, d = " ###
    // Midi-frame abort..." is stored as "Sess: ### Midi-frame abort...".
    diags.emplace_back(s, name + ":" + d);
  }
  // Reports every level as active, so every diagnostic is recorded.
  bool DiagActivated(DiagLevel) const override { return true; }
  void ControllerWarning(const std::string& c, const std::string& t) override {
    warnings.emplace_back(c, t);
  }
  std::vector<std::string> checkedAddresses;
  // Records each address it is asked about and answers with `checkId`, whatever the name or port.
  std::string PeerCheck(const std::string&, const std::string& address, uint16_t) override {
    checkedAddresses.push_back(address);
    return checkId;
  }
  void NotifyPeer(tPeerEvent e, const TOrvanetPeer& p) override {
    // The value is read when the notification is made: latency from the peer's clock, and lost
    // packets loaded from the peer's counter.
    const int64_t v = e == tPeerEvent::Latency       ? p.Clock().latency
                      : e == tPeerEvent::LostPackets ? p.fLostPackets.load()
                                                     : 0;
    events.push_back({e, p.PeerId(), v});
  }
  bool SendCtrl(TOrvanetPeer* p, const std::string& a, const tBytes& b, uint16_t port) override {
    // Both send methods only record the packet and always report success.
    sent.push_back({false, a, port, b, p != nullptr, inLoopStep});
    return true;
  }
  bool SendMIDI(TOrvanetPeer* p, const std::string& a, const tBytes& b, uint16_t port) override {
    sent.push_back({true, a, port, b, p != nullptr, inLoopStep});
    return true;
  }
  const tPeerList& Peers() const override { return peers; }
  void AddPeer(std::shared_ptr<TOrvanetPeer> p) override {
    p->fEnabled = true;
    peers.Append(std::move(p));
  }
  void RemovePeer(TOrvanetPeer* p) override {
    // A peer not in the list is left alone. A peer that is found is marked disabled before it is
    // released.
    if (auto taken = peers.Take(p)) {
      taken->fEnabled = false;
      taken->Release();
    }
  }
  // Stores the result in `bitrate`, computed from a snapshot of the peer list and
  // `standardBitrate`.
  void RecalcBitrate() override { bitrate = SessionBitrate(peers.Snapshot(), standardBitrate); }
  void DecodeCommandSection(TOrvanetPeer& p, tByteView packet, int64_t t) override {
    // Nothing is decoded here. Only the peer id, the packet time and a copy of the bytes are kept.
    decoded.emplace_back(p.PeerId(), t);
    decodedPackets.emplace_back(packet.begin(), packet.end());
  }

  struct FakeThread : IPeerThread {
    FakeSession* owner;
    explicit FakeThread(FakeSession* o) : owner(o) {}
    void StopThread() override { ++owner->threadsStopped; }
  };
  std::unique_ptr<IPeerThread> StartPeerThread(TOrvanetPeer&) override {
    // Peers get no thread unless `threads` is set. When it is, each thread counts its stops into
    // this session.
    if (!threads) return nullptr;
    return std::make_unique<FakeThread>(this);
  }
};

} // namespace orvanet::test
