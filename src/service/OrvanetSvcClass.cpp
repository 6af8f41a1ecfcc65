/*
 * Implements the service application object, assembled in its constructor in a fixed order. First
 * come the MIDI device check and the control-socket server. Next, the version record supplies
 * company and product, which name the store key. Then come the settings, the session controller,
 * manual entries, stored sessions and the device monitor. SetEnabled brings up, in order, the
 * external-IP resolver, the control socket, the controller and the one-second timer. It takes them
 * down in the reverse order. fServices is guarded by fCritical and serves both session restore and
 * SessionCheckPeer. The external address is guarded by fAddressLock, and a change to it is pushed
 * to all clients while enabled.
 */
#include "service/OrvanetSvcClass.h"

#include "common/CrashReport.h"
#include "common/Language.h"
#include "common/VersionInfo.h"
#include "control/PipeConnection.h"
#include "discovery/DnsSd.h"
#include "discovery/LocalLink.h"
#include "engine/OrvanetPeer.h"
#include "engine/OrvanetSession.h"
#include "service/Guid.h"
#include "service/NetworkInterfaces.h"
#include "service/SessionRestore.h"

#include <algorithm>
#include <filesystem>
#include <sys/socket.h>
#include <unistd.h>

namespace orvanet {
namespace {

// The controller as the session restore sees it.
class TControllerTarget : public ISessionConfigTarget {
public:
  explicit TControllerTarget(TOrvanetSessionController& c) : c(c) {}
  TResult SessionAdd(std::string& name) override { return c.SessionAdd(name); }
  TResult SessionDNSSDNameSet(const std::string& n, const std::string& d) override {
    return c.SessionDNSSDNameSet(n, d);
  }
  TResult SessionPortSet(const std::string& n, uint16_t p) override {
    return c.SessionPortSet(n, p);
  }
  TResult SessionConfigEnabledSet(const std::string& n, bool e) override {
    return c.SessionConfigEnabledSet(n, e);
  }
  TResult SessionMIDIInSet(const std::string& n, const std::string& d) override {
    return c.SessionMIDIInSet(n, d);
  }
  TResult SessionMIDIOutSet(const std::string& n, const std::string& d) override {
    return c.SessionMIDIOutSet(n, d);
  }
  TResult SessionPeerConnectManual(const std::string& n, const std::string& peer,
                                   const std::string& host, uint16_t port,
                                   const std::string& id) override {
    return c.SessionPeerConnectManual(n, peer, host, port, id);
  }
  TResult SessionPeerConnect(const std::string& n, const std::string& d, uint32_t ifIndex,
                             const std::string& id) override {
    return c.SessionPeerConnect(n, d, ifIndex, id);
  }

private:
  TOrvanetSessionController& c;
};

// Why the control socket `name` cannot be served: another service listening
// there, or the socket layer's refusal.
std::string ControlSocketProblem(const std::string& name) {
  // Probes the name by connecting. A successful connect means some other process is already
  // listening there, and any other outcome is reported as a listen failure.
  tPipeAddress address = MakePipeAddress(name);
  int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  bool taken =
      fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address.addr), address.length) == 0;
  if (fd >= 0) ::close(fd);
  if (taken) return "the control socket @" + name + " is in use by another running service";
  return "cannot listen on the control socket @" + name;
}

// The files the service keeps in its state directory: never a diagnostic file.
std::vector<std::string> ServiceFiles(const TOrvanetSvcClass::tEnvironment& env) {
  // These names are handed to the diagnostic-file policy, which keeps a diagnostic file from using
  // any of them.
  std::vector<std::string> names{kConfigStoreFileName, CrashReportFileName};
  if (!env.bugReportFile.empty())
    names.push_back(std::filesystem::path(env.bugReportFile).filename().string());
  return names;
}

} // namespace

TOrvanetSvcClass::TOrvanetSvcClass(tEnvironment environment, bool forceDebug)
    : fEnv(std::move(environment)),
      fDiagFilePolicy(fEnv.stateDir, fEnv.logDir, ServiceFiles(fEnv)) {
  // Installs a default so every later fEnv.debugOutput call has a target.
  if (!fEnv.debugOutput) fEnv.debugOutput = [](const std::string& line) { DebugOutput(line); };
  // The physical port lists as they are now; changes go to the controller and the clients.
  fDeviceCheck = std::make_unique<TMidiDeviceCheck>(
      fEnv.midiDevices,
      TMidiDeviceCheck::tTarget{[this](const tNameList& l) {
                                  // The device check is built before the controller, and the
                                  // controller may never be built at all, so every target call
                                  // checks for it.
                                  if (fSessionController)
                                    fSessionController->PhysicalMidiInPortsChanged(l);
                                  NotifyAllClients(ctl::MidiInPorts{l});
                                },
                                [this](const tNameList& l) {
                                  if (fSessionController)
                                    fSessionController->PhysicalMidiOutPortsChanged(l);
                                  NotifyAllClients(ctl::MidiOutPorts{l});
                                }});

  rtpPipeServer = std::make_unique<TPipeServer>(fEnv.loop);
  // The socket layer's diagnostics go where the service's go, by level;
  // warnings (a refused user, too many clients: already rate-limited) also
  // reach standard error, so the journal shows them at any level.
  rtpPipeServer->SetDiagOutput([this](DiagLevel l, const std::string& s) {
    DiagOutput(l, s);
    // Messages at DIAG_WARNING or below also go to debugOutput, whatever the service's diagnostic
    // level.
    if (l <= DIAG_WARNING) fEnv.debugOutput("OrvanetSvc: " + s);
  });
  // An empty pipeName falls back to ControlPipeName().
  rtpPipeServer->SetPipeName(fEnv.pipeName.empty() ? ControlPipeName() : fEnv.pipeName);
  rtpPipeServer->SetOnPipeConnect([this](tPipeHandle pipe) { OnPipeConnect(pipe); });
  // Access to the socket depends on the service's effective uid and the configured control group.
  rtpPipeServer->SetAccessCheck(ControlAccessCheck(::geteuid(), fEnv.controlGroup));
  rtpPipeServer->SetOnPipeCall([this](tPipeHandle pipe, uint32_t id, tPipeStream& params,
                                      tPipeStream& res,
                                      TCall&) { OnPipeCall(pipe, id, params, res); });

  // Returning here leaves no store, config or controller. DiagOutput then falls back to
  // debugOutput, and SetEnabled(true) will throw TServiceStartError if Configured() is false.
  if (!ReadVersionInfo(fEnv.executable)) {
    DiagOutput(DIAG_FATAL, "Cannot read required info from resource!");
    return;
  }
  // An injected store is taken over. Otherwise the store is a file in the state directory.
  fStore = fEnv.store ? std::move(fEnv.store)
                      : std::make_unique<TFileConfigStore>(
                            fEnv.stateDir + "/" + kConfigStoreFileName,
                            [this](DiagLevel l, const std::string& s) { DiagOutput(l, s); });
  fConfig = std::make_unique<TOrvanetConfig>(
      *fStore, OrvanetKeyPath(fManufacturer, fProductName),
      [this](DiagLevel l, const std::string& s) { DiagOutput(l, s); });
  fSettings = fConfig->ReadSettings();
  // A store that could not be read must not open the sessions to anyone: the
  // policy starts at "directory entries only" and stays there until set.
  const bool storeLost = fStore->LoadFailed();
  // Writing policy 1 as well keeps it in force on the next start, until a client sets another one.
  if (storeLost) {
    fSettings.fNetworkConfig = kNetworkPolicyDirectory;
    fConfig->WriteNetworkConfig(kNetworkPolicyDirectory);
  }
  // The forced level is kept in memory only and never written back.
  if (forceDebug) fSettings.fDiagnostics = DIAG_BLABBER;
  SetLanguageOverride(fSettings.fLanguage);
  // A separate copy, read by SessionCheckPeer for admission.
  fNetworkConfig = fSettings.fNetworkConfig;

  tControllerOptions options = fEnv.controllerOptions;
  // Adapts the string-taking debugOutput to the controller's string_view form.
  if (!options.debugOutput && fEnv.debugOutput)
    options.debugOutput = [out = fEnv.debugOutput](std::string_view l) { out(std::string(l)); };
  if (!options.diagFileOpener)
    options.diagFileOpener = [this](const std::string& path) {
      return fDiagFilePolicy.OpenForAppend(path);
    };
  // A stored file name the policy refuses gives the controller an empty path, which means no
  // diagnostic file; the warning follows below.
  const TDiagFilePolicy::tCheck diagFile = fDiagFilePolicy.Check(fSettings.fDiagfilename);
  // The DNS-SD type is truncated to 16 bits. The controller's name is the product name and
  // fVersionInt joined by "_".
  fSessionController = std::make_unique<TOrvanetSessionController>(
      static_cast<uint16_t>(fSettings.fDNSSDType), fProductName + "_" + fVersionInt,
      fSettings.fDiagnostics, diagFile.Ok() ? diagFile.path : std::string(), options);
  // These two matter at any diagnostic level: below it they still reach the debugger output.
  auto warn = [this](const std::string& text) {
    // When the controller's diagnostic level filters warnings out, the text is also sent to
    // debugOutput, so it is never silent.
    if (!fSessionController->DiagActivated(DIAG_WARNING)) fEnv.debugOutput("OrvanetSvc: " + text);
    DiagOutput(DIAG_WARNING, text);
  };
  if (storeLost)
    warn("configuration store could not be read: admission policy set to 1 (directory entries "
         "only)");
  if (!diagFile.Ok())
    warn("stored diagnostic file \"" + fSettings.fDiagfilename + "\" refused (" +
         TDiagFilePolicy::RefusalName(diagFile.refusal) + "): no diagnostic file");
  TOrvanetSessionController& c = *fSessionController;
  c.SetVMCreationMode(fSettings.fVMMode);
  // RTPDiscardMax was clamped to at most 32767 by ReadSettings, so it fits int16.
  c.RTPDiscardMax = static_cast<int16_t>(fSettings.fRTPDiscardMax);
  c.MaxFutureTime = fSettings.fMaxFutureTime;
  c.RemovePeerOnRemoteDisconnect = fSettings.fRemovePeerOnRemoteDisconnect;
  c.SetVMStandardBitrate(fSettings.fVMBitrate);
  c.SetVMSysexSize(static_cast<int32_t>(fSettings.fVMSysexSize));
  AttachControllerEvents();

  try {
    // Manual entries are loaded first because session restore looks up manual participants by id
    // in fServices. A failure in either step is logged and construction goes on.
    ReadManualPeers();
  } catch (const std::exception& e) {
    DiagOutput(DIAG_ERROR, std::string("error while reading manual peers: ") + e.what());
  }
  try {
    ReadSessions();
  } catch (const std::exception& e) {
    DiagOutput(DIAG_ERROR, std::string("error while reading sessions: ") + e.what());
  }
  // Without a loop there is no device monitor. If building it fails, MIDI changes are noticed only
  // by the timer's periodic check.
  if (fEnv.loop) {
    try {
      fDeviceMonitor = std::make_unique<TDeviceChangeMonitor>(
          *fEnv.loop, [this] { OnDeviceChange(); },
          [this](DiagLevel l, const std::string& s) { DiagOutput(l, s); }, fEnv.deviceMonitor);
    } catch (const std::exception& e) {
      DiagOutput(DIAG_ERROR, std::string("could not allocate broadcast window: ") + e.what());
    }
  }
}

TOrvanetSvcClass::~TOrvanetSvcClass() {
  // Disabling first stops the timer, resolver, controller and socket while everything still
  // exists. The controller is freed last because the pipe server's and resolver's diagnostic
  // callbacks reach it through DiagOutput.
  SetEnabled(false);
  fDeviceMonitor.reset();
  StopExternalIPResolver();
  if (rtpPipeServer) rtpPipeServer->SetActive(false);
  rtpPipeServer.reset();
  if (fSessionController) fSessionController->SetEnabled(false);
  fSessionController.reset();
}

bool TOrvanetSvcClass::ReadVersionInfo(const std::string& executable) {
  // The executable's stem is kept as product name if the record cannot be read.
  fProductName = std::filesystem::path(executable).stem().string();
  TVersionInfo info(executable);
  if (!info.Valid() || info.TranslationCount() == 0) return false;
  uint64_t v = info.FileVersion();
  fVersion = TVersionInfo::VersionToString2(v);
  fVersionInt = TVersionInfo::VersionToString3(v);
  fProductName = info.DoGetString("ProductName");
  fManufacturer = info.DoGetString("CompanyName");
  // Either string being empty counts as failure, as that pair names the store key.
  return !fProductName.empty() && !fManufacturer.empty();
}

void TOrvanetSvcClass::ReadManualPeers() {
  // Each stored entry joins the directory flagged as manual.
  for (const auto& p : fConfig->ReadManualPeers()) {
    TrtpSimplePeer entry;
    entry.id = p.id;
    entry.Friendlyname = p.name;
    entry.Hostname = p.host;
    entry.Port = p.port;
    entry.isManual = true;
    fServices.push_back(std::move(entry));
  }
}

void TOrvanetSvcClass::ReadSessions() {
  tNetworkInterfaceList interfaces;
  // The current adapters let restore translate stored adapter names into indexes.
  GetNetworkInterfaces(interfaces);
  tSessionRestoreDirectory directory;
  directory.findManual = [this](const std::string& id) -> std::optional<tManualPeer> {
    // Returns the manual entry's data for that id, or nullopt.
    for (const auto& e : fServices)
      if (e.id == id) return tManualPeer{e.id, e.Friendlyname, e.Hostname, e.Port};
    return std::nullopt;
  };
  directory.findDNSSD = [this](const std::string& name,
                               uint32_t ifIndex) -> std::optional<std::string> {
    // Matches a DNS-SD entry by name. Index 0 matches any interface, while another index must
    // equal the entry's own.
    for (const auto& e : fServices)
      if (!e.isManual && e.Friendlyname == name && (ifIndex == 0 || e.iface == ifIndex))
        return e.id;
    return std::nullopt;
  };
  directory.rememberInactive = [this](const std::string& id, const std::string& name,
                                      uint32_t ifIndex) {
    TrtpSimplePeer entry;
    entry.id = id;
    entry.Friendlyname = name;
    entry.iface = ifIndex;
    fInactiveServices.push_back(std::move(entry));
  };
  TControllerTarget target(*fSessionController);
  RestoreSessions(fConfig->ReadSessions(), target, directory, interfaces,
                  [this](DiagLevel l, const std::string& s) { DiagOutput(l, s); });
}

std::vector<TrtpSimplePeer> TOrvanetSvcClass::Directory() const {
  // Returns copies taken under fCritical, so callers iterate without holding the lock.
  std::lock_guard g(fCritical);
  return fServices;
}

std::vector<TrtpSimplePeer> TOrvanetSvcClass::InactiveServices() const {
  std::lock_guard g(fCritical);
  return fInactiveServices;
}

void TOrvanetSvcClass::SetEnabled(bool value) {
  // Repeating the current state does nothing.
  if (value == fEnabled) return;
  if (value) {
    if (!Configured()) {
      DiagOutput(DIAG_ERROR, "TOrvanetSvcClass::SetEnabled() refused: no configuration "
                             "(version record missing)");
      throw TServiceStartError("the version record of " + fEnv.executable + " cannot be read");
    }
    // fEnabled is set before the resolver starts, so an address it finds is already pushed to
    // clients.
    fEnabled = true;
    StartExternalIPResolver();
    // When the socket cannot be served, the resolver is stopped and fEnabled reset before
    // throwing, leaving the object disabled. ControlSocketProblem supplies the reason text.
    if (!rtpPipeServer->SetActive(true)) {
      StopExternalIPResolver();
      fEnabled = false;
      throw TServiceStartError(ControlSocketProblem(rtpPipeServer->PipeName()));
    }
    fSessionController->SetEnabled(true);
    // Without a loop the controller still runs and fEnabled stays true, but there is no timer, so
    // there are no periodic device checks.
    if (!fEnv.loop) {
      DiagOutput(DIAG_ERROR,
                 "TOrvanetSvcClass::SetEnabled() fTimer.Enabled:=true failed: no message loop");
      return;
    }
    fTimer = fEnv.loop->SetTimer(std::chrono::milliseconds(1000), [this] { TimerTick(); });
    // The startup line is written only on the first successful enable, not after each pause and
    // continue.
    if (!fStartReported) {
      fStartReported = true;
      fEnv.debugOutput(StartupLine());
    }
  } else {
    // The timer stops first so no tick runs during shutdown. fEnabled is cleared last, so stopping
    // the resolver still tells clients that the address was removed.
    if (fTimer && fEnv.loop) fEnv.loop->KillTimer(*fTimer);
    fTimer.reset();
    StopExternalIPResolver();
    if (fSessionController) fSessionController->SetEnabled(false);
    rtpPipeServer->SetActive(false);
    fEnabled = false;
  }
}

std::string TOrvanetSvcClass::StartupLine() const {
  TOrvanetSessionController& c = *fSessionController;
  std::string dnssd;
  // Type 1 is DNS-SD through the library, type 2 the built-in responder, and anything else is
  // reported as none.
  switch (c.MDNSTypeUsed()) {
  case 1:
    dnssd = std::string("DNS-SD through ") + DNSSD_LIBRARY_NAME + " (daemon " + c.BonjourVersion() +
            ")";
    break;
  case 2:
    dnssd = "DNS-SD by the built-in responder";
    break;
  default:
    dnssd = "no DNS-SD";
  }
  auto sessions = c.SessionsGet();
  // Counts sessions whose pair's second field is true: 1 session gives "1 session, " and 3 give "3
  // sessions, ".
  size_t enabled =
      std::count_if(sessions.begin(), sessions.end(), [](auto& s) { return s.second; });
  // Who may use the control socket, so a refused user can tell why.
  std::string access =
      ControlGroupExists(fEnv.controlGroup)
          ? " (root, its user and group " + fEnv.controlGroup + ")"
          : " (root and its user only: there is no group " + fEnv.controlGroup + ")";
  return "orvanetsvc: " + fProductName + " " + fVersion + " started: state directory " +
         fEnv.stateDir + ", control socket @" + rtpPipeServer->PipeName() + access + ", " + dnssd +
         ", " + std::to_string(sessions.size()) +
         (sessions.size() == 1 ? " session, " : " sessions, ") + std::to_string(enabled) +
         " enabled";
}

void TOrvanetSvcClass::ReportWarning(const std::string& caption, const std::string& text) {
  std::string line = "orvanetsvc: warning: " + caption + ": " + text;
  {
    // A warning repeated as it stands (a participant that keeps failing)
    // is written once.
    std::lock_guard g(fWarningLock);
    // Only a warning that repeats the previous one is suppressed: A, A, B, A writes A, B, A.
    if (line == fLastWarning) return;
    fLastWarning = line;
  }
  fEnv.debugOutput(line);
}

void TOrvanetSvcClass::TimerTick() {
  // Ticks once a second. The device check acts on every eleventh call, so about every 11 seconds.
  if (!fEnabled) return;
  RefreshUserLanguage();
  fDeviceCheck->CheckMidiDevices(false);
}

void TOrvanetSvcClass::OnDeviceChange() {
  DiagOutput(DIAG_BLABBER, "=== WM_DEVICECHANGE: DBT_DEVNODES_CHANGED ===");
  // A device-tree change forces an immediate check that bypasses the tick count.
  fDeviceCheck->CheckMidiDevices(true);
}

std::string TOrvanetSvcClass::ExternalIPAddress() const {
  std::lock_guard g(fAddressLock);
  return fExternalIPAddress;
}

void TOrvanetSvcClass::SetExternalIPAddress(const std::string& value) {
  std::lock_guard g(fAddressLock);
  if (value == fExternalIPAddress) return;
  // Clients hear of the change only while enabled: first the removal of the old address, then the
  // new one, each skipped when empty. For example, going from "" to an address sends only the
  // addition. The value is stored in either case.
  if (fEnabled) {
    if (!fExternalIPAddress.empty()) NotifyAllClients(ctl::AddressRemoved{fExternalIPAddress});
    if (!value.empty()) NotifyAllClients(ctl::AddressAdded{value, 1});
  }
  fExternalIPAddress = value;
}

void TOrvanetSvcClass::DiagOutput(DiagLevel severity, const std::string& diag) {
  // Before the controller exists, or when it never will, the text goes to debugOutput tagged as
  // such.
  if (!fSessionController) {
    fEnv.debugOutput("Orvanet::TOrvanetSvcClass::DiagOutput(" + diag +
                     ") no session controller found");
    return;
  }
  try {
    fSessionController->DiagOutput(severity, diag);
  } catch (const std::exception& e) {
    fEnv.debugOutput("Orvanet::TOrvanetSvcClass::DiagOutput(" + diag +
                     ") exception occured: " + e.what());
  }
}

void TOrvanetSvcClass::StartExternalIPResolver() {
  // The resolver reads and sets the address through the locked accessors, and reports through
  // DiagOutput.
  fIPResolveThread = orvanet::StartExternalIPResolver(
      fSettings.fResolveExternal, fSettings.fURL, fSettings.fRegExpression, fSettings.fInterval,
      {[this] { return ExternalIPAddress(); },
       [this](const std::string& a) { SetExternalIPAddress(a); },
       [this](DiagLevel l, const std::string& s) { DiagOutput(l, s); }});
}

void TOrvanetSvcClass::StopExternalIPResolver() {
  if (fIPResolveThread) {
    // Waits for the thread to end before freeing it. Clearing the address afterwards tells clients
    // that it was removed, if the service is enabled.
    fIPResolveThread->StopThread();
    fIPResolveThread->WaitFor();
    fIPResolveThread.reset();
  }
  SetExternalIPAddress("");
}

bool TOrvanetSvcClass::SetResolveExternal(bool enabled, const std::string& url,
                                          const std::string& pattern, uint16_t interval) {
  if (!Configured()) return false;
  tOrvanetSettings& s = fSettings;
  // Unchanged settings return false without writing or restarting.
  if (s.fResolveExternal == enabled && s.fURL == url && s.fRegExpression == pattern &&
      s.fInterval == interval)
    return false;
  s.fResolveExternal = enabled;
  s.fURL = url;
  s.fRegExpression = pattern;
  s.fInterval = interval;
  fConfig->WriteResolveExternal(enabled, url, pattern, interval);
  StopExternalIPResolver();
  // The resolver is always restarted with the new settings, but only while enabled. Otherwise
  // SetEnabled starts it later.
  if (fEnabled) StartExternalIPResolver();
  return true;
}

bool TOrvanetSvcClass::SessionValues(const std::string& name, tSessionValues& v) {
  uint16_t port = 0;
  TOrvanetSessionController& c = *fSessionController;
  // If any getter fails, the method returns false and WriteSession writes nothing.
  if (ResultFailed(c.SessionDNSSDNameGet(name, v.dnssdName)) ||
      ResultFailed(c.SessionPortGet(name, port)) ||
      ResultFailed(c.SessionMIDIInGet(name, v.midiIn)) ||
      ResultFailed(c.SessionMIDIOutGet(name, v.midiOut)))
    return false;
  auto session = c.FindSession(name);
  if (!session) return false;
  v.port = port;
  v.enabled = session->ConfigEnabled();
  return true;
}

void TOrvanetSvcClass::WriteSession(const std::string& name) {
  tSessionValues v;
  if (SessionValues(name, v)) fConfig->WriteSession(name, v);
}

void TOrvanetSvcClass::WriteSessionPeers(const std::string& name) {
  std::vector<tPersistentPeer> peers;
  for (const auto& [id, peer] : fSessionController->SessionPeersGet(name, true))
    peers.push_back({id, peer->IsManual(), peer->DNSSDName(), peer->fInterface.load()});
  tNetworkInterfaceList interfaces;
  GetNetworkInterfaces(interfaces);
  fConfig->WriteSessionPeers(name, peers, interfaces);
}

void TOrvanetSvcClass::DeleteSessionKey(const std::string& name) {
  fConfig->DeleteSessionKey(name);
}

void TOrvanetSvcClass::WriteManualPeers() {
  std::vector<tManualPeer> peers;
  {
    // The manual entries are copied under fCritical, and the store write then runs without holding
    // the lock.
    std::lock_guard g(fCritical);
    for (const auto& e : fServices)
      if (e.isManual) peers.push_back({e.id, e.Friendlyname, e.Hostname, e.Port});
  }
  fConfig->WriteManualPeers(peers);
}

std::string TOrvanetSvcClass::SessionCheckPeer(const std::string& name, const std::string& address,
                                               uint16_t port) {
  DiagOutput(DIAG_VERBOSE,
             "SessionCheckPeer( " + name + " - [" + address + "]:" + std::to_string(port) + ")");
  // Policy 0 refuses every incoming participant with an empty id.
  uint32_t policy = fNetworkConfig;
  if (policy == kNetworkPolicyNoone) {
    DiagOutput(DIAG_INFO, "SessionCheckPeer() no incoming accepted!");
    return {};
  }
  std::lock_guard g(fCritical);
  for (const auto& e : fServices) {
    if (e.isManual) {
      // A manual entry matches only when its host text equals the address exactly, so an entry
      // holding a host name never matches here.
      if (e.Hostname == address && e.Port == port) {
        DiagOutput(DIAG_INFO, "SessionCheckPeer() manual service found: " + e.id);
        return e.id;
      }
    } else if (e.Port == port) {
      for (const auto& a : e.Addresses) {
        // An entry found by DNS-SD speaks for neighbours only: an address off
        // the local link (now) is no neighbour's, whatever was announced.
        if (a == address && AddressOnLocalLink(address)) {
          DiagOutput(DIAG_INFO, "SessionCheckPeer() bonjour service found: " + e.id);
          return e.id;
        }
      }
    }
  }
  // With nothing found, policy 2 admits the stranger under a fresh GUID, while policy 1 refuses
  // with an empty id.
  if (policy == kNetworkPolicyAnyone) {
    DiagOutput(DIAG_INFO, "SessionCheckPeer() nothing found in directory, creating new id");
    return NewGuidString();
  }
  return {};
}

} // namespace orvanet
