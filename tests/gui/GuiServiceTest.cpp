// The window against a real orvanetsvc, and the program's quit command. The
// test moves into a network namespace of its own first: the service's
// control socket, its DNS-SD traffic and the per-user quit socket (all in
// the abstract namespace or on the network) stay private to this run.
#include "GuiTestSupport.h"
#include "PrivateNetwork.h"
#include "WidgetTestMain.h"
#include "common/Language.h"
#include "gui/MainWindow.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QGroupBox>
#include <QListView>
#include <QLocalSocket>
#include <QProcess>
#include <QtTest>
#include <csignal>
#include <sys/wait.h>

using namespace orvanet;
using namespace orvanet::gui;

namespace {

// orvanetsvc as a child with its own state directory and control socket;
// killed when the object goes.
class TService {
public:
  TService(const QString& stateDir, const std::string& pipe) {
    fPid = ::fork();
    if (fPid == 0) {
      ::setenv("ORVANET_PIPE", pipe.c_str(), 1);
      ::setenv("ORVANET_PORTAVIX", ORVANET_LOOPBACK_LIBRARY, 1);
      ::setenv("ORVANET_LOOPBACK_DIR", (stateDir.toStdString() + "/ports").c_str(), 1);
      ::execl(ORVANETSVC_PATH, "orvanetsvc", "--state-dir", stateDir.toLocal8Bit().constData(),
              nullptr);
      ::_exit(127);
    }
  }
  ~TService() { Stop(SIGKILL); }
  TService(const TService&) = delete;
  TService& operator=(const TService&) = delete;
  void Stop(int signal = SIGTERM) {
    if (fPid <= 0) return;
    ::kill(fPid, signal);
    ::waitpid(fPid, nullptr, 0);
    fPid = -1;
  }

private:
  pid_t fPid = -1;
};

const tProgramInfo kInfo{"1.0.0 (1)", "Orvanet", "Kervalis", "Orvanet configuration",
                         "Copyright (C) 2026 Kervalis"};

} // namespace

class GuiServiceTest : public QObject {
  Q_OBJECT
private slots:
  void initTestCase() {
    if (!EnterPrivateNetwork()) QSKIP("needs root for a private network namespace");
    SetLanguageOverride(2);
  }

  void startsWithoutServiceAndRecoversWhenItComesAndGoes() {
    QTemporaryDir state;
    std::string pipe = test::UniqueName("svc");
    TOrvanetForm form(kInfo, pipe);
    form.show();
    QCOMPARE(form.windowTitle(), QString("Orvanet: Service not found!"));
    QVERIFY(!form.findChild<QWidget*>("SetupTabSheet")->isEnabled());
    QVERIFY(!form.findChild<QGroupBox*>("DiagGroupBox")->isEnabled());
    QVERIFY(form.findChild<QGroupBox*>("PresentationGroupBox")->isEnabled());

    auto service = std::make_unique<TService>(state.path(), pipe);
    QElapsedTimer sinceStart;
    sinceStart.start();
    // The window's timer finds the service by itself; the snapshot fills the lists.
    QTRY_VERIFY_WITH_TIMEOUT(form.Connection().Connected(), 30000);
    qInfo("connected %lld ms after the service was started", sinceStart.elapsed());
    QCOMPARE(form.windowTitle(), QString("Orvanet: using lightweight mDNS"));
    QTRY_VERIFY_WITH_TIMEOUT(!form.State().Addresses().isEmpty(), 10000);
    QVERIFY(form.findChild<QWidget*>("SetupTabSheet")->isEnabled());
    QTRY_COMPARE(form.State().Settings().VMDLLPath, QString(ORVANET_LOOPBACK_LIBRARY));

    // A session made through the window shows when the service reports it.
    form.State().AddSession();
    QTRY_COMPARE_WITH_TIMEOUT(form.State().Sessions().size(), 1, 10000);
    auto* sessions = form.findChild<QListView*>("SessionsListBox");
    QCOMPARE(sessions->model()->rowCount(), 1);
    QVERIFY(form.findChild<QGroupBox*>("SessionGroupBox")->isEnabled());
    QString name = form.State().Sessions()[0].LocalName;

    // The service stops: everything it reported goes, the caption says so.
    service->Stop(SIGTERM);
    QTRY_COMPARE_WITH_TIMEOUT(form.CurrentAddon(), QString("Service not found!"), 10000);
    QVERIFY(form.State().Sessions().isEmpty());
    QCOMPARE(sessions->model()->rowCount(), 0);
    QVERIFY(form.State().Addresses().isEmpty());
    QVERIFY(!form.findChild<QGroupBox*>("SessionGroupBox")->isEnabled());

    // It comes back with its stored session.
    service = std::make_unique<TService>(state.path(), pipe);
    sinceStart.restart();
    QTRY_VERIFY_WITH_TIMEOUT(form.State().SessionIndex(name) == 0, 30000);
    qInfo("shown again %lld ms after the service was restarted", sinceStart.elapsed());
    QCOMPARE(form.CurrentAddon(), QString("using lightweight mDNS"));
  }

  void quitSwitchClosesTheRunningWindow() {
    QTemporaryDir config;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("QT_QPA_PLATFORM", "offscreen");
    env.insert("XDG_CONFIG_HOME", config.path());
    env.insert("ORVANET_PIPE", QString::fromStdString(test::UniqueName("none")));
    QProcess window;
    window.setProcessEnvironment(env);
    window.start(ORVANET_GUI_PATH, {});
    QVERIFY(window.waitForStarted());
    // Running once its quit socket listens.
    QVERIFY(QTest::qWaitFor(
        [] {
          QLocalSocket probe;
          probe.setSocketOptions(QLocalSocket::AbstractNamespaceOption);
          probe.connectToServer(QStringLiteral("OrvanetQuit-") + QString::number(::getuid()));
          return probe.waitForConnected(100);
        },
        30000));
    QProcess quit;
    quit.setProcessEnvironment(env);
    quit.start(ORVANET_GUI_PATH, {"/QUIT"});
    QVERIFY(quit.waitForFinished(30000));
    QCOMPARE(quit.exitCode(), 0);
    QVERIFY(window.waitForFinished(30000));
    QCOMPARE(window.exitStatus(), QProcess::NormalExit);
    // With no window running, the switch ends silently.
    quit.start(ORVANET_GUI_PATH, {"-quit"});
    QVERIFY(quit.waitForFinished(30000));
    QCOMPARE(quit.exitCode(), 0);
  }
};

int main(int argc, char** argv) {
  return orvanet::test::RunWidgetTests<GuiServiceTest>(argc, argv);
}
#include "GuiServiceTest.moc"
