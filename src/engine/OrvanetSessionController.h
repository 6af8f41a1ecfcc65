#pragma once
// The one owner of every session: shared settings, the tick clock and
// scheduler, the diagnostic sink, DNS-SD selection and enumeration, the
// firewall authorisation, the management operations and the events through
// which the engine reports to the service.
//
// Events are fired on the thread of the occasion (the engine's loop, which
// serves every session's sockets, timers and peer connections, the
// switching thread); handlers must not wait for another thread that may be waiting for
// the loop.

#include "common/DiagSink.h"
#include "common/Result.h"
#include "engine/EngineServices.h"
#include "engine/LookupWorker.h"
#include "midi/MIDIScheduler.h"
#include "platform/EventLoop.h"
#include "platform/Firewall.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace orvanet {

class TOrvanetSession;
class TOrvanetPeer;

// Facilities the controller works with. The engine services default to none
// (no DNS-SD, driver or devices), so that only a program that asks for the
// real ones (SystemEngineServices) announces itself on the network.
struct tControllerOptions {
  tEngineServices services = NullEngineServices();
  IFirewall* firewall = nullptr; // null: the system's firewall
  std::string hostName;          // empty: the computer's host name
  std::string executablePath;    // empty: this process's executable
  TDiagSink::tLineOutput debugOutput;
  TDiagSink::tFileOpener diagFileOpener; // empty: the file name as it is
  bool raisePriority = true;
};

class TOrvanetSessionController {
public:
  using TSelf = TOrvanetSessionController;
  // Events; the first argument is always the controller.
  std::function<void(TSelf&, uint32_t iface, const std::string& ServiceName,
                     const std::string& Hostname, const std::vector<std::string>& Addresses,
                     uint16_t Port)>
      OnServiceAdded;
  std::function<void(TSelf&, uint32_t iface, const std::string& ServiceName)> OnServiceRemoved;
  std::function<void(TSelf&, const std::string& SessionName, uint16_t Port)> OnSessionPortChanged;
  std::function<void(TSelf&, const std::string& SessionName, bool Enabled)> OnSessionEnabled;
  std::function<void(TSelf&, const std::string& caption, const std::string& text, uint32_t flags)>
      OnControllerWarning;
  std::function<std::string(TSelf&, const std::string& name, const std::string& address,
                            uint16_t port)>
      OnSessionPeerCheck;
  std::function<void(TSelf&, const std::string& SessionName, const std::string& Peername,
                     const std::string& RemoteName, const std::string& Address,
                     const std::string& id, uint16_t Port)>
      OnSessionPeerAdded;
  std::function<void(TSelf&, const std::string& SessionName, const std::string& id)>
      OnSessionPeerRemoved;
  std::function<void(TSelf&, const std::string& SessionName, const std::string& id,
                     const std::string& Friendlyname)>
      OnSessionPeerActivated;
  std::function<void(TSelf&, const std::string& SessionName, const std::string& id)>
      OnSessionPeerInactivated;
  std::function<void(TSelf&, const std::string& SessionName, const std::string& id,
                     int64_t Latency)>
      OnSessionPeerLatency;
  std::function<void(TSelf&, const std::string& SessionName, const std::string& id,
                     int64_t LostPackets)>
      OnSessionPeerLostPackets;
  std::function<void(TSelf&, const std::string& SessionName, const std::string& NewName)>
      OnSessionNameChanged;
  std::function<void(TSelf&, const std::string& SessionName, const std::string& DNSSDName)>
      OnSessionDNSSDNameChanged;

  using tOptions = tControllerOptions;

  TOrvanetSessionController(uint16_t DNSSDType, const std::string& DiagPrefix, DiagLevel DiagLevel,
                            const std::string& DiagFile, tOptions options = {});
  ~TOrvanetSessionController();
  TOrvanetSessionController(const TSelf&) = delete;
  TSelf& operator=(const TSelf&) = delete;

  // Switching on and off.
  void SetEnabled(bool Value);
  bool Enabled() const { return fEnabled; }
  bool Shutdown() const { return fShutdown; }

  // Settings.
  void SetVMCreationMode(uint32_t Value);
  uint32_t VMCreationMode() const { return fVMCreationMode; }
  void SetVMStandardBitrate(uint32_t Value);
  uint32_t VMStandardBitrate() const { return fVMStandardBitrate; }
  void SetVMSysexSize(int32_t Value);
  int32_t VMSysexSize() const { return fVMSysexSize; }
  void SetDiagLevel(DiagLevel level);
  DiagLevel GetDiagLevel() const { return fDiag.GetDiagLevel(); }
  void SetDiagFile(const std::string& filename);
  std::string GetDiagFile() const { return fDiag.GetDiagFile(); }
  std::atomic<int16_t> RTPDiscardMax{50};
  std::atomic<int64_t> MaxFutureTime{6000000};
  std::atomic<bool> RemovePeerOnRemoteDisconnect{false};
  std::atomic<uint8_t> PayloadType{97};
  std::atomic<uint32_t> ResolveTimeout{10000};
  // Milliseconds between a participant's connection attempts (tests shorten it).
  std::atomic<uint32_t> RetryWait{30000};
  bool IPv6Supported() const { return fIPV6Supported; }
  void SetIPv6Supported(bool value) { fIPV6Supported = value; }
  uint32_t MDNSTypeUsed() const { return fMDNSTypeUsed; }
  const std::string& BonjourVersion() const { return fBonjourVersion; }
  const std::string& VMVersion() const { return fVMVersion; }
  const std::string& VMDLLPath() const { return fVMDLLPath; }
  bool PortavixPresent() const { return fPortavixPresent; }
  const std::string& DefaultSessionName() const { return fDefaultSessionName; }

  // Clock, diagnostics, warnings.
  int64_t GetTicks() { return fScheduler->GetTick(); }
  tMIDIScheduler& Scheduler() { return *fScheduler; }
  void DiagOutput(DiagLevel severity, const std::string& diag) { fDiag.DiagOutput(severity, diag); }
  bool DiagActivated(DiagLevel severity) const { return fDiag.DiagActivated(severity); }
  void GetInitialDiagnostics();
  void GetAdditionalDiagnostics();
  // Raises OnControllerWarning with caption and text.
  void Warning(const std::string& caption, const std::string& text);
  // The peer check: empty while disabled or without a handler.
  std::string PeerCheck(const std::string& name, const std::string& address, uint16_t port);

  // Device lists changed (names of the current inputs or outputs).
  void PhysicalMidiInPortsChanged(const std::vector<std::string>& list);
  void PhysicalMidiOutPortsChanged(const std::vector<std::string>& list);

  // Management operations.
  std::vector<std::pair<std::string, bool>> SessionsGet();
  std::vector<std::pair<std::string, std::shared_ptr<TOrvanetPeer>>>
  SessionPeersGet(const std::string& SessionName, bool OnlyPersistent);
  TResult SessionAdd(std::string& SessionName);
  TResult SessionRemove(const std::string& SessionName);
  TResult SessionConfigEnabledSet(const std::string& SessionName, bool Enabled);
  TResult SessionEnable(const std::string& SessionName, bool Enabled);
  TResult SessionEnableGet(const std::string& SessionName, bool& Enabled);
  TResult SessionPortSet(const std::string& SessionName, uint16_t Port);
  TResult SessionPortGet(const std::string& SessionName, uint16_t& Port);
  TResult SessionNameSet(const std::string& SessionName, const std::string& NewName);
  TResult SessionDNSSDNameSet(const std::string& SessionName, const std::string& NewName);
  TResult SessionDNSSDNameGet(const std::string& SessionName, std::string& Name);
  TResult SessionMIDIInSet(const std::string& SessionName, const std::string& InDevice);
  TResult SessionMIDIInGet(const std::string& SessionName, std::string& InDevice);
  TResult SessionMIDIOutSet(const std::string& SessionName, const std::string& OutDevice);
  TResult SessionMIDIOutGet(const std::string& SessionName, std::string& OutDevice);
  TResult SessionPeerConnect(const std::string& SessionName, const std::string& DNSSDName,
                             uint32_t iface, const std::string& id);
  TResult SessionPeerConnectManual(const std::string& SessionName, const std::string& PeerName,
                                   const std::string& Hostname, uint16_t Port,
                                   const std::string& id);
  TResult SessionPeerDisconnect(const std::string& SessionName, const std::string& id);
  TResult SessionPeerGetLatency(const std::string& SessionName, const std::string& PeerId,
                                int64_t& Latency);
  TResult SessionPeerGetAddress(const std::string& SessionName, const std::string& PeerId,
                                std::string& Address);
  TResult SessionPeerGetFriendly(const std::string& SessionName, const std::string& PeerId,
                                 std::string& friendly);
  TResult SessionPeerGetRemoteName(const std::string& SessionName, const std::string& PeerId,
                                   std::string& Remote);
  TResult SessionPeerGetPort(const std::string& SessionName, const std::string& PeerId,
                             uint16_t& Port);
  TResult SessionPeerGetState(const std::string& SessionName, const std::string& PeerId,
                              bool& Connected);
  // What the SessionPeerGet* calls give, for every peer of the session in one
  // pass (list order; empty for an unknown session).
  struct tPeerInfo {
    std::string id, friendly, address, remoteName;
    uint16_t port = 0;
    bool connected = false;
    int64_t latency = -1;
  };
  std::vector<tPeerInfo> SessionPeerInfosGet(const std::string& SessionName);

  // The session of that name, or null (for the service and tests).
  std::shared_ptr<TOrvanetSession> FindSession(const std::string& SessionName);
  // Every session in order, taken at once (the service's connect snapshot
  // reads them in one pass instead of looking each value up by name).
  std::vector<std::shared_ptr<TOrvanetSession>> Sessions() { return SessionSnapshot(); }

  // For sessions and peers.
  const tEngineServices& Services() const { return fOptions.services; }
  // The loop that serves every session's sockets and timers.
  TEventLoop& Loop() { return fLoop; }
  // Host-name and DNS-SD look-ups of the peers' connections.
  tLookupWorker& Lookups() { return fLookups; }
  void FirePeerEvent(int event, const std::string& sessionName, const TOrvanetPeer& peer);
  void FireSessionPortChanged(const std::string& sessionName, uint16_t port);
  void FireSessionEnabled(const std::string& sessionName, bool enabled);
  // Runs `work` on a short-lived thread that the controller waits for when it
  // is destroyed (tVMShutdownThread).
  void StartShutdownThread(std::function<void()> work);

private:
  bool CheckFirewall();
  void ConfigureFirewallBypass();
  void RemoveFirewallBypass();
  void InitVirtualPortDriver();
  uint32_t InitDNSSD();
  std::string DNSSDLine();
  void ServiceAddedHandler(uint32_t iface, uint16_t port, const std::vector<std::string>& addresses,
                           const std::string& host, const std::string& name);
  void ServiceRemovedHandler(uint32_t iface, const std::string& name);
  TResult Lookup(const std::string& SessionName, std::shared_ptr<TOrvanetSession>& session);
  TResult LookupPeer(const std::string& SessionName, const std::string& PeerId,
                     std::shared_ptr<TOrvanetPeer>& peer);
  template <typename T, typename Read>
  TResult SessionField(const std::string& SessionName, T& out, Read read);
  TResult DeviceSet(const std::string& SessionName, const std::string& Device, bool input);
  template <typename T, typename Read>
  TResult PeerField(const std::string& SessionName, const std::string& PeerId, T& out, Read read);
  std::vector<std::shared_ptr<TOrvanetSession>> SessionSnapshot();
  bool PortTaken(uint16_t port);

  tOptions fOptions;
  IFirewall& fFirewall;
  std::atomic<bool> fIPV6Supported{false};
  std::atomic<bool> fShutdown{true};
  std::atomic<uint32_t> fVMCreationMode{0};
  std::recursive_mutex fManagementCritical;
  std::unique_ptr<IDnsSd::IBrowser> fMIDIEnum;
  bool fPortavixPresent = false;
  std::atomic<bool> fEnabled{false};
  TDiagSink fDiag;
  uint16_t fDNSSDType;
  uint32_t fMDNSTypeUsed = 0;
  std::string fBonjourVersion;
  std::mutex fSessionsLock; // the list itself; whole-list operations hold fManagementCritical
  std::vector<std::shared_ptr<TOrvanetSession>> fSessions;
  std::string fDefaultSessionName;
  std::unique_ptr<tMIDIScheduler> fScheduler;
  std::atomic<uint32_t> fVMStandardBitrate{31250};
  std::atomic<int32_t> fVMSysexSize{256};
  std::string fVMVersion;
  std::string fVMDLLPath;
  std::string fFireWallPrefix;
  std::string fExecutablePath;
  // Every session's sockets and timers, on one thread of its own.
  TEventLoop fLoop;
  std::thread fLoopThread;
  tLookupWorker fLookups{fLoop}; // goes before the loop: it posts to it
  std::mutex fShutdownThreadsLock;
  std::vector<std::thread> fShutdownThreads;
};

} // namespace orvanet
