#pragma once
// What the configuration window shows, kept apart from the widgets: the
// service's sessions with their participants, the directory, the host's
// addresses and MIDI ports, and the global settings, each as last reported by
// the service's notifications. The user's actions enter here too and leave as
// control calls through the call sink; a change shows only when the service
// reports it back. QtCore only, so tests drive it without a screen.

#include "control/OrvanetPipe.h"
#include "control/RtpSimplePeer.h"

#include <QByteArray>
#include <QList>
#include <QMutex>
#include <QObject>
#include <QString>
#include <QStringList>
#include <cstdint>
#include <functional>

namespace orvanet::gui {

// A participant of a session.
struct tdata {
  bool IsActive = false;
  uint32_t Latency = 0; // ms; PIPE_UNKNOWN_LATENCY: not measured
  uint32_t LostPackets = 0;
  QString Name;
  QString Remote; // shown in the grid
  QString Host;   // no notification fills it
  QString Address;
  uint16_t Port = 0;
  QString id;
  QString Hint;
};

// A session as listed; its local name is the list item's text.
struct tSessionInfo {
  QString LocalName;
  QString MDNSName;
  uint16_t Port = 0;
  QString MIDIIn;
  QString MIDIOut;
  bool Enabled = false;
  QList<tdata> PeerList;
};

// One of the host's addresses: kind 1 is the resolver's external address.
struct tHostAddress {
  QString Address;
  uint16_t Kind = 0;
};

// A physical-port list as offered for a session.
struct tPortChoice {
  QStringList Items;    // "--" first
  int Selected = 0;     // index into Items
  int Unavailable = -1; // index of the stored port the service no longer lists
};

// The resolver's settings.
struct tResolveSettings {
  bool Enabled = false;
  QString URL;
  QString Pattern;
  uint16_t Interval = 60;
};

// The service's global settings as last reported.
struct tServiceSettings {
  int Policy = -1; // -1: not reported yet
  int DiagLevel = -1;
  QString DiagFile;
  tResolveSettings Resolve;
  int VMCreationMode = 0;
  uint32_t VMBitrate = 31250;
  uint32_t VMSysexSize = 128;
  QString VMVersion = QStringLiteral("??.??.??.??");
  QString VMDLLPath = QStringLiteral("???");
  QString BonjourVersion;
  bool RemoveOnRemoteDisconnect = false;
};

// Port text as typed: its value when it is 1 to 5 decimal digits up to 65535, else -1.
int ParsePort(const QString& text);
// The address lines of a session on `port`; each line ends with a carriage return.
QString SessionAddressText(const QList<tHostAddress>& addresses, uint16_t port);
// The grid's name and latency texts of a participant.
QString ParticipantNameText(const tdata& p);
QString ParticipantLatencyText(const tdata& p);
// The directory's tooltip of an entry.
QString DirectoryHint(const TrtpSimplePeer& peer);

class TGuiState : public QObject {
  Q_OBJECT
public:
  // Receives each call the user's actions make, encoded (marker first).
  using tCallSink = std::function<void(uint32_t commandId, const tPipeStream& params)>;

  explicit TGuiState(QObject* parent = nullptr);

  void SetCallSink(tCallSink sink) { fSink = std::move(sink); }
  template <typename M> void Send(const M& call) {
    if (fSink) fSink(M::CommandId, Encode(call));
  }

  // One notification as received; unknown codes and streams without the
  // marker change nothing. Returns whether it was handled.
  bool HandleNotification(uint32_t commandId, const QByteArray& params);
  // The connection is gone: directory, addresses, sessions and participants
  // are emptied; port lists and interface names stay for the next connection.
  void ConnectionLost();

  // ---- sessions (list order = order reported)
  const QList<tSessionInfo>& Sessions() const { return fSessions; }
  int SessionIndex(const QString& name) const; // without regard to case; -1
  int SelectedSession() const { return fSelected; }
  const tSessionInfo* Selected() const;
  // The user picks a session (-1: none); runs the selection handler.
  void SelectSession(int index);
  // The user's enable request for a session (check mark or check box); the
  // view stays at the reported state, a call goes out when it differs.
  void SessionControl(int index, bool checked);
  void AddSession();
  void RemoveSelectedSession();
  // Leaving the edits.
  void PortEditExit(const QString& text);
  void LocalNameExit(const QString& text);
  void BonjourNameExit(const QString& text);
  // A choice in a port list (index into the list as prepared).
  void MidiInChosen(int index);
  void MidiOutChosen(int index);
  tPortChoice PrepareMidi(bool output, const QString& name) const;
  tPortChoice MidiInChoice() const; // for the selected session, "--" when none
  tPortChoice MidiOutChoice() const;
  QString SelectedAddressText() const;

  // ---- participants of the selected session, as grid rows
  int ParticipantRowCount() const; // without the header row
  // The participant of a row, or null (the blank row).
  const tdata* ParticipantAt(int row) const;
  int SelectedParticipantRow() const { return fParticipantRow; }
  void SelectParticipantRow(int row); // -1: none
  bool CanDisconnect() const { return ParticipantAt(fParticipantRow) != nullptr; }
  void DisconnectSelected();

  // ---- directory
  struct tDirectoryRow {
    QString Text;
    int Entry = -1; // index into Directory()
  };
  const QList<TrtpSimplePeer>& Directory() const { return fServices; }
  const QList<tDirectoryRow>& DirectoryRows() const { return fRows; }
  int SelectedDirectoryRow() const { return fDirectoryRow; }
  void SelectDirectoryRow(int row);
  const TrtpSimplePeer* SelectedEntry() const;
  bool CanConnect() const { return fSelected >= 0 && SelectedEntry(); }
  bool CanRemovePeer() const { return SelectedEntry() && SelectedEntry()->isManual; }
  void ConnectSelected();
  void RemoveSelectedPeer();
  // A new manual peer (a new id) or an edit of `entry` (sent only when changed).
  void AddManualPeer(const QString& name, const QString& host, uint16_t port);
  void EditManualPeer(const TrtpSimplePeer& entry, const QString& name, const QString& host,
                      uint16_t port);
  const QList<tPipeInterface>& InterfaceNames() const { return fInterfaceNames; }

  // ---- host
  const QStringList& MidiIn() const { return fMidiIn; }
  const QStringList& MidiOut() const { return fMidiOut; }
  const QList<tHostAddress>& Addresses() const { return fIPAddresses; }

  // ---- global settings
  const tServiceSettings& Settings() const { return fSettings; }
  void PolicyChosen(int index);
  void RemoteRemoveClicked(bool checked);
  void DiagLevelChosen(int index);
  void DiagFileExit(const QString& text);
  void ResolveChanged(bool enabled, const QString& url, const QString& pattern, int interval);
  void VMModeChosen(int index);
  // False (nothing sent) when the text is not a number of 0 or more.
  bool BitrateTextChanged(const QString& text);
  void SysexChanged(int kilobytes);
  void LanguageChosen(int index);

  // ---- warnings on screen: true when the text was not yet shown
  bool BeginWarning(const QString& text);
  void EndWarning(const QString& text);

signals:
  void sessionListChanged();                    // items added, removed or renamed
  void sessionChecked(int index, bool checked); // SetSessionChecked
  void sessionSelected();                       // the selection handler ran
  void sessionDetails();                        // ShowSessionDetails of the selected
  void sessionAddresses();                      // ShowSessionAddresses of the selected
  void participantsChanged();                   // RefreshParticipants (selected session)
  void directoryChanged();                      // RefreshDirectory
  void settingReported(uint32_t commandId);     // 110, 122..135 settings
  void languageReported(int value);
  void userMessage(const QString& caption, const QString& text);
  void bugReport(const QByteArray& report);

private:
  void OnSessionInfo(const ctl::SessionInfo& n);
  void OnSessionRemoved(const QString& name);
  // Changes the named session (if listed) and shows its details again.
  void ChangeSession(const std::string& name, const std::function<void(tSessionInfo&)>& change);
  void SetSessionChecked(int index, bool checked);
  void ShowSessionDetails(int index);
  void RefreshParticipants(const QString& session);
  void RefreshDirectory();
  void OnParticipantInfo(const ctl::ParticipantInfo& n);
  tdata* FindParticipant(const std::string& session, const std::string& id, int* sessionIndex);
  void OnDirectoryEntry(const ctl::DirectoryEntryAdded& n);
  bool HandlePartial(uint32_t commandId, tPipeStream& s);

  tCallSink fSink;
  QList<tSessionInfo> fSessions;
  int fSelected = -1;
  int fParticipantRow = -1;
  QString fParticipantId; // of the selected row, which follows it
  QList<TrtpSimplePeer> fServices;
  QList<tDirectoryRow> fRows;
  int fDirectoryRow = -1;
  QList<tPipeInterface> fInterfaceNames;
  QStringList fMidiIn, fMidiOut;
  QList<tHostAddress> fIPAddresses;
  tServiceSettings fSettings;
  QMutex fCritical;
  QStringList fWarnings;
};

} // namespace orvanet::gui
