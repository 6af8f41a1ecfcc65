// The window against a scripted control server: what reaches the screen,
// what goes back as calls, and the states a real service rarely shows.
#include "GuiTestSupport.h"
#include "WidgetTestMain.h"
#include "common/Language.h"
#include "gui/BugReportDialog.h"
#include "gui/GuiTexts.h"
#include "gui/MainWindow.h"
#include "gui/RemotePeerDialog.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QMessageBox>
#include <QPushButton>
#include <QSpinBox>
#include <QTabWidget>
#include <QtTest>

using namespace orvanet;
using namespace orvanet::gui;
using orvanet::test::CallIs;
using orvanet::test::TScriptedService;

namespace {

// Program information passed to every window built in these tests.
const tProgramInfo kInfo{"1.0.0 (1)", "Orvanet", "Kervalis", "Orvanet configuration",
                         "Copyright (C) 2026 Kervalis"};

// Looks a widget up by object name. A misspelled or missing name gives null, which only the text
// test checks for.
template <typename W> W* Find(QWidget& form, const char* name) {
  return form.findChild<W*>(QString::fromLatin1(name));
}

// Only visible boxes named "WarningBox" count. An accepted box hides and drops out, so the count
// reflects what is on screen.
QList<QMessageBox*> WarningBoxes(QWidget& form) {
  QList<QMessageBox*> boxes;
  for (auto* b : form.findChildren<QMessageBox*>(QStringLiteral("WarningBox")))
    if (b->isVisible()) boxes << b;
  return boxes;
}

// Calls of kind M received so far.
template <typename M> std::vector<M> CallsOf(TScriptedService& svc) {
  // Reads through `Calls`, not `TakeCalls`, so a QTRY_ macro can evaluate this repeatedly without
  // losing calls.
  std::vector<M> out;
  for (const auto& c : svc.Calls()) {
    M m;
    if (CallIs(c, m)) out.push_back(m);
  }
  return out;
}

struct tWindow {
  // Members initialize in declaration order, so the server is already listening under its unique
  // name when the form is built with that name.
  TScriptedService svc;
  TOrvanetForm form{kInfo, svc.Name()};
  tWindow() {
    SetLanguageOverride(2);
    form.show();
  }
  // Waits up to ten seconds until the form reports a connection and the server sees exactly one
  // client.
  bool Up() {
    return QTest::qWaitFor([&] { return form.Connection().Connected() && svc.Clients() == 1; },
                           10000);
  }
};

} // namespace

class GuiWindowTest : public QObject {
  Q_OBJECT
private slots:
  // Resets the language before each test, since several tests switch it and the stored setting.
  void init() { SetLanguageOverride(2); }

  void everyTextInBothLanguages() {
    tWindow w;
    QVERIFY(w.Up());
    QCOMPARE(w.form.windowTitle(), QString("Orvanet: using lightweight mDNS"));
    // Runs the English pass (2) first, then German (1). A control of a kind not handled below
    // leaves `have` empty and fails the comparison.
    for (int german : {2, 1}) {
      SetLanguageOverride(german == 1 ? 1 : 2);
      w.form.RefreshLanguage(true);
      for (const tGuiText& t : GuiTexts()) {
        QWidget* c = Find<QWidget>(w.form, t.Control);
        QVERIFY2(c, t.Control);
        QString want = QString::fromUtf8(german == 1 ? t.German : t.English);
        QString have;
        if (t.Kind == tTextKind::Hint)
          have = c->toolTip();
        else if (t.Kind == tTextKind::Tab) {
          auto* tabs = Find<QTabWidget>(w.form, "PageControl");
          have = tabs->tabText(tabs->indexOf(c));
        } else if (auto* g = qobject_cast<QGroupBox*>(c))
          have = g->title();
        else if (auto* b = qobject_cast<QAbstractButton*>(c))
          have = b->text();
        else if (auto* l = qobject_cast<QLabel*>(c))
          have = l->text();
        QCOMPARE(have, want);
      }
    }
    QCOMPARE(w.form.windowTitle(), QString::fromUtf8("Orvanet: über minimal-mDNS"));
    QCOMPARE(Find<QLabel>(w.form, "StyleLabel")->text(), QString::fromUtf8("ausgwählter Style:"));
  }

  void languageChangeKeepsPolicyAndCreationMode() {
    tWindow w;
    QVERIFY(w.Up());
    w.svc.Send(ctl::NetworkPolicy{1});
    w.svc.Send(ctl::VMCreationMode{2});
    w.svc.Send(ctl::Language{2});
    auto* policy = Find<QComboBox>(w.form, "NetworkRightsComboBox");
    auto* mode = Find<QComboBox>(w.form, "VMModeComboBox");
    // Notifications arrive asynchronously, so the test waits for the last one. The policy, sent
    // earlier, is then also in place.
    QTRY_COMPARE(mode->currentIndex(), 2);
    QCOMPARE(policy->currentIndex(), 1);
    auto* language = Find<QComboBox>(w.form, "LanguageComboBox");
    language->setCurrentIndex(1);
    // `setCurrentIndex` alone does not emit `activated`, which Qt reserves for user choices, so
    // the test emits it to act as the user.
    emit language->activated(1);
    QCOMPARE(policy->currentIndex(), 1);
    QCOMPARE(mode->currentIndex(), 2);
    QCOMPARE(policy->currentText(), QString("Nur Computer in meinem Verzeichnis"));
    QCOMPARE(mode->currentText(), QString("Port nicht erzeugen"));
    // The user's choice goes out exactly once, as a `LanguageSet` call.
    QTRY_COMPARE(CallsOf<ctl::LanguageSet>(w.svc).size(), size_t(1));
    w.svc.TakeCalls();
    // The service's language wins at every connection, and nothing is sent back.
    w.svc.Send(ctl::Language{7});
    // The reported 7 shows as index 2 and is stored as 2. No call echoes it back.
    QTRY_COMPARE(language->currentIndex(), 2);
    QCOMPARE(policy->currentText(), QString("Only computers in my directory"));
    QCOMPARE(QSettings("Kervalis", "Orvanet").value("Language").toUInt(), 2u);
    QVERIFY(w.svc.TakeCalls().empty());
  }

  void storedSettingsAtStart() {
    // Writes the stored values before any form exists, so the constructor reads them.
    QSettings("Kervalis", "Orvanet").setValue("Language", 7);
    QSettings("Kervalis", "Orvanet").setValue("Font", "No such font at all");
    QSettings("Kervalis", "Orvanet").setValue("Style", "No such look");
    {
      // A pipe name no server uses, so the form starts without a service.
      TOrvanetForm form(kInfo, test::UniqueName("none"));
      form.show();
      // Language 7 reads as English and selects no language.
      QCOMPARE(LanguageOverride(), 7u);
      QCOMPARE(Find<QComboBox>(form, "LanguageComboBox")->currentIndex(), -1);
      QCOMPARE(Find<QGroupBox>(form, "DirectoryGroupBox")->title(), QString(" Directory "));
      // A font that is not installed leaves the default, and the stored value stays.
      QCOMPARE(form.CustomFontName(), QString("MS Shell Dlg 2"));
      QCOMPARE(Find<QComboBox>(form, "FontComboBox")->currentIndex(), 0);
      // Without a service: caption and the pages that need one.
      QCOMPARE(form.windowTitle(), QString("Orvanet: Service not found!"));
      QVERIFY(!Find<QWidget>(form, "SetupTabSheet")->isEnabled());
      QVERIFY(Find<QGroupBox>(form, "PresentationGroupBox")->isEnabled());
    }
    QCOMPARE(QSettings("Kervalis", "Orvanet").value("Font").toString(),
             QString("No such font at all"));
    // Clears the stored values so later tests start from none.
    QSettings("Kervalis", "Orvanet").clear();
  }

  void warningShownOncePerTextWhileOnScreen() {
    tWindow w;
    QVERIFY(w.Up());
    w.svc.Send(ctl::UserMessage{"Caption", "Port could not be changed", 0});
    w.svc.Send(ctl::UserMessage{"Caption", "Port could not be changed", 0});
    w.svc.Send(ctl::UserMessage{"Caption", "Other", 0});
    // Notifications are handled in order, so once this session appears every earlier message has
    // been handled.
    w.svc.Send(ctl::SessionInfo{"Marker", "Marker", 5004, "", "", 0});
    QTRY_COMPARE(w.form.State().Sessions().size(), 1); // everything before it is handled
    auto boxes = WarningBoxes(w.form);
    // The repeated text opened no second box: two texts, two boxes.
    QCOMPARE(boxes.size(), 2);
    QCOMPARE(boxes[0]->text(), QString("Port could not be changed"));
    QCOMPARE(boxes[0]->windowTitle(), QString("Caption"));
    boxes[0]->accept();
    w.svc.Send(ctl::UserMessage{"Caption", "Port could not be changed", 0});
    // After the first box is accepted, its text may open a box again, bringing the count back to
    // two.
    QTRY_COMPARE(WarningBoxes(w.form).size(), 2);
  }

  void bugReportInADialogThatSavesIt() {
    tWindow w;
    QVERIFY(w.Up());
    w.svc.Send(ctl::BugReport{{"signal 11 in thread OrvanetSvc\nbacktrace ..."}});
    TBugReportDialog* dialog = nullptr;
    QTRY_VERIFY((dialog = w.form.findChild<TBugReportDialog*>()) && dialog->isVisible());
    QCOMPARE(Find<QPushButton>(*dialog, "ContinueButton")->text(), QString("just continue"));
    QVERIFY(Find<QLabel>(*dialog, "BugReportMessage")
                ->text()
                .startsWith("An error occured in the Orvanet-service..."));
    QTemporaryDir dir;
    // The saved file holds exactly the reported text. Saving into a directory that does not exist
    // returns false.
    QVERIFY(dialog->SaveTo(dir.filePath("report.txt")));
    QFile f(dir.filePath("report.txt"));
    QVERIFY(f.open(QIODevice::ReadOnly));
    QCOMPARE(f.readAll(), QByteArray("signal 11 in thread OrvanetSvc\nbacktrace ..."));
    QVERIFY(!dialog->SaveTo(dir.filePath("no/such/dir/report.txt")));
  }

  void unknownCodesAndWrongMarkersAreDropped() {
    tWindow w;
    QVERIFY(w.Up());
    tPipeStream wrong = Encode(ctl::SessionInfo{"Wrong", "Wrong", 5004, "", "", 0});
    wrong.Rewind();
    // Rewinding and writing overwrites the first double word, where the stream's marker sits,
    // leaving the body intact.
    wrong.WriteDWord(4711);
    w.svc.SendRaw(ctl::SessionInfo::CommandId, wrong);
    w.svc.SendRaw(102, Encode(ctl::SessionRemoved{"x"}));
    w.svc.SendRaw(137, Encode(ctl::SessionRemoved{"x"}));
    // Only this well-formed report arrives in the end, and the earlier three must leave no trace
    // in the state or the list.
    w.svc.Send(ctl::SessionInfo{"Right", "Right", 5004, "", "", 0});
    QTRY_COMPARE(w.form.State().Sessions().size(), 1);
    QCOMPARE(w.form.State().Sessions()[0].LocalName, QString("Right"));
    QCOMPARE(Find<QListView>(w.form, "SessionsListBox")->model()->rowCount(), 1);
  }

  void echoSuppressionOfTheAdvancedControls() {
    tWindow w;
    QVERIFY(w.Up());
    // Every value here comes from the service. Showing it must not send it back, except where the
    // next check shows otherwise.
    w.svc.Send(ctl::ResolveExternal{1, "http://x/", "\\d+", 120});
    w.svc.Send(ctl::RemoveOnRemoteDisconnect{1});
    w.svc.Send(ctl::DiagLevel{255});
    w.svc.Send(ctl::VMBitrate{62500});
    w.svc.Send(ctl::VMSysexSize{256});
    auto* sysex = Find<QSpinBox>(w.form, "SysexSpinEdit");
    QTRY_COMPARE(sysex->value(), 256);
    QVERIFY(Find<QCheckBox>(w.form, "ResolveExternalCheckBox")->isChecked());
    QCOMPARE(Find<QSpinBox>(w.form, "ResolveExternalSpinEdit")->value(), 120);
    QVERIFY(Find<QCheckBox>(w.form, "RemoteRemoveCheckBox")->isChecked());
    QCOMPARE(Find<QComboBox>(w.form, "DiagnosticsComboBox")->currentText(), QString("Blabber"));
    QCOMPARE(Find<QComboBox>(w.form, "VMBitrateComboBox")->currentText(), QString("62500"));
    // Only the SysEx box, which has no flag, answers once with what it shows.
    QTest::qWait(300);
    auto calls = w.svc.TakeCalls();
    QCOMPARE(calls.size(), size_t(1));
    ctl::VMSysexSizeSet sx;
    QVERIFY(CallIs(calls[0], sx));
    QCOMPARE(sx.Size, 256u);
    // The user's changes go out; a bit rate that is no number turns the box red.
    auto* bitrate = Find<QComboBox>(w.form, "VMBitrateComboBox");
    bitrate->setEditText("abc");
    // Invalid bit rate text only sets the "invalid" property, which the red look can use. Valid
    // text clears it and is sent.
    QVERIFY(bitrate->property("invalid").toBool());
    bitrate->setEditText("31250");
    QVERIFY(!bitrate->property("invalid").toBool());
    Find<QCheckBox>(w.form, "RemoteRemoveCheckBox")->click();
    // Two calls are expected: the valid bit rate and the flag click. The rejected "abc" sent
    // nothing.
    QTRY_COMPARE(w.svc.Calls().size(), size_t(2)); // bit rate, flag
  }

  void sessionGroupFollowsTheService() {
    tWindow w;
    QVERIFY(w.Up());
    w.svc.Send(ctl::AddressAdded{"pc1", 0});
    w.svc.Send(ctl::AddressAdded{"203.0.113.7", 1});
    w.svc.Send(ctl::MidiInPorts{{"Piano", "Live"}});
    w.svc.Send(ctl::SessionInfo{"Live", "Live", 5004, "Keyboard", "", 0});
    auto* group = Find<QGroupBox>(w.form, "SessionGroupBox");
    QTRY_VERIFY(group->isEnabled());
    // The session's own port is not offered; a stored port that is gone shows grey.
    auto* midiIn = Find<QComboBox>(w.form, "MidiInDevsComboBox");
    // Three entries: "--", "Piano" and the unavailable stored "Keyboard". "Live" is left out as
    // the session's own port.
    QCOMPARE(midiIn->count(), 3);
    QCOMPARE(midiIn->currentText(), QString("Keyboard"));
    QVERIFY(midiIn->property("unavailable").toBool());
    QCOMPARE(Find<QComboBox>(w.form, "MidiOutDevsComboBox")->currentText(), QString("--"));
    auto* enable = Find<QCheckBox>(w.form, "EnableCheckBox");
    auto* port = Find<QLineEdit>(w.form, "PortEdit");
    QCOMPARE(port->text(), QString("5004"));
    QVERIFY(port->isEnabled());
    QVERIFY(!Find<QLabel>(w.form, "IpAddressesLabel")->isVisible());
    port->setText("70000");
    // Text outside 0..65535 marks the edit invalid. Valid text clears the mark.
    QVERIFY(port->property("invalid").toBool());
    port->setText("5010");
    QVERIFY(!port->property("invalid").toBool());
    enable->click();
    QVERIFY(!enable->isChecked()); // back at once: the service decides
    QTRY_VERIFY(!CallsOf<ctl::SessionEnable>(w.svc).empty());
    w.svc.Send(ctl::SessionEnabledChanged{"Live", 1});
    QTRY_VERIFY(enable->isChecked());
    // An enabled session locks its port and shows its addresses, one per line, with bracketing as
    // in `SessionAddressText`.
    QVERIFY(!port->isEnabled());
    QVERIFY(Find<QLabel>(w.form, "IpAddressesLabel")->isVisible());
    QCOMPARE(Find<QLabel>(w.form, "IpAddressesLabel")->text(),
             QString("pc1:5004\n[203.0.113.7:5004]"));
    w.svc.Send(ctl::SessionRemoved{"Live"});
    QTRY_VERIFY(!group->isEnabled());
    QVERIFY(!Find<QPushButton>(w.form, "RemoveSessionButton")->isEnabled());
    // Without a selected session the group is disabled and its fields are emptied.
    QCOMPARE(port->text(), QString());
  }

  void ctrlDoubleClickTogglesTheAdvancedTab() {
    tWindow w;
    auto* tabs = Find<QTabWidget>(w.form, "PageControl");
    int advanced = tabs->indexOf(Find<QWidget>(w.form, "AdvancedTabSheet"));
    // A plain double click leaves the tab as it is. Each Ctrl double click toggles it, and showing
    // it again also makes it current. None of this needs the service.
    QTest::mouseDClick(&w.form, Qt::LeftButton, Qt::NoModifier, QPoint(2, 2));
    QVERIFY(tabs->isTabVisible(advanced));
    QTest::mouseDClick(&w.form, Qt::LeftButton, Qt::ControlModifier, QPoint(2, 2));
    QVERIFY(!tabs->isTabVisible(advanced));
    QTest::mouseDClick(&w.form, Qt::LeftButton, Qt::ControlModifier, QPoint(2, 2));
    QVERIFY(tabs->isTabVisible(advanced));
    QCOMPARE(tabs->currentIndex(), advanced);
  }

  void peerDialogValidation_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("host");
    QTest::addColumn<QString>("port");
    QTest::addColumn<bool>("ok");
    // The dialog accepts ports 1..65535, so unlike `ParsePort` it rejects 0. Name and host must be
    // non-empty, and a blank counts as text.
    QTest::newRow("complete") << "Rack"
                              << "10.0.0.2"
                              << "65535" << true;
    QTest::newRow("port 0") << "Rack"
                            << "10.0.0.2"
                            << "0" << false;
    QTest::newRow("port 65536") << "Rack"
                                << "10.0.0.2"
                                << "65536" << false;
    QTest::newRow("port text") << "Rack"
                               << "10.0.0.2"
                               << "50a" << false;
    QTest::newRow("no name") << ""
                             << "10.0.0.2"
                             << "5004" << false;
    QTest::newRow("no host") << "Rack"
                             << ""
                             << "5004" << false;
    QTest::newRow("blanks count") << " "
                                  << " "
                                  << "5004" << true;
  }
  void peerDialogValidation() {
    QFETCH(QString, name);
    QFETCH(QString, host);
    QFETCH(QString, port);
    QFETCH(bool, ok);
    TRemotePeerForm dialog;
    dialog.open();
    dialog.NameEdit->setText(name);
    dialog.HostEdit->setText(host);
    dialog.PortEdit->setText(port);
    QCOMPARE(dialog.OKButton->isEnabled(), ok);
    // The dialog's OK button and `PeerInputValid` must agree. The parsed `Port` is checked only
    // for accepted input.
    QCOMPARE(PeerInputValid(name, host, port), ok);
    if (ok) QCOMPARE(dialog.Port, uint16_t(port.toUInt()));
    dialog.reject();
  }

  void addingAManualPeerThroughTheDialog() {
    tWindow w;
    QVERIFY(w.Up());
    Find<QPushButton>(w.form, "AddPeerButton")->click();
    auto& dialog = w.form.RemotePeerForm();
    QTRY_VERIFY(dialog.isVisible());
    // OK starts disabled because the fields are empty.
    QVERIFY(!dialog.OKButton->isEnabled());
    dialog.NameEdit->setText("Rack");
    dialog.HostEdit->setText("10.0.0.2");
    dialog.PortEdit->setText("5008");
    dialog.OKButton->click();
    std::vector<ctl::ManualPeerSet> sets;
    // The call travels through the pipe, so the test waits for the first `ManualPeerSet` and keeps
    // that list.
    QTRY_VERIFY(!(sets = CallsOf<ctl::ManualPeerSet>(w.svc)).empty());
    QCOMPARE(sets[0].FriendlyName, std::string("Rack"));
    QCOMPARE(sets[0].Host, std::string("10.0.0.2"));
    QCOMPARE(sets[0].Port, 5008);
  }
};

int main(int argc, char** argv) {
  return orvanet::test::RunWidgetTests<GuiWindowTest>(argc, argv);
}
#include "GuiWindowTest.moc"
