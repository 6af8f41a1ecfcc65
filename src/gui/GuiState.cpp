/*
 * Keeps the configuration window's picture of the service. Notifications decoded from bytes update
 * the sessions, participants, directory entries, host addresses, port lists and settings, and each
 * update emits the signal the widgets redraw on. User actions read the current selections and
 * leave only through Send; the stored data changes when the service reports back. The selected
 * session drives both the participant rows and the directory rows. RefreshParticipants and
 * RefreshDirectory rebuild these and keep the selection by participant id or by row text. The
 * mutex guards only the list of warnings on screen.
 */
#include "gui/GuiState.h"

#include "common/Language.h"

#include <QMutexLocker>
#include <QUuid>
#include <algorithm>

namespace orvanet::gui {
namespace {

QString Q(const std::string& s) {
  return QString::fromStdString(s);
}
std::string S(const QString& s) {
  return s.toStdString();
}

// Session names, host addresses and port names are all compared without regard to case through
// this.
bool SameName(const QString& a, const QString& b) {
  return a.compare(b, Qt::CaseInsensitive) == 0;
}

// Negative indices, such as -1 for no choice, are sent as 0.
uint16_t ClampIndex(int index) {
  return static_cast<uint16_t>(std::max(index, 0));
}

} // namespace

// The nine-character cap keeps toInt within int range before the 65535 check. For example, "080"
// gives 80, while "65536", "-1" and "8 0" each give -1.
int ParsePort(const QString& text) {
  if (text.isEmpty() || text.size() > 9) return -1;
  for (QChar c : text)
    if (c < QLatin1Char('0') || c > QLatin1Char('9')) return -1;
  int value = text.toInt();
  return value <= 65535 ? value : -1;
}

QString SessionAddressText(const QList<tHostAddress>& addresses, uint16_t port) {
  QString text;
  for (const auto& a : addresses) {
    QString line = a.Address + QLatin1Char(':') + QString::number(port);
    text += (a.Kind == 1 ? QLatin1Char('[') + line + QLatin1Char(']') : line) + QChar(13);
  }
  return text;
}

QString ParticipantNameText(const tdata& p) {
  if (!p.Remote.isEmpty()) return p.Remote;
  const QString& host = p.Host.isEmpty() ? p.Address : p.Host;
  return host + QLatin1Char(':') + QString::number(p.Port);
}

QString ParticipantLatencyText(const tdata& p) {
  if (!p.IsActive) return QStringLiteral("???");
  QString text = p.Latency == PIPE_UNKNOWN_LATENCY
                     ? QStringLiteral("???")
                     : QString::number(p.Latency) + QStringLiteral(" ms");
  if (p.LostPackets != 0) text += QStringLiteral(" (l") + QString::number(p.LostPackets) + ')';
  return text;
}

QString DirectoryHint(const TrtpSimplePeer& peer) {
  QString port = QString::number(peer.Port);
  if (peer.Addresses.empty()) return Q(peer.Hostname) + ':' + port;
  QStringList addresses;
  for (const auto& a : peer.Addresses) addresses << Q(a);
  return Q(peer.Hostname) + QStringLiteral(" (") + addresses.join(',') + QStringLiteral("):") +
         port;
}

TGuiState::TGuiState(QObject* parent) : QObject(parent) {}

// ---------------------------------------------------------------- notifications

bool TGuiState::HandleNotification(uint32_t commandId, const QByteArray& params) {
  tPipeStream s(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(params.constData()),
                                         static_cast<size_t>(params.size())));
  // Codes that HandlePartial takes count as handled even when their fields run short, so the full
  // decoder never sees them.
  if (HandlePartial(commandId, s)) return true;
  // Each known notification updates one part of the state and emits its signal. The last lambda
  // ignores decoded types that have no handler, and only a Handled result returns true.
  auto r = VisitNotification(
      commandId, s,
      tOverloaded{
          [&](const ctl::DirectoryEntryRemoved& n) {
            // Only the first entry with the id is removed. The rows are rebuilt because their
            // Entry indices point into fServices and would shift after the removal.
            for (qsizetype i = 0; i < fServices.size(); ++i)
              if (fServices[i].id == n.Id) {
                fServices.removeAt(i);
                RefreshDirectory();
                break;
              }
          },
          [&](const ctl::SessionInfo& n) { OnSessionInfo(n); },
          [&](const ctl::SessionRemoved& n) { OnSessionRemoved(Q(n.Session)); },
          [&](const ctl::AddressAdded& n) {
            // Address lines are shown only for the selected session, so the signal fires only
            // while one is selected.
            fIPAddresses.append({Q(n.Address), n.External});
            if (fSelected >= 0) emit sessionAddresses();
          },
          [&](const ctl::AddressRemoved& n) {
            for (qsizetype i = 0; i < fIPAddresses.size(); ++i)
              if (SameName(fIPAddresses[i].Address, Q(n.Address))) {
                fIPAddresses.removeAt(i);
                if (fSelected >= 0) emit sessionAddresses();
                break;
              }
          },
          [&](const ctl::NetworkPolicy& n) {
            // Reported values above 2 are stored as 2, e.g. a reported 5 becomes 2.
            fSettings.Policy = std::min<int>(n.Policy, 2);
            emit settingReported(n.CommandId);
          },
          [&](const ctl::SessionEnabledChanged& n) {
            // A session name that is not listed is ignored.
            int i = SessionIndex(Q(n.Session));
            if (i < 0) return;
            fSessions[i].Enabled = n.Enabled != 0;
            SetSessionChecked(i, fSessions[i].Enabled);
          },
          [&](const ctl::SessionPortChanged& n) {
            ChangeSession(n.Session, [&](tSessionInfo& s) { s.Port = n.Port; });
          },
          [&](const ctl::SessionRenamed& n) {
            // The session is found by its old name; an unknown name changes nothing.
            int i = SessionIndex(Q(n.OldName));
            if (i < 0) return;
            fSessions[i].LocalName = Q(n.NewName);
            emit sessionListChanged();
            ShowSessionDetails(i);
          },
          [&](const ctl::SessionDNSSDNameChanged& n) {
            ChangeSession(n.Session, [&](tSessionInfo& s) { s.MDNSName = Q(n.DNSSDName); });
          },
          [&](const ctl::SessionMIDIInChanged& n) {
            ChangeSession(n.Session, [&](tSessionInfo& s) { s.MIDIIn = Q(n.MidiIn); });
          },
          [&](const ctl::SessionMIDIOutChanged& n) {
            ChangeSession(n.Session, [&](tSessionInfo& s) { s.MIDIOut = Q(n.MidiOut); });
          },
          [&](const ctl::ParticipantInfo& n) { OnParticipantInfo(n); },
          [&](const ctl::ParticipantRemoved& n) {
            int si = SessionIndex(Q(n.Session));
            if (si < 0) return;
            auto& peers = fSessions[si].PeerList;
            for (qsizetype i = 0; i < peers.size(); ++i)
              if (peers[i].id == Q(n.ParticipantId)) {
                peers.removeAt(i);
                RefreshParticipants(fSessions[si].LocalName);
                // The directory is rebuilt because it hides the selected session's participants,
                // so the removed one's entry can appear again.
                RefreshDirectory();
                break;
              }
          },
          [&](const ctl::ParticipantActive& n) {
            int si = -1;
            // FindParticipant sets si only when it finds the participant, so si is read only
            // inside the branch.
            if (tdata* p = FindParticipant(n.Session, n.ParticipantId, &si)) {
              p->IsActive = n.Active != 0;
              RefreshParticipants(fSessions[si].LocalName);
            }
          },
          [&](const ctl::ParticipantLatency& n) {
            int si = -1;
            if (tdata* p = FindParticipant(n.Session, n.ParticipantId, &si)) {
              p->Latency = n.Latency;
              RefreshParticipants(fSessions[si].LocalName);
            }
          },
          [&](const ctl::ParticipantLostPackets& n) {
            int si = -1;
            if (tdata* p = FindParticipant(n.Session, n.ParticipantId, &si)) {
              p->LostPackets = n.LostPackets;
              RefreshParticipants(fSessions[si].LocalName);
            }
          },
          [&](const ctl::DiagLevel& n) {
            // Reported levels above 6 are stored as 6.
            fSettings.DiagLevel = std::min<int>(n.Level, 6);
            emit settingReported(n.CommandId);
          },
          [&](const ctl::ResolveExternal& n) {
            fSettings.Resolve = {n.Enabled != 0, Q(n.URL), Q(n.Pattern), n.Interval};
            emit settingReported(n.CommandId);
          },
          [&](const ctl::VMCreationMode& n) {
            fSettings.VMCreationMode = std::min<int>(n.Mode, 2);
            emit settingReported(n.CommandId);
          },
          [&](const ctl::VMBitrate& n) {
            fSettings.VMBitrate = n.Bitrate;
            emit settingReported(n.CommandId);
          },
          [&](const ctl::VMVersion& n) {
            fSettings.VMVersion = Q(n.Version);
            emit settingReported(n.CommandId);
          },
          [&](const ctl::DiagFile& n) {
            fSettings.DiagFile = Q(n.FileName);
            emit settingReported(n.CommandId);
          },
          [&](const ctl::VMDLLPath& n) {
            fSettings.VMDLLPath = Q(n.Path);
            emit settingReported(n.CommandId);
          },
          [&](const ctl::VMSysexSize& n) {
            fSettings.VMSysexSize = n.Size;
            emit settingReported(n.CommandId);
          },
          [&](const ctl::Language& n) { emit languageReported(n.Value); },
          [&](const ctl::BugReport& n) {
            emit bugReport(QByteArray::fromStdString(n.Report.Bytes));
          },
          [&](const ctl::RemoveOnRemoteDisconnect& n) {
            fSettings.RemoveOnRemoteDisconnect = n.Flag != 0;
            emit settingReported(n.CommandId);
          },
          [&](const ctl::DNSSDVersion& n) {
            fSettings.BonjourVersion = Q(n.Version);
            emit settingReported(n.CommandId);
          },
          [&](const auto&) {},
      });
  return r == tPipeDecode::Handled;
}

// The notifications whose lists are read as far as they go, and the warning,
// whose flags are not needed.
bool TGuiState::HandlePartial(uint32_t commandId, tPipeStream& s) {
  // Every partial notification starts with the protocol marker; when it is missing or wrong, the
  // code is handled and nothing changes.
  auto marker = [&] {
    uint32_t m = 0;
    return s.ReadDWord(m) && m == PIPE_PROTOCOL_MARKER;
  };
  switch (commandId) {
  case ctl::MidiInPorts::CommandId:
  case ctl::MidiOutPorts::CommandId: {
    uint32_t n = 0;
    if (!marker() || !s.ReadDWord(n)) return true;
    QStringList names;
    std::string name;
    // Names are read until n is reached or a string fails, so a short list still replaces the
    // stored one with the names read so far.
    for (uint32_t i = 0; i < n && s.ReadString(name); ++i) names << Q(name);
    (commandId == ctl::MidiInPorts::CommandId ? fMidiIn : fMidiOut) = names;
    // Port lists feed the selected session's details, so those are shown again.
    if (fSelected >= 0) ShowSessionDetails(fSelected);
    return true;
  }
  case ctl::NetworkInterfaces::CommandId: {
    uint32_t n = 0;
    if (!marker() || !s.ReadDWord(n)) return true;
    // The old names are cleared first, so a short notification leaves only the entries that could
    // be read.
    fInterfaceNames.clear();
    tPipeInterface entry;
    for (uint32_t i = 0; i < n && GetField(s, entry); ++i) fInterfaceNames.append(entry);
    // Directory texts may use interface descriptions, so the rows are rebuilt.
    RefreshDirectory();
    return true;
  }
  case ctl::DirectoryEntryAdded::CommandId: {
    ctl::DirectoryEntryAdded n;
    uint32_t count = 0;
    // All fixed fields must be read or the entry is dropped; the addresses after the count are
    // then read as far as they go.
    if (!marker() || !s.ReadString(n.Id) || !s.ReadString(n.FriendlyName) ||
        !s.ReadString(n.Host) || !s.ReadWord(n.Port) || !s.ReadWord(n.IsManual) ||
        !s.ReadDWord(n.Iface) || !s.ReadDWord(count))
      return true;
    std::string address;
    for (uint32_t i = 0; i < count && s.ReadString(address); ++i) n.Addresses.push_back(address);
    OnDirectoryEntry(n);
    return true;
  }
  case ctl::UserMessage::CommandId: {
    std::string caption, text;
    // The message is emitted only when both strings are read.
    if (marker() && s.ReadString(caption) && s.ReadString(text))
      emit userMessage(Q(caption), Q(text));
    return true;
  }
  default:
    // Any other code goes on to the full decoder.
    return false;
  }
}

void TGuiState::ConnectionLost() {
  fServices.clear();
  fIPAddresses.clear();
  fSessions.clear();
  // The selection is cleared before the list signal, so listeners reading it see none.
  // SelectSession(-1) then resets the participant selection and refreshes the directory and
  // participant views.
  fSelected = -1;
  emit sessionListChanged();
  SelectSession(-1);
}

// ---------------------------------------------------------------- sessions

int TGuiState::SessionIndex(const QString& name) const {
  // The first match without regard to case wins.
  for (qsizetype i = 0; i < fSessions.size(); ++i)
    if (SameName(fSessions[i].LocalName, name)) return static_cast<int>(i);
  return -1;
}

const tSessionInfo* TGuiState::Selected() const {
  return fSelected >= 0 && fSelected < fSessions.size() ? &fSessions[fSelected] : nullptr;
}

void TGuiState::OnSessionInfo(const ctl::SessionInfo& n) {
  int i = SessionIndex(Q(n.Session));
  // An unknown name appends a new session with no participants and selects it. A known one gets
  // its fields replaced, keeping its name and participants, and only its check state is emitted
  // again.
  if (i < 0) {
    tSessionInfo info{Q(n.Session), Q(n.DNSSDName), n.Port, Q(n.MidiIn),
                      Q(n.MidiOut), n.Enabled != 0, {}};
    fSessions.append(info);
    emit sessionListChanged();
    SelectSession(static_cast<int>(fSessions.size()) - 1);
    return;
  }
  auto& s = fSessions[i];
  s.MDNSName = Q(n.DNSSDName);
  s.Port = n.Port;
  s.MIDIIn = Q(n.MidiIn);
  s.MIDIOut = Q(n.MidiOut);
  s.Enabled = n.Enabled != 0;
  SetSessionChecked(i, s.Enabled);
}

// For example, take sessions A, B and C with B selected. Removing A selects 0, which is still B.
// Removing B selects 1, the new last item, C. Removing C keeps 1.
void TGuiState::OnSessionRemoved(const QString& name) {
  int selected = fSelected;
  int i = SessionIndex(name);
  if (i >= 0) {
    fSessions.removeAt(i);
    if (i == selected)
      selected = static_cast<int>(fSessions.size()) - 1;
    else if (i < selected)
      --selected; // the same session stays selected
    // The shifted index is stored before the list signal so listeners see it.
    fSelected = selected;
    emit sessionListChanged();
  }
  // This runs even when the name is unknown, which still resets the participant selection.
  SelectSession(selected);
}

void TGuiState::SelectSession(int index) {
  // Out-of-range indices become -1. Every call resets the participant row and id, so choosing the
  // same session again loses the participant selection.
  fSelected = index >= 0 && index < fSessions.size() ? index : -1;
  fParticipantRow = -1;
  fParticipantId.clear();
  if (fSelected < 0) {
    SetSessionChecked(-1, false);
  } else {
    SetSessionChecked(fSelected, fSessions[fSelected].Enabled);
  }
  emit sessionSelected();
  // The directory is rebuilt because it hides the selected session's own DNS-SD name and its
  // participants.
  RefreshDirectory();
  if (fSelected >= 0)
    RefreshParticipants(fSessions[fSelected].LocalName);
  else
    emit participantsChanged();
}

void TGuiState::ChangeSession(const std::string& name,
                              const std::function<void(tSessionInfo&)>& change) {
  int i = SessionIndex(Q(name));
  if (i < 0) return;
  change(fSessions[i]);
  ShowSessionDetails(i);
}

void TGuiState::SetSessionChecked(int index, bool checked) {
  // Only emits; the session's stored Enabled is not changed.
  emit sessionChecked(index, checked);
}

void TGuiState::ShowSessionDetails(int index) {
  // Details are emitted only for the selected session; changes to others show when they become
  // selected.
  if (index == fSelected && index >= 0) emit sessionDetails();
}

void TGuiState::SessionControl(int index, bool checked) {
  // Only the selected session is accepted. The stored state is emitted first so the mark stays as
  // reported, e.g. checking a disabled session keeps it unchecked and sends SessionEnable with 1.
  if (index < 0 || index != fSelected) return;
  if (checked == fSessions[index].Enabled) return;
  SetSessionChecked(index, fSessions[index].Enabled);
  Send(ctl::SessionEnable{S(fSessions[index].LocalName), uint16_t(checked ? 1 : 0)});
}

void TGuiState::AddSession() {
  // The request carries an empty name.
  Send(ctl::SessionAdd{""});
}

void TGuiState::RemoveSelectedSession() {
  if (const auto* s = Selected()) Send(ctl::SessionRemove{S(s->LocalName)});
}

void TGuiState::PortEditExit(const QString& text) {
  const auto* s = Selected();
  int port = ParsePort(text);
  // Text that is not a valid port, or an unchanged port, sends nothing.
  if (s && port >= 0 && port != s->Port)
    Send(ctl::SessionPortSet{S(s->LocalName), static_cast<uint16_t>(port)});
}

void TGuiState::LocalNameExit(const QString& text) {
  const auto* s = Selected();
  if (s && text != s->LocalName) Send(ctl::SessionNameSet{S(s->LocalName), S(text)});
}

void TGuiState::BonjourNameExit(const QString& text) {
  const auto* s = Selected();
  if (s && text != s->MDNSName) Send(ctl::SessionDNSSDNameSet{S(s->LocalName), S(text)});
}

tPortChoice TGuiState::PrepareMidi(bool output, const QString& name) const {
  tPortChoice c;
  // The list is "--" followed by the host's ports. Ports named like the selected session are
  // dropped, scanning from the back so removals do not shift the unvisited indices.
  c.Items << QStringLiteral("--") << (output ? fMidiOut : fMidiIn);
  if (const auto* s = Selected())
    for (qsizetype i = c.Items.size() - 1; i >= 1; --i)
      if (SameName(c.Items[i], s->LocalName)) c.Items.removeAt(i);
  // An empty name keeps Selected at 0, the "--" item.
  if (name.isEmpty()) return c;
  for (qsizetype i = 0; i < c.Items.size(); ++i)
    if (SameName(c.Items[i], name)) {
      c.Selected = static_cast<int>(i);
      return c;
    }
  // A name not in the list is appended and marked unavailable, e.g. ports A and B with name "C"
  // give items "--", A, B, C with Selected and Unavailable both 3.
  c.Items << name;
  c.Selected = c.Unavailable = static_cast<int>(c.Items.size()) - 1;
  return c;
}

tPortChoice TGuiState::MidiInChoice() const {
  const auto* s = Selected();
  // An empty stored port passes "--", which matches item 0.
  return PrepareMidi(false, s && !s->MIDIIn.isEmpty() ? s->MIDIIn : QStringLiteral("--"));
}

tPortChoice TGuiState::MidiOutChoice() const {
  const auto* s = Selected();
  return PrepareMidi(true, s && !s->MIDIOut.isEmpty() ? s->MIDIOut : QStringLiteral("--"));
}

void TGuiState::MidiInChosen(int index) {
  const auto* s = Selected();
  if (!s) return;
  auto c = MidiInChoice();
  // The list is rebuilt just as for the view, so the index names the same item if nothing changed
  // in between. Index 0 or out of range gives an empty name, and nothing is sent when it equals
  // the stored port exactly.
  QString name = index > 0 && index < c.Items.size() ? c.Items[index] : QString();
  if (name != s->MIDIIn) Send(ctl::SessionMIDIInSet{S(s->LocalName), S(name)});
}

void TGuiState::MidiOutChosen(int index) {
  const auto* s = Selected();
  if (!s) return;
  auto c = MidiOutChoice();
  QString name = index > 0 && index < c.Items.size() ? c.Items[index] : QString();
  if (name != s->MIDIOut) Send(ctl::SessionMIDIOutSet{S(s->LocalName), S(name)});
}

QString TGuiState::SelectedAddressText() const {
  const auto* s = Selected();
  return s ? SessionAddressText(fIPAddresses, s->Port) : QString();
}

// ---------------------------------------------------------------- participants

tdata* TGuiState::FindParticipant(const std::string& session, const std::string& id,
                                  int* sessionIndex) {
  int si = SessionIndex(Q(session));
  // sessionIndex is written only when a participant is found; callers must not read it after null.
  if (si < 0) return nullptr;
  for (auto& p : fSessions[si].PeerList)
    if (p.id == Q(id)) {
      *sessionIndex = si;
      return &p;
    }
  return nullptr;
}

void TGuiState::OnParticipantInfo(const ctl::ParticipantInfo& n) {
  int si = SessionIndex(Q(n.Session));
  if (si < 0) return;
  auto& peers = fSessions[si].PeerList;
  auto it = std::find_if(peers.begin(), peers.end(),
                         [&](const tdata& p) { return p.id == Q(n.ParticipantId); });
  // A known participant gets new address, port, state and latency, with lost packets reset to 0.
  // Its remote name is replaced only by a non-empty report while the current one is empty or still
  // equals Name.
  if (it != peers.end()) {
    it->Address = Q(n.Address);
    it->Port = n.Port;
    it->IsActive = n.Active != 0;
    it->Latency = n.Latency;
    it->LostPackets = 0;
    if (!n.RemoteName.empty() && (it->Remote.isEmpty() || it->Remote == it->Name))
      it->Remote = Q(n.RemoteName);
  } else {
    tdata p;
    p.Name = Q(n.ParticipantName);
    // A new participant shows its own name when no remote name is reported.
    p.Remote = n.RemoteName.empty() ? p.Name : Q(n.RemoteName);
    p.id = Q(n.ParticipantId);
    p.Address = Q(n.Address);
    p.Port = n.Port;
    p.IsActive = n.Active != 0;
    p.Latency = n.Latency;
    peers.append(p);
  }
  RefreshParticipants(fSessions[si].LocalName);
  // The directory is rebuilt because it hides the selected session's participants.
  RefreshDirectory();
}

void TGuiState::RefreshParticipants(const QString& session) {
  const auto* s = Selected();
  // Only the selected session's rows are refreshed, and its name is compared with case. The row is
  // recomputed from the remembered id, so it follows the participant when rows above it go; when
  // the id is gone the selection clears.
  if (!s || s->LocalName != session) return;
  // The selection follows the participant by its id.
  fParticipantRow = -1;
  for (qsizetype i = 0; !fParticipantId.isEmpty() && i < s->PeerList.size(); ++i)
    if (s->PeerList[i].id == fParticipantId) fParticipantRow = static_cast<int>(i);
  if (fParticipantRow < 0) fParticipantId.clear();
  emit participantsChanged();
}

int TGuiState::ParticipantRowCount() const {
  const auto* s = Selected();
  // At least 1: with no session or no participants the grid shows one blank row, for which
  // ParticipantAt returns null.
  return s && !s->PeerList.isEmpty() ? static_cast<int>(s->PeerList.size()) : 1;
}

const tdata* TGuiState::ParticipantAt(int row) const {
  const auto* s = Selected();
  if (!s || row < 0 || row >= s->PeerList.size()) return nullptr;
  return &s->PeerList[row];
}

void TGuiState::SelectParticipantRow(int row) {
  const tdata* p = ParticipantAt(row);
  fParticipantRow = p ? row : -1;
  fParticipantId = p ? p->id : QString();
}

void TGuiState::DisconnectSelected() {
  const auto* s = Selected();
  const tdata* p = ParticipantAt(fParticipantRow);
  // Sends only for a real participant row whose grid name is not empty.
  if (s && p && !ParticipantNameText(*p).isEmpty())
    Send(ctl::SessionPeerDisconnect{S(s->LocalName), S(p->id)});
}

// ---------------------------------------------------------------- directory

void TGuiState::OnDirectoryEntry(const ctl::DirectoryEntryAdded& n) {
  // Entries without a friendly name are ignored.
  if (n.FriendlyName.empty()) return;
  TrtpSimplePeer peer = PeerFromDirectoryEntry(n);
  peer.Hint = S(DirectoryHint(peer));
  auto it = std::find_if(fServices.begin(), fServices.end(),
                         [&](const TrtpSimplePeer& p) { return p.id == peer.id; });
  // Entries match by id. A known entry gets host, hint, port and addresses replaced, keeping its
  // friendly name, manual flag and interface.
  if (it != fServices.end()) {
    it->Hostname = peer.Hostname;
    it->Hint = peer.Hint;
    it->Port = peer.Port;
    it->Addresses = peer.Addresses;
  } else {
    fServices.append(peer);
  }
  RefreshDirectory();
}

void TGuiState::RefreshDirectory() {
  // The selected row is remembered by its text, because rebuilding can change row order and
  // indices.
  QString remembered =
      fDirectoryRow >= 0 && fDirectoryRow < fRows.size() ? fRows[fDirectoryRow].Text : QString();
  const auto* session = Selected();
  QList<tDirectoryRow> rows;
  for (qsizetype i = 0; i < fServices.size(); ++i) {
    const auto& e = fServices[i];
    QString name = Q(e.Friendlyname);
    // With a session selected, entries named like its DNS-SD name, or whose id is one of its
    // participants, are left out.
    if (session) {
      if (name == session->MDNSName) continue;
      bool participant = std::any_of(session->PeerList.begin(), session->PeerList.end(),
                                     [&](const tdata& p) { return p.id == Q(e.id); });
      if (participant) continue;
    }
    QString text = name;
    // The count runs over all entries, hidden ones too. When a name is shared, the interface
    // description is appended, or "#" plus the index when none is known, e.g. two "Studio" entries
    // give "Studio (#3)" and "Studio (#4)". Interface 0 appends nothing.
    auto same = std::count_if(fServices.begin(), fServices.end(), [&](const TrtpSimplePeer& o) {
      return o.Friendlyname == e.Friendlyname;
    });
    if (same > 1 && e.iface != 0) {
      QString iface = QStringLiteral("#") + QString::number(e.iface);
      for (const auto& n : fInterfaceNames)
        if (n.Index == e.iface) {
          iface = Q(n.Description);
          break;
        }
      text += QStringLiteral(" (") + iface + ')';
    }
    rows.append({text, static_cast<int>(i)});
  }
  // Non-manual entries come first, then lowercased text order; the stable sort keeps report order
  // for equal texts.
  std::stable_sort(rows.begin(), rows.end(), [&](const tDirectoryRow& a, const tDirectoryRow& b) {
    bool ma = fServices[a.Entry].isManual, mb = fServices[b.Entry].isManual;
    if (ma != mb) return !ma;
    return a.Text.toLower().compare(b.Text.toLower(), Qt::CaseSensitive) < 0;
  });
  fRows = rows;
  // The last row is the default selection (-1 when there are no rows), kept when nothing was
  // remembered or its text is gone.
  fDirectoryRow = static_cast<int>(fRows.size()) - 1;
  if (!remembered.isEmpty())
    for (qsizetype i = 0; i < fRows.size(); ++i)
      if (SameName(fRows[i].Text, remembered)) {
        fDirectoryRow = static_cast<int>(i);
        break;
      }
  emit directoryChanged();
}

void TGuiState::SelectDirectoryRow(int row) {
  fDirectoryRow = row >= 0 && row < fRows.size() ? row : -1;
}

const TrtpSimplePeer* TGuiState::SelectedEntry() const {
  // The pointer is into fServices and holds only until that list changes.
  if (fDirectoryRow < 0 || fDirectoryRow >= fRows.size()) return nullptr;
  return &fServices[fRows[fDirectoryRow].Entry];
}

void TGuiState::ConnectSelected() {
  const auto* s = Selected();
  const auto* e = SelectedEntry();
  // A session must be selected; the entry's id is sent as stored.
  if (s && e) Send(ctl::SessionPeerConnect{S(s->LocalName), e->id});
}

void TGuiState::RemoveSelectedPeer() {
  const auto* e = SelectedEntry();
  if (e && e->isManual) Send(ctl::ManualPeerRemove{e->id});
}

void TGuiState::AddManualPeer(const QString& name, const QString& host, uint16_t port) {
  // The new entry's id is a fresh upper-case UUID in braces.
  QString id = QUuid::createUuid().toString(QUuid::WithBraces).toUpper();
  Send(ctl::ManualPeerSet{S(id), S(name), S(host), port});
}

void TGuiState::EditManualPeer(const TrtpSimplePeer& entry, const QString& name,
                               const QString& host, uint16_t port) {
  // The comparison is exact, so a change of case alone is still sent.
  if (S(name) == entry.Friendlyname && S(host) == entry.Hostname && port == entry.Port) return;
  Send(ctl::ManualPeerSet{entry.id, S(name), S(host), port});
}

// ---------------------------------------------------------------- settings

void TGuiState::PolicyChosen(int index) {
  Send(ctl::NetworkPolicySet{ClampIndex(index)});
}

void TGuiState::RemoteRemoveClicked(bool checked) {
  Send(ctl::RemoveOnRemoteDisconnectSet{uint16_t(checked ? 1 : 0)});
}

void TGuiState::DiagLevelChosen(int index) {
  Send(ctl::DiagLevelSet{ClampIndex(index)});
}

void TGuiState::DiagFileExit(const QString& text) {
  Send(ctl::DiagFileSet{S(text)});
}

void TGuiState::ResolveChanged(bool enabled, const QString& url, const QString& pattern,
                               int interval) {
  // The interval is clamped to fit the 16-bit field, e.g. 70000 is sent as 65535.
  Send(ctl::ResolveExternalSet{uint16_t(enabled ? 1 : 0), S(url), S(pattern),
                               static_cast<uint16_t>(std::clamp(interval, 0, 65535))});
}

void TGuiState::VMModeChosen(int index) {
  Send(ctl::VMCreationModeSet{ClampIndex(index)});
}

bool TGuiState::BitrateTextChanged(const QString& text) {
  bool ok = false;
  // Only integers from 0 to 4294967295 are sent; anything else returns false.
  qlonglong value = text.toLongLong(&ok);
  if (!ok || value < 0 || value > 0xFFFFFFFFLL) return false;
  Send(ctl::VMBitrateSet{static_cast<uint32_t>(value)});
  return true;
}

void TGuiState::SysexChanged(int kilobytes) {
  // Negative sizes are sent as 0.
  Send(ctl::VMSysexSizeSet{static_cast<uint32_t>(std::max(kilobytes, 0))});
}

void TGuiState::LanguageChosen(int index) {
  Send(ctl::LanguageSet{ClampIndex(index)});
}

// ---------------------------------------------------------------- warnings

bool TGuiState::BeginWarning(const QString& text) {
  // The mutex serialises all access to fWarnings. A text already on screen returns false, so the
  // same warning is not shown twice.
  QMutexLocker lock(&fCritical);
  if (fWarnings.contains(text)) return false;
  fWarnings.append(text);
  return true;
}

void TGuiState::EndWarning(const QString& text) {
  QMutexLocker lock(&fCritical);
  // Removes one occurrence; a text not in the list is ignored.
  fWarnings.removeOne(text);
}

} // namespace orvanet::gui
