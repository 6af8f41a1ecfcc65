#pragma once
// One local RTP-MIDI endpoint: a name, a control port P and MIDI port P + 1
// on IPv4 and IPv6, a DNS-SD registration, a virtual MIDI port, optional
// physical ports, and its peers. MIDI from the virtual port and the physical
// input goes to every connected peer; MIDI from peers is played at its time.
//
// Threads: management calls, the controller's loop (sockets, the session
// timer, the drain of the send queue at the bitrate and the scheduler's
// playback of timed MIDI in ScheduledEventOut), the driver and MIDI input
// callbacks (which only queue and post a drain), the lookup worker. Walks over the peer list use
// snapshots (see PeerList.h).

#include "engine/EngineServices.h"
#include "engine/OrvanetPeer.h"
#include "engine/PayloadCodec.h"
#include "engine/PeerList.h"
#include "engine/SessionContext.h"
#include "engine/SessionProtocol.h"
#include "engine/UdpServer.h"
#include "midi/MIDIEvents.h"
#include "midi/MIDIParser.h"
#include "midi/MIDIPortIn.h"
#include "midi/MIDIPortOut.h"
#include "midi/MidiMerger.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

namespace orvanet {

class TOrvanetSessionController;
struct tDeviceTexts;

class TOrvanetSession : public ISessionContext,
                        public std::enable_shared_from_this<TOrvanetSession> {
public:
  explicit TOrvanetSession(TOrvanetSessionController& SessionController);
  ~TOrvanetSession() override;

  void SetEnabled(bool Value);
  bool Enabled() const { return fEnabled; }
  bool ConfigEnabled() const { return fConfigEnabled; }
  void SetConfigEnabled(bool value) { fConfigEnabled = value; }

  void SetLocalName(const std::string& name);
  void SetLocalDNSSDName(const std::string& name);
  uint16_t Port() const { return fPort; }
  void SetPort(uint16_t port) { fPort = port; }
  // The control port in use (moved by the port search, else Port()).
  uint16_t TmpPort() const { return ftmpPort; }
  std::string MidiInDev() const;
  std::string MidiOutDev() const;
  // 0, or the error of the MIDI device layer.
  uint32_t SetMidiInDev(const std::string& name);
  uint32_t SetMidiOutDev(const std::string& name);
  bool HasPhysicalInput() const;
  bool HasPhysicalOutput() const;
  // The device lists changed: close a vanished port, reopen a returned one.
  void PhysicalInputsChanged(const std::vector<std::string>& names);
  void PhysicalOutputsChanged(const std::vector<std::string>& names);
  int64_t LostCommands() const { return fLostCommands; }
  uint32_t CurrentBitrate() const { return fSender.fVMCurrentBitrate; }

  // Peer list.
  int FindPeer(const std::string& id);
  std::shared_ptr<TOrvanetPeer> PeerById(const std::string& id);
  void StartPeers();
  void StopPeers();
  void UpdateEventSource();

  void TraceUDP(int kind, const std::string& address, tByteView packet, uint16_t port);
  void VirtualPortCallback(const uint8_t* data, size_t length);
  void VirtualPortData(const uint8_t* data, size_t length);
  void ScheduledEventOut(bool error, const tByteArray& MidiData, uint8_t RunningState);
  void MergerData(bool error, const tByteArray& MidiData, uint8_t RunningState);
  void OnTimer();
  void NotifyEnabled();

  // ISessionContext
  std::string LocalName() const override;
  std::string LocalDNSSDName() const override;
  uint32_t LocalSSRC() const override { return fSSRC; }
  uint8_t PayloadType() const override;
  int16_t RTPDiscardMax() const override;
  int64_t MaxFutureTime() const override;
  bool RemovePeerOnRemoteDisconnect() const override;
  uint32_t ResolveTimeout() const override;
  int64_t GetTicks() override;
  void RunOnLoop(const std::function<void()>& step) override;
  void DiagOutput(DiagLevel severity, const std::string& diag) override;
  bool DiagActivated(DiagLevel severity) const override;
  void ControllerWarning(const std::string& caption, const std::string& text) override;
  std::string PeerCheck(const std::string& name, const std::string& address,
                        uint16_t port) override;
  void NotifyPeer(tPeerEvent event, const TOrvanetPeer& peer) override;
  bool SendCtrl(TOrvanetPeer* peer, const std::string& address, const tBytes& packet,
                uint16_t port) override;
  bool SendMIDI(TOrvanetPeer* peer, const std::string& address, const tBytes& packet,
                uint16_t port) override;
  const tPeerList& Peers() const override { return fPeers; }
  void AddPeer(std::shared_ptr<TOrvanetPeer> peer) override;
  void RemovePeer(TOrvanetPeer* peer) override;
  void RecalcBitrate() override;
  void DecodeCommandSection(TOrvanetPeer& peer, tByteView packet, int64_t packetTime) override;
  std::unique_ptr<IPeerThread> StartPeerThread(TOrvanetPeer& peer) override;

  TOrvanetSessionController& Controller() { return fSessionController; }

private:
  void EnableSession();
  void DisableSession();
  bool OpenPorts();
  void CloseSockets();
  void RegisterDNSSD();
  void StartTimer(); // on the loop
  void StopTimer();
  bool Send(bool midi, TOrvanetPeer* peer, const std::string& address, const tBytes& packet,
            uint16_t port);
  // How many connected peers the packet went to.
  size_t SendToPeers(const tBytes& packet);
  void CtrlReceived(tByteView d, const std::string& address, uint16_t port);
  void MidiReceived(tByteView d, const std::string& address, uint16_t port, bool ipv6);
  // On the loop: carries out what the protocol decided into fActions.
  void ApplyActions();
  tMidiSender::tSeams MakeSenderSeams();
  void StartSending();
  // Drops what waits to be sent and cancels the drain, at once.
  void StopSending();
  // On the loop: sends what the bitrate lets out now and arms a loop timer
  // for the rest.
  void Drain();
  // fSendLock held: has the loop drain soon.
  void PostDrain();
  template <typename TPort, typename TOpen>
  uint32_t SwitchDevice(const std::string& name, std::string& configured, std::mutex& lock,
                        TPort& current, const tDeviceTexts& texts, TOpen open);

  TOrvanetSessionController& fSessionController;
  const uint32_t fSSRC;
  tMidiSender fSender; // fVMCurrentBitrate, fSequence and the send queue live here
  // Guards the sender's queue and the drain's state; never held while a
  // packet is sent.
  std::mutex fSendLock;
  bool fSending = false;      // appending is accepted and drained
  bool fDrainPending = false; // a drain is posted or its timer armed
  TEventLoop::TimerId fDrainTimer = 0;
  // False once the sending it was made for has stopped: a drain posted then
  // (maybe for a session gone since) does nothing. Read and cleared on the loop.
  std::shared_ptr<std::atomic<bool>> fSendRun;
  std::atomic<bool> fEnabled{false};
  std::atomic<int64_t> fLostCommands{0};
  std::atomic<bool> fConfigEnabled{false};
  mutable std::mutex fNameLock;
  std::string fLocalName, fDNSSDName, fMidiInDev, fMidiOutDev;
  std::atomic<uint16_t> fPort{0};
  std::atomic<uint16_t> ftmpPort{0};
  tPeerList fPeers; // its Critical() is the session's fCritical
  tSessionProtocol fProtocol{*this};
  tSessionActions fActions; // the protocol's decisions; on the loop only, kept for its capacity
  std::recursive_mutex fEnableLock; // serialises activation and deactivation
  std::unique_ptr<IDnsSd::IRegistration> fBJInstance;
  std::unique_ptr<tUdpServer> fCtrlUDP, fMidiUDP, fCtrlUDPv6, fMidiUDPv6;
  std::mutex fVMPortLock;
  std::shared_ptr<IVirtualPortDriver::IPort> fVMPort;
  TEventLoop::TimerId fTimer = 0;          // the once-a-second tick; only touched on the loop
  tMIDIEvents* fScheduledEvents = nullptr; // guarded by fCritical
  // The merged stream: the virtual input's parser and the physical input feed
  // fMerger, whose output is only queued. fMergerLock guards the pointers.
  std::mutex fMergerLock;
  std::unique_ptr<tMidiMerger> fMerger;
  tMIDIParser* fVirtualInput = nullptr; // owned by fMerger
  std::unique_ptr<tMIDIPortIn> fPhysicalInput;
  mutable std::mutex fOutputLock;
  std::shared_ptr<tMIDIPortOut> fPhysicalOutput;
};

// Switches a session off on its own thread (when its virtual port died); the
// controller waits for such threads before it goes.
void StartVMShutdownThread(std::shared_ptr<TOrvanetSession> session);

} // namespace orvanet
