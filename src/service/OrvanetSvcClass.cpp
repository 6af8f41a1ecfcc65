#include "service/OrvanetSvcClass.h"

#include "common/Language.h"
#include "common/VersionInfo.h"

#include <filesystem>

namespace orvanet {

TOrvanetSvcClass::TOrvanetSvcClass(tEnvironment environment, bool forceDebug)
    : fEnv(std::move(environment)) {
  if (!fEnv.debugOutput) fEnv.debugOutput = [](const std::string& line) { DebugOutput(line); };
  // The physical port lists as they are now.
  fDeviceCheck = std::make_unique<TMidiDeviceCheck>(fEnv.midiDevices, TMidiDeviceCheck::tTarget{});

  if (!ReadVersionInfo(fEnv.executable)) {
    DiagOutput(DIAG_FATAL, "Cannot read required info from resource!");
    return;
  }
  fStore = fEnv.store ? std::move(fEnv.store)
                      : std::make_unique<TFileConfigStore>(
                            fEnv.stateDir + "/" + kConfigStoreFileName,
                            [this](DiagLevel l, const std::string& s) { DiagOutput(l, s); });
  fConfig = std::make_unique<TOrvanetConfig>(
      *fStore, OrvanetKeyPath(fManufacturer, fProductName),
      [this](DiagLevel l, const std::string& s) { DiagOutput(l, s); });
  fSettings = fConfig->ReadSettings();
  if (forceDebug) fSettings.fDiagnostics = DIAG_BLABBER;
  SetLanguageOverride(fSettings.fLanguage);

  try {
    fManualPeers = fConfig->ReadManualPeers();
  } catch (const std::exception& e) {
    DiagOutput(DIAG_ERROR, std::string("error while reading manual peers: ") + e.what());
  }
  try {
    fStoredSessions = fConfig->ReadSessions();
  } catch (const std::exception& e) {
    DiagOutput(DIAG_ERROR, std::string("error while reading sessions: ") + e.what());
  }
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
  SetEnabled(false);
  fDeviceMonitor.reset();
  StopExternalIPResolver();
}

bool TOrvanetSvcClass::ReadVersionInfo(const std::string& executable) {
  fProductName = std::filesystem::path(executable).stem().string();
  TVersionInfo info(executable);
  if (!info.Valid() || info.TranslationCount() == 0) return false;
  uint64_t v = info.FileVersion();
  fVersion = TVersionInfo::VersionToString2(v);
  fVersionInt = TVersionInfo::VersionToString3(v);
  fProductName = info.DoGetString("ProductName");
  fManufacturer = info.DoGetString("CompanyName");
  return !fProductName.empty() && !fManufacturer.empty();
}

void TOrvanetSvcClass::SetEnabled(bool value) {
  if (value == fEnabled) return;
  if (value) {
    if (!Configured()) {
      DiagOutput(DIAG_ERROR, "TOrvanetSvcClass::SetEnabled() refused: no configuration "
                             "(version record missing)");
      return;
    }
    fEnabled = true;
    StartExternalIPResolver();
    if (!fEnv.loop) {
      DiagOutput(DIAG_ERROR,
                 "TOrvanetSvcClass::SetEnabled() fTimer.Enabled:=true failed: no message loop");
      return;
    }
    fTimer = fEnv.loop->SetTimer(std::chrono::milliseconds(1000), [this] { TimerTick(); });
  } else {
    fEnabled = false;
    if (fTimer && fEnv.loop) fEnv.loop->KillTimer(*fTimer);
    fTimer.reset();
    StopExternalIPResolver();
  }
}

void TOrvanetSvcClass::TimerTick() {
  if (!fEnabled) return;
  RefreshUserLanguage();
  fDeviceCheck->CheckMidiDevices(false);
}

void TOrvanetSvcClass::OnDeviceChange() {
  DiagOutput(DIAG_BLABBER, "=== WM_DEVICECHANGE: DBT_DEVNODES_CHANGED ===");
  fDeviceCheck->CheckMidiDevices(true);
}

std::string TOrvanetSvcClass::ExternalIPAddress() const {
  std::lock_guard g(fCritical);
  return fExternalIPAddress;
}

void TOrvanetSvcClass::SetExternalIPAddress(const std::string& value) {
  std::lock_guard g(fCritical);
  if (value == fExternalIPAddress) return;
  // Clients learn of the change once the control channel is attached.
  fExternalIPAddress = value;
}

void TOrvanetSvcClass::DiagOutput(DiagLevel, const std::string& diag) {
  fEnv.debugOutput("Orvanet::TOrvanetSvcClass::DiagOutput(" + diag +
                   ") no session controller found");
}

void TOrvanetSvcClass::StartExternalIPResolver() {
  fIPResolveThread = orvanet::StartExternalIPResolver(
      fSettings.fResolveExternal, fSettings.fURL, fSettings.fRegExpression, fSettings.fInterval,
      {[this] { return ExternalIPAddress(); },
       [this](const std::string& a) { SetExternalIPAddress(a); },
       [this](DiagLevel l, const std::string& s) { DiagOutput(l, s); }});
}

void TOrvanetSvcClass::StopExternalIPResolver() {
  if (!fIPResolveThread) return;
  fIPResolveThread->StopThread();
  fIPResolveThread->WaitFor();
  fIPResolveThread.reset();
  SetExternalIPAddress("");
}

bool TOrvanetSvcClass::SetResolveExternal(bool enabled, const std::string& url,
                                          const std::string& pattern, uint16_t interval) {
  if (!Configured()) return false;
  tOrvanetSettings& s = fSettings;
  if (s.fResolveExternal == enabled && s.fURL == url && s.fRegExpression == pattern &&
      s.fInterval == interval)
    return false;
  s.fResolveExternal = enabled;
  s.fURL = url;
  s.fRegExpression = pattern;
  s.fInterval = interval;
  fConfig->WriteResolveExternal(enabled, url, pattern, interval);
  StopExternalIPResolver();
  if (fEnabled) StartExternalIPResolver();
  return true;
}

} // namespace orvanet
