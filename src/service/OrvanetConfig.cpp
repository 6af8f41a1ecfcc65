/*
 * Maps the service's settings, manual directory entries and sessions onto a configuration-store
 * tree below the base key. Readers take a snapshot copy of the store and pull typed values through
 * DWordOf and StringOf, falling back to defaults. Writers go through fStore.Modify with a callback
 * that edits the live tree. Single settings pass through WriteQuietly, which logs failures. Manual
 * entries and sessions call Modify directly, so its exceptions reach the caller. Session subkeys
 * are named by session name, and their "Peers" subkeys are named by participant id.
 */
#include "service/OrvanetConfig.h"

#include "service/Guid.h"

#include <charconv>

namespace orvanet {
namespace {

const char kManualPeers[] = "ManualPeers";
const char kSessions[] = "Sessions";
const char kPeers[] = "Peers";

// A null key, an absent value or a value of another kind all give nullopt, which the callers turn
// into their default.
std::optional<uint32_t> DWordOf(const TConfigKey* key, std::string_view name) {
  const TConfigValue* v = key ? key->FindValue(name) : nullptr;
  if (!v || v->kind != TConfigValue::Kind::DWord) return std::nullopt;
  return v->dword;
}

std::optional<std::string> StringOf(const TConfigKey* key, std::string_view name) {
  const TConfigValue* v = key ? key->FindValue(name) : nullptr;
  if (!v || v->kind != TConfigValue::Kind::String) return std::nullopt;
  return v->text;
}

// A port as decimal text: digits only, 1..65535.
std::optional<uint16_t> ParsePort(std::string_view text) {
  unsigned value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || value == 0 ||
      value > 65535)
    return std::nullopt;
  return static_cast<uint16_t>(value);
}

void SetDWord(TConfigKey& key, std::string_view name, uint32_t v) {
  key.SetValue(name, TConfigValue::OfDWord(v));
}
void SetString(TConfigKey& key, std::string_view name, const std::string& s) {
  key.SetValue(name, TConfigValue::OfString(s));
}

// Writes exactly these five values. Other values and subkeys already under the key are left as
// they are.
void PutSessionValues(TConfigKey& key, const tSessionValues& values) {
  SetString(key, "DNSSDName", values.dnssdName);
  SetDWord(key, "Port", values.port);
  SetDWord(key, "Enabled", values.enabled ? 1 : 0);
  SetString(key, "MidiIn", values.midiIn);
  SetString(key, "MidiOut", values.midiOut);
}

std::string ManualPeerLine(const tManualPeer& p) {
  return "  Manual Peer(" + p.id + ") = " + p.name + " (" + p.host + ":" + std::to_string(p.port) +
         ")";
}

} // namespace

// The base path is three parts: "Software", then company, then product.
tKeyPath OrvanetKeyPath(const std::string& company, const std::string& product) {
  return {"Software", company, product};
}

TOrvanetConfig::TOrvanetConfig(TConfigStore& store, tKeyPath base, tDiagOutput diag)
    : fStore(store), fBase(std::move(base)), fDiag(std::move(diag)) {}

// Appends the parts to a copy of the base, so Path({"Sessions", "A"}) is base + Sessions + A.
tKeyPath TOrvanetConfig::Path(std::initializer_list<std::string> parts) const {
  tKeyPath path = fBase;
  path.insert(path.end(), parts.begin(), parts.end());
  return path;
}

tOrvanetSettings TOrvanetConfig::ReadSettings() {
  try {
    // Creates the base key so that later writes and reads have it. A failure is only logged, and
    // reading goes on, yielding defaults when the key is still absent.
    fStore.CreateKey(fBase);
  } catch (const std::exception& e) {
    Log(DIAG_ERROR, std::string("configuration store: ") + e.what());
  }
  TConfigKey root = fStore.Snapshot();
  // Find may give null here, and then every lambda below returns nullopt and all defaults stay.
  const TConfigKey* key = root.Find(fBase);
  tOrvanetSettings s;
  auto dword = [&](const char* name) { return DWordOf(key, name); };
  auto text = [&](const char* name) { return StringOf(key, name); };

  if (auto v = dword("Diagnostics")) s.fDiagnostics = *v;
  if (auto v = text("DiagFilename")) s.fDiagfilename = *v;
  // Caps the mode at 2 without a word, so 7 becomes 2.
  if (auto v = dword("VMCreationMode")) s.fVMMode = std::min<uint32_t>(*v, 2);
  // A value with its top bit set reads as negative after the cast, so 0x80000000 or more falls
  // back to 31250.
  if (auto v = dword("VMBitrate")) s.fVMBitrate = static_cast<int32_t>(*v) < 0 ? 31250 : *v;
  // Clamps through int32, so 0xFFFFFFFF reads as -1 and becomes 8, and 1000 becomes 512.
  if (auto v = dword("VMSysexSize"))
    s.fVMSysexSize = static_cast<uint32_t>(std::clamp<int32_t>(static_cast<int32_t>(*v), 8, 512));
  if (auto v = dword("Language"))
    s.fLanguage = static_cast<uint32_t>(std::clamp<int32_t>(static_cast<int32_t>(*v), 0, 2));
  if (auto v = dword("DNSSD")) s.fDNSSDType = *v;
  if (auto v = dword("NetworkConfig")) s.fNetworkConfig = std::min<uint32_t>(*v, 2);
  if (auto v = dword("RTPDiscardMax")) s.fRTPDiscardMax = std::clamp<uint32_t>(*v, 10, 32767);
  if (auto v = dword("MaxFutureTime"))
    s.fMaxFutureTime = std::clamp<int64_t>(static_cast<int32_t>(*v), 100000, 36000000);
  if (auto v = dword("ResolveExternalIP")) s.fResolveExternal = *v != 0;
  if (auto v = text("ResolveExternalURL")) s.fURL = *v;
  if (auto v = text("ResolveExternalRegExp")) s.fRegExpression = *v;
  // Keeps only the low 16 bits of the stored value, so 65836 reads as 300.
  if (auto v = dword("ResolveInterval")) s.fInterval = static_cast<uint16_t>(*v);
  if (auto v = dword("RemovePeerOnRemoteDisconnect")) s.fRemovePeerOnRemoteDisconnect = *v != 0;
  return s;
}

void TOrvanetConfig::WriteQuietly(const char* what,
                                  const std::function<void(TConfigKey&)>& change) {
  try {
    fStore.Modify([&](TConfigKey& root) { change(root.Create(fBase)); });
  } catch (const std::exception& e) {
    Log(DIAG_ERROR, std::string("configuration store: cannot write ") + what + ": " + e.what());
  }
}

void TOrvanetConfig::WriteDiagnostics(uint32_t level, const std::string& fileName) {
  WriteQuietly("Diagnostics", [&](TConfigKey& key) {
    SetDWord(key, "Diagnostics", level);
    SetString(key, "DiagFilename", fileName);
  });
}

void TOrvanetConfig::WriteVMCreationMode(uint32_t mode) {
  WriteQuietly("VMCreationMode", [&](TConfigKey& key) { SetDWord(key, "VMCreationMode", mode); });
}

void TOrvanetConfig::WriteVMBitrate(uint32_t bitrate) {
  WriteQuietly("VMBitrate", [&](TConfigKey& key) { SetDWord(key, "VMBitrate", bitrate); });
}

void TOrvanetConfig::WriteVMSysexSize(uint32_t size) {
  WriteQuietly("VMSysexSize", [&](TConfigKey& key) { SetDWord(key, "VMSysexSize", size); });
}

void TOrvanetConfig::WriteLanguage(uint32_t language) {
  WriteQuietly("Language", [&](TConfigKey& key) { SetDWord(key, "Language", language); });
}

bool TOrvanetConfig::WriteNetworkConfig(uint32_t policy) {
  // Accepts only policies 0 to 2. Anything larger is logged as a warning and returns false without
  // touching the store.
  if (policy > kNetworkPolicyAnyone) {
    Log(DIAG_WARNING, "NetworkConfig " + std::to_string(policy) + " refused (0..2)");
    return false;
  }
  WriteQuietly("NetworkConfig", [&](TConfigKey& key) { SetDWord(key, "NetworkConfig", policy); });
  return true;
}

void TOrvanetConfig::WriteRemovePeerOnRemoteDisconnect(bool remove) {
  WriteQuietly("RemovePeerOnRemoteDisconnect", [&](TConfigKey& key) {
    SetDWord(key, "RemovePeerOnRemoteDisconnect", remove ? 1 : 0);
  });
}

void TOrvanetConfig::WriteResolveExternal(bool enabled, const std::string& url,
                                          const std::string& pattern, uint16_t interval) {
  WriteQuietly("ResolveExternalIP", [&](TConfigKey& key) {
    SetDWord(key, "ResolveExternalIP", enabled ? 1 : 0);
    SetString(key, "ResolveExternalURL", url);
    SetString(key, "ResolveExternalRegExp", pattern);
    SetDWord(key, "ResolveInterval", interval);
  });
}

// Reads both stored forms from one snapshot, old-form values first and then current-form subkeys,
// and returns every entry that parses.
std::vector<tManualPeer> TOrvanetConfig::ReadManualPeers() const {
  TConfigKey root = fStore.Snapshot();
  const TConfigKey* key = root.Find(Path({kManualPeers}));
  std::vector<tManualPeer> peers;
  if (!key) return peers;
  // Older form: value name "host:port", data the friendly name.
  const auto& values = key->Values();
  Log(DIAG_INFO, "Manual Peers = " + std::to_string(values.size()));
  for (const auto& [name, value] : values) {
    // Splits at the last colon so that an IPv6 host keeps its own colons: "fe80::1:5004" gives
    // host "fe80::1" and port 5004.
    size_t colon = name.rfind(':');
    if (name.empty() || colon == std::string::npos || value.kind != TConfigValue::Kind::String)
      continue;
    auto port = ParsePort(std::string_view(name).substr(colon + 1));
    // A name starting with the colon, such as ":5004", would leave an empty host, so it is
    // skipped.
    if (!port || colon == 0) continue;
    // The old form stores no id, so each read gives such an entry a new GUID. The id only stays
    // fixed once WriteManualPeers has rewritten the list in the current form.
    tManualPeer p{NewGuidString(), value.text, name.substr(0, colon), *port};
    Log(DIAG_INFO, ManualPeerLine(p));
    peers.push_back(std::move(p));
  }
  // Current form: one subkey per entry, named by its id.
  const auto& subkeys = key->SubKeys();
  // The "New" count is left out only when old-form values exist and there are no subkeys.
  if (!subkeys.empty() || values.empty())
    Log(DIAG_INFO, "Manual Peers New = " + std::to_string(subkeys.size()));
  for (const auto& [id, sub] : subkeys) {
    auto name = StringOf(&sub, "name");
    auto host = StringOf(&sub, "hostname");
    auto portText = StringOf(&sub, "port");
    // The current form keeps the port as text, so it goes through the same check as the old form.
    auto port = portText ? ParsePort(*portText) : std::nullopt;
    // An entry lacking a name, lacking a host, with an empty host or with an invalid port is
    // dropped silently. An empty name is still accepted.
    if (!name || !host || host->empty() || !port) continue;
    tManualPeer p{id, *name, *host, *port};
    Log(DIAG_INFO, ManualPeerLine(p));
    peers.push_back(std::move(p));
  }
  return peers;
}

// Deleting the whole "ManualPeers" key first also removes old-form values, so after a write only
// the current form remains. An empty vector leaves an empty "ManualPeers" key.
void TOrvanetConfig::WriteManualPeers(const std::vector<tManualPeer>& peers) {
  fStore.Modify([&](TConfigKey& root) {
    TConfigKey& base = root.Create(fBase);
    base.DeleteSubKey(kManualPeers);
    TConfigKey& list = base.CreateSubKey(kManualPeers);
    for (const auto& p : peers) {
      TConfigKey& entry = list.CreateSubKey(p.id);
      SetString(entry, "name", p.name);
      SetString(entry, "hostname", p.host);
      SetString(entry, "port", std::to_string(p.port));
    }
  });
}

std::vector<tStoredSession> TOrvanetConfig::ReadSessions() const {
  TConfigKey root = fStore.Snapshot();
  std::vector<tStoredSession> sessions;
  const TConfigKey* list = root.Find(Path({kSessions}));
  if (!list) return sessions;
  // Each subkey of "Sessions" is one session, named by its subkey. The order is whatever SubKeys()
  // iterates.
  for (const auto& [name, key] : list->SubKeys()) {
    tStoredSession s;
    s.name = name;
    // A missing DNSSDName falls back to the session's key name, a missing port gives 0, and a
    // missing Enabled gives false.
    s.dnssdName = StringOf(&key, "DNSSDName").value_or(name);
    s.port = DWordOf(&key, "Port").value_or(0);
    s.enabled = DWordOf(&key, "Enabled").value_or(0) != 0;
    s.midiIn = StringOf(&key, "MidiIn").value_or("");
    s.midiOut = StringOf(&key, "MidiOut").value_or("");
    if (const TConfigKey* peers = key.FindSubKey(kPeers)) {
      for (const auto& [id, peerKey] : peers->SubKeys()) {
        tStoredSessionPeer p;
        p.id = id;
        // Without "mdnsname" the peer stays isDNSSD false, so its id is taken as a manual entry's
        // id.
        if (auto mdns = StringOf(&peerKey, "mdnsname")) {
          p.isDNSSD = true;
          p.mdnsname = *mdns;
          p.iface = StringOf(&peerKey, "interface").value_or("");
        }
        s.peers.push_back(std::move(p));
      }
    }
    sessions.push_back(std::move(s));
  }
  return sessions;
}

void TOrvanetConfig::WriteSession(const std::string& name, const tSessionValues& values) {
  fStore.Modify([&](TConfigKey& root) {
    // Create makes the session key when it is absent. Its existing "Peers" subkey is not touched.
    PutSessionValues(root.Create(Path({kSessions, name})), values);
  });
}

void TOrvanetConfig::WriteSessionPeers(const std::string& name,
                                       const std::vector<tPersistentPeer>& peers,
                                       const tNetworkInterfaceList& interfaces) {
  fStore.Modify([&](TConfigKey& root) {
    TConfigKey* session = root.Find(Path({kSessions, name}));
    // Returning from the callback leaves the store as it was when the session has no key.
    if (!session) return;
    session->DeleteSubKey(kPeers);
    TConfigKey& list = session->CreateSubKey(kPeers);
    for (const auto& p : peers) {
      TConfigKey& entry = list.CreateSubKey(p.id);
      // A manual participant is stored as an empty subkey named by its id, and ReadSessions reads
      // such a subkey back as non-DNS-SD.
      if (p.isManual) continue;
      SetString(entry, "mdnsname", p.dnssdName);
      int pos = FindInterfaceByIndex(interfaces, p.ifIndex);
      // An index of 0, or one no current adapter has, writes no "interface" value, so the
      // participant reads back with an empty iface.
      if (pos >= 0) SetString(entry, "interface", interfaces[static_cast<size_t>(pos)].adapterName);
    }
  });
}

void TOrvanetConfig::DeleteSessionKey(const std::string& name) {
  fStore.Modify([&](TConfigKey& root) { root.Delete(Path({kSessions, name})); });
}

void TOrvanetConfig::RenameSession(const std::string& oldName, const std::string& newName,
                                   const tSessionValues& values) {
  fStore.Modify([&](TConfigKey& root) {
    TConfigKey& list = root.Create(Path({kSessions}));
    TConfigKey peers;
    bool hadPeers = false;
    // Takes the old "Peers" out before the old key is deleted, which also keeps them when oldName
    // equals newName.
    if (TConfigKey* old = list.FindSubKey(oldName)) {
      // Checked before the take, so a session without "Peers" does not gain an empty "Peers" key
      // after the rename.
      hadPeers = old->FindSubKey(kPeers) != nullptr;
      peers = old->TakeSubKey(kPeers);
    }
    // Only the five session values and "Peers" carry over. Any other value under the old key is
    // lost.
    list.DeleteSubKey(oldName);
    TConfigKey& renamed = list.CreateSubKey(newName);
    PutSessionValues(renamed, values);
    if (hadPeers) renamed.PutSubKey(kPeers, std::move(peers));
  });
}

} // namespace orvanet
