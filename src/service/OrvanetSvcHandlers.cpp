// The service side of the control protocol: the snapshot a client gets on
// connecting, one handler per call, and the handlers of the controller's
// events that keep the directory and turn engine events into notifications.
#include "common/CrashReport.h"
#include "common/Language.h"
#include "common/Result.h"
#include "control/PipeMessage.h"
#include "engine/OrvanetPeer.h"
#include "engine/OrvanetSession.h"
#include "service/Guid.h"
#include "service/NetworkInterfaces.h"
#include "service/OrvanetSvcClass.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace orvanet {

using TSC = TOrvanetSessionController;

// Controller events arrive on their own threads, so every handler that notifies clients takes
// fCritical first. This is the same lock OnServiceAdded, OnServiceRemoved and the snapshot's
// directory pass hold, so notifications from different threads go out one at a time. The warning
// handler is the only notifying handler that does not take it.
void TOrvanetSvcClass::AttachControllerEvents() {
  TSC& c = *fSessionController;
  // The directory events drop the controller reference and forward to the member handlers, which
  // take fCritical themselves.
  c.OnServiceAdded = [this](TSC&, uint32_t iface, const std::string& name, const std::string& host,
                            const std::vector<std::string>& addresses,
                            uint16_t port) { OnServiceAdded(iface, name, host, addresses, port); };
  c.OnServiceRemoved = [this](TSC&, uint32_t iface, const std::string& name) {
    OnServiceRemoved(iface, name);
  };
  c.OnSessionPeerAdded = [this](TSC&, const std::string& session, const std::string& peerName,
                                const std::string& remoteName, const std::string& address,
                                const std::string& id, uint16_t port) {
    std::lock_guard g(fCritical);
    // A newly added participant is announced with connected 0 and latency 0. Its activation and
    // latency reach clients later as separate ParticipantActive and ParticipantLatency
    // notifications.
    NotifyAllClients(ctl::ParticipantInfo{session, peerName, address, remoteName, id, port, 0, 0});
  };
  c.OnSessionPeerRemoved = [this](TSC&, const std::string& session, const std::string& id) {
    std::lock_guard g(fCritical);
    NotifyAllClients(ctl::ParticipantRemoved{session, id});
  };
  c.OnSessionPeerActivated = [this](TSC&, const std::string& session, const std::string& id,
                                    const std::string&) {
    std::lock_guard g(fCritical);
    // Activation and inactivation both map to ParticipantActive, with the flag set to 1 here and
    // to 0 in the next handler.
    NotifyAllClients(ctl::ParticipantActive{session, id, 1});
  };
  c.OnSessionPeerInactivated = [this](TSC&, const std::string& session, const std::string& id) {
    std::lock_guard g(fCritical);
    NotifyAllClients(ctl::ParticipantActive{session, id, 0});
  };
  c.OnSessionPeerLatency = [this](TSC&, const std::string& session, const std::string& id,
                                  int64_t latency) {
    std::lock_guard g(fCritical);
    // Latency goes through LatencyToPipe, the same conversion the snapshot applies to each
    // participant's latency.
    NotifyAllClients(ctl::ParticipantLatency{session, id, LatencyToPipe(latency)});
  };
  c.OnSessionPeerLostPackets = [this](TSC&, const std::string& session, const std::string& id,
                                      int64_t lost) {
    std::lock_guard g(fCritical);
    // Negative counts are clamped to zero before the unsigned cast. For example, -3 is sent as 0
    // rather than wrapping to a value near 2^64.
    NotifyAllClients(ctl::ParticipantLostPackets{
        session, id, LostPacketsToPipe(static_cast<uint64_t>(std::max<int64_t>(lost, 0)))});
  };
  c.OnSessionEnabled = [this](TSC&, const std::string& session, bool enabled) {
    std::lock_guard g(fCritical);
    // Only session enable changes are announced from a controller event here; the shown handlers
    // announce the other session changes themselves.
    NotifyAllClients(ctl::SessionEnabledChanged{session, uint16_t(enabled ? 1 : 0)});
  };
  // Renames, DNS-SD names and ports are announced by the handlers that change them.
  c.OnSessionPortChanged = [this](TSC&, const std::string&, uint16_t) {
    std::lock_guard g(fCritical);
  };
  c.OnSessionDNSSDNameChanged = [this](TSC&, const std::string&, const std::string&) {
    std::lock_guard g(fCritical);
  };
  c.OnControllerWarning = [this](TSC&, const std::string& caption, const std::string& text,
                                 uint32_t flags) {
    // The warning is reported locally and then broadcast. The controller's flags are cast to 16
    // bits, so any flag bits above 0xFFFF do not reach clients.
    ReportWarning(caption, text);
    NotifyAllClients(ctl::UserMessage{caption, text, static_cast<uint16_t>(flags)});
  };
  // The answer goes straight back to the controller: a participant id to accept the peer, or an
  // empty string to refuse it.
  c.OnSessionPeerCheck = [this](TSC&, const std::string& name, const std::string& address,
                                uint16_t port) { return SessionCheckPeer(name, address, port); };
}

// A discovered service keeps the id it had while it sat in fInactiveServices and leaves that list;
// otherwise it gets a fresh GUID. Directory entries are matched by name and interface among
// non-manual entries only. A re-announcement replaces the old entry, and clients first get the old
// id's removal. Example: "A" on interface 2 is first announced with id G1; a second announcement,
// with no inactive match, gets G2, and clients receive Removed{G1} and then Added{G2}.
void TOrvanetSvcClass::OnServiceAdded(uint32_t iface, const std::string& name,
                                      const std::string& host,
                                      const std::vector<std::string>& addresses, uint16_t port) {
  std::lock_guard g(fCritical);
  std::string id;
  auto inactive = std::find_if(fInactiveServices.begin(), fInactiveServices.end(),
                               [&](auto& e) { return e.Friendlyname == name && e.iface == iface; });
  if (inactive != fInactiveServices.end()) {
    id = inactive->id;
    fInactiveServices.erase(inactive);
  } else {
    id = NewGuidString();
  }
  TrtpSimplePeer entry;
  entry.iface = iface;
  entry.Friendlyname = name;
  entry.Port = port;
  entry.Hostname = host;
  entry.Addresses = addresses;
  entry.id = id;
  // Manual entries are skipped here, so a manual entry with the same name stays in the directory
  // beside the discovered one.
  auto existing = std::find_if(fServices.begin(), fServices.end(), [&](auto& e) {
    return !e.isManual && e.Friendlyname == name && e.iface == iface;
  });
  if (existing != fServices.end()) {
    NotifyAllClients(ctl::DirectoryEntryRemoved{existing->id});
    *existing = entry;
  } else {
    fServices.push_back(entry);
  }
  // The addition is sent in both cases, while fCritical is still held.
  NotifyAllClients(DirectoryEntryFromPeer(entry));
}

// Only a non-manual entry with this name and interface is removed. For an unknown or manual match
// nothing changes and no notification is sent. The removed entry is not added to
// fInactiveServices.
void TOrvanetSvcClass::OnServiceRemoved(uint32_t iface, const std::string& name) {
  std::lock_guard g(fCritical);
  auto it = std::find_if(fServices.begin(), fServices.end(), [&](auto& e) {
    return !e.isManual && e.Friendlyname == name && e.iface == iface;
  });
  if (it == fServices.end()) return;
  NotifyAllClients(ctl::DirectoryEntryRemoved{it->id});
  fServices.erase(it);
}

// The status is stored for OnPipeCall to append after the handler returns. The message goes only
// to the calling pipe: Lang picks the German or English caption, and ResultText gives the body.
void TOrvanetSvcClass::Fail(tPipeHandle pipe, const char* german, const char* english,
                            TResult result) {
  fCallStatus = result;
  NotifyClient(*rtpPipeServer, pipe,
               ctl::UserMessage{Lang(german, english), ResultText(result), 0});
}

// ---- the on-connect snapshot

namespace {

bool IsLoopback(const std::string& address) {
  // Any IPv4 address starting with "127." and the exact IPv6 form "::1" count as loopback; no
  // other spelling of loopback is matched.
  return address.rfind("127.", 0) == 0 || address == "::1";
}

std::string HostName() {
  // The buffer is zeroed and gethostname is given one byte less than its size, so the last byte
  // stays zero even if the name is truncated. On failure the result is an empty string, which the
  // snapshot still sends.
  char buffer[256] = {};
  if (::gethostname(buffer, sizeof buffer - 1) != 0) return {};
  return buffer;
}

} // namespace

// The connecting client is sent the full current state, and only that client receives it. The
// order is: language, MIDI ports, addresses, network policy, directory, each session with its
// participants, the global settings, the interface list, and last any bug report. Without a
// controller (an unconfigured object) nothing is sent.
void TOrvanetSvcClass::OnPipeConnect(tPipeHandle pipe) {
  if (!fSessionController) return;
  TPipeServer& server = *rtpPipeServer;
  TSC& c = *fSessionController;
  NotifyClient(server, pipe, ctl::Language{static_cast<uint16_t>(LanguageOverride())});
  // An unset device source yields an empty list instead of a call.
  NotifyClient(server, pipe,
               ctl::MidiInPorts{fEnv.midiDevices.inputs ? fEnv.midiDevices.inputs() : tNameList{}});
  NotifyClient(
      server, pipe,
      ctl::MidiOutPorts{fEnv.midiDevices.outputs ? fEnv.midiDevices.outputs() : tNameList{}});
  tNetworkInterfaceList interfaces;
  GetNetworkInterfaces(interfaces);
  // The host name comes first, then every non-loopback interface address, all with flag 0. Flag 1
  // marks the resolved external address, which is sent only when it is known.
  NotifyClient(server, pipe, ctl::AddressAdded{HostName(), 0});
  for (const auto& i : interfaces)
    for (const auto& a : i.addresses)
      if (!IsLoopback(a.address)) NotifyClient(server, pipe, ctl::AddressAdded{a.address, 0});
  if (std::string external = ExternalIPAddress(); !external.empty())
    NotifyClient(server, pipe, ctl::AddressAdded{external, 1});
  NotifyClient(server, pipe, ctl::NetworkPolicy{static_cast<uint16_t>(fNetworkConfig.load())});
  {
    // fCritical is held only while the directory is walked; the session passes below run without
    // it.
    std::lock_guard g(fCritical);
    for (const auto& e : fServices) NotifyClient(server, pipe, DirectoryEntryFromPeer(e));
  }
  // One pass over the sessions as they are now, and one over each one's
  // participants: no lookup by name per value.
  for (const auto& session : c.Sessions()) {
    // The name is read once and serves both the SessionInfo and the participant lookup for this
    // session.
    const std::string name = session->LocalName();
    NotifyClient(server, pipe,
                 ctl::SessionInfo{name, session->LocalDNSSDName(), session->Port(),
                                  session->MidiInDev(), session->MidiOutDev(),
                                  uint16_t(session->Enabled() ? 1 : 0)});
    // Unlike the add event, the snapshot includes each participant's current connected state and
    // latency.
    for (const auto& peer : c.SessionPeerInfosGet(name)) {
      const ctl::ParticipantInfo p{name,
                                   peer.friendly,
                                   peer.address,
                                   peer.remoteName,
                                   peer.id,
                                   peer.port,
                                   uint16_t(peer.connected ? 1 : 0),
                                   LatencyToPipe(peer.latency)};
      NotifyClient(server, pipe, p);
    }
  }
  // The resolver settings are sent from fSettings, the values last stored, not queried from the
  // resolver thread.
  const tOrvanetSettings& s = fSettings;
  NotifyClient(server, pipe,
               ctl::ResolveExternal{uint16_t(s.fResolveExternal ? 1 : 0), s.fURL, s.fRegExpression,
                                    s.fInterval});
  NotifyClient(server, pipe, ctl::DiagLevel{static_cast<uint16_t>(c.GetDiagLevel())});
  NotifyClient(server, pipe, ctl::VMCreationMode{static_cast<uint16_t>(c.VMCreationMode())});
  NotifyClient(server, pipe, ctl::VMBitrate{c.VMStandardBitrate()});
  NotifyClient(server, pipe, ctl::VMSysexSize{static_cast<uint32_t>(c.VMSysexSize())});
  NotifyClient(server, pipe, ctl::VMVersion{c.VMVersion()});
  NotifyClient(server, pipe, ctl::DNSSDVersion{c.BonjourVersion()});
  NotifyClient(server, pipe, ctl::VMDLLPath{c.VMDLLPath()});
  NotifyClient(server, pipe, ctl::DiagFile{c.GetDiagFile()});
  NotifyClient(server, pipe,
               ctl::RemoveOnRemoteDisconnect{uint16_t(c.RemovePeerOnRemoteDisconnect ? 1 : 0)});
  ctl::NetworkInterfaces list;
  // Interfaces with index 0 are left out of this list, although their addresses were already sent
  // above.
  for (const auto& i : interfaces)
    if (i.ifIndex != 0) list.Interfaces.push_back({i.ifIndex, i.adapterFriendly});
  NotifyClient(server, pipe, list);
  SendBugReport(pipe);
}

void TOrvanetSvcClass::SendBugReport(tPipeHandle pipe) {
  // The environment's file takes precedence over the crash reporter's file. lstat only checks that
  // the path exists, without following a link. The later open, with O_NOFOLLOW, refuses a symbolic
  // link; that refusal takes the empty-body branch.
  std::string path = fEnv.bugReportFile.empty() ? CrashReportFile() : fEnv.bugReportFile;
  struct stat st = {};
  if (path.empty() || ::lstat(path.c_str(), &st) != 0) return;
  ctl::BugReport report;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    // It exists but cannot be read: the client still learns of it, with an
    // empty body, and the file stays for whoever can read it.
    NotifyClient(*rtpPipeServer, pipe, report);
    return;
  }
  char buf[65536];
  ssize_t n;
  // Reading stops at end of file, on a read error, or once 16 MiB (16 << 20) have been gathered.
  // Because the size is checked before each read, the total can pass that limit by at most one 64
  // KiB chunk.
  while ((n = ::read(fd, buf, sizeof buf)) > 0 && report.Report.Bytes.size() < (16u << 20))
    report.Report.Bytes.append(buf, static_cast<size_t>(n));
  ::close(fd);
  // One notification carries at most PIPE_MAX_BODY bytes with its marker and
  // count. A longer report is sent from its end, the newest part, and the
  // file is kept aside whole rather than deleted.
  const size_t room = PIPE_MAX_BODY - 8 - 200;
  std::string& bytes = report.Report.Bytes;
  bool whole = bytes.size() <= room;
  // For example, with room 1000 and a 1500-byte report, the client gets "[500 earlier bytes are in
  // <path>.old]" followed by the last 1000 bytes.
  if (!whole) {
    std::string note =
        "[" + std::to_string(bytes.size() - room) + " earlier bytes are in " + path + ".old]\n";
    bytes = note + bytes.substr(bytes.size() - room);
  }
  // The file is touched only after the notification was sent. If sending fails it stays, and the
  // next connecting client is offered it again. A report sent whole is deleted; a cut one is
  // renamed to the .old name the note gives, and rename replaces any earlier .old file.
  if (!NotifyClient(*rtpPipeServer, pipe, report)) return;
  if (whole)
    ::unlink(path.c_str());
  else
    ::rename(path.c_str(), (path + ".old").c_str());
}

// ---- calls

template <> void TOrvanetSvcClass::Handle(tPipeHandle, const ctl::GetMDNSType&, tPipeStream& res) {
  Encode(ctl::GetMDNSTypeResult{fSessionController->MDNSTypeUsed()}, res);
}

template <>
void TOrvanetSvcClass::Handle(tPipeHandle pipe, const ctl::SessionAdd& m, tPipeStream& res) {
  std::string name = m.Name;
  // The local copy, not m.Name, is what SessionAdd receives and what is then stored, returned and
  // announced.
  TResult r = fSessionController->SessionAdd(name);
  if (ResultFailed(r))
    return Fail(pipe, "Session konnte nicht hinzugefügt werden!", "Session could not be added!", r);
  // If this store write throws, the session already exists in the controller. OnPipeCall then
  // reports RESULT_NOT_SAVED, and no result or SessionInfo is sent.
  WriteSession(name);
  uint16_t port = 0;
  // The return value is ignored; if the lookup leaves the port untouched, 0 is announced.
  fSessionController->SessionPortGet(name, port);
  Encode(ctl::SessionAddResult{name}, res);
  // A new session is announced with its name as DNS-SD name, no MIDI devices and disabled (0).
  NotifyAllClients(ctl::SessionInfo{name, name, port, "", "", 0});
}

template <>
void TOrvanetSvcClass::Handle(tPipeHandle pipe, const ctl::SessionRemove& m, tPipeStream&) {
  TResult r = fSessionController->SessionRemove(m.Session);
  if (ResultFailed(r))
    return Fail(pipe, "Session konnte nicht entfernt werden!", "Session could not be removed!", r);
  // The stored key is deleted only after the controller has removed the session.
  DeleteSessionKey(m.Session);
  NotifyAllClients(ctl::SessionRemoved{m.Session});
}

template <> void TOrvanetSvcClass::Handle(tPipeHandle, const ctl::ManualPeerSet& m, tPipeStream&) {
  // An incomplete entry is refused with a status only; the caller gets no message.
  if (m.Id.empty() || m.FriendlyName.empty() || m.Host.empty() || m.Port == 0) {
    fCallStatus = RESULT_INVALID_ARGUMENT;
    return;
  }
  bool changed = false;
  TrtpSimplePeer entry;
  {
    std::lock_guard g(fCritical);
    // The lookup is by id alone, across every directory entry. A match is edited in place;
    // otherwise a new manual entry is appended.
    auto it =
        std::find_if(fServices.begin(), fServices.end(), [&](auto& e) { return e.id == m.Id; });
    if (it != fServices.end()) {
      // changed is true only if host, port or name differ. In that case clients get the old id's
      // removal before the addition; an unchanged or new entry gets only the addition.
      changed = it->Hostname != m.Host || it->Port != m.Port || it->Friendlyname != m.FriendlyName;
      it->Hostname = m.Host;
      it->Port = m.Port;
      it->Friendlyname = m.FriendlyName;
      entry = *it;
    } else {
      entry.Hostname = m.Host;
      entry.Friendlyname = m.FriendlyName;
      entry.Port = m.Port;
      entry.id = m.Id;
      entry.isManual = true;
      fServices.push_back(entry);
    }
    // The store is written while fCritical is held. If it throws, the in-memory change stays, no
    // notification is sent, and OnPipeCall reports RESULT_NOT_SAVED.
    WriteManualPeers();
  }
  if (changed) NotifyAllClients(ctl::DirectoryEntryRemoved{m.Id});
  ctl::DirectoryEntryAdded added = DirectoryEntryFromPeer(entry);
  // Interface 0 is announced whatever the entry holds.
  added.Iface = 0;
  NotifyAllClients(added);
}

template <>
void TOrvanetSvcClass::Handle(tPipeHandle, const ctl::ManualPeerRemove& m, tPipeStream&) {
  if (m.Id.empty()) {
    fCallStatus = RESULT_INVALID_ARGUMENT;
    return;
  }
  bool found = false;
  {
    std::lock_guard g(fCritical);
    auto it =
        std::find_if(fServices.begin(), fServices.end(), [&](auto& e) { return e.id == m.Id; });
    // The store is rewritten only when an entry was actually removed; an unknown id yields
    // RESULT_DOES_NOT_EXIST.
    if (it != fServices.end()) {
      fServices.erase(it);
      found = true;
      WriteManualPeers();
    }
  }
  if (found)
    NotifyAllClients(ctl::DirectoryEntryRemoved{m.Id});
  else
    fCallStatus = RESULT_DOES_NOT_EXIST;
}

template <>
void TOrvanetSvcClass::Handle(tPipeHandle, const ctl::SessionPeerConnect& m, tPipeStream&) {
  std::optional<TrtpSimplePeer> entry;
  // The scan runs over a copy, so fCritical is not held while the controller connects. If several
  // entries share the id, the last one wins.
  for (const auto& e : Directory())
    if (e.id == m.DirectoryId) entry = e;
  if (!entry) {
    fCallStatus = RESULT_DOES_NOT_EXIST;
    return;
  }
  // Manual entries connect by host and port, discovered ones by name and interface; both pass the
  // directory id along.
  if (entry->isManual)
    fCallStatus = fSessionController->SessionPeerConnectManual(
        m.Session, entry->Friendlyname, entry->Hostname, entry->Port, entry->id);
  else
    fCallStatus = fSessionController->SessionPeerConnect(m.Session, entry->Friendlyname,
                                                         entry->iface, entry->id);
  // The session's participants are written whatever the connect returned; the controller's status
  // stays in fCallStatus.
  WriteSessionPeers(m.Session);
}

template <>
void TOrvanetSvcClass::Handle(tPipeHandle, const ctl::SessionPeerDisconnect& m, tPipeStream&) {
  fCallStatus = fSessionController->SessionPeerDisconnect(m.Session, m.ParticipantId);
  // As with connect, the participants are written even when the disconnect failed.
  WriteSessionPeers(m.Session);
}

template <>
void TOrvanetSvcClass::Handle(tPipeHandle pipe, const ctl::SessionMIDIInSet& m, tPipeStream&) {
  TResult r = fSessionController->SessionMIDIInSet(m.Session, m.MidiIn);
  if (ResultFailed(r))
    return Fail(pipe, "MIDI-In konnte nicht geändert werden!", "MIDI-in could not be changed!", r);
  // The store is written before the change is announced, so a failed write leaves clients
  // unnotified.
  WriteSession(m.Session);
  NotifyAllClients(ctl::SessionMIDIInChanged{m.Session, m.MidiIn});
}

template <>
void TOrvanetSvcClass::Handle(tPipeHandle pipe, const ctl::SessionMIDIOutSet& m, tPipeStream&) {
  TResult r = fSessionController->SessionMIDIOutSet(m.Session, m.MidiOut);
  if (ResultFailed(r))
    return Fail(pipe, "MIDI-Out konnte nicht geändert werden!", "MIDI-out could not be changed!",
                r);
  WriteSession(m.Session);
  NotifyAllClients(ctl::SessionMIDIOutChanged{m.Session, m.MidiOut});
}

template <>
void TOrvanetSvcClass::Handle(tPipeHandle pipe, const ctl::SessionPortSet& m, tPipeStream&) {
  TResult r = fSessionController->SessionPortSet(m.Session, m.Port);
  if (ResultFailed(r))
    return Fail(pipe, "Port konnte nicht geändert werden!", "Port could not be changed!", r);
  WriteSession(m.Session);
  // The controller may have taken another port than the one asked for.
  uint16_t port = m.Port;
  // port starts as the requested value, so if the lookup leaves it unchanged, the requested port
  // is announced.
  fSessionController->SessionPortGet(m.Session, port);
  NotifyAllClients(ctl::SessionPortChanged{m.Session, port});
}

template <>
void TOrvanetSvcClass::Handle(tPipeHandle, const ctl::NetworkPolicySet& m, tPipeStream&) {
  // The store write doubles as the check: a policy it refuses leaves the atomic, the settings and
  // the clients unchanged.
  if (!fConfig->WriteNetworkConfig(m.Policy)) {
    fCallStatus = RESULT_INVALID_ARGUMENT;
    return;
  }
  // The atomic is what SessionCheckPeer reads on the controller's threads; fSettings keeps the
  // same value for the service thread.
  fNetworkConfig = m.Policy;
  fSettings.fNetworkConfig = m.Policy;
  NotifyAllClients(ctl::NetworkPolicy{m.Policy});
}

template <>
void TOrvanetSvcClass::Handle(tPipeHandle pipe, const ctl::SessionEnable& m, tPipeStream&) {
  TResult r = fSessionController->SessionEnable(m.Session, m.Enabled != 0);
  if (ResultFailed(r))
    return Fail(pipe, "Session-Zustand konnte nicht geändert werden!",
                "Session-state could not be changed!", r);
  // Unlike the other setters, no notification is sent here; SessionEnabledChanged is sent only
  // from the OnSessionEnabled handler.
  WriteSession(m.Session);
}

template <>
void TOrvanetSvcClass::Handle(tPipeHandle pipe, const ctl::SessionNameSet& m, tPipeStream&) {
  TResult r = fSessionController->SessionNameSet(m.Session, m.NewName);
  if (ResultFailed(r))
    return Fail(pipe, "Session-Name konnte nicht geändert werden!",
                "Session-name could not be changed!", r);
  tSessionValues values;
  // The store is renamed only for a real rename whose new name's values can be read. Renaming a
  // session to its own name writes nothing, but clients are still notified.
  if (m.Session != m.NewName && SessionValues(m.NewName, values))
    fConfig->RenameSession(m.Session, m.NewName, values);
  NotifyAllClients(ctl::SessionRenamed{m.Session, m.NewName});
}

template <>
void TOrvanetSvcClass::Handle(tPipeHandle pipe, const ctl::SessionDNSSDNameSet& m, tPipeStream&) {
  TResult r = fSessionController->SessionDNSSDNameSet(m.Session, m.DNSSDName);
  if (ResultFailed(r))
    return Fail(pipe, "Bonjour-Name konnte nicht geändert werden!",
                "Bonjour-name could not be changed!", r);
  WriteSession(m.Session);
  NotifyAllClients(ctl::SessionDNSSDNameChanged{m.Session, m.DNSSDName});
}

template <> void TOrvanetSvcClass::Handle(tPipeHandle, const ctl::DiagLevelSet& m, tPipeStream&) {
  TSC& c = *fSessionController;
  c.SetDiagLevel(m.Level);
  // The level stored and announced is the one the controller reports afterwards, not the one
  // requested. The VM mode, bitrate and sysex-size handlers follow the same pattern.
  fConfig->WriteDiagnostics(c.GetDiagLevel(), c.GetDiagFile());
  NotifyAllClients(ctl::DiagLevel{static_cast<uint16_t>(c.GetDiagLevel())});
}

template <>
void TOrvanetSvcClass::Handle(tPipeHandle, const ctl::ResolveExternalSet& m, tPipeStream&) {
  // Clients hear of the change only when SetResolveExternal reports one. The announcement echoes
  // the request, with Enabled normalised to 1 or 0.
  if (SetResolveExternal(m.Enabled != 0, m.URL, m.Pattern, m.Interval))
    NotifyAllClients(
        ctl::ResolveExternal{uint16_t(m.Enabled != 0 ? 1 : 0), m.URL, m.Pattern, m.Interval});
}

template <>
void TOrvanetSvcClass::Handle(tPipeHandle, const ctl::VMCreationModeSet& m, tPipeStream&) {
  fSessionController->SetVMCreationMode(m.Mode);
  uint32_t mode = fSessionController->VMCreationMode();
  fConfig->WriteVMCreationMode(mode);
  NotifyAllClients(ctl::VMCreationMode{static_cast<uint16_t>(mode)});
}

template <> void TOrvanetSvcClass::Handle(tPipeHandle, const ctl::VMBitrateSet& m, tPipeStream&) {
  fSessionController->SetVMStandardBitrate(m.Bitrate);
  uint32_t bitrate = fSessionController->VMStandardBitrate();
  fConfig->WriteVMBitrate(bitrate);
  NotifyAllClients(ctl::VMBitrate{bitrate});
}

template <>
void TOrvanetSvcClass::Handle(tPipeHandle pipe, const ctl::DiagFileSet& m, tPipeStream&) {
  TSC& c = *fSessionController;
  // A refused name is logged, explained to the caller only with the policy's refusal text, and
  // ends with RESULT_INVALID_ARGUMENT. An accepted one is applied as check.path, the path the
  // policy settled on, not the raw name.
  const TDiagFilePolicy::tCheck check = fDiagFilePolicy.Check(m.FileName);
  if (!check.Ok()) {
    DiagOutput(DIAG_WARNING, "diagnostic file \"" + m.FileName + "\" refused (" +
                                 TDiagFilePolicy::RefusalName(check.refusal) + ")");
    NotifyClient(*rtpPipeServer, pipe,
                 ctl::UserMessage{Lang("Diagnosedatei konnte nicht geändert werden!",
                                       "Diagnostic file could not be changed!"),
                                  fDiagFilePolicy.RefusalText(check.refusal), 0});
    fCallStatus = RESULT_INVALID_ARGUMENT;
    return;
  }
  c.SetDiagFile(check.path);
  fConfig->WriteDiagnostics(c.GetDiagLevel(), c.GetDiagFile());
  NotifyAllClients(ctl::DiagFile{c.GetDiagFile()});
}

template <> void TOrvanetSvcClass::Handle(tPipeHandle, const ctl::VMSysexSizeSet& m, tPipeStream&) {
  // The request is clamped to 0x7FFFFFFF before conversion to the controller's signed size. For
  // example, 0x80000000 becomes 0x7FFFFFFF instead of a negative value.
  fSessionController->SetVMSysexSize(static_cast<int32_t>(std::min<uint32_t>(m.Size, 0x7FFFFFFF)));
  uint32_t size = static_cast<uint32_t>(fSessionController->VMSysexSize());
  fConfig->WriteVMSysexSize(size);
  NotifyAllClients(ctl::VMSysexSize{size});
}

template <> void TOrvanetSvcClass::Handle(tPipeHandle, const ctl::LanguageSet& m, tPipeStream&) {
  // Values above 2 are clamped, so a request of 5 is applied, stored and announced as 2.
  uint16_t language = std::min<uint16_t>(m.Language, 2);
  SetLanguageOverride(language);
  fConfig->WriteLanguage(language);
  NotifyAllClients(ctl::Language{language});
}

template <>
void TOrvanetSvcClass::Handle(tPipeHandle, const ctl::RemoveOnRemoteDisconnectSet& m,
                              tPipeStream&) {
  bool remove = m.Flag != 0;
  fSettings.fRemovePeerOnRemoteDisconnect = remove;
  fConfig->WriteRemovePeerOnRemoteDisconnect(remove);
  NotifyAllClients(ctl::RemoveOnRemoteDisconnect{uint16_t(remove ? 1 : 0)});
  // The controller's flag is set last, so it changes only after the store write has returned.
  fSessionController->RemovePeerOnRemoteDisconnect = remove;
}

// Every call, after its handler: a store that cannot be written is reported
// to the caller, never passed off as success. The result ends with the call's
// status (what the handler left in fCallStatus), which tells the caller
// whether the call was done apart from any warning sent meanwhile.
void TOrvanetSvcClass::OnPipeCall(tPipeHandle pipe, uint32_t commandId, tPipeStream& params,
                                  tPipeStream& res) {
  // Without a controller the call gets no result at all, not even a status.
  if (!fSessionController) return;
  fCallStatus = RESULT_OK;
  // An id VisitCall does not recognise stays UnknownId, and then no status is appended.
  tPipeDecode decoded = tPipeDecode::UnknownId;
  try {
    decoded = VisitCall(commandId, params, [&](const auto& call) { Handle(pipe, call, res); });
  } catch (const TConfigStoreError& e) {
    // A store failure still counts as handled, so the caller gets the warning and then
    // RESULT_NOT_SAVED as the status.
    decoded = tPipeDecode::Handled;
    fCallStatus = RESULT_NOT_SAVED;
    DiagOutput(DIAG_ERROR, e.what());
    NotifyClient(*rtpPipeServer, pipe,
                 ctl::UserMessage{Lang("Konfiguration konnte nicht gespeichert werden!",
                                       "Configuration could not be saved!"),
                                  e.what(), 0});
  }
  if (decoded == tPipeDecode::Handled) AppendCallStatus(commandId, res, fCallStatus);
}

} // namespace orvanet
