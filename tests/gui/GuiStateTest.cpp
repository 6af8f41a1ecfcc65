// The window's state without widgets: notifications in, shown state and
// calls out, and the item models over it.
#include "gui/GuiState.h"

#include "GuiTestSupport.h"
#include "gui/GuiModels.h"
#include "gui/GuiSettings.h"

#include <QAbstractItemModelTester>
#include <QtTest>

using namespace orvanet;
using namespace orvanet::gui;
using orvanet::test::Bytes;

namespace {

// One recorded outgoing call: the command id and its encoded parameters, kept whole so `Last` can
// decode them later as the expected message type.
struct tSent {
  uint32_t Id;
  tPipeStream Params;
};

// A state whose calls are kept.
struct tFixture {
  TGuiState state;
  std::vector<tSent> sent;
  tFixture() {
    // The sink captures `this`, so a fixture must stay where it was built: a copied or moved
    // fixture would still append to the first one's `sent`.
    state.SetCallSink([this](uint32_t id, const tPipeStream& p) { sent.push_back({id, p}); });
  }
  // Encoding through `Bytes` gives the state the same byte layout the service produces, leading
  // marker included, so these tests use the real decoding path.
  template <typename M> void Notify(const M& m) {
    state.HandleNotification(M::CommandId, Bytes(m));
  }
  // The DNS-SD name defaults to the local name, and both MIDI ports are empty. `enabled` is passed
  // as the message's 16-bit flag.
  void Session(const char* name, uint16_t port = 5004, bool enabled = false,
               const char* dnssd = nullptr) {
    Notify(ctl::SessionInfo{name, dnssd ? dnssd : name, port, "", "", uint16_t(enabled)});
  }
  // Every entry gets host "host" and port 5004, which is why the directory tool tip checked later
  // reads "host:5004".
  void Entry(const char* id, const char* name, bool manual, uint32_t iface = 0) {
    Notify(ctl::DirectoryEntryAdded{id, name, "host", 5004, uint16_t(manual), iface, {}});
  }
  // The directory texts in display order, after sorting, hiding and name suffixes, which is what
  // the ordering checks compare.
  QStringList Rows() const {
    QStringList r;
    for (const auto& row : state.DirectoryRows()) r << row.Text;
    return r;
  }
  // Only the most recent call is decoded. If nothing was sent or the last call is another command,
  // a default-constructed M comes back, so a comparison of its fields fails rather than misreading
  // bytes.
  template <typename M> M Last() {
    M m;
    if (sent.empty() || sent.back().Id != M::CommandId) return m;
    tPipeStream s = sent.back().Params;
    // Reading starts from the beginning of the copy, whatever position the stored stream was left
    // at.
    s.Rewind();
    Decode(s, m);
    return m;
  }
};

} // namespace

class GuiStateTest : public QObject {
  Q_OBJECT
private slots:
  // Only plain digits in 0..65535 give a port. A sign, a leading blank, letters, empty text,
  // values above 65535 and a number too long for any integer all give -1.
  void parsePort_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("port");
    QTest::newRow("empty") << "" << -1;
    QTest::newRow("zero") << "0" << 0;
    QTest::newRow("5004") << "5004" << 5004;
    QTest::newRow("max") << "65535" << 65535;
    QTest::newRow("above") << "65536" << -1;
    QTest::newRow("70000") << "70000" << -1;
    QTest::newRow("letters") << "12a" << -1;
    QTest::newRow("sign") << "-1" << -1;
    QTest::newRow("blank") << " 1" << -1;
    QTest::newRow("long") << "99999999999999" << -1;
  }
  void parsePort() {
    QFETCH(QString, text);
    QFETCH(int, port);
    QCOMPARE(ParsePort(text), port);
  }

  void latencyText_data() {
    QTest::addColumn<bool>("active");
    QTest::addColumn<uint>("latency");
    QTest::addColumn<uint>("lost");
    QTest::addColumn<QString>("text");
    QTest::newRow("unmeasured") << true << 0xFFFFFFFFu << 0u << "???";
    QTest::newRow("unmeasured, lost") << true << 0xFFFFFFFFu << 3u << "??? (l3)";
    QTest::newRow("measured") << true << 5u << 0u << "5 ms";
    QTest::newRow("measured, lost") << true << 3u << 12u << "3 ms (l12)";
    QTest::newRow("inactive") << false << 7u << 2u << "???";
  }
  void latencyText() {
    QFETCH(bool, active);
    QFETCH(uint, latency);
    QFETCH(uint, lost);
    QFETCH(QString, text);
    tdata p;
    p.IsActive = active;
    p.Latency = latency;
    p.LostPackets = lost;
    QCOMPARE(ParticipantLatencyText(p), text);
  }

  void addressesAndHints() {
    QList<tHostAddress> a{{"pc1", 0}, {"192.168.1.10", 0}, {"203.0.113.7", 1}};
    QCOMPARE(SessionAddressText(a, 5004),
             QString("pc1:5004\r192.168.1.10:5004\r[203.0.113.7:5004]\r"));
    TrtpSimplePeer peer;
    peer.Hostname = "studio-mac";
    peer.Port = 5004;
    QCOMPARE(DirectoryHint(peer), QString("studio-mac:5004"));
    peer.Addresses = {"10.0.0.5", "10.0.0.6"};
    // Once the peer has addresses, they go in parentheses, comma-separated, between the host name
    // and the port.
    QCOMPARE(DirectoryHint(peer), QString("studio-mac (10.0.0.5,10.0.0.6):5004"));
  }

  void fontChoice_data() {
    QTest::addColumn<QString>("wanted");
    QTest::addColumn<QStringList>("installed");
    QTest::addColumn<QString>("chosen");
    // The wanted name matches an installed font regardless of case and is returned in the
    // installed spelling. Otherwise "Arial Unicode MS" is preferred over "Lucida Sans Unicode",
    // and with neither the result is empty.
    QTest::newRow("installed, other case")
        << "dejavu sans" << QStringList{"DejaVu Sans"} << "DejaVu Sans";
    QTest::newRow("fallback Arial")
        << "Gone" << QStringList{"Lucida Sans Unicode", "Arial Unicode MS"} << "Arial Unicode MS";
    QTest::newRow("fallback Lucida")
        << "Gone" << QStringList{"Lucida Sans Unicode"} << "Lucida Sans Unicode";
    QTest::newRow("none") << "Gone" << QStringList{"DejaVu Sans"} << "";
    // The default name is returned even when no fonts are installed.
    QTest::newRow("default name") << "MS Shell Dlg 2" << QStringList{} << "MS Shell Dlg 2";
  }
  void fontChoice() {
    QFETCH(QString, wanted);
    QFETCH(QStringList, installed);
    QFETCH(QString, chosen);
    QCOMPARE(ChooseFont(wanted, FontList(installed)), chosen);
  }

  // Trace: A, B, C gives selection 2. Removing C leaves two sessions and selects the last, index 1
  // (B). Removing A shifts B to index 0 but keeps it selected. Removing B leaves -1. None of this
  // sends a call.
  void newSessionIsSelectedAndRemovalSelectsTheLast() {
    tFixture f;
    f.Session("A");
    f.Session("B");
    QCOMPARE(f.state.SelectedSession(), 1);
    f.state.SelectSession(0);
    f.Session("C");
    QCOMPARE(f.state.SelectedSession(), 2); // a reported session becomes the selected one
    f.Notify(ctl::SessionRemoved{"c"});     // names without regard to case
    QCOMPARE(f.state.SelectedSession(), 1);
    QCOMPARE(f.state.Selected()->LocalName, QString("B"));
    f.state.SelectSession(1);
    f.Notify(ctl::SessionRemoved{"A"}); // another than the selected one: B stays selected
    QCOMPARE(f.state.Selected()->LocalName, QString("B"));
    f.Notify(ctl::SessionRemoved{"B"});
    QCOMPARE(f.state.SelectedSession(), -1);
    QVERIFY(f.sent.empty());
  }

  // The view is not trusted to change the enabled state: only a `SessionEnabledChanged` report
  // does, and its session name is matched regardless of case ("LIVE" finds "Live").
  void enablingWaitsForTheService() {
    tFixture f;
    QList<std::pair<int, bool>> shown;
    connect(&f.state, &TGuiState::sessionChecked, this, [&](int i, bool c) {
      shown.append({i, c});
    });
    f.Session("Live");
    // Discards the signals produced while the session was reported, so only the reaction to
    // `SessionControl` is compared.
    shown.clear();
    f.state.SessionControl(0, true);
    // The view goes back to the reported state; the call goes out.
    QCOMPARE(shown, (QList<std::pair<int, bool>>{{0, false}}));
    QCOMPARE(f.Last<ctl::SessionEnable>().Enabled, 1);
    QVERIFY(!f.state.Sessions()[0].Enabled);
    f.Notify(ctl::SessionEnabledChanged{"LIVE", 1});
    QVERIFY(f.state.Sessions()[0].Enabled);
    QCOMPARE(shown.last(), (std::pair<int, bool>{0, true}));
    f.sent.clear();
    f.state.SessionControl(0, true); // already so: nothing
    QVERIFY(f.sent.empty());
  }

  // A port edit sends nothing when its text is invalid or equals the current port (5004). "0"
  // passes `ParsePort` and differs, so it is sent.
  void editsSendOnlyValidChanges() {
    tFixture f;
    f.Session("Live", 5004, false, "Live (pc)");
    for (const char* text : {"70000", "12a", "", "5004"}) f.state.PortEditExit(text);
    QVERIFY(f.sent.empty());
    f.state.PortEditExit("0");
    QCOMPARE(f.Last<ctl::SessionPortSet>().Port, 0);
    f.state.LocalNameExit("Live");
    f.state.BonjourNameExit("Live (pc)");
    // Both names equal the reported ones, so the call count stays at the single port call.
    QCOMPARE(f.sent.size(), size_t(1));
    f.state.LocalNameExit("live"); // case counts
    QCOMPARE(f.Last<ctl::SessionNameSet>().NewName, std::string("live"));
    f.state.BonjourNameExit("Stage");
    QCOMPARE(f.Last<ctl::SessionDNSSDNameSet>().DNSSDName, std::string("Stage"));
  }

  // The input list leaves out "live" because it matches the session's own name regardless of case.
  // "--" stands for no port at index 0. The stored "Keyboard" is not reported, so it is appended
  // at the end and marked unavailable.
  void portListsOfferNoOwnPortAndShowGonePorts() {
    tFixture f;
    f.Notify(ctl::MidiInPorts{{"Piano", "live", "Pads"}});
    f.Notify(ctl::MidiOutPorts{{"Synth"}});
    f.Notify(ctl::SessionInfo{"Live", "Live", 5004, "Keyboard", "", 0});
    tPortChoice in = f.state.MidiInChoice();
    QCOMPARE(in.Items, (QStringList{"--", "Piano", "Pads", "Keyboard"}));
    QCOMPARE(in.Selected, 3);
    QCOMPARE(in.Unavailable, 3);
    tPortChoice out = f.state.MidiOutChoice();
    QCOMPARE(out.Items, (QStringList{"--", "Synth"}));
    // With no stored output port the selection is the "--" entry, and -1 means no entry is marked
    // unavailable.
    QCOMPARE(out.Selected, 0);
    QCOMPARE(out.Unavailable, -1);
    // Choosing the entry that already holds the stored port sends nothing. Index 0 sends an empty
    // port name.
    f.state.MidiInChosen(3); // the stored one: no change
    QVERIFY(f.sent.empty());
    f.state.MidiInChosen(0);
    QCOMPARE(f.Last<ctl::SessionMIDIInSet>().MidiIn, std::string());
    f.state.MidiOutChosen(1);
    QCOMPARE(f.Last<ctl::SessionMIDIOutSet>().MidiOut, std::string("Synth"));
  }

  void participantsKeepTheirNamesAndSelection() {
    tFixture f;
    f.Session("S");
    f.Notify(ctl::ParticipantInfo{"S", "Mac", "10.0.0.5", "", "{1}", 5004, 0, 0});
    f.Notify(ctl::ParticipantInfo{"S", "Pad", "10.0.0.6", "iPad", "{2}", 5006, 1, 9});
    QCOMPARE(f.state.ParticipantRowCount(), 2);
    // Row 1 is Pad. Later removals must move the selection along with Pad, not keep the row
    // number.
    f.state.SelectParticipantRow(1);
    // Reported again: the new remote name replaces one equal to the name only.
    f.Notify(ctl::ParticipantInfo{"S", "Mac", "10.0.0.5", "Mac Studio", "{1}", 5004, 1, 4});
    // Pad already has remote "iPad", which differs from its name, so "Other" is dropped. Mac's
    // remote was empty, so "Mac Studio" is taken.
    f.Notify(ctl::ParticipantInfo{"S", "Pad", "10.0.0.6", "Other", "{2}", 5006, 1, 4});
    QCOMPARE(f.state.ParticipantAt(0)->Remote, QString("Mac Studio"));
    QCOMPARE(f.state.ParticipantAt(1)->Remote, QString("iPad"));
    f.Notify(ctl::ParticipantLostPackets{"S", "{2}", 3});
    f.Notify(ctl::ParticipantLatency{"S", "{2}", PIPE_UNKNOWN_LATENCY});
    QCOMPARE(ParticipantLatencyText(*f.state.ParticipantAt(1)), QString("??? (l3)"));
    // The selection follows the participant, and goes with it.
    f.Notify(ctl::ParticipantRemoved{"S", "{1}"});
    // Removing {1} above the selection moves it from row 1 to row 0, still on {2}.
    QCOMPARE(f.state.SelectedParticipantRow(), 0);
    QCOMPARE(f.state.ParticipantAt(0)->id, QString("{2}"));
    QVERIFY(f.state.CanDisconnect());
    f.state.DisconnectSelected();
    QCOMPARE(f.Last<ctl::SessionPeerDisconnect>().ParticipantId, std::string("{2}"));
    f.Notify(ctl::ParticipantRemoved{"S", "{2}"});
    // With no participants the model keeps one blank row. `ParticipantAt` gives null there and
    // disconnecting is not possible.
    QCOMPARE(f.state.ParticipantRowCount(), 1); // one blank row
    QVERIFY(!f.state.ParticipantAt(0));
    QVERIFY(!f.state.CanDisconnect());
    // Unknown sessions and ids change nothing.
    f.Notify(ctl::ParticipantActive{"Nope", "{2}", 1});
    f.Notify(ctl::ParticipantActive{"S", "{9}", 1});
    QCOMPARE(f.state.ParticipantRowCount(), 1);
  }

  void directoryOrderHidingAndNames() {
    tFixture f;
    f.Entry("{a}", "alpha", true);
    f.Entry("{b}", "Beta", true);
    f.Entry("{z}", "zeta", false);
    // Discovered entries come first, then manual ones. Each group is sorted regardless of case,
    // which is why "alpha" precedes "Beta".
    QCOMPARE(f.Rows(), (QStringList{"zeta", "alpha", "Beta"}));
    // The first entry was selected as the last item; the selection stays with it.
    QCOMPARE(f.state.SelectedDirectoryRow(), 1);
    f.Notify(ctl::NetworkInterfaces{{{2, "Ethernet"}, {3, "WLAN"}}});
    f.Entry("{s1}", "Studio", false, 2);
    f.Entry("{s2}", "Studio", false, 3);
    f.Entry("{s3}", "Studio", false, 7);
    // Equal names get the interface name from `NetworkInterfaces` as a suffix, or "#n" for an
    // interface not in that list. These texts then sort like any other, so "(#7)" comes first.
    QCOMPARE(f.Rows(), (QStringList{"Studio (#7)", "Studio (Ethernet)", "Studio (WLAN)", "zeta",
                                    "alpha", "Beta"}));
    // A session's own announcement and its participants are not offered.
    f.Session("Mine", 5004, false, "zeta");
    f.state.SelectDirectoryRow(f.Rows().indexOf("alpha"));
    f.state.ConnectSelected();
    QCOMPARE(f.Last<ctl::SessionPeerConnect>().DirectoryId, std::string("{a}"));
    QVERIFY(!f.Rows().contains("zeta"));
    f.Notify(ctl::ParticipantInfo{"Mine", "alpha", "10.0.0.1", "", "{a}", 5004, 0, 0});
    QVERIFY(!f.Rows().contains("alpha"));
    // Once the selected row is hidden (alpha, now a participant), the selection falls back to the
    // last visible row.
    QCOMPARE(f.state.SelectedDirectoryRow(), int(f.Rows().size()) - 1);
    // With no session selected, nothing is hidden and both rows return.
    f.state.SelectSession(-1);
    QVERIFY(f.Rows().contains("zeta") && f.Rows().contains("alpha"));
    // Same id, new name: the first name stays; other fields follow.
    f.Notify(ctl::DirectoryEntryAdded{"{b}", "Gamma", "newhost", 6000, 1, 0, {}});
    QVERIFY(f.Rows().contains("Beta") && !f.Rows().contains("Gamma"));
    f.Notify(ctl::DirectoryEntryRemoved{"{b}"});
    QVERIFY(!f.Rows().contains("Beta"));
    f.Entry("{e}", "", true); // no name: ignored
    // Six ids were added and {b} removed, leaving five. The nameless {e} is never stored.
    QCOMPARE(f.state.Directory().size(), 5);
  }

  // Discovered entries sort first, so row 0 is "Found" and row 1 is the manual "Rack". Only manual
  // entries can be removed or edited.
  void directoryButtonsAndManualPeers() {
    tFixture f;
    f.Entry("{m}", "Rack", true);
    f.Entry("{d}", "Found", false);
    f.state.SelectDirectoryRow(0); // Found
    QVERIFY(!f.state.CanRemovePeer());
    QVERIFY(!f.state.CanConnect()); // no session
    f.state.RemoveSelectedPeer();
    QVERIFY(f.sent.empty());
    f.state.SelectDirectoryRow(1);
    QVERIFY(f.state.CanRemovePeer());
    f.state.RemoveSelectedPeer();
    QCOMPARE(f.Last<ctl::ManualPeerRemove>().Id, std::string("{m}"));
    f.state.EditManualPeer(*f.state.SelectedEntry(), "Rack", "host", 5004);
    // Editing with the same name, host and port sends nothing, so the count stays at the one
    // removal call.
    QCOMPARE(f.sent.size(), size_t(1)); // unchanged: nothing sent
    f.state.EditManualPeer(*f.state.SelectedEntry(), "Rack", "host", 5005);
    QCOMPARE(f.Last<ctl::ManualPeerSet>().Id, std::string("{m}"));
    f.state.AddManualPeer("New", "10.0.0.9", 5004);
    auto add = f.Last<ctl::ManualPeerSet>();
    // A new manual peer gets a fresh id in braced, upper-case GUID form. This differs from
    // editing, which reuses the entry's id.
    QVERIFY(QRegularExpression("^\\{[0-9A-F]{8}(-[0-9A-F]{4}){3}-[0-9A-F]{12}\\}$")
                .match(QString::fromStdString(add.Id))
                .hasMatch());
    QCOMPARE(add.FriendlyName, std::string("New"));
  }

  void settingsAndLists() {
    tFixture f;
    f.Notify(ctl::NetworkPolicy{7});
    // Out-of-range reported values are limited: policy 7 is stored as 2 and diagnostic level 255
    // as 6.
    QCOMPARE(f.state.Settings().Policy, 2);
    f.Notify(ctl::DiagLevel{255});
    QCOMPARE(f.state.Settings().DiagLevel, 6);
    // Bit rate text that is not a non-negative number returns false and sends nothing. Valid text
    // returns true and sends the value at once.
    QVERIFY(!f.state.BitrateTextChanged("abc"));
    QVERIFY(!f.state.BitrateTextChanged("-5"));
    QVERIFY(f.sent.empty());
    QVERIFY(f.state.BitrateTextChanged("62500"));
    QCOMPARE(f.Last<ctl::VMBitrateSet>().Bitrate, 62500u);
    f.state.PolicyChosen(-1);
    // A negative choice, as a combo box reports with nothing chosen, is sent as policy 0.
    QCOMPARE(f.Last<ctl::NetworkPolicySet>().Policy, 0);
    // Addresses: duplicates kept, removal without regard to case.
    f.Notify(ctl::AddressAdded{"PC1", 0});
    f.Notify(ctl::AddressAdded{"pc1", 0});
    // Both duplicates were stored. Removal matches regardless of case and takes only the first,
    // leaving the second ("pc1").
    f.Notify(ctl::AddressRemoved{"pc1"});
    QCOMPARE(f.state.Addresses().size(), 1);
    QCOMPARE(f.state.Addresses()[0].Address, QString("pc1"));
    // A port list is read as far as it goes.
    tPipeStream s;
    s.WriteDWord(PIPE_PROTOCOL_MARKER);
    // The count says three strings but only two follow. The state keeps those two instead of
    // rejecting the whole list.
    s.WriteDWord(3);
    s.WriteString("One");
    s.WriteString("Two");
    f.state.HandleNotification(
        ctl::MidiInPorts::CommandId,
        QByteArray(reinterpret_cast<const char*>(s.Bytes().data()), qsizetype(s.Size())));
    QCOMPARE(f.state.MidiIn(), (QStringList{"One", "Two"}));
  }

  void foreignStreamsChangeNothing() {
    tFixture f;
    QByteArray wrongMarker = Bytes(ctl::SessionInfo{"X", "X", 5004, "", "", 0});
    // Only the first byte of the marker is changed, so the rest of the stream is a valid
    // `SessionInfo`.
    wrongMarker[0] = char(0x69); // 4713
    QVERIFY(!f.state.HandleNotification(ctl::SessionInfo::CommandId, wrongMarker));
    // Unknown command ids are rejected even when the body decodes. The final case is a two-byte
    // stream.
    QVERIFY(!f.state.HandleNotification(102, Bytes(ctl::SessionRemoved{"X"})));
    QVERIFY(!f.state.HandleNotification(137, Bytes(ctl::SessionRemoved{"X"})));
    QVERIFY(!f.state.HandleNotification(ctl::SessionInfo::CommandId, QByteArray("\x68\x12", 2)));
    QVERIFY(f.state.Sessions().isEmpty());
  }

  // The connection's data is dropped and the selection reset. The participant model falls back to
  // its one blank row, while MIDI port lists survive.
  void connectionLossEmptiesTheView() {
    tFixture f;
    f.Notify(ctl::MidiInPorts{{"Piano"}});
    f.Notify(ctl::AddressAdded{"pc", 0});
    f.Entry("{d}", "Found", false);
    f.Session("S");
    f.Notify(ctl::ParticipantInfo{"S", "Mac", "10.0.0.5", "", "{1}", 5004, 1, 3});
    f.state.ConnectionLost();
    QVERIFY(f.state.Sessions().isEmpty());
    QCOMPARE(f.state.SelectedSession(), -1);
    QVERIFY(f.state.Directory().isEmpty() && f.state.DirectoryRows().isEmpty());
    QVERIFY(f.state.Addresses().isEmpty());
    QCOMPARE(f.state.ParticipantRowCount(), 1);
    QCOMPARE(f.state.MidiIn(), QStringList{"Piano"}); // kept for the next connection
  }

  // A text can be warned about again only after `EndWarning` for that same text. Different texts
  // do not block each other.
  void warningsOncePerText() {
    TGuiState state;
    QVERIFY(state.BeginWarning("a"));
    QVERIFY(!state.BeginWarning("a"));
    QVERIFY(state.BeginWarning("b"));
    state.EndWarning("a");
    QVERIFY(state.BeginWarning("a"));
  }

  // The three testers watch every change signal from the first report through `ConnectionLost`, so
  // each insert, rename, removal and reset must be announced correctly.
  void itemModelsStayConsistent() {
    tFixture f;
    TSessionListModel sessions(f.state);
    TParticipantModel participants(f.state);
    TDirectoryModel directory(f.state);
    QAbstractItemModelTester t1(&sessions, QAbstractItemModelTester::FailureReportingMode::QtTest);
    QAbstractItemModelTester t2(&participants,
                                QAbstractItemModelTester::FailureReportingMode::QtTest);
    QAbstractItemModelTester t3(&directory, QAbstractItemModelTester::FailureReportingMode::QtTest);
    f.Session("A");
    f.Session("B", 5006, true);
    QCOMPARE(sessions.rowCount(), 2);
    QCOMPARE(sessions.index(1).data(Qt::CheckStateRole).toInt(), int(Qt::Checked));
    f.Notify(ctl::ParticipantInfo{"B", "Mac", "10.0.0.5", "", "{1}", 5004, 1, 3});
    QCOMPARE(participants.rowCount(), 1);
    // Column 1 holds `ParticipantLatencyText`: 3 ms with no losses gives "3 ms".
    QCOMPARE(participants.index(0, 1).data().toString(), QString("3 ms"));
    QCOMPARE(participants.index(0, 2).data().toString(), QString(" "));
    QVERIFY(participants.index(0, 0).data(ActiveRole).toBool());
    f.Entry("{m}", "Rack", true);
    f.Entry("{d}", "Found", false);
    QCOMPARE(directory.rowCount(), 2);
    QVERIFY(directory.index(1).data(ManualRole).toBool());
    QCOMPARE(directory.index(1).data(Qt::ToolTipRole).toString(), QString("host:5004"));
    // A click on a check mark asks the service and leaves the mark.
    QVERIFY(!sessions.setData(sessions.index(0), Qt::Checked, Qt::CheckStateRole));
    QCOMPARE(f.state.SelectedSession(), 0);
    QCOMPARE(f.Last<ctl::SessionEnable>().Session, std::string("A"));
    QCOMPARE(sessions.index(0).data(Qt::CheckStateRole).toInt(), int(Qt::Unchecked));
    f.Notify(ctl::SessionRenamed{"A", "Z"});
    f.Notify(ctl::SessionRemoved{"B"});
    f.state.ConnectionLost();
    QCOMPARE(sessions.rowCount(), 0);
    QCOMPARE(directory.rowCount(), 0);
  }
};

QTEST_GUILESS_MAIN(GuiStateTest)
#include "GuiStateTest.moc"
