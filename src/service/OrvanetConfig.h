#pragma once
// The service's settings, manual directory entries and sessions as they live
// in the configuration store below "Software\<company>\<product>".
//
// Readers never fail: a missing or mistyped value gives its default, and
// numbers are clamped to their range without a word. The writers of single
// settings report a store failure through the diagnostic output and go on;
// the writers of manual entries and sessions throw TConfigStoreError, so that
// the command that caused them learns of it. Every writer changes the store in
// one step: a crash leaves the old or the new state, never a mix.

#include "common/Diag.h"
#include "service/ConfigStore.h"
#include "service/NetworkInterfaces.h"

#include <cstdint>
#include <string>
#include <vector>

namespace orvanet {

// A plain-HTTP page whose body is the caller's public IPv4 address.
inline constexpr const char* kDefaultResolveURL = "http://checkip.amazonaws.com/";
inline constexpr const char* kDefaultResolvePattern =
    R"(\b(25[0-5]|2[0-4][0-9]|[01]?[0-9][0-9]?)\.(25[0-5]|2[0-4][0-9]|[01]?[0-9][0-9]?)\.)"
    R"((25[0-5]|2[0-4][0-9]|[01]?[0-9][0-9]?)\.(25[0-5]|2[0-4][0-9]|[01]?[0-9][0-9]?)\b)";

inline constexpr uint32_t kNetworkPolicyNoone = 0;
inline constexpr uint32_t kNetworkPolicyDirectory = 1;
inline constexpr uint32_t kNetworkPolicyAnyone = 2;

// The root values, with their defaults.
struct tOrvanetSettings {
  uint32_t fDiagnostics = 0;
  std::string fDiagfilename;
  uint32_t fVMMode = 0;             // 0..2
  uint32_t fVMBitrate = 31250;      // below 2^31
  uint32_t fVMSysexSize = 256;      // 8..512
  uint32_t fLanguage = 0;           // 0 automatic, 1 German, 2 English
  uint32_t fDNSSDType = 0;          // handed to the session controller as it is
  uint32_t fNetworkConfig = 2;      // 0..2
  uint32_t fRTPDiscardMax = 50;     // 10..32767
  int64_t fMaxFutureTime = 6000000; // ticks of 100 us, 100000..36000000
  bool fResolveExternal = false;
  std::string fURL = kDefaultResolveURL;
  std::string fRegExpression = kDefaultResolvePattern;
  uint16_t fInterval = 300; // seconds
  bool fRemovePeerOnRemoteDisconnect = false;

  bool operator==(const tOrvanetSettings&) const = default;
};

// A manual directory entry.
struct tManualPeer {
  std::string id; // GUID in registry form
  std::string name;
  std::string host;
  uint16_t port = 0;
  bool operator==(const tManualPeer&) const = default;
};

// A remembered participant of a stored session.
struct tStoredSessionPeer {
  std::string id;
  bool isDNSSD = false; // has "mdnsname"; otherwise the id names a manual entry
  std::string mdnsname; // DNS-SD instance name
  std::string iface;    // adapter name the participant was reached on, may be empty
  bool operator==(const tStoredSessionPeer&) const = default;
};

struct tStoredSession {
  std::string name;
  std::string dnssdName;
  uint32_t port = 0;
  bool enabled = false;
  std::string midiIn;
  std::string midiOut;
  std::vector<tStoredSessionPeer> peers;
  bool operator==(const tStoredSession&) const = default;
};

// What WriteSession stores of a session, as the controller reports it.
struct tSessionValues {
  std::string dnssdName;
  uint32_t port = 0;
  bool enabled = false;
  std::string midiIn;
  std::string midiOut;
};

// A persistent participant as the controller lists it, for WriteSessionPeers.
struct tPersistentPeer {
  std::string id;
  bool isManual = false;
  std::string dnssdName;
  uint32_t ifIndex = 0;
};

// "Software\<company>\<product>".
tKeyPath OrvanetKeyPath(const std::string& company, const std::string& product);

class TOrvanetConfig {
public:
  TOrvanetConfig(TConfigStore& store, tKeyPath base, tDiagOutput diag = {});

  const tKeyPath& BaseKey() const { return fBase; }

  // Every root value with defaults and ranges applied; makes the key exist.
  tOrvanetSettings ReadSettings();

  // Single-setting writers: failures are reported, never thrown.
  void WriteDiagnostics(uint32_t level, const std::string& fileName);
  void WriteVMCreationMode(uint32_t mode);
  void WriteVMBitrate(uint32_t bitrate);
  void WriteVMSysexSize(uint32_t size);
  void WriteLanguage(uint32_t language);
  // A policy above 2 is refused: nothing is written and false returned.
  bool WriteNetworkConfig(uint32_t policy);
  void WriteRemovePeerOnRemoteDisconnect(bool remove);
  void WriteResolveExternal(bool enabled, const std::string& url, const std::string& pattern,
                            uint16_t interval);

  // "ManualPeers" in either form (both, when both are present); logs each entry at level 4.
  std::vector<tManualPeer> ReadManualPeers() const;
  // Replaces "ManualPeers" with these entries in the current form.
  void WriteManualPeers(const std::vector<tManualPeer>& peers);

  // "Sessions" in key order, each with its "Peers".
  std::vector<tStoredSession> ReadSessions() const;
  void WriteSession(const std::string& name, const tSessionValues& values);
  // Replaces the session's "Peers"; does nothing when the session has no key.
  // A participant's interface is written only when its index names an adapter.
  void WriteSessionPeers(const std::string& name, const std::vector<tPersistentPeer>& peers,
                         const tNetworkInterfaceList& interfaces);
  void DeleteSessionKey(const std::string& name);
  // Moves the session's key to the new name with its remembered participants
  // and writes the session's values there.
  void RenameSession(const std::string& oldName, const std::string& newName,
                     const tSessionValues& values);

private:
  tKeyPath Path(std::initializer_list<std::string> parts) const;
  void WriteQuietly(const char* what, const std::function<void(TConfigKey&)>& change);
  void Log(DiagLevel level, const std::string& line) const {
    if (fDiag) fDiag(level, line);
  }

  TConfigStore& fStore;
  tKeyPath fBase;
  tDiagOutput fDiag;
};

} // namespace orvanet
