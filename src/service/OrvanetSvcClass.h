#pragma once
// The service's single application object. It reads every setting from the
// configuration store when it is made, keeps the directory of manual entries,
// runs the one-second housekeeping timer with the physical MIDI port re-check,
// the device-change monitor and the external address resolver, and writes
// settings back through its store operations.
//
// Made, enabled, disabled and destroyed on the service thread (the thread
// running its message loop); the resolver calls SetExternalIPAddress and
// DiagOutput from its own thread.

#include "common/Diag.h"
#include "platform/MessageLoop.h"
#include "service/ConfigStore.h"
#include "service/DeviceChangeMonitor.h"
#include "service/MidiDeviceCheck.h"
#include "service/OrvanetConfig.h"
#include "service/OrvanetService.h"
#include "service/ResolveExternalIPThread.h"

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace orvanet {

class TOrvanetSvcClass : public IServiceObject {
public:
  struct tEnvironment {
    std::string stateDir;   // holds the store file
    std::string executable; // its version record names product, company and version
    TMessageLoop* loop = nullptr;
    // The store to use instead of the file in the state directory (tests).
    std::unique_ptr<TConfigStore> store;
    TMidiDeviceCheck::tSource midiDevices;
    TDeviceChangeMonitor::tOptions deviceMonitor;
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
  // settings and refuses to be enabled.
  bool Configured() const { return fConfig != nullptr; }
  const std::string& Version() const { return fVersion; }
  const std::string& VersionInt() const { return fVersionInt; }
  const std::string& ProductName() const { return fProductName; }
  const std::string& Manufacturer() const { return fManufacturer; }
  const tOrvanetSettings& Settings() const { return fSettings; }
  const std::vector<tManualPeer>& ManualPeers() const { return fManualPeers; }
  // The sessions found in the store, for the session controller to re-create.
  const std::vector<tStoredSession>& StoredSessions() const { return fStoredSessions; }
  TOrvanetConfig* Config() const { return fConfig.get(); }
  TMidiDeviceCheck& DeviceCheck() { return *fDeviceCheck; }
  const char* DeviceMonitorWatching() const {
    return fDeviceMonitor ? fDeviceMonitor->Watching() : "none";
  }

  // Resolver settings as ResolveExternalSet changes them: stored, and the
  // resolver restarted. False when nothing changed.
  bool SetResolveExternal(bool enabled, const std::string& url, const std::string& pattern,
                          uint16_t interval);

private:
  bool ReadVersionInfo(const std::string& executable);
  void StartExternalIPResolver();
  void StopExternalIPResolver();
  void OnDeviceChange();

  tEnvironment fEnv;
  mutable std::mutex fCritical;
  bool fEnabled = false;
  std::optional<TMessageLoop::TimerId> fTimer;
  std::unique_ptr<TConfigStore> fStore;
  std::unique_ptr<TOrvanetConfig> fConfig;
  std::string fVersion;
  std::string fVersionInt;
  std::string fProductName;
  std::string fManufacturer;
  tOrvanetSettings fSettings;
  std::vector<tManualPeer> fManualPeers;
  std::vector<tStoredSession> fStoredSessions;
  std::string fExternalIPAddress;
  std::unique_ptr<TMidiDeviceCheck> fDeviceCheck;
  std::unique_ptr<TDeviceChangeMonitor> fDeviceMonitor;
  std::unique_ptr<TOrvanetResolveExternalIPThread> fIPResolveThread;
};

} // namespace orvanet
