#pragma once
// The service's single application object. It reads every setting from the
// configuration store when it is made, creates the session controller and
// pushes the settings into it, re-creates the stored sessions and their
// participants, keeps the directory of remote services, serves the control
// socket (its handlers are in OrvanetSvcHandlers.cpp), runs the one-second
// housekeeping timer with the physical MIDI port re-check, the device-change
// monitor and the external address resolver, and writes settings back when a
// control command changes them.
//
// Made, enabled, disabled and destroyed on the service thread (the thread
// running its message loop); command handlers and the snapshot run there too.
// Controller events and the resolver reach it on their own threads.

#include "common/Diag.h"
#include "control/ControlCalls.h"
#include "control/RtpSimplePeer.h"
#include "engine/OrvanetSessionController.h"
#include "platform/MessageLoop.h"
#include "service/ConfigStore.h"
#include "service/ControlAccess.h"
#include "service/DeviceChangeMonitor.h"
#include "service/DiagFilePolicy.h"
#include "service/MidiDeviceCheck.h"
#include "service/OrvanetConfig.h"
#include "service/OrvanetService.h"
#include "service/ResolveExternalIPThread.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace orvanet {

class TOrvanetSvcClass : public IServiceObject {
public:
  struct tEnvironment {
    std::string stateDir;   // holds the store file; relative diagnostic file names start here
    std::string logDir;     // the other folder a diagnostic file may lie in; may be empty
    std::string executable; // its version record names product, company and version
    TMessageLoop* loop = nullptr;
    // The store to use instead of the file in the state directory (tests).
    std::unique_ptr<TConfigStore> store;
    TMidiDeviceCheck::tSource midiDevices;
    TDeviceChangeMonitor::tOptions deviceMonitor;
    tControllerOptions controllerOptions;
    std::string pipeName; // empty: ControlPipeName()
    // Besides root and the service's user, its members may use the control socket.
    std::string controlGroup = kDefaultControlGroup;
    std::string bugReportFile; // empty: the crash reporter's file
    // Where the lines go while there is no session controller (default: debugger output).
    std::function<void(const std::string& line)> debugOutput;
  };

  TOrvanetSvcClass(tEnvironment environment, bool forceDebug = false);
  ~TOrvanetSvcClass() override;

  bool Enabled() const { return fEnabled; }
  void SetEnabled(bool value) override;

  std::string ExternalIPAddress() const;
  void SetExternalIPAddress(const std::string& value);

  void DiagOutput(DiagLevel severity, const std::string& diag);

  // Called every second while enabled.
  void TimerTick();

  // False when the version record could not be read: the object then has no
  // settings and no controller, and refuses to be enabled (TServiceStartError).
  bool Configured() const { return fConfig != nullptr; }
  const std::string& Version() const { return fVersion; }
  const std::string& VersionInt() const { return fVersionInt; }
  const std::string& ProductName() const { return fProductName; }
  const std::string& Manufacturer() const { return fManufacturer; }
  const tOrvanetSettings& Settings() const { return fSettings; }
  TOrvanetConfig* Config() const { return fConfig.get(); }
  TOrvanetSessionController* SessionController() const { return fSessionController.get(); }
  TMidiDeviceCheck& DeviceCheck() { return *fDeviceCheck; }
  // Copies of the directory and of the remembered services not seen yet.
  std::vector<TrtpSimplePeer> Directory() const;
  std::vector<TrtpSimplePeer> InactiveServices() const;

  // Resolver settings as ResolveExternalSet changes them: stored, and the
  // resolver restarted. False when nothing changed.
  bool SetResolveExternal(bool enabled, const std::string& url, const std::string& pattern,
                          uint16_t interval);

  // Store operations of the command handlers; store failures throw.
  void WriteSession(const std::string& name);
  void WriteSessionPeers(const std::string& name);
  void DeleteSessionKey(const std::string& name);
  void WriteManualPeers();

  // The controller's question for an unknown incoming participant: its id, or
  // empty to refuse.
  std::string SessionCheckPeer(const std::string& name, const std::string& address, uint16_t port);

private:
  bool ReadVersionInfo(const std::string& executable);
  void ReadManualPeers();
  void ReadSessions();
  void AttachControllerEvents();
  void StartExternalIPResolver();
  void StopExternalIPResolver();
  void OnDeviceChange();
  // The line written when the service is first enabled: version, state
  // directory, control socket, DNS-SD back end, sessions and how many are on.
  std::string StartupLine() const;
  // A warning sent to the clients, on standard error as well.
  void ReportWarning(const std::string& caption, const std::string& text);

  // OrvanetSvcHandlers.cpp
  void OnPipeConnect(tPipeHandle pipe);
  void OnPipeCall(tPipeHandle pipe, uint32_t commandId, tPipeStream& params, tPipeStream& res);
  // Tells the caller why its call failed; the call's status becomes `result`.
  void Fail(tPipeHandle pipe, const char* german, const char* english, TResult result);
  template <typename M> void NotifyAllClients(const M& message) {
    if (rtpPipeServer) NotifyAll(*rtpPipeServer, message);
  }
  template <typename M> void Handle(tPipeHandle pipe, const M& call, tPipeStream& res);
  void SendBugReport(tPipeHandle pipe);
  bool SessionValues(const std::string& name, tSessionValues& values);
  void OnServiceAdded(uint32_t iface, const std::string& name, const std::string& host,
                      const std::vector<std::string>& addresses, uint16_t port);
  void OnServiceRemoved(uint32_t iface, const std::string& name);

  tEnvironment fEnv;
  TResult fCallStatus = RESULT_OK; // of the call being handled (service thread only)
  TDiagFilePolicy fDiagFilePolicy; // outlives the controller, which opens the file through it
  mutable std::recursive_mutex fCritical; // the directory lists; the controller-event handlers
  mutable std::mutex fAddressLock;
  bool fEnabled = false;
  bool fStartReported = false;
  std::mutex fWarningLock;
  std::string fLastWarning;
  std::atomic<uint32_t> fNetworkConfig{kNetworkPolicyAnyone}; // read by SessionCheckPeer
  std::optional<TMessageLoop::TimerId> fTimer;
  std::unique_ptr<TConfigStore> fStore;
  std::unique_ptr<TOrvanetConfig> fConfig;
  std::unique_ptr<TPipeServer> rtpPipeServer;
  std::string fVersion;
  std::string fVersionInt;
  std::string fProductName;
  std::string fManufacturer;
  tOrvanetSettings fSettings;
  std::vector<TrtpSimplePeer> fServices; // the directory, in order; keyed by Friendlyname
  std::vector<TrtpSimplePeer> fInactiveServices;
  std::string fExternalIPAddress;
  std::unique_ptr<TMidiDeviceCheck> fDeviceCheck;
  std::unique_ptr<TDeviceChangeMonitor> fDeviceMonitor;
  std::unique_ptr<TOrvanetResolveExternalIPThread> fIPResolveThread;
  std::unique_ptr<TOrvanetSessionController> fSessionController;
};

} // namespace orvanet
