/*
 * Owns the RTP-MIDI engine's sessions and the machinery they share. The constructor seeds the
 * random source, starts the event-loop thread, writes a diagnostic header, adds a firewall rule,
 * probes the virtual-port driver and picks a DNS-SD back end. SetEnabled starts or stops DNS-SD
 * browsing and switches the sessions on or off. Management calls find a session by name in a copy
 * of the shared-pointer list taken under fSessionsLock, and events reach the std::function
 * handlers only while the controller is enabled. The destructor undoes this in reverse: it joins
 * the shutdown threads, disables everything, drops the sessions, stops the loop, removes the
 * firewall rule and releases DNS-SD.
 */
#include "engine/OrvanetSessionController.h"

#include "common/CrashReport.h"
#include "common/Language.h"
#include "common/SystemProbes.h"
#include "discovery/DnsSd.h"
#include "engine/OrvanetPeer.h"
#include "engine/OrvanetSession.h"
#include "engine/RandomDWord.h"
#include "engine/UdpServer.h"
#include "midi/MidiDeviceList.h"
#include "midi/Portavixdll.h"
#include "platform/RealTimePriority.h"

#include <arpa/inet.h>
#include <chrono>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <unistd.h>

namespace orvanet {
namespace {

const std::string kRuleDescription = "Enables RTP-MIDI communication over the network";

std::string ComputerHostName() {
  char buffer[1024] = {};
  // One byte is held back so the buffer stays NUL-terminated even if gethostname truncates without
  // terminating. A failed call or an empty name both give "", which callers treat as "no host
  // name".
  if (gethostname(buffer, sizeof buffer - 1) != 0 || buffer[0] == 0) return {};
  return buffer;
}

std::string SelfExecutable() {
  char buffer[4096] = {};
  // readlink does not terminate its output, so the string is built from the returned length.
  // Failure gives "". A path longer than 4095 bytes comes back cut to 4095.
  const ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : std::string();
}

std::string FileNameWithoutExtension(const std::string& path) {
  // With no '/', find_last_of returns npos and npos + 1 wraps to 0, so the whole string is kept.
  // Example: "/opt/x/orvanetd.bin" gives "orvanetd.bin" here and "orvanetd" after the next step.
  std::string name = path.substr(path.find_last_of('/') + 1);
  // Requiring dot > 0 keeps names that only start with a dot, so ".hidden" stays ".hidden" rather
  // than becoming "".
  if (const auto dot = name.find_last_of('.'); dot != std::string::npos && dot > 0)
    name.resize(dot);
  return name;
}

std::vector<std::string> LocalAddresses() {
  std::vector<std::string> result;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return result;
  for (ifaddrs* a = list; a; a = a->ifa_next) {
    // Entries without an address and loopback interfaces are skipped. getifaddrs lists one entry
    // per address, so an interface with both IPv4 and IPv6 contributes two strings.
    if (!a->ifa_addr || (a->ifa_flags & IFF_LOOPBACK)) continue;
    char text[INET6_ADDRSTRLEN] = {};
    if (a->ifa_addr->sa_family == AF_INET)
      inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(a->ifa_addr)->sin_addr, text, sizeof text);
    else if (a->ifa_addr->sa_family == AF_INET6)
      inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(a->ifa_addr)->sin6_addr, text,
                sizeof text);
    else
      continue;
    // If inet_ntop fails, text stays zeroed and an empty string is added.
    result.emplace_back(text);
  }
  // getifaddrs allocates the list, so it is released once every entry has been copied into
  // std::string values.
  freeifaddrs(list);
  return result;
}

std::string Join(const std::vector<std::string>& items, const std::string& separator) {
  std::string s;
  // The separator goes before every item except the first. Example: {"a","b","c"} with ", " gives
  // "a, b, c", and an empty list gives "".
  for (size_t i = 0; i < items.size(); ++i) s += (i ? separator : "") + items[i];
  return s;
}

} // namespace

// Members are built in declaration order, and fOptions is declared first. That is why fFirewall
// and fDiag can read the moved-in options safely.
TOrvanetSessionController::TOrvanetSessionController(uint16_t DNSSDType,
                                                     const std::string& DiagPrefix,
                                                     DiagLevel DiagLevel,
                                                     const std::string& DiagFile, tOptions options)
    : fOptions(std::move(options)),
      fFirewall(fOptions.firewall ? *fOptions.firewall : SystemFirewall()),
      fDiag(DiagLevel, DiagFile, DiagPrefix, {}, fOptions.debugOutput, fOptions.diagFileOpener),
      fDNSSDType(DNSSDType) {
  // The seed comes from the clock at construction, so every controller instance gets a different
  // RandomDWord sequence.
  SeedRandomDWord(
      static_cast<uint64_t>(std::chrono::high_resolution_clock::now().time_since_epoch().count()));
  if (fOptions.raisePriority) setpriority(PRIO_PROCESS, 0, -5); // refusal is ignored
  // Timed MIDI is played on the engine's loop.
  fScheduler = std::make_unique<tMIDIScheduler>(10, tMIDIClock::tCounter{}, 1'000'000'000, &fLoop);
  // An explicit hostName option wins, then the machine's host name, then the literal "Session".
  // SessionAdd uses this name for an unnamed session.
  fDefaultSessionName = fOptions.hostName.empty() ? ComputerHostName() : fOptions.hostName;
  if (fDefaultSessionName.empty()) fDefaultSessionName = "Session";
  fIPV6Supported = tUdpServer::IPv6Supported();
  fExecutablePath = fOptions.executablePath.empty() ? SelfExecutable() : fOptions.executablePath;
  // The loop thread starts only after the scheduler and all members exist. The loop therefore runs
  // before the firewall, driver and DNS-SD steps below, which may already post work to it.
  fLoopThread = std::thread([this] {
    pthread_setname_np(pthread_self(), "OrvEngine");
    // The loop carries every message and plays timed MIDI at its time.
    if (fOptions.raisePriority) RaiseToRealTime();
    fLoop.Run();
  });
  // Run during construction, this always reports "Configured Sessions: 0", because SessionAdd
  // cannot have been called yet.
  GetInitialDiagnostics();
  DiagOutput(DIAG_INFO, "Firewall check...");
  ConfigureFirewallBypass();
  DiagOutput(DIAG_INFO, "Initializing Portavix...");
  InitVirtualPortDriver();
  DiagOutput(DIAG_INFO, "Initializing DNSSD...");
  // InitDNSSD already stores fMDNSTypeUsed. This assignment stores the same returned value again.
  fMDNSTypeUsed = InitDNSSD();
  DiagOutput(DIAG_INFO, "Orvanet session controller created.");
}

TOrvanetSessionController::~TOrvanetSessionController() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(fShutdownThreadsLock);
    // The threads are moved out under the lock and joined outside it, so a running shutdown job
    // that calls StartShutdownThread does not block on fShutdownThreadsLock.
    threads.swap(fShutdownThreads);
  }
  for (auto& t : threads) t.join();
  // Browsing stops and every session is disabled while the loop is still running, so their
  // teardown can still use it.
  SetEnabled(false);
  DiagOutput(DIAG_INFO, "Destroying Orvanet session controller...");
  // The list is swapped out under fSessionsLock and released after the lock is dropped. Whatever
  // runs while the sessions are freed therefore does not run under that non-recursive mutex.
  std::vector<std::shared_ptr<TOrvanetSession>> sessions;
  {
    std::lock_guard lock(fSessionsLock);
    sessions.swap(fSessions);
  }
  sessions.clear();
  // The loop is stopped and its thread joined before the scheduler is destroyed, because the
  // scheduler was given &fLoop. No loop callback can then reach a freed scheduler.
  fLoop.Stop();
  if (fLoopThread.joinable()) fLoopThread.join();
  fScheduler.reset();
  RemoveFirewallBypass();
  DiagOutput(DIAG_INFO, "Orvanet session controller destroyed.");
  DiagOutput(DIAG_INFO, "Unloading DNSSD...");
  // The DNS-SD back end is released last, after browsing stopped in SetEnabled(false) and every
  // session was released.
  fOptions.services.dnssd->ReleaseBackEnd();
  DiagOutput(DIAG_INFO, "DNSSD unloaded.");
}

// The thread starts running `work` at once. The controller only joins it in the destructor, so the
// caller must not rely on it having finished earlier.
void TOrvanetSessionController::StartShutdownThread(std::function<void()> work) {
  std::lock_guard lock(fShutdownThreadsLock);
  fShutdownThreads.emplace_back(std::move(work));
}

// Switching ---------------------------------------------------------------------

void TOrvanetSessionController::SetEnabled(bool Value) {
  // Repeating the current state does nothing: no log lines, no browser change, no session calls.
  if (Value == fEnabled) return;
  if (Value) {
    fShutdown = false;
    DiagOutput(DIAG_INFO, "Activating Orvanet session controller...");
    // Browsing starts only when the DNS-SD service reports a non-zero back end. Otherwise a
    // warning is logged and the controller still becomes enabled.
    if (fOptions.services.dnssd->CurrentBackEnd() != 0) {
      DiagOutput(DIAG_INFO, "Activating DNSSD Enumeration...");
      fMIDIEnum = fOptions.services.dnssd->Browse(
          [this](uint32_t iface, uint16_t port, const std::vector<std::string>& addresses,
                 const std::string& host, const std::string& name) {
            ServiceAddedHandler(iface, port, addresses, host, name);
          },
          [this](uint32_t iface, const std::string& name) { ServiceRemovedHandler(iface, name); });
    } else {
      DiagOutput(DIAG_WARNING, "DNSSD Enumeration could not be started!");
    }
    // fEnabled is set before the sessions are enabled, so the events they fire while starting pass
    // the fEnabled gate in the Fire* methods.
    fEnabled = true;
    DiagOutput(DIAG_INFO, "Orvanet session controller activated");
    // The recursive mutex is held for the rest of this branch, so a session can call back into
    // another whole-list operation on this thread without deadlocking. Only sessions whose
    // configured flag is set are enabled.
    std::lock_guard lock(fManagementCritical);
    for (auto& s : SessionSnapshot())
      if (s->ConfigEnabled()) s->SetEnabled(true);
  } else {
    // fShutdown is raised first, so sessions and peers can see the shutdown while they are being
    // disabled below.
    fShutdown = true;
    DiagOutput(DIAG_INFO, "Deactivating Orvanet session controller...");
    // Destroying the browser stops enumeration before the sessions go down.
    fMIDIEnum.reset();
    DiagOutput(DIAG_VERBOSE, "BJ disabled...");
    {
      std::lock_guard lock(fManagementCritical);
      for (auto& s : SessionSnapshot()) s->SetEnabled(false);
    }
    DiagOutput(DIAG_VERBOSE, "Sessions disabled...");
    // fEnabled is cleared only after the sessions are disabled, so their disable events still
    // reach the handlers. After this line every event and PeerCheck is suppressed.
    fEnabled = false;
    DiagOutput(DIAG_INFO, "Orvanet session controller deactivated");
  }
}

// Settings ------------------------------------------------------------------------

void TOrvanetSessionController::SetVMCreationMode(uint32_t Value) {
  // The mode is only stored and logged. No session is told, so the value applies wherever it is
  // next read.
  DiagOutput(DIAG_INFO, "VMCreationMode set to: " + std::to_string(Value));
  fVMCreationMode = Value;
}

void TOrvanetSessionController::SetVMStandardBitrate(uint32_t Value) {
  DiagOutput(DIAG_INFO, "VMBitrate set to: " + std::to_string(Value));
  // The new value is logged even when unchanged, but an unchanged value skips the per-session
  // recalculation.
  if (Value == fVMStandardBitrate) return;
  fVMStandardBitrate = Value;
  std::lock_guard lock(fManagementCritical);
  for (auto& s : SessionSnapshot()) s->RecalcBitrate();
}

// Stored without notifying sessions, like SetVMCreationMode.
void TOrvanetSessionController::SetVMSysexSize(int32_t Value) {
  DiagOutput(DIAG_INFO, "VMSysexSize set to: " + std::to_string(Value));
  fVMSysexSize = Value;
}

void TOrvanetSessionController::SetDiagLevel(DiagLevel level) {
  const DiagLevel old = fDiag.GetDiagLevel();
  fDiag.SetDiagLevel(level);
  // The full header is written again only when logging turns on from DIAG_NONE. Example: NONE to
  // INFO writes it, INFO to VERBOSE does not.
  if (old == DIAG_NONE && level != DIAG_NONE) {
    GetInitialDiagnostics();
    GetAdditionalDiagnostics();
  }
}

void TOrvanetSessionController::SetDiagFile(const std::string& filename) {
  // Naming the current file again is a no-op. Any other name gets the header written into the new
  // target.
  if (filename == fDiag.GetDiagFile()) return;
  fDiag.SetDiagFile(filename);
  GetInitialDiagnostics();
  GetAdditionalDiagnostics();
}

// Diagnostics and events ------------------------------------------------------------

void TOrvanetSessionController::GetInitialDiagnostics() {
  // Every line goes out at DIAG_INFO, so the whole dump is filtered by one level check. Separator
  // lines are 111 '=' or '-' characters.
  const auto info = [this](const std::string& line) { DiagOutput(DIAG_INFO, line); };
  info(std::string(111, '='));
  info("Running on: " + OperatingSystemText() + (IsWow64() ? " (x64)" : " (x86)"));
  if (SecureBootEnabled()) info("secure boot activated!");
  if (RunningOnVMware()) info("Running on VMWare");
  if (RunningOnVirtualPC()) info("Running on VirtualPC");
  if (const std::string host = HyperVHostName(); !host.empty()) info("HyperV hostname: " + host);
  if (const std::string host = ComputerHostName(); !host.empty()) info("Hostname = " + host);
  info("Local ip-addresses: " + Join(LocalAddresses(), ", "));
  info(std::string(111, '-'));
  const auto& devices = fOptions.services.midiDevices;
  // The first pass lists inputs and the second lists outputs, each as a count followed by indented
  // device names.
  for (const bool inputs : {true, false}) {
    const auto list =
        inputs ? ListPhysicalMidiIn(ORVANET_MANUFACTURER_GUID, ORVANET_PRODUCT_GUID, devices)
               : ListPhysicalMidiOut(ORVANET_MANUFACTURER_GUID, ORVANET_PRODUCT_GUID, devices);
    info(std::string(inputs ? "Midi-In-Ports: " : "Midi-Out-Ports: ") +
         std::to_string(list.size()));
    for (const auto& d : list) info("  " + d.Name);
  }
  info(std::string(111, '-'));
  // One snapshot serves the count and the loop, so both describe the same list even if sessions
  // are added meanwhile.
  const auto sessions = SessionSnapshot();
  info("Configured Sessions: " + std::to_string(sessions.size()));
  for (const auto& s : sessions) {
    info("  " + s->LocalName());
    info("    dnssd  : " + s->LocalDNSSDName());
    info("    port   : " + std::to_string(s->Port()));
    info("    midiin : " + s->MidiInDev());
    info("    midiout: " + s->MidiOutDev());
    // Peers are listed only for enabled sessions. A disabled session shows just "disabled".
    if (s->Enabled()) {
      info("    enabled");
      const auto peers = s->Peers().Snapshot();
      info("    peers  : " + std::to_string(peers.size()));
      for (const auto& p : peers)
        info("      " + p->PeerName() + " (" + p->PeerIP() + "/" + std::to_string(p->fCtrlPort) +
             ")");
    } else {
      info("    disabled");
    }
  }
  info(std::string(111, '-'));
}

void TOrvanetSessionController::GetAdditionalDiagnostics() {
  CheckFirewall();
  DiagOutput(DIAG_INFO, "Using Portavix version: " + fVMVersion);
  DiagOutput(DIAG_INFO, "Using Portavix dll: " + fVMDLLPath);
  const std::string line = DNSSDLine();
  // Back-end type 1 is logged as information, and any other type as a warning.
  DiagOutput(fMDNSTypeUsed == 1 ? DIAG_INFO : DIAG_WARNING, line);
  DiagOutput(DIAG_INFO, std::string(111, '-'));
}

void TOrvanetSessionController::Warning(const std::string& caption, const std::string& text) {
  // The warning is dropped while the controller is disabled or has no handler. The flags argument
  // is always 0.
  if (fEnabled && OnControllerWarning) OnControllerWarning(*this, caption, text, 0);
}

std::string TOrvanetSessionController::PeerCheck(const std::string& name,
                                                 const std::string& address, uint16_t port) {
  // Disabled or unhandled gives an empty string. Otherwise the handler's string is returned
  // unchanged to the caller.
  if (!fEnabled || !OnSessionPeerCheck) return {};
  return OnSessionPeerCheck(*this, name, address, port);
}

void TOrvanetSessionController::FirePeerEvent(int event, const std::string& sessionName,
                                              const TOrvanetPeer& peer) {
  if (!fEnabled) return;
  // The int is cast to tPeerEvent. A value matching no case fires nothing, and a case whose
  // handler is unset fires nothing either.
  switch (static_cast<tPeerEvent>(event)) {
  case tPeerEvent::Added:
    if (OnSessionPeerAdded)
      OnSessionPeerAdded(*this, sessionName, peer.DNSSDName(), peer.PeerName(), peer.PeerIP(),
                         peer.PeerId(), peer.fCtrlPort);
    break;
  case tPeerEvent::Removed:
    if (OnSessionPeerRemoved) OnSessionPeerRemoved(*this, sessionName, peer.PeerId());
    break;
  case tPeerEvent::Activated:
    if (OnSessionPeerActivated)
      OnSessionPeerActivated(*this, sessionName, peer.PeerId(), peer.PeerName());
    break;
  case tPeerEvent::Inactivated:
    if (OnSessionPeerInactivated) OnSessionPeerInactivated(*this, sessionName, peer.PeerId());
    break;
  case tPeerEvent::Latency:
    if (OnSessionPeerLatency)
      OnSessionPeerLatency(*this, sessionName, peer.PeerId(), peer.Clock().latency);
    break;
  case tPeerEvent::LostPackets:
    if (OnSessionPeerLostPackets)
      OnSessionPeerLostPackets(*this, sessionName, peer.PeerId(), peer.fLostPackets);
    break;
  }
}

void TOrvanetSessionController::FireSessionPortChanged(const std::string& sessionName,
                                                       uint16_t port) {
  if (fEnabled && OnSessionPortChanged) OnSessionPortChanged(*this, sessionName, port);
}

void TOrvanetSessionController::FireSessionEnabled(const std::string& sessionName, bool enabled) {
  if (fEnabled && OnSessionEnabled) OnSessionEnabled(*this, sessionName, enabled);
}

void TOrvanetSessionController::ServiceAddedHandler(uint32_t iface, uint16_t port,
                                                    const std::vector<std::string>& addresses,
                                                    const std::string& host,
                                                    const std::string& name) {
  std::string line = "DNSSD: service added: " + name + " {" + std::to_string(iface) + "} ";
  if (!addresses.empty()) line += "(" + Join(addresses, ",") + ")";
  DiagOutput(DIAG_VERBOSE, line + ":" + std::to_string(port));
  // The service is always logged, at verbose level. Example: "Studio" on interface 3 with
  // addresses A and B on port 5004 logs "DNSSD: service added: Studio {3} (A,B):5004". It is
  // forwarded only when at least one address was resolved.
  if (!addresses.empty() && OnServiceAdded)
    OnServiceAdded(*this, iface, name, host, addresses, port);
}

void TOrvanetSessionController::ServiceRemovedHandler(uint32_t iface, const std::string& name) {
  DiagOutput(DIAG_VERBOSE, "DNSSD: service removed: " + name);
  // Unlike the peer and session events, removal is forwarded without checking fEnabled.
  if (OnServiceRemoved) OnServiceRemoved(*this, iface, name);
}

// Start-up helpers -------------------------------------------------------------------

bool TOrvanetSessionController::CheckFirewall() {
  std::string reason;
  const tFirewallType type = fFirewall.GetFirewallType(reason);
  // Returns true only when a firewall is detected and the process holds administrator rights.
  // Every other case is logged and returns false, which means no rule will be configured.
  if (type == FIREWALL_NONE) {
    DiagOutput(DIAG_INFO, "Firewall manager: " + reason);
    return false;
  }
  DiagOutput(DIAG_INFO, type == FIREWALL_STANDARD ? "Standard firewall detected!"
                                                  : "Advanced firewall detected!");
  if (!fFirewall.IsAdministrator()) {
    DiagOutput(DIAG_WARNING, "Active firewall manager and no sufficient security-credentials for "
                             "automatic configuration!");
    return false;
  }
  return true;
}

void TOrvanetSessionController::ConfigureFirewallBypass() {
  // fFireWallPrefix stays empty unless the check passes. RemoveFirewallBypass uses that emptiness
  // to mean no rule was attempted.
  if (!CheckFirewall()) return;
  // The rule's name is the executable's file name without extension, for example "orvanetd" for
  // "/opt/x/orvanetd.bin". It is kept even if adding the rule fails, so removal is still attempted
  // at destruction.
  fFireWallPrefix = FileNameWithoutExtension(fExecutablePath);
  const std::string error =
      fFirewall.AddApplicationRule(fFireWallPrefix, fExecutablePath, kRuleDescription);
  if (!error.empty())
    DiagOutput(DIAG_ERROR,
               "Error while configuring bypass for: " + fExecutablePath + " [" + error + "]");
  else
    DiagOutput(DIAG_INFO, "Bypass configured for: " + fExecutablePath);
}

void TOrvanetSessionController::RemoveFirewallBypass() {
  // Nothing is removed when ConfigureFirewallBypass never got past CheckFirewall.
  if (fFireWallPrefix.empty()) return;
  const std::string error = fFirewall.RemoveApplicationRule(fFireWallPrefix, fExecutablePath);
  if (!error.empty())
    DiagOutput(DIAG_ERROR,
               "Error while deactivating bypass for: " + fExecutablePath + " [" + error + "]");
  else
    DiagOutput(DIAG_INFO, "Bypass deactivated for: " + fExecutablePath);
}

void TOrvanetSessionController::InitVirtualPortDriver() {
  auto& driver = *fOptions.services.virtualPorts;
  const std::string version = driver.GetVersionText();
  // The driver counts as present exactly when it reports non-empty version text. fVMVersion stays
  // empty otherwise.
  fPortavixPresent = !version.empty();
  if (fPortavixPresent) {
    fVMVersion = version;
    DiagOutput(DIAG_INFO, std::string(TPortavixDll::kLibraryName) + " found: " + version);
  } else {
    DiagOutput(DIAG_ERROR, std::string(TPortavixDll::kLibraryName) +
                               " not detected, local MIDI-Port creation not possible!");
  }
  // The library path is recorded whether or not the driver was found, and GetAdditionalDiagnostics
  // reports it either way.
  fVMDLLPath = driver.GetLibraryPath();
}

std::string TOrvanetSessionController::DNSSDLine() {
  const std::string library = DNSSD_LIBRARY_NAME;
  // Type 1 gives the daemon line. Any other value gives the lightweight line, which includes the
  // back end's last load error.
  if (fMDNSTypeUsed == 1)
    return "DNSSD daemon activated through " + library + " (" + fBonjourVersion + ")";
  return "DNSSD lightweight activated - a DNS-SD daemon (Avahi) is recommended, but " + library +
         " could not be loaded: " + fOptions.services.dnssd->LastLoadError() + " (" +
         fBonjourVersion + ")";
}

uint32_t TOrvanetSessionController::InitDNSSD() {
  DiagOutput(DIAG_INFO, "Loading DNSSD...");
  auto& dnssd = *fOptions.services.dnssd;
  const uint32_t type = dnssd.SelectBackEnd(fDNSSDType);
  fBonjourVersion = FormatDaemonVersion(dnssd.DaemonVersion());
  // fMDNSTypeUsed must be set before DNSSDLine runs, because that line is chosen by it.
  fMDNSTypeUsed = type;
  DiagOutput(type == 1 ? DIAG_INFO : DIAG_WARNING, DNSSDLine());
  return type;
}

// Device lists ---------------------------------------------------------------------

void TOrvanetSessionController::PhysicalMidiInPortsChanged(const std::vector<std::string>& list) {
  // The new device names are passed to every session under the management lock, in list order.
  std::lock_guard lock(fManagementCritical);
  for (auto& s : SessionSnapshot()) s->PhysicalInputsChanged(list);
}

void TOrvanetSessionController::PhysicalMidiOutPortsChanged(const std::vector<std::string>& list) {
  std::lock_guard lock(fManagementCritical);
  for (auto& s : SessionSnapshot()) s->PhysicalOutputsChanged(list);
}

// Management -------------------------------------------------------------------------

std::vector<std::shared_ptr<TOrvanetSession>> TOrvanetSessionController::SessionSnapshot() {
  // A copy of the shared pointers is returned, so callers can iterate without the lock. A session
  // removed meanwhile stays alive until the copy is dropped.
  std::lock_guard lock(fSessionsLock);
  return fSessions;
}

std::shared_ptr<TOrvanetSession> TOrvanetSessionController::FindSession(const std::string& name) {
  // An empty name never matches, even if a session somehow had one. Otherwise the first session
  // whose name is exactly equal wins.
  if (name.empty()) return nullptr;
  for (auto& s : SessionSnapshot())
    if (s->LocalName() == name) return s;
  return nullptr;
}

TResult TOrvanetSessionController::Lookup(const std::string& SessionName,
                                          std::shared_ptr<TOrvanetSession>& session) {
  // The `if (const TResult r = ...)` callers depend on RESULT_OK testing false and every error
  // testing true.
  if (SessionName.empty()) return RESULT_INVALID_ARGUMENT;
  session = FindSession(SessionName);
  return session ? RESULT_OK : RESULT_DOES_NOT_EXIST;
}

TResult TOrvanetSessionController::LookupPeer(const std::string& SessionName,
                                              const std::string& PeerId,
                                              std::shared_ptr<TOrvanetPeer>& peer) {
  if (SessionName.empty() || PeerId.empty()) return RESULT_INVALID_ARGUMENT;
  auto session = FindSession(SessionName);
  // A missing session and a missing peer both give RESULT_DOES_NOT_EXIST, with `peer` set to null.
  peer = session ? session->PeerById(PeerId) : nullptr;
  return peer ? RESULT_OK : RESULT_DOES_NOT_EXIST;
}

template <typename T, typename Read>
TResult TOrvanetSessionController::SessionField(const std::string& SessionName, T& out, Read read) {
  std::shared_ptr<TOrvanetSession> session;
  // On failure `out` is left untouched. Only RESULT_OK writes the value read from the session.
  if (const TResult r = Lookup(SessionName, session)) return r;
  out = read(*session);
  return RESULT_OK;
}

template <typename T, typename Read>
TResult TOrvanetSessionController::PeerField(const std::string& SessionName,
                                             const std::string& PeerId, T& out, Read read) {
  std::shared_ptr<TOrvanetPeer> peer;
  if (const TResult r = LookupPeer(SessionName, PeerId, peer)) return r;
  out = read(*peer);
  return RESULT_OK;
}

bool TOrvanetSessionController::PortTaken(uint16_t port) {
  // Every session counts, including the one whose port is being changed.
  for (auto& s : SessionSnapshot())
    if (s->Port() == port) return true;
  return false;
}

std::vector<std::pair<std::string, bool>> TOrvanetSessionController::SessionsGet() {
  std::vector<std::pair<std::string, bool>> list;
  for (auto& s : SessionSnapshot()) list.emplace_back(s->LocalName(), s->Enabled());
  return list;
}

std::vector<std::pair<std::string, std::shared_ptr<TOrvanetPeer>>>
TOrvanetSessionController::SessionPeersGet(const std::string& SessionName, bool OnlyPersistent) {
  std::vector<std::pair<std::string, std::shared_ptr<TOrvanetPeer>>> list;
  if (auto session = FindSession(SessionName))
    for (auto& p : session->Peers().Snapshot())
      if (!OnlyPersistent || p->fPersistent) list.emplace_back(p->PeerId(), p);
  return list;
}

std::vector<TOrvanetSessionController::tPeerInfo>
TOrvanetSessionController::SessionPeerInfosGet(const std::string& SessionName) {
  std::vector<tPeerInfo> list;
  // An unknown session gives an empty list. Fields are filled in tPeerInfo's order: id, DNS-SD
  // name, IP, remote name, control port, activity, latency.
  if (auto session = FindSession(SessionName))
    for (auto& p : session->Peers().Snapshot())
      list.push_back({p->PeerId(), p->DNSSDName(), p->PeerIP(), p->PeerName(), p->fCtrlPort,
                      p->GetPortsActive(), p->Clock().latency});
  return list;
}

TResult TOrvanetSessionController::SessionAdd(std::string& SessionName) {
  TResult result = RESULT_OK;
  std::string name = SessionName;
  // An empty request takes the default name and always reports RESULT_NAME_CHANGED, even without a
  // clash.
  if (name.empty()) {
    name = fDefaultSessionName;
    result = RESULT_NAME_CHANGED;
  }
  if (FindSession(name)) {
    std::string candidate;
    // Suffixes " (1)" to " (51)" are tried in order. Example: with "Studio" and "Studio (1)"
    // taken, the new name is "Studio (2)". If all 51 are taken, nothing is created and
    // RESULT_ALREADY_EXISTS is returned.
    for (int i = 1; i <= 51 && candidate.empty(); ++i) {
      const std::string n = name + " (" + std::to_string(i) + ")";
      if (!FindSession(n)) candidate = n;
    }
    if (candidate.empty()) return RESULT_ALREADY_EXISTS;
    name = candidate;
    result = RESULT_NAME_CHANGED;
  }
  uint16_t port = 0;
  // The first free even port from 5004 to 5104 is used. Example: with sessions on 5004 and 5006,
  // the new one gets 5008. If all 51 are taken, the port stays 0.
  for (int i = 0; i <= 50 && port == 0; ++i)
    if (!PortTaken(static_cast<uint16_t>(5004 + 2 * i))) port = static_cast<uint16_t>(5004 + 2 * i);
  // The new session starts with identical local and DNS-SD names and is not enabled here.
  auto session = std::make_shared<TOrvanetSession>(*this);
  session->SetLocalName(name);
  session->SetLocalDNSSDName(name);
  session->SetPort(port);
  {
    std::lock_guard lock(fSessionsLock);
    fSessions.push_back(session);
  }
  // The caller's string is overwritten with the name actually used, so a changed name can be read
  // back.
  SessionName = name;
  return result;
}

TResult TOrvanetSessionController::SessionRemove(const std::string& SessionName) {
  std::shared_ptr<TOrvanetSession> session;
  if (const TResult r = Lookup(SessionName, session)) return r;
  {
    std::lock_guard lock(fSessionsLock);
    // The session is unlisted before it is disabled, so no whole-list operation reaches it during
    // shutdown. The local shared pointer keeps it alive for SetEnabled.
    std::erase(fSessions, session);
  }
  session->SetEnabled(false);
  return RESULT_OK;
}

TResult TOrvanetSessionController::SessionConfigEnabledSet(const std::string& SessionName,
                                                           bool Enabled) {
  std::shared_ptr<TOrvanetSession> session;
  if (const TResult r = Lookup(SessionName, session)) return r;
  // Only the configured flag changes. The controller's SetEnabled(true) reads it to decide which
  // sessions to switch on.
  session->SetConfigEnabled(Enabled);
  return RESULT_OK;
}

TResult TOrvanetSessionController::SessionEnable(const std::string& SessionName, bool Enabled) {
  std::shared_ptr<TOrvanetSession> session;
  if (const TResult r = Lookup(SessionName, session)) return r;
  // The session is switched directly, whether or not the controller itself is enabled.
  session->SetEnabled(Enabled);
  return RESULT_OK;
}

TResult TOrvanetSessionController::SessionEnableGet(const std::string& SessionName, bool& Enabled) {
  return SessionField(SessionName, Enabled, [](TOrvanetSession& s) { return s.Enabled(); });
}

TResult TOrvanetSessionController::SessionPortSet(const std::string& SessionName, uint16_t Port) {
  std::shared_ptr<TOrvanetSession> session;
  if (const TResult r = Lookup(SessionName, session)) return r;
  // Asking for the current port succeeds even on an enabled session. Any real change needs the
  // session disabled.
  if (Port == session->Port()) return RESULT_OK;
  if (session->Enabled()) return RESULT_WRONG_STATE;
  // Port 0 is accepted without the PortTaken check.
  if (Port == 0) {
    session->SetPort(0);
    return RESULT_OK;
  }
  // Up to 51 candidates are tried: Port, Port+2, and so on. Example: asking for 5004 while another
  // session holds it gives 5006 if that is free.
  for (int i = 0; i <= 50; ++i) {
    // The sum is computed in 32 bits so it cannot wrap. Example: 65534 + 2 gives 65536, which ends
    // the scan instead of wrapping to 0.
    const uint32_t candidate = uint32_t{Port} + 2 * static_cast<uint32_t>(i);
    if (candidate > 65534) break;
    if (!PortTaken(static_cast<uint16_t>(candidate))) {
      session->SetPort(static_cast<uint16_t>(candidate));
      // RESULT_PORT_CHANGED is returned even when the first candidate, the requested port itself,
      // was free.
      return RESULT_PORT_CHANGED;
    }
  }
  return RESULT_ALREADY_EXISTS;
}

TResult TOrvanetSessionController::SessionPortGet(const std::string& SessionName, uint16_t& Port) {
  return SessionField(SessionName, Port, [](TOrvanetSession& s) { return s.Port(); });
}

TResult TOrvanetSessionController::SessionNameSet(const std::string& SessionName,
                                                  const std::string& NewName) {
  if (NewName.empty()) return RESULT_INVALID_ARGUMENT;
  std::shared_ptr<TOrvanetSession> session;
  if (const TResult r = Lookup(SessionName, session)) return r;
  // Renaming to the same name succeeds before the clash and state checks. The checks then run in
  // order: name clash, then enabled session.
  if (NewName == SessionName) return RESULT_OK;
  // Only local names are compared here. The DNS-SD name is unaffected by a rename.
  if (FindSession(NewName)) return RESULT_ALREADY_EXISTS;
  if (session->Enabled()) return RESULT_WRONG_STATE;
  session->SetLocalName(NewName);
  return RESULT_OK;
}

TResult TOrvanetSessionController::SessionDNSSDNameSet(const std::string& SessionName,
                                                       const std::string& NewName) {
  if (NewName.empty()) return RESULT_INVALID_ARGUMENT;
  std::shared_ptr<TOrvanetSession> session;
  if (const TResult r = Lookup(SessionName, session)) return r;
  if (NewName == session->LocalDNSSDName()) return RESULT_OK;
  // Uniqueness is checked across all DNS-SD names, separately from local names, and before the
  // enabled-state check.
  for (auto& s : SessionSnapshot())
    if (s->LocalDNSSDName() == NewName) return RESULT_ALREADY_EXISTS;
  if (session->Enabled()) return RESULT_WRONG_STATE;
  session->SetLocalDNSSDName(NewName);
  return RESULT_OK;
}

TResult TOrvanetSessionController::SessionDNSSDNameGet(const std::string& SessionName,
                                                       std::string& Name) {
  return SessionField(SessionName, Name, [](TOrvanetSession& s) { return s.LocalDNSSDName(); });
}

TResult TOrvanetSessionController::DeviceSet(const std::string& SessionName,
                                             const std::string& Device, bool input) {
  std::shared_ptr<TOrvanetSession> session;
  if (const TResult r = Lookup(SessionName, session)) return r;
  const auto current = [input](TOrvanetSession& s) {
    return input ? s.MidiInDev() : s.MidiOutDev();
  };
  if (Device == current(*session)) return RESULT_OK;
  // An empty name clears the device without the uniqueness check. Uniqueness is checked only
  // within one direction, so an input and an output may share a name.
  if (!Device.empty())
    for (auto& s : SessionSnapshot())
      if (current(*s) == Device) return RESULT_ALREADY_EXISTS;
  // Any non-zero code from the session's setter becomes RESULT_MIDI_PORT_FAILED.
  const uint32_t error = input ? session->SetMidiInDev(Device) : session->SetMidiOutDev(Device);
  return error == 0 ? RESULT_OK : RESULT_MIDI_PORT_FAILED;
}

TResult TOrvanetSessionController::SessionMIDIInSet(const std::string& SessionName,
                                                    const std::string& InDevice) {
  return DeviceSet(SessionName, InDevice, true);
}

TResult TOrvanetSessionController::SessionMIDIInGet(const std::string& SessionName,
                                                    std::string& InDevice) {
  return SessionField(SessionName, InDevice, [](TOrvanetSession& s) { return s.MidiInDev(); });
}

TResult TOrvanetSessionController::SessionMIDIOutSet(const std::string& SessionName,
                                                     const std::string& OutDevice) {
  return DeviceSet(SessionName, OutDevice, false);
}

TResult TOrvanetSessionController::SessionMIDIOutGet(const std::string& SessionName,
                                                     std::string& OutDevice) {
  return SessionField(SessionName, OutDevice, [](TOrvanetSession& s) { return s.MidiOutDev(); });
}

TResult TOrvanetSessionController::SessionPeerConnect(const std::string& SessionName,
                                                      const std::string& DNSSDName, uint32_t iface,
                                                      const std::string& id) {
  if (id.empty() || DNSSDName.empty()) return RESULT_INVALID_ARGUMENT;
  std::shared_ptr<TOrvanetSession> session;
  if (const TResult r = Lookup(SessionName, session)) return r;
  // The caller's id must be unique within the session, and FindPeer's non-negative result means it
  // is taken.
  if (session->FindPeer(id) >= 0) return RESULT_ALREADY_EXISTS;
  // The last constructor flag is false here and true in SessionPeerConnectManual. That is the only
  // difference in how the two kinds of peer are constructed.
  auto peer = std::make_shared<TOrvanetPeer>(session.get(), true, id, false);
  peer->SetDNSSDName(DNSSDName);
  peer->fInterface = iface;
  // The peer is added, then announced, and started only if the session is already enabled.
  session->AddPeer(peer);
  peer->NotifyAdded();
  if (session->Enabled()) peer->Startup();
  return RESULT_OK;
}

TResult TOrvanetSessionController::SessionPeerConnectManual(const std::string& SessionName,
                                                            const std::string& PeerName,
                                                            const std::string& Hostname,
                                                            uint16_t Port, const std::string& id) {
  if (id.empty() || PeerName.empty()) return RESULT_INVALID_ARGUMENT;
  std::shared_ptr<TOrvanetSession> session;
  if (const TResult r = Lookup(SessionName, session)) return r;
  if (session->FindPeer(id) >= 0) return RESULT_ALREADY_EXISTS;
  auto peer = std::make_shared<TOrvanetPeer>(session.get(), true, id, true);
  // A manual peer's display name goes into the DNS-SD name field, and the host and port are given
  // explicitly.
  peer->SetDNSSDName(PeerName);
  peer->SetHostName(Hostname);
  peer->SetPort(Port);
  session->AddPeer(peer);
  peer->NotifyAdded();
  if (session->Enabled()) peer->Startup();
  return RESULT_OK;
}

TResult TOrvanetSessionController::SessionPeerDisconnect(const std::string& SessionName,
                                                         const std::string& id) {
  std::shared_ptr<TOrvanetPeer> peer;
  if (const TResult r = LookupPeer(SessionName, id, peer)) return r;
  // LookupPeer returns only the peer, so the session is looked up again by name to remove it.
  FindSession(SessionName)->RemovePeer(peer.get());
  return RESULT_OK;
}

TResult TOrvanetSessionController::SessionPeerGetLatency(const std::string& SessionName,
                                                         const std::string& PeerId,
                                                         int64_t& Latency) {
  return PeerField(SessionName, PeerId, Latency, [](TOrvanetPeer& p) { return p.Clock().latency; });
}

TResult TOrvanetSessionController::SessionPeerGetAddress(const std::string& SessionName,
                                                         const std::string& PeerId,
                                                         std::string& Address) {
  return PeerField(SessionName, PeerId, Address, [](TOrvanetPeer& p) { return p.PeerIP(); });
}

TResult TOrvanetSessionController::SessionPeerGetFriendly(const std::string& SessionName,
                                                          const std::string& PeerId,
                                                          std::string& friendly) {
  return PeerField(SessionName, PeerId, friendly, [](TOrvanetPeer& p) { return p.DNSSDName(); });
}

TResult TOrvanetSessionController::SessionPeerGetRemoteName(const std::string& SessionName,
                                                            const std::string& PeerId,
                                                            std::string& Remote) {
  return PeerField(SessionName, PeerId, Remote, [](TOrvanetPeer& p) { return p.PeerName(); });
}

TResult TOrvanetSessionController::SessionPeerGetPort(const std::string& SessionName,
                                                      const std::string& PeerId, uint16_t& Port) {
  // fCtrlPort is atomic, so it is read with load() to get a plain value for the output.
  return PeerField(SessionName, PeerId, Port, [](TOrvanetPeer& p) { return p.fCtrlPort.load(); });
}

TResult TOrvanetSessionController::SessionPeerGetState(const std::string& SessionName,
                                                       const std::string& PeerId, bool& Connected) {
  // The reported state is the peer's GetPortsActive result.
  return PeerField(SessionName, PeerId, Connected,
                   [](TOrvanetPeer& p) { return p.GetPortsActive(); });
}

} // namespace orvanet
